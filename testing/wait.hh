// Waiting, with a deadline, for something a test cannot be told about:
// another process's answer, a file growing, a thread getting somewhere.
#pragma once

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

}  // namespace testing_support
