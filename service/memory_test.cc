// Attaching the real-time shared-memory block.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "service/memory.hh"
#include "service/settings.hh"

namespace {

TEST(ConnectMemory, FailsWhileTheBlockIsWrongThenAttachesOnceForGood) {
  ServiceSettings s;
  s.rtapi_key = 0x52000000 + (getpid() & 0xffffff);
  // A segment under the key with another size: attaching must fail cleanly.
  int wrong = shmget(s.rtapi_key, 100, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(wrong, 0);
  EXPECT_FALSE(connectmemory(s.rtapi_key));
  EXPECT_EQ(ALLMOMERY.load(), nullptr);
  ASSERT_EQ(shmctl(wrong, IPC_RMID, nullptr), 0);

  ASSERT_TRUE(connectmemory(s.rtapi_key));
  UNITMOD_MOMERY* block = ALLMOMERY;
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(connectmemory(s.rtapi_key));
  EXPECT_EQ(ALLMOMERY.load(), block) << "a second call attaches nothing new";

  // The segment is the block: its key and size, and what one side writes
  // the other sees.
  int id = shmget(s.rtapi_key, 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds info{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_segsz, 32072u);
  auto* other = static_cast<UNITMOD_MOMERY*>(shmat(id, nullptr, 0));
  ASSERT_NE(other, reinterpret_cast<UNITMOD_MOMERY*>(-1));
  other->scopecom[1].writeindex = 1234;
  EXPECT_EQ(block->scopecom[1].writeindex, 1234);
  shmdt(other);
  shmctl(id, IPC_RMID, nullptr);  // gone once this process ends
}

}  // namespace
