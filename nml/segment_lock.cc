#include "nml/segment_lock.hh"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/clock.hh"
#include "base/platform.hh"
#include "nml/nml.hh"
#include "nml/records.hh"
#include "nml/spin.hh"

namespace {

// How long a waiter sleeps before it asks again whether the holder lives.
constexpr long long kCheckNs = 5000000LL;

constexpr uint32_t kEntryMask = 0xffff;

uint32_t idOf(const LockOwner& owner) {
  return (static_cast<uint32_t>(owner.entry) + 1) | owner.tag << 16;
}

uint32_t* wordOf(NmlSegment* seg) NO_THREAD_SAFETY_ANALYSIS { return &seg->lock.word; }

bool swap(uint32_t* word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// A holder killed mid-operation left the state as before that operation;
// only counters broken by something worse are reset here.
void mendAfterTakeover(NmlSegment* seg, const NmlBufferConfig& c) NO_THREAD_SAFETY_ANALYSIS {
  if (c.depth) {
    const uint64_t write_pos = loadOnce(&seg->write_pos);
    if (write_pos - loadOnce(&seg->read_pos) > c.depth) seg->read_pos = write_pos;
    const uint64_t u = loadOnce(&seg->urgent);
    if (urgentWaiting(u) >= NmlBuffer::kUrgentSlots)
      __atomic_store_n(&seg->urgent, urgentWord(urgentWritten(u), urgentWritten(u)),
                       __ATOMIC_RELAXED);
  }
  if (loadOnce(&seg->current) > 1) seg->current = 0;
}

}  // namespace

uint32_t newLockTag() {
  static std::atomic<uint32_t> count{0};
  const uint32_t n =
      count.fetch_add(1, std::memory_order_relaxed) + static_cast<uint32_t>(getpid());
  return n % 0x7fff + 1;
}

uint32_t tagBesides(const NmlSegment* seg, int entry, uint32_t tag) NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t word = loadOnce(&seg->lock.word) & ~kLockWaiters;
  return word == idOf(LockOwner{nullptr, entry, tag}) ? tag % 0x7fff + 1 : tag;
}

LockTake lockSegment(NmlSegment* seg, const NmlBufferConfig& c, const LockOwner& owner,
                     long wait_ms) {
  uint32_t* word = wordOf(seg);
  const uint32_t me = idOf(owner);
  if (spinTryLock(reinterpret_cast<const int*>(word), [&] { return swap(word, 0, me); }))
    return LockTake::kTaken;
  const long long start = monotonicNs(), deadline = start + wait_ms * 1000000LL;
  long long next_check = start + kCheckNs;
  bool slept = false;
  // Every pass ends by the deadline, however a peer changes the word
  // between a load and a swap.
  for (;;) {
    const uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
    const long long now = monotonicNs();
    // Whoever takes it after a sleep cannot know whether others sleep too.
    if (w == 0) {
      if (swap(word, 0, me | kLockWaiters))
        return slept ? LockTake::kTakenAfterWait : LockTake::kTaken;
      if (now >= deadline) return LockTake::kTimedOut;
      continue;
    }
    const uint32_t holder = w & ~kLockWaiters, entry = holder & kEntryMask;
    const bool names_entry = entry >= 1 && entry <= c.max_procs;
    // This channel's entry under another tag: its previous holder, which
    // died holding the lock (a holder lets go of the lock before its entry,
    // and this channel has the entry now).
    const bool before_me = holder != me && entry == (me & kEntryMask);
    bool gone = !names_entry || before_me;
    if (!gone && (now >= deadline || now >= next_check)) {
      next_check = now + kCheckNs;
      gone = !entryHeld(owner.record, static_cast<int>(entry) - 1);
    }
    if (gone) {
      if (!swap(word, w, me | kLockWaiters)) {
        if (now >= deadline) return LockTake::kTimedOut;
        continue;
      }
      mendAfterTakeover(seg, c);
      return LockTake::kTakenOver;
    }
    if (now >= deadline) return LockTake::kTimedOut;
    if (!(w & kLockWaiters) && !swap(word, w, w | kLockWaiters)) continue;
    futexWait(word, w | kLockWaiters, std::min(deadline, next_check) - now);
    slept = true;
  }
}

void unlockSegment(NmlSegment* seg, const LockOwner& owner) {
  uint32_t* word = wordOf(seg);
  const uint32_t me = idOf(owner);
  uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
  // Only a waiter setting kLockWaiters changes the word under its holder;
  // a peer changing it on and on gets a few tries, not a loop without end.
  for (int tries = 0; tries < 8 && (w & ~kLockWaiters) == me; ++tries) {
    if (__atomic_compare_exchange_n(word, &w, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
      if (w & kLockWaiters) futexWake(word, 1);
      return;
    }
  }
}

void printTakenOver(const NmlBufferConfig& c) {
  rcs_print("nml: buffer %s: took over the lock of a process that died\n", c.name.c_str());
}

bool SegmentLock::take() {
  const LockTake r = lockSegment(seg_, config_, owner_, wait_ms_);
  held_ = r != LockTake::kTimedOut;
  taken_over_ = r == LockTake::kTakenOver;
  waited_ = r == LockTake::kTakenAfterWait || r == LockTake::kTakenOver;
  return held_;
}

void SegmentLock::release() {
  unlockSegment(seg_, owner_);
  held_ = false;
  if (taken_over_) printTakenOver(config_);
  taken_over_ = false;
}
