// This process's view of the real-time shared-memory block (the sample rings
// and the recording flag), attached by Th_init.
#pragma once

#include <atomic>

#include "rtapi/unitmod_memory.hh"

// Null until connectmemory() succeeds; then the attached block until a later
// connectmemory finds its segment removed. Written by connectmemory and,
// while the block is being left, by the circle check (under its lock);
// read by the circle-check operation (under that lock) and its recorder
// thread (which keeps the address it started with).
extern std::atomic<UNITMOD_MOMERY*> ALLMOMERY;

// Attaches the block (RTAPI key `rtapi_key`, the settings' rtapi_key; 32072
// bytes, module "getpinmod") and sets ALLMOMERY. true when attached, false
// when not. Calling it again while attached attaches nothing new and returns
// true, unless the attached segment was removed (a real-time side started
// anew makes another under the key): then the circle check lets go of the
// old block (a recorder on it is ended and waited for), the old block is
// unmapped, and the key's segment attached in its place. false when a
// recorder did not end (the old block then stays mapped; a later call
// tries again) or the new one cannot be attached.
bool connectmemory(int rtapi_key);
