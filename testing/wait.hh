// Waiting, with a deadline, for something a test cannot be told about:
// another process's answer, a file growing, a thread getting somewhere.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Calls `done` until it returns true (then true) or `deadline` has passed
// since the call began (then false), sleeping `pause` between calls (0:
// only yielding the processor). `done` is called at least once, and once
// more after the last pause.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                      std::chrono::microseconds pause = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    else std::this_thread::yield();
  }
}

// Calls `f` as waitUntil does until it returns a value other than zero;
// that value, or zero when `deadline` passed first. For calls that tell
// "nothing yet" by zero, such as an NML read.
template <typename F>
auto waitForNonzero(F f, std::chrono::milliseconds deadline, std::chrono::microseconds pause)
    -> decltype(f()) {
  decltype(f()) value{};
  waitUntil([&] { return (value = f()) != 0; }, deadline, pause);
  return value;
}

// One read(2) of up to `size` bytes from `fd`, once something is there (or
// its writers are gone), waiting up to `deadline` for that: read's result,
// or -1 when nothing came in time. For a byte a child writes when it is
// ready, which never comes when the child died or hung first.
inline ssize_t readWithin(int fd, void* buf, size_t size, std::chrono::milliseconds deadline) {
  bool readable = false;
  waitUntil(
      [&] {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 10);
    readable = n > 0 || (n < 0 && errno != EINTR);  // ready, or an error read(2) reports
    return readable;
      },
      deadline, std::chrono::microseconds(0));
  return readable ? ::read(fd, buf, size) : -1;
}

}  // namespace testing_support
