/*
 * Reads a whole file or stream into a string, failing once it exceeds a byte cap. readRegularFile
 * opens through openRegularFile, rejects by fstat size, then both it and readStream feed a read
 * callback to readBounded inside guarded, which turns out of memory into a failure and empties the
 * text.
 */
#include "textfile/read_bounded.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/errno_text.hh"
#include "textfile/regular_file.hh"

namespace {

std::string tooLarge(size_t maxBytes) {
  return "larger than " + std::to_string(maxBytes) + " bytes";
}

// Appends what `read` yields (-1 with errno on failure, 0 at the end) until
// the end, never asking for more than maxBytes + 1 bytes in all.
template <class Read>
bool readBounded(Read read, size_t hint, size_t maxBytes, std::string* text, std::string* why) {
  // Capped by maxBytes so a large reported size cannot reserve more; the extra byte is room for
  // the one that proves the limit was passed.
  text->reserve(std::min(hint, maxBytes) + 1);
  char chunk[16384];
  for (;;) {
    // With maxBytes 10 and 10 bytes held, want is 1: a single byte decides whether the input goes
    // on.
    size_t want = std::min(sizeof chunk, maxBytes + 1 - text->size());
    long n = read(chunk, want);
    if (n < 0) {
      *why = errnoText(errno);
      return false;
    }
    if (n == 0) return true;
    if (text->size() + static_cast<size_t>(n) > maxBytes) {
      *why = tooLarge(maxBytes);
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
}

// Runs `read` with out of memory counted as a failure; *text emptied (and
// its memory released) on any failure.
template <class Read>
bool guarded(Read read, std::string* text, std::string* why) {
  bool ok = false;
  try {
    ok = read();
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
  }
  // Swapping with an empty string releases the capacity, which clear() would keep.
  if (!ok) std::string().swap(*text);
  return ok;
}

}  // namespace

bool readRegularFile(const char* path, size_t maxBytes, std::string* text, std::string* why) {
  text->clear();
  int fd = -1;
  if (!openRegularFile(path, O_RDONLY, &fd, why)) return false;
  bool ok = guarded(
      [&] {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *why = errnoText(errno);
      return false;
    }
    // Rejected early when the size is known; a size of 0 (as in /proc) still meets the cap in
    // readBounded.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
      *why = tooLarge(maxBytes);
      return false;
    }
    auto read = [fd](char* buf, size_t n) -> long {
      ssize_t r;
      while ((r = ::read(fd, buf, n)) < 0 && errno == EINTR) {
      }
      return r;
    };
    return readBounded(read, static_cast<size_t>(st.st_size), maxBytes, text, why);
      },
      text, why);
  ::close(fd);
  return ok;
}

bool readStream(FILE* fp, size_t maxBytes, std::string* text, std::string* why) {
  text->clear();
  if (!fp) {
    *why = "no stream";
    return false;
  }
  return guarded(
      [&] {
    auto read = [fp](char* buf, size_t n) -> long {
      size_t got = std::fread(buf, 1, n, fp);
      // fread gives 0 both at the end and on error; ferror tells them apart.
      return got == 0 && std::ferror(fp) ? -1 : static_cast<long>(got);
    };
    return readBounded(read, 0, maxBytes, text, why);
      },
      text, why);
}
