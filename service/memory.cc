#include "service/memory.hh"

#include "base/mutex.hh"
#include "rtapi/rtapi.hh"
#include "service/circle_check.hh"

std::atomic<UNITMOD_MOMERY*> ALLMOMERY{nullptr};

namespace {
// Serialises attaching: two clients' Th_init must not both register.
Mutex g_attach;
// The attachment behind ALLMOMERY, or one being left; -1: none.
int g_module GUARDED_BY(g_attach) = -1;
int g_block GUARDED_BY(g_attach) = -1;
}  // namespace

bool connectmemory(int rtapi_key) {
  MutexLock lock(&g_attach);
  if (g_block >= 0) {
    // A real-time side started anew after its segment was removed works on
    // another one, which this mapping never sees: leave it for the new one.
    if (ALLMOMERY && rtapi_shmem_removed(g_block) != 1) return true;
    // Unmapped only once nothing of the circle check can read it any more.
    if (!releaseCircleBlock()) return false;
    rtapi_shmem_delete(g_block, g_module);
    rtapi_exit(g_module);
    g_block = g_module = -1;
  }
  int module = rtapi_init(kUnitmodModuleName);
  if (module < 0) return false;
  int block = rtapi_shmem_new(rtapi_key, module, sizeof(UNITMOD_MOMERY));
  if (block < 0) {
    rtapi_exit(module);
    return false;
  }
  void* address = nullptr;
  if (rtapi_shmem_getptr(block, &address) == 0) {
    // Kept until the segment is found removed: the module stays registered.
    g_module = module;
    g_block = block;
    ALLMOMERY = static_cast<UNITMOD_MOMERY*>(address);
    return true;
  }
  rtapi_shmem_delete(block, module);
  rtapi_exit(module);
  return false;
}
