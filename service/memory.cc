#include "service/memory.hh"

#include <mutex>

#include "rtapi/rtapi.hh"
#include "service/settings.hh"

std::atomic<UNITMOD_MOMERY*> ALLMOMERY{nullptr};

namespace {
// Serialises attaching: two clients' Th_init must not both register.
std::mutex g_attach;
}  // namespace

int connectmemory() {
  std::lock_guard<std::mutex> lock(g_attach);
  if (ALLMOMERY) return 0;
  int module = rtapi_init(kUnitmodModuleName);
  if (module < 0) return -1;
  int block = rtapi_shmem_new(serviceSettings().rtapi_key, module, sizeof(UNITMOD_MOMERY));
  if (block < 0) {
    rtapi_exit(module);
    return -1;
  }
  void* address = nullptr;
  if (rtapi_shmem_getptr(block, &address) == 0) {
    // Kept for the life of the process: the module stays registered.
    ALLMOMERY = static_cast<UNITMOD_MOMERY*>(address);
    return 0;
  }
  rtapi_shmem_delete(block, module);
  rtapi_exit(module);
  return -1;
}
