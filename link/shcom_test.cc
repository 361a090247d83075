// Connecting with retry, status and error reading, INI settings and unit
// conversion. The clock is fake (link_test_util.cc): a "sleep" returns at
// once, and the test may act in it.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ini/inifile.hh"
#include "link/link_test_util.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"

namespace {

using linktest::Buffers;
using linktest::LinkTest;
using linktest::onSleep;
using linktest::sleeps;

using LinkCoreTest = LinkTest;

// ---------------------------------------------------------------------------
// Retry

TEST_F(LinkCoreTest, TriesUntilTheBudgetIsSpent) {
  struct Case {
    double time, interval;
    size_t tries;
  };
  for (Case c : {Case{10.0, 1.0, 10}, Case{0.5, 1.0, 1}, Case{2.5, 1.0, 3}, Case{1.0, 0.3, 4}}) {
    SCOPED_TRACE(testing::Message() << c.time << "/" << c.interval);
    std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s/missing.nml", dir_.c_str());
    sleeps.clear();
    EXPECT_EQ(tryNml(c.time, c.interval), -1);
    // Every failed try is followed by a sleep; the error channel is never tried.
    EXPECT_EQ(sleeps, std::vector<double>(c.tries, c.interval));
    EXPECT_EQ(linktest::commandChannel(), nullptr);
    EXPECT_EQ(linktest::statusChannel(), nullptr);
    EXPECT_EQ(linktest::statusRecord(), nullptr);
    EXPECT_EQ(linktest::errorChannel(), nullptr);
  }
  EXPECT_EQ(checkStatus(), 0);
  EXPECT_EQ(updateStatus(), -1);
  EXPECT_EQ(updateError(), -1);
}

TEST_F(LinkCoreTest, AnEmptyStatusBufferIsRetriedTheCommandChannelKept) {
  writeConfig();
  std::vector<RCS_CMD_CHANNEL*> commandAtSleep;
  std::vector<RCS_STAT_CHANNEL*> statusAtSleep;
  onSleep = [&] {
    commandAtSleep.push_back(linktest::commandChannel());
    statusAtSleep.push_back(linktest::statusChannel());
    if (sleeps.size() == 3) publishStatus(*linktest::blankStatus());
  };
  EXPECT_EQ(tryNml(10.0, 1.0), 0);
  EXPECT_EQ(sleeps.size(), 3u);  // the fourth try found the record
  ASSERT_NE(linktest::commandChannel(), nullptr);
  for (RCS_CMD_CHANNEL* c : commandAtSleep) EXPECT_EQ(c, linktest::commandChannel());  // made once
  for (RCS_STAT_CHANNEL* s : statusAtSleep) EXPECT_EQ(s, nullptr);  // dropped each time
  EXPECT_NE(linktest::statusChannel(), nullptr);
  EXPECT_EQ(checkStatus(), 1);
  EXPECT_NE(linktest::errorChannel(), nullptr);
  EXPECT_EQ(updateStatus(), 0);
}

TEST_F(LinkCoreTest, AStatusRecordWithoutACommandChannelIsKept) {
  writeConfig(Buffers{false, true, true, "RW"});
  publishStatus(*linktest::blankStatus());
  std::vector<RCS_STAT_CHANNEL*> statusAtSleep;
  onSleep = [&] {
    statusAtSleep.push_back(linktest::statusChannel());
    EXPECT_EQ(checkStatus(), 1);
    if (sleeps.size() == 2) writeConfig();  // the command buffer appears
  };
  EXPECT_EQ(tryNml(10.0, 1.0), 0);
  EXPECT_EQ(sleeps.size(), 2u);
  ASSERT_NE(linktest::statusChannel(), nullptr);
  for (RCS_STAT_CHANNEL* s : statusAtSleep) EXPECT_EQ(s, linktest::statusChannel());
  EXPECT_NE(linktest::commandChannel(), nullptr);
}

TEST_F(LinkCoreTest, OnlyTheErrorChannelFailing) {
  writeConfig(Buffers{true, true, false, "RW"});
  publishStatus(*linktest::blankStatus());
  EXPECT_EQ(tryNml(3.0, 1.0), -1);
  EXPECT_EQ(sleeps.size(), 3u);  // phase 2 ran its own full budget
  EXPECT_NE(linktest::commandChannel(), nullptr);
  EXPECT_NE(linktest::statusRecord(), nullptr);
  EXPECT_EQ(linktest::errorChannel(), nullptr);
  EXPECT_EQ(sendEstop(), 0);
  EXPECT_EQ(drainCommands().size(), 1u);
  // A later call opens only what is missing.
  RCS_CMD_CHANNEL* command = linktest::commandChannel();
  writeConfig();
  sleeps.clear();
  EXPECT_EQ(tryNml(3.0, 1.0), 0);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(linktest::commandChannel(), command);
  EXPECT_NE(linktest::errorChannel(), nullptr);
}

TEST_F(LinkCoreTest, DiagnosticsAreSilencedWhileTryingUnlessDebugSaysSo) {
  writeConfig(Buffers{true, true, false, "RW"});
  std::vector<RCS_PRINT_DESTINATION_TYPE> atSleep;
  onSleep = [&] { atSleep.push_back(get_rcs_print_destination()); };

  // Phase 1 fails (no status record yet).
  EXPECT_EQ(tryNml(2.0, 1.0), -1);
  EXPECT_EQ(atSleep, std::vector<RCS_PRINT_DESTINATION_TYPE>(2, RCS_PRINT_TO_NULL));
  EXPECT_EQ(get_rcs_print_destination(), RCS_PRINT_TO_STDOUT);

  // Phase 1 succeeds, phase 2 fails.
  publishStatus(*linktest::blankStatus());
  atSleep.clear();
  EXPECT_EQ(tryNml(2.0, 1.0), -1);
  EXPECT_EQ(atSleep, std::vector<RCS_PRINT_DESTINATION_TYPE>(2, RCS_PRINT_TO_NULL));
  EXPECT_EQ(get_rcs_print_destination(), RCS_PRINT_TO_STDOUT);

  // Bit 0x40: the destination is never touched.
  emc_debug = 0x41;
  set_rcs_print_destination(RCS_PRINT_TO_STDERR);
  atSleep.clear();
  EXPECT_EQ(tryNml(2.0, 1.0), -1);
  EXPECT_EQ(atSleep, std::vector<RCS_PRINT_DESTINATION_TYPE>(2, RCS_PRINT_TO_STDERR));
  EXPECT_EQ(get_rcs_print_destination(), RCS_PRINT_TO_STDERR);
}

// A controller that starts anew with fresh buffers (its start-up removed the
// old segments): the channels still on a removed segment count as missing,
// are opened again and the old ones retired; the others stay.
TEST_F(LinkCoreTest, TryNmlOpensAgainWhatWasRemoved) {
  struct Case {
    const char* name;
    bool removed[3];
  };  // command, status, error
  for (Case c : {Case{"all three", {true, true, true}}, Case{"status", {false, true, false}},
                 Case{"command", {true, false, false}}, Case{"error", {false, false, true}}}) {
    SCOPED_TRACE(c.name);
    linktest::resetLink(dir_);
    closePeers();
    writeConfig();
    auto status = linktest::blankStatus();
    status->motion.traj.linearUnits = 1.0;
    publishStatus(*status);
    ASSERT_EQ(tryNml(1.0, 1.0), 0);
    const void* before[3] = {linktest::commandChannel(), linktest::statusChannel(),
                             linktest::errorChannel()};

    closePeers();
    for (int n = 0; n < 3; n++)
      if (c.removed[n]) removeSegment(n);
    status->motion.traj.linearUnits = 2.0;
    publishStatus(*status);  // into a new segment where the old was removed
    EXPECT_EQ(checkStatus(), c.removed[1] ? 0 : 1);
    EXPECT_EQ(updateStatus(), 0);
    {
      LinkLock lock;  // the old segment shows nothing new till then
      EXPECT_EQ(emcStatus->motion.traj.linearUnits, c.removed[1] ? 1.0 : 2.0);
    }

    sleeps.clear();
    EXPECT_EQ(tryNml(1.0, 1.0), 0);
    EXPECT_TRUE(sleeps.empty());
    const void* after[3] = {linktest::commandChannel(), linktest::statusChannel(),
                            linktest::errorChannel()};
    for (int n = 0; n < 3; n++) EXPECT_EQ(after[n] != before[n], c.removed[n]) << "channel " << n;
    EXPECT_EQ(checkStatus(), 1);
    EXPECT_EQ(updateStatus(), 0);
    {
      LinkLock lock;
      EXPECT_EQ(emcStatus->motion.traj.linearUnits, 2.0);
    }
    EXPECT_EQ(sendEstop(), 0);
    EXPECT_EQ(drainCommands().size(), 1u) << "the E-stop is on the buffer in place";
    NML_ERROR error;
    std::strcpy(error.error, "after the restart");
    publishError(error);
    EXPECT_EQ(updateError(), 0);
    EXPECT_STREQ(error_string, "after the restart");
  }
}

// While one client's connect waits between tries, another's E-stop and
// status read get through: the link lock is not held across the sleep.
TEST_F(LinkCoreTest, OtherCallsGetThroughWhileTryNmlSleeps) {
  writeConfig(Buffers{true, true, false, "RW"});
  publishStatus(*linktest::blankStatus());
  std::vector<int> results;
  onSleep = [&] {
    auto other = std::async(std::launch::async, [] {
      int estop = sendEstop();
      return estop == 0 && updateStatus() == 0 && checkStatus() == 1 ? 0 : -1;
    });
    bool done = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "blocked by tryNml";
    results.push_back(done ? other.get() : -2);
  };
  EXPECT_EQ(tryNml(2.0, 1.0), -1);
  EXPECT_EQ(results, std::vector<int>(2, 0));
  EXPECT_EQ(drainCommands().size(), 2u);
}

// Callers that come while another connects wait for that attempt and take
// its result: the budget is spent once, not once per caller in a row.
TEST_F(LinkCoreTest, ConcurrentCallersShareOneAttempt) {
  std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s/missing.nml", dir_.c_str());
  constexpr int kOthers = 3;
  std::vector<std::future<int>> others;
  onSleep = [&] {
    if (!others.empty()) return;
    for (int i = 0; i < kOthers; i++)
      others.push_back(std::async(std::launch::async, [] { return tryNml(10.0, 1.0); }));
    testing_support::waitUntil([&] { return tryNmlWaiting() >= kOthers; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(1));
    EXPECT_EQ(tryNmlWaiting(), kOthers);
  };
  EXPECT_EQ(tryNml(3.0, 1.0), -1);
  onSleep = nullptr;
  ASSERT_EQ(others.size(), size_t{kOthers});
  for (auto& other : others) {
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), -1);
  }
  EXPECT_EQ(sleeps, std::vector<double>(3, 1.0)) << "only the first caller tried";
  EXPECT_EQ(tryNmlWaiting(), 0);
  // The next caller tries on its own.
  sleeps.clear();
  EXPECT_EQ(tryNml(2.0, 1.0), -1);
  EXPECT_EQ(sleeps.size(), 2u);
}

// True when the link's lock can be had within about 20 ms: a holder that
// keeps it for a buffer's lock wait (200 ms) makes it false.
bool linkLockFree() {
  for (int i = 0; i < 2000; i++) {
    if (linkMutex().tryLock()) {
      linkMutex().unlock();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  return false;
}

// A buffer whose lock another process keeps (a controller stopped inside a
// call on it) holds up only the callers of that buffer, each for the lock
// wait: the link's own lock stays free, and the other buffers' calls go on.
TEST_F(LinkCoreTest, AHeldBufferLockHoldsUpOnlyItsOwnCallers) {
  struct Case {
    const char* buffer;
    int (*call)();
  };  // a call on the buffer
  const Case cases[] = {
      {"emcStatus", updateStatus},
      {"emcCommand", [] { return sendJogStop(0); }},
      {"emcError", updateError},
  };
  writeConfig();
  publishStatus(*linktest::blankStatus());
  ASSERT_EQ(tryNml(1.0, 1.0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    std::promise<void> held, release;
    std::thread holder([&] {
      NML peer(emcFormat, c.buffer, "peer", config_.c_str());
      EXPECT_EQ(peer.hold_lock(), 0);
      held.set_value();
      release.get_future().wait();
      peer.release_held_lock();
    });
    held.get_future().wait();
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread caller([&] {
      while (!stop)
        if (c.call() == -1) failed++;
    });
    for (int round = 0; failed < 3 && round < 2000; round++) {
      ASSERT_TRUE(linkLockFree()) << "round " << round;
      for (const Case& other : cases) {
        if (&other == &c) continue;
        EXPECT_EQ(other.call(), 0) << other.buffer;
      }
      EXPECT_EQ(checkStatus(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    caller.join();
    release.set_value();
    holder.join();
    EXPECT_GE(failed, 3) << "the held buffer's callers failed after the lock wait";
    drainCommands();
  }
}

// ---------------------------------------------------------------------------
// Status refresh

TEST_F(LinkCoreTest, UpdateStatusRefreshesTheRecordInPlace) {
  writeConfig();
  auto status = linktest::blankStatus();
  status->motion.traj.linearUnits = 1.0;
  publishStatus(*status);
  ASSERT_EQ(emcTaskNmlGet(), 0);
  EMC_STAT* record = linktest::statusRecord();
  EXPECT_EQ(updateStatus(), 0);  // nothing new
  status->motion.traj.linearUnits = 25.4;
  publishStatus(*status);
  EXPECT_EQ(record->motion.traj.linearUnits, 1.0);  // not before the refresh
  EXPECT_EQ(updateStatus(), 0);
  EXPECT_EQ(linktest::statusRecord(), record);
  EXPECT_EQ(record->motion.traj.linearUnits, 25.4);
  // A message of another type in the status buffer.
  auto other = linktest::blankStatus();
  static_cast<NMLmsg&>(*other).type = EMC_TASK_STAT_TYPE;
  publishStatus(*other);
  EXPECT_EQ(updateStatus(), -1);
}

// Only a whole EMC_STAT replaces the record: anything else in the status
// buffer leaves the last whole one for the snapshot and the functions that
// read it, and the refresh says -1 until a whole record comes again.
TEST_F(LinkCoreTest, ARefreshKeepsTheLastWholeRecord) {
  struct Case {
    const char* name;
    NMLTYPE type;
    long size;
  };
  const long header = sizeof(RCS_STAT_MSG);
  for (Case c : {Case{"a foreign type", 77, long{sizeof(EMC_STAT)}},
                 Case{"the task record alone", EMC_TASK_STAT_TYPE, long{sizeof(EMC_STAT)}},
                 Case{"a short status record", EMC_STAT_TYPE, header + 64},
                 Case{"a status header only", EMC_STAT_TYPE, header}}) {
    SCOPED_TRACE(c.name);
    linktest::resetLink(dir_);
    writeConfig();
    auto good = linktest::blankStatus();
    good->motion.traj.linearUnits = 2.0;
    good->task.state = EMC_TASK_STATE_ON;
    std::strcpy(good->task.CNC_Version, "23734");
    publishStatus(*good);
    ASSERT_EQ(emcTaskNmlGet(), 0);
    {
      LinkLock lock;
      linearUnitConversion = LINEAR_UNITS_MM;
    }

    auto bad = linktest::blankStatus();
    NMLmsg& h = *bad;
    h.type = c.type;
    h.size = c.size;
    publishStatus(*bad);
    EXPECT_EQ(updateStatus(), -1);
    EXPECT_EQ(updateStatus(), -1) << "nothing new, yet the buffer holds no record";
    EXPECT_EQ(checkStatus(), 1);
    EXPECT_EQ(convertLinearUnits(10.0), 5.0);
    {
      LinkLock lock;
      ASSERT_NE(emcStatus, nullptr);
      EXPECT_EQ(std::memcmp(emcStatus, good.get(), sizeof(EMC_STAT)), 0) << "record changed";
    }

    good->motion.traj.linearUnits = 4.0;
    publishStatus(*good);
    EXPECT_EQ(updateStatus(), 0);
    EXPECT_EQ(updateStatus(), 0);
    EXPECT_EQ(convertLinearUnits(10.0), 2.5);
  }
}

// A status record shorter than an EMC_STAT is no record: the channel is
// refused (and tried again later), nothing reads past its message area. A
// buffer configured too small for one is said so, once per try, where the
// NML library's diagnostics go.
TEST_F(LinkCoreTest, AShortStatusRecordIsNoRecord) {
  struct Case {
    int bufferSize;
    long messageSize;
    std::string printed;
  };
  const std::string tooSmall =
      "nml: buffer emcStatus carries messages of at most 4096 bytes, "
      "a status record has " +
      std::to_string(sizeof(EMC_STAT)) + ": not used\n";
  for (Case c : {Case{4096, 4096, tooSmall}, Case{4096, 200, tooSmall}, Case{16384, 4096, ""}}) {
    SCOPED_TRACE(testing::Message() << c.bufferSize << "/" << c.messageSize);
    linktest::resetLink(dir_);
    closePeers();
    Buffers buffers;
    buffers.statusSize = c.bufferSize;
    writeConfig(buffers);
    auto status = linktest::blankStatus();
    NMLmsg& h = *status;
    h.size = c.messageSize;
    publishStatus(*status);
    testing::internal::CaptureStdout();
    EXPECT_EQ(emcTaskNmlGet(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(linktest::statusChannel(), nullptr);
    EXPECT_EQ(checkStatus(), 0);
    EXPECT_EQ(updateStatus(), -1);
    EXPECT_NE(linktest::commandChannel(), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Error and operator messages

struct ErrorCase {
  const char* name;
  int type;          // 0: nothing is published
  std::string text;  // written without its zero when it fills the field
  int result;
  char* target;  // the buffer that changes; null: none
  std::string expected;
};

TEST_F(LinkCoreTest, UpdateErrorStoresEachKindInItsBuffer) {
  const std::string full256(256, 'a'), full255(255, 'b');
  std::vector<ErrorCase> cases = {
      {"NML_ERROR", NML_ERROR_TYPE, "spindle fault", 0, error_string, "spindle fault"},
      {"NML_TEXT", NML_TEXT_TYPE, "tool 3 loaded", 0, operator_text_string, "tool 3 loaded"},
      {"NML_DISPLAY", NML_DISPLAY_TYPE, "check coolant", 0, operator_display_string,
       "check coolant"},
      {"EMC_OPERATOR_ERROR", EMC_OPERATOR_ERROR_TYPE, "limit hit", 0, error_string, "limit hit"},
      {"EMC_OPERATOR_TEXT", EMC_OPERATOR_TEXT_TYPE, "probe done", 0, operator_text_string,
       "probe done"},
      {"EMC_OPERATOR_DISPLAY", EMC_OPERATOR_DISPLAY_TYPE, "hello", 0, operator_display_string,
       "hello"},
      {"unknown type", 5, "", -1, error_string, "unrecognized error 5"},
      {"nothing new", 0, "", 0, nullptr, ""},
      {"NML_ERROR without zero", NML_ERROR_TYPE, full256, 0, error_string, full256.substr(0, 255)},
      {"EMC_OPERATOR_TEXT without zero", EMC_OPERATOR_TEXT_TYPE, full255, 0, operator_text_string,
       full255.substr(0, 254)},
  };
  writeConfig();
  ASSERT_EQ(emcErrorNmlGet(), 0);
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every buffer holds a longer earlier text; nothing of it may survive.
    for (char* b : {error_string, operator_text_string, operator_display_string}) {
      std::memset(b, 'x', 256);
      b[255] = 0;
    }
    if (c.type != 0) {
      NML_ERROR raw;  // large enough for every kind; laid out per type below
      std::memset(static_cast<void*>(&raw), 0, sizeof raw);
      NMLmsg& header = raw;
      header.type = c.type;
      header.size = sizeof raw;
      if (c.type == EMC_OPERATOR_ERROR_TYPE || c.type == EMC_OPERATOR_TEXT_TYPE ||
          c.type == EMC_OPERATOR_DISPLAY_TYPE) {
        EMC_OPERATOR_TEXT op;  // the three share one layout
        std::memset(static_cast<void*>(&op), 0, sizeof op);
        NMLmsg& h = op;
        h.type = c.type;
        h.size = sizeof op;
        std::memcpy(op.text, c.text.data(), std::min(c.text.size(), sizeof op.text));
        op.id = 7;
        publishError(op);
      } else {
        std::memcpy(raw.error, c.text.data(), std::min(c.text.size(), sizeof raw.error));
        publishError(raw);
      }
    }
    EXPECT_EQ(updateError(), c.result);
    for (char* b : {error_string, operator_text_string, operator_display_string}) {
      if (b != c.target) {
        EXPECT_EQ(std::string(b), std::string(255, 'x'));
        continue;
      }
      EXPECT_EQ(std::string(b), c.expected);
      for (size_t i = c.expected.size(); i < 256; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

TEST_F(LinkCoreTest, UpdateErrorLeavesTheOtherKindsAlone) {
  writeConfig();
  ASSERT_EQ(emcErrorNmlGet(), 0);
  NML_ERROR error;
  std::strcpy(error.error, "first error");
  publishError(error);
  EMC_OPERATOR_TEXT text;
  std::memset(text.text, 0, sizeof text.text);
  text.id = 1;
  std::strcpy(text.text, "then a text");
  publishError(text);
  EXPECT_EQ(updateError(), 0);
  EXPECT_EQ(updateError(), 0);
  EXPECT_EQ(updateError(), 0);  // queue empty now
  EXPECT_STREQ(error_string, "first error");
  EXPECT_STREQ(operator_text_string, "then a text");
  EXPECT_STREQ(operator_display_string, "");
}

// ---------------------------------------------------------------------------
// INI settings

struct IniCase {
  const char* name;
  std::string content;  // null-like "<none>": no file at all
  int result;
  int debug;
  std::string nmlfile;
  std::vector<int> polarity;
  int linear, angular;
};

TEST_F(LinkCoreTest, IniLoadSettings) {
  const std::string before = "/before.nml";
  const std::vector<int> ones(9, 1), zeros(9, 0);
  const std::string path254 = "/" + std::string(253, 'n');
  const std::string path255 = "/" + std::string(254, 'n');
  std::vector<IniCase> cases = {
      {"no file", "<none>", -1, 99, before, zeros, LINEAR_UNITS_MM, ANGULAR_UNITS_DEG},
      {"empty", "", 0, 0, before, ones, LINEAR_UNITS_MM, ANGULAR_UNITS_DEG},
      {"debug hex", "[EMC]\nDEBUG = 0x40\n", 0, 64, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"debug octal", "[EMC]\nDEBUG = 010\n", 0, 8, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"debug negative", "[EMC]\nDEBUG = -5\n", 0, -5, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"debug text", "[EMC]\nDEBUG = abc\n", 0, 0, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"debug too big", "[EMC]\nDEBUG = 0x100000040\n", 0, 0, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"nml file", "[EMC]\nNML_FILE = /etc/ctl.nml\n", 0, 0, "/etc/ctl.nml", ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"nml file 254", "[EMC]\nNML_FILE = " + path254 + "\n", 0, 0, path254, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"nml file 255", "[EMC]\nNML_FILE = " + path255 + "\n", 0, 0, before, ones, LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"polarities",
       "[AXIS_0]\nJOGGING_POLARITY = 0\n[AXIS_1]\nJOGGING_POLARITY = "
       "-1\n[AXIS_2]\nJOGGING_POLARITY = 1\n"
       "[AXIS_3]\nJOGGING_POLARITY = abc\n[AXIS_4]\nJOGGING_POLARITY = 4294967296\n"
       "[AXIS_5]\nJOGGING_POLARITY = 00\n[AXIS_8]\nJOGGING_POLARITY = 0\n",
       0,
       0,
       before,
       {0, 1, 1, 1, 1, 0, 1, 1, 0},
       LINEAR_UNITS_MM,
       ANGULAR_UNITS_DEG},
      {"units lower case", "[DISPLAY]\nLINEAR_UNITS = mm\nANGULAR_UNITS = rad\n", 0, 0, before,
       ones, LINEAR_UNITS_MM, ANGULAR_UNITS_DEG},
      {"units inch rad", "[DISPLAY]\nLINEAR_UNITS = INCH\nANGULAR_UNITS = RAD\n", 0, 0, before,
       ones, LINEAR_UNITS_INCH, ANGULAR_UNITS_RAD},
      {"units cm grad", "[DISPLAY]\nLINEAR_UNITS = CM\nANGULAR_UNITS = GRAD\n", 0, 0, before, ones,
       LINEAR_UNITS_CM, ANGULAR_UNITS_GRAD},
      {"units auto", "[DISPLAY]\nLINEAR_UNITS = AUTO\nANGULAR_UNITS = AUTO\n", 0, 0, before, ones,
       LINEAR_UNITS_AUTO, ANGULAR_UNITS_AUTO},
      {"units custom", "[DISPLAY]\nLINEAR_UNITS = CUSTOM\nANGULAR_UNITS = CUSTOM\n", 0, 0, before,
       ones, LINEAR_UNITS_MM, ANGULAR_UNITS_DEG},
      {"keys in the wrong section", "[DISPLAY]\nDEBUG = 7\n[EMC]\nLINEAR_UNITS = CM\n", 0, 0,
       before, ones, LINEAR_UNITS_MM, ANGULAR_UNITS_DEG},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    linktest::resetLink(dir_);
    emc_debug = 99;
    std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s", before.c_str());
    {
      LinkLock lock;
      linearUnitConversion = LINEAR_UNITS_MM;
      angularUnitConversion = ANGULAR_UNITS_DEG;
    }
    std::string path =
        c.content == "<none>" ? dir_ + "/absent.ini" : writeFile("case.ini", c.content);
    EXPECT_EQ(iniLoad(path.c_str()), c.result);
    EXPECT_EQ(emc_debug, c.debug);
    EXPECT_EQ(std::string(emc_nmlfile), c.nmlfile);
    for (int n = 0; n < 9; n++) EXPECT_EQ(jogPolarity(n), c.polarity[n]) << "axis " << n;
    {
      LinkLock lock;
      EXPECT_EQ(linearUnitConversion, c.linear);
      EXPECT_EQ(angularUnitConversion, c.angular);
    }
    std::remove(path.c_str());
  }
}

// A client names the INI file: what cannot be read whole, soon, is refused
// and changes nothing. A FIFO named as the NML file is refused as well, so
// connecting fails instead of waiting for a writer under the link lock.
TEST_F(LinkCoreTest, FilesThatCannotBeReadWholeAreRefused) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = writeFile("huge.ini", "[EMC]\nDEBUG = 7\n");
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kIniMaxBytes + 1)), 0);  // sparse
  const std::string viaIni = writeFile("fifo.ini", "[EMC]\nNML_FILE = " + fifo + "\n");
  // In a child: an unbounded reader never comes back from these.
  std::optional<int> result = testing_support::joinWithin(
      testing_support::spawn([&] {
        set_rcs_print_destination(RCS_PRINT_TO_NULL);
        for (const std::string& path :
             {huge, std::string("/proc/self/pagemap"), fifo, dir_, std::string("/dev/zero")}) {
          emc_debug = 99;
          std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "/before.nml");
          {
            LinkLock lock;
            linearUnitConversion = LINEAR_UNITS_MM;
          }
          EXPECT_EQ(iniLoad(path.c_str()), -1) << path;
          EXPECT_EQ(emc_debug, 99) << path;
          EXPECT_STREQ(emc_nmlfile, "/before.nml") << path;
          EXPECT_EQ(jogPolarity(0), 0) << path;
          LinkLock lock;
          EXPECT_EQ(linearUnitConversion, LINEAR_UNITS_MM) << path;
        }
        EXPECT_EQ(iniLoad(viaIni.c_str()), 0);
        EXPECT_EQ(tryNml(2.0, 1.0), -1);
        EXPECT_EQ(checkStatus(), 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
      }),
      std::chrono::seconds(10));
  EXPECT_EQ(result, 0) << (!result ? "a call did not come back" : "a check failed");
}

// Reading a client's file must not hold up other threads' calls (E-stop
// above all): the file is read and closed while another thread holds the
// link lock, and applied once it is free.
TEST_F(LinkCoreTest, IniFileIsReadOutsideTheLinkLock) {
  const std::string path = writeFile("debug.ini", "[EMC]\nDEBUG = 5\n");
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
  std::future<int> load;
  bool readWhileHeld;
  {
    LinkLock held;
    load = std::async(std::launch::async, [&] { return iniLoad(path.c_str()); });
    pollfd closed{watch, POLLIN, 0};
    readWhileHeld = ::poll(&closed, 1, 10000) == 1;
    EXPECT_NE(emc_debug, 5) << "applied while the lock was held";
  }
  EXPECT_TRUE(readWhileHeld);
  EXPECT_EQ(load.get(), 0);
  EXPECT_EQ(emc_debug, 5);
  close(watch);
}

// ---------------------------------------------------------------------------
// Unit conversion

TEST_F(LinkCoreTest, ConvertLinearUnits) {
  EXPECT_EQ(convertLinearUnits(25.4), 25.4);  // no status record
  EXPECT_EQ(convertAngularUnits(1.5), 1.5);

  writeConfig();
  publishStatus(*linktest::blankStatus());
  ASSERT_EQ(emcTaskNmlGet(), 0);
  struct Case {
    double linearUnits;
    int programUnits;
    int setting;
    double u;
    double expected;
  };
  const double inch = 0.03937007874015748;
  std::vector<Case> cases = {
      {1.0, 2, 0, 25.4, 25.4},  // nothing set yet
      {2.0, 2, LINEAR_UNITS_CUSTOM, 25.4, 25.4},
      {1.0, 2, LINEAR_UNITS_INCH, 25.4, 25.4 * inch},  // 0.9999999999999999
      {1.0, 2, LINEAR_UNITS_CM, 25.4, 25.4 * 0.1},
      {2.0, 2, LINEAR_UNITS_MM, 25.4, 12.7},
      {2.0, 1, LINEAR_UNITS_AUTO, 25.4, 12.7 * inch},
      {2.0, 2, LINEAR_UNITS_AUTO, 25.4, 12.7},
      {2.0, 3, LINEAR_UNITS_AUTO, 25.4, 12.7 * 0.1},
      {2.0, 7, LINEAR_UNITS_AUTO, 25.4, 25.4},  // unknown program units: unchanged
      {0.0, 2, LINEAR_UNITS_MM, 1.0, HUGE_VAL},
  };
  EXPECT_NE(25.4 * inch, 1.0);
  for (const Case& c : cases) {
    auto status = linktest::blankStatus();
    status->motion.traj.linearUnits = c.linearUnits;
    std::memcpy(&status->task.programUnits, &c.programUnits, sizeof(int));
    publishStatus(*status);
    ASSERT_EQ(updateStatus(), 0);
    {
      LinkLock lock;
      linearUnitConversion = static_cast<LINEAR_UNIT_CONVERSION>(c.setting);
    }
    EXPECT_EQ(convertLinearUnits(c.u), c.expected)
        << c.linearUnits << " " << c.programUnits << " " << c.setting;
  }
  EXPECT_TRUE(std::isnan(convertLinearUnits(0.0)));  // 0 / 0, as computed
  {
    LinkLock lock;
    angularUnitConversion = ANGULAR_UNITS_RAD;
  }
  EXPECT_EQ(convertAngularUnits(1.5), 1.5);
}

}  // namespace
