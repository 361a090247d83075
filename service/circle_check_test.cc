// The circle-check recorder in-process, through the handler (which writes
// the operation's log line), on a block in this process's memory that the
// test fills the way the real-time component does.
#include "circle_check.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "memory.hh"
#include "service/handler.hh"
#include "service/no_room_child.hh"
#include "settings.hh"
#include "testing/child_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string line(double x, double y) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f,%f\n", x, y);
  return buf;
}

class CircleCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    file_ = dir_ / "CircleRoundCheck.txt";
    useCircleFile(file_);
    block_ = std::make_unique<UNITMOD_MOMERY>();
    ALLMOMERY = block_.get();
  }
  void TearDown() override {
    // No recorder may outlive the block it reads.
    if (ALLMOMERY != nullptr) sendCircleCheck(0);
    EXPECT_TRUE(waitForRecorderEnd());
    ALLMOMERY = nullptr;
  }

  // A handler whose settings name `file` as the circle-check file.
  void useCircleFile(const fs::path& file) {
    ServiceSettings s;
    s.circle_file = file.string();
    handler_ = std::make_unique<EngineServiceHandler>(s);
  }
  int32_t sendCircleCheck(int32_t enable) { return handler_->Th_sendCircleCheck(enable); }

  // One sample into both rings, as the real-time component stores it.
  void push(double x, double y) {
    SCOPEMEMORY& xs = block_->scopecom[0];
    SCOPEMEMORY& ys = block_->scopecom[1];
    int w = __atomic_load_n(&ys.writeindex, __ATOMIC_ACQUIRE);
    xs.data.tmpd_data[w] = x;
    ys.data.tmpd_data[w] = y;
    int next = (w + 1) % kScopeRingSize;
    __atomic_store_n(&xs.writeindex, next, __ATOMIC_RELEASE);
    __atomic_store_n(&ys.writeindex, next, __ATOMIC_RELEASE);
  }
  void setIndices(int index) {
    for (SCOPEMEMORY& s : block_->scopecom) s.readindex = s.writeindex = index;
  }
  int32_t flag() { return __atomic_load_n(&block_->scopereadFlag, __ATOMIC_ACQUIRE); }

  static bool waitForRecorderEnd() {
    testing_support::waitUntil([] { return !circleRecorderActive(); }, std::chrono::seconds(10));
    return !circleRecorderActive();
  }

  testing_support::TempDir tmp_{"circle_test"};
  fs::path dir_, file_;
  std::unique_ptr<UNITMOD_MOMERY> block_;
  std::unique_ptr<EngineServiceHandler> handler_;
};

TEST_F(CircleCheckTest, NoBlockAttached) {
  ALLMOMERY = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sendCircleCheck(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Th_sendCircleCheck:enable=1\n");
  EXPECT_FALSE(circleRecorderActive());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(flag(), 0);
}

TEST_F(CircleCheckTest, SkipsSamplesThatMovedTooLittle) {
  push(1.000, 5.0);
  push(1.005, 5.0);  // 0.005 from the line written: skipped
  push(1.020, 5.0);  // compared with 1.000, not 1.005
  push(1.025, 5.004);
  push(1.025, 5.1);
  ASSERT_EQ(sendCircleCheck(1), 0);
  EXPECT_EQ(flag(), 1);
  EXPECT_EQ(sendCircleCheck(0), 0);
  EXPECT_EQ(flag(), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(readFile(file_), line(1.0, 5.0) + line(1.02, 5.0) + line(1.025, 5.1));
  EXPECT_EQ(block_->scopecom[0].readindex, 5);
  EXPECT_EQ(block_->scopecom[1].readindex, 5);
}

TEST_F(CircleCheckTest, IndexWrapsFrom1999To0) {
  setIndices(1998);
  push(1.0, 2.0);
  push(3.0, 4.0);
  push(5.0, 6.0);
  EXPECT_EQ(block_->scopecom[1].writeindex, 1);
  ASSERT_EQ(sendCircleCheck(1), 0);
  ASSERT_EQ(sendCircleCheck(0), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(readFile(file_), line(1, 2) + line(3, 4) + line(5, 6));
  EXPECT_EQ(block_->scopecom[0].readindex, 1);
  EXPECT_EQ(block_->scopecom[1].readindex, 1);
}

TEST_F(CircleCheckTest, DrainsWhatIsLeftAtSwitchOff) {
  ASSERT_EQ(sendCircleCheck(1), 0);
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    push(i, -i);
    expected += line(i, -i);
  }
  // Any value but 1 switches off.
  ASSERT_EQ(sendCircleCheck(2), 0);
  EXPECT_EQ(flag(), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  std::string got = readFile(file_);
  EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();

  ASSERT_EQ(sendCircleCheck(1), 0);
  push(7, 7);
  ASSERT_EQ(sendCircleCheck(-1), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(readFile(file_), line(7, 7));  // a new recording starts a new file
}

TEST_F(CircleCheckTest, SwitchOffReturnsOnceTheFileIsClosed) {
  // A nearly full ring takes the recorder a while to drain: the switch-off
  // waits for that, so that its answer can tell whether lines were lost.
  std::string expected;
  for (int i = 0; i < kScopeRingSize - 1; ++i) {
    push(i, 0.5 * i);
    expected += line(i, 0.5 * i);
  }
  ASSERT_EQ(sendCircleCheck(1), 0);
  ASSERT_EQ(sendCircleCheck(0), 0);
  EXPECT_FALSE(circleRecorderActive());
  std::string got = readFile(file_);
  EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
}

TEST_F(CircleCheckTest, EnableWhileASwitchOffWaitsKeepsOneRecorder) {
  // Another client switches recording on again while a switch-off waits for
  // the recorder to drain a nearly full ring. The recorder still running
  // goes on into its file; one that had ended gives way to a new recording
  // in a new file. A second recorder beside the first would write samples
  // twice or out of order.
  std::string first, second;
  for (int i = 0; i < kScopeRingSize - 1; ++i) {
    push(i, 0.5 * i);
    first += line(i, 0.5 * i);
  }
  ASSERT_EQ(sendCircleCheck(1), 0);
  std::future<int32_t> off = std::async(std::launch::async, [&] { return sendCircleCheck(0); });
  ASSERT_TRUE(testing_support::waitUntil([&] { return flag() == 0; }, std::chrono::seconds(10)))
      << "the switch-off never cleared the flag";
  ASSERT_EQ(sendCircleCheck(1), 0);
  EXPECT_EQ(flag(), 1);
  EXPECT_EQ(off.get(), 0);
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
    return __atomic_load_n(&block_->scopecom[1].readindex, __ATOMIC_ACQUIRE) ==
           block_->scopecom[1].writeindex;
      },
      std::chrono::seconds(10)))
      << "the ring was never drained";
  for (int i = kScopeRingSize - 1; i < kScopeRingSize + 500; ++i) {
    push(i, 0.5 * i);
    second += line(i, 0.5 * i);
  }
  ASSERT_EQ(sendCircleCheck(0), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  // Every sample once, in order (the text is too long to print).
  std::string got = readFile(file_);
  EXPECT_TRUE(got == first + second || got == second)
      << got.size() << " bytes, expected " << (first + second).size() << " or " << second.size();
}

TEST_F(CircleCheckTest, IndexOutOfRangeStopsRecording) {
  push(1.0, 1.0);
  block_->scopecom[1].writeindex = 5000;
  testing::internal::CaptureStdout();
  ASSERT_EQ(sendCircleCheck(1), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(block_->scopecom[1].readindex, 0);
  EXPECT_EQ(readFile(file_), "");
  EXPECT_EQ(log.find("Th_sendCircleCheck:enable=1\n"), 0u);
  EXPECT_NE(log.find("out of range"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  // A read index out of range too.
  block_->scopecom[1].writeindex = 1;
  block_->scopecom[0].readindex = -3;
  ASSERT_EQ(sendCircleCheck(1), 0);
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(flag(), 0);
  EXPECT_EQ(block_->scopecom[0].readindex, -3);
}

TEST_F(CircleCheckTest, FileThatCannotBeOpened) {
  useCircleFile(dir_ / "missing" / "CircleRoundCheck.txt");
  block_->scopereadFlag = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(sendCircleCheck(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Th_sendCircleCheck:enable=1\nOpen file CircleRoundCheck.txt faild \ncannot open " +
                (dir_ / "missing" / "CircleRoundCheck.txt").string() +
                ": No such file or directory\n");
  EXPECT_EQ(flag(), 0);
  EXPECT_FALSE(circleRecorderActive());
}

TEST_F(CircleCheckTest, LinesLostOnAFullDiskAreReportedByTheSwitchOff) {
  // A disk without room: in a child process no file may grow, so the first
  // lines that reach the disk fail: while recording (the recorder ends the
  // recording by itself), or only as the switch-off drains the last samples
  // (the tail is lost after the switch-off was asked for).
  struct Case {
    const char* what;
    bool tail;  // samples come only just before the switch-off
  };
  for (const Case& c : {Case{"while recording", false}, Case{"the tail", true}}) {
    SCOPED_TRACE(c.what);
    testing_support::ChildProcess child;
    ASSERT_TRUE(startWithoutRoom(&child, [&] {
      if (!c.tail) push(1.0, 2.0);
      std::printf("on=%d\n", sendCircleCheck(1));
      if (c.tail) push(3.0, 4.0);
      else std::printf("ended=%d\n", waitForRecorderEnd() ? 1 : 0);
      std::printf("off=%d\n", sendCircleCheck(0));
      std::printf("active=%d\n", circleRecorderActive() ? 1 : 0);
      std::printf("off again=%d\n", sendCircleCheck(0));
      std::fflush(stdout);
      return 0;
    }));
    std::string out = child.readOutput(std::chrono::seconds(30));
    ASSERT_TRUE(child.endWithin(std::chrono::seconds(30))) << "the child did not end";
    EXPECT_EQ(child.status(), 0);
    // The loss is told once, in the log and by the call that switches the
    // recording off, which returns once the recorder has ended; the next
    // one has nothing to tell.
    const std::string error = "cannot write " + file_.string() + ": File too large\n";
    EXPECT_NE(out.find("\non=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + error), std::string::npos) << out;
    EXPECT_EQ(out.find(error), out.rfind(error)) << out;
    if (!c.tail) {
      EXPECT_NE(out.find("\nended=1\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("\noff=-1\nactive=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\noff again=0\n"), std::string::npos) << out;
  }
}

}  // namespace
