// The layout of a buffer's segment, and the addresses made from it.
//
// Every word here may be overwritten by any process that maps the file, at
// any moment. So it holds plain integers only (no pointer, no C-library
// lock state), and nothing read from it becomes an address before it is
// checked against the channel's own configuration (loadState(), queue.hh).
// Whether a process lives is never read from it: the kernel says so
// through locks on the file's bytes (records.hh).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.hh"
#include "nml/buffer.hh"
#include "nml/config.hh"

constexpr uint32_t kSegmentMagic = 0x4e4d4c31;  // "NML1"
// 6: the lock is a futex word of our own; liveness from file locks. 4 and
// 5 kept a robust pthread mutex and pids in the process table.
constexpr uint32_t kSegmentVersion = 6;
constexpr size_t kMaxSegment = size_t{1} << 30;

inline size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

struct SlotHeader {
  uint64_t number;  // 0: never written
  int32_t type;
  uint32_t length;
  uint32_t from_server;  // written by the buffer's server
};

// The segment's lock word (segment_lock.hh): 0 while free, else the
// holder's process-table entry + 1, with kLockWaiters set while someone may
// sleep on it. A type the thread-safety analysis knows.
struct CAPABILITY("mutex") SegmentLockWord {
  uint32_t word;
};

// Fixed part of a segment; the process table and the slots follow it.
// Laid out by cache line, for the many writers of a command queue: the
// first line holds the parameters and what changes only as channels attach
// and detach, the second the lock with what every write and read changes,
// the third what every call reads but only a server's attach, an urgent
// write or read, or (single slot) a write changes. A write then takes only
// the second line (and its slot) from the last user's core.
struct NmlSegment {
  uint32_t magic;
  uint32_t version;
  uint64_t size;  // parameters, fixed at creation
  uint32_t depth;
  uint32_t coded;
  uint32_t max_procs;
  uint32_t served;                      // the buffer has a server process
  int32_t server_pid GUARDED_BY(lock);  // the last server's pid, only to be printed
  alignas(64) SegmentLockWord lock;
  uint64_t last_number GUARDED_BY(lock);          // number of the newest message written
  uint64_t read_pos GUARDED_BY(lock);             // queue: messages read so far
  uint64_t write_pos GUARDED_BY(lock);            // queue: messages written so far
  alignas(64) uint32_t current GUARDED_BY(lock);  // single slot: which of the two holds the newest
  // Messages from others numbered up to this were written before the
  // current server attached: they are never delivered.
  uint64_t server_since GUARDED_BY(lock);
  // Queue: urgent messages read so far (low half) and written so far (high
  // half), in one word so that an urgent write that pushes out the oldest
  // publishes both with one store.
  uint64_t urgent GUARDED_BY(lock);
};
static_assert(sizeof(SegmentLockWord) + 3 * sizeof(uint64_t) <= 64,
              "the lock and the queue positions share one cache line");
// Every layout so far has its parameters and process table here, so a
// segment of another version can still be told unused (orphaned()).
static_assert(offsetof(NmlSegment, max_procs) == 24 && sizeof(NmlSegment) == 192,
              "parameters and process table where every version has them");

// The file's bytes that carry locks (records.hh), none of them ever written
// through the mapping for it: the server's on `served`, a replacer's on
// `magic`, each channel's on its process-table entry.
constexpr off_t kServerLockByte = offsetof(NmlSegment, served);
constexpr off_t kReplaceLockByte = offsetof(NmlSegment, magic);

// The process table: one 4-byte entry per place. The entry's first byte
// carries its holder's file lock; the entry holds the holder's pid, for a
// person looking at the file (never read by the library).
inline size_t tableOffset() { return round8(sizeof(NmlSegment)); }
inline off_t entryLockByte(int entry) {
  return static_cast<off_t>(tableOffset() + sizeof(int32_t) * static_cast<size_t>(entry));
}
inline int32_t* table(NmlSegment* seg) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(seg) + tableOffset());
}

inline size_t slotsOffset(const NmlBufferConfig& c) {
  return tableOffset() + round8(sizeof(int32_t) * c.max_procs);
}
inline size_t slotStride(const NmlBufferConfig& c) { return sizeof(SlotHeader) + round8(c.size); }
// A single-slot buffer keeps two slots, so a write never touches the
// message readers can see; a queue its depth, then the urgent slots.
inline size_t slotCount(const NmlBufferConfig& c) {
  return c.depth ? size_t{c.depth} + NmlBuffer::kUrgentSlots : 2;
}
inline size_t segmentBytes(const NmlBufferConfig& c) {
  return slotsOffset(c) + slotStride(c) * slotCount(c);
}

inline uint32_t urgentRead(uint64_t u) { return static_cast<uint32_t>(u); }
inline uint32_t urgentWritten(uint64_t u) { return static_cast<uint32_t>(u >> 32); }
inline uint64_t urgentWord(uint32_t read, uint32_t written) {
  return uint64_t{written} << 32 | read;
}
// Unread urgent messages; more than kUrgentSlots - 1 means a corrupt word.
inline uint32_t urgentWaiting(uint64_t u) { return urgentWritten(u) - urgentRead(u); }

// One load of a word of the segment: the compiler may neither repeat nor
// split it, so a check of the loaded value holds for its every use.
template <class T>
T loadOnce(const T* word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// `index` below slotCount(c): the caller checked it (loadState()).
inline unsigned char* slotAt(NmlSegment* seg, const NmlBufferConfig& c, uint64_t index) {
  return reinterpret_cast<unsigned char*>(seg) + slotsOffset(c) +
         slotStride(c) * static_cast<size_t>(index);
}
inline unsigned char* urgentSlot(NmlSegment* seg, const NmlBufferConfig& c, uint32_t position) {
  return slotAt(seg, c, uint64_t{c.depth} + position % NmlBuffer::kUrgentSlots);
}
