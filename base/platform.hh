// What depends on the C library's internals, in one place.
//
// glibc: a pthread mutex keeps its state in one int, the kernel's futex
// word: 0 while free, the holder's thread id (FUTEX_TID_MASK) while held,
// and for a robust mutex FUTEX_OWNER_DIED once its holder has ended. Reading
// it costs no system call and no write to the mutex's cache line. Beside it
// the mutex keeps its type word (kind: normal, error-checking, robust,
// priority-inheriting, shared...), which steers every lock call; a mutex in
// memory another process may overwrite is checked against it first (see
// mutexKind).
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN 1
#endif
#endif
#ifdef PLATFORM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if defined(__GLIBC__)

// The mutex's word can be read (mutexWord is not null).
inline constexpr bool kMutexWordReadable = true;
inline const int* mutexWord(const pthread_mutex_t* m) { return &m->__data.__lock; }

// The mutex's type word (kMutexKindReadable: not 0 elsewhere). The C
// library's lock code branches on it without a check: a type the mutex was
// not made with (say priority-inheriting, with a dead thread's id in the
// word) ends in an assertion inside the library.
inline constexpr bool kMutexKindReadable = true;
inline int mutexKind(const pthread_mutex_t* m) {
  return __atomic_load_n(&m->__data.__kind, __ATOMIC_RELAXED);
}

// Waits for `m` until `until` on CLOCK_MONOTONIC, so a change of the wall
// clock neither shortens nor stretches the wait. pthread_mutex_lock's codes.
inline int lockMutexUntil(pthread_mutex_t* m, const timespec& until) {
#ifdef PLATFORM_TSAN
  // The thread sanitizer does not see pthread_mutex_clocklock: told here.
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
  int r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
  __tsan_mutex_post_lock(
      m, __tsan_mutex_try_lock | (r == 0 || r == EOWNERDEAD ? 0 : __tsan_mutex_try_lock_failed), 0);
  return r;
#else
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
}

#else

// Elsewhere the word is not known: null, and waiters retry tryLock instead.
inline constexpr bool kMutexWordReadable = false;
inline const int* mutexWord(const pthread_mutex_t*) { return nullptr; }
// Nor its type word: 0, and no check can be made.
inline constexpr bool kMutexKindReadable = false;
inline int mutexKind(const pthread_mutex_t*) { return 0; }

// Only the wall clock is portable: the monotonic deadline becomes one.
inline int lockMutexUntil(pthread_mutex_t* m, const timespec& until) {
  timespec now_mono, now_real;
  clock_gettime(CLOCK_MONOTONIC, &now_mono);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long ns =
      (until.tv_sec - now_mono.tv_sec) * 1000000000LL + (until.tv_nsec - now_mono.tv_nsec);
  if (ns < 0) ns = 0;
  ns += now_real.tv_nsec;
  timespec wall{static_cast<time_t>(now_real.tv_sec + ns / 1000000000LL),
                static_cast<long>(ns % 1000000000LL)};
  return pthread_mutex_timedlock(m, &wall);
}

#endif
