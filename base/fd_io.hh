// Writing a whole buffer to a file descriptor.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// Writes all `size` bytes of `data` to `fd`, going on after a short write
// and after an interruption by a signal (EINTR). false at the first other
// failure (EAGAIN on a non-blocking descriptor included) or a write that
// takes nothing: the rest is not written, what was written stays written.
// Waits as long as write(2) on `fd` does.
inline bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, text.data(), text.size());
}
