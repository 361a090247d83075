#include "nml/segment_file.hh"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/platform.hh"
#include "nml/records.hh"
#include "nml/segment.hh"

namespace {

// Only for what has no file lock to ask: creators' private files, which
// carry their pid in the name, and segments of the layouts before this one.
bool pidAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// No lock: the segment is not yet linked where another process can map it.
void initSegment(NmlSegment* seg, const NmlBufferConfig& c) NO_THREAD_SAFETY_ANALYSIS {
  // The file is fresh and zero-filled (the lock free); only the header needs setting.
  seg->version = kSegmentVersion;
  seg->size = c.size;
  seg->depth = c.depth;
  seg->coded = c.coded;
  seg->max_procs = c.max_procs;
  seg->served = !c.server.empty();
  seg->magic = kSegmentMagic;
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
        pidAlive(static_cast<int32_t>(pid)))
      continue;
    unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// Whether the segment open at `fd`, `file_size` bytes, is held by no live
// process. This layout: no process-table entry is locked. The two before
// it kept their process table in the same place, with pids and no file
// locks: every pid in it dead (a pid can only be asked in this namespace;
// those layouts are only met when left by an older build). A file not
// recognised so is never taken for an orphan: it may be in use.
bool orphaned(int fd, size_t file_size) {
  constexpr uint32_t kMaxTable = 1024;  // the configuration's limit on max procs
  uint32_t head[7];                     // magic, version, size (2), depth, coded, max procs
  if (file_size < sizeof(NmlSegment) ||
      pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      head[0] != kSegmentMagic)
    return false;
  const uint32_t version = head[1], max_procs = head[6];
  if (version == kSegmentVersion) return !anyEntryHeld(fd);
  if ((version != kSegmentVersion - 1 && version != kSegmentVersion - 2) || max_procs > kMaxTable ||
      tableOffset() + sizeof(int32_t) * max_procs > file_size)
    return false;
  std::vector<int32_t> procs(max_procs);
  const ssize_t want = static_cast<ssize_t>(sizeof(int32_t) * procs.size());
  if (pread(fd, procs.data(), static_cast<size_t>(want), static_cast<off_t>(tableOffset())) != want)
    return false;
  for (int32_t pid : procs)
    if (pidAlive(pid)) return false;
  return true;
}

}  // namespace

int createSegment(const std::string& path, const NmlBufferConfig& c, size_t bytes) {
  static std::atomic<unsigned> counter{0};
  removeLeftovers(path);
  std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  void* p = MAP_FAILED;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0 &&
            (p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED;
  if (ok) initSegment(static_cast<NmlSegment*>(p), c);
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

Replace replaceOrphan(int fd, const struct stat& st, const std::string& path) {
  // One replacer at a time per file, and none while an opener checks that
  // the path still names the file it took a place in (holdOffReplacers(),
  // records.hh): the check and the removal below are two calls, and a
  // replacer paused between them would otherwise remove a segment another
  // had linked meanwhile, or one an opener has just entered. The lock goes
  // with `fd`.
  if (!ofdLock(fd, kReplaceLockByte, 1)) return Replace::kMoved;
  if (!sameFile(path, st.st_dev, st.st_ino)) return Replace::kMoved;
  if (!orphaned(fd, static_cast<size_t>(st.st_size))) return Replace::kInUse;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Replace::kRemoved;
  return Replace::kInUse;
}

bool sameFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat now;
  return stat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}
