// A mutex the thread-safety analysis knows (base/thread_annotations.hh),
// and its scoped guard. They compile to std::mutex's own calls.
//
//   Mutex mu;
//   int count GUARDED_BY(mu);
//   { MutexLock lock(&mu); ++count; }
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.hh"

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For code that must see the mutex itself (a spin on its word).
  std::mutex::native_handle_type nativeHandle() { return mu_.native_handle(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. It may let go and take it again inside the
// scope (unlock(), lock()), and wait on a condition variable.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_->unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }

  // Lets go of the mutex until `cv` is notified (or wakes spuriously), then
  // holds it again. Test the awaited condition in a loop around it, so that
  // the analysis sees the condition read under the lock.
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> native(mu_->mu_, std::adopt_lock);
    cv.wait(native);
    native.release();
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};
