// The message set without a buffer: each class's coding order and layout as
// a recording coder sees it, every type number, the error format function,
// and coding through the real coder.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/clear_message.hh"
#include "msg/emc_nml.hh"
#include "msg/emcglb.hh"
#include "nml/field_visitor.hh"

namespace {

// ---------------------------------------------------------------------------
// A coder that codes nothing and logs each call as "kind@offset" (arrays and
// texts as "kind[count]@offset"), the offset counted from the message start.

class RecordingCms : public CmsFieldVisitor {
 public:
  // Offsets are measured from `message`, so pass the start of the same object whose update or
  // format call is recorded; otherwise the offsets mean nothing.
  explicit RecordingCms(const void* message) : base_(static_cast<const unsigned char*>(message)) {}

  // One visited field: its byte offset from the message start and the number of bytes it covers.
  // The tests use these to check that coding stays in bounds.
  struct Call {
    long offset;
    long length;
  };
  std::vector<Call> calls;

  std::string trace() const { return trace_; }

 private:
  // Called once per coded field. It records the range and appends the kind name, the count for
  // arrays, and the offset; a plain double 24 bytes in becomes "double@24".
  void visit(const CmsField& f) override {
    // f.kind picks the name by position, so this order follows the field-kind numbering.
    static const char* const kNames[] = {"bool", "uchar", "int", "uint", "double", "cart", "char"};
    long offset = static_cast<const unsigned char*>(f.data) - base_;
    calls.push_back({offset, static_cast<long>(f.bytes())});
    // A space separates entries and none comes before the first, so a message that codes nothing
    // yields an empty trace.
    if (!trace_.empty()) trace_ += ' ';
    trace_ += kNames[f.kind];
    // Arrays show their count even when it is one, which is how an enumeration coded as an array
    // of one appears as int[1].
    if (f.array) trace_ += "[" + std::to_string(f.count) + "]";
    trace_ += "@" + std::to_string(offset);
  }

  const unsigned char* base_;
  std::string trace_;
};

// Expected traces, built from the controller's offsets.
std::string at(const char* kind, long offset) {
  return std::string(kind) + "@" + std::to_string(offset);
}
std::string arr(const char* kind, int count, long offset) {
  return std::string(kind) + "[" + std::to_string(count) + "]@" + std::to_string(offset);
}
// Empty parts are skipped so that no stray spaces appear. run relies on this, since its
// accumulator starts empty.
std::string seq(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}
// Gives `count` entries of one kind, `step` bytes apart: run("int", 124, 3, 4) gives int@124
// int@128 int@132.
std::string run(const char* kind, long offset, int count, int step) {
  std::string s;
  for (int i = 0; i < count; ++i) s = seq({s, at(kind, offset + i * step)});
  return s;
}
std::string doubles(long offset, int count) { return run("double", offset, count, 8); }
// A pose is coded as nine consecutive doubles, 72 bytes in all.
std::string pose(long offset) { return doubles(offset, 9); }

// Status records, each at `b` from the start of the coded message.
std::string task(long b) {
  // Offsets are relative to b, so task(0) checks EMC_TASK_STAT alone and task(104) checks it
  // inside EMC_STAT. The order is coding order: the poses precede g5x_index at 728, and
  // input_timeout (138) and rotation_xy (808) come last. file's 256 bytes from 139 end at 394,
  // where command starts, so that byte is coded twice.
  return seq({at("uint", b + 104), arr("int", 1, b + 108), arr("int", 1, b + 112),
              arr("int", 1, b + 116), arr("int", 1, b + 120), run("int", b + 124, 3, 4),
              arr("char", 256, b + 139), arr("char", 256, b + 394), pose(b + 656), pose(b + 736),
              pose(b + 816), at("int", b + 728), arr("int", 16, b + 888), arr("int", 10, b + 952),
              arr("double", 3, b + 992), at("int", b + 1016), at("int", b + 1020),
              at("bool", b + 138), at("double", b + 808)});
}
// The gaps in the offsets are the skipped fields: n_number at 160, rapid_scale and spindle_scale
// at 176 and 184, and pos_cmd from 336 to 407.
std::string traj(long b) {
  return seq({doubles(b + 104, 3), at("int", b + 128), at("int", b + 132), arr("int", 1, b + 136),
              at("bool", b + 140), at("bool", b + 141), at("int", b + 144), at("int", b + 148),
              at("bool", b + 152), at("int", b + 156), at("bool", b + 164), at("double", b + 168),
              pose(b + 192), pose(b + 264), doubles(b + 408, 4), pose(b + 440), at("bool", b + 512),
              at("bool", b + 513), run("int", b + 516, 3, 4)});
}
// The int at 104 is the axis number coded by the base. Then come axisType at 108, eleven doubles
// from 112 and ten one-byte flags from 200.
std::string axis(long b) {
  return seq({at("int", b + 104), at("uchar", b + 108), doubles(b + 112, 11),
              run("uchar", b + 200, 10, 1)});
}
std::string spindle(long b) { return seq({at("double", b + 104), run("int", b + 112, 6, 4)}); }
// Eight axis records of 272 bytes start at 744. debug at 4864 is coded before spindle at 3192,
// which lies after the ninth axis (744 + 9 × 272 = 3192).
std::string motion(long b) {
  std::string s = seq({at("uint", b + 104), traj(b + 112)});
  for (int i = 0; i < 8; ++i) s = seq({s, axis(b + 744 + 272 * i)});
  return seq({s, at("int", b + 4864), spindle(b + 3192)});
}
// Each of the 56 entries is 112 bytes long and the first starts at 112. orientation, at entry
// offset 104, is not in the trace.
std::string tool(long b) {
  std::string s = seq({at("int", b + 104), at("int", b + 108)});
  for (int i = 0; i < 56; ++i) {
    long e = b + 112 + 112 * i;
    s = seq({s, at("int", e), pose(e + 8), doubles(e + 80, 3)});
  }
  return s;
}
// The sub-records start at 136 (tool), 6520 (coolant), 6632 (aux) and 6744 (lube), where 6520 =
// 136 + 112 + 56 × 112. Their fields begin 104 bytes past each start, and no heartbeat of theirs
// is coded.
std::string io(long b) {
  return seq({at("uint", b + 104), at("double", b + 112), at("int", b + 120), tool(b + 136),
              run("int", b + 6520 + 104, 2, 4), at("int", b + 6632 + 104),
              run("int", b + 6744 + 104, 2, 4)});
}
// Absolute offsets in EMC_STAT: task at 104, motion at 1208, io at 6128, and the final debug at
// 12984, which ends 8 bytes short of the 12992-byte record.
std::string stat() { return seq({task(104), motion(1208), io(6128), at("int", 12984)}); }

// There are ten records of 304 bytes starting at 24, each coded out of memory order. After them
// come two runs of ten cart values, 24 bytes apart, from 3064 (= 24 + 10 × 304) and 3304, and a
// closing int at 3544.
std::string readahead() {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    long g = 24 + 304 * i;
    s = seq({s, pose(g + 80), pose(g + 8), at("int", g + 4), at("int", g + 0), doubles(g + 160, 3),
             doubles(g + 192, 4), at("int", g + 248), at("int", g + 152), doubles(g + 272, 4),
             run("uchar", g + 264, 4, 1), at("cart", 3064 + 24 * i), at("cart", 3304 + 24 * i)});
  }
  return seq({s, at("int", 3544)});
}

// Message storage large enough for any class, aligned like a message area.
struct Area {
  // One blank area serves every type number, since the recording coder logs only addresses and
  // sizes.
  alignas(16) unsigned char bytes[16384] = {};
};

// Runs emcFormat for `type` on a fresh zeroed area and returns its trace. The result is stored in
// `result` when given, so a caller can tell a known type with an empty trace (1) from an unknown
// one (0).
std::string formatTrace(NMLTYPE type, int* result = nullptr) {
  auto area = std::make_unique<Area>();
  RecordingCms cms(area->bytes);
  int r = emcFormat(type, area->bytes, &cms);
  if (result) *result = r;
  return cms.trace();
}

// ---------------------------------------------------------------------------
// Coding order of each family and quirk.

struct OrderCase {
  NMLTYPE type;
  std::string expected;
};

TEST(EmcFormat, CodesEachFamilyInTheControllersOrder) {
  const OrderCase cases[] = {
      // Header only; an axis base codes its axis; EMC_TOOL_ABORT keeps `reason` out.
      {EMC_NULL_TYPE, ""},
      {EMC_TASK_PLAN_PAUSE_TYPE, ""},
      {EMC_TOOL_ABORT_TYPE, ""},
      {EMC_AXIS_HOME_TYPE, "int@20"},
      // One small value at 20; enumerations as an array of one.
      {EMC_SET_DEBUG_TYPE, "int@20"},
      {EMC_TRAJ_SET_FILTERTYPE_TYPE, "int@20"},
      {EMC_TASK_SET_MODE_TYPE, "int[1]@20"},
      {EMC_TASK_SET_STATE_TYPE, "int[1]@20"},
      {EMC_TRAJ_SET_MODE_TYPE, "int[1]@20"},
      {EMC_TASK_PLAN_SET_BLOCK_DELETE_TYPE, "bool@20"},
      {EMC_TRAJ_SET_PIPE_BLEND_VEL_TYPE, "bool@20"},
      {EMC_TRAJ_SET_FH_ENABLE_TYPE, "uchar@20"},
      {EMC_MOTION_ADAPTIVE_TYPE, "uchar@20"},
      {EMC_TRAJ_SET_SIMULATION_ENABLE_TYPE, "int@20"},
      {EMC_TRAJ_SET_CORNER_CURVE_ENABLE_TYPE, "int@20"},
      // One double at 24; 3014 travels twice.
      {EMC_TRAJ_SET_SMALL_CIRCLE_LIMIT_ENABLE_TYPE, "double@24"},
      {EMC_RESUME_BREAK_MODE_TYPE, "double@24"},
      {EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT_TYPE, "double@24"},
      {EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT_TYPE, "double@24 double@24"},
      // Axis commands: axis, then the value at 24.
      {EMC_AXIS_JOG_TYPE, "int@20 double@24"},
      {EMC_AXIS_SET_DEFAULT_ACC_TYPE, "int@20 int@24"},
      {EMC_AXIS_SET_DEFAULT_DEC_TYPE, "int@20 int@24"},
      {EMC_AXIS_SET_AXIS_TYPE, "int@20 uchar@24"},
      {EMC_AXIS_SET_SECOND_MIN_POSITION_LIMIT_TYPE, "int@20 double@24"},
      {EMC_AXIS_SET_SECOND_MAX_POSITION_LIMIT_TYPE, "int@20 double@24"},
      // Two values; EMC_TOOL_PREPARE keeps `pocket` out.
      {EMC_AXIS_INCR_JOG_TYPE, "int@20 double@24 double@32"},
      {EMC_TRAJ_SET_TERM_COND_TYPE, "int@20 double@24"},
      {EMC_TRAJ_SET_SPINDLESYNC_TYPE, "double@24 bool@32"},
      {EMC_TASK_LOOK_BACK_TYPE, "int@20 double@24"},
      {EMC_SPINDLE_ORIENT_TYPE, "double@24 int@32"},
      {EMC_TOOL_PREPARE_TYPE, "int@24"},
      // Poses.
      {EMC_TRAJ_SET_TELEOP_VECTOR_TYPE, pose(24)},
      {EMC_TRAJ_SET_G5X_TYPE, seq({"int@20", pose(24)})},
      // Texts: a 255-character field is coded as 256.
      {EMC_OPERATOR_ERROR_TYPE, "int@20 char[256]@24"},
      {EMC_OPERATOR_DISPLAY_TYPE, "int@20 char[256]@24"},
      {EMC_SYSTEM_CMD_TYPE, "char[256]@20"},
      {EMC_TASK_PLAN_OPEN_TYPE, "char[256]@20"},
      {EMC_TASK_PLAN_EXECUTE_TYPE, "char[256]@20"},
      {EMC_TOOL_LOAD_TOOL_TABLE_TYPE, "char[256]@20"},
      {EMC_AXIS_LOAD_COMP_TYPE, "int@20 char[256]@24 int@280"},
      // Composites.
      {EMC_AXIS_SET_HOMING_PARAMS_TYPE,
       seq({"int@20", doubles(24, 5), run("int", 64, 3, 4), run("int", 88, 3, 4)})},
      {EMC_AXIS_SET_GANTRY_PARAMS_TYPE, "int@20 int@24 int@28 double@32"},
      {EMC_TRAJ_LINEAR_MOVE_TYPE,
       seq({pose(24), "int@20", doubles(96, 3), doubles(128, 4), "int@184 int@188"})},
      {EMC_TRAJ_CIRCULAR_MOVE_TYPE, seq({pose(24), "cart@96 cart@120 int@144 int@148",
                                         doubles(152, 3), doubles(184, 4), "int@232"})},
      {EMC_TRAJ_NURBS_MOVE_TYPE,
       seq({pose(24), pose(96), pose(168), pose(240), "int@20", doubles(312, 3), doubles(344, 4),
            "int@408 double@392 double@400"})},
      {EMC_TRAJ_CLOTHIOD_MOVE_TYPE,
       seq({pose(24), pose(96), "int@20", doubles(192, 3), doubles(224, 4), "int@280 double@272"})},
      {EMC_TRAJ_PROBE_TYPE,
       seq({pose(24), "int@96", doubles(104, 3), doubles(136, 4), "uchar@184"})},
      {EMC_TRAJ_RIGID_TAP_TYPE, seq({pose(24), doubles(96, 3), doubles(128, 4)})},
      {EMC_TRAJ_READAHEAD_SEGMENT_TYPE, readahead()},
      {EMC_MOTION_SET_AOUT_TYPE, "uchar@20 double@24 double@32 uchar@40"},
      {EMC_MOTION_SET_DOUT_TYPE, "uchar@20 uchar@21 uchar@22 uchar@23"},
      {EMC_TOOL_SET_OFFSET_TYPE, seq({"int@20 int@24", pose(32), doubles(104, 3), "int@128"})},
      {EMC_AUX_INPUT_WAIT_TYPE, "int@20 int@24 int@28 double@32"},
      {EMC_SPINDLE_ON_TYPE, doubles(24, 3)},
      {EMC_SPINDLE_SPEED_TYPE, doubles(24, 3)},
      {EMC_M_USER_COMMAND_TYPE, seq({"int@20", doubles(24, 6)})},
  };
  // Each case needs its exact trace and a result of 1, so an empty expected trace means a known
  // type that codes nothing past its header.
  for (const OrderCase& c : cases) {
    int r = -1;
    EXPECT_EQ(formatTrace(c.type, &r), c.expected) << "type " << c.type;
    EXPECT_EQ(r, 1) << "type " << c.type;
  }
}

TEST(EmcFormat, CodesTheStatusRecordAndEachOfItsParts) {
  const OrderCase cases[] = {
      {EMC_STAT_TYPE, stat()},
      {EMC_TASK_STAT_TYPE, task(0)},
      {EMC_MOTION_STAT_TYPE, motion(0)},
      {EMC_TRAJ_STAT_TYPE, traj(0)},
      {EMC_AXIS_STAT_TYPE, axis(0)},
      {EMC_SPINDLE_STAT_TYPE, spindle(0)},
      {EMC_IO_STAT_TYPE, io(0)},
      {EMC_TOOL_STAT_TYPE, tool(0)},
      {EMC_COOLANT_STAT_TYPE, "int@104 int@108"},
      {EMC_AUX_STAT_TYPE, "int@104"},
      {EMC_LUBE_STAT_TYPE, "int@104 int@108"},
  };
  for (const OrderCase& c : cases) {
    int r = -1;
    EXPECT_EQ(formatTrace(c.type, &r), c.expected) << "type " << c.type;
    EXPECT_EQ(r, 1) << "type " << c.type;
  }

  // The ninth axis record (absolute 4128 to 4399) is never touched.
  auto area = std::make_unique<Area>();
  RecordingCms cms(area->bytes);
  emcFormat(EMC_STAT_TYPE, area->bytes, &cms);
  // Each call must end by 4128 or start at 4400 or later, so a call that straddles either boundary
  // is caught too.
  for (const RecordingCms::Call& call : cms.calls) {
    EXPECT_TRUE(call.offset + call.length <= 4128 || call.offset >= 4400)
        << "call at " << call.offset;
  }
}

TEST(EmcFormat, PluginCallsAreCodedButNotDispatched) {
  EMC_EXEC_PLUGIN_CALL exec;
  RecordingCms a(&exec);
  // Calling the class's own update codes it, even though the dispatcher does not know the type, as
  // shown below.
  exec.update(&a);
  EXPECT_EQ(a.trace(), "int@20 char[900]@24");
  EMC_IO_PLUGIN_CALL io_call;
  RecordingCms b(&io_call);
  io_call.update(&b);
  EXPECT_EQ(b.trace(), "int@20 char[900]@24");

  // Through emcFormat both numbers are unknown: the result is 0 and no field is visited.
  for (NMLTYPE type : {EMC_EXEC_PLUGIN_CALL_TYPE, EMC_IO_PLUGIN_CALL_TYPE}) {
    int r = -1;
    EXPECT_EQ(formatTrace(type, &r), "");
    EXPECT_EQ(r, 0);
  }
}

// ---------------------------------------------------------------------------
// Every type number: known ones code within their class, others nothing.

struct Known {
  long size;
  const char* name;
};

// Expands EMC_DISPATCHED_MSGS once per row, storing sizeof and the class name under each type
// number. A repeated type number keeps only its last row and lowers the count checked below.
std::map<NMLTYPE, Known> knownTypes() {
  std::map<NMLTYPE, Known> m;
#define EMC_KNOWN(NAME, TYPE, ...) m[NAME##_TYPE] = Known{static_cast<long>(sizeof(NAME)), #NAME};
  EMC_DISPATCHED_MSGS(EMC_KNOWN)
#undef EMC_KNOWN
  return m;
}

TEST(EmcFormat, SweepOverAllTypeNumbers) {
  const std::map<NMLTYPE, Known> known = knownTypes();
  // Every message class but EMC_EXEC_PLUGIN_CALL (1112), which is not
  // dispatched; a guard against a row lost from the table.
  EXPECT_EQ(known.size(), 280u) << "the message table changed: if meant, update this count";

  // Extremes and values outside the swept range; all of them must be rejected.
  std::vector<NMLTYPE> types = {INT_MIN, -1000, 4096, 9999, 1 << 20, INT_MAX};
  // Adds every number from -5 to 4000 inclusive. The final count check proves every known type
  // lies in this set.
  for (NMLTYPE t = -5; t <= 4000; ++t) types.push_back(t);
  size_t found = 0;
  auto area = std::make_unique<Area>();
  for (NMLTYPE type : types) {
    RecordingCms cms(area->bytes);
    int r = emcFormat(type, area->bytes, &cms);
    auto it = known.find(type);
    // An unknown number must return 0 and make no call at all.
    if (it == known.end()) {
      EXPECT_EQ(r, 0) << "type " << type;
      EXPECT_TRUE(cms.calls.empty()) << "type " << type;
      continue;
    }
    ++found;
    EXPECT_EQ(r, 1) << it->second.name;
    // No coder touches a header field: the command header ends at 20, the
    // status header at 104.
    long first = type % 100 == 99 ? 104 : 20;
    for (const RecordingCms::Call& call : cms.calls) {
      EXPECT_GE(call.offset, first) << it->second.name;
      // Each call must end within sizeof the class, so no coder reaches past its own message.
      EXPECT_LE(call.offset + call.length, it->second.size) << it->second.name;
    }
  }
  EXPECT_EQ(found, known.size());
}

TEST(EmcMessages, ConstructorsSetTypeAndOwnSize) {
// For each class: the constructor sets the header's type and size, and the size is a multiple of
// 8.
#define EMC_CHECK_HEADER(NAME, TYPE, ...)                          \
  {                                                                \
    auto m = std::make_unique<NAME>();                             \
    EXPECT_EQ(static_cast<NMLmsg*>(m.get())->type, TYPE) << #NAME; \
    EXPECT_EQ(m->size, static_cast<long>(sizeof(NAME))) << #NAME;  \
    EXPECT_EQ(m->size % 8, 0) << #NAME;                            \
  }
  // Plugin classes are checked here as well, though they are not dispatched.
  EMC_DISPATCHED_MSGS(EMC_CHECK_HEADER)
  EMC_PLUGIN_MSGS(EMC_CHECK_HEADER)
#undef EMC_CHECK_HEADER
  // The parts of the status record carry their own headers.
  auto s = std::make_unique<EMC_STAT>();
  // The ninth axis record still gets its header from its constructor, even though coding never
  // visits it.
  EXPECT_EQ(s->motion.axis[8].type, EMC_AXIS_STAT_TYPE);
  // The 104-byte status header plus two ints gives 112.
  EXPECT_EQ(s->io.lube.size, 112);
}

TEST(EmcMessages, ZeroFieldsKeepsTheHeader) {
  EMC_TRAJ_LINEAR_MOVE m;
  unsigned char* b = reinterpret_cast<unsigned char*>(&m);
  // Fills everything after the header with 0x5a, then marks the padding at 4 to 7, so clearMessage
  // has to zero both.
  std::memset(b + sizeof(NMLmsg), 0x5a, sizeof m - sizeof(NMLmsg));
  std::memset(b + 4, 0x5a, 4);  // the padding between type and size
  // Must zero the body and the padding while leaving the header's type and size as the constructor
  // set them.
  clearMessage(&m);
  EXPECT_EQ(static_cast<NMLmsg&>(m).type, EMC_TRAJ_LINEAR_MOVE_TYPE);  // m.type is the move's own
  // 200 is sizeof(EMC_TRAJ_LINEAR_MOVE), which the constructor test ties to the size field.
  EXPECT_EQ(m.size, 200);
  for (size_t i = 4; i < 8; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t i = sizeof(NMLmsg); i < sizeof m; ++i) ASSERT_EQ(b[i], 0) << i;
}

// ---------------------------------------------------------------------------
// The error buffer's format function.

TEST(NmlErrorFormat, CodesLibraryAndOperatorMessagesOnly) {
  struct Case {
    NMLTYPE type;
    std::string expected;  // empty: not known
  } cases[] = {
      {NML_ERROR_TYPE, "char[256]@16"},
      {NML_TEXT_TYPE, "char[256]@16"},
      {NML_DISPLAY_TYPE, "char[256]@16"},
      {EMC_OPERATOR_ERROR_TYPE, "int@20 char[256]@24"},
      {EMC_OPERATOR_TEXT_TYPE, "int@20 char[256]@24"},
      {EMC_OPERATOR_DISPLAY_TYPE, "int@20 char[256]@24"},
      {0, ""},
      {-1, ""},
      {4, ""},
      {10, ""},
      {14, ""},
      {EMC_NULL_TYPE, ""},
      {EMC_STAT_TYPE, ""},
  };
  auto area = std::make_unique<Area>();
  for (const Case& c : cases) {
    RecordingCms cms(area->bytes);
    // Only the three library texts (text at 16) and the three operator messages (int at 20, text
    // at 24) are known. Every other number, EMC status and command types included, gives 0 and no
    // calls.
    int r = nmlErrorFormat(c.type, area->bytes, &cms);
    EXPECT_EQ(r, c.expected.empty() ? 0 : 1) << "type " << c.type;
    EXPECT_EQ(cms.trace(), c.expected) << "type " << c.type;
  }
}

// ---------------------------------------------------------------------------
// With the real coder.

// Encodes `type` from `from` and decodes it into `to`; returns the bytes used.
size_t recode(NMLTYPE type, void* from, void* to) {
  std::vector<unsigned char> wire(16384);
  // Encodes into a 16384-byte buffer. A coder failure shows in failed(), which is checked after
  // the call.
  CMS enc(CMS_ENCODE, wire.data(), wire.size());
  EXPECT_EQ(emcFormat(type, from, &enc), 1);
  EXPECT_FALSE(enc.failed());
  // The decoder sees only the bytes the encoder used and must consume exactly that many.
  CMS dec(CMS_DECODE, wire.data(), enc.used());
  EXPECT_EQ(emcFormat(type, to, &dec), 1);
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.used(), enc.used());
  return enc.used();
}

TEST(EmcCoding, StatusDecodeWritesCodedFieldsOnly) {
  auto from = std::make_unique<EMC_STAT>();
  auto to = std::make_unique<EMC_STAT>();
  // from is zeroed so that every uncoded field and padding byte has a known value.
  clearMessage(from.get());
  // Every byte of `to` past its top header is 0xab, so any byte still 0xab after decoding was not
  // written.
  std::memset(reinterpret_cast<unsigned char*>(to.get()) + sizeof(NMLmsg), 0xab,
              sizeof(EMC_STAT) - sizeof(NMLmsg));

  from->task.mode = EMC_TASK_MODE_MDI;
  from->task.execState = EMC_TASK_EXEC_WAITING_FOR_SPINDLE_ORIENTED;
  // file's coded 256th byte is command[0], which holds 'G' after the snprintf below, so command
  // comes through intact.
  std::memset(from->task.file, 'f', sizeof from->task.file);  // no zero inside
  std::snprintf(from->task.command, sizeof from->task.command, "G0 X1");
  from->task.input_timeout = true;
  from->task.rotation_xy = 12.5;
  from->task.programUnits = CANON_UNITS_MM;
  from->task.activeGCodes[15] = 640;
  from->motion.traj.mode = EMC_TRAJ_MODE_TELEOP;
  from->motion.traj.linearUnits = 0.5;
  from->motion.traj.probedPosition.w = -3.25;
  from->motion.axis[7].homed = 1;
  from->motion.axis[7].velocity = 2.5;
  from->motion.axis[8].velocity = 9.0;  // never coded
  from->motion.debug = 7;
  from->motion.spindle.orient_fault = 3;
  from->io.tool.toolTable[55].toolno = 55;
  from->io.tool.toolTable[55].backangle = 1.5;
  from->io.tool.toolTable[55].orientation = 4;  // never coded
  from->io.reason = 9;                          // never coded
  from->io.lube.level = 2;
  from->debug = 0x40;

  // Encodes and decodes the whole status record; recode checks that both sides agree on the bytes
  // used.
  recode(EMC_STAT_TYPE, from.get(), to.get());

  EXPECT_EQ(to->task.mode, EMC_TASK_MODE_MDI);
  EXPECT_EQ(to->task.execState, EMC_TASK_EXEC_WAITING_FOR_SPINDLE_ORIENTED);
  // `file` fills its 255 characters; `command` keeps its first character,
  // which the coding of `file` also carries.
  EXPECT_EQ(std::string(to->task.file, sizeof to->task.file), std::string(255, 'f'));
  EXPECT_STREQ(to->task.command, "G0 X1");
  EXPECT_TRUE(to->task.input_timeout);
  EXPECT_EQ(to->task.rotation_xy, 12.5);
  EXPECT_EQ(to->task.programUnits, CANON_UNITS_MM);
  EXPECT_EQ(to->task.activeGCodes[15], 640);
  EXPECT_EQ(to->motion.traj.mode, EMC_TRAJ_MODE_TELEOP);
  EXPECT_EQ(to->motion.traj.linearUnits, 0.5);
  EXPECT_EQ(to->motion.traj.probedPosition.w, -3.25);
  EXPECT_EQ(to->motion.axis[7].homed, 1);
  EXPECT_EQ(to->motion.axis[7].velocity, 2.5);
  EXPECT_EQ(to->motion.debug, 7);
  EXPECT_EQ(to->motion.spindle.orient_fault, 3);
  EXPECT_EQ(to->io.tool.toolTable[55].toolno, 55);
  EXPECT_EQ(to->io.tool.toolTable[55].backangle, 1.5);
  EXPECT_EQ(to->io.lube.level, 2);
  EXPECT_EQ(to->debug, 0x40);

  // Fields that are not coded keep what the record held.
  auto untouched = [&](const void* field, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(field);
    for (size_t i = 0; i < n; ++i)
      if (p[i] != 0xab) return false;
    return true;
  };
  EXPECT_TRUE(untouched(&to->motion.axis[8], sizeof(EMC_AXIS_STAT)));
  EXPECT_TRUE(untouched(&to->io.tool.toolTable[55].orientation, sizeof(int)));
  EXPECT_TRUE(untouched(&to->io.reason, sizeof(int)));
  EXPECT_TRUE(untouched(&to->io.fault, sizeof(int)));
  EXPECT_TRUE(untouched(&to->task.task_paused, sizeof(int)));
  EXPECT_TRUE(untouched(to->task.CNC_Version, sizeof to->task.CNC_Version));
  EXPECT_TRUE(untouched(to->motion.synch_di, sizeof to->motion.synch_di));
  EXPECT_TRUE(untouched(&to->motion.traj.n_number, sizeof(int)));
  EXPECT_TRUE(untouched(&to->motion.traj.pos_cmd, sizeof(EmcPose)));
  // Two bytes cover optional_stop_state and block_delete_state, which are adjacent bools.
  EXPECT_TRUE(untouched(&to->task.optional_stop_state, 2));
  // No nested record's header travels.
  EXPECT_TRUE(untouched(&to->task, sizeof(RCS_STAT_MSG)));
  EXPECT_TRUE(untouched(&to->motion.traj, sizeof(RCS_STAT_MSG)));
  EXPECT_TRUE(untouched(&to->io.lube, sizeof(RCS_STAT_MSG)));
}

TEST(EmcCoding, CornerCoefficientKeepsTheSecondCopy) {
  // Two copies on the wire, one after the other.
  unsigned char wire[16];
  // Builds the wire by hand: the coefficient written twice, 8 bytes each.
  CMS enc(CMS_ENCODE, wire, sizeof wire);
  double first = 1.25, second = 2.5;
  enc.update(first);
  enc.update(second);
  EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT m;
  m.coefficient = 0;
  CMS dec(CMS_DECODE, wire, sizeof wire);
  // Decoding reads both doubles into the one field, so the second value, 2.5, is what remains.
  EXPECT_EQ(emcFormat(m.type, &m, &dec), 1);
  // All 16 bytes are consumed, so the second copy is really read rather than left over.
  EXPECT_EQ(dec.used(), sizeof wire);
  EXPECT_EQ(m.coefficient, 2.5);
}

TEST(EmcCoding, TextOf255CharactersTakesThePaddingByte) {
  EMC_TASK_PLAN_OPEN from, to;
  clearMessage(&from);
  // Marks `to` with 0xee so the write to the padding byte after file can be seen.
  std::memset(reinterpret_cast<unsigned char*>(&to) + sizeof(NMLmsg), 0xee,
              sizeof to - sizeof(NMLmsg));
  std::memset(from.file, 'p', sizeof from.file);
  // The 255-character field is coded as 256 bytes, and this message codes nothing else.
  EXPECT_EQ(recode(from.type, &from, &to), 256u);
  EXPECT_EQ(std::string(to.file, sizeof to.file), std::string(255, 'p'));
  // Offset 275 is the byte after file. It receives from's zeroed byte instead of keeping 0xee.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&to)[20 + 255], 0);  // the padding byte
}

// ---------------------------------------------------------------------------
// Global settings.

TEST(EmcGlobals, StartWithTheBuiltInPathAndNoDebug) {
  // The path must match EMC_DEFAULT_NMLFILE, and the debug flags must be 0, as emcglb.cc sets
  // them.
  EXPECT_STREQ(emc_nmlfile, "/opt/corvix/share/controller/controller.nml");
  EXPECT_EQ(emc_debug, 0);
  // The array is 255 bytes, which leaves room for 254 characters and the terminator.
  EXPECT_EQ(sizeof emc_nmlfile, 255u);
}

}  // namespace
