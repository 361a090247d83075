#include "rtapi/rtapi.hh"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bitset>
#include <string>

#include "base/mutex.hh"

namespace {

constexpr int kMaxModules = 64;
constexpr int kMaxBlocks = 64;

struct Module {
  bool used = false;
  std::string name;
};

struct Block {
  bool used = false;
  int key = 0;
  int shmid = -1;
  void* addr = nullptr;
  unsigned long size = 0;
  std::bitset<kMaxModules> users;  // modules of this process using it
};

Mutex table_mutex;
Module modules[kMaxModules] GUARDED_BY(table_mutex);
Block blocks[kMaxBlocks] GUARDED_BY(table_mutex);

bool moduleOk(int id) REQUIRES(table_mutex) {
  return id >= 1 && id <= kMaxModules && modules[id - 1].used;
}
bool blockOk(int id) REQUIRES(table_mutex) {
  return id >= 1 && id <= kMaxBlocks && blocks[id - 1].used;
}

// Maps the segment of `key`, creating it when missing. A retry follows a
// segment that vanished or was being destroyed between the steps.
int attach(int key, unsigned long size, int* shmid, void** addr) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);  // the kernel zero-fills it
    if (id < 0 && errno == EEXIST) id = shmget(key, 0, 0);
    if (id < 0) {
      if (errno == ENOENT) continue;
      return errno == EINVAL ? RTAPI_INVAL : RTAPI_NOMEM;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) continue;
    if (ds.shm_segsz != size) return RTAPI_INVAL;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      if (errno == EIDRM || errno == EINVAL) continue;
      return RTAPI_NOMEM;
    }
    // A segment its last user is destroying no longer belongs to the key.
    if (shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST)) {
      shmdt(p);
      continue;
    }
    *shmid = id;
    *addr = p;
    return RTAPI_SUCCESS;
  }
  return RTAPI_NOMEM;
}

// Destroys the segment only when no process maps it any more. A process
// that attaches between the count and the removal notices SHM_DEST only if
// the removal came first; the window is a few instructions wide and needs a
// delete racing a first attach.
void detach(Block* b) {
  shmdt(b->addr);
  struct shmid_ds ds;
  if (shmctl(b->shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
    shmctl(b->shmid, IPC_RMID, nullptr);
  }
  *b = Block();
}

}  // namespace

int rtapi_init(const char* modname) {
  if (!modname) return RTAPI_INVAL;
  MutexLock lock(&table_mutex);
  for (int i = 0; i < kMaxModules; ++i) {
    if (!modules[i].used) {
      modules[i].used = true;
      modules[i].name = modname;
      return i + 1;
    }
  }
  return RTAPI_LIMIT;
}

int rtapi_exit(int module_id) {
  MutexLock lock(&table_mutex);
  if (!moduleOk(module_id)) return RTAPI_BADID;
  for (Block& b : blocks) {
    if (b.used && b.users.test(module_id - 1)) {
      b.users.reset(module_id - 1);
      if (b.users.none()) detach(&b);
    }
  }
  modules[module_id - 1] = Module();
  return RTAPI_SUCCESS;
}

int rtapi_shmem_new(int key, int module_id, unsigned long int size) {
  MutexLock lock(&table_mutex);
  if (!moduleOk(module_id)) return RTAPI_BADID;
  if (key == IPC_PRIVATE || size == 0) return RTAPI_INVAL;
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (blocks[i].used && blocks[i].key == key) {
      if (blocks[i].size != size) return RTAPI_INVAL;
      blocks[i].users.set(module_id - 1);
      return i + 1;
    }
  }
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (blocks[i].used) continue;
    Block& b = blocks[i];
    int r = attach(key, size, &b.shmid, &b.addr);
    if (r != RTAPI_SUCCESS) return r;
    b.used = true;
    b.key = key;
    b.size = size;
    b.users.set(module_id - 1);
    return i + 1;
  }
  return RTAPI_LIMIT;
}

int rtapi_shmem_delete(int shmem_id, int module_id) {
  MutexLock lock(&table_mutex);
  if (!blockOk(shmem_id) || !moduleOk(module_id)) return RTAPI_BADID;
  Block& b = blocks[shmem_id - 1];
  if (!b.users.test(module_id - 1)) return RTAPI_INVAL;
  b.users.reset(module_id - 1);
  if (b.users.none()) detach(&b);
  return RTAPI_SUCCESS;
}

int rtapi_shmem_getptr(int shmem_id, void** ptr) {
  MutexLock lock(&table_mutex);
  if (!blockOk(shmem_id)) return RTAPI_BADID;
  if (!ptr) return RTAPI_INVAL;
  *ptr = blocks[shmem_id - 1].addr;
  return RTAPI_SUCCESS;
}

int rtapi_shmem_removed(int shmem_id) {
  MutexLock lock(&table_mutex);
  if (!blockOk(shmem_id)) return -1;
  const Block& b = blocks[shmem_id - 1];
  struct shmid_ds ds;
  if (shmctl(b.shmid, IPC_STAT, &ds) != 0) {
    if (errno == EINVAL || errno == EIDRM) return 1;  // destroyed
  } else if (ds.shm_perm.mode & SHM_DEST) {
    return 1;  // removed while still mapped (here at least)
  }
  int id = shmget(b.key, 0, 0);
  if (id < 0) return errno == ENOENT ? 1 : 0;  // another error tells nothing
  return id == b.shmid ? 0 : 1;
}
