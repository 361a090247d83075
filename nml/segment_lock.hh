// The segment's lock: a futex word of our own in the segment (segment.hh).
//
// The word holds 0 while free, else who holds it: the holder's
// process-table entry + 1 (low 16 bits) and a tag its channel drew when it
// took that entry (bits 16 to 30), with bit kLockWaiters set while someone
// may sleep on it. Nothing else: no pointer, no thread id, no C-library
// state, so a peer that writes any value there can make a holder look like
// "entry N" or like nobody, and nothing more. A holder lets go of the
// lock before it gives its entry back, so a word naming an entry names a
// held one while its holder lives; the tag tells a channel that has just
// taken an entry whether the word names it or the entry's previous holder,
// which died holding the lock (a channel never takes the tag the word
// names with its new entry: tagBesides()).
//
// A waiter spins briefly, then sleeps on the word in slices; after each
// slice, and when its wait runs out, it asks the kernel whether the
// holder's entry is still held (records.hh). A holder that is gone (its
// process ended, however) or a word naming no entry of this buffer is
// taken over: the takeover mends what a holder killed mid-operation can
// leave (every change is published by one store, so that is only counters
// broken by something worse), and is printed once the lock is let go,
// never under it. No wait is longer than the channel's lock wait.
//
// Take it through SegmentLock, so that clang checks what it guards.
#pragma once

#include <cstdint>

#include "base/thread_annotations.hh"
#include "nml/buffer.hh"
#include "nml/config.hh"
#include "nml/segment.hh"

struct SegmentRecord;

constexpr uint32_t kLockWaiters = 0x80000000u;

// A tag for a channel's lock words: not 0, below 1 << 15, different for
// channels opened one after the other.
uint32_t newLockTag();

// The tag a channel that has just taken the place `entry` uses: `tag`,
// unless the lock word names that place with that very tag (left by the
// place's previous holder, which died holding the lock), for the channel
// would then take the word for its own and wait on itself. Then another.
uint32_t tagBesides(const NmlSegment* seg, int entry, uint32_t tag);

// What taking the lock found: free at once or after a brief spin, free
// only after sleeping on it, held by a holder that is gone, or still held
// when the wait ran out.
enum class LockTake { kTaken, kTakenAfterWait, kTakenOver, kTimedOut };

// Takes `seg`'s lock for `owner`: spins briefly, then waits at most
// `wait_ms`. The lock's own implementation, which the analysis cannot
// follow; use SegmentLock.
LockTake lockSegment(NmlSegment* seg, const NmlBufferConfig& c, const LockOwner& owner,
                     long wait_ms) NO_THREAD_SAFETY_ANALYSIS;
// Lets go of the lock if `owner` still holds it (a takeover by a waiter
// that found this process dead cannot happen while it lives, but the word
// is a peer's to write).
void unlockSegment(NmlSegment* seg, const LockOwner& owner) NO_THREAD_SAFETY_ANALYSIS;

// The line said after a takeover.
void printTakenOver(const NmlBufferConfig& c);

// Holds a segment's lock for its scope, from a take() that got it until
// the end of the scope or release(). (Taken in take(), not in the
// constructor: the analysis follows a failed try only on a method.) A
// takeover is printed once the lock is released.
class SCOPED_CAPABILITY SegmentLock {
 public:
  SegmentLock(NmlSegment* seg, const NmlBufferConfig& c, const LockOwner& owner, long wait_ms)
      EXCLUDES(seg->lock)
      : seg_(seg), config_(c), owner_(owner), wait_ms_(wait_ms) {}
  ~SegmentLock() RELEASE() {
    if (held_) release();
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;

  // True when taken; false when the wait ran out.
  bool take() TRY_ACQUIRE(true);
  // Lets go before the end of the scope.
  void release() RELEASE();
  // Whether take() slept on the lock, or took it over, before it had it.
  bool waited() const { return waited_; }

 private:
  NmlSegment* seg_;
  const NmlBufferConfig& config_;
  LockOwner owner_;
  long wait_ms_;
  bool held_ = false;
  bool taken_over_ = false;
  bool waited_ = false;
};
