/*
 * Checks how message classes are coded for NML buffers. emcFormat and nmlErrorFormat are first
 * driven with a recording coder that logs each field's kind and its offset from the message start.
 * Those traces are compared with strings that helpers build from each record's layout. A sweep
 * over type numbers checks that known types return 1 and only touch bytes past the header and
 * inside their class, while other numbers return 0 and make no calls. The real CMS coder then
 * encodes and decodes messages to show which fields travel. Last, a spawned sender passes messages
 * to the test process over buffers from a per-test config file.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/emc_nml.hh"
#include "msg/emcglb.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"
#include "testing/nml_config.hh"

namespace {

// ---------------------------------------------------------------------------
// A coder that codes nothing and logs each call as "kind@offset" (arrays and
// texts as "kind[count]@offset"), the offset counted from the message start.

class RecordingCms : public CMS {
 public:
  // Offsets are `p - base_`, so the coder must be built on the same address that is handed to
  // emcFormat or to a message's update; otherwise every offset is shifted.
  explicit RecordingCms(const void* message) : base_(static_cast<const unsigned char*>(message)) {}

  // Each single value records a fixed byte length: bool and uchar 1, int and uint 4, double 8,
  // cart 24. Only `calls` uses the length; the trace shows kind and offset.
  void update(bool& x) override { add("bool", &x, 1, 0); }
  void update(unsigned char& x) override { add("uchar", &x, 1, 0); }
  void update(int& x) override { add("int", &x, 4, 0); }
  void update(unsigned int& x) override { add("uint", &x, 4, 0); }
  void update(double& x) override { add("double", &x, 8, 0); }
  void update(PM_CARTESIAN& x) override { add("cart", &x, 24, 0); }
  // A text or array of n elements is logged once as "kind[n]", not element by element, with a
  // length of element size times n.
  void update(char* x, unsigned int n) override { add("char", x, 1, n); }
  void update(int* x, unsigned int n) override { add("int", x, 4, n); }
  void update(double* x, unsigned int n) override { add("double", x, 8, n); }

  // One logged call as a byte range [offset, offset + length). The sweep and status tests use it
  // to check that a coder stays inside its class and keeps off the ninth axis record.
  struct Call {
    long offset;
    long length;
  };
  std::vector<Call> calls;

  std::string trace() const { return trace_; }

 private:
  // count 0: a single value; otherwise an array or text of `count` elements.
  void add(const char* kind, const void* p, long size, unsigned int count) {
    // A field outside the message would show up here as a negative offset or one past the class
    // size, and the bound checks catch it.
    long offset = static_cast<const unsigned char*>(p) - base_;
    // Count 0 means one value, so the length is the element size. For example char[256] gives 256
    // bytes, int[16] gives 64 and a single double gives 8.
    calls.push_back({offset, size * (count ? count : 1)});
    // A space goes only between entries, so a coder that makes no calls leaves an empty trace.
    // Tests compare that with "".
    if (!trace_.empty()) trace_ += ' ';
    trace_ += kind;
    if (count) trace_ += "[" + std::to_string(count) + "]";
    trace_ += "@" + std::to_string(offset);
  }

  const unsigned char* base_;
  std::string trace_;
};

// Expected traces, built from the controller's offsets.
std::string at(const char* kind, long offset) { return std::string(kind) + "@" + std::to_string(offset); }
std::string arr(const char* kind, int count, long offset) {
  return std::string(kind) + "[" + std::to_string(count) + "]@" + std::to_string(offset);
}
// Empty parts are skipped, so a helper that yields "" adds no stray space. `run` relies on this
// when it starts from an empty string.
std::string seq(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}
std::string run(const char* kind, long offset, int count, int step) {
  std::string s;
  // Entries are `step` bytes apart. For example run("int", 124, 3, 4) gives "int@124 int@128
  // int@132".
  for (int i = 0; i < count; ++i) s = seq({s, at(kind, offset + i * step)});
  return s;
}
std::string doubles(long offset, int count) { return run("double", offset, count, 8); }
// A pose is nine doubles, 72 bytes. So pose(24) ends at 96, where the linear move's next coded
// double starts.
std::string pose(long offset) { return doubles(offset, 9); }

// Status records, each at `b` from the start of the coded message.
std::string task(long b) {
  // Offsets are relative to the record's own start `b`; 104 is where fields begin after the status
  // header. The order is the coding order, not address order, so the bool at b+138 and the double
  // at b+808 come last.
  return seq({at("uint", b + 104), arr("int", 1, b + 108), arr("int", 1, b + 112), arr("int", 1, b + 116),
              arr("int", 1, b + 120), run("int", b + 124, 3, 4), arr("char", 256, b + 139),
              arr("char", 256, b + 394), pose(b + 656), pose(b + 736), pose(b + 816), at("int", b + 728),
              arr("int", 16, b + 888), arr("int", 10, b + 952), arr("double", 3, b + 992),
              at("int", b + 1016), at("int", b + 1020), at("bool", b + 138), at("double", b + 808)});
}
std::string traj(long b) {
  return seq({doubles(b + 104, 3), at("int", b + 128), at("int", b + 132), arr("int", 1, b + 136),
              at("bool", b + 140), at("bool", b + 141), at("int", b + 144), at("int", b + 148),
              at("bool", b + 152), at("int", b + 156), at("bool", b + 164), at("double", b + 168),
              pose(b + 192), pose(b + 264), doubles(b + 408, 4), pose(b + 440), at("bool", b + 512),
              at("bool", b + 513), run("int", b + 516, 3, 4)});
}
std::string axis(long b) {
  return seq({at("int", b + 104), at("uchar", b + 108), doubles(b + 112, 11), run("uchar", b + 200, 10, 1)});
}
std::string spindle(long b) { return seq({at("double", b + 104), run("int", b + 112, 6, 4)}); }
std::string motion(long b) {
  // The uint at 104 comes first, then the trajectory record at b+112, then eight 272-byte axis
  // records from b+744. Next come the int at b+4864 and the spindle at b+3192, which sits right
  // after a ninth axis slot (744 + 272*9 = 3192) that is skipped.
  std::string s = seq({at("uint", b + 104), traj(b + 112)});
  for (int i = 0; i < 8; ++i) s = seq({s, axis(b + 744 + 272 * i)});
  // The int at b+4864 is coded before the spindle even though it lies past it in memory.
  return seq({s, at("int", b + 4864), spindle(b + 3192)});
}
// Two ints, then 56 table entries of 112 bytes from b+112, ending at b+6384. Each entry codes an
// int, a pose at e+8 and three doubles at e+80 to e+103; bytes e+104 to e+111 are not coded.
std::string tool(long b) {
  std::string s = seq({at("int", b + 104), at("int", b + 108)});
  for (int i = 0; i < 56; ++i) {
    long e = b + 112 + 112 * i;
    s = seq({s, at("int", e), pose(e + 8), doubles(e + 80, 3)});
  }
  return s;
}
std::string io(long b) {
  // The last three parts start at 6520, 6632 and 6744. Each has its own 104-byte header, so their
  // fields are written as part start + 104. The last part is 112 bytes long, so io ends at 6856.
  return seq({at("uint", b + 104), at("double", b + 112), at("int", b + 120), tool(b + 136),
              run("int", b + 6520 + 104, 2, 4), at("int", b + 6632 + 104), run("int", b + 6744 + 104, 2, 4)});
}
// The task record is at 104, motion at 1208 and io at 6128; 6128 + 6856 = 12984, where the final
// int sits. Its end at 12988 lies inside the record's 12992 bytes.
std::string stat() { return seq({task(104), motion(1208), io(6128), at("int", 12984)}); }

std::string readahead() {
  std::string s;
  for (int i = 0; i < 10; ++i) {
    // There are ten 304-byte segments from 24, ending at 3064. Two runs of 24-byte carts follow,
    // ten at 3064 and ten at 3304, then the int at 3544. Each segment's cart pair is coded right
    // after that segment's own fields.
    long g = 24 + 304 * i;
    s = seq({s, pose(g + 80), pose(g + 8), at("int", g + 4), at("int", g + 0), doubles(g + 160, 3),
             doubles(g + 192, 4), at("int", g + 248), at("int", g + 152), doubles(g + 272, 4),
             run("uchar", g + 264, 4, 1), at("cart", 3064 + 24 * i), at("cart", 3304 + 24 * i)});
  }
  return seq({s, at("int", 3544)});
}

// Message storage large enough for any class, aligned like a message area.
struct Area {
  // 16384 zeroed bytes are more than the 12992-byte status record. The 16-byte alignment keeps
  // doubles and carts at natural addresses.
  alignas(16) unsigned char bytes[16384] = {};
};

// A fresh zeroed area is used on each call, so no earlier coding can show through. The coder's
// return value is passed out only when `result` is given.
std::string format_trace(NMLTYPE type, int* result = nullptr) {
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

// Each type is coded from an empty area. The trace must match exactly, so a missing, extra or
// reordered field fails, and every listed type must return 1.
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
      {EMC_TRAJ_CIRCULAR_MOVE_TYPE,
       seq({pose(24), "cart@96 cart@120 int@144 int@148", doubles(152, 3), doubles(184, 4), "int@232"})},
      {EMC_TRAJ_NURBS_MOVE_TYPE, seq({pose(24), pose(96), pose(168), pose(240), "int@20", doubles(312, 3),
                                      doubles(344, 4), "int@408 double@392 double@400"})},
      {EMC_TRAJ_CLOTHIOD_MOVE_TYPE,
       seq({pose(24), pose(96), "int@20", doubles(192, 3), doubles(224, 4), "int@280 double@272"})},
      {EMC_TRAJ_PROBE_TYPE, seq({pose(24), "int@96", doubles(104, 3), doubles(136, 4), "uchar@184"})},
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
  for (const OrderCase& c : cases) {
    int r = -1;
    EXPECT_EQ(format_trace(c.type, &r), c.expected) << "type " << c.type;
    EXPECT_EQ(r, 1) << "type " << c.type;
  }
}

// The whole status record must give the concatenated traces of its parts at their absolute
// offsets. Each part coded alone must give the same trace from offset 0.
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
    EXPECT_EQ(format_trace(c.type, &r), c.expected) << "type " << c.type;
    EXPECT_EQ(r, 1) << "type " << c.type;
  }

  // The ninth axis record (absolute 4128 to 4399) is never touched.
  auto area = std::make_unique<Area>();
  RecordingCms cms(area->bytes);
  // Only the byte ranges matter here. A call that ends past 4128 but starts before 4400 would
  // overlap the ninth axis slot (1208 + 744 + 272*8 = 4128, plus 272 = 4400).
  emcFormat(EMC_STAT_TYPE, area->bytes, &cms);
  for (const RecordingCms::Call& call : cms.calls) {
    EXPECT_TRUE(call.offset + call.length <= 4128 || call.offset >= 4400) << "call at " << call.offset;
  }
}

// The classes' own update codes an int and a 900-character text. emcFormat returns 0 and makes no
// coder call for these type numbers, so it does not dispatch them.
TEST(EmcFormat, PluginCallsAreCodedButNotDispatched) {
  EMC_EXEC_PLUGIN_CALL exec;
  RecordingCms a(&exec);
  exec.update(&a);
  EXPECT_EQ(a.trace(), "int@20 char[900]@24");
  EMC_IO_PLUGIN_CALL io_call;
  RecordingCms b(&io_call);
  io_call.update(&b);
  EXPECT_EQ(b.trace(), "int@20 char[900]@24");

  for (NMLTYPE type : {EMC_EXEC_PLUGIN_CALL_TYPE, EMC_IO_PLUGIN_CALL_TYPE}) {
    int r = -1;
    EXPECT_EQ(format_trace(type, &r), "");
    EXPECT_EQ(r, 0);
  }
}

// ---------------------------------------------------------------------------
// Every type number: known ones code within their class, others nothing.

struct Known {
  long size;
  const char* name;
};

// EMC_DISPATCHED_MSGS is an X-macro. Each expansion adds one entry keyed by the class's type
// number, holding its sizeof and name, so the map follows the dispatch list.
std::map<NMLTYPE, Known> known_types() {
  std::map<NMLTYPE, Known> m;
#define EMC_KNOWN(NAME, TYPE, ...) m[NAME##_TYPE] = Known{static_cast<long>(sizeof(NAME)), #NAME};
  EMC_DISPATCHED_MSGS(EMC_KNOWN)
#undef EMC_KNOWN
  return m;
}

TEST(EmcFormat, SweepOverAllTypeNumbers) {
  const std::map<NMLTYPE, Known> known = known_types();
  // 281 type numbers less 1112, which is not dispatched.
  EXPECT_EQ(known.size(), 280u);

  // The extremes of int and a few numbers beyond the swept range check that out-of-range numbers
  // fall through to 0 instead of indexing anything.
  std::vector<NMLTYPE> types = {INT_MIN, -1000, 4096, 9999, 1 << 20, INT_MAX};
  for (NMLTYPE t = -5; t <= 4000; ++t) types.push_back(t);
  size_t found = 0;
  auto area = std::make_unique<Area>();
  for (NMLTYPE type : types) {
    RecordingCms cms(area->bytes);
    // The area is shared across types but never written by RecordingCms, so it stays zero
    // throughout.
    int r = emcFormat(type, area->bytes, &cms);
    auto it = known.find(type);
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
      // A coded range must end within sizeof the class, so a coder that reaches into a
      // neighbouring record fails here.
      EXPECT_LE(call.offset + call.length, it->second.size) << it->second.name;
    }
  }
  // Every known type must have been met in the sweep, so all dispatched numbers lie within
  // -5..4000 or among the extra values.
  EXPECT_EQ(found, known.size());
}

TEST(EmcMessages, ConstructorsSetTypeAndOwnSize) {
// Each expansion builds one class on the heap. It checks that the base header holds the class's
// type and its own sizeof, and that the size is a multiple of 8. The cast reads the base `type`
// because some classes declare their own.
#define EMC_CHECK_HEADER(NAME, TYPE, ...)                            \
  {                                                                  \
    auto m = std::make_unique<NAME>();                               \
    EXPECT_EQ(static_cast<NMLmsg*>(m.get())->type, TYPE) << #NAME;  \
    EXPECT_EQ(m->size, static_cast<long>(sizeof(NAME))) << #NAME;    \
    EXPECT_EQ(m->size % 8, 0) << #NAME;                              \
  }
  EMC_DISPATCHED_MSGS(EMC_CHECK_HEADER)
  EMC_PLUGIN_MSGS(EMC_CHECK_HEADER)
#undef EMC_CHECK_HEADER
  // The parts of the status record carry their own headers.
  auto s = std::make_unique<EMC_STAT>();
  // The ninth axis slot is built with its own header even though it is never coded.
  EXPECT_EQ(s->motion.axis[8].type, EMC_AXIS_STAT_TYPE);
  EXPECT_EQ(s->io.lube.size, 112);
}

TEST(EmcMessages, ZeroFieldsKeepsTheHeader) {
  EMC_TRAJ_LINEAR_MOVE m;
  // Everything after the base header is filled with 0x5a, so the loop below proves emc_zero_fields
  // cleared each byte while keeping type and size.
  std::memset(reinterpret_cast<unsigned char*>(&m) + sizeof(NMLmsg), 0x5a, sizeof m - sizeof(NMLmsg));
  emc_zero_fields(&m);
  EXPECT_EQ(static_cast<NMLmsg&>(m).type, EMC_TRAJ_LINEAR_MOVE_TYPE);  // m.type is the move's own
  EXPECT_EQ(m.size, 200);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&m);
  for (size_t i = sizeof(NMLmsg); i < sizeof m; ++i) ASSERT_EQ(b[i], 0) << i;
}

// ---------------------------------------------------------------------------
// The error buffer's format function.

TEST(NmlErrorFormat, CodesLibraryAndOperatorMessagesOnly) {
  // Library messages put their text at 16, right after a shorter header. Operator messages code an
  // int id at 20 and text at 24. Everything else, including EMC_STAT and EMC_NULL, must return 0
  // with no calls.
  struct Case {
    NMLTYPE type;
    std::string expected;  // empty: not known
  } cases[] = {
      {NML_ERROR_TYPE, "char[256]@16"},          {NML_TEXT_TYPE, "char[256]@16"},
      {NML_DISPLAY_TYPE, "char[256]@16"},        {EMC_OPERATOR_ERROR_TYPE, "int@20 char[256]@24"},
      {EMC_OPERATOR_TEXT_TYPE, "int@20 char[256]@24"}, {EMC_OPERATOR_DISPLAY_TYPE, "int@20 char[256]@24"},
      {0, ""}, {-1, ""}, {4, ""}, {10, ""}, {14, ""}, {EMC_NULL_TYPE, ""}, {EMC_STAT_TYPE, ""},
  };
  auto area = std::make_unique<Area>();
  for (const Case& c : cases) {
    RecordingCms cms(area->bytes);
    int r = nmlErrorFormat(c.type, area->bytes, &cms);
    EXPECT_EQ(r, c.expected.empty() ? 0 : 1) << "type " << c.type;
    EXPECT_EQ(cms.trace(), c.expected) << "type " << c.type;
  }
}

// ---------------------------------------------------------------------------
// With the real coder.

// Encodes `type` from `from` and decodes it into `to`; returns the bytes used.
size_t recode(NMLTYPE type, void* from, void* to) {
  // The decoder is given exactly the encoder's byte count and must use all of it. A mismatch means
  // encode and decode read different field lists for the type.
  std::vector<unsigned char> wire(16384);
  CMS enc(CMS_ENCODE, wire.data(), wire.size());
  EXPECT_EQ(emcFormat(type, from, &enc), 1);
  EXPECT_FALSE(enc.failed());
  CMS dec(CMS_DECODE, wire.data(), enc.used());
  EXPECT_EQ(emcFormat(type, to, &dec), 1);
  EXPECT_FALSE(dec.failed());
  EXPECT_EQ(dec.used(), enc.used());
  return enc.used();
}

// The sender starts zeroed and the receiver past its header is filled with 0xab. After decoding,
// any 0xab byte marks a field that did not travel.
TEST(EmcCoding, StatusDecodeWritesCodedFieldsOnly) {
  auto from = std::make_unique<EMC_STAT>();
  auto to = std::make_unique<EMC_STAT>();
  emc_zero_fields(from.get());
  std::memset(reinterpret_cast<unsigned char*>(to.get()) + sizeof(NMLmsg), 0xab,
              sizeof(EMC_STAT) - sizeof(NMLmsg));

  from->task.mode = EMC_TASK_MODE_MDI;
  from->task.execState = EMC_TASK_EXEC_WAITING_FOR_SPINDLE_ORIENTED;
  // The file text fills every byte with no terminator, which shows that the 256-byte coding
  // reaches one byte past the field.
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
  from->io.reason = 9;                           // never coded
  from->io.lube.level = 2;
  from->debug = 0x40;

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
  // Two bytes starting at optional_stop_state must keep the fill.
  EXPECT_TRUE(untouched(&to->task.optional_stop_state, 2));
  // No nested record's header travels.
  EXPECT_TRUE(untouched(&to->task, sizeof(RCS_STAT_MSG)));
  EXPECT_TRUE(untouched(&to->motion.traj, sizeof(RCS_STAT_MSG)));
  EXPECT_TRUE(untouched(&to->io.lube, sizeof(RCS_STAT_MSG)));
}

// The coefficient is coded twice in a row. Decoding writes the first copy and then overwrites it
// with the second, so 2.5 wins and all 16 bytes are used.
TEST(EmcCoding, CornerCoefficientKeepsTheSecondCopy) {
  // Two copies on the wire, one after the other.
  unsigned char wire[16];
  CMS enc(CMS_ENCODE, wire, sizeof wire);
  double first = 1.25, second = 2.5;
  enc.update(first);
  enc.update(second);
  EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT m;
  m.coefficient = 0;
  CMS dec(CMS_DECODE, wire, sizeof wire);
  EXPECT_EQ(emcFormat(m.type, &m, &dec), 1);
  EXPECT_EQ(dec.used(), sizeof wire);
  EXPECT_EQ(m.coefficient, 2.5);
}

// A 255-character field is coded as 256, so the sender's zeroed byte after it lands on the
// receiver's 0xee fill at 20 + 255.
TEST(EmcCoding, TextOf255CharactersTakesThePaddingByte) {
  EMC_TASK_PLAN_OPEN from, to;
  emc_zero_fields(&from);
  std::memset(reinterpret_cast<unsigned char*>(&to) + sizeof(NMLmsg), 0xee, sizeof to - sizeof(NMLmsg));
  std::memset(from.file, 'p', sizeof from.file);
  EXPECT_EQ(recode(from.type, &from, &to), 256u);
  EXPECT_EQ(std::string(to.file, sizeof to.file), std::string(255, 'p'));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&to)[20 + 255], 0);  // the padding byte
}

// ---------------------------------------------------------------------------
// Between two processes over our NML buffers.

using namespace testing_support;

// How long a peer's message may take to come, and how often to look.
constexpr std::chrono::seconds kWait(10);
constexpr std::chrono::microseconds kPoll(100);

class MsgChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys come from the process id, so runs with different ids start 10 apart and do not share
    // buffers.
    long key = 1500000000L + getpid() * 10L;
    // The config file name also carries the pid, and TearDown removes it after each test.
    file_ = "/tmp/msg_test." + std::to_string(getpid()) + ".nml";
    testing_support::NmlConfig c;
    c.first_key = key;
    c.max_procs = 4;
    c.command.queue = 32;
    // The status buffer size must hold the 12992-byte status record.
    c.status.size = 13000;
    c.error = {true, 512, true, 8};
    // Both named processes may read and write all three buffers, so either side can be sender or
    // receiver.
    c.processes = {{"xemc", {"RW", "RW", "RW"}, -1}, {"emc", {"RW", "RW", "RW"}, -1}};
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
  std::function<NMLmsg*(bool expected)> make;
};

template <class M>
Family family(std::function<void(M&)> fill, std::function<void(M&)> uncoded = [](M&) {}) {
  // The type number is read through the base class, because a class with its own `type` field
  // would hide it.
  M probe;  // some classes have a field `type` of their own
  return Family{static_cast<NMLmsg&>(probe).type, [=](bool expected) -> NMLmsg* {
                  // Each message is zeroed before filling, so bytes the sender never sets compare
                  // equal on both sides.
                  M* m = new M;
                  emc_zero_fields(m);
                  fill(*m);
                  if (expected) uncoded(*m);
                  return m;
                }};
}

std::vector<Family> families() {
  // The `uncoded` lambdas clear exactly the fields the order test shows are left out of the
  // coding, such as TOOL_ABORT's reason, TOOL_PREPARE's pocket and some of the linear move's
  // values.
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
        std::memset(m.file, 'c', sizeof m.file);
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
  // The child attaches as the other process and writes each family in order. It exits with 1 if
  // attaching fails and 2 if a write fails.
  pid_t sender = spawn([&] {
    RCS_CMD_CHANNEL out(emcFormat, "emcCommand", "xemc", file());
    if (!out.valid()) return 1;
    for (const Family& f : all) {
      std::unique_ptr<NMLmsg> m(f.make(false));
      if (out.write(static_cast<RCS_CMD_MSG*>(m.get())) != 0) return 2;
    }
    return 0;
  });

  for (const Family& f : all) {
    // The read must give each family's type in the order sent; waitForNonzero retries until the
    // read is nonzero or kWait runs out.
    ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), f.type);
    std::unique_ptr<NMLmsg> want(f.make(true));
    const unsigned char* got = reinterpret_cast<const unsigned char*>(ch.get_address());
    // The size field comes from the receiver's copy and must equal the class's own size.
    EXPECT_EQ(ch.get_address()->size, want->size) << "type " << f.type;
    // Everything after the command header: coded fields as sent, the rest zero.
    EXPECT_EQ(0, std::memcmp(got + 20, reinterpret_cast<const unsigned char*>(want.get()) + 20,
                             static_cast<size_t>(want->size) - 20))
        << "type " << f.type;
  }
  // Joining last returns the child's exit code, so a sender-side failure shows up after the reads.
  EXPECT_EQ(join(sender), 0);
}

TEST_F(MsgChannelTest, OperatorMessagesCrossTheErrorBuffer) {
  // The receiver attaches before spawning, for the same reason as the command test.
  NML ch(nmlErrorFormat, "emcError", "xemc", file());
  ASSERT_TRUE(ch.valid());
  pid_t sender = spawn([&] {
    NML out(nmlErrorFormat, "emcError", "emc", file());
    if (!out.valid()) return 1;
    EMC_OPERATOR_ERROR e;
    emc_zero_fields(&e);
    e.id = 4;
    std::snprintf(e.error, sizeof e.error, "limit switch");
    NML_DISPLAY d;
    std::snprintf(d.display, sizeof d.display, "hello");
    // The operator error is written before the display text, and the reads below expect that
    // order.
    return out.write(e) == 0 && out.write(d) == 0 ? 0 : 2;
  });
  ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), EMC_OPERATOR_ERROR_TYPE);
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
    // Each byte i gets (i*7 + 3) mod 256 before the header and some fields are set. Every byte,
    // padding included, then has a known value on both sides.
    unsigned char* b = reinterpret_cast<unsigned char*>(s);
    for (size_t i = 0; i < sizeof(EMC_STAT); ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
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
    auto s = std::make_unique<EMC_STAT>();
    pattern(s.get());
    return out.write(s.get()) == 0 ? 0 : 2;
  });
  // The child is joined before peek, so the write has finished by the time the buffer is looked
  // at.
  ASSERT_EQ(join(sender), 0);
  ASSERT_EQ(ch.peek(), EMC_STAT_TYPE);
  auto want = std::make_unique<EMC_STAT>();
  pattern(want.get());
  const auto* got = reinterpret_cast<const EMC_STAT*>(ch.get_address());
  // 12992 is sizeof(EMC_STAT) as written by `pattern`.
  EXPECT_EQ(got->size, 12992);
  // Matching the whole record, including the ninth axis and tool orientation, shows that this
  // buffer copies bytes instead of running the coder, which would leave those fields out.
  EXPECT_EQ(0, std::memcmp(got, want.get(), sizeof(EMC_STAT)));
  // Read in place, as the link and the handler do.
  EXPECT_EQ(got->task.mode, EMC_TASK_MODE_MDI);
  EXPECT_EQ(got->motion.traj.mode, EMC_TRAJ_MODE_TELEOP);
  EXPECT_EQ(got->motion.axis[8].homed, 1);
  EXPECT_EQ(got->motion.analog_output[63], 2.5);
  EXPECT_EQ(got->io.tool.toolTable[55].orientation, 6);
}

TEST(EmcGlobals, StartWithTheBuiltInPathAndNoDebug) {
  // The built-in path must be the default until something sets it.
  EXPECT_STREQ(emc_nmlfile, "/opt/corvix/share/controller/controller.nml");
  EXPECT_EQ(emc_debug, 0);
  // The path buffer holds 255 chars, terminator included.
  EXPECT_EQ(sizeof emc_nmlfile, 255u);
}

}  // namespace
