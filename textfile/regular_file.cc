#include "textfile/regular_file.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_text.hh"

namespace {

// Flags that only say how the path is looked up or the file made.
constexpr int kPathFlags = O_CREAT | O_EXCL | O_NOFOLLOW;

// Opens for I/O the inode that `pathFd` (an O_PATH descriptor) names,
// through its /proc/self/fd entry: the path may name another file by now,
// the descriptor cannot. -1 with errno set when it cannot.
int reopen(int pathFd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  return ::open(self.c_str(), (flags & ~kPathFlags) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A failure with the system's words for `err` as the reason, and errno
// `err` for the caller.
bool failWith(int err, std::string* why) {
  *why = errnoText(err);
  errno = err;
  return false;
}

// Hands `f` over in *fd, waiting on reads and writes as usual unless the
// caller's `flags` asked for O_NONBLOCK.
bool keep(int f, int flags, int* fd) {
  if ((flags & O_NONBLOCK) == 0) fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  *fd = f;
  return true;
}

// Why what `st` describes is not opened: the words openRegularFile gives.
std::string notRegular(const struct stat& st) {
  return S_ISLNK(st.st_mode) ? "is a symbolic link" : "not a regular file";
}

}  // namespace

bool openRegularFile(const char* path, int flags, int* fd, std::string* why) {
  if (!path) {
    *why = "no file name";
    return false;
  }
  // The type is learnt from a descriptor that cannot read or write (O_PATH):
  // opening a FIFO, a serial line, a watchdog or a tape for I/O has effects
  // of its own, whatever is done with it after. Only a regular file is then
  // opened, that same inode, without waiting.
  for (int tries = 0;; ++tries) {
    const int at = ::open(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (at < 0 && errno == ENOENT && (flags & O_CREAT) != 0 && tries < 3) {
      // Missing: made here, exclusively, so what is opened is the new
      // regular file; something made there meanwhile is looked at again.
      int f = ::open(path, flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
      if (f < 0 && errno == EEXIST) continue;
      if (f < 0) return failWith(errno, why);
      return keep(f, flags, fd);
    }
    if (at < 0) return failWith(errno, why);
    struct stat st;
    int f = -1, err = 0;
    if (fstat(at, &st) != 0) {
      err = errno;
      *why = errnoText(err);
    } else if (!S_ISREG(st.st_mode)) {
      *why = notRegular(st);
    } else if ((f = reopen(at, flags)) < 0) {
      err = errno;
      *why = err == ENOENT ? "/proc is not mounted" : errnoText(err);
    }
    ::close(at);
    if (f < 0) {
      errno = err;
      return false;
    }
    return keep(f, flags, fd);
  }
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
