// What depends on the C library's internals or on Linux's own calls, in
// one place.
//
// glibc: a pthread mutex keeps its state in one int, the kernel's futex
// word: 0 while free, the holder's thread id while held. Reading it costs
// no system call and no write to the mutex's cache line (a waiter spins on
// it, nml/spin.hh).
//
// Linux: a futex waits on a word of our own in shared memory, and an
// open-file-description lock (F_OFD_SETLK) on a byte of a file is held by
// the open file description, dropped by the kernel when its last
// descriptor closes, however the process ends, in any PID namespace.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>

// PLATFORM_TSAN: built under ThreadSanitizer (gcc or clang).
#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN 1
#endif
#endif

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
// The mutex's word can be read (mutexWord is not null).
inline constexpr bool kMutexWordReadable = true;
inline const int* mutexWord(const pthread_mutex_t* m) { return &m->__data.__lock; }
#else
// Elsewhere the word is not known: null, and waiters retry tryLock instead.
inline constexpr bool kMutexWordReadable = false;
inline const int* mutexWord(const pthread_mutex_t*) { return nullptr; }
#endif

#if defined(__linux__)

// Sleeps while `*word` is `expected`, at most `ns` nanoseconds, on a word
// other processes may share (no FUTEX_PRIVATE_FLAG). Returns when woken, on
// a signal, at the time-out, or at once when the word differs: the caller
// looks at the word again in every case.
inline void futexWait(const uint32_t* word, uint32_t expected, long long ns) {
  if (ns <= 0) return;
  timespec rel{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &rel, nullptr, 0);
}

// Wakes up to `n` waiters of futexWait on `word`.
inline void futexWake(uint32_t* word, int n) {
  syscall(SYS_futex, word, FUTEX_WAKE, n, nullptr, nullptr, 0);
}

// The bytes [at, at + len) of a file (len 0: to the end of any file), for
// a lock of `type` or a question about one.
inline struct flock ofdRange(short type, off_t at, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  return fl;
}

// An open-file-description write lock on bytes [at, at + len) of the file
// open at `fd`. Not waiting: false when another open file description
// holds a lock there (or the call failed). The same description taking it
// again succeeds.
inline bool ofdLock(int fd, off_t at, off_t len) {
  struct flock fl = ofdRange(F_WRLCK, at, len);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The same as a read lock: any number of descriptions may hold one at
// once, none while another holds a write lock there.
inline bool ofdLockShared(int fd, off_t at, off_t len) {
  struct flock fl = ofdRange(F_RDLCK, at, len);
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

inline void ofdUnlock(int fd, off_t at, off_t len) {
  struct flock fl = ofdRange(F_UNLCK, at, len);
  fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether another open file description (of any process) holds a lock on
// a byte of [at, at + len) of the file open at `fd`; false (and *known
// false) when the kernel could not be asked.
inline bool ofdLockedElsewhere(int fd, off_t at, off_t len, bool* known) {
  struct flock fl = ofdRange(F_WRLCK, at, len);
  *known = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0;
  return *known && fl.l_type != F_UNLCK;
}

#endif
