// The status and error snapshots, in-process: a byte-pattern status record
// copied into the RPC record, checked value by value against the fields it
// must come from; the enumeration and text rules; the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "link/shcom.hh"
#include "service/snapshot.hh"

namespace ti = EngineThrift::Interface;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// One value of a serialised record, in field order, nested records flattened.
struct Leaf {
  explicit Leaf(TType t, int64_t v = 0) : type(t), i(v) {}
  TType type;
  int64_t i;
  double d = 0;
  std::string s;
  bool operator==(const Leaf& o) const {
    // Doubles are compared by their bytes, so the copy must be exact bit for bit: 0.0 and -0.0
    // count as different, and a NaN matches only the same bit pattern.
    return type == o.type && i == o.i && s == o.s && std::memcmp(&d, &o.d, sizeof d) == 0;
  }
};

// gtest uses this to print the elements of two Leaf vectors when EXPECT_EQ finds them different,
// so a failure names the type and value at each position.
std::ostream& operator<<(std::ostream& out, const Leaf& l) {
  switch (l.type) {
    case apache::thrift::protocol::T_DOUBLE: return out << "double " << l.d;
    case apache::thrift::protocol::T_STRING: return out << "string \"" << l.s << "\"";
    default: return out << "type " << l.type << " " << l.i;
  }
}

// Reads back one serialised struct and appends its values in wire order, recursing into nested
// structs. Field ids are ignored, so a value's position in `out` is set only by the order in which
// the record writes its fields.
void readLeaves(TBinaryProtocol& in, std::vector<Leaf>* out) {
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    TType type;
    int16_t id;
    in.readFieldBegin(name, type, id);
    if (type == apache::thrift::protocol::T_STOP) break;
    Leaf l(type);
    // clang-format off
    switch (type) {
      // The recursion reads the inner struct up to its own end, and `continue` skips the
      // push_back, so a nested record adds only its values and never a leaf of its own.
      case apache::thrift::protocol::T_STRUCT: readLeaves(in, out); in.readFieldEnd(); continue;
      case apache::thrift::protocol::T_BOOL: { bool b; in.readBool(b); l.i = b; break; }
      // Bytes are signed on the wire, so an unsigned source byte of 200 comes back here as -56.
      case apache::thrift::protocol::T_BYTE: { int8_t b; in.readByte(b); l.i = b; break; }
      case apache::thrift::protocol::T_I32: { int32_t v; in.readI32(v); l.i = v; break; }
      case apache::thrift::protocol::T_DOUBLE: in.readDouble(l.d); break;
      case apache::thrift::protocol::T_STRING: in.readString(l.s); break;
      // Any other wire type (list, map, i16, i64) is reported as a failure. Reading then stops, so
      // the values that follow are missing from `out`.
      default: ADD_FAILURE() << "unexpected field type " << type; return;
    }
    // clang-format on
    in.readFieldEnd();
    out->push_back(l);
  }
  in.readStructEnd();
}

// Every value of an RPC record, as it travels.
template <class Record>
std::vector<Leaf> leaves(const Record& r) {
  // One memory buffer serves as both ends: write() fills it, and readLeaves reads the same bytes
  // back through the same protocol.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  r.write(&protocol);
  std::vector<Leaf> out;
  readLeaves(protocol, &out);
  return out;
}

// The values a record must hold, built in the RPC record's field order.
// clang-format off
struct Expect {
  std::vector<Leaf> v;
  Expect& i(int32_t x) { v.push_back(Leaf(apache::thrift::protocol::T_I32, x)); return *this; }
  Expect& byte(int8_t x) { v.push_back(Leaf(apache::thrift::protocol::T_BYTE, x)); return *this; }
  Expect& b(bool x) { v.push_back(Leaf(apache::thrift::protocol::T_BOOL, x)); return *this; }
  Expect& d(double x) { Leaf l(apache::thrift::protocol::T_DOUBLE); l.d = x; v.push_back(l); return *this; }
  Expect& s(const std::string& x) { Leaf l(apache::thrift::protocol::T_STRING); l.s = x; v.push_back(l); return *this; }
  // The nine pose values in the order tran x, y, z, then a, b, c, u, v, w. Comparison is by
  // position, so this must match the RPC pose record's field order.
  Expect& pose(const EmcPose& p) {
    return d(p.tran.x).d(p.tran.y).d(p.tran.z).d(p.a).d(p.b).d(p.c).d(p.u).d(p.v).d(p.w);
  }
  // Each element, whatever its type, becomes one i32 leaf, so element k of the source array lines
  // up with the k-th numbered field.
  template <class T, size_t N>
  Expect& ints(const T (&a)[N]) { for (T x : a) i(x); return *this; }
  template <size_t N>
  Expect& doubles(const double (&a)[N]) { for (double x : a) d(x); return *this; }
};
// clang-format on

// A status record whose every byte is set: values in 1..126 per byte, so
// numbers are never 0, doubles never NaN, and no two fields are alike.
// Flags are then set true, enumerations to listed values, texts to text.
std::unique_ptr<EMC_STAT> patternStatus() {
  auto s = std::make_unique<EMC_STAT>();
  // With a fixed seed the byte pattern is the same on every run, so a failing value can be
  // reproduced.
  std::mt19937 random(20240613);
  auto* bytes = reinterpret_cast<unsigned char*>(s.get());
  // Each byte is 1 + (0..125). A bool field can therefore hold something like 37, which is not a
  // valid bool; that is why the flags below are then set true.
  for (size_t k = 0; k < sizeof(EMC_STAT); ++k) bytes[k] = 1 + random() % 126;
  EMC_TASK_STAT& t = s->task;
  for (bool* f :
       {&t.optional_stop_state, &t.block_delete_state, &t.input_timeout, &t.running, &t.spare9,
        &t.spare10, &t.spare11, &t.spare12, &t.spare13, &t.spare14, &t.spare15, &t.spare16})
    *f = true;
  EMC_TRAJ_STAT& j = s->motion.traj;
  for (bool* f : {&j.enabled, &j.inpos, &j.queueFull, &j.paused, &j.probe_tripped, &j.probing,
                  &j.feed_override_enabled, &j.spindle_override_enabled, &j.adaptive_feed_enabled,
                  &j.feed_hold_enabled})
    *f = true;
  // Enumerations must hold listed values, because copyStatus leaves an unlisted value's field at
  // its default 0, and the non-default check would fail.
  t.mode = EMC_TASK_MODE_MDI;
  t.state = EMC_TASK_STATE_ON;
  t.execState = EMC_TASK_EXEC_WAITING_FOR_MOTION_AND_IO;
  t.interpState = EMC_TASK_INTERP_READING;
  // The task's own state (ON) must come through, not the header's state (ESTOP); the spot check on
  // out.task.state verifies this.
  t.status = 5;  // the header's state must not leak into the task's
  t.RCS_STAT_MSG::state = EMC_TASK_STATE_ESTOP;
  j.mode = EMC_TRAJ_MODE_TELEOP;
  // Since no NUL is present, the copy must stop at the field's width; the expectations require
  // exactly 255 characters.
  std::memset(t.file, 'f', sizeof t.file);  // full width, no NUL
  // strcpy leaves pattern bytes after the NUL, so the expected "G0 X1" shows that the copy ends at
  // the first NUL.
  std::strcpy(t.command, "G0 X1");          // NUL, then pattern bytes
  // Eight characters and no NUL: the expected text is exactly "V1.23456", so nothing behind the
  // field may join it.
  std::memcpy(t.CNC_Version, "V1.23456", 8);
  // Unsigned bytes above 127 must travel as signed bytes: 200 becomes -56 and 255 becomes -1 (see
  // the spot checks at the end of the test).
  s->motion.axis[2].axisType = 200;
  s->motion.axis[8].homed = 255;
  return s;
}

// Lists the task values in the RPC record's field order. A field added or moved in the record
// without a matching change here shifts every comparison after it.
Expect taskExpect(const EMC_TASK_STAT& t) {
  Expect e;
  e.i(t.mode)
      .i(t.state)
      .i(t.execState)
      .i(t.interpState)
      .i(t.motionLine)
      .i(t.currentLine)
      .i(t.readLine)
      .b(t.optional_stop_state)
      .b(t.block_delete_state)
      .b(t.input_timeout)
      .s(std::string(t.file, 255))
      .s("G0 X1")
      .pose(t.g5x_offset)
      .i(t.g5x_index)
      .pose(t.g92_offset)
      .d(t.rotation_xy)
      .pose(t.toolOffset)
      .ints(t.activeGCodes)
      .ints(t.activeMCodes)
      .doubles(t.activeSettings)
      .i(enumValue(t.programUnits))
      .i(t.interpreter_errcode)
      .i(t.task_paused)
      .d(t.delayLeft)
      .i(t.queuedMDIcommands)
      .s("V1.23456")
      .i(t.lookback_mode)
      .i(t.spare1)
      .i(t.spare2)
      .i(t.spare3)
      .i(t.spare4)
      .i(t.spare5)
      .i(t.spare6)
      .i(t.spare7)
      .i(t.spare8)
      .b(t.running)
      .b(t.spare9)
      .b(t.spare10)
      .b(t.spare11)
      .b(t.spare12)
      .b(t.spare13)
      .b(t.spare14)
      .b(t.spare15)
      .b(t.spare16);
  return e;
}

Expect trajExpect(const EMC_TRAJ_STAT& j) {
  Expect e;
  e.d(j.linearUnits)
      .d(j.angularUnits)
      .d(j.cycleTime)
      .i(j.axes)
      .i(j.axis_mask)
      .i(j.mode)
      .b(j.enabled)
      .b(j.inpos)
      .i(j.queue)
      .i(j.activeQueue)
      .b(j.queueFull)
      .i(j.id)
      .i(j.n_number)
      .b(j.paused)
      .d(j.scale)
      .d(j.rapid_scale)
      .d(j.spindle_scale)
      .pose(j.position)
      .pose(j.actualPosition)
      .d(j.velocity)
      .d(j.acceleration)
      .d(j.maxVelocity)
      .d(j.maxAcceleration)
      .pose(j.probedPosition)
      .b(j.probe_tripped)
      .b(j.probing)
      .i(j.probeval)
      .i(j.kinematics_type)
      .i(j.motion_type)
      .d(j.distance_to_go)
      .pose(j.dtg)
      .d(j.current_vel)
      .b(j.feed_override_enabled)
      .b(j.spindle_override_enabled)
      .b(j.adaptive_feed_enabled)
      .b(j.feed_hold_enabled)
      .pose(j.pos_cmd)
      .d(j.progress_all);
  return e;
}

Expect axisExpect(const EMC_AXIS_STAT& a) {
  // Matches the signed wire byte, for example 200 → -56, so the expectation compares equal to what
  // readLeaves produced.
  auto sb = [](unsigned char c) { return static_cast<int8_t>(c); };
  Expect e;
  e.byte(sb(a.axisType))
      .d(a.units)
      .d(a.backlash)
      .d(a.minPositionLimit)
      .d(a.maxPositionLimit)
      .d(a.maxFerror)
      .d(a.minFerror)
      .d(a.ferrorCurrent)
      .d(a.ferrorHighMark)
      .d(a.output)
      .d(a.input)
      .d(a.velocity)
      .byte(sb(a.inpos))
      .byte(sb(a.homing))
      .byte(sb(a.homed))
      .byte(sb(a.fault))
      .byte(sb(a.enabled))
      .byte(sb(a.minSoftLimit))
      .byte(sb(a.maxSoftLimit))
      .byte(sb(a.minHardLimit))
      .byte(sb(a.maxHardLimit))
      .byte(sb(a.overrideLimits))
      .d(a.pipe_foconcentricitydiff)
      .i(a.drive_enable_status)
      .i(a.drive_error_status)
      .i(a.drive_error_id)
      .i(a.gantry_enable_status)
      .i(a.gantry_error_status)
      .i(a.gantry_error_id)
      .d(a.GantryAxisjointError)
      .i(a.GantryAxisError)
      .i(a.delaycal_state)
      .d(a.period_delay);
  return e;
}

// A bool false, an int 0, a double 0 and an empty text all count as default. The pattern makes
// every source value non-default, so a default left in the output is a field copyStatus never
// wrote.
bool isDefault(const Leaf& l) { return l.i == 0 && l.d == 0 && l.s.empty(); }

TEST(StatusSnapshot, EveryValueComesFromItsField) {
  auto src = patternStatus();
  ti::Th_EMC_STAT out;
  copyStatus(*src, &out);

  // The record's values, flattened into a single sequence.
  std::vector<Leaf> all = leaves(out);
  // Every value is compared below: the parts' values and motion's four
  // single ones make up the whole record.
  const size_t compared =
      leaves(out.task).size() + leaves(out.motion.traj).size() +
      9 * leaves(out.motion.axis.axis1).size() + leaves(out.motion.spindle).size() +
      leaves(out.motion.synch_dis).size() + leaves(out.motion.synch_dos).size() +
      leaves(out.motion.analog_inputs).size() + leaves(out.motion.analog_outputs).size() + 4;
  // The nine axes share axis1's leaf count, and the 4 counts debug, lookbackend, regression_resume
  // and autoBreakPointFlag, which are compared one by one below. A field added to the record makes
  // the sizes differ and stops the test here.
  ASSERT_EQ(all.size(), compared) << "a value of the record is not compared below: add it";
  for (size_t k = 0; k < all.size(); ++k) EXPECT_FALSE(isDefault(all[k])) << "value " << k;

  // Compared by position, so a value copied into a neighbouring field fails here even when the
  // types agree.
  EXPECT_EQ(leaves(out.task), taskExpect(src->task).v);
  const EMC_MOTION_STAT& m = src->motion;
  EXPECT_EQ(leaves(out.motion.traj), trajExpect(m.traj).v);
  const ti::Th_EMC_AXIS_STAT* axes[9] = {
      &out.motion.axis.axis1, &out.motion.axis.axis2, &out.motion.axis.axis3,
      &out.motion.axis.axis4, &out.motion.axis.axis5, &out.motion.axis.axis6,
      &out.motion.axis.axis7, &out.motion.axis.axis8, &out.motion.axis.axis9};
  // axisN of the RPC record must come from m.axis[N-1].
  for (int n = 0; n < 9; ++n) EXPECT_EQ(leaves(*axes[n]), axisExpect(m.axis[n]).v) << "axis " << n;
  const EMC_SPINDLE_STAT& sp = m.spindle;
  EXPECT_EQ(leaves(out.motion.spindle), Expect()
                                            .d(sp.speed)
                                            .i(sp.direction)
                                            .i(sp.brake)
                                            .i(sp.increasing)
                                            .i(sp.enabled)
                                            .i(sp.orient_state)
                                            .i(sp.orient_fault)
                                            .v);
  // Element i of synch_di must land in the numbered field synch_di{i+1}.
  EXPECT_EQ(leaves(out.motion.synch_dis), Expect().ints(m.synch_di).v);
  EXPECT_EQ(leaves(out.motion.synch_dos), Expect().ints(m.synch_do).v);
  EXPECT_EQ(leaves(out.motion.analog_inputs), Expect().doubles(m.analog_input).v);
  EXPECT_EQ(leaves(out.motion.analog_outputs), Expect().doubles(m.analog_output).v);
  EXPECT_EQ(out.motion.debug, m.debug);
  EXPECT_EQ(out.motion.lookbackend, m.lookbackend);
  EXPECT_EQ(out.motion.regression_resume, m.regression_resume);
  EXPECT_EQ(out.motion.autoBreakPointFlag, m.autoBreakPointFlag);

  // Spot checks that do not go through the expectations above.
  EXPECT_EQ(out.motion.axis.axis3.axisType, -56);
  EXPECT_EQ(out.motion.axis.axis9.homed, -1);
  // The names differ, so this confirms by name what axisExpect checks only by position:
  // lag_delaytime comes from period_delay.
  EXPECT_EQ(out.motion.axis.axis3.lag_delaytime, m.axis[2].period_delay);
  EXPECT_EQ(out.motion.synch_dis.synch_di1, m.synch_di[0]);
  EXPECT_EQ(out.motion.synch_dis.synch_di64, m.synch_di[63]);
  EXPECT_EQ(out.task.state, ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ON);
  // The full-width 'f' text with no NUL must be cut at the field's width.
  EXPECT_EQ(out.task.file.size(), 255u);
  // Flags of presence stay as they were.
  EXPECT_FALSE(out.__isset.task);
  // A default-constructed record starts with its presence flags false, and copyStatus must leave
  // them that way.
  EXPECT_FALSE(out.task.__isset.mode);
}

// An enumeration value of the controller: set it, copy, read the result.
struct EnumCase {
  const char* name;
  void (*set)(EMC_STAT&, int);
  int (*get)(const ti::Th_EMC_STAT&);
  // Listed values must come through unchanged; unlisted ones must leave the field as it was.
  std::vector<int> listed, unlisted;
};

TEST(StatusSnapshot, EnumerationsCopyListedValuesOnly) {
  const EnumCase cases[] = {
      {"task mode",
       [](EMC_STAT& s, int v) { s.task.mode = static_cast<EMC_TASK_MODE_ENUM>(v); },
       [](const ti::Th_EMC_STAT& o) { return static_cast<int>(o.task.mode); },
       {1, 2, 3},
       {0, -1, 4}},
      {"task state",
       [](EMC_STAT& s, int v) { s.task.state = static_cast<EMC_TASK_STATE_ENUM>(v); },
       [](const ti::Th_EMC_STAT& o) { return static_cast<int>(o.task.state); },
       {1, 2, 3, 4, 5},
       {0, -7, 6}},
      {"exec state",
       [](EMC_STAT& s, int v) { s.task.execState = static_cast<EMC_TASK_EXEC_ENUM>(v); },
       [](const ti::Th_EMC_STAT& o) { return static_cast<int>(o.task.execState); },
       {1, 2, 3, 4, 5, 7, 8, 9, 10},
       {0, 6, 11, -1}},
      {"interp state",
       [](EMC_STAT& s, int v) { s.task.interpState = static_cast<EMC_TASK_INTERP_ENUM>(v); },
       [](const ti::Th_EMC_STAT& o) { return static_cast<int>(o.task.interpState); },
       {1, 2, 3, 4},
       {0, 5}},
      {"traj mode",
       [](EMC_STAT& s, int v) { s.motion.traj.mode = static_cast<EMC_TRAJ_MODE_ENUM>(v); },
       [](const ti::Th_EMC_STAT& o) { return static_cast<int>(o.motion.traj.mode); },
       {1, 2, 3},
       {0, 4, 1000}},
  };
  auto src = std::make_unique<EMC_STAT>();
  // A zeroed source, so only the enumeration under test carries a non-zero value into the copy.
  std::memset(static_cast<void*>(src.get()), 0, sizeof(EMC_STAT));
  for (const EnumCase& c : cases) {
    for (int v : c.listed) {
      ti::Th_EMC_STAT out;
      c.set(*src, v);
      copyStatus(*src, &out);
      EXPECT_EQ(c.get(out), v) << c.name << " " << v;
    }
    for (int v : c.unlisted) {
      ti::Th_EMC_STAT out;  // fresh: stays 0
      c.set(*src, v);
      copyStatus(*src, &out);
      // A freshly constructed output holds 0, and an unlisted value must not replace it.
      EXPECT_EQ(c.get(out), 0) << c.name << " " << v;
      c.set(*src, 2);  // a listed value first, then an unlisted one keeps it
      copyStatus(*src, &out);
      c.set(*src, v);
      copyStatus(*src, &out);
      // The unlisted value did not overwrite the 2 that the earlier copy left.
      EXPECT_EQ(c.get(out), 2) << c.name << " " << v << " after 2";
    }
  }
}

TEST(StatusSnapshot, TextsEndAtNulOrWidthAndReplaceTheOldText) {
  auto src = std::make_unique<EMC_STAT>();
  std::memset(static_cast<void*>(src.get()), 0, sizeof(EMC_STAT));
  ti::Th_EMC_STAT out;
  // An old text longer than any field checks that the new text replaces it completely rather than
  // overwriting only its front.
  out.task.file = std::string(400, 'x');
  out.task.command = "old";
  out.task.CNC_Version = "old version";
  std::strcpy(src->task.file, "a.ngc");
  std::memcpy(src->task.CNC_Version, "12345678", 8);
  src->task.lookback_mode = 77;  // right behind CNC_Version: must not join the text
  copyStatus(*src, &out);
  EXPECT_EQ(out.task.file, "a.ngc");
  // A command of all zero bytes gives an empty text, which replaces "old".
  EXPECT_EQ(out.task.command, "");
  EXPECT_EQ(out.task.CNC_Version, "12345678");
  src->task.file[0] = '\xe9';  // bytes unchanged, no conversion
  copyStatus(*src, &out);
  EXPECT_EQ(out.task.file, "\xe9.ngc");
}

TEST(StatusSnapshot, WithoutStatusRecordTheReplyIsLeftAlone) {
  {
    LinkLock lock;
    // Nothing in this process connects the link, so the status record is null and
    // takeStatusSnapshot has nothing to copy.
    ASSERT_EQ(emcStatus, nullptr);  // nothing connected in this process
  }
  ti::Th_EMC_STAT out;
  out.task.motionLine = 7;
  out.task.file = "kept";
  // Without a status record the reply must be left as it was: both values set before the call are
  // still there afterwards.
  takeStatusSnapshot(&out);
  EXPECT_EQ(out.task.motionLine, 7);
  EXPECT_EQ(out.task.file, "kept");
}

TEST(ErrorSnapshot, EachTextIsHandedOutOnceAndTheBuffersCleared) {
  {
    LinkLock lock;
    ASSERT_EQ(emcErrorBuffer, nullptr);  // updateError finds nothing new
  }
  {
    ErrorLock lock;
    // The operator text is filled under the error lock that takeErrorMessage takes: 255 'T's, with
    // the terminator at index 255.
    std::memset(operator_text_string, 'T', 255);
    operator_text_string[255] = '\0';
  }
  ti::Th_errorMessage first;
  first.error_string = "stale";
  takeErrorMessage(&first);
  EXPECT_EQ(first.error_string, "");
  EXPECT_EQ(first.operator_text_string, std::string(255, 'T'));
  EXPECT_EQ(first.operator_display_string, "");
  // The whole buffer, not just its first byte, is zero after the take, so no part of the old text
  // can be handed out again.
  for (char c : operator_text_string) ASSERT_EQ(c, '\0');

  ti::Th_errorMessage second;
  takeErrorMessage(&second);
  // A second take finds nothing new and returns three empty texts, so each message reaches only
  // one caller.
  EXPECT_EQ(second.error_string + second.operator_text_string + second.operator_display_string, "");
}

}  // namespace
