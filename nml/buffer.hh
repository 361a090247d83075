// One channel's view of a buffer in shared memory.
//
// The segment is a file in /dev/shm named after the buffer's key
// (segment_file.hh: creation and replacement; segment.hh: its layout). Every
// attached channel holds a place in the segment's process table, as a file
// lock the kernel drops when its process ends (records.hh); the last one to
// detach (or the first to find every other place free) removes the file.
//
// All message state in the segment is guarded by its lock, a futex word of
// our own (segment_lock.hh), taken only through its scoped guard, so clang
// checks it. A holder killed mid-operation leaves the state as before that
// operation: a write fills a slot no reader can see and publishes it with
// one store at the end; a read removes its message with one store
// (queue.cc).
//
// A buffer with a server (config().server) belongs to that process: only
// its channels create the segment, others attach only while it is attached
// and alive, and their writes are refused once it is gone. Whether it lives
// is asked of the kernel: the server's process holds a file lock on the
// segment while it has channels there. A server that attaches where none
// is alive marks every message the others wrote so far as stale (one
// store): stale messages are skipped, never delivered.
//
// A queue also keeps a few slots for urgent messages (E-stops), which
// ordinary writes never take and every reader takes first.
//
// Nothing read from the segment is trusted as an index, a length or a
// process: a position, slot choice or length that does not fit this
// channel's own configuration fails the call, so a corrupted or hostile
// segment cannot make a channel touch memory outside it, and what this
// process holds or has mapped is kept in its own memory. Each such word is
// read once per call (queue.hh).
//
// A channel belongs to the process that opened it. One inherited across
// fork() holds no place in the child (records.hh): the child's first call
// on it makes it the child's own (a place, a tag and, for a server's
// channel, the server lock once no other process holds it) or fails; it
// never locks under the parent's place. Deleted without that, it only
// unmaps.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "nml/config.hh"
#include "nml/records.hh"

struct NmlSegment;
struct SegmentRecord;
// Who a channel is to its segment's lock (segment_lock.hh): its record of
// the file, its place in the process table, and the tag it drew.
struct LockOwner {
  SegmentRecord* record;
  int entry;
  uint32_t tag;  // from newLockTag()
};

// A callable passed down for the length of one call, without the copy or
// allocation of std::function (these run on every message).
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  FunctionRef(F&& f)  // NOLINT: implicit, like std::function
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(a...);
        }) {}
  R operator()(Args... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Path of the segment for `key`; tests use it to check that nothing is left.
std::string nmlSegmentPath(long key);

class NmlBuffer {
 public:
  // Longest wait for the segment's lock, in milliseconds. A peer that holds
  // it longer (stopped, hung) makes the call fail instead of wedging it.
  static constexpr long kLockWaitMs = 200;
  // Urgent slots of a queue. One is always free, so a write never touches
  // a message readers can see: at most kUrgentSlots - 1 wait unread.
  static constexpr unsigned kUrgentSlots = 8;
  // How long a write goes by the kernel's last answer that the server
  // lives before it asks again (serverAliveOfLate(), records.hh).
  static constexpr int kServerAnswerKeptMs = 1;
  // How much longer than its lock wait a thread's first call in a forked
  // child waits for another thread making the channel the child's own
  // (that one's lock wait and a few system calls) before it gives up.
  static constexpr long kAdoptWaitMs = 100;

  // Attaches to the buffer's segment, creating it when missing, into `*out`.
  // False (and a reason in `*why`, `*out` untouched) when it cannot: the segment exists with other
  // parameters, its process table is full, or a system call failed. For a
  // buffer with a server, also when a non-server finds no segment or no
  // live server, or the server finds another live server attached.
  static bool attach(const NmlBufferConfig& config, std::unique_ptr<NmlBuffer>* out,
                     std::string* why);
  ~NmlBuffer();
  NmlBuffer(const NmlBuffer&) = delete;
  NmlBuffer& operator=(const NmlBuffer&) = delete;

  const NmlBufferConfig& config() const { return config_; }

  // Fills a slot the readers cannot see yet: gets the message's number and
  // the slot (config().size bytes), returns the bytes used or -1 to refuse.
  using Filler = FunctionRef<long(uint64_t number, unsigned char* slot)>;
  // Writes a message of `type`: 0 when published, -1 when the queue is
  // full, `fill` refused, the lock could not be had, the segment's state
  // is corrupt, this process (a forked child) cannot make the channel its
  // own, or (not being the server) the buffer's server is gone (known
  // within kServerAnswerKeptMs, at once after a serverAlive() that found it
  // gone; asked again once the lock is held when the take slept) or
  // another server attached since the write checked.
  // Numbers increase per buffer. `fill` runs under the segment's lock: keep
  // it to a copy. Safe from several threads.
  //
  // `urgent` on a queue: into the urgent slots, which readers empty first;
  // when they are full the oldest unread urgent message gives way (a newer
  // E-stop supersedes an older), so it is never refused for want of room.
  // On a single slot it changes nothing.
  int write(int type, Filler fill, bool urgent = false);

  // Hands the message over: type, bytes, length; returns the caller's result.
  using Taker = FunctionRef<int(int type, const unsigned char* data, size_t length)>;
  // Looks at the newest message (single slot) or the oldest (queue).
  // Returns 0 when there is none, or when its number is *last_seen and it
  // may not be consumed; else take()'s result, with *last_seen set to its
  // number and, when `consume` on a queue, the message removed (even when
  // take() failed: a message that cannot be decoded would block the queue).
  // -1 when the lock is lost, the segment's state is corrupt, or this
  // process (a forked child) cannot make the channel its own. In a coded buffer the message is
  // copied out and take() runs after the lock is released (decoding takes a while, and writers wait
  // for the lock); in a raw one it runs under the lock. Urgent messages come first, oldest first,
  // then the ordinary ones.
  int look(bool consume, uint64_t* last_seen, Taker take);

  // True when the segment this channel maps is no longer the buffer's: its
  // file was removed, or another file was linked at its path. One stat().
  bool replaced() const;
  // For a channel on a buffer with a server, not being that server: true
  // while the server is attached and alive (one fcntl() asks the kernel
  // whether the server's lock is held). Otherwise true. False in a forked
  // child that cannot make the channel its own.
  bool serverAlive();

  // For simulating a stuck peer (tests, the simulator's hold-lock): takes
  // the segment's lock as a call would and keeps it until releaseLock(),
  // on the same thread. Nothing else on this buffer may be called by that
  // thread meanwhile. True when taken.
  bool holdLock();
  // Lets go of a hold holdLock() took in this process. False, leaving the
  // lock word alone, when there is none: never held, already let go, or
  // taken by the process this one was forked from (which still holds it).
  bool releaseLock();

  // Makes this channel's calls wait at most `ms` (0 to kLockWaitMs) for a
  // lock a peer holds, for a process that must get back to other work
  // soon (the simulator serving its control socket). False when out of
  // range. Set before other threads use the channel.
  bool setLockWaitMs(long ms);

 private:
  NmlBuffer(const NmlBufferConfig& config, SegmentRecord* record, NmlSegment* seg, size_t bytes,
            dev_t dev, ino_t ino);
  // Gives back this channel's place in the process table.
  void leave();
  void removeFile();
  void removeIfUnused();
  // serverAlive() as a write asks it: an answer "alive" given within the
  // last kServerAnswerKeptMs stands (serverAliveOfLate(), records.hh).
  bool serverAliveOfLate() const;
  // Who this channel is to the segment's lock.
  LockOwner owner() const { return LockOwner{record_, entry_, lock_tag_}; }
  // True when this process may call on the channel: it opened it or made
  // it its own (adopt()). Lock-free and without a system call when so.
  bool ownedHere() {
    return generation_.load(std::memory_order_acquire) == forkGeneration() || adopt();
  }
  // In a process forked after the channel got its place: takes a record,
  // a place and a tag of this process (and for a server's channel the
  // server lock) through takePlaceHere(). One thread of the process does;
  // the others wait for it, at most kAdoptWaitMs past their lock wait.
  // False when it cannot, printing why the first time; a later call tries
  // again.
  bool adopt();
  // True when it got them all; else false, with nothing kept, and why.
  // Only the thread that set adopting_ to this process's generation.
  bool takePlaceHere(std::string* why);

  NmlBufferConfig config_;
  // Who the channel is, set when it is opened or made a forked child's own
  // (then published by generation_): its process's record of the file
  // (records.hh), its place in the process table and its tag in the lock
  // word.
  SegmentRecord* record_;
  int entry_ = -1;
  uint32_t lock_tag_;
  // The fork generation (forkGeneration()) of the process they belong to.
  std::atomic<uint32_t> generation_;
  // Which process has a thread in adopt() making the channel its own: its
  // fork generation + 1; 0 when none. Not a mutex: a child forked while
  // one of its parent's threads adopts inherits a word naming the parent's
  // generation, which names nobody in the child, where a mutex would stay
  // locked with no thread to unlock it. Taken before a segment's lock and
  // the records' mutex.
  std::atomic<uint64_t> adopting_{0};
  std::atomic<bool> adopt_refusal_printed_{false};
  NmlSegment* seg_;
  size_t bytes_;
  bool server_ = false;  // a server's channel, counted among its process's
  long lock_wait_ms_ = kLockWaitMs;
  // A hold of holdLock(): 0 when none; else the fork generation it was
  // taken in + 1, shifted up a bit, the low bit set when it took over a
  // dead holder's lock. Set once the lock is had, cleared before it is let
  // go. A child inherits it naming its parent, and must not let go of that.
  std::atomic<uint64_t> hold_{0};
  std::string path_;
  dev_t dev_;  // the mapped file's identity, for replaced()
  ino_t ino_;
};
