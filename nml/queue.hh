// The message state under a segment's lock: which slot a write fills and a
// read takes, checked against the channel's own configuration first.
#pragma once

#include "base/thread_annotations.hh"
#include "nml/config.hh"
#include "nml/segment.hh"

// Whether the positions and slot choice in the segment fit the channel's
// configuration `c`, so that every address made from them lies in the
// segment. Calls on a segment that is not fail.
bool intact(const NmlSegment* seg, const NmlBufferConfig& c) REQUIRES(seg->lock);

// Drops stale messages (written for a server that has gone) from a
// queue's heads; the segment intact.
void dropStale(NmlSegment* seg, const NmlBufferConfig& c) REQUIRES(seg->lock);
