// Writing a whole buffer to a file descriptor.
#pragma once

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

// Writes all `size` bytes of `data` to `fd`, going on after a short write
// and after an interruption by a signal (EINTR). false at the first other
// failure or a write that takes nothing: the rest is not written, what was
// written stays written. Waits as long as write(2) on `fd` does. A
// non-blocking `fd` without room (EAGAIN) fails at once, unless `stall` is
// given: then it waits for room, for at most `stall` after the last byte
// it took, and fails with EAGAIN only after that. `written`, when given,
// receives how many bytes were written, on failure too.
inline bool writeAll(int fd, const void* data, size_t size, size_t* written = nullptr,
                     std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  using Clock = std::chrono::steady_clock;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  Clock::time_point deadline = Clock::now() + stall;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stall.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left > 0) {
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(left)) >= 0 || errno == EINTR) continue;
      }
      errno = EAGAIN;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
    if (stall.count() > 0) deadline = Clock::now() + stall;
  }
  if (written) *written = done;
  return ok;
}

inline bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, text.data(), text.size());
}
