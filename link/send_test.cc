// The send functions, checked byte for byte on the controller's side of the
// command buffer: type, size, each field at its offset, zero everywhere else.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "link/link_test_util.hh"

namespace {

using linktest::Buffers;
using linktest::LinkTest;
using Bytes = std::vector<unsigned char>;

// An expected value inside a sent message. `kind` fixes its width (4, 8 or 1 bytes, or the text's
// length), `offset` counts bytes from the start of the message, `number` carries the I32, F64 and
// U8 values as a double, and `text` carries the TEXT value.
struct Field {
  enum Kind { I32, F64, U8, TEXT } kind;
  size_t offset;
  double number;
  std::string text;
};
Field I(size_t offset, int v) { return {Field::I32, offset, double(v), ""}; }
Field D(size_t offset, double v) { return {Field::F64, offset, v, ""}; }
Field B(size_t offset, int v) { return {Field::U8, offset, double(v), ""}; }
// The text is compared over its own length only. The zero after it is left uncovered, so
// expectMessage's zero check catches a missing terminator.
Field T(size_t offset, std::string s) { return {Field::TEXT, offset, 0, std::move(s)}; }

// One send function under test. `name` labels failures, and EverySendFunctionHasItsRow reads it up
// to any '/'. `call` returns the function's result, and `type` and `size` are the expected header
// values. `fields` lists every byte that may be nonzero besides the header.
struct Row {
  std::string name;
  std::function<int()> call;
  int type;
  long size;
  std::vector<Field> fields;
};

// Gives both the quoted name and the function itself. This fills a Row's first two members in a
// braced row, or the first two parameters of the shape helpers below.
#define F(fn) #fn, fn

// Shapes of the rows; values derived from the type number so that each row
// sends something of its own.
Row none(const char* name, int (*fn)(), int type, long size = 24) {
  // Has no fields, so every byte past the header must be zero. With the default size of 24, that
  // means bytes 20..23.
  return {name, fn, type, size, {}};
}
Row int1(const char* name, int (*fn)(int), int type) {
  // The type number doubles as the argument, so each row sends its own value. For example,
  // int1(F(sendDebug), 22) calls sendDebug(22) and expects 22 as an int32 at offset 20.
  return {name, [=] { return fn(type); }, type, 24, {I(20, type)}};
}
Row dbl1(const char* name, int (*fn)(double), int type) {
  // The quarter keeps the value off the integers. sendResumeBreakMode (2002) expects 2002.25 at
  // offset 24, and bytes 20..23 must stay zero.
  double v = type + 0.25;
  return {name, [=] { return fn(v); }, type, 32, {D(24, v)}};
}
Row axisDbl(const char* name, int (*fn)(int, double), int type, int axis = 4) {
  // Negated so that a lost sign shows. sendJogAcceleration (140) on the default axis 4 expects
  // axis 4 at 20 and -140.5 at 24.
  double v = -(type + 0.5);
  return {name, [=] { return fn(axis, v); }, type, 32, {I(20, axis), D(24, v)}};
}
Row axisInt(const char* name, int (*fn)(int, int), int type, int axis = 4) {
  // The int goes at 24, so bytes 28..31 of the 32-byte message must be zero. sendAxisEnableVelS
  // (147) expects 4 at 20 and 147 at 24.
  return {name, [=] { return fn(axis, type); }, type, 32, {I(20, axis), I(24, type)}};
}
Row axisOnly(const char* name, int (*fn)(int), int type, int axis) {
  // The axis is given explicitly. The rows for unchecked functions pass -1, 9 and 12 to show that
  // such values reach the message unchanged.
  return {name, [=] { return fn(axis); }, type, 24, {I(20, axis)}};
}

// The status record the table runs against: not in teleoperation, spindle
// speed -800, no INI file loaded (every jog speed inverted).
std::vector<Row> allSends() {
  // sendToolSetOffset is overloaded, so each typed pointer picks one overload for the lambdas to
  // capture. Rows are sent in table order and compared by index. Here are two worked rows.
  // sendJogCont(3, 600.0): 600/60 = 10, and polarity 0 inverts it to -10.0. sendAxisDefaultAcc(0,
  // 2.9): 2.9 truncates to 2 at offset 24, and axis 0 needs no field because its bytes are zero
  // anyway.
  int (*offset3)(int, double, double) = sendToolSetOffset;
  // The spindle rows expect 800 from the status speed -800 taken as a magnitude: forward is +800,
  // reverse is -800.
  int (*offset7)(int, double, double, double, double, double, int) = sendToolSetOffset;
  // clang-format off
  return {
      // Machine state, task mode, task-level commands
      {F(sendEstop), 505, 24, {I(20, 1)}},
      {F(sendEstopReset), 505, 24, {I(20, 2)}},
      {F(sendDriveDisable), 505, 24, {I(20, 3)}},
      {F(sendDriveEnable), 505, 24, {I(20, 4)}},
      {F(sendDriveReset), 505, 24, {I(20, 5)}},
      {F(sendManual), 504, 24, {I(20, 1)}},
      {F(sendAuto), 504, 24, {I(20, 2)}},
      {F(sendMdi), 504, 24, {I(20, 3)}},
      none(F(sendAbort), 503),
      int1(F(sendDebug), 22),
      int1(F(sendemcTaskSetDriveEnable), 3019),
      none(F(sendemcTaskSetDriveReset), 3020),
      // Coolant, lubrication, spindle, brake
      none(F(sendMistOn), 1404),
      none(F(sendMistOff), 1405),
      none(F(sendFloodOn), 1406),
      none(F(sendFloodOff), 1407),
      none(F(sendLubeOn), 1504),
      none(F(sendLubeOff), 1505),
      {F(sendSpindleForward), 1304, 48, {D(24, 800.0)}},
      {F(sendSpindleReverse), 1304, 48, {D(24, -800.0)}},
      none(F(sendSpindleOff), 1305),
      none(F(sendSpindleIncrease), 1309, 32),
      none(F(sendSpindleDecrease), 1310, 32),
      none(F(sendSpindleConstant), 1311, 32),
      none(F(sendBrakeRelease), 1312),
      none(F(sendBrakeEngage), 1313),
      // Overrides
      {"sendFeedOverride", [] { return sendFeedOverride(2.5); }, 209, 32, {D(24, 2.5)}},
      {"sendSpindleOverride", [] { return sendSpindleOverride(1.25); }, 233, 32, {D(24, 1.25)}},
      {"sendRapidOverride", [] { return sendRapidOverride(0.75); }, 238, 32, {D(24, 0.75)}},
      // Program control, MDI, tool table and offsets
      none(F(sendTaskPlanInit), 515),
      {"sendProgramOpen", [] { return sendProgramOpen("/tmp/part.ngc"); }, 506, 280, {T(20, "/tmp/part.ngc")}},
      int1(F(sendProgramRun), 507),
      none(F(sendProgramPause), 510),
      none(F(sendProgramResume), 512),
      none(F(sendProgramStep), 511),
      {"sendSetOptionalStop", [] { return sendSetOptionalStop(true); }, 517, 24, {B(20, 1)}},
      {"sendMdiCmd", [] { return sendMdiCmd("G0 X1 Y2"); }, 509, 280, {T(20, "G0 X1 Y2")}},
      {"sendLoadToolTable", [] { return sendLoadToolTable("tool.tbl"); }, 1107, 280, {T(20, "tool.tbl")}},
      {"sendToolSetOffset", [=] { return offset3(5, 1.5, 6.25); }, 1108, 136,
       {I(24, 5), D(48, 1.5), D(104, 6.25)}},
      {"sendToolSetOffset(7 arguments)", [=] { return offset7(6, 1.5, 2.5, 6.25, 30.0, 45.0, 3); }, 1108, 136,
       {I(24, 6), D(32, 2.5), D(48, 1.5), D(104, 6.25), D(112, 30.0), D(120, 45.0), I(128, 3)}},
      // Probing, teleoperation, break-point mode
      int1(F(sendSetTeleopEnable), 230),
      none(F(sendClearProbeTrippedFlag), 228),
      {"sendProbe", [] { return sendProbe(1.0, 2.0, 3.0); }, 229, 192, {D(24, 1.0), D(32, 2.0), D(40, 3.0)}},
      none(F(sendOpenBreakMode), 2000),
      none(F(sendCloseBreakMode), 2001),
      dbl1(F(sendResumeBreakMode), 2002),
      // Jogging (speeds per minute, inverted until an INI file is loaded)
      {"sendJogStop", [] { return sendJogStop(3); }, 120, 24, {I(20, 3)}},
      {"sendJogCont", [] { return sendJogCont(3, 600.0); }, 124, 32, {I(20, 3), D(24, -10.0)}},
      {"sendJogIncr", [] { return sendJogIncr(1, 60.0, 0.5); }, 125, 40, {I(20, 1), D(24, 0.5), D(32, -1.0)}},
      {"sendJogAbs", [] { return sendJogAbs(2, 120.0, 7.5); }, 126, 40, {I(20, 2), D(24, 7.5), D(32, -2.0)}},
      // Per-axis settings
      axisDbl(F(sendJogAcceleration), 140),
      axisDbl(F(sendAxisJogVelocity), 152),
      axisDbl(F(sendAxisJogDef), 153),
      axisDbl(F(sendAxisMinPositionLimit), 107),
      axisDbl(F(sendAxisMaxPositionLimit), 108),
      axisDbl(F(sendAxisSecondMinPositionLimit), 3022),
      axisDbl(F(sendAxisSecondMaxPositionLimit), 3023),
      axisDbl(F(sendAxisFerror), 111),
      axisDbl(F(sendAxisMinFerror), 115),
      axisDbl(F(sendAxisMaxVelocity), 116),
      axisDbl(F(sendAxisDefaultVelocity), 144),
      axisDbl(F(sendAxisMaxAcc), 145),
      {"sendAxisDefaultAcc", [] { return sendAxisDefaultAcc(0, 2.9); }, 146, 32, {I(24, 2)}},
      axisInt(F(sendAxisEnableVelS), 147),
      axisDbl(F(sendAxisMaxAccTime), 148),
      axisDbl(F(sendAxisMaxJerk1), 149),
      axisDbl(F(sendAxisMaxJerk2), 157),
      axisDbl(F(sendAxisMaxJerk3), 158),
      axisDbl(F(sendAxisMaxJerk4), 159),
      axisDbl(F(sendAxisPauseAcc), 150),
      axisDbl(F(sendAxisPauseJerk), 151),
      {"sendAxisDefaultDec", [] { return sendAxisDefaultDec(8, -2.9); }, 155, 32, {I(20, 8), I(24, -2)}},
      axisDbl(F(sendAxisG00Velocity), 141),
      axisDbl(F(sendAxisG00Acceleration), 142),
      axisDbl(F(sendAxisG00JerkUp), 143),
      axisDbl(F(sendAxisG00JerkDown), 156),
      axisInt(F(sendAxisLimitTrigger), 136),
      axisInt(F(sendAxisSoftlimitEnable), 526),
      axisOnly(F(sendAxisDelayCal), 3045, 4),
      {"sendAxisHomingParams",
       [] { return sendAxisHomingParams(5, 1.5, 2.5, 3.5, 4.5, 5.5, 6, 7, 8, 9, 10, 11, 12, 13, 14); },
       112, 104,
       {I(20, 5), D(24, 1.5), D(32, 2.5), D(40, 3.5), D(48, 4.5), D(56, 5.5), I(64, 6), I(68, 7),
        I(72, 8), I(76, 9), I(80, 10), I(84, 11), I(88, 12), I(92, 13), I(96, 14)}},
      // Axis commands that pass any axis on
      axisOnly(F(sendOverrideLimits), 129, -1),
      axisOnly(F(sendHome), 123, 9),
      axisOnly(F(sendUnHome), 135, 12),
      axisOnly(F(sendHomeFlag), 3009, 2),
      axisDbl(F(sendHomePos), 3046, 6),
      axisDbl(F(sendHomeBackoffDistance), 3047, 7),
      {"sendAxisEnable", [] { return sendAxisEnable(3, 5); }, 121, 24, {I(20, 3)}},
      {"sendAxisEnable/0", [] { return sendAxisEnable(3, 0); }, 122, 24, {I(20, 3)}},
      axisDbl(F(sendAxisSetBacklash), 134, 10),
      axisInt(F(sendAxisSetBacklashCycles), 154, 2),
      {"sendAxisLoadComp", [] { return sendAxisLoadComp(1, "comp.txt", 2); }, 131, 288,
       {I(20, 1), T(24, "comp.txt"), I(280, 2)}},
      {"sendAxisGantryParams", [] { return sendAxisGantryParams(1, 1, -1, 0.05); }, 3021, 40,
       {I(20, 1), I(24, 1), I(28, -1), D(32, 0.05)}},
      axisDbl(F(sendAxisFeedfrontParam), 3026, 8),
      // Look-back, look-ahead, regression, process feed
      {"sendLookBack", [] { return sendLookBack(2, 15.5); }, 520, 32, {I(20, 2), D(24, 15.5)}},
      int1(F(sendRegression), 521),
      dbl1(F(sendRegressionDistance), 522),
      int1(F(sendFixedDistanceLookback), 523),
      dbl1(F(sendLookbackDistance), 524),
      dbl1(F(sendLookForward), 3028),
      dbl1(F(sendLookForwardDistance), 3029),
      int1(F(sendLookForwardDistanceEnable), 3030),
      dbl1(F(sendProcessFeed), 3031),
      // Trajectory tolerances, filters, accuracy
      dbl1(F(sendTrajAngleTolerance), 160),
      dbl1(F(sendTrajEnableVelS), 161),
      dbl1(F(sendTrajFiltertime), 525),
      dbl1(F(sendTrajCircleFiltertime), 527),
      int1(F(sendTrajFiltertype), 3027),
      dbl1(F(sendTrajAccuracy), 3043),
      int1(F(sendTrajOverrideFilter), 3044),
      dbl1(F(sendTrajContourErrorValue), 3017),
      int1(F(sendTrajReadaheadNumber), 3039),
      dbl1(F(sendSetTrajRotation), 226),
      int1(F(sendTrajJogLimitEnable), 300),
      // Small circles and arcs; the switches travel as doubles
      {"sendTrajSmallCircleLimitEnable", [] { return sendTrajSmallCircleLimitEnable(3); }, 162, 32, {D(24, 3.0)}},
      {"sendTrajSmallArcLimitEnable", [] { return sendTrajSmallArcLimitEnable(-1); }, 163, 32, {D(24, -1.0)}},
      dbl1(F(sendTrajRadiusRange1), 164),
      dbl1(F(sendTrajRadiusRange2), 165),
      dbl1(F(sendTrajRadiusRange3), 166),
      dbl1(F(sendTrajRadiusRange4), 167),
      dbl1(F(sendTrajSmallCircleVelocityLimit1), 168),
      dbl1(F(sendTrajSmallCircleVelocityLimit2), 169),
      dbl1(F(sendTrajSmallCircleVelocityLimit3), 170),
      dbl1(F(sendTrajSmallCircleVelocityLimit4), 171),
      dbl1(F(sendTrajSmallCircleAccLimit1), 172),
      dbl1(F(sendTrajSmallCircleAccLimit2), 173),
      dbl1(F(sendTrajSmallCircleAccLimit3), 174),
      dbl1(F(sendTrajSmallCircleAccLimit4), 175),
      dbl1(F(sendTrajSmallCircleJerkLimit1), 176),
      dbl1(F(sendTrajSmallCircleJerkLimit2), 177),
      dbl1(F(sendTrajSmallCircleJerkLimit3), 178),
      dbl1(F(sendTrajSmallCircleJerkLimit4), 179),
      dbl1(F(sendTrajSmallArcVelocityLimit1), 180),
      dbl1(F(sendTrajSmallArcVelocityLimit2), 181),
      dbl1(F(sendTrajSmallArcVelocityLimit3), 182),
      dbl1(F(sendTrajSmallArcVelocityLimit4), 183),
      dbl1(F(sendTrajSmallArcAccLimit1), 184),
      dbl1(F(sendTrajSmallArcAccLimit2), 185),
      dbl1(F(sendTrajSmallArcAccLimit3), 186),
      dbl1(F(sendTrajSmallArcAccLimit4), 187),
      dbl1(F(sendTrajSmallArcJerkLimit1), 188),
      dbl1(F(sendTrajSmallArcJerkLimit2), 189),
      dbl1(F(sendTrajSmallArcJerkLimit3), 190),
      dbl1(F(sendTrajSmallArcJerkLimit4), 191),
      dbl1(F(sendTrajBlendVelocityLimit), 192),
      dbl1(F(sendTrajArcRange1), 193),
      dbl1(F(sendTrajArcRange2), 194),
      dbl1(F(sendTrajArcRange3), 195),
      dbl1(F(sendTrajArcRange4), 196),
      dbl1(F(sendTrajCircleVelLimit1), 3032),
      dbl1(F(sendTrajCircleVelLimit2), 3033),
      dbl1(F(sendTrajCircleVelLimit3), 3034),
      dbl1(F(sendTrajCircleVelLimit4), 3035),
      // Pipe shapes
      int1(F(sendTrajPipeModule), 3000),
      dbl1(F(sendTrajPipeCircleRadius), 3001),
      dbl1(F(sendTrajPipeSquareLength), 3002),
      dbl1(F(sendTrajPipeSquareWidth), 3003),
      dbl1(F(sendTrajPipeSquareRadius), 3004),
      {"sendTrajPipeBlendVel", [] { return sendTrajPipeBlendVel(true); }, 3005, 24, {B(20, 1)}},
      dbl1(F(sendTrajPipeRunwayLength), 3006),
      dbl1(F(sendTrajPipeRunwayWidth), 3007),
      dbl1(F(sendTrajPipeRunwayRadius), 3008),
      dbl1(F(sendTrajPipeEllipseMajoraxis), 3010),
      dbl1(F(sendTrajPipeEllipseMinoraxis), 3011),
      // Coefficients, curves, RTCP, simulation, five-axis offsets
      dbl1(F(sendTrajCornerVelCoefficient), 3014),
      dbl1(F(sendTrajCircleVelCoefficient), 3015),
      {"sendTrajRtcpMode", [] { return sendTrajRtcpMode(1); }, 3016, 24, {I(20, 1)}},
      int1(F(sendTrajNurbsCurveEnable), 3018),
      int1(F(sendTrajSimulationEnable), 3024),
      int1(F(sendTrajCornerCurveEnable), 3025),
      dbl1(F(send5AxisBA_dx), 3036),
      dbl1(F(send5AxisBA_dy), 3037),
      dbl1(F(send5AxisBA_dz), 3038),
      dbl1(F(send5AxisBTOA_dx), 3040),
      dbl1(F(send5AxisBTOA_dy), 3041),
      dbl1(F(send5AxisBTOA_dz), 3042),
  };
  // clang-format on
}

// memcpy avoids an unaligned read through a cast pointer, and the bytes are read in the machine's
// own order. The caller must make sure that `at + 4` lies within `m`.
int32_t i32At(const Bytes& m, size_t at) {
  int32_t v;
  std::memcpy(&v, &m[at], 4);
  return v;
}
// Same as i32At for 8 bytes.
double f64At(const Bytes& m, size_t at) {
  double v;
  std::memcpy(&v, &m[at], 8);
  return v;
}

// Type, size, fields, and zero in every byte that is neither header nor a
// field. The serial number (16..20) is checked by the caller.
void expectMessage(const Row& row, const Bytes& m) {
  // Adds the row's name to every failure reported below, including the byte-by-byte zero checks.
  SCOPED_TRACE(row.name);
  // Guarantees the header reads below stay in bounds: type at 0..3, size at 8..15, serial at
  // 16..19.
  ASSERT_GE(m.size(), 24u);
  EXPECT_EQ(i32At(m, 0), row.type);
  long size;
  // The size field is copied as the 8 bytes at offset 8.
  std::memcpy(&size, &m[8], 8);
  EXPECT_EQ(size, row.size);
  // An assertion, not an expectation: the coverage loops below index up to m.size(), and the field
  // offsets were written against row.size.
  ASSERT_EQ(m.size(), static_cast<size_t>(row.size));
  std::vector<bool> covered(m.size(), false);
  // Marks the header as checked: the type, the size, and the serial number (checked by the
  // caller). Bytes 4..7 stay unmarked, so they must be zero.
  for (size_t i : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}) covered[i] = true;
  for (const Field& f : row.fields) {
    // A text covers exactly its characters. For T(20, "tool.tbl") that is bytes 20..27, so byte 28
    // must be zero.
    size_t width = f.kind == Field::I32   ? 4
                   : f.kind == Field::F64 ? 8
                   : f.kind == Field::U8  ? 1
                                          : f.text.size();
    // Stops before a field reaches past the message, which would otherwise read out of bounds.
    ASSERT_LE(f.offset + width, m.size());
    switch (f.kind) {
      case Field::I32:
        EXPECT_EQ(i32At(m, f.offset), static_cast<int32_t>(f.number)) << "at " << f.offset;
        break;
      // An exact comparison. The rows pass values straight through or divide by 60 into whole
      // numbers, as in 600/60 = 10.
      case Field::F64: EXPECT_EQ(f64At(m, f.offset), f.number) << "at " << f.offset; break;
      case Field::U8:
        EXPECT_EQ(m[f.offset], static_cast<unsigned char>(f.number)) << "at " << f.offset;
        break;
      case Field::TEXT:
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[f.offset]), width), f.text);
        break;
    }
    // Marked only after checking. Two fields that overlap would mark each other's bytes and hide a
    // stray value between them.
    for (size_t i = 0; i < width; i++) covered[f.offset + i] = true;
  }
  // Anything not listed must be zero. This catches a field written where none belongs, and a
  // message not cleared before filling.
  for (size_t i = 0; i < m.size(); i++) {
    if (!covered[i]) {
      EXPECT_EQ(m[i], 0) << "byte " << i;
    }
  }
}

// A link connected to a peer that plays the controller's side.
class SendTest : public LinkTest {
 protected:
  // Connects the link to a controller side whose status record has the
  // given trajectory mode and spindle speed.
  void connect(int trajMode = EMC_TRAJ_MODE_FREE, double spindleSpeed = -800.0) {
    // The status is published before emcTaskNmlGet, so the record is already in the status buffer
    // when the link attaches.
    writeConfig();
    auto status = linktest::blankStatus();
    status->motion.traj.mode = static_cast<EMC_TRAJ_MODE_ENUM>(trajMode);
    status->task.activeSettings[2] = spindleSpeed;
    publishStatus(*status);
    // An assertion in a helper only ends the helper. A failed connection still lets the test body
    // run, and its expectations then fail there.
    ASSERT_EQ(emcTaskNmlGet(), 0);
  }
  // Publishing alone changes only the buffer. updateStatus then copies the record into the link,
  // which is what the jog and spindle sends read under the link lock.
  void setStatus(int trajMode, double spindleSpeed) {
    auto status = linktest::blankStatus();
    status->motion.traj.mode = static_cast<EMC_TRAJ_MODE_ENUM>(trajMode);
    status->task.activeSettings[2] = spindleSpeed;
    publishStatus(*status);
    ASSERT_EQ(updateStatus(), 0);
  }
  // Sends through `call`, expects result 0 and exactly one message back.
  Bytes sendOne(const std::function<int()>& call) {
    // Expectations rather than assertions, so the helper returns an empty message on failure.
    // Callers check the size before reading any field.
    EXPECT_EQ(call(), 0);
    auto sent = drainCommands();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Bytes() : sent[0];
  }
};

// The send functions that must have a row: every one of the shape table,
// and every one an operation of the interface forwards to (the handler's
// forwarding table names it beside the operation, in interface order).
struct Required {
  // The function's name as written, and where it was listed, shown when its row is missing.
  const char* function;
  const char* why;
};
// Each SEND_* shape is redefined as SEND_NONE, whose `...` swallows the arguments after the name.
// Every table row thus becomes {"fn", "link/send_table.hh"}, and the table undefines the macros at
// its end. The FORWARD rows then add each forwarded function beside the operation that forwards to
// it.
const Required kRequired[] = {
#define SEND_NONE(fn, ...) {#fn, "link/send_table.hh"},
#define SEND_CONST SEND_NONE
#define SEND_VALUE SEND_NONE
#define SEND_TEXT SEND_NONE
#define SEND_AXIS SEND_NONE
#define SEND_AXIS_VALUE SEND_NONE
#define SEND_CHECKED_AXIS SEND_NONE
#define SEND_CHECKED_AXIS_VALUE SEND_NONE
#include "link/send_table.hh"
#define FORWARD(result, operation, log, fn, params, args) {#fn, #operation},
#define FORWARD_SERVICE(...)
#include "service/forward_table.hh"
#undef FORWARD
#undef FORWARD_SERVICE
};

// A send function added to the shape table or forwarded by an operation fails this test until
// allSends() gets a row for it.
TEST(SendRows, EverySendFunctionHasItsRow) {
  // Names are cut at '/'. For example, "sendAxisEnable/0" counts as sendAxisEnable. The 7-argument
  // tool offset row keeps its long name, while the plain "sendToolSetOffset" row covers the
  // function's name.
  std::set<std::string> functions;
  // "name/variant" rows call a function already listed.
  for (const Row& r : allSends()) functions.insert(r.name.substr(0, r.name.find('/')));
  for (const Required& r : kRequired) {
    // rfind with position 0 only matches at the start, so this is a prefix test for "send".
    const std::string fn = r.function;
    // What an operation forwards to that sends no command (unit conversion,
    // INI loading, the connection check) is tested with the link's state.
    if (fn.rfind("send", 0) != 0) continue;
    EXPECT_TRUE(functions.count(fn))
        << fn << " (" << r.why << ") has no row in allSends() of link/send_test.cc";
  }
}

// The whole table is queued before anything is read. It must stay within the command buffer's
// depth, which EstopPassesAFullQueueAndIsReadFirst measures at 512.
TEST_F(SendTest, EveryFunctionSendsItsMessage) {
  std::vector<Row> rows = allSends();
  connect();
  int lastSerial = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), 0) << r.name;
    // Each successful write must raise the kept serial number, so a row that returns 0 without
    // writing fails here.
    EXPECT_GT(emcCommandSerialNumber, lastSerial) << r.name;
    lastSerial = emcCommandSerialNumber;
  }
  std::vector<Bytes> sent = drainCommands();
  // Any refused row would shift every later message against its row, so the count is asserted
  // first.
  ASSERT_EQ(sent.size(), rows.size());
  int previous = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    expectMessage(rows[i], sent[i]);
    // The peer reads in write order, and each serial number is greater than the one before it.
    EXPECT_GT(i32At(sent[i], 16), previous) << rows[i].name;
    previous = i32At(sent[i], 16);
  }
  // The last serial read equals the one the link kept.
  EXPECT_EQ(previous, emcCommandSerialNumber);
}

// No command buffer in the configuration: send returns -1 before any write, the E-stop included.
TEST_F(SendTest, NothingIsSentWithoutACommandChannel) {
  writeConfig(Buffers{false, true, true, "RW"});
  auto status = linktest::blankStatus();
  publishStatus(*status);
  EXPECT_EQ(emcTaskNmlGet(), -1);
  ASSERT_EQ(checkStatus(), 1);  // status attached, commands impossible
  for (const Row& r : allSends()) EXPECT_EQ(r.call(), -1) << r.name;
  // Zero means writeCommand was never reached.
  EXPECT_EQ(emcCommandSerialNumber, 0);
}

// A command channel but no status buffer, so the link's status record stays absent.
TEST_F(SendTest, StatusReadersRefuseWithoutAStatusRecord) {
  writeConfig(Buffers{true, false, true, "RW"});
  EXPECT_EQ(emcTaskNmlGet(), -1);
  ASSERT_NE(linktest::commandChannel(), nullptr);
  ASSERT_EQ(checkStatus(), 0);
  // These read the status record while building (spindle speed, trajectory mode), so they refuse
  // without it.
  EXPECT_EQ(sendSpindleForward(), -1);
  EXPECT_EQ(sendSpindleReverse(), -1);
  EXPECT_EQ(sendJogStop(0), -1);
  EXPECT_EQ(sendJogCont(0, 60.0), -1);
  EXPECT_TRUE(drainCommands().empty());
  // The others still go out.
  EXPECT_EQ(sendJogIncr(0, 60.0, 1.0), 0);
  EXPECT_EQ(drainCommands().size(), 1u);
}

// Every function that checks its axis, tried at -1 and 9 (refused) and at 8 (sent).
TEST_F(SendTest, AxisOutsideZeroToEightIsRefused) {
  std::vector<std::pair<const char*, std::function<int(int)>>> checked = {
      {"sendJogStop", [](int a) { return sendJogStop(a); }},
      {"sendJogCont", [](int a) { return sendJogCont(a, 60.0); }},
      {"sendJogIncr", [](int a) { return sendJogIncr(a, 60.0, 1.0); }},
      {"sendJogAbs", [](int a) { return sendJogAbs(a, 60.0, 1.0); }},
      {"sendAxisDefaultAcc", [](int a) { return sendAxisDefaultAcc(a, 1.0); }},
      {"sendAxisDefaultDec", [](int a) { return sendAxisDefaultDec(a, 1.0); }},
      {"sendAxisHomingParams",
       [](int a) { return sendAxisHomingParams(a, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1); }},
      {"sendAxisDelayCal", [](int a) { return sendAxisDelayCal(a); }},
  };
  // A braced list of function names deduces one pointer type, so each entry must take (int,
  // double).
  for (auto fn : {sendJogAcceleration,
                  sendAxisJogVelocity,
                  sendAxisJogDef,
                  sendAxisMinPositionLimit,
                  sendAxisMaxPositionLimit,
                  sendAxisSecondMinPositionLimit,
                  sendAxisSecondMaxPositionLimit,
                  sendAxisFerror,
                  sendAxisMinFerror,
                  sendAxisMaxVelocity,
                  sendAxisDefaultVelocity,
                  sendAxisMaxAcc,
                  sendAxisMaxAccTime,
                  sendAxisMaxJerk1,
                  sendAxisMaxJerk2,
                  sendAxisMaxJerk3,
                  sendAxisMaxJerk4,
                  sendAxisPauseAcc,
                  sendAxisPauseJerk,
                  sendAxisG00Velocity,
                  sendAxisG00Acceleration,
                  sendAxisG00JerkUp,
                  sendAxisG00JerkDown}) {
    checked.push_back({"axis, double", [fn](int a) { return fn(a, 1.0); }});
  }
  for (auto fn : {sendAxisEnableVelS, sendAxisLimitTrigger, sendAxisSoftlimitEnable}) {
    checked.push_back({"axis, int", [fn](int a) { return fn(a, 1); }});
  }
  // That is 8 listed above, plus 23 taking (int, double), plus 3 taking (int, int). A function
  // dropped from either loop changes this count.
  ASSERT_EQ(checked.size(), 34u);

  connect();
  for (auto& [name, call] : checked) {
    // -1 and 9 are the nearest values outside 0..8.
    EXPECT_EQ(call(-1), -1) << name;
    EXPECT_EQ(call(9), -1) << name;
  }
  EXPECT_TRUE(drainCommands().empty());
  // The refusal comes before send, so no write happens and the serial number stays at its starting
  // 0.
  EXPECT_EQ(emcCommandSerialNumber, 0);
  // 8 is the highest axis accepted, so each of the 34 must send exactly one message.
  for (auto& [name, call] : checked) EXPECT_EQ(call(8), 0) << name;
  EXPECT_EQ(drainCommands().size(), checked.size());
}

// 254 characters plus the zero fill a char[255] field. 255 characters have no room for the zero,
// and cutting the text would send a different path or MDI line.
TEST_F(SendTest, TextsOver254CharactersAreRefusedNotCut) {
  connect();
  const std::string fits(254, 'p');
  const std::string tooLong(255, 'q');
  struct Text {
    const char* name;
    std::function<int(const char*)> call;
    size_t offset;
  };
  std::vector<Text> texts = {
      {"sendProgramOpen", [](const char* t) { return sendProgramOpen(t); }, 20},
      {"sendMdiCmd", [](const char* t) { return sendMdiCmd(t); }, 20},
      {"sendLoadToolTable", [](const char* t) { return sendLoadToolTable(t); }, 20},
      {"sendAxisLoadComp", [](const char* t) { return sendAxisLoadComp(0, t, 1); }, 24},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.call(tooLong.c_str()), -1);
    // 300 characters exceeds the 255 that textFits scans, so the scan stops early and the text is
    // still refused.
    EXPECT_EQ(t.call(std::string(300, 'r').c_str()), -1);
    EXPECT_TRUE(drainCommands().empty());
    Bytes m = sendOne([&] { return t.call(fits.c_str()); });
    // The whole field, including its terminating byte, must lie within the message.
    ASSERT_GE(m.size(), t.offset + 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[t.offset]), 254), fits);
    // The byte after the 254 characters is the field's zero, left there by clearing the message.
    EXPECT_EQ(m[t.offset + 254], 0);
  }
}

// The configuration gives the link read-only access to the command buffer, so every write fails.
TEST_F(SendTest, AFailedWriteReturnsMinusOneAndKeepsTheSerialNumber) {
  writeConfig(Buffers{true, true, true, "R"});  // the link may not write commands
  publishStatus(*linktest::blankStatus());
  ASSERT_EQ(emcTaskNmlGet(), 0);
  // Set to nonzero so a change is visible. writeCommand returns before updating the serial when
  // the write fails.
  emcCommandSerialNumber = 77;
  EXPECT_EQ(sendEstop(), -1);
  // The jog goes through sendJog's own write path and the accuracy setting through send's, while
  // the E-stop is urgent.
  EXPECT_EQ(sendJogCont(0, 60.0), -1);
  EXPECT_EQ(sendTrajAccuracy(0.1), -1);
  EXPECT_EQ(emcCommandSerialNumber, 77);
}

// A controller that stops reading: ordinary commands fill the queue and
// are then refused, an E-stop is not, and it is read before every command
// queued before it.
TEST_F(SendTest, EstopPassesAFullQueueAndIsReadFirst) {
  // Not in teleop, so each sendJogStop(1) queues an EMC_AXIS_ABORT (type 120). The limit of 1000
  // stops the loop if the buffer never fills.
  connect();
  int queued = 0;
  while (queued < 1000 && sendJogStop(1) == 0) ++queued;
  ASSERT_EQ(queued, 512);  // the test buffer's depth
  // The queue is full, so an ordinary command is refused.
  EXPECT_EQ(sendDriveEnable(), -1);
  // The E-stop is written urgent and is accepted into the full queue.
  ASSERT_EQ(sendEstop(), 0);
  const int estopSerial = emcCommandSerialNumber;
  std::vector<Bytes> read = drainCommands();
  // 512 jog stops plus the E-stop. The refused drive enable is absent.
  ASSERT_EQ(read.size(), 513u);
  // Sent last but read first: the urgent write goes ahead of everything queued.
  expectMessage({"sendEstop", nullptr, 505, 24, {I(20, 1)}}, read[0]);
  EXPECT_EQ(i32At(read[0], 16), estopSerial);
  for (size_t i = 1; i < read.size(); i++) {
    ASSERT_EQ(i32At(read[i], 0), 120) << i;
    // Every queued jog stop was numbered before the E-stop.
    EXPECT_LT(i32At(read[i], 16), estopSerial) << i;
  }
}

// fitsInt takes only values strictly between -2147483649 and 2147483648. NaN fails both
// comparisons and is refused.
TEST_F(SendTest, DefaultAccAndDecRefuseValuesWithoutAnInt) {
  connect();
  const double nan = std::nan("");
  for (double bad : {nan, 2147483648.0, -2147483649.0, HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(sendAxisDefaultAcc(0, bad), -1) << bad;
    EXPECT_EQ(sendAxisDefaultDec(0, bad), -1) << bad;
  }
  EXPECT_TRUE(drainCommands().empty());
  struct Case {
    double in;
    int out;
  };
  for (Case c :
       {Case{2147483647.9, INT_MAX}, Case{-2147483648.9, INT_MIN}, Case{-2.9, -2}, Case{0.5, 0}}) {
    Bytes acc = sendOne([&] { return sendAxisDefaultAcc(0, c.in); });
    Bytes dec = sendOne([&] { return sendAxisDefaultDec(0, c.in); });
    // A failed send has already been reported by sendOne, and an empty message has no field to
    // read.
    if (acc.size() < 28 || dec.size() < 28) continue;
    EXPECT_EQ(i32At(acc, 24), c.out) << c.in;
    EXPECT_EQ(i32At(dec, 24), c.out) << c.in;
  }
}

// Feed and spindle overrides are only raised to 0, with no upper limit. The rapid override is held
// within 0..1.
TEST_F(SendTest, OverridesAreLimited) {
  connect();
  struct Case {
    std::function<int()> call;
    double scale;
  };
  const double nan = std::nan("");
  std::vector<Case> cases = {
      {[] { return sendFeedOverride(-0.5); }, 0.0},
      {[] { return sendFeedOverride(2.5); }, 2.5},
      {[] { return sendSpindleOverride(-1.0); }, 0.0},
      {[] { return sendSpindleOverride(3.0); }, 3.0},
      {[] { return sendRapidOverride(1.7); }, 1.0},
      {[] { return sendRapidOverride(-0.1); }, 0.0},
      {[] { return sendRapidOverride(0.25); }, 0.25},
      {[=] { return sendRapidOverride(nan); }, nan},
      {[=] { return sendFeedOverride(nan); }, nan},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Bytes m = sendOne(cases[i].call);
    if (m.size() < 32) continue;
    double sent = f64At(m, 24);
    // NaN never equals itself, so it is matched with isnan instead of EXPECT_EQ.
    if (std::isnan(cases[i].scale)) {
      EXPECT_TRUE(std::isnan(sent)) << "case " << i;
    } else {
      EXPECT_EQ(sent, cases[i].scale) << "case " << i;
    }
  }
}

TEST_F(SendTest, SpindleSpeedComesFromTheStatusRecord) {
  // Starts with a zero speed. Each case then publishes its own speed.
  connect(EMC_TRAJ_MODE_FREE, 0.0);
  struct Case {
    double setting, forward;
  };
  // A zero setting falls back to 500. Otherwise the magnitude of the setting is used, so -800
  // gives 800, and reverse negates it.
  for (Case c : {Case{0.0, 500.0}, Case{-800.0, 800.0}, Case{1200.0, 1200.0}}) {
    setStatus(EMC_TRAJ_MODE_FREE, c.setting);
    Bytes fwd = sendOne(sendSpindleForward);
    Bytes rev = sendOne(sendSpindleReverse);
    if (fwd.size() < 48 || rev.size() < 48) continue;
    EXPECT_EQ(f64At(fwd, 24), c.forward) << c.setting;
    EXPECT_EQ(f64At(rev, 24), -c.forward) << c.setting;
  }
}

TEST_F(SendTest, JogPolarityBeforeAndAfterAnIniFile) {
  connect();
  // Without an INI file, every axis has polarity 0, so every axis jog speed is inverted.
  for (int axis = 0; axis < 9; axis++) EXPECT_EQ(jogPolarity(axis), 0);
  Bytes before = sendOne([] { return sendJogCont(0, 600.0); });
  std::string ini =
      writeFile("jog.ini", "[AXIS_0]\nJOGGING_POLARITY = 1\n[AXIS_1]\nJOGGING_POLARITY = 0\n");
  ASSERT_EQ(iniLoad(ini.c_str()), 0);
  Bytes after = sendOne([] { return sendJogCont(0, 600.0); });
  Bytes incr = sendOne([] { return sendJogIncr(1, 60.0, 0.5); });   // axis 1 still inverts
  Bytes abs = sendOne([] { return sendJogAbs(2, -120.0, -3.0); });  // missing key: keeps sign
  ASSERT_EQ(before.size(), 32u);
  ASSERT_EQ(after.size(), 32u);
  ASSERT_EQ(incr.size(), 40u);
  ASSERT_EQ(abs.size(), 40u);
  // 600 per minute is 10 per second, inverted by polarity 0.
  EXPECT_EQ(f64At(before, 24), -10.0);
  // Axis 0 now has polarity 1, so the sign is kept.
  EXPECT_EQ(f64At(after, 24), 10.0);
  EXPECT_EQ(f64At(incr, 24), 0.5);  // the increment is never inverted
  EXPECT_EQ(f64At(incr, 32), -1.0);
  EXPECT_EQ(f64At(abs, 24), -3.0);
  // After loading, axis 2 without the key has a nonzero polarity, so -120 gives -2, not 2.
  EXPECT_EQ(f64At(abs, 32), -2.0);
}

TEST_F(SendTest, TeleoperationJogsSendAVector) {
  // In teleop mode, sendJogCont and sendJogStop send a teleop vector (type 231, 96 bytes) instead
  // of an axis message.
  connect(EMC_TRAJ_MODE_TELEOP);
  // Polarity does not apply to the vector.
  std::string ini = writeFile("jog.ini", "[AXIS_2]\nJOGGING_POLARITY = 0\n");
  ASSERT_EQ(iniLoad(ini.c_str()), 0);
  // Offsets of the vector's six components. Axes 6..8 set none of them, so their message must be
  // all zero past the header.
  const size_t component[6] = {24, 32, 40, 48, 56, 64};  // tran x y z, a b c
  for (int axis = 0; axis < 9; axis++) {
    Row row{"sendJogCont teleop", nullptr, 231, 96, {}};
    if (axis < 6) row.fields.push_back(D(component[axis], 2.0));
    // 120/60 = 2.0 with its sign kept, even on axis 2, whose polarity is 0.
    expectMessage(row, sendOne([=] { return sendJogCont(axis, 120.0); }));
  }
  expectMessage({"sendJogStop teleop", nullptr, 231, 96, {}},
                sendOne([] { return sendJogStop(4); }));
  // Incremental and absolute jogs have no teleoperation form.
  expectMessage({"sendJogIncr teleop", nullptr, 125, 40, {I(20, 2), D(24, 0.5), D(32, -1.0)}},
                sendOne([] { return sendJogIncr(2, 60.0, 0.5); }));
  // Leaving teleoperation brings the axis messages back.
  setStatus(EMC_TRAJ_MODE_COORD, 0.0);
  expectMessage({"sendJogStop coord", nullptr, 120, 24, {I(20, 4)}},
                sendOne([] { return sendJogStop(4); }));
}

}  // namespace

namespace {

// Worker threads sending at once while another refreshes the status: every
// message arrives whole, each with its own serial number.
TEST(SerialNumbers, NewerAcrossTheWrap) {
  // Traced through newerSerial. {1, INT_MAX}: the difference -2147483646 is below -INT_MAX/2, so
  // INT_MAX is added, giving 1, which is newer. {1, INT_MAX/2 - 10}: -1073741812 is within the
  // half range and negative, so it is not newer. A zero `b` always loses.
  struct Row {
    int a, b;
    bool newer;
  } rows[] = {
      {1, 0, true},           {5, 4, true},
      {4, 5, false},          {7, 7, false},
      {1, INT_MAX, true},     {INT_MAX, 1, false},
      {3, INT_MAX - 2, true}, {INT_MAX - 2, 3, false},
      {INT_MAX / 2, 1, true}, {1, INT_MAX / 2 - 10, false},
  };
  for (const Row& r : rows) EXPECT_EQ(newerSerial(r.a, r.b), r.newer) << r.a << " vs " << r.b;
}

// Eight workers send 20 messages each. Odd workers send continuous jogs on their own axis (type
// 124, not teleop), even workers send max velocities (type 116). The 160 messages fit in the
// buffer's depth of 512.
TEST_F(SendTest, ConcurrentSendsEachArriveWhole) {
  connect();
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; i++) {
        int r = t % 2 ? sendJogCont(t, 60.0 * (i + 1)) : sendAxisMaxVelocity(t, i + 0.5);
        if (r != 0) failures++;
      }
    });
  }
  // Refreshes the status while the workers build messages under the same lock. The record is
  // republished unchanged, so the speed stays at -800.
  threads.emplace_back([&failures] {
    for (int i = 0; i < kEach; i++) {
      if (updateStatus() != 0) failures++;
      // emcStatus may only be read under the link lock.
      LinkLock lock;
      if (emcStatus->task.activeSettings[2] != -800.0) failures++;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::vector<Bytes> sent = drainCommands();
  // None of the 160 messages may be lost.
  ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kEach));
  std::set<int> serials;
  for (const Bytes& m : sent) {
    int type = i32At(m, 0);
    EXPECT_TRUE(type == 124 || type == 116) << type;
    EXPECT_EQ(m.size(), 32u);
    serials.insert(i32At(m, 16));
  }
  // Writes end in any order, but each message carries its own serial number.
  EXPECT_EQ(serials.size(), sent.size());
  // writeCommand keeps only a newer serial, so the kept one is the highest sent, whichever write
  // ended last.
  EXPECT_EQ(*serials.rbegin(), emcCommandSerialNumber);
}

}  // namespace
