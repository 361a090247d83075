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
// Waits as long as write(2) on `fd` does. `written`, when given, receives
// how many bytes were written, on failure too.
inline bool writeAll(int fd, const void* data, size_t size, size_t* written = nullptr) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

inline bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, text.data(), text.size());
}
