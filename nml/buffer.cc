// A channel's attachment to its buffer's segment: finding or making the
// segment, taking a place and (for the server) the server lock, and giving
// them back. The lock is in segment_lock.cc, the messages in queue.cc.
#include "nml/buffer.hh"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "base/clock.hh"
#include "base/thread_annotations.hh"
#include "nml/nml.hh"
#include "nml/queue.hh"
#include "nml/records.hh"
#include "nml/segment.hh"
#include "nml/segment_file.hh"
#include "nml/segment_lock.hh"
#include "nml/spin.hh"
#include "textfile/regular_file.hh"

namespace {

bool sameParameters(const NmlSegment* seg, const NmlBufferConfig& c) {
  return seg->magic == kSegmentMagic && seg->version == kSegmentVersion && seg->size == c.size &&
         seg->depth == c.depth && seg->coded == static_cast<uint32_t>(c.coded) &&
         seg->max_procs == c.max_procs && seg->served == static_cast<uint32_t>(!c.server.empty());
}

// Why a channel could not get what it needs in its segment.
constexpr const char* kLockNotLetGo = "its lock is held by a process that does not let go";
constexpr const char* kSegmentGone = "its segment was removed or replaced";
constexpr const char* kReplacerStuck = "a process replacing its segment does not go on";
std::string placesTaken(const NmlBufferConfig& c) {
  return "all " + std::to_string(c.max_procs) + " places taken";
}
std::string servedElsewhere(const NmlSegment* seg) NO_THREAD_SAFETY_ANALYSIS {
  return "served by another live process " + std::to_string(loadOnce(&seg->server_pid));
}

// Between tries of an opener that met another process replacing the file.
void pauseBriefly() {
  timespec ms{0, 1000000};
  nanosleep(&ms, nullptr);
}

// Whether `path` still names the file of device `dev`, inode `ino`, which
// `record` is of: asked while no replacer of an orphan is between its
// check that no place is held and its removal, so that every replacer
// after the answer sees the place the caller took before it. False with
// *moved set when not; without, when a replacer did not go on within
// `wait_ms`.
bool stillNamed(SegmentRecord* record, long wait_ms, const std::string& path, dev_t dev, ino_t ino,
                bool* moved) {
  if (!holdOffReplacers(record, wait_ms)) return false;
  *moved = !sameFile(path, dev, ino);
  allowReplacers(record);
  return !*moved;
}

// Enters the place `owner.entry`, which the caller took in the file that
// `path` named (device `dev`, inode `ino`) when it was opened, in `seg`'s
// process table under the segment's lock. First, under the lock, the path
// must still name the segment: a last holder removes the file under this
// lock once it finds no other place held, and a replacer of an orphan
// only while no opener checks (stillNamed); this place was taken before
// either looked, so a segment still named now stays while the place is
// held; one no longer named would take messages nobody can read (*moved
// set). Then a server's channel (`as_server`) takes the buffer's server
// lock (*server; the first of its process starts serving), and a client
// that needs a live server (`needs_server`) asks whether it lives. False,
// with the place given back and why, when any of that fails.
bool enterPlace(NmlSegment* seg, const NmlBufferConfig& c, const LockOwner& owner, long wait_ms,
                const std::string& path, dev_t dev, ino_t ino, bool as_server, bool needs_server,
                bool* server, bool* moved, std::string* why) {
  {
    SegmentLock lock(seg, c, owner, wait_ms);
    bool first = false;
    if (!lock.take()) {
      *why = kLockNotLetGo;
    } else if (!stillNamed(owner.record, wait_ms, path, dev, ino, moved)) {
      *why = *moved ? kSegmentGone : kReplacerStuck;
    } else if (as_server && !(*server = takeServer(owner.record, &first))) {
      *why = servedElsewhere(seg);
    } else if (needs_server && !::serverAlive(owner.record)) {
      *why = "its server " + c.server + " is not running";
    } else {
      // A new server: what others sent its predecessor is not for it.
      if (first) startServing(seg, c);
      table(seg)[owner.entry] = getpid();
      return true;
    }
  }
  // After the lock: while the lock word names an entry, it is held.
  releaseEntry(owner.record, owner.entry);
  return false;
}

}  // namespace

std::string nmlSegmentPath(long key) { return "/dev/shm/nml." + std::to_string(key); }

bool NmlBuffer::attach(const NmlBufferConfig& c, std::unique_ptr<NmlBuffer>* out,
                       std::string* why) {
  const size_t bytes = segmentBytes(c);
  if (c.size > kMaxSegment || bytes > kMaxSegment) {
    *why = "buffer " + c.name + " too large";
    return false;
  }
  const std::string path = nmlSegmentPath(c.key);
  const bool served = !c.server.empty();
  // A retry follows a lost race: the file vanished, or was linked by
  // another creator, replaced by another opener, or was being removed by
  // its last holder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Opened only once it is known to be a regular file: /dev/shm is every
    // user's, and a FIFO or a device made there is never opened for I/O.
    int fd = -1;
    std::string open_why;
    if (!openRegularFile(path.c_str(), O_RDWR, &fd, &open_why)) fd = -1;
    if (fd < 0 && errno == ENOENT && served && !c.is_server) {
      *why = "buffer " + c.name + ": its server " + c.server + " has not opened it";
      return false;
    }
    if (fd < 0 && errno == ENOENT) {
      fd = createSegment(path, c, bytes);
      if (fd < 0 && (errno == EEXIST || errno == ENOENT)) continue;
      if (fd < 0) open_why = std::strerror(errno);
    }
    if (fd < 0) {
      *why = path + ": " + open_why;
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
    if (!seg || !sameParameters(seg, c)) {
      if (seg) munmap(p, bytes);
      // Left by processes that have all ended (a controller restarted with
      // other buffer sizes): whoever may create the buffer replaces it.
      Replace r = Replace::kInUse;
      if (!served || c.is_server) r = replaceOrphan(fd, st, path);
      else if (!sameFile(path, st.st_dev, st.st_ino)) r = Replace::kMoved;
      close(fd);
      if (r == Replace::kRemoved) {
        rcs_print(
            "nml: buffer %s: replaced %s, left with other parameters by processes that ended\n",
            c.name.c_str(), path.c_str());
        continue;
      }
      if (r == Replace::kMoved) {
        pauseBriefly();
        continue;
      }
      *why = same_size ? path + " exists with other parameters than buffer " + c.name
                       : path + " exists with another size than buffer " + c.name + " needs";
      return false;
    }
    // The mapping keeps this descriptor's description; the locks are on
    // the record's own.
    close(fd);
    bool moved = false;
    SegmentRecord* record = joinRecord(path, st.st_dev, st.st_ino, &moved);
    NmlBuffer* b = record ? new (std::nothrow)
                                NmlBuffer(c, record, seg, bytes, st.st_dev, st.st_ino)
                          : nullptr;
    if (!b) {
      munmap(p, bytes);
      if (record) leaveRecord(record);
      if (moved) continue;
      *why = record ? "out of memory" : path + ": cannot be opened again";
      return false;
    }
    std::unique_ptr<NmlBuffer> attached(b);  // until it is whole, its deletion only lets go
    int entry;
    if (!claimEntry(record, c.max_procs, &entry)) {
      *why = "buffer " + c.name + ": " + placesTaken(c);
      return false;
    }
    b->lock_tag_ = tagBesides(seg, entry, b->lock_tag_);
    bool server = false, moved_since = false;
    std::string refusal;
    if (!enterPlace(seg, c, LockOwner{record, entry, b->lock_tag_}, kLockWaitMs, path, st.st_dev,
                    st.st_ino, served && c.is_server, served && !c.is_server, &server, &moved_since,
                    &refusal)) {
      // Removed by its last holder, or replaced by another opener, after
      // this one found it: look again.
      if (moved_since) continue;
      *why = "buffer " + c.name + ": " + refusal;
      return false;
    }
    b->entry_ = entry;
    b->server_ = server;
    *out = std::move(attached);
    return true;
  }
  *why = path + ": could not attach";
  return false;
}

NmlBuffer::NmlBuffer(const NmlBufferConfig& c, SegmentRecord* record, NmlSegment* seg, size_t bytes,
                     dev_t dev, ino_t ino)
    : config_(c),
      record_(record),
      lock_tag_(newLockTag()),
      generation_(forkGeneration()),
      seg_(seg),
      bytes_(bytes),
      path_(nmlSegmentPath(c.key)),
      dev_(dev),
      ino_(ino) {}

// Gives back this channel's place; the last channel removes the file. A
// channel that cannot get the lock (a peer stopped while holding it) still
// gives back its place and lets go of its mapping: the file is then left
// to the next opener, which reuses it, or replaces it once its parameters
// change.
//
// The place goes after the lock, so that a lock word naming a place is
// always one that is held while its holder lives. Two closers can then
// each see the other's place still held under the lock: whoever finds no
// place held afterwards makes sure, as an opener would (removeIfUnused).
void NmlBuffer::leave() {
  {
    SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
    if (lock.take()) {
      table(seg_)[entry_] = 0;
      if (!othersAttached(record_, entry_)) removeFile();
    }
  }
  releaseEntry(record_, entry_);
  entry_ = -1;
  if (!othersAttached(record_, -1)) removeIfUnused();
}

// Under the lock, holding no place or this channel's only.
void NmlBuffer::removeFile() {
  // An orphan (its file removed, another linked in its place) must not
  // take the new buffer's file with it.
  if (!replaced()) unlink(path_.c_str());
}

// Removes the file if no channel holds a place in it, with a place of its
// own for the lock (an opener takes its place before the lock, so it is
// seen here, or finds the file gone once it has the lock).
void NmlBuffer::removeIfUnused() {
  if (!claimEntry(record_, config_.max_procs, &entry_)) return;
  lock_tag_ = tagBesides(seg_, entry_, lock_tag_);
  {
    SegmentLock lock(seg_, config_, owner(), lock_wait_ms_);
    if (lock.take() && !othersAttached(record_, entry_)) removeFile();
  }
  releaseEntry(record_, entry_);
  entry_ = -1;
}

// A channel inherited across fork() and not made the child's own belongs
// to the process that opened it: in another process its deletion only
// unmaps (the fork handler of records.cc has closed the child's copy of
// the descriptor).
NmlBuffer::~NmlBuffer() {
  if (generation_.load(std::memory_order_relaxed) == forkGeneration()) {
    // The server goes first, so that clients' writes are refused from now on.
    if (server_) releaseServer(record_);
    if (entry_ >= 0) leave();
  }
  munmap(seg_, bytes_);
  leaveRecord(record_);
}

bool NmlBuffer::adopt() {
  const uint32_t generation = forkGeneration();
  const uint64_t here = uint64_t{generation} + 1;
  const long long deadline = monotonicNs() + (lock_wait_ms_ + kAdoptWaitMs) * 1000000LL;
  Backoff backoff;
  bool waited = false;
  std::string why;
  for (;;) {
    if (generation_.load(std::memory_order_acquire) == generation) return true;
    uint64_t word = adopting_.load(std::memory_order_acquire);
    // A word naming another generation was left by a thread of the process
    // this one was forked from: nobody adopts here.
    if (word != here) {
      // The thread waited for failed (and said why): so does this call,
      // rather than wait for the lock once more.
      if (waited) return generation_.load(std::memory_order_acquire) == generation;
      if (!adopting_.compare_exchange_weak(word, here, std::memory_order_acq_rel)) continue;
      // Another thread may have made it this process's own between the
      // first load above and the word it cleared, which this swap read.
      const bool adopted =
          generation_.load(std::memory_order_acquire) == generation || takePlaceHere(&why);
      if (adopted) generation_.store(generation, std::memory_order_release);
      adopting_.store(0, std::memory_order_release);
      if (adopted) return true;
      break;
    }
    waited = true;
    if (monotonicNs() >= deadline) {
      why = "another thread's first call on it does not end";
      break;
    }
    backoff.nap();
  }
  if (!adopt_refusal_printed_.exchange(true, std::memory_order_relaxed))
    rcs_print("nml: buffer %s: cannot be used in this process: %s\n", config_.name.c_str(),
              why.c_str());
  return false;
}

// As attach() takes them, in a process that has no place in the segment.
// The inherited record (the parent's, without its descriptor) goes once
// this process has its own.
bool NmlBuffer::takePlaceHere(std::string* why) {
  bool moved = false;
  SegmentRecord* record = joinRecord(path_, dev_, ino_, &moved);
  if (!record) {
    *why = moved ? kSegmentGone : path_ + ": cannot be opened again";
    return false;
  }
  int entry;
  if (!claimEntry(record, config_.max_procs, &entry)) {
    leaveRecord(record);
    *why = placesTaken(config_);
    return false;
  }
  const uint32_t tag = tagBesides(seg_, entry, newLockTag());
  bool server = false;
  if (!enterPlace(seg_, config_, LockOwner{record, entry, tag}, lock_wait_ms_, path_, dev_, ino_,
                  server_, false, &server, &moved, why)) {
    leaveRecord(record);
    return false;
  }
  leaveRecord(record_);
  record_ = record;
  entry_ = entry;
  lock_tag_ = tag;
  return true;
}

// Kept across calls, so the analysis cannot follow it.
bool NmlBuffer::holdLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!ownedHere()) return false;
  const LockTake r = lockSegment(seg_, config_, owner(), lock_wait_ms_);
  if (r == LockTake::kTimedOut) return false;
  hold_.store((uint64_t{forkGeneration()} + 1) << 1 | (r == LockTake::kTakenOver ? 1 : 0),
              std::memory_order_release);
  return true;
}

bool NmlBuffer::releaseLock() NO_THREAD_SAFETY_ANALYSIS {
  // A child inherits its parent's hold along with the channel: the word
  // names the parent, who still holds it. The record goes before the lock,
  // so that a hold another thread takes next is never cleared; of two
  // releasers of one hold, one lets go.
  uint64_t hold = hold_.load(std::memory_order_acquire);
  if (hold >> 1 != uint64_t{forkGeneration()} + 1 ||
      !hold_.compare_exchange_strong(hold, 0, std::memory_order_acq_rel))
    return false;
  unlockSegment(seg_, owner());
  if (hold & 1) printTakenOver(config_);
  return true;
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

bool NmlBuffer::serverAlive() {
  return config_.server.empty() || config_.is_server || (ownedHere() && ::serverAlive(record_));
}

bool NmlBuffer::serverAliveOfLate() const {
  return config_.server.empty() || config_.is_server || ::serverAliveOfLate(record_);
}
