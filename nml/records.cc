#include "nml/records.hh"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "base/clock.hh"
#include "base/mutex.hh"
#include "base/platform.hh"
#include "base/thread_annotations.hh"
#include "nml/segment.hh"
#include "nml/spin.hh"
#include "textfile/regular_file.hh"

namespace {

Mutex records_mutex;

}  // namespace

struct SegmentRecord {
  dev_t dev;
  ino_t ino;
  int fd GUARDED_BY(records_mutex);  // -1 in a forked child
  unsigned channels GUARDED_BY(records_mutex) = 0;
  unsigned server_channels GUARDED_BY(records_mutex) = 0;
  std::vector<int> entries GUARDED_BY(records_mutex);  // places of this process's channels
  // When (monotonicNs()) the kernel was last asked whether another process
  // serves the buffer, if it said yes and no later answer said no; else 0.
  // Written under records_mutex, read without it.
  std::atomic<long long> alive_asked_at{0};
  std::atomic<bool> asking{false};  // a caller of serverAliveOfLate asks anew
};

namespace {

// The records of this process's files; a forked child starts with none.
std::vector<SegmentRecord*> records GUARDED_BY(records_mutex);

std::atomic<uint32_t> fork_generation{0};

// Around fork(): the table is held still, and in the child every record
// lets go of its descriptor (see records.hh) and leaves the table, so that
// channels the child opens make records of their own.
void beforeFork() NO_THREAD_SAFETY_ANALYSIS { records_mutex.lock(); }
void afterForkParent() NO_THREAD_SAFETY_ANALYSIS { records_mutex.unlock(); }
void afterForkChild() NO_THREAD_SAFETY_ANALYSIS {
  for (SegmentRecord* r : records) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    r->server_channels = 0;
    r->entries.clear();
    r->alive_asked_at.store(0, std::memory_order_relaxed);
    r->asking.store(false, std::memory_order_relaxed);
  }
  records.clear();
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  records_mutex.unlock();
}

bool ownsEntry(const SegmentRecord* r, int entry) REQUIRES(records_mutex) {
  return std::find(r->entries.begin(), r->entries.end(), entry) != r->entries.end();
}

}  // namespace

uint32_t forkGeneration() { return fork_generation.load(std::memory_order_relaxed); }

SegmentRecord* joinRecord(const std::string& path, dev_t dev, ino_t ino, bool* moved) {
  static std::once_flag handlers;
  std::call_once(handlers, [] { pthread_atfork(beforeFork, afterForkParent, afterForkChild); });
  *moved = false;
  MutexLock lock(&records_mutex);
  for (SegmentRecord* r : records) {
    if (r->dev == dev && r->ino == ino) {
      ++r->channels;
      return r;
    }
  }
  int fd = -1;
  std::string why;
  if (!openRegularFile(path.c_str(), O_RDWR, &fd, &why)) fd = -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    *moved = fd >= 0 || errno == ENOENT;
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto* r = new (std::nothrow) SegmentRecord{dev, ino, fd, 1, 0, {}};
  if (r) {
    try {
      records.push_back(r);
    } catch (...) {
      delete r;
      r = nullptr;
    }
  }
  if (!r) close(fd);
  return r;
}

void leaveRecord(SegmentRecord* r) {
  MutexLock lock(&records_mutex);
  if (--r->channels > 0) return;
  if (r->fd >= 0) close(r->fd);
  records.erase(std::remove(records.begin(), records.end(), r), records.end());
  delete r;
}

bool claimEntry(SegmentRecord* r, unsigned max_procs, int* entry) {
  MutexLock lock(&records_mutex);
  if (r->fd < 0) return false;
  r->entries.reserve(r->entries.size() + 1);  // so that push_back cannot throw below
  for (unsigned i = 0; i < max_procs; ++i) {
    const int e = static_cast<int>(i);
    // The record's own description may lock a place again: skip its own.
    if (ownsEntry(r, e) || !ofdLock(r->fd, entryLockByte(e), 1)) continue;
    r->entries.push_back(e);
    *entry = e;
    return true;
  }
  return false;
}

void releaseEntry(SegmentRecord* r, int entry) {
  MutexLock lock(&records_mutex);
  auto at = std::find(r->entries.begin(), r->entries.end(), entry);
  if (at == r->entries.end()) return;
  r->entries.erase(at);
  if (r->fd >= 0) ofdUnlock(r->fd, entryLockByte(entry), 1);
}

bool entryHeld(SegmentRecord* r, int entry) {
  int fd;
  {
    MutexLock lock(&records_mutex);
    if (ownsEntry(r, entry)) return true;
    fd = r->fd;
  }
  bool known;
  const bool held = ofdLockedElsewhere(fd, entryLockByte(entry), 1, &known);
  return held || !known;
}

bool othersAttached(SegmentRecord* r, int entry) {
  int fd;
  {
    MutexLock lock(&records_mutex);
    for (int e : r->entries)
      if (e != entry) return true;
    fd = r->fd;
  }
  bool known;
  const bool held = ofdLockedElsewhere(fd, entryLockByte(0), 0, &known);
  return held || !known;
}

bool takeServer(SegmentRecord* r, bool* first) {
  MutexLock lock(&records_mutex);
  *first = r->server_channels == 0;
  if (*first && (r->fd < 0 || !ofdLock(r->fd, kServerLockByte, 1))) return false;
  ++r->server_channels;
  return true;
}

void releaseServer(SegmentRecord* r) {
  MutexLock lock(&records_mutex);
  if (r->server_channels == 0 || --r->server_channels > 0) return;
  if (r->fd >= 0) ofdUnlock(r->fd, kServerLockByte, 1);
}

bool serverAlive(SegmentRecord* r) {
  // Asked under the mutex, so that answers are kept in the order they were
  // given: a late "alive" never overwrites a newer "dead".
  MutexLock lock(&records_mutex);
  if (r->server_channels > 0) return true;
  const long long asked_at = monotonicNs();
  bool known;
  const bool alive = ofdLockedElsewhere(r->fd, kServerLockByte, 1, &known);
  r->alive_asked_at.store(alive ? asked_at : 0, std::memory_order_relaxed);
  return alive;
}

bool serverAliveOfLate(SegmentRecord* r) {
  constexpr long long kKeptNs = NmlBuffer::kServerAnswerKeptMs * 1000000LL;
  const long long asked_at = r->alive_asked_at.load(std::memory_order_relaxed);
  const long long age = monotonicNs() - asked_at;
  if (asked_at == 0 || age >= kKeptNs) return serverAlive(r);
  // Past half its time one caller asks anew while the others go on with
  // the answer, so that the many writers of a busy queue never all queue
  // up on the records' mutex at once when it runs out.
  if (age < kKeptNs / 2 || r->asking.exchange(true, std::memory_order_acquire)) return true;
  const bool alive = serverAlive(r);
  r->asking.store(false, std::memory_order_release);
  return alive;
}

bool holdOffReplacers(SegmentRecord* r, long wait_ms) {
  int fd;
  {
    MutexLock lock(&records_mutex);
    fd = r->fd;
  }
  // A replacer holds its lock for a few system calls; only one that was
  // stopped between them keeps it longer.
  const long long deadline = monotonicNs() + wait_ms * 1000000LL;
  Backoff backoff;
  while (fd >= 0 && !ofdLockShared(fd, kReplaceLockByte, 1)) {
    if (errno != EAGAIN && errno != EACCES) return false;
    if (monotonicNs() >= deadline) return false;
    backoff.nap();
  }
  return fd >= 0;
}

void allowReplacers(SegmentRecord* r) {
  MutexLock lock(&records_mutex);
  if (r->fd >= 0) ofdUnlock(r->fd, kReplaceLockByte, 1);
}

bool anyEntryHeld(int fd) {
  bool known;
  const bool held = ofdLockedElsewhere(fd, entryLockByte(0), 0, &known);
  return held || !known;
}
