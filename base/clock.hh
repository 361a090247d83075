// Now on CLOCK_MONOTONIC, for deadlines and ages that a change of the wall
// clock must not move.
#pragma once

#include <time.h>

// In nanoseconds. No system call (the vDSO answers).
inline long long monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
