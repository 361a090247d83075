// The records and enumerations: wire sizes and bytes, lenient reading,
// nesting limit and text form.
#include "test_support.hh"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace rpc_test;
using apache::thrift::protocol::TProtocolException;

// Reads one record from a copy of `wire`, starting from `r` so a test can see which fields the
// read leaves untouched; every byte, the stop byte too, must be consumed.
template <class Record>
Record decode(const std::string& wire, Record r = Record()) {
  // COPY gives the buffer its own bytes, so the cast away from const never lets it write into
  // `wire`.
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      (uint8_t*)wire.data(), (uint32_t)wire.size(), apache::thrift::transport::TMemoryBuffer::COPY);
  r.read(binary(buf).get());
  EXPECT_EQ(buf->available_read(), 0u);
  return r;
}

template <class Record>
std::string text(const Record& r) {
  std::ostringstream out;
  out << r;
  return out.str();
}

template <class Record>
size_t defaultSize() {
  return encode(Record()).size();
}

// The sizes of the interface's records on the wire, as clients built on
// Engine.thrift send and expect them: a change here is a change of the
// interface. A record made of others is checked as the sum of its fields
// (3 bytes of field header each, 1 byte to end the record).
TEST(Records, DefaultWireSizes) {
  // Three empty strings at 3 + 4 bytes (header, length) each, plus the stop byte: 22.
  EXPECT_EQ(defaultSize<Th_errorMessage>(), 22u);
  // Three doubles at 3 + 8 bytes each, plus the stop byte: 34.
  EXPECT_EQ(defaultSize<Th_PmCartesian>(), 34u);
  // Nested tran (3 + 34) and six doubles (6 × 11), plus the stop byte: 104.
  EXPECT_EQ(defaultSize<Th_EmcPose>(), 104u);
  EXPECT_EQ(defaultSize<Th_EMC_TRAJ_STAT>(), 789u);
  EXPECT_EQ(defaultSize<Th_EMC_AXIS_STAT>(), 255u);
  EXPECT_EQ(defaultSize<Th_EMC_SPINDLE_STAT>(), 54u);
  EXPECT_EQ(defaultSize<ST_activeGCodes>(), 113u);
  EXPECT_EQ(defaultSize<ST_activeMCodes>(), 71u);
  EXPECT_EQ(defaultSize<ST_activeSettings>(), 34u);
  EXPECT_EQ(defaultSize<Th_EMC_TASK_STAT>(), 787u);
  EXPECT_EQ(defaultSize<Th_EMC_AXIS_STAT_ALL>(), 9 * (3 + defaultSize<Th_EMC_AXIS_STAT>()) + 1);
  EXPECT_EQ(defaultSize<ST_synch_dis>(), 449u);
  EXPECT_EQ(defaultSize<ST_synch_dos>(), 449u);
  EXPECT_EQ(defaultSize<ST_analog_inputs>(), 705u);
  EXPECT_EQ(defaultSize<ST_analog_outputs>(), 705u);
  EXPECT_EQ(defaultSize<Th_EMC_MOTION_STAT>(), 5524u);
  // Works out as (3 + 787) + (3 + 5524) + 1: task and motion under their field headers, then the
  // stop byte.
  EXPECT_EQ(defaultSize<Th_EMC_STAT>(), 6318u);
}

TEST(Records, StringsAddTheirBytes) {
  Th_errorMessage e;
  e.operator_text_string = std::string(40, 'x');
  // The empty string's length prefix is already counted, so only the 40 payload bytes add.
  EXPECT_EQ(encode(e).size(), defaultSize<Th_errorMessage>() + 40);

  Th_EMC_TASK_STAT t;
  t.file = std::string(20, 'f');
  t.command = "G0 X1";
  t.CNC_Version = "1.2.3.4";
  EXPECT_EQ(encode(t).size(), defaultSize<Th_EMC_TASK_STAT>() + 20 + 5 + 7);

  Th_EMC_STAT s;
  s.task.file = "a.ngc";
  // Nested records carry no length of their own, so the 5 bytes add once to the outer total.
  EXPECT_EQ(encode(s).size(), defaultSize<Th_EMC_STAT>() + 5);
}

TEST(Records, WireBytes) {
  std::string point = encode(Th_PmCartesian());
  std::string expected;
  // Type byte 4 (double), the field id as a big-endian 16-bit number, then the 8 bytes of 0.0.
  for (int id = 1; id <= 3; ++id) expected += bytes({4, 0, id, 0, 0, 0, 0, 0, 0, 0, 0});
  expected += bytes({0});
  EXPECT_EQ(hex(point), hex(expected));

  ST_synch_dis dis;
  dis.__set_synch_di1(5);
  EXPECT_FALSE(dis.__isset.synch_di1);  // setters leave the flags alone
  std::string w = encode(dis);
  EXPECT_EQ(hex(w.substr(0, 7)), "08 00 01 00 00 00 05");
  // Each i32 field takes 7 bytes, so field 10 starts at 9 × 7 = 63.
  EXPECT_EQ(hex(w.substr(9 * 7, 3)), "08 00 0a");  // synch_di10

  std::string a = encode(ST_analog_inputs());
  // Double fields take 11 bytes, so field 64 (0x40) starts at 63 × 11 = 693.
  EXPECT_EQ(hex(a.substr(63 * 11, 3)), "04 00 40");  // analog_input64

  // Field 37 of the trajectory status is the pose pos_cmd, then the double progress_all.
  std::string traj = encode(Th_EMC_TRAJ_STAT());
  // Going back past the stop byte, the 11-byte double field and the 104-byte pose body lands on
  // the pose's header: type 0x0c (struct), id 0x25 = 37.
  EXPECT_EQ(hex(traj.substr(traj.size() - 1 - 11 - 104 - 3, 3)), "0c 00 25");
  EXPECT_EQ(hex(traj.substr(traj.size() - 12, 3)), "04 00 26");
}

TEST(Records, ByteFieldsAreSigned) {
  Th_EMC_AXIS_STAT axis;
  // 200 does not fit in int8_t; the cast gives -56, written as the byte 0xc8.
  axis.homed = static_cast<int8_t>(200);
  std::string w = encode(axis);
  // axisType(1+3) + 11 doubles, then inpos(13), homing(14), homed(15).
  size_t homed = (3 + 1) + 11 * (3 + 8) + 2 * (3 + 1);
  EXPECT_EQ(hex(w.substr(homed, 4)), "03 00 0f c8");
  EXPECT_EQ(decode<Th_EMC_AXIS_STAT>(w).homed, -56);
}

TEST(Records, ReadingIsLenient) {
  // Field 1 as a double (wrong type), an unknown field 99 holding a struct,
  // field 0, then field 3 as it should be, and field 2 twice.
  std::string wire =
      bytes({4, 0, 1, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 12, 0, 99, 8, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0,
             0, 0, 7, 8,    0,    3, 0, 0, 0, 3, 8, 0,  2, 0,  0, 0, 1, 8, 0, 2, 0, 0, 0, 2, 0});
  // Field 1 arrives as a double, not its expected type, so it is skipped and the 11 set here
  // survives unflagged; field 99 and field 0 are skipped as well, and of the two field 2 values
  // the later one is kept.
  ST_activeGCodes before;
  before.activeGCode1 = 11;
  ST_activeGCodes g = decode(wire, before);
  EXPECT_EQ(g.activeGCode1, 11);
  EXPECT_FALSE(g.__isset.activeGCode1);
  EXPECT_EQ(g.activeGCode2, 2);
  EXPECT_EQ(g.activeGCode3, 3);
  EXPECT_TRUE(g.__isset.activeGCode2 && g.__isset.activeGCode3);
  EXPECT_FALSE(g.__isset.activeGCode4);

  // An enumeration field takes any number.
  Th_EMC_TASK_STAT t = decode<Th_EMC_TASK_STAT>(bytes({8, 0, 3, 0, 0, 0, 6, 0}));
  // 6 has no name in the map, yet is stored as read.
  EXPECT_EQ(t.execState, 6);
  EXPECT_TRUE(t.__isset.execState);
}

TEST(Records, RoundTrip) {
  Th_EMC_STAT s;
  s.task.mode = Th_EMC_TASK_MODE_ENUM::Th_EMC_TASK_MODE_MDI;
  s.task.CNC_Version = "v9";
  s.motion.traj.pos_cmd.tran.z = -2.5;
  s.motion.axis.axis9.lag_delaytime = 0.125;
  s.motion.analog_outputs.analog_output64 = 1e-7;
  s.motion.synch_dos.synch_do64 = -1;
  Th_EMC_STAT back = decode<Th_EMC_STAT>(encode(s));
  // Equal encodings cover every field at every depth, the string and the values set deep in nested
  // records included.
  EXPECT_EQ(encode(back), encode(s));
  EXPECT_TRUE(back.__isset.task && back.motion.axis.__isset.axis9);
}

TEST(Records, NestingLimitIs64) {
  // Raises the depth depth − 1 times first, so reading the point itself is nesting level `depth`.
  auto depthRead = [](int depth) {
    std::string wire = encode(Th_PmCartesian());
    auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        (uint8_t*)wire.data(), (uint32_t)wire.size(),
        apache::thrift::transport::TMemoryBuffer::COPY);
    auto p = binary(buf);
    for (int i = 1; i < depth; ++i) p->incrementInputRecursionDepth();
    Th_PmCartesian point;
    point.read(p.get());
  };
  EXPECT_NO_THROW(depthRead(64));
  // Level 64 reads; level 65 must throw DEPTH_LIMIT.
  try {
    depthRead(65);
    FAIL() << "no DEPTH_LIMIT";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
}

TEST(Records, TextForm) {
  EXPECT_EQ(text(Th_EmcPose()),
            "Th_EmcPose(tran=Th_PmCartesian(x=0, y=0, z=0), a=0, b=0, c=0, u=0, v=0, w=0)");
  EXPECT_EQ(text(ST_activeSettings()),
            "ST_activeSettings(activeSetting1=0, activeSetting2=0, activeSetting3=0)");
  EXPECT_EQ(text(Th_errorMessage()),
            "Th_errorMessage(error_string=, operator_text_string=, operator_display_string=)");

  Th_PmCartesian p;
  p.x = 0.1;
  p.y = 25.4;
  p.z = 1e20;
  // Doubles print with 17 significant digits, so 0.1 and 25.4 show their binary rounding, and 1e20
  // prints in exponent form.
  EXPECT_EQ(text(p), "Th_PmCartesian(x=0.10000000000000001, y=25.399999999999999, z=1e+20)");

  Th_EMC_AXIS_STAT axis;
  axis.homed = 1;
  axis.axisType = 'A';
  std::string a = text(axis);
  // rfind(prefix, 0) == 0 tests for a prefix; the one-byte axisType prints as the character A, not
  // as a number.
  EXPECT_EQ(a.rfind("Th_EMC_AXIS_STAT(axisType=A, ", 0), 0u) << a;
  EXPECT_NE(a.find(std::string("homed=\x01, ")), std::string::npos);
  // The length 10 keeps the NUL inside the string; a plain literal would end at it.
  EXPECT_NE(a.find(std::string("homing=\0, ", 10)), std::string::npos);

  Th_EMC_TASK_STAT t;
  t.state = Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_RESET;
  t.execState = static_cast<Th_EMC_TASK_EXEC_ENUM::type>(6);
  std::string s = text(t);
  // mode 0 has no name and prints as a number, RESET prints by name, and the unnamed 6 as 6.
  EXPECT_EQ(s.rfind("Th_EMC_TASK_STAT(mode=0, state=Th_EMC_TASK_STATE_RESET, execState=6, ", 0), 0u)
      << s;

  std::string stat = text(Th_EMC_STAT());
  EXPECT_EQ(stat.rfind("Th_EMC_STAT(task=Th_EMC_TASK_STAT(mode=0, ", 0), 0u);
  // The last field closes the inner record and then Th_EMC_STAT, hence two parentheses.
  std::string tail = ", debug=0, lookbackend=0, regression_resume=0, autoBreakPointFlag=0))";
  ASSERT_GT(stat.size(), tail.size());
  EXPECT_EQ(stat.substr(stat.size() - tail.size()), tail);
}

TEST(Enumerations, NamesAndMaps) {
  std::ostringstream out;
  out << Th_EMC_TASK_EXEC_ENUM::Th_EMC_TASK_EXEC_WAITING_FOR_MOTION_AND_IO << ' '
      << static_cast<Th_EMC_TRAJ_MODE_ENUM::type>(0) << ' '
      << static_cast<Th_EMC_TASK_MODE_ENUM::type>(-1);
  EXPECT_EQ(out.str(), "Th_EMC_TASK_EXEC_WAITING_FOR_MOTION_AND_IO 0 -1");
  EXPECT_EQ(_Th_EMC_TASK_MODE_ENUM_VALUES_TO_NAMES.size(), 3u);
  EXPECT_EQ(_Th_EMC_TASK_STATE_ENUM_VALUES_TO_NAMES.size(), 5u);
  EXPECT_EQ(_Th_EMC_TASK_EXEC_ENUM_VALUES_TO_NAMES.size(), 9u);
  EXPECT_EQ(_Th_EMC_TASK_INTERP_ENUM_VALUES_TO_NAMES.size(), 4u);
  EXPECT_EQ(_Th_EMC_TRAJ_MODE_ENUM_VALUES_TO_NAMES.size(), 3u);
  // The maps hold named values only, so the unnamed 6 is absent.
  EXPECT_EQ(_Th_EMC_TASK_EXEC_ENUM_VALUES_TO_NAMES.count(6), 0u);
}

}  // namespace
