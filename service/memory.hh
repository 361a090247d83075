// This process's view of the real-time shared-memory block (the sample rings
// and the recording flag), attached by Th_init.
#pragma once

#include <atomic>

#include "rtapi/unitmod_memory.hh"

// Null until connectmemory() succeeds; then fixed for the life of the process.
// Written only by connectmemory (under Th_init's serialisation); read by the
// circle-check operation and its recorder thread.
extern std::atomic<UNITMOD_MOMERY*> ALLMOMERY;

// Attaches the block (RTAPI key from the service settings, 32072 bytes,
// module "getpinmod") and sets ALLMOMERY. 0 when attached, -1 when not.
// Calling it again while attached attaches nothing new and returns 0.
int connectmemory();
