#include "link/command_slot.hh"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Slot = std::atomic<RCS_CMD_CHANNEL*>;

// Every live thread's slot. Never destroyed: threads may end after the
// process's static objects are gone.
struct Registry {
  Mutex mutex;
  std::vector<Slot*> slots GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// One per thread, registered on the thread's first send.
struct ThreadSlot {
  Slot slot{nullptr};
  ThreadSlot() {
    MutexLock lock(&registry().mutex);
    registry().slots.push_back(&slot);
  }
  ~ThreadSlot() {
    MutexLock lock(&registry().mutex);
    auto& v = registry().slots;
    v.erase(std::remove(v.begin(), v.end(), &slot), v.end());
  }
};

Slot& threadSlot() {
  thread_local ThreadSlot mine;
  return mine.slot;
}

bool held(RCS_CMD_CHANNEL* channel) {
  MutexLock lock(&registry().mutex);
  for (Slot* s : registry().slots)
    if (s->load(std::memory_order_acquire) == channel) return true;
  return false;
}

}  // namespace

CommandSlot::CommandSlot() : slot_(threadSlot()) {}

void retireCommandChannel(RCS_CMD_CHANNEL* old) {
  if (old == nullptr) return;
  // Each write that still holds it ends within the buffer's lock wait.
  while (held(old)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete old;
}
