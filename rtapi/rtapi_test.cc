/*
 * Tests the RTAPI shared-memory calls against real System V segments, with child processes as the
 * other side. RtapiTest derives each run's key from its pid and, after each test, removes and
 * reports any segment still under it, so every test must release what it attached. The tests cover
 * zero-filled sharing between processes, one block per key within a process, size checks, that a
 * delete leaves a segment another process still maps, detection of a removed or replaced segment,
 * and bad ids.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "rtapi/rtapi.hh"
#include "testing/child_process.hh"

namespace {

// Same value as kUnitmodSize, the size of the real-time layout.
constexpr unsigned long kSize = 32072;

using namespace testing_support;

// Size 0 and no flags only look a segment up, never create one.
bool segmentExists(int key) { return shmget(key, 0, 0) >= 0; }

class RtapiTest : public ::testing::Test {
 protected:
  // The low 24 bits of the pid under a fixed high byte, e.g. pid 0x1234 gives 0x52001234: separate
  // test processes normally get different keys, and the key is never 0.
  void SetUp() override { key_ = 0x52000000 + (getpid() & 0xffffff); }
  void TearDown() override {
    bool left = segmentExists(key_);
    if (left) shmctl(shmget(key_, 0, 0), IPC_RMID, nullptr);
    EXPECT_FALSE(left) << "segment left behind";
  }

  // Attaches the block as connectmemory does; null on failure.
  static unsigned char* connect(int key, unsigned long size, int* module, int* block) {
    *module = rtapi_init("getpinmod");
    if (*module < 0) return nullptr;
    *block = rtapi_shmem_new(key, *module, size);
    // A failure undoes the steps before it in reverse, leaving nothing registered or attached.
    if (*block < 0) {
      rtapi_exit(*module);
      return nullptr;
    }
    void* p = nullptr;
    if (rtapi_shmem_getptr(*block, &p) != 0) {
      rtapi_shmem_delete(*block, *module);
      rtapi_exit(*module);
      return nullptr;
    }
    return static_cast<unsigned char*>(p);
  }

  int key_ = 0;
};

TEST_F(RtapiTest, TwoProcessesSeeTheSameZeroFilledBytes) {
  int module, block;
  unsigned char* mem = connect(key_, kSize, &module, &block);
  ASSERT_NE(mem, nullptr);
  // This process asked first and created the segment, so every byte must read 0.
  for (unsigned long i = 0; i < kSize; ++i) ASSERT_EQ(mem[i], 0) << "byte " << i;

  EXPECT_EQ(join(spawn([&] {
              int m, b;
              unsigned char* p = connect(key_, kSize, &m, &b);
              if (!p) return 1;
              // i % 251 stays below 256, so each byte holds it exactly; the parent checks the
              // pattern once the child is done.
              for (unsigned long i = 0; i < kSize; ++i) p[i] = static_cast<unsigned char>(i % 251);
              return 0;
            })),
            0);
  for (unsigned long i = 0; i < kSize; ++i) ASSERT_EQ(mem[i], i % 251) << "byte " << i;

  // A second module of this process gets the same block.
  int other = rtapi_init("other");
  ASSERT_GT(other, 0);
  // The key is already held here, so no new attachment is made and the id repeats; exiting `other`
  // only drops its use.
  EXPECT_EQ(rtapi_shmem_new(key_, other, kSize), block);
  EXPECT_EQ(rtapi_exit(other), 0);
  EXPECT_EQ(rtapi_shmem_delete(block, module), 0);
  EXPECT_EQ(rtapi_exit(module), 0);
  // Neither module uses it and the child has exited, so the delete destroyed it.
  EXPECT_FALSE(segmentExists(key_));  // its last user is gone
}

TEST_F(RtapiTest, ASizeMismatchFails) {
  int module, block;
  ASSERT_NE(connect(key_, kSize, &module, &block), nullptr);
  // Compared with the size in this process's table, before any system call.
  EXPECT_EQ(rtapi_shmem_new(key_, module, kSize + 8), RTAPI_INVAL);  // held here
  EXPECT_EQ(join(spawn([&] {  // and in another process, smaller and larger
              int m = rtapi_init("getpinmod");
              // Here the check is against the segment's own size, since the child holds no block
              // for the key.
              return rtapi_shmem_new(key_, m, kSize - 8) == RTAPI_INVAL &&
                             rtapi_shmem_new(key_, m, kSize + 8) == RTAPI_INVAL
                         ? 0
                         : 1;
            })),
            0);
  EXPECT_EQ(rtapi_exit(module), 0);  // releases the block too
  EXPECT_FALSE(segmentExists(key_));
}

TEST_F(RtapiTest, DeleteNeverDestroysASegmentAnotherProcessMaps) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = spawn([&] {
    int m, b;
    unsigned char* p = connect(key_, kSize, &m, &b);
    char c = p ? 'a' : 'x';
    // Tells the parent whether it attached, then waits for its go.
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) return 1;
    if (!p || p[100] != 42) return 2;  // the parent's write, after its delete
    p[200] = 7;
    rtapi_shmem_delete(b, m);
    rtapi_exit(m);
    return 0;
  });
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'a');
  int module, block;
  // The child already maps the segment, so this attaches to it.
  unsigned char* mem = connect(key_, kSize, &module, &block);
  ASSERT_NE(mem, nullptr);
  mem[100] = 42;
  EXPECT_EQ(rtapi_shmem_delete(block, module), 0);
  // The child still maps it, so the delete only unmapped it here.
  EXPECT_TRUE(segmentExists(key_));

  // Attached again, it is the same segment, still shared with the child.
  block = rtapi_shmem_new(key_, module, kSize);
  ASSERT_GT(block, 0);
  void* p = nullptr;
  ASSERT_EQ(rtapi_shmem_getptr(block, &p), 0);
  mem = static_cast<unsigned char*>(p);
  EXPECT_EQ(mem[100], 42);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  EXPECT_EQ(join(child), 0);
  // The child's write shows here; its delete left the segment, which this process maps again.
  EXPECT_EQ(mem[200], 7);
  // Now the last mapping goes, and the segment with it.
  EXPECT_EQ(rtapi_shmem_delete(block, module), 0);
  EXPECT_EQ(rtapi_exit(module), 0);
  EXPECT_FALSE(segmentExists(key_));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

// ipcrm while the block is attached, or a real-time side restarted with a
// new segment under the key: the block maps memory nobody else sees.
TEST_F(RtapiTest, ABlockTellsWhenItsSegmentWasRemovedOrReplaced) {
  struct Case {
    const char* what;
    bool recreate;  // a new segment under the key after the removal
  } cases[] = {{"removed", false}, {"removed and created anew", true}};
  for (const Case& c : cases) {
    int module, block;
    ASSERT_NE(connect(key_, kSize, &module, &block), nullptr) << c.what;
    EXPECT_EQ(rtapi_shmem_removed(block), 0) << c.what;
    // Marks the segment for destruction while the block still maps it; the key no longer finds it.
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_RMID, nullptr), 0) << c.what;
    // IPC_EXCL succeeds because the removed segment is no longer under the key.
    int fresh = c.recreate ? shmget(key_, kSize, IPC_CREAT | IPC_EXCL | 0666) : -1;
    if (c.recreate) {
      ASSERT_GE(fresh, 0) << c.what;
    }
    EXPECT_EQ(rtapi_shmem_removed(block), 1) << c.what;

    // Deleted and attached again, the block is the key's segment.
    EXPECT_EQ(rtapi_shmem_delete(block, module), 0);
    // A new block: a fresh segment in the first case, the recreated one in the second.
    block = rtapi_shmem_new(key_, module, kSize);
    ASSERT_GT(block, 0) << c.what;
    EXPECT_EQ(rtapi_shmem_removed(block), 0) << c.what;
    if (c.recreate) {
      EXPECT_EQ(shmget(key_, 0, 0), fresh) << c.what;
    }
    EXPECT_EQ(rtapi_exit(module), 0);
    EXPECT_EQ(rtapi_shmem_removed(block), -1) << c.what;  // gone with its module
    // In the second case the recreated segment goes too, as nothing else maps it.
    EXPECT_FALSE(segmentExists(key_)) << c.what;
  }
  // 0 and 999 lie outside the table's ids.
  EXPECT_EQ(rtapi_shmem_removed(0), -1);
  EXPECT_EQ(rtapi_shmem_removed(999), -1);
}

TEST_F(RtapiTest, BadIdsAndArgumentsFail) {
  int module = rtapi_init("getpinmod");
  ASSERT_GT(module, 0);
  void* p = nullptr;
  EXPECT_EQ(rtapi_init(nullptr), RTAPI_INVAL);
  EXPECT_EQ(rtapi_shmem_new(key_, module + 1000, kSize), RTAPI_BADID);
  EXPECT_EQ(rtapi_shmem_new(key_, module, 0), RTAPI_INVAL);
  // Key 0 is refused, as is size 0 above.
  EXPECT_EQ(rtapi_shmem_new(0, module, kSize), RTAPI_INVAL);
  EXPECT_NE(rtapi_shmem_getptr(999, &p), 0);
  EXPECT_NE(rtapi_shmem_getptr(0, &p), 0);
  // Failed calls leave *ptr untouched.
  EXPECT_EQ(p, nullptr);
  int block = rtapi_shmem_new(key_, module, kSize);
  ASSERT_GT(block, 0);
  EXPECT_NE(rtapi_shmem_getptr(block, nullptr), 0);
  int other = rtapi_init("other");
  // `other` never attached this block.
  EXPECT_EQ(rtapi_shmem_delete(block, other), RTAPI_INVAL);  // not its block
  EXPECT_EQ(rtapi_shmem_delete(block + 1, module), RTAPI_BADID);
  EXPECT_EQ(rtapi_exit(other), 0);
  // An exited module's id is unknown.
  EXPECT_EQ(rtapi_exit(other), RTAPI_BADID);
  EXPECT_EQ(rtapi_exit(module), 0);
  // Exiting the module released its block, so the id is gone.
  EXPECT_NE(rtapi_shmem_getptr(block, &p), 0);  // gone with its module
}

}  // namespace
