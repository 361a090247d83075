// What depends on the C library's internals, in one place.
//
// glibc: a pthread mutex keeps its state in one int, the kernel's futex
// word: 0 while free, the holder's thread id (FUTEX_TID_MASK) while held,
// and for a robust mutex FUTEX_OWNER_DIED once its holder has ended. Reading
// it costs no system call and no write to the mutex's cache line.
#pragma once

#include <pthread.h>
#include <time.h>

#if defined(__GLIBC__)

// The mutex's word can be read (mutexWord is not null).
inline constexpr bool kMutexWordReadable = true;
inline const int* mutexWord(const pthread_mutex_t* m) { return &m->__data.__lock; }

// Waits for `m` until `until` on CLOCK_MONOTONIC, so a change of the wall
// clock neither shortens nor stretches the wait. pthread_mutex_lock's codes.
inline int lockMutexUntil(pthread_mutex_t* m, const timespec& until) {
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
}

#else

// Elsewhere the word is not known: null, and waiters retry tryLock instead.
inline constexpr bool kMutexWordReadable = false;
inline const int* mutexWord(const pthread_mutex_t*) { return nullptr; }

// Only the wall clock is portable: the monotonic deadline becomes one.
inline int lockMutexUntil(pthread_mutex_t* m, const timespec& until) {
  timespec now_mono, now_real;
  clock_gettime(CLOCK_MONOTONIC, &now_mono);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long ns = (until.tv_sec - now_mono.tv_sec) * 1000000000LL +
                 (until.tv_nsec - now_mono.tv_nsec);
  if (ns < 0) ns = 0;
  ns += now_real.tv_nsec;
  timespec wall{static_cast<time_t>(now_real.tv_sec + ns / 1000000000LL),
                static_cast<long>(ns % 1000000000LL)};
  return pthread_mutex_timedlock(m, &wall);
}

#endif
