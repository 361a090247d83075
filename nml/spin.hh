// Spinning briefly before sleeping on a lock.
//
// The locks on the command path (the link's and the command buffer's)
// are held for well under a microsecond, while a waiter that sleeps costs a
// futex wait, a wake-up and a context switch on both sides, many times the
// hold itself; with 15 workers that hand-over, not the work, would set the
// pace. So a waiter first retries for a bounded number of pauses.
#pragma once

#include <time.h>

#include "base/platform.hh"

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries `tryLock` (true: taken) once, then for a bounded number of pauses
// watches the lock's word (`word`, 0 while the lock is free) and tries
// again only when it reads free; true when a try succeeded. The caller then
// blocks as usual. Watching with plain loads keeps the waiters off the
// holder's cache line until it lets go: a waiter retrying with atomic
// writes would slow the very release it waits for. A null `word` (not
// readable on this platform, see base/platform.hh): it tries after every
// pause.
template <class TryLock>
bool spinTryLock(const int* word, TryLock tryLock) {
  constexpr int kSpins = 64;
  if (tryLock()) return true;
  for (int i = 0; i < kSpins; ++i) {
    cpuRelax();
    if ((word == nullptr || __atomic_load_n(word, __ATOMIC_RELAXED) == 0) && tryLock()) return true;
  }
  return false;
}

// Naps between tries of something another thread or process keeps for a
// few system calls at most, unless it was stopped meanwhile: 20 us at
// first, doubling up to 1 ms, so that a short hold costs little time and a
// long one little CPU. The caller bounds the tries with its deadline.
class Backoff {
 public:
  void nap() {
    timespec ts{0, ns_};
    nanosleep(&ts, nullptr);
    if (ns_ < 1000000L) ns_ = ns_ * 2 < 1000000L ? ns_ * 2 : 1000000L;
  }

 private:
  long ns_ = 20000;
};
