#include "base/platform.hh"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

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

// A futex wait returns at once on a word that differs, at the time-out on
// one nobody changes, and when woken.
TEST(Futex, WaitsWhileTheWordHoldsItsValue) {
  uint32_t word = 1;
  auto t0 = std::chrono::steady_clock::now();
  futexWait(&word, 2, 5000000000LL);  // differs: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  futexWait(&word, 1, 20000000LL);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));

  std::atomic<bool> woken{false};
  std::thread sleeper([&] {
    while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 1) futexWait(&word, 1, 100000000LL);
    woken = true;
  });
  __atomic_store_n(&word, 0, __ATOMIC_RELEASE);
  futexWake(&word, 1);
  sleeper.join();
  EXPECT_TRUE(woken);
}

// File locks belong to an open file description: another one (of this
// process too) sees them and cannot take them, the holder's own one can,
// and closing the holder's descriptor drops them.
TEST(OfdLock, IsHeldByTheDescriptionAndDroppedWithIt) {
  char name[] = "/tmp/platform_test.XXXXXX";
  int a = mkstemp(name);
  ASSERT_GE(a, 0);
  int b = open(name, O_RDWR | O_CLOEXEC);
  ASSERT_GE(b, 0);
  unlink(name);
  bool known = false;
  EXPECT_FALSE(ofdLockedElsewhere(b, 10, 1, &known));
  EXPECT_TRUE(known);
  ASSERT_TRUE(ofdLock(a, 10, 1));
  EXPECT_TRUE(ofdLock(a, 10, 1));  // again, by its holder
  EXPECT_TRUE(ofdLockedElsewhere(b, 10, 1, &known));
  EXPECT_TRUE(ofdLockedElsewhere(b, 0, 0, &known));  // the whole file
  EXPECT_FALSE(ofdLockedElsewhere(b, 11, 1, &known));
  EXPECT_FALSE(ofdLockedElsewhere(a, 10, 1, &known));  // its own lock
  EXPECT_FALSE(ofdLock(b, 10, 1));
  ofdUnlock(a, 10, 1);
  EXPECT_FALSE(ofdLockedElsewhere(b, 10, 1, &known));
  ASSERT_TRUE(ofdLock(a, 12, 1));
  close(a);
  EXPECT_FALSE(ofdLockedElsewhere(b, 0, 0, &known));
  EXPECT_FALSE(ofdLockedElsewhere(-1, 0, 0, &known));
  EXPECT_FALSE(known);
  close(b);
}

}  // namespace
