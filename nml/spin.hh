// Spinning briefly before sleeping on a lock.
//
// The locks on the command path (the link's, a buffer's, the log queue's)
// are held for well under a microsecond, while a waiter that sleeps costs a
// futex wait, a wake-up and a context switch on both sides, many times the
// hold itself; with 15 workers that hand-over, not the work, would set the
// pace. So a waiter first retries for a bounded number of pauses.
#pragma once

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `tryLock` (true: taken) up to a bounded number of times, pausing in
// between; true when one succeeded. The caller then blocks as usual.
template <class TryLock>
bool spinTryLock(TryLock tryLock) {
  constexpr int kSpins = 64;
  for (int i = 0; i < kSpins; ++i) {
    if (tryLock()) return true;
    cpuRelax();
  }
  return false;
}
