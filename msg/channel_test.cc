// Messages between two processes over our NML buffers: coded commands of each
// family, operator messages, the raw status record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msg/clear_message.hh"
#include "msg/emc_nml.hh"
#include "testing/child_process.hh"
#include "testing/nml_config.hh"
#include "testing/wait.hh"

namespace {

using namespace testing_support;

// How long a peer's message may take to come, and how often to look.
constexpr std::chrono::seconds kWait(10);
constexpr std::chrono::microseconds kPoll(100);

class MsgChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key comes from the pid so that test processes running side by side get different keys:
    // pid 1234, for example, gives 1500000000 + 12340 = 1500012340.
    long key = 1500000000L + getpid() * 10L;
    // The file name also carries the pid, so each test process writes and removes only its own
    // config.
    file_ = "/tmp/msg_test." + std::to_string(getpid()) + ".nml";
    testing_support::NmlConfig c;
    c.first_key = key;
    c.max_procs = 4;
    c.command.queue = 32;
    // The status buffer must hold the whole status record, which
    // StatusRecordCrossesARawBufferWhole expects to be 12992 bytes.
    c.status.size = 13000;
    c.error = {true, 512, true, 8};
    // The channels below attach under these two names, xemc and emc, one for each side of the
    // exchange.
    c.processes = {{"xemc", {"RW", "RW", "RW"}, -1}, {"emc", {"RW", "RW", "RW"}, -1}};
    // If the config cannot be written, the test stops here, before any channel tries to attach.
    ASSERT_TRUE(testing_support::writeNmlConfig(file_, c));
  }
  void TearDown() override { std::remove(file_.c_str()); }

  const char* file() const { return file_.c_str(); }
  std::string file_;
};

// One message of each family: `fill` sets what a sender sets; `uncoded`
// clears, in the receiver's expected copy, the fields that do not travel.
struct Family {
  NMLTYPE type;
  // Returns a new heap message that the caller owns. It is called with false for the copy the
  // sender writes and with true for the copy the receiver compares against.
  std::function<NMLmsg*(bool expected)> make;
};

// Both functions are captured by copy, so the returned Family stays usable after this call
// returns. The default uncoded leaves everything alone, which means every filled field is expected
// to arrive.
template <class M>
Family family(
    std::function<void(M&)> fill, std::function<void(M&)> uncoded = [](M&) {}) {
  M probe;  // some classes have a field `type` of their own
  // The type is read from a default-constructed probe, so this relies on the constructor setting
  // the base's type.
  return Family{static_cast<NMLmsg&>(probe).type, [=](bool expected) -> NMLmsg* {
                  M* m = new M;
                  // Clearing before fill makes the sent copy and the expected copy start from the
                  // same state, so any field that fill does not set compares equal.
                  clearMessage(m);
                  fill(*m);
                  // Only the expected copy drops what does not travel. For example, EMC_TOOL_ABORT
                  // is sent with reason 3 but is expected to arrive with reason 0.
                  if (expected) uncoded(*m);
                  return m;
                }};
}

// The sender writes these in this order, and the receiver checks them back in the same order.
std::vector<Family> families() {
  return {
      family<EMC_TASK_PLAN_PAUSE>([](auto&) {}),
      family<EMC_AXIS_HOME>([](auto& m) { m.axis = 4; }),
      family<EMC_TOOL_ABORT>([](auto& m) { m.reason = 3; }, [](auto& m) { m.reason = 0; }),
      family<EMC_TASK_SET_MODE>([](auto& m) { m.mode = EMC_TASK_MODE_AUTO; }),
      family<EMC_TASK_PLAN_SET_OPTIONAL_STOP>([](auto& m) { m.state = true; }),
      family<EMC_TRAJ_SET_SO_ENABLE>([](auto& m) { m.mode = 200; }),
      family<EMC_TRAJ_SET_CORNER_CURVE_ENABLE>([](auto& m) { m.corner_curve_enable = -7; }),
      family<EMC_TRAJ_SET_SCALE>([](auto& m) { m.scale = 0.75; }),
      family<EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT>([](auto& m) { m.coefficient = 1.125; }),
      family<EMC_AXIS_JOG>([](auto& m) {
        m.axis = 2;
        m.vel = -1.5;
      }),
      family<EMC_AXIS_SET_DEFAULT_DEC>([](auto& m) {
        m.axis = 8;
        m.dec = 1234;
      }),
      family<EMC_AXIS_SET_SECOND_MAX_POSITION_LIMIT>([](auto& m) {
        m.axis = 1;
        m.limit = 250.5;
      }),
      family<EMC_TOOL_PREPARE>(
          [](auto& m) {
    m.pocket = 5;
    m.tool = 17;
          },
          [](auto& m) { m.pocket = 0; }),
      family<EMC_TRAJ_SET_SPINDLESYNC>([](auto& m) {
        m.feed_per_revolution = 0.2;
        m.velocity_mode = true;
      }),
      family<EMC_TRAJ_SET_G5X>([](auto& m) {
        m.g5x_index = 2;
        m.origin.tran.y = 10;
        m.origin.w = -1;
      }),
      family<EMC_TRAJ_SET_TELEOP_VECTOR>([](auto& m) { m.vector.a = 0.5; }),
      family<EMC_OPERATOR_TEXT>([](auto& m) {
        m.id = 9;
        std::snprintf(m.text, sizeof m.text, "tool change");
      }),
      family<EMC_AXIS_LOAD_COMP>([](auto& m) {
        m.axis = 0;
        // Every byte of the file field is set and none is a terminator, so the byte comparison
        // covers the field's full width.
        std::memset(m.file, 'c', sizeof m.file);
        // This assigns the class's own type field, not the message type that family() reads
        // through the base.
        m.type = 1;
      }),
      family<EMC_TRAJ_LINEAR_MOVE>(
          [](auto& m) {
    m.type = 1;
    m.end.tran.x = 3;
    m.end.c = 90;
    m.vel = 10;
    m.dec = 5;
    m.jerk4 = 4;
    m.currentFeedRate = 6;
    m.indexrotary = 1;
    m.index_g5 = 2;
          },
          [](auto& m) {
    m.dec = 0;
    m.currentFeedRate = 0;
    m.index_g5 = 0;
      }),
      family<EMC_TRAJ_READAHEAD_SEGMENT>(
          [](auto& m) {
    // Every segment entry is filled even though segmentNum says 3. Since only slope_AB is cleared
    // in the expected copy, all entries are expected to arrive as sent.
    for (int i = 0; i < EMC_READAHEAD_SEGMENTS; ++i) {
      m.segmentpara[i].line_num = 100 + i;
      m.segmentpara[i].end.v = i;
      m.segmentpara[i].m_now = static_cast<unsigned char>(i);
      m.segmentpara[i].slope_AB = 1;
      m.normal[i].z = -i;
    }
    m.segmentNum = 3;
          },
          [](auto& m) {
    for (int i = 0; i < EMC_READAHEAD_SEGMENTS; ++i) m.segmentpara[i].slope_AB = 0;
      }),
      family<EMC_AXIS_SET_HOMING_PARAMS>(
          [](auto& m) {
    m.axis = 3;
    m.search_vel = 2;
    m.home_sequence = 2;
    m.high_level_trigger = 1;
          },
          [](auto& m) { m.home_sequence = 0; }),
      family<EMC_M_USER_COMMAND>([](auto& m) {
        m.index = 101;
        m.t_number = 7;
      }),
      };
}

TEST_F(MsgChannelTest, OneMessageOfEachFamilyCrossesACodedBuffer) {
  const std::vector<Family> all = families();
  // The receiver attaches first: a buffer lives only while a channel has it.
  RCS_CMD_CHANNEL ch(emcFormat, "emcCommand", "emc", file());
  ASSERT_TRUE(ch.valid());
  // The child's return value is what join is expected to report: 0 for success, 1 if its channel
  // failed to attach, 2 if a write failed.
  pid_t sender = spawn([&] {
    RCS_CMD_CHANNEL out(emcFormat, "emcCommand", "xemc", file());
    if (!out.valid()) return 1;
    // All messages are written without waiting for the receiver, so the buffer must keep every one
    // of them, in order, until it is read.
    for (const Family& f : all) {
      std::unique_ptr<NMLmsg> m(f.make(false));
      if (out.write(static_cast<RCS_CMD_MSG*>(m.get())) != 0) return 2;
    }
    return 0;
  });

  // Each read is polled every kPoll for up to kWait until it returns a nonzero type, which must be
  // the next family in the list.
  for (const Family& f : all) {
    ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), f.type);
    std::unique_ptr<NMLmsg> want(f.make(true));
    // The received message is inspected in place in the channel's buffer.
    const unsigned char* got = reinterpret_cast<const unsigned char*>(ch.get_address());
    EXPECT_EQ(ch.get_address()->size, want->size) << "type " << f.type;
    // Everything after the command header: coded fields as sent, the rest zero.
    EXPECT_EQ(0, std::memcmp(got + 20, reinterpret_cast<const unsigned char*>(want.get()) + 20,
                             static_cast<size_t>(want->size) - 20))
        << "type " << f.type;
  }
  // The sender is joined only after every message has been checked.
  EXPECT_EQ(join(sender), 0);
}

TEST_F(MsgChannelTest, OperatorMessagesCrossTheErrorBuffer) {
  // The roles are the reverse of the command test: xemc receives and emc sends.
  NML ch(nmlErrorFormat, "emcError", "xemc", file());
  ASSERT_TRUE(ch.valid());
  pid_t sender = spawn([&] {
    NML out(nmlErrorFormat, "emcError", "emc", file());
    if (!out.valid()) return 1;
    EMC_OPERATOR_ERROR e;
    clearMessage(&e);
    e.id = 4;
    std::snprintf(e.error, sizeof e.error, "limit switch");
    NML_DISPLAY d;
    std::snprintf(d.display, sizeof d.display, "hello");
    // Both writes must succeed, and the receiver expects them in this order: the error first, then
    // the display.
    return out.write(e) == 0 && out.write(d) == 0 ? 0 : 2;
  });
  ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), EMC_OPERATOR_ERROR_TYPE);
  // Its fields are checked before the next read.
  auto* e = reinterpret_cast<EMC_OPERATOR_ERROR*>(ch.get_address());
  EXPECT_EQ(e->id, 4);
  EXPECT_STREQ(e->error, "limit switch");
  ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), NML_DISPLAY_TYPE);
  EXPECT_STREQ(reinterpret_cast<NML_DISPLAY*>(ch.get_address())->display, "hello");
  EXPECT_EQ(join(sender), 0);
}

TEST_F(MsgChannelTest, StatusRecordCrossesARawBufferWhole) {
  // Every byte is set, the header's padding too: a raw buffer copies them
  // all, and whatever an earlier test left on the heap must not count.
  auto pattern = [](EMC_STAT* s) {
    // Byte i gets (i*7+3) mod 256. For example, byte 0 is 3 and byte 40 is 283 mod 256 = 27, so
    // nearly every byte differs from its neighbours and from zero.
    unsigned char* b = reinterpret_cast<unsigned char*>(s);
    for (size_t i = 0; i < sizeof(EMC_STAT); ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    // The header and a few fields are written over the pattern afterwards, so they carry
    // meaningful values.
    s->type = EMC_STAT_TYPE;
    s->size = sizeof(EMC_STAT);
    s->task.mode = EMC_TASK_MODE_MDI;
    s->motion.traj.mode = EMC_TRAJ_MODE_TELEOP;
    s->motion.axis[8].homed = 1;
    s->motion.analog_output[63] = 2.5;
    s->io.tool.toolTable[55].orientation = 6;
  };
  RCS_STAT_CHANNEL ch(emcFormat, "emcStatus", "xemc", file());
  ASSERT_TRUE(ch.valid());
  pid_t sender = spawn([&] {
    RCS_STAT_CHANNEL out(emcFormat, "emcStatus", "emc", file());
    if (!out.valid()) return 1;
    // The record is allocated on the heap, and pattern overwrites every byte of it.
    auto s = std::make_unique<EMC_STAT>();
    pattern(s.get());
    return out.write(s.get()) == 0 ? 0 : 2;
  });
  // Joining first means the write has already returned by the time the buffer is checked, so peek
  // is used with no polling.
  ASSERT_EQ(join(sender), 0);
  ASSERT_EQ(ch.peek(), EMC_STAT_TYPE);
  auto want = std::make_unique<EMC_STAT>();
  pattern(want.get());
  const auto* got = reinterpret_cast<const EMC_STAT*>(ch.get_address());
  // This ties the record's size to 12992 bytes, which must also fit within the 13000-byte status
  // buffer set up in the config.
  EXPECT_EQ(got->size, 12992);
  // The whole record is compared, padding included, which only works because pattern set every
  // byte on both sides.
  EXPECT_EQ(0, std::memcmp(got, want.get(), sizeof(EMC_STAT)));
  // Read in place, as the link and the handler do.
  EXPECT_EQ(got->task.mode, EMC_TASK_MODE_MDI);
  EXPECT_EQ(got->motion.traj.mode, EMC_TRAJ_MODE_TELEOP);
  EXPECT_EQ(got->motion.axis[8].homed, 1);
  EXPECT_EQ(got->motion.analog_output[63], 2.5);
  EXPECT_EQ(got->io.tool.toolTable[55].orientation, 6);
}

}  // namespace
