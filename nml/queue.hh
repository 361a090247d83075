// The message state under a segment's lock: which slot a write fills and a
// read takes, checked against the channel's own configuration first.
//
// A peer may change any word of the segment at any moment, also between
// two reads of it under the lock. So every word a call acts on is loaded
// once into a SegmentState, checked there, and only that copy is used;
// every loop over slots is bounded by the configuration, never by a word.
#pragma once

#include <cstdint>

#include "base/thread_annotations.hh"
#include "nml/config.hh"
#include "nml/segment.hh"

// What a call read of the segment's message state, each word once.
struct SegmentState {
  uint64_t read_pos = 0, write_pos = 0;  // queue
  uint64_t urgent = 0;                   // queue: urgent read (low half) and written (high)
  uint32_t current = 0;                  // single slot
  uint64_t server_since = 0;
  uint64_t last_number = 0;
};

// Loads the message state into *s and checks that it fits the channel's
// configuration `c`, so that every address made from it lies in the
// segment. False for a segment that does not: calls on it fail.
bool loadState(const NmlSegment* seg, const NmlBufferConfig& c, SegmentState* s)
    REQUIRES(seg->lock);

// Which server a client's write checks: server_since, which every server
// that attaches where none lives sets to a number of its own
// (startServing). Read before the lock, with the check.
uint64_t serverGeneration(const NmlSegment* seg) NO_THREAD_SAFETY_ANALYSIS;

// A server attaches where none lives: what others wrote so far is stale
// for it, and server_since becomes a number no earlier server had.
void startServing(NmlSegment* seg, const NmlBufferConfig& c) REQUIRES(seg->lock);

// Drops stale messages (written for a server that has gone) from a
// queue's heads, as loaded in *s (from loadState), and keeps *s up to date.
void dropStale(NmlSegment* seg, const NmlBufferConfig& c, SegmentState* s) REQUIRES(seg->lock);
