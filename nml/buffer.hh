// One channel's view of a buffer in shared memory.
//
// The segment is a file in /dev/shm named after the buffer's key. Its
// creator initialises it under a private name and then links it into place,
// so no process ever maps a half-built segment, and two creators racing
// both end up on the one that was linked first. Every attached channel
// holds an entry in the segment's process table; the last one to detach
// (or the first to find every other holder dead) removes the file.
//
// All message state in the segment is guarded by its robust process-shared
// mutex. A holder killed mid-operation leaves the state as before that
// operation: a write fills a slot no reader can see and publishes it with
// one store at the end; a read removes its message with one store.
//
// A buffer with a server (config().server) belongs to that process: only
// its channels create the segment, others attach only while it is attached
// and alive, and their writes are refused once it is gone. A server that
// attaches where none is alive marks every message the others wrote so far
// as stale (one store): stale messages are skipped, never delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "nml/config.hh"

struct NmlSegment;

// Path of the segment for `key`; tests use it to check that nothing is left.
std::string nml_segment_path(long key);

class NmlBuffer {
 public:
  // Attaches to the buffer's segment, creating it when missing. Null (and a
  // reason in `error`) when it cannot: the segment exists with other
  // parameters, its process table is full, or a system call failed. For a
  // buffer with a server, also when a non-server finds no segment or no
  // live server, or the server finds another live server attached.
  static NmlBuffer* attach(const NmlBufferConfig& config, std::string* error);
  ~NmlBuffer();
  NmlBuffer(const NmlBuffer&) = delete;
  NmlBuffer& operator=(const NmlBuffer&) = delete;

  const NmlBufferConfig& config() const { return config_; }

  // Fills a slot the readers cannot see yet: gets the message's number and
  // the slot (config().size bytes), returns the bytes used or -1 to refuse.
  using Filler = std::function<long(uint64_t number, unsigned char* slot)>;
  // Writes a message of `type`: 0 when published, -1 when the queue is
  // full, `fill` refused, the lock is lost, or (not being the server) the
  // buffer's server is gone. Numbers increase per buffer.
  int write(int type, const Filler& fill);

  // Hands the message over: type, bytes, length; returns the caller's result.
  using Taker = std::function<int(int type, const unsigned char* data, size_t length)>;
  // Looks at the newest message (single slot) or the oldest (queue).
  // Returns 0 when there is none, or when its number is *last_seen and it
  // may not be consumed; else take()'s result, with *last_seen set to its
  // number and, when `consume` on a queue, the message removed (even when
  // take() failed: a message that cannot be decoded would block the queue).
  // -1 when the lock is lost.
  int look(bool consume, uint64_t* last_seen, const Taker& take);

 private:
  NmlBuffer(const NmlBufferConfig& config, int fd, NmlSegment* seg, size_t bytes, int entry);
  bool lock();
  void unlock();
  unsigned char* slot(uint64_t index);
  void drop_stale();  // removes stale messages from a queue's head; lock held

  NmlBufferConfig config_;
  int fd_;
  NmlSegment* seg_;
  size_t bytes_;
  int entry_;  // this channel's place in the process table
};
