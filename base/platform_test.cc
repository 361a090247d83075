#include "base/platform.hh"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/futex.h>

#include <thread>

namespace {

timespec monotonicIn(long ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  long ns = t.tv_nsec + ms * 1000000L;
  t.tv_sec += ns / 1000000000L;
  t.tv_nsec = ns % 1000000000L;
  return t;
}

// The word reads 0 while the mutex is free, the holder's thread id while it
// is held, and for a robust mutex the owner-died bit once its holder ended.
TEST(MutexWord, ShowsFreeHeldAndADeadHolder) {
  pthread_mutex_t m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ASSERT_EQ(pthread_mutex_init(&m, &attr), 0);
  pthread_mutexattr_destroy(&attr);
  const int* word = mutexWord(&m);
  if (!kMutexWordReadable) {
    EXPECT_EQ(word, nullptr);
    GTEST_SKIP() << "the mutex word is not readable here";
  }
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(*word, 0);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  EXPECT_NE(*word & FUTEX_TID_MASK, 0);
  EXPECT_EQ(*word & FUTEX_OWNER_DIED, 0);
  ASSERT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(*word, 0);

  std::thread([&] { pthread_mutex_lock(&m); }).join();  // ends holding it
  EXPECT_NE(*word & FUTEX_OWNER_DIED, 0);
  EXPECT_EQ(pthread_mutex_lock(&m), EOWNERDEAD);
  pthread_mutex_consistent(&m);
  pthread_mutex_unlock(&m);
  pthread_mutex_destroy(&m);
}

TEST(LockMutexUntil, TakesAFreeMutexAndGivesUpOnAHeldOne) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(lockMutexUntil(&m, monotonicIn(1000)), 0);
  int other = -1;
  std::thread([&] { other = lockMutexUntil(&m, monotonicIn(20)); }).join();
  EXPECT_EQ(other, ETIMEDOUT);
  pthread_mutex_unlock(&m);
  // A deadline already past still takes a free mutex.
  EXPECT_EQ(lockMutexUntil(&m, monotonicIn(-1000)), 0);
  pthread_mutex_unlock(&m);
}

}  // namespace
