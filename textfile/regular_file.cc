#include "textfile/regular_file.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.hh"

namespace {

// Why `path` could not be opened with `flags`: what sits there when that is
// the cause (a FIFO without a reader fails with ENXIO, a symbolic link under
// O_NOFOLLOW with ELOOP), else the system's words for `err`.
std::string whyNotOpened(const char* path, int flags, int err) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if ((flags & O_NOFOLLOW) != 0 && err == ELOOP) return "is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
      return "not a regular file";
    }
  }
  return errnoText(err);
}

}  // namespace

bool openRegularFile(const char* path, int flags, int* fd, std::string* why) {
  if (!path) {
    *why = "no file name";
    return false;
  }
  int f = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (f < 0) {
    *why = whyNotOpened(path, flags, errno);
    return false;
  }
  struct stat st;
  if (fstat(f, &st) != 0) {
    *why = errnoText(errno);
    ::close(f);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    ::close(f);
    return false;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  return true;
}

bool createRegularFile(const char* path, int* fd, std::string* why) {
  // Emptied only once it is known to be a regular file.
  int f = -1;
  if (!openRegularFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, &f, why)) return false;
  if (ftruncate(f, 0) != 0) {
    *why = errnoText(errno);
    ::close(f);
    return false;
  }
  *fd = f;
  return true;
}
