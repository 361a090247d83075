#include "base/mutex.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using std::chrono::seconds;

// Whether another thread can take `mu` now (and lets it go again).
bool freeForOthers(Mutex* mu) {
  return std::async(
             std::launch::async,
             [mu] {
    if (!mu->tryLock()) return false;
    mu->unlock();
    return true;
             })
      .get();
}

TEST(MutexLock, HoldsForItsScopeAndLetsGoOnUnlock) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(freeForOthers(&mu));
    lock.unlock();
    EXPECT_TRUE(freeForOthers(&mu));
    lock.lock();
    EXPECT_FALSE(freeForOthers(&mu));
  }
  EXPECT_TRUE(freeForOthers(&mu));
}

// A guard that let go early does not let go again at its end: the mutex
// another thread took meanwhile stays that thread's.
TEST(MutexLock, AfterUnlockItsEndLeavesAnotherHolderAlone) {
  Mutex mu;
  std::promise<void> taken, done;
  std::thread other;
  {
    MutexLock lock(&mu);
    lock.unlock();
    other = std::thread([&] {
      MutexLock theirs(&mu);
      taken.set_value();
      done.get_future().wait();
    });
    ASSERT_EQ(taken.get_future().wait_for(seconds(10)), std::future_status::ready);
  }
  EXPECT_FALSE(mu.tryLock()) << "the other thread's hold was released";
  done.set_value();
  other.join();
  EXPECT_TRUE(freeForOthers(&mu));
}

// wait() lets go while it waits, so the notifier can change the state, and
// holds the mutex again when it returns.
TEST(MutexLock, WaitLetsGoWhileWaitingAndHoldsAgainAfter) {
  Mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // under mu: set by the waiter just before wait()
  bool ready = false;    // under mu
  auto waiter = std::async(std::launch::async, [&] {
    MutexLock lock(&mu);
    waiting = true;
    while (!ready) lock.wait(cv);
    return freeForOthers(&mu);
  });
  // Seen under the lock, `waiting` means the waiter is inside wait(): it
  // held the lock from setting it until wait() let go.
  bool notified = false;
  for (int i = 0; i < 10000 && !notified; ++i) {
    {
      MutexLock lock(&mu);
      if (waiting) ready = notified = true;
    }
    if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(notified);
  cv.notify_all();
  ASSERT_EQ(waiter.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiter.get()) << "the mutex was not held again after wait()";
  EXPECT_TRUE(freeForOthers(&mu));
}

}  // namespace
