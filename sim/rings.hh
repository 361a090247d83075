// The real-time component's side of the sample rings: while the block's
// recording flag is 1, one X/Y sample of a circle per call.
#pragma once

#include "rtapi/unitmod_memory.hh"

struct CircleParams {
  double center_x = 0.0;
  double center_y = 0.0;
  double radius = 10.0;
  double rate_hz = 1.0;  // turns per second
};

// What became of one sample.
enum class SampleWrite {
  kStored,        // in both rings
  kNotRecording,  // the recording flag is not 1: nothing written
  kRingFull,      // dropped: unread samples are never overwritten
};

// Stores the sample at time `t` seconds into both rings, unless the flag is
// not 1 or the rings are full. Indices found outside 0..1999 are taken as 0.
SampleWrite writeCircleSample(UNITMOD_MOMERY* block, const CircleParams& circle, double t);
