#include "circle_check.hh"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "base/mutex.hh"
#include "memory.hh"

namespace {

const double kMinMove = 0.01;
const long kIdleSleepNs = 50 * 1000 * 1000;

// Guards g_recorder_active and every change of scopereadFlag made by this
// process, so that an enable and a recorder deciding to end cannot cross:
// either the recorder sees the new flag and goes on, or the enable sees no
// recorder and starts one.
Mutex g_mutex;
bool g_recorder_active GUARDED_BY(g_mutex) = false;

// The block is written by another process: every access to the indices and
// the flag goes to memory.
int32_t load(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
void store(int32_t& field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

bool inRing(int32_t index) { return index >= 0 && index < kScopeRingSize; }

// Ends the recording on the recorder's own initiative (bad index).
void stopRecording(UNITMOD_MOMERY* block, FILE* file) {
  MutexLock lock(&g_mutex);
  store(block->scopereadFlag, 0);
  std::fclose(file);
  g_recorder_active = false;
}

// The recorder: drains both rings into `file` until it finds them drained
// while recording is switched off.
void CircleCheck2(UNITMOD_MOMERY* block, FILE* file, LineSink note) {
  SCOPEMEMORY& xs = block->scopecom[0];
  SCOPEMEMORY& ys = block->scopecom[1];
  double PreXMachinePosition = -9999.0;
  double PreYMachinePosition = -9999.0;
  int32_t xr = load(xs.readindex);
  int32_t yr = load(ys.readindex);
  for (;;) {
    int32_t w = load(ys.writeindex);
    if (!inRing(xr) || !inRing(yr) || !inRing(w)) {
      note("CircleRoundCheck: sample ring index out of range, recording stopped");
      stopRecording(block, file);
      return;
    }
    if (yr != w) {
      double XMachinePosition = xs.data.tmpd_data[xr];
      double YMachinePosition = ys.data.tmpd_data[yr];
      if (std::fabs(XMachinePosition - PreXMachinePosition) > kMinMove ||
          std::fabs(YMachinePosition - PreYMachinePosition) > kMinMove) {
        std::fprintf(file, "%lf,%lf\n", XMachinePosition, YMachinePosition);
        PreXMachinePosition = XMachinePosition;
        PreYMachinePosition = YMachinePosition;
      }
      xr = (xr + 1) % kScopeRingSize;
      yr = (yr + 1) % kScopeRingSize;
      store(xs.readindex, xr);
      store(ys.readindex, yr);
      continue;
    }
    {
      MutexLock lock(&g_mutex);
      // Samples stored before the switch-off may have come after the write
      // index above was read: look again once the flag is seen cleared.
      if (load(block->scopereadFlag) == 0 && load(ys.writeindex) == yr) {
        // Closed before the next enable may open the file again.
        std::fclose(file);
        g_recorder_active = false;
        return;
      }
    }
    timespec nap{0, kIdleSleepNs};
    nanosleep(&nap, nullptr);
  }
}

}  // namespace

int32_t sendCircleCheck(int32_t enable, const std::string& file_name, LineSink note) {
  // Read under the lock: releaseCircleBlock unmaps the block only after it
  // took the pointer away under it.
  MutexLock lock(&g_mutex);
  UNITMOD_MOMERY* block = ALLMOMERY;
  if (block == nullptr) return -1;
  if (enable != 1) {
    store(block->scopereadFlag, 0);
    return 0;
  }
  if (g_recorder_active) {
    // The running recorder goes on into the same file.
    store(block->scopereadFlag, 1);
    return 0;
  }
  FILE* file = std::fopen(file_name.c_str(), "w");
  if (file == nullptr) {
    note("Open file CircleRoundCheck.txt faild ");
    store(block->scopereadFlag, 0);
    return -1;
  }
  store(block->scopereadFlag, 1);
  try {
    std::thread(CircleCheck2, block, file, note).detach();
  } catch (const std::system_error&) {
    std::fclose(file);
    store(block->scopereadFlag, 0);
    note("CircleRoundCheck: cannot start the recorder");
    return -1;
  }
  g_recorder_active = true;
  return 0;
}

bool circleRecorderActive() {
  MutexLock lock(&g_mutex);
  return g_recorder_active;
}

bool releaseCircleBlock() {
  {
    MutexLock lock(&g_mutex);
    UNITMOD_MOMERY* block = ALLMOMERY.exchange(nullptr);
    // The one recorder, if any, reads this block: a block is released only
    // once the recorder on the one before has ended.
    if (g_recorder_active && block != nullptr) store(block->scopereadFlag, 0);
  }
  for (int i = 0; i < 500 && circleRecorderActive(); i++) {
    timespec nap{0, 10 * 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
  return !circleRecorderActive();
}
