#include "nml/buffer.hh"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "nml/nml.hh"
#include "nml/spin.hh"

namespace {

constexpr uint32_t kMagic = 0x4e4d4c31;  // "NML1"
constexpr uint32_t kVersion = 4;
constexpr size_t kMaxSegment = size_t{1} << 30;

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

struct SlotHeader {
  uint64_t number;  // 0: never written
  int32_t type;
  uint32_t length;
  uint32_t from_server;  // written by the buffer's server
};

}  // namespace

// Fixed part of a segment; the process table and the slots follow it.
// Laid out by cache line, for the many writers of a command queue: the
// first line is read-only after creation, the second holds the lock with
// what every write and read changes, the third only what changes when a
// server attaches (or, in a single-slot buffer, on each write). A write then
// takes only the second line (and its slot) from the last user's core.
struct NmlSegment {
  uint32_t magic;
  uint32_t version;
  uint64_t size;  // parameters, fixed at creation
  uint32_t depth;
  uint32_t coded;
  uint32_t max_procs;
  uint32_t served;  // the buffer has a server process
  alignas(64) pthread_mutex_t mutex;
  // Guarded by mutex:
  uint64_t last_number;  // number of the newest message written
  uint64_t read_pos;     // queue: messages read so far
  uint64_t write_pos;    // queue: messages written so far
  // Held by the thread that attached the server's first channel, for as
  // long as the server has channels here (robust, error-checking). When that
  // thread or its process ends the kernel marks it owner-dead, so whether
  // the server lives is seen without a system call. Taken and released by
  // others only under `mutex`.
  alignas(64) pthread_mutex_t lifeline;
  // Guarded by mutex:
  int32_t server_pid;        // the attached server process; 0: none
  uint32_t server_channels;  // its channels on this buffer
  // Messages from others numbered up to this were written before the
  // current server attached: they are never delivered.
  uint64_t server_since;
  uint32_t removed;  // the file was unlinked; attach elsewhere
  uint32_t current;  // single slot: which of the two holds the newest
};
static_assert(sizeof(pthread_mutex_t) + 3 * sizeof(uint64_t) <= 64,
              "the lock and the queue positions share one cache line");

namespace {

size_t table_offset() { return round8(sizeof(NmlSegment)); }
size_t slots_offset(const NmlBufferConfig& c) {
  return table_offset() + round8(sizeof(int32_t) * c.max_procs);
}
size_t slot_stride(const NmlBufferConfig& c) { return sizeof(SlotHeader) + round8(c.size); }
// A single-slot buffer keeps two slots, so a write never touches the
// message readers can see.
size_t slot_count(const NmlBufferConfig& c) { return c.depth ? c.depth : 2; }

int32_t* table(NmlSegment* seg) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(seg) + table_offset());
}

bool alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Whether the buffer's server is attached and alive; seg->mutex held. The
// lifeline is not touched: its word (the kernel's robust-futex word: holder's
// thread id, owner-died bit) is only read, so writers on many cores share its
// cache line. A lifeline found owner-dead is mended by the next server's
// attach (take_lifeline).
bool server_alive(NmlSegment* seg) {
  if (seg->server_pid == 0) return false;
  const int word = __atomic_load_n(lockWord(&seg->lifeline), __ATOMIC_ACQUIRE);
  return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
}

// Makes the calling thread the lifeline's holder; seg->mutex held.
bool take_lifeline(NmlSegment* seg) {
  int r = pthread_mutex_trylock(&seg->lifeline);
  if (r == EOWNERDEAD) r = pthread_mutex_consistent(&seg->lifeline);
  return r == 0 || r == EDEADLK;
}

bool init_robust_mutex(pthread_mutex_t* m, int type) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, type) == 0 && pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool stale(const NmlSegment* seg, const SlotHeader* h) {
  return !h->from_server && h->number != 0 && h->number <= seg->server_since;
}

bool init_segment(NmlSegment* seg, const NmlBufferConfig& c) {
  // The file is fresh and zero-filled; only the header needs setting.
  seg->version = kVersion;
  seg->size = c.size;
  seg->depth = c.depth;
  seg->coded = c.coded;
  seg->max_procs = c.max_procs;
  seg->served = !c.server.empty();
  bool ok = init_robust_mutex(&seg->mutex, PTHREAD_MUTEX_NORMAL) &&
            init_robust_mutex(&seg->lifeline, PTHREAD_MUTEX_ERRORCHECK);
  seg->magic = kMagic;
  return ok;
}

// Creates an initialised segment under a private name and links it to
// `path`. Returns the open descriptor, -1 with errno EEXIST when another
// process linked one first, or -1 on failure.
int create_segment(const std::string& path, const NmlBufferConfig& c, size_t bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  void* p = MAP_FAILED;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
            (p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED &&
            init_segment(static_cast<NmlSegment*>(p), c);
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

}  // namespace

std::string nml_segment_path(long key) { return "/dev/shm/nml." + std::to_string(key); }

NmlBuffer* NmlBuffer::attach(const NmlBufferConfig& c, std::string* error) {
  size_t bytes = slots_offset(c) + slot_stride(c) * slot_count(c);
  if (c.size > kMaxSegment || bytes > kMaxSegment) {
    *error = "buffer " + c.name + " too large";
    return nullptr;
  }
  std::string path = nml_segment_path(c.key);
  const bool served = !c.server.empty();
  // A retry follows a lost race: the file vanished, or was linked by
  // another creator, or was being removed by its last holder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && served && !c.is_server) {
      *error = "buffer " + c.name + ": its server " + c.server + " has not opened it";
      return nullptr;
    }
    if (fd < 0 && errno == ENOENT) {
      fd = create_segment(path, c, bytes);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) {
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) != bytes) {
      close(fd);
      *error = path + " exists with another size than buffer " + c.name + " needs";
      return nullptr;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return nullptr;
    }
    auto* seg = static_cast<NmlSegment*>(p);
    if (seg->magic != kMagic || seg->version != kVersion || seg->size != c.size ||
        seg->depth != c.depth || seg->coded != static_cast<uint32_t>(c.coded) ||
        seg->max_procs != c.max_procs || seg->served != static_cast<uint32_t>(served)) {
      munmap(p, bytes);
      close(fd);
      *error = path + " exists with other parameters than buffer " + c.name;
      return nullptr;
    }
    NmlBuffer* b = new (std::nothrow) NmlBuffer(c, fd, seg, bytes, -1);
    if (!b) {
      munmap(p, bytes);
      close(fd);
      *error = "out of memory";
      return nullptr;
    }
    if (!b->lock()) {
      delete b;
      *error = path + ": lock unusable";
      return nullptr;
    }
    if (seg->removed) {
      b->unlock();
      delete b;
      continue;
    }
    const pid_t self = getpid();
    const bool live_server = server_alive(seg);
    std::string refusal;
    if (served && c.is_server && live_server && seg->server_pid != self)
      refusal = "buffer " + c.name + ": served by another live process " + std::to_string(seg->server_pid);
    else if (served && !c.is_server && !live_server)
      refusal = "buffer " + c.name + ": its server " + c.server + " is not running";
    int32_t* procs = table(seg);
    for (unsigned i = 0; i < c.max_procs && b->entry_ < 0 && refusal.empty(); ++i) {
      if (!alive(procs[i])) {
        procs[i] = self;
        b->entry_ = static_cast<int>(i);
      }
    }
    if (b->entry_ >= 0 && served && c.is_server && !live_server && !take_lifeline(seg)) {
      // A thread of a live process still holds it: that server's channels
      // were closed on another thread than the one that opened them.
      refusal = "buffer " + c.name + ": its lifeline is held by a live thread";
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
        seg->server_pid = self;
        b->drop_stale();
      }
    }
    b->unlock();
    if (!refusal.empty() || b->entry_ < 0) {
      delete b;
      *error = !refusal.empty() ? refusal
                                : "buffer " + c.name + ": all " + std::to_string(c.max_procs) + " places taken";
      return nullptr;
    }
    return b;
  }
  *error = path + ": could not attach";
  return nullptr;
}

NmlBuffer::NmlBuffer(const NmlBufferConfig& c, int fd, NmlSegment* seg, size_t bytes, int entry)
    : config_(c), fd_(fd), seg_(seg), bytes_(bytes), entry_(entry) {}

NmlBuffer::~NmlBuffer() {
  if (entry_ >= 0 && lock()) {
    int32_t* procs = table(seg_);
    procs[entry_] = 0;
    if (config_.is_server && seg_->server_pid == getpid() && --seg_->server_channels == 0) {
      seg_->server_pid = 0;
      pthread_mutex_unlock(&seg_->lifeline);  // fails harmlessly on another thread
    }
    bool last = true;
    for (unsigned i = 0; i < config_.max_procs; ++i) last = last && !alive(procs[i]);
    if (last) {
      unlink(nml_segment_path(config_.key).c_str());
      seg_->removed = 1;
    }
    unlock();
  }
  munmap(seg_, bytes_);
  close(fd_);
}

bool NmlBuffer::lock() {
  int r = EBUSY;
  spinTryLock(lockWord(&seg_->mutex), [&] { return (r = pthread_mutex_trylock(&seg_->mutex)) != EBUSY; });
  if (r == EBUSY) r = pthread_mutex_lock(&seg_->mutex);
  if (r == EOWNERDEAD) {
    // The holder died. Every change is published by one store, so the state
    // is whole; only counters broken by something worse are reset.
    if (seg_->write_pos - seg_->read_pos > seg_->depth) seg_->read_pos = seg_->write_pos;
    if (seg_->current > 1) seg_->current = 0;
    rcs_print("nml: buffer %s: took over the lock of a process that died\n", config_.name.c_str());
    r = pthread_mutex_consistent(&seg_->mutex);
  }
  return r == 0;
}

void NmlBuffer::unlock() { pthread_mutex_unlock(&seg_->mutex); }

void NmlBuffer::drop_stale() {
  while (seg_->depth && seg_->write_pos != seg_->read_pos &&
         stale(seg_, reinterpret_cast<SlotHeader*>(slot(seg_->read_pos % seg_->depth))))
    seg_->read_pos = seg_->read_pos + 1;
}

unsigned char* NmlBuffer::slot(uint64_t index) {
  return reinterpret_cast<unsigned char*>(seg_) + slots_offset(config_) +
         slot_stride(config_) * static_cast<size_t>(index);
}

int NmlBuffer::write(int type, Filler fill) {
  if (!lock()) return -1;
  // Nothing may wait for a server that is gone: its successor would act on it.
  if (seg_->served && !config_.is_server && !server_alive(seg_)) {
    unlock();
    return -1;
  }
  unsigned char* s;
  if (seg_->depth) {
    if (seg_->write_pos - seg_->read_pos >= seg_->depth) {
      unlock();
      return -1;  // full: never overwrite
    }
    s = slot(seg_->write_pos % seg_->depth);
  } else {
    s = slot(1 - seg_->current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  uint64_t number = seg_->last_number + 1;
  long length = fill(number, s + sizeof(SlotHeader));
  if (length < 0 || static_cast<size_t>(length) > config_.size) {
    unlock();
    return -1;
  }
  h->number = number;
  h->type = type;
  h->length = static_cast<uint32_t>(length);
  h->from_server = config_.is_server;
  seg_->last_number = number;
  std::atomic_thread_fence(std::memory_order_release);
  if (seg_->depth) seg_->write_pos = seg_->write_pos + 1;
  else seg_->current = 1 - seg_->current;
  unlock();
  return 0;
}

int NmlBuffer::look(bool consume, uint64_t* last_seen, Taker take) {
  if (!lock()) return -1;
  drop_stale();
  unsigned char* s;
  if (seg_->depth) {
    if (seg_->write_pos == seg_->read_pos) {
      unlock();
      return 0;
    }
    s = slot(seg_->read_pos % seg_->depth);
  } else {
    s = slot(seg_->current);
  }
  auto* h = reinterpret_cast<SlotHeader*>(s);
  // A queued message stays until read, so a read after a peek takes it.
  bool queue_read = seg_->depth && consume;
  if (h->number == 0 || stale(seg_, h) || (!queue_read && h->number == *last_seen)) {
    unlock();
    return 0;
  }
  const bool fits = h->length <= config_.size;
  *last_seen = h->number;
  if (!config_.coded || !fits) {
    int r = fits ? take(h->type, s + sizeof(SlotHeader), h->length) : -1;
    if (queue_read) seg_->read_pos = seg_->read_pos + 1;
    unlock();
    return r;
  }
  thread_local std::vector<unsigned char> copy;
  if (copy.size() < config_.size) copy.resize(config_.size);
  const int type = h->type;
  const size_t length = h->length;
  std::memcpy(copy.data(), s + sizeof(SlotHeader), length);
  if (queue_read) seg_->read_pos = seg_->read_pos + 1;
  unlock();
  return take(type, copy.data(), length);
}
