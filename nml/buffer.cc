#include "nml/buffer.hh"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/mutex.hh"
#include "base/platform.hh"
#include "base/thread_annotations.hh"
#include "nml/nml.hh"
#include "nml/spin.hh"

namespace {

constexpr uint32_t kMagic = 0x4e4d4c31;  // "NML1"
constexpr uint32_t kVersion = 5;
constexpr size_t kMaxSegment = size_t{1} << 30;

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

struct SlotHeader {
  uint64_t number;  // 0: never written
  int32_t type;
  uint32_t length;
  uint32_t from_server;  // written by the buffer's server
};

// The segment's lock: a robust process-shared pthread mutex, as a type the
// thread-safety analysis knows. Same layout as the mutex alone.
struct CAPABILITY("mutex") SegmentMutex {
  pthread_mutex_t native;
};

}  // namespace

// Fixed part of a segment; the process table and the slots follow it.
// Laid out by cache line, for the many writers of a command queue: the
// first line holds the parameters and what changes only as channels attach
// and detach, the second the lock with what every write and read changes,
// the third what every call reads but only a server's attach, an urgent
// write or read, or (single slot) a write changes. A write then takes only
// the second line (and its slot) from the last user's core.
struct NmlSegment {
  uint32_t magic;
  uint32_t version;
  uint64_t size;  // parameters, fixed at creation
  uint32_t depth;
  uint32_t coded;
  uint32_t max_procs;
  uint32_t served;                             // the buffer has a server process
  uint32_t server_channels GUARDED_BY(mutex);  // the server's channels on this buffer
  uint32_t removed GUARDED_BY(mutex);          // the file was unlinked; attach elsewhere
  alignas(64) SegmentMutex mutex;
  uint64_t last_number GUARDED_BY(mutex);  // number of the newest message written
  uint64_t read_pos GUARDED_BY(mutex);     // queue: messages read so far
  uint64_t write_pos GUARDED_BY(mutex);    // queue: messages written so far
  // Held by the thread that attached the server's first channel, for as
  // long as the server has channels here (robust, error-checking). When that
  // thread or its process ends the kernel marks it owner-dead, so whether
  // the server lives is seen without a system call. Taken and released by
  // others only under `mutex`.
  alignas(64) pthread_mutex_t lifeline;
  // The attached server process; 0: none. Also read without the lock, as
  // a hint (serverAlive).
  int32_t server_pid GUARDED_BY(mutex);
  uint32_t current GUARDED_BY(mutex);  // single slot: which of the two holds the newest
  // Messages from others numbered up to this were written before the
  // current server attached: they are never delivered.
  uint64_t server_since GUARDED_BY(mutex);
  // Queue: urgent messages read so far (low half) and written so far (high
  // half), in one word so that an urgent write that pushes out the oldest
  // publishes both with one store.
  uint64_t urgent GUARDED_BY(mutex);
};
static_assert(sizeof(SegmentMutex) == sizeof(pthread_mutex_t),
              "the lock is the pthread mutex alone");
static_assert(sizeof(SegmentMutex) + 3 * sizeof(uint64_t) <= 64,
              "the lock and the queue positions share one cache line");
static_assert(offsetof(NmlSegment, urgent) + sizeof(uint64_t) <= 3 * 64,
              "what every call reads fits the third line");
// Every layout so far has its parameters and process table here, so a
// segment of another version can still be told unused (see orphaned()).
static_assert(offsetof(NmlSegment, max_procs) == 24 && sizeof(NmlSegment) == 192,
              "parameters and process table where every version has them");

namespace {

size_t tableOffset() { return round8(sizeof(NmlSegment)); }
size_t slotsOffset(const NmlBufferConfig& c) {
  return tableOffset() + round8(sizeof(int32_t) * c.max_procs);
}
size_t slotStride(const NmlBufferConfig& c) { return sizeof(SlotHeader) + round8(c.size); }
// A single-slot buffer keeps two slots, so a write never touches the
// message readers can see; a queue its depth, then the urgent slots.
size_t slotCount(const NmlBufferConfig& c) {
  return c.depth ? size_t{c.depth} + NmlBuffer::kUrgentSlots : 2;
}

uint32_t urgentRead(uint64_t u) { return static_cast<uint32_t>(u); }
uint32_t urgentWritten(uint64_t u) { return static_cast<uint32_t>(u >> 32); }
uint64_t urgentWord(uint32_t read, uint32_t written) { return uint64_t{written} << 32 | read; }
// Unread urgent messages; more than kUrgentSlots - 1 means a corrupt word.
uint32_t urgentWaiting(uint64_t u) { return urgentWritten(u) - urgentRead(u); }

int32_t* table(NmlSegment* seg) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(seg) + tableOffset());
}

bool alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Whether the buffer's server is attached and alive; under seg->mutex, or
// without it for NML::server_alive (a hint then, as any later check). The
// lifeline is not touched: its word (the kernel's robust-futex word: holder's
// thread id, owner-died bit) is only read, so writers on many cores share its
// cache line. A lifeline found owner-dead is mended by the next server's
// attach (takeLifeline).
static_assert(kMutexWordReadable,
              "a server's liveness is read from its lifeline mutex's word: needs glibc's layout");
bool serverAlive(const NmlSegment* seg) {
  if (__atomic_load_n(&seg->server_pid, __ATOMIC_RELAXED) == 0) return false;
  const int word = __atomic_load_n(mutexWord(&seg->lifeline), __ATOMIC_ACQUIRE);
  return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

// The types our segments' mutexes are made with: the lock, the lifeline.
constexpr int kLockType = PTHREAD_MUTEX_NORMAL;
constexpr int kLifelineType = PTHREAD_MUTEX_ERRORCHECK;

bool initRobustMutex(pthread_mutex_t* m, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, type) == 0 && pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// The type word initRobustMutex writes for `type`, read off a mutex of our
// own; -1 when none could be made.
int kindOf(int type) {
  pthread_mutex_t m;
  if (!initRobustMutex(&m, type)) return -1;
  const int kind = mutexKind(&m);
  pthread_mutex_destroy(&m);
  return kind;
}

// Whether a segment's mutex `m` still has the type word we made it with
// (`type`). Checked before every lock, unlock or consistent call on it, so
// a type another process wrote there never reaches the C library's lock
// code, which trusts it (see base/platform.hh). A peer that overwrites it
// while this process holds the mutex is beyond any check.
bool kindIntact(const pthread_mutex_t* m, int type) {
  if (!kMutexKindReadable) return true;
  static const int lock_kind = kindOf(kLockType), lifeline_kind = kindOf(kLifelineType);
  const int want = type == kLockType ? lock_kind : lifeline_kind;
  return want != -1 && mutexKind(m) == want;
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the calling thread holds `m` (read from its word).
bool heldHere(const pthread_mutex_t* m) {
  return (__atomic_load_n(mutexWord(m), __ATOMIC_RELAXED) & FUTEX_TID_MASK) == threadId();
}

// What takeLifeline found.
enum class Lifeline { kTaken, kHeldElsewhere, kCorrupt };

// Makes the calling thread the lifeline's holder.
Lifeline takeLifeline(NmlSegment* seg) REQUIRES(seg->mutex) {
  if (!kindIntact(&seg->lifeline, kLifelineType)) return Lifeline::kCorrupt;
  int r = pthread_mutex_trylock(&seg->lifeline);
  if (r == EOWNERDEAD) r = pthread_mutex_consistent(&seg->lifeline);
  return r == 0 || r == EDEADLK ? Lifeline::kTaken : Lifeline::kHeldElsewhere;
}

// Lets go of the lifeline if the calling thread holds it; false when its
// type word is corrupt (then it is left alone).
bool releaseLifeline(NmlSegment* seg) {
  if (!kindIntact(&seg->lifeline, kLifelineType)) return false;
  if (heldHere(&seg->lifeline)) pthread_mutex_unlock(&seg->lifeline);
  return true;
}

bool stale(const NmlSegment* seg, const SlotHeader* h) REQUIRES(seg->mutex) {
  return !h->from_server && h->number != 0 && h->number <= seg->server_since;
}

// No lock: the segment is not yet linked where another process can map it.
bool initSegment(NmlSegment* seg, const NmlBufferConfig& c) {
  // The file is fresh and zero-filled; only the header needs setting.
  seg->version = kVersion;
  seg->size = c.size;
  seg->depth = c.depth;
  seg->coded = c.coded;
  seg->max_procs = c.max_procs;
  seg->served = !c.server.empty();
  bool ok = initRobustMutex(&seg->mutex.native, PTHREAD_MUTEX_NORMAL) &&
            initRobustMutex(&seg->lifeline, PTHREAD_MUTEX_ERRORCHECK);
  seg->magic = kMagic;
  return ok;
}

// Removes the private files (`path`.new.PID.N) of creators of this
// segment whose process is gone: killed between making and linking one.
void removeLeftovers(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".new.";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name + prefix.size(), &end, 10);
    if (end == name + prefix.size() || *end != '.' || pid <= 0 || pid > INT32_MAX ||
        alive(static_cast<int32_t>(pid)))
      continue;
    unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// Creates an initialised segment under a private name and links it to
// `path`. Returns the open descriptor, -1 with errno EEXIST when another
// process linked one first or ENOENT when the private file was removed
// meanwhile (a creator that took this process for dead: another pid
// namespace), or -1 on failure.
int createSegment(const std::string& path, const NmlBufferConfig& c, size_t bytes) {
  static std::atomic<unsigned> counter{0};
  removeLeftovers(path);
  std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  void* p = MAP_FAILED;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
            (p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED &&
            initSegment(static_cast<NmlSegment*>(p), c);
  if (p != MAP_FAILED) munmap(p, bytes);
  int linked = ok ? link(tmp.c_str(), path.c_str()) : -1;
  int saved = errno;
  unlink(tmp.c_str());
  if (linked != 0) {
    close(fd);
    errno = ok ? saved : EIO;
    return -1;
  }
  return fd;
}

// Whether the segment open at `fd`, `file_size` bytes, is held by no live
// process. Only a layout whose process table is known (this version's and
// the one before it keep it in the same place) with every pid in it dead;
// a file not recognised so is never taken for an orphan: it may be in use.
bool orphaned(int fd, size_t file_size) {
  constexpr uint32_t kMaxTable = 1024;  // the configuration's limit on max procs
  NmlSegment head;
  if (file_size < sizeof head ||
      pread(fd, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      head.magic != kMagic || (head.version != kVersion && head.version != kVersion - 1) ||
      head.max_procs > kMaxTable || tableOffset() + sizeof(int32_t) * head.max_procs > file_size)
    return false;
  std::vector<int32_t> procs(head.max_procs);
  const ssize_t want = static_cast<ssize_t>(sizeof(int32_t) * procs.size());
  if (pread(fd, procs.data(), static_cast<size_t>(want), static_cast<off_t>(tableOffset())) != want)
    return false;
  for (int32_t pid : procs)
    if (alive(pid)) return false;
  return true;
}

// Whether `path` still names the file of `st`: checked just before an
// orphan is unlinked, so that a segment another creator linked in its place
// meanwhile is left alone.
bool sameFile(const std::string& path, const struct stat& st) {
  struct stat now;
  return stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// lockSegment's code for a lock whose type word is not ours.
constexpr int kLockCorrupt = EUCLEAN;

// Takes the segment's lock: spins briefly, then waits at most `wait_ms`.
// 0 when taken, else why not: ETIMEDOUT, kLockCorrupt, or another error.
// *recovered is set when a dead holder's lock was taken over; the caller
// says so once it has let go (nothing is printed under the lock: a print
// may block, and every other process would wait with it). The lock's own
// implementation, which the analysis cannot follow (it takes the lock
// through pthread calls, then mends the state).
int lockSegment(NmlSegment* seg, const NmlBufferConfig& c, long wait_ms,
                bool* recovered) NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_t* m = &seg->mutex.native;
  if (!kindIntact(m, kLockType)) return kLockCorrupt;
  int r = EBUSY;
  spinTryLock(mutexWord(m), [&] { return (r = pthread_mutex_trylock(m)) != EBUSY; });
  if (r == EBUSY) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    long ns = until.tv_nsec + wait_ms * 1000000L;
    until.tv_sec += ns / 1000000000L;
    until.tv_nsec = ns % 1000000000L;
    r = lockMutexUntil(m, until);
  }
  if (r == EOWNERDEAD) {
    // The holder died. Every change is published by one store, so the state
    // is whole; only counters broken by something worse are reset.
    if (c.depth && seg->write_pos - seg->read_pos > c.depth) seg->read_pos = seg->write_pos;
    const uint64_t u = __atomic_load_n(&seg->urgent, __ATOMIC_RELAXED);
    if (c.depth && urgentWaiting(u) >= NmlBuffer::kUrgentSlots)
      __atomic_store_n(&seg->urgent, urgentWord(urgentWritten(u), urgentWritten(u)),
                       __ATOMIC_RELAXED);
    if (seg->current > 1) seg->current = 0;
    *recovered = true;
    r = pthread_mutex_consistent(m);
  }
  return r;
}

// Lets go of the lock; false (and the lock kept) when its type word was
// overwritten meanwhile.
bool unlockSegment(NmlSegment* seg) RELEASE(seg->mutex) NO_THREAD_SAFETY_ANALYSIS {
  if (!kindIntact(&seg->mutex.native, kLockType)) return false;
  pthread_mutex_unlock(&seg->mutex.native);
  return true;
}

void printRecovered(const NmlBufferConfig& c) {
  rcs_print("nml: buffer %s: took over the lock of a process that died\n", c.name.c_str());
}
void printCorrupt(const NmlBufferConfig& c) {
  rcs_print("nml: buffer %s: its lock is corrupt\n", c.name.c_str());
}

// Holds a segment's lock for its scope, from a take() that got it until
// the end of the scope or release(). (Taken in take(), not in the
// constructor: the analysis follows a failed try only on a method.) What
// happened under the lock is printed once it is released.
class SCOPED_CAPABILITY SegmentLock {
 public:
  SegmentLock(NmlSegment* seg, const NmlBufferConfig& c, long wait_ms) EXCLUDES(seg->mutex)
      : seg_(seg), config_(c), wait_ms_(wait_ms) {}
  ~SegmentLock() RELEASE() {
    if (held_) release();
  }
  SegmentLock(const SegmentLock&) = delete;
  SegmentLock& operator=(const SegmentLock&) = delete;

  // True when taken; else error() says why (lockSegment's codes). A lock
  // found corrupt is said so at once (nothing held).
  bool take() TRY_ACQUIRE(true) {
    error_ = lockSegment(seg_, config_, wait_ms_, &recovered_);
    held_ = error_ == 0;
    if (error_ == kLockCorrupt && print_corrupt_) printCorrupt(config_);
    return held_;
  }
  int error() const { return error_; }
  // The caller reports a corrupt lock itself (attach, in its reason).
  void quiet() { print_corrupt_ = false; }
  // Something found corrupt under the lock, to be said after it.
  void noteCorrupt() { corrupt_ = true; }
  // Lets go before the end of the scope.
  void release() RELEASE() {
    if (!unlockSegment(seg_)) corrupt_ = true;
    held_ = false;
    if (recovered_) printRecovered(config_);
    if (corrupt_ && print_corrupt_) printCorrupt(config_);
    recovered_ = corrupt_ = false;
  }

 private:
  NmlSegment* seg_;
  const NmlBufferConfig& config_;
  long wait_ms_;
  int error_ = 0;
  bool held_ = false;
  bool recovered_ = false;
  bool corrupt_ = false;
  bool print_corrupt_ = true;
};

// Process-table places of this process's channels whose close could not
// take the lock (a peer held it). Given back by the next channel of this
// process that takes the segment's lock, so that such closes do not fill
// the table while this process lives. Lock order: a segment's lock, then
// this mutex.
struct Abandoned {
  dev_t dev;
  ino_t ino;
  int entry;
};
Mutex abandoned_mutex;
std::vector<Abandoned> abandoned GUARDED_BY(abandoned_mutex);

void abandonEntry(dev_t dev, ino_t ino, int entry) {
  MutexLock lock(&abandoned_mutex);
  abandoned.push_back(Abandoned{dev, ino, entry});
}

// Frees the places abandoned on the segment `seg` (file `dev`, `ino`)
// that still hold this process's pid.
void reclaimAbandoned(NmlSegment* seg, const NmlBufferConfig& c, dev_t dev, ino_t ino)
    REQUIRES(seg->mutex) {
  MutexLock lock(&abandoned_mutex);
  const pid_t self = getpid();
  int32_t* procs = table(seg);
  for (size_t i = abandoned.size(); i-- > 0;) {
    const Abandoned& a = abandoned[i];
    if (a.dev != dev || a.ino != ino) continue;
    if (a.entry >= 0 && static_cast<unsigned>(a.entry) < c.max_procs && procs[a.entry] == self)
      procs[a.entry] = 0;
    abandoned.erase(abandoned.begin() + static_cast<long>(i));
  }
}

unsigned char* slotAt(NmlSegment* seg, const NmlBufferConfig& c, uint64_t index) {
  return reinterpret_cast<unsigned char*>(seg) + slotsOffset(c) +
         slotStride(c) * static_cast<size_t>(index);
}

unsigned char* urgentSlot(NmlSegment* seg, const NmlBufferConfig& c, uint32_t position) {
  return slotAt(seg, c, uint64_t{c.depth} + position % NmlBuffer::kUrgentSlots);
}

// Whether the positions and slot choice in the segment fit the channel's
// configuration `c`, so that every address made from them lies in the
// segment. Calls on a segment that is not fail.
bool intact(const NmlSegment* seg, const NmlBufferConfig& c) REQUIRES(seg->mutex) {
  if (seg->depth != c.depth) return false;
  if (!c.depth) return seg->current <= 1;
  return seg->write_pos - seg->read_pos <= c.depth &&
         urgentWaiting(__atomic_load_n(&seg->urgent, __ATOMIC_RELAXED)) < NmlBuffer::kUrgentSlots;
}

// Drops stale messages from a queue's heads; the segment intact.
void dropStale(NmlSegment* seg, const NmlBufferConfig& c) REQUIRES(seg->mutex) {
  if (!c.depth) return;
  const uint64_t depth = c.depth;
  while (seg->write_pos != seg->read_pos &&
         stale(seg, reinterpret_cast<SlotHeader*>(slotAt(seg, c, seg->read_pos % depth))))
    seg->read_pos = seg->read_pos + 1;
  const uint64_t u = __atomic_load_n(&seg->urgent, __ATOMIC_RELAXED);
  uint32_t r = urgentRead(u);
  while (r != urgentWritten(u) && stale(seg, reinterpret_cast<SlotHeader*>(urgentSlot(seg, c, r))))
    ++r;
  if (r != urgentRead(u))
    __atomic_store_n(&seg->urgent, urgentWord(r, urgentWritten(u)), __ATOMIC_RELAXED);
}

// Takes the message a queue's reader looked at off the queue: the oldest
// urgent one when `urgent` (`u` the urgent word it was found with), else
// the oldest ordinary one.
void removeHead(NmlSegment* seg, bool urgent, uint64_t u) REQUIRES(seg->mutex) {
  if (urgent)
    __atomic_store_n(&seg->urgent, urgentWord(urgentRead(u) + 1, urgentWritten(u)),
                     __ATOMIC_RELAXED);
  else seg->read_pos = seg->read_pos + 1;
}

}  // namespace

std::string nmlSegmentPath(long key) { return "/dev/shm/nml." + std::to_string(key); }

bool NmlBuffer::attach(const NmlBufferConfig& c, std::unique_ptr<NmlBuffer>* out,
                       std::string* why) {
  size_t bytes = slotsOffset(c) + slotStride(c) * slotCount(c);
  if (c.size > kMaxSegment || bytes > kMaxSegment) {
    *why = "buffer " + c.name + " too large";
    return false;
  }
  std::string path = nmlSegmentPath(c.key);
  const bool served = !c.server.empty();
  // A retry follows a lost race: the file vanished, or was linked by
  // another creator, or was being removed by its last holder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && served && !c.is_server) {
      *why = "buffer " + c.name + ": its server " + c.server + " has not opened it";
      return false;
    }
    if (fd < 0 && errno == ENOENT) {
      fd = createSegment(path, c, bytes);
      if (fd < 0 && (errno == EEXIST || errno == ENOENT)) continue;
    }
    if (fd < 0) {
      *why = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *why = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    const bool same_size = static_cast<size_t>(st.st_size) == bytes;
    void* p = same_size ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    if (p == MAP_FAILED) {
      *why = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    auto* seg = static_cast<NmlSegment*>(p);
    if (!seg || seg->magic != kMagic || seg->version != kVersion || seg->size != c.size ||
        seg->depth != c.depth || seg->coded != static_cast<uint32_t>(c.coded) ||
        seg->max_procs != c.max_procs || seg->served != static_cast<uint32_t>(served)) {
      if (seg) munmap(p, bytes);
      // Left by processes that have all ended (a controller restarted with
      // other buffer sizes): whoever may create the buffer replaces it.
      const bool replace =
          (!served || c.is_server) && orphaned(fd, static_cast<size_t>(st.st_size));
      // Another opener replaced or removed it meanwhile: look again.
      const bool moved = !sameFile(path, st);
      close(fd);
      if (moved) continue;
      if (replace) {
        if (unlink(path.c_str()) == 0) {
          rcs_print(
              "nml: buffer %s: replaced %s, left with other parameters by processes that "
              "ended\n",
              c.name.c_str(), path.c_str());
          continue;
        }
        if (errno == ENOENT) continue;
      }
      *why = same_size ? path + " exists with other parameters than buffer " + c.name
                       : path + " exists with another size than buffer " + c.name + " needs";
      return false;
    }
    NmlBuffer* b = new (std::nothrow) NmlBuffer(c, fd, seg, bytes, -1);
    if (!b) {
      munmap(p, bytes);
      close(fd);
      *why = "out of memory";
      return false;
    }
    // Released before `b` goes: its deletion unmaps the segment.
    SegmentLock lock(seg, c, kLockWaitMs);
    lock.quiet();  // a corrupt lock is in the reason
    if (!lock.take()) {
      delete b;
      *why = lock.error() == ETIMEDOUT
                 ? "buffer " + c.name + ": its lock is held by a process that does not let go"
                 : path + ": lock unusable";
      return false;
    }
    if (seg->removed) {
      lock.release();
      delete b;
      continue;
    }
    const pid_t self = getpid();
    reclaimAbandoned(seg, c, b->dev_, b->ino_);
    const bool live_server = ::serverAlive(seg);
    std::string refusal;
    if (served && c.is_server && live_server && seg->server_pid != self)
      refusal = "buffer " + c.name + ": served by another live process " +
                std::to_string(seg->server_pid);
    else if (served && !c.is_server && !live_server)
      refusal = "buffer " + c.name + ": its server " + c.server + " is not running";
    int32_t* procs = table(seg);
    for (unsigned i = 0; i < c.max_procs && b->entry_ < 0 && refusal.empty(); ++i) {
      if (!alive(procs[i])) {
        procs[i] = self;
        b->entry_ = static_cast<int>(i);
      }
    }
    const Lifeline lifeline = b->entry_ >= 0 && served && c.is_server && !live_server
                                  ? takeLifeline(seg)
                                  : Lifeline::kTaken;
    if (lifeline != Lifeline::kTaken) {
      // Held elsewhere: a thread of a live process still holds it, that
      // server's channels were closed on another thread than the one that
      // opened them.
      refusal = lifeline == Lifeline::kCorrupt
                    ? "buffer " + c.name + ": its lifeline is corrupt"
                    : "buffer " + c.name + ": its lifeline is held by a live thread";
      table(seg)[b->entry_] = 0;
      b->entry_ = -1;
    }
    if (b->entry_ >= 0 && served && c.is_server) {
      if (live_server) {
        seg->server_channels = seg->server_channels + 1;
      } else {
        // A new server: what others sent its predecessor is not for it.
        seg->server_since = seg->last_number;
        seg->server_channels = 1;
        __atomic_store_n(&seg->server_pid, self, __ATOMIC_RELAXED);  // also read without the lock
        if (intact(seg, c)) dropStale(seg, c);
      }
    }
    lock.release();
    if (!refusal.empty() || b->entry_ < 0) {
      delete b;
      *why = !refusal.empty()
                 ? refusal
                 : "buffer " + c.name + ": all " + std::to_string(c.max_procs) + " places taken";
      return false;
    }
    out->reset(b);
    return true;
  }
  *why = path + ": could not attach";
  return false;
}

NmlBuffer::NmlBuffer(const NmlBufferConfig& c, int fd, NmlSegment* seg, size_t bytes, int entry)
    : config_(c),
      fd_(fd),
      seg_(seg),
      bytes_(bytes),
      entry_(entry),
      pid_(getpid()),
      path_(nmlSegmentPath(c.key)) {
  struct stat st;
  if (fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

// A channel that cannot get the lock (a peer stopped while holding it)
// still lets go of its mapping. Its table entry is given back by the next
// channel of this process that gets the lock, or taken by the next attacher
// once this process has ended. A server's channel also lets go of the
// lifeline then, so that nobody writes for a server that closed (the next
// server's attach sets the rest right).
//
// A channel inherited across fork() belongs to the process that opened it:
// in another process its deletion only unmaps.
//
// The mapping stays while this thread holds a mutex in it (the lifeline,
// which another channel of this server still needs): the C library links
// every robust mutex a thread holds into a list through the mutex itself,
// and unmapping one would leave that list pointing into nothing.
NmlBuffer::~NmlBuffer() {
  SegmentLock lock(seg_, config_, lock_wait_ms_);
  if (pid_ == getpid() && entry_ >= 0) {
    if (lock.take()) {
      reclaimAbandoned(seg_, config_, dev_, ino_);
      int32_t* procs = table(seg_);
      procs[entry_] = 0;
      if (config_.is_server && seg_->server_pid == getpid() && --seg_->server_channels == 0) {
        __atomic_store_n(&seg_->server_pid, 0, __ATOMIC_RELAXED);
        if (!releaseLifeline(seg_)) lock.noteCorrupt();  // on another thread: left alone
      }
      bool last = true;
      for (unsigned i = 0; i < config_.max_procs; ++i) last = last && !alive(procs[i]);
      if (last) {
        // An orphan (its file removed, another linked in its place) must not
        // take the new buffer's file with it.
        if (!replaced()) unlink(path_.c_str());
        seg_->removed = 1;
      }
      lock.release();
    } else {
      if (config_.is_server && lock.error() != kLockCorrupt && !releaseLifeline(seg_))
        printCorrupt(config_);
      abandonEntry(dev_, ino_, entry_);
    }
  }
  const bool holds =
      kMutexWordReadable && (heldHere(&seg_->lifeline) || heldHere(&seg_->mutex.native));
  if (!holds) munmap(seg_, bytes_);
  close(fd_);
}

// Kept across calls, so the analysis cannot follow it.
bool NmlBuffer::holdLock() NO_THREAD_SAFETY_ANALYSIS {
  const int r = lockSegment(seg_, config_, lock_wait_ms_, &held_recovered_);
  if (r == kLockCorrupt) printCorrupt(config_);
  return r == 0;
}

void NmlBuffer::releaseLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!unlockSegment(seg_)) printCorrupt(config_);
  if (held_recovered_) printRecovered(config_);
  held_recovered_ = false;
}

int NmlBuffer::write(int type, Filler fill, bool urgent) {
  SegmentLock lock(seg_, config_, lock_wait_ms_);
  if (!lock.take()) return -1;
  // Nothing may wait for a server that is gone: its successor would act on it.
  if (!intact(seg_, config_) ||
      (!config_.server.empty() && !config_.is_server && !::serverAlive(seg_)))
    return -1;
  const uint64_t depth = config_.depth;
  urgent = urgent && depth;
  unsigned char* s;
  uint64_t next_urgent = 0;
  uint32_t current = 0;
  if (urgent) {
    const uint64_t u = __atomic_load_n(&seg_->urgent, __ATOMIC_RELAXED);
    const uint32_t waiting = urgentWaiting(u);
    // Full: the oldest unread gives way. The slot written is the free one,
    // so until the one store below readers see the old state whole.
    const uint32_t read = urgentRead(u) + (waiting == kUrgentSlots - 1 ? 1 : 0);
    s = urgentSlot(seg_, config_, urgentWritten(u));
    next_urgent = urgentWord(read, urgentWritten(u) + 1);
  } else if (depth) {
    if (seg_->write_pos - seg_->read_pos == depth) return -1;  // full: never overwrite
    s = slotAt(seg_, config_, seg_->write_pos % depth);
  } else {
    current = seg_->current;
    s = slotAt(seg_, config_, 1 - current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  uint64_t number = seg_->last_number + 1;
  long length = fill(number, s + sizeof(SlotHeader));
  if (length < 0 || static_cast<size_t>(length) > config_.size) return -1;
  h->number = number;
  h->type = type;
  h->length = static_cast<uint32_t>(length);
  h->from_server = config_.is_server;
  seg_->last_number = number;
  std::atomic_thread_fence(std::memory_order_release);
  if (urgent) __atomic_store_n(&seg_->urgent, next_urgent, __ATOMIC_RELAXED);
  else if (depth) seg_->write_pos = seg_->write_pos + 1;
  else seg_->current = 1 - current;
  return 0;
}

int NmlBuffer::look(bool consume, uint64_t* last_seen, Taker take) {
  SegmentLock lock(seg_, config_, lock_wait_ms_);
  if (!lock.take() || !intact(seg_, config_)) return -1;
  dropStale(seg_, config_);
  const uint64_t depth = config_.depth;
  unsigned char* s;
  uint64_t u = 0;
  bool urgent = false;
  if (depth) {
    u = __atomic_load_n(&seg_->urgent, __ATOMIC_RELAXED);
    urgent = urgentWaiting(u) != 0;
    if (urgent) {
      s = urgentSlot(seg_, config_, urgentRead(u));
    } else if (seg_->write_pos == seg_->read_pos) {
      return 0;
    } else {
      s = slotAt(seg_, config_, seg_->read_pos % depth);
    }
  } else {
    s = slotAt(seg_, config_, seg_->current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  // A queued message stays until read, so a read after a peek takes it.
  const bool queue_read = depth && consume;
  if (h->number == 0 || stale(seg_, h) || (!queue_read && h->number == *last_seen)) return 0;
  const size_t length = h->length;
  const bool fits = length <= config_.size;
  *last_seen = h->number;
  if (!config_.coded || !fits) {
    int r = fits ? take(h->type, s + sizeof(SlotHeader), length) : -1;
    if (queue_read) removeHead(seg_, urgent, u);
    return r;
  }
  thread_local std::vector<unsigned char> copy;
  if (copy.size() < config_.size) copy.resize(config_.size);
  const int type = h->type;
  std::memcpy(copy.data(), s + sizeof(SlotHeader), length);
  if (queue_read) removeHead(seg_, urgent, u);
  lock.release();
  return take(type, copy.data(), length);
}

bool NmlBuffer::replaced() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_dev != dev_ || st.st_ino != ino_;
}

bool NmlBuffer::setLockWaitMs(long ms) {
  if (ms < 0 || ms > kLockWaitMs) return false;
  lock_wait_ms_ = ms;
  return true;
}

bool NmlBuffer::serverAlive() const {
  return config_.server.empty() || config_.is_server || ::serverAlive(seg_);
}
