#include "circle_check.hh"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errno_text.hh"
#include "base/mutex.hh"
#include "memory.hh"
#include "textfile/regular_file.hh"

namespace {

const double kMinMove = 0.01;
const long kIdleSleepNs = 50 * 1000 * 1000;

// Guards g_recorder_active, g_recording_failed and every change of
// scopereadFlag made by this process, so that an enable and a recorder
// deciding to end cannot cross: either the recorder sees the new flag and
// goes on, or the enable sees no recorder and starts one. Nothing that can
// wait (a write of the file, a log line) is done while holding it.
Mutex g_mutex;
bool g_recorder_active GUARDED_BY(g_mutex) = false;
// A recording lost lines (its file could not be written or closed): the
// call that switches it off returns -1, or, when that call stopped waiting
// before the recorder ended, the next one.
bool g_recording_failed GUARDED_BY(g_mutex) = false;
// How long a switch-off, and releaseCircleBlock, wait for the recorder to
// drain the rings and close its file.
constexpr int kDrainWaitMs = 5000;

// The block is written by another process: every access to the indices and
// the flag goes to memory.
int32_t load(const int32_t& field) { return __atomic_load_n(&field, __ATOMIC_ACQUIRE); }
void store(int32_t& field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_RELEASE); }

bool inRing(int32_t index) { return index >= 0 && index < kScopeRingSize; }

// The recorder's file: its lines are checked as they reach the disk, so a
// full disk ends the recording instead of losing its lines unnoticed.
class Recording {
 public:
  Recording(FILE* file, std::string name, LineSink note)
      : file_(file), name_(std::move(name)), note_(note) {}
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  bool writeLine(double x, double y) {
    return std::fprintf(file_, "%lf,%lf\n", x, y) >= 0 || failed(errno);
  }
  bool flush() { return std::fflush(file_) == 0 || failed(errno); }
  // Closes the file; after a flush its buffer is empty, so this does not
  // wait on the disk. 0, or the error, for failed().
  int close() {
    int err = std::fclose(file_) == 0 ? 0 : errno;
    file_ = nullptr;
    return err;
  }
  // Says why the file could not be written, the first time; false.
  bool failed(int err) {
    if (!lost_) note_("cannot write " + name_ + ": " + errnoText(err));
    lost_ = true;
    return false;
  }
  // Whether lines were lost.
  bool lost() const { return lost_; }

 private:
  FILE* file_;
  const std::string name_;
  const LineSink note_;
  bool lost_ = false;
};

// Ends the recording on the recorder's own initiative (bad index, a write
// that failed).
void stopRecording(UNITMOD_MOMERY* block, Recording* file) {
  file->flush();
  if (int err = file->close(); err != 0) file->failed(err);
  MutexLock lock(&g_mutex);
  if (file->lost()) g_recording_failed = true;
  store(block->scopereadFlag, 0);
  g_recorder_active = false;
}

// The recorder: drains both rings into `file` until it finds them drained
// while recording is switched off.
void CircleCheck2(UNITMOD_MOMERY* block, FILE* stream, std::string name, LineSink note) {
  Recording file(stream, std::move(name), note);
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
      stopRecording(block, &file);
      return;
    }
    if (yr != w) {
      double XMachinePosition = xs.data.tmpd_data[xr];
      double YMachinePosition = ys.data.tmpd_data[yr];
      if (std::fabs(XMachinePosition - PreXMachinePosition) > kMinMove ||
          std::fabs(YMachinePosition - PreYMachinePosition) > kMinMove) {
        if (!file.writeLine(XMachinePosition, YMachinePosition)) {
          stopRecording(block, &file);
          return;
        }
        PreXMachinePosition = XMachinePosition;
        PreYMachinePosition = YMachinePosition;
      }
      xr = (xr + 1) % kScopeRingSize;
      yr = (yr + 1) % kScopeRingSize;
      store(xs.readindex, xr);
      store(ys.readindex, yr);
      continue;
    }
    // Caught up: what was taken goes to the disk now, outside the lock.
    if (!file.flush()) {
      stopRecording(block, &file);
      return;
    }
    int close_error = -1;
    {
      MutexLock lock(&g_mutex);
      // Samples stored before the switch-off may have come after the write
      // index above was read: look again once the flag is seen cleared.
      if (load(block->scopereadFlag) == 0 && load(ys.writeindex) == yr) {
        // Closed before the next enable may open the file again.
        close_error = file.close();
        if (close_error != 0) g_recording_failed = true;
        g_recorder_active = false;
      }
    }
    if (close_error > 0) file.failed(close_error);
    if (close_error >= 0) return;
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
    // The recording's outcome is known once its file is closed: wait for
    // that, bounded, unless recording is switched on again meanwhile (it
    // then goes on, and the switch-off that ends it tells) or the block is
    // let go of.
    for (int waited = 0; g_recorder_active && waited < kDrainWaitMs; waited += 5) {
      lock.unlock();
      timespec nap{0, 5 * 1000 * 1000};
      nanosleep(&nap, nullptr);
      lock.lock();
      if (ALLMOMERY != block || load(block->scopereadFlag) != 0) break;
    }
    if (g_recording_failed) {
      g_recording_failed = false;
      return -1;
    }
    return 0;
  }
  if (g_recorder_active) {
    // The running recorder goes on into the same file.
    store(block->scopereadFlag, 1);
    return 0;
  }
  // Opened without waiting, and only as a regular file: a FIFO there would
  // hold this lock, and a symbolic link could point at any file.
  int fd = -1;
  std::string why;
  FILE* file = nullptr;
  if (createRegularFile(file_name.c_str(), &fd, &why)) {
    file = fdopen(fd, "w");
    if (file == nullptr) {
      why = errnoText(errno);
      close(fd);
    }
  }
  if (file == nullptr) {
    note("Open file CircleRoundCheck.txt faild ");
    note("cannot open " + file_name + ": " + why);
    store(block->scopereadFlag, 0);
    return -1;
  }
  store(block->scopereadFlag, 1);
  try {
    std::thread(CircleCheck2, block, file, file_name, note).detach();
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
  for (int waited = 0; waited < kDrainWaitMs && circleRecorderActive(); waited += 10) {
    timespec nap{0, 10 * 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
  return !circleRecorderActive();
}
