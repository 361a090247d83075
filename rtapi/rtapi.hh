// Our stand-in for the platform's RTAPI shared-memory calls, over System V
// shared memory keyed by the caller's key.
//
// A segment is created zero-filled by whichever process asks for its key
// first, and shared by every process that asks for the same key and size.
// Module and block ids are this process's own. The tables behind them are
// guarded by one process-wide mutex, so the calls are thread-safe.
#pragma once

// Results: 0 or a positive id on success, one of these on failure.
enum {
  RTAPI_SUCCESS = 0,
  RTAPI_BADID = -2,  // no such module or block in this process
  RTAPI_INVAL = -3,  // bad argument, or the segment exists with another size
  RTAPI_NOMEM = -4,  // the system refused the segment or its mapping
  RTAPI_LIMIT = -5,  // too many modules or blocks in this process
};

// Registers module `modname`: its id (> 0), or a negative result.
int rtapi_init(const char* modname);
// Releases every block the module still uses, then the module itself:
// 0, or RTAPI_BADID.
int rtapi_exit(int module_id);

// Attaches the segment of `key` (creating it when missing) for the module:
// a block id (> 0), or RTAPI_BADID (unknown module), RTAPI_INVAL (key 0,
// size 0, or the segment has another size), RTAPI_NOMEM, RTAPI_LIMIT.
// Asking again for a key this process holds gives the same block.
int rtapi_shmem_new(int key, int module_id, unsigned long int size);
// Ends the module's use of the block: 0, or RTAPI_BADID / RTAPI_INVAL when
// the block is unknown or not the module's. When no module of this process
// uses it any more it is unmapped, and destroyed only if no process maps it.
int rtapi_shmem_delete(int shmem_id, int module_id);
// Stores the block's address in *ptr: 0, or RTAPI_BADID / RTAPI_INVAL.
int rtapi_shmem_getptr(int shmem_id, void** ptr);
// Whether the segment behind the block is still the one its key names:
// 1 when it was removed (marked for destruction, e.g. by ipcrm, and so no
// longer found by its key) or the key now names another segment (a
// restarted real-time side created it anew): the block still maps the old
// memory, which nobody else sees; delete it and attach again. 0 while it
// is the key's segment. -1 for an id that names no block of this process.
// Two system calls: for a connection check, not for every access.
int rtapi_shmem_removed(int shmem_id);
