// The simulator's parts in one process: the machine model, the command log
// lines and the sample-ring producer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sim/command_log.hh"
#include "sim/machine.hh"
#include "sim/rings.hh"

namespace {

template <class M>
M make(int serial) {
  M m;
  // A class's first small field may sit in the tail of RCS_CMD_MSG, at 20.
  constexpr size_t kFields = offsetof(RCS_CMD_MSG, serial_number) + sizeof(int);
  // Zeroes every field after serial_number while keeping the type and size that M's constructor
  // wrote into the header. Tests therefore start from known zero fields without rebuilding the
  // header.
  std::memset(static_cast<void*>(reinterpret_cast<char*>(&m) + kFields), 0, sizeof(M) - kFields);
  m.serial_number = serial;
  return m;
}

class MachineTest : public ::testing::Test {
 protected:
  MachineTest() : machine(options()) {}
  // Shorter homing and line times and a 5-line program let a test reach the end of a run within a
  // tenth of a second.
  static MachineOptions options() {
    MachineOptions o;
    o.home_seconds = 0.05;
    o.line_seconds = 0.01;
    o.program_lines = 5;
    return o;
  }
  // The machine's refusal of `cmd`, or no value when it accepts it.
  std::optional<std::string> refusal(const RCS_CMD_MSG& cmd) {
    std::string why;
    if (machine.command(cmd, &why)) return std::nullopt;
    return why;
  }
  std::optional<std::string> setState(int state) {
    auto m = make<EMC_TASK_SET_STATE>(++serial);
    m.state = static_cast<EMC_TASK_STATE_ENUM>(state);
    return refusal(m);
  }
  std::optional<std::string> setMode(int mode) {
    auto m = make<EMC_TASK_SET_MODE>(++serial);
    m.mode = static_cast<EMC_TASK_MODE_ENUM>(mode);
    return refusal(m);
  }
  void machineOn() {
    ASSERT_EQ(setState(EMC_TASK_STATE_ESTOP_RESET), std::nullopt);
    ASSERT_EQ(setState(EMC_TASK_STATE_ON), std::nullopt);
  }
  std::optional<std::string> jog(int axis, double vel) {
    auto m = make<EMC_AXIS_JOG>(++serial);
    m.axis = axis;
    m.vel = vel;
    return refusal(m);
  }
  void run(double seconds) {
    // Steps in 1 ms cycles, and the 1e-9 margin keeps accumulated rounding from adding an extra
    // step. For example, run(0.5) makes 500 steps.
    for (double t = 0; t < seconds - 1e-9; t += 0.001) machine.step(0.001);
  }
  const EMC_STAT& status() {
    // Publishes with cycle 42, which StatusRecordCarriesTheCycleStampAndHeader expects in every
    // stamp field.
    machine.publish(stat.get(), 42);
    return *stat;
  }

  SimMachine machine;
  std::unique_ptr<EMC_STAT> stat = std::make_unique<EMC_STAT>();
  int serial = 0;
};

TEST_F(MachineTest, RefusesJogsUntilOnAndInManualMode) {
  // A new machine starts in E-stop, so the first jog is refused and the status shows that refused
  // jog as RCS_ERROR.
  EXPECT_EQ(jog(0, 10), "jog refused: machine in E-stop");
  EXPECT_EQ(status().status, RCS_ERROR);
  EXPECT_EQ(setState(EMC_TASK_STATE_ON), "machine on refused: machine in E-stop");
  machineOn();
  // An out-of-range axis is reported in preference to the state and mode checks.
  EXPECT_EQ(jog(3, 10), "jog refused: no axis 3");
  ASSERT_EQ(setMode(EMC_TASK_MODE_AUTO), std::nullopt);
  EXPECT_EQ(jog(0, 10), "jog refused: not in manual mode");
  ASSERT_EQ(setMode(EMC_TASK_MODE_MANUAL), std::nullopt);
  EXPECT_EQ(jog(0, 10), std::nullopt);
  EXPECT_EQ(status().status, RCS_DONE);
  ASSERT_EQ(setState(EMC_TASK_STATE_OFF), std::nullopt);
  EXPECT_EQ(jog(0, 10), "jog refused: machine off");
}

TEST_F(MachineTest, JogsMoveAtTheCommandedSpeed) {
  machineOn();
  ASSERT_EQ(jog(1, -20.0), std::nullopt);
  run(0.5);
  // 0.5 s at -20 per second moves the axis to -10.
  EXPECT_NEAR(machine.position(1), -10.0, 1e-6);
  auto stop = make<EMC_AXIS_ABORT>(++serial);
  stop.axis = 1;
  EXPECT_EQ(refusal(stop), std::nullopt);
  run(0.1);
  EXPECT_NEAR(machine.position(1), -10.0, 1e-6);

  auto incr = make<EMC_AXIS_INCR_JOG>(++serial);
  incr.axis = 0;
  incr.incr = 2.0;
  incr.vel = -10.0;  // the sign of a jog speed is the polarity's; incr gives the way
  EXPECT_EQ(refusal(incr), std::nullopt);
  run(0.1);
  // After 0.1 s at speed 10 the axis is halfway to 2, and the jog is still executing under its own
  // serial.
  EXPECT_NEAR(machine.position(0), 1.0, 1e-6);
  EXPECT_EQ(status().status, RCS_EXEC);
  EXPECT_EQ(status().echo_serial_number, serial);
  run(0.2);
  // The remaining 0.2 s is more than the 0.1 s still needed, and the axis ends exactly on the
  // target.
  EXPECT_DOUBLE_EQ(machine.position(0), 2.0);
  EXPECT_EQ(status().status, RCS_DONE);

  auto abs = make<EMC_AXIS_ABS_JOG>(++serial);
  abs.axis = 2;
  abs.pos = -3.0;
  abs.vel = 30.0;
  EXPECT_EQ(refusal(abs), std::nullopt);
  run(0.2);
  // A move of 3 at 30 per second takes 0.1 s, so 0.2 s is enough. The published trajectory and
  // axis output show the same value.
  EXPECT_DOUBLE_EQ(machine.position(2), -3.0);
  EXPECT_EQ(status().motion.traj.position.tran.z, -3.0);
  EXPECT_EQ(status().motion.axis[2].output, -3.0);
}

TEST_F(MachineTest, ProgramRunsPausesAndEnds) {
  machineOn();
  ASSERT_EQ(setMode(EMC_TASK_MODE_AUTO), std::nullopt);
  auto run_cmd = make<EMC_TASK_PLAN_RUN>(++serial);
  EXPECT_EQ(refusal(run_cmd), "program run refused: no program open");
  auto open = make<EMC_TASK_PLAN_OPEN>(++serial);
  std::strcpy(open.file, "/tmp/part.ngc");
  ASSERT_EQ(refusal(open), std::nullopt);
  // The refused run is reused with a fresh serial, so its type and zeroed fields stay the same.
  run_cmd.serial_number = ++serial;
  ASSERT_EQ(refusal(run_cmd), std::nullopt);
  EXPECT_EQ(status().task.interpState, EMC_TASK_INTERP_READING);
  EXPECT_STREQ(status().task.file, "/tmp/part.ngc");
  EXPECT_EQ(refusal(make<EMC_TASK_PLAN_PAUSE>(++serial)), std::nullopt);
  run(0.1);
  EXPECT_EQ(status().task.interpState, EMC_TASK_INTERP_PAUSED);
  EXPECT_EQ(status().task.currentLine, 1);
  EXPECT_EQ(refusal(make<EMC_TASK_PLAN_RESUME>(++serial)), std::nullopt);
  run(0.1);
  // After resuming, 0.1 s is enough for 5 lines of 0.01 s each, so the run has ended idle on the
  // last line.
  EXPECT_EQ(status().task.interpState, EMC_TASK_INTERP_IDLE);
  EXPECT_EQ(status().task.currentLine, 5);
}

TEST_F(MachineTest, StatusRecordCarriesTheCycleStampAndHeader) {
  const EMC_STAT& s = status();
  EXPECT_EQ(s.type, EMC_STAT_TYPE);
  EXPECT_EQ(s.size, static_cast<long>(sizeof(EMC_STAT)));
  EXPECT_EQ(s.task.state, EMC_TASK_STATE_ESTOP);
  EXPECT_EQ(s.task.heartbeat, 42u);
  EXPECT_EQ(s.task.spare1, 42);
  EXPECT_EQ(s.motion.heartbeat, 42u);
  EXPECT_EQ(s.io.heartbeat, 42u);
  EXPECT_EQ(s.motion.analog_input[63], 42.0);
  EXPECT_EQ(s.motion.analog_output[63], 42.0);
}

TEST(CommandLog, NamesTypeSerialAndFields) {
  EMC_AXIS_JOG jog;
  jog.serial_number = 7;
  jog.axis = 0;
  jog.vel = -10.0;
  // Each line gives the type number, the message name, the serial and then each field with its
  // value.
  EXPECT_EQ(describeCommand(jog), "124 EMC_AXIS_JOG serial=7 axis=0 vel=-10");

  EMC_TASK_PLAN_EXECUTE mdi;
  mdi.serial_number = 8;
  std::memset(mdi.command, 0, sizeof(mdi.command));
  std::strcpy(mdi.command, "G0 X1 \"a\"");
  // Quotes inside the MDI text are escaped with a backslash, and the whole command is placed in
  // quotes.
  EXPECT_EQ(describeCommand(mdi), "509 EMC_TASK_PLAN_EXECUTE serial=8 command=\"G0 X1 \\\"a\\\"\"");

  EMC_SPINDLE_ON on;
  on.serial_number = 9;
  on.speed = -800.0;
  on.factor = 0.0;
  on.xoffset = 0.25;
  EXPECT_EQ(describeCommand(on), "1304 EMC_SPINDLE_ON serial=9 speed=-800 factor=0 xoffset=0.25");

  EMC_TASK_SET_MODE mode;
  mode.serial_number = 10;
  mode.mode = EMC_TASK_MODE_MDI;
  EXPECT_EQ(describeCommand(mode), "504 EMC_TASK_SET_MODE serial=10 mode=3");

  // A type the log does not know is named UNKNOWN and shows only its serial.
  RCS_CMD_MSG unknown(9999, sizeof(RCS_CMD_MSG));
  unknown.serial_number = 11;
  EXPECT_EQ(describeCommand(unknown), "9999 UNKNOWN serial=11");
}

class RingsTest : public ::testing::Test {
 protected:
  // Zeroes the whole block, so the recording flag and every ring index start at 0.
  RingsTest() { std::memset(static_cast<void*>(block.get()), 0, sizeof(UNITMOD_MOMERY)); }
  std::unique_ptr<UNITMOD_MOMERY> block = std::make_unique<UNITMOD_MOMERY>();
  // The expected samples below fit a centre of (1, 2), radius 10 and one turn per second. At 0.25
  // s the angle is 90 degrees.
  CircleParams circle{1.0, 2.0, 10.0, 1.0};
};

TEST_F(RingsTest, WritesOnlyWhileTheFlagIsOne) {
  // With the recording flag at 0, nothing is written and no index moves.
  EXPECT_EQ(writeCircleSample(block.get(), circle, 0.0), SampleWrite::kNotRecording);
  EXPECT_EQ(block->scopecom[1].writeindex, 0);
  block->scopereadFlag = 1;
  EXPECT_EQ(writeCircleSample(block.get(), circle, 0.25), SampleWrite::kStored);
  EXPECT_EQ(block->scopecom[0].writeindex, 1);
  EXPECT_EQ(block->scopecom[1].writeindex, 1);
  EXPECT_NEAR(block->scopecom[0].data.tmpd_data[0], 1.0, 1e-9);   // cos 90 degrees
  EXPECT_NEAR(block->scopecom[1].data.tmpd_data[0], 12.0, 1e-9);  // 2 + 10 sin 90 degrees
}

TEST_F(RingsTest, AFullRingDropsInsteadOfOverwriting) {
  block->scopereadFlag = 1;
  // Both rings start empty near the end of their index range, so filling them has to wrap past the
  // last slot.
  block->scopecom[0].readindex = block->scopecom[1].readindex = 1990;
  block->scopecom[0].writeindex = block->scopecom[1].writeindex = 1990;
  int stored = 0;
  for (int i = 0; i < 2100; ++i)
    stored += writeCircleSample(block.get(), circle, i) == SampleWrite::kStored;
  // One slot is kept free, so a full ring holds one sample fewer than its size and can be told
  // apart from an empty one.
  EXPECT_EQ(stored, kScopeRingSize - 1);
  EXPECT_EQ(block->scopecom[1].writeindex, 1989);  // wrapped, one short of the reader
  EXPECT_EQ(writeCircleSample(block.get(), circle, 0.0), SampleWrite::kRingFull);
  // Once the reader has taken one sample, there is room for exactly one more write.
  block->scopecom[0].readindex = block->scopecom[1].readindex = 1991;  // one taken
  EXPECT_EQ(writeCircleSample(block.get(), circle, 0.0), SampleWrite::kStored);
  EXPECT_EQ(block->scopecom[1].writeindex, 1990);
}

}  // namespace
