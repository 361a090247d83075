// The send functions: each builds one controller message, zero apart from the
// fields it sets, and writes it on the command channel.
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "link/command_slot.hh"
#include "link/shcom.hh"
#include "msg/clear_message.hh"

namespace {

constexpr int kAxes = 9;
constexpr int kTextMax = 254;  // characters a char[255] field can carry

bool axisOk(int axis) { return axis >= 0 && axis < kAxes; }

// A text that fits a char[255] field with its zero. A longer one is refused,
// not cut: a cut path or MDI line would be another command.
bool textFits(const char* text) {
  return text != nullptr && strnlen(text, kTextMax + 1) <= kTextMax;
}

// Writes a built message on the command channel. Called without the link
// lock: the channel has a lock of its own, and 15 workers' commands must
// not queue behind each other's writes on the link's lock. Writes then end
// in any order, so the serial number kept is the newest.
int writeCommand(RCS_CMD_CHANNEL& channel, RCS_CMD_MSG& msg, bool urgent = false) {
  if ((urgent ? channel.write_urgent(msg) : channel.write(msg)) != 0) return -1;
  int kept = emcCommandSerialNumber.load(std::memory_order_relaxed);
  while (newerSerial(msg.serial_number, kept) &&
         !emcCommandSerialNumber.compare_exchange_weak(kept, msg.serial_number)) {
  }
  return 0;
}

// `fill` sets the fields and may refuse by returning false.
template <class M, class Fill>
bool filled(M& msg, Fill& fill) REQUIRES(linkMutex()) {
  if constexpr (std::is_same_v<decltype(fill(msg)), bool>) {
    return fill(msg);
  } else {
    fill(msg);
    return true;
  }
}

// The frame every send function ends in. The caller has made its own
// refusals. The message is built under the link lock (`fill` may read the
// link's state: status record, INI settings; such a `fill` is annotated
// REQUIRES(linkMutex())) and written after it, on the channel the thread's
// slot keeps alive till then.
template <class M, class Fill>
int send(Fill fill, bool urgent = false) {
  M msg;
  CommandSlot slot;
  RCS_CMD_CHANNEL* channel;
  {
    LinkLock lock;
    channel = emcCommandBuffer;
    if (channel == nullptr) return -1;
    clearMessage(&msg);
    if (!filled(msg, fill)) return -1;
    slot.hold(channel);
  }
  return writeCommand(*channel, msg, urgent);
}

// emcStatus is set.
bool teleop() REQUIRES(linkMutex()) {
  return enumValue(emcStatus->motion.traj.mode) == EMC_TRAJ_MODE_TELEOP;
}

// A jog is a teleoperation vector while the trajectory is in teleop mode,
// else a message for the axis: chosen, and built, under the link lock from
// the status record. Refused without a status record.
template <class Teleop, class Axis, class FillTeleop, class FillAxis>
int sendJog(FillTeleop fillTeleop, FillAxis fillAxis) {
  Teleop vector;
  Axis single;
  CommandSlot slot;
  RCS_CMD_CHANNEL* channel;
  bool tele;
  {
    LinkLock lock;
    channel = emcCommandBuffer;
    if (channel == nullptr || emcStatus == nullptr) return -1;
    tele = teleop();
    if (tele) {
      clearMessage(&vector);
      fillTeleop(vector);
    } else {
      clearMessage(&single);
      fillAxis(single);
    }
    slot.hold(channel);
  }
  return tele ? writeCommand(*channel, vector) : writeCommand(*channel, single);
}

template <class M>
int sendEmpty() {
  return send<M>([](M&) {});
}

// Jog speed per minute to per second, inverted where the polarity is 0.
double jogVelocity(int axis, double speed) REQUIRES(linkMutex()) {
  return jogPolarityLocked(axis) != 0 ? speed / 60.0 : -speed / 60.0;
}

int sendSpindleOn(bool forward) {
  return send<EMC_SPINDLE_ON>([&](EMC_SPINDLE_ON& m) REQUIRES(linkMutex()) {
    if (emcStatus == nullptr) return false;
    double s = emcStatus->task.activeSettings[2];
    double speed = s != 0.0 ? std::fabs(s) : 500.0;  // NaN counts as not 0
    m.speed = forward ? speed : -speed;
    return true;
  });
}

template <class M>
int sendScale(double scale) {
  return send<M>([&](M& m) { m.scale = scale; });
}

// Truncation toward zero into an int field; NaN or a value out of range has
// no defined result, so it is refused.
bool fitsInt(double v) { return v > -2147483649.0 && v < 2147483648.0; }

}  // namespace

bool newerSerial(int a, int b) {
  if (b == 0) return true;
  long long d = static_cast<long long>(a) - b;
  const long long half = INT_MAX / 2;
  if (d > half) d -= INT_MAX;
  else if (d < -half) d += INT_MAX;
  return d > 0;
}

// ---------------------------------------------------------------------------
// The functions of the table

#define SEND_NONE(fn, CLASS) \
  int fn() { return sendEmpty<CLASS>(); }
#define SEND_CONST(fn, CLASS, field, value)                \
  int fn() {                                               \
    return send<CLASS>([](CLASS& m) { m.field = value; }); \
  }
#define SEND_VALUE(fn, CLASS, Type, field)                  \
  int fn(Type field) {                                      \
    return send<CLASS>([&](CLASS& m) { m.field = field; }); \
  }
#define SEND_TEXT(fn, CLASS, field)                                                         \
  int fn(const char* field) {                                                               \
    if (!textFits(field)) return -1;                                                        \
    return send<CLASS>([&](CLASS& m) { std::memcpy(m.field, field, std::strlen(field)); }); \
  }
#define SEND_AXIS(fn, CLASS)                              \
  int fn(int axis) {                                      \
    return send<CLASS>([&](CLASS& m) { m.axis = axis; }); \
  }
#define SEND_AXIS_VALUE(fn, CLASS, Type, field) \
  int fn(int axis, Type field) {                \
    return send<CLASS>([&](CLASS& m) {          \
      m.axis = axis;                            \
      m.field = field;                          \
    });                                         \
  }
#define SEND_CHECKED_AXIS(fn, CLASS)                      \
  int fn(int axis) {                                      \
    if (!axisOk(axis)) return -1;                         \
    return send<CLASS>([&](CLASS& m) { m.axis = axis; }); \
  }
#define SEND_CHECKED_AXIS_VALUE(fn, CLASS, Type, field) \
  int fn(int axis, Type field) {                        \
    if (!axisOk(axis)) return -1;                       \
    return send<CLASS>([&](CLASS& m) {                  \
      m.axis = axis;                                    \
      m.field = field;                                  \
    });                                                 \
  }
#include "link/send_table.hh"

// ---------------------------------------------------------------------------
// E-stop

int sendEstop() {
  return send<EMC_TASK_SET_STATE>([](EMC_TASK_SET_STATE& m) { m.state = EMC_TASK_STATE_ESTOP; },
                                  true);
}

// ---------------------------------------------------------------------------
// Spindle, overrides, tool offsets, probe, look-back

int sendSpindleForward() { return sendSpindleOn(true); }
int sendSpindleReverse() { return sendSpindleOn(false); }

// NaN passes unchanged: only values below the limits are replaced.
int sendFeedOverride(double override) {
  return sendScale<EMC_TRAJ_SET_SCALE>(override < 0.0 ? 0.0 : override);
}
int sendSpindleOverride(double override) {
  return sendScale<EMC_TRAJ_SET_SPINDLE_SCALE>(override < 0.0 ? 0.0 : override);
}
int sendRapidOverride(double override) {
  double scale = override < 0.0 ? 0.0 : override > 1.0 ? 1.0 : override;
  return sendScale<EMC_TRAJ_SET_RAPID_SCALE>(scale);
}

int sendToolSetOffset(int toolno, double zoffset, double diameter) {
  return send<EMC_TOOL_SET_OFFSET>([&](EMC_TOOL_SET_OFFSET& m) {
    m.toolno = toolno;
    m.offset.tran.z = zoffset;
    m.diameter = diameter;
  });
}

int sendToolSetOffset(int toolno, double zoffset, double xoffset, double diameter,
                      double frontangle, double backangle, int orientation) {
  return send<EMC_TOOL_SET_OFFSET>([&](EMC_TOOL_SET_OFFSET& m) {
    m.toolno = toolno;
    m.offset.tran.z = zoffset;
    m.offset.tran.x = xoffset;
    m.diameter = diameter;
    m.frontangle = frontangle;
    m.backangle = backangle;
    m.orientation = orientation;
  });
}

int sendProbe(double x, double y, double z) {
  return send<EMC_TRAJ_PROBE>([&](EMC_TRAJ_PROBE& m) {
    m.pos.tran.x = x;
    m.pos.tran.y = y;
    m.pos.tran.z = z;
  });
}

int sendLookBack(int mode, double lookback_vel) {
  return send<EMC_TASK_LOOK_BACK>([&](EMC_TASK_LOOK_BACK& m) {
    m.mode = mode;
    m.lookback_vel = lookback_vel;
  });
}

// ---------------------------------------------------------------------------
// Jogging

int sendJogStop(int axis) {
  if (!axisOk(axis)) return -1;
  // All zeros stops every teleoperated motion, whichever axis was named.
  return sendJog<EMC_TRAJ_SET_TELEOP_VECTOR, EMC_AXIS_ABORT>(
      [](EMC_TRAJ_SET_TELEOP_VECTOR&) {}, [&](EMC_AXIS_ABORT& m) { m.axis = axis; });
}

int sendJogCont(int axis, double speed) {
  if (!axisOk(axis)) return -1;
  return sendJog<EMC_TRAJ_SET_TELEOP_VECTOR, EMC_AXIS_JOG>(
      [&](EMC_TRAJ_SET_TELEOP_VECTOR& m) {
    // Per axis its component of the vector; axes 6..8 have none here.
    double v = speed / 60.0;
    switch (axis) {
      case 0: m.vector.tran.x = v; break;
      case 1: m.vector.tran.y = v; break;
      case 2: m.vector.tran.z = v; break;
      case 3: m.vector.a = v; break;
      case 4: m.vector.b = v; break;
      case 5: m.vector.c = v; break;
      default: break;
    }
      },
      [&](EMC_AXIS_JOG& m) REQUIRES(linkMutex()) {
    m.axis = axis;
    m.vel = jogVelocity(axis, speed);
  });
}

int sendJogIncr(int axis, double speed, double incr) {
  if (!axisOk(axis)) return -1;
  return send<EMC_AXIS_INCR_JOG>([&](EMC_AXIS_INCR_JOG& m) REQUIRES(linkMutex()) {
    m.axis = axis;
    m.incr = incr;
    m.vel = jogVelocity(axis, speed);
  });
}

int sendJogAbs(int axis, double speed, double pos) {
  if (!axisOk(axis)) return -1;
  return send<EMC_AXIS_ABS_JOG>([&](EMC_AXIS_ABS_JOG& m) REQUIRES(linkMutex()) {
    m.axis = axis;
    m.pos = pos;
    m.vel = jogVelocity(axis, speed);
  });
}

// ---------------------------------------------------------------------------
// Axis settings with more than one value

int sendAxisEnable(int axis, int val) {
  if (val != 0) return send<EMC_AXIS_ENABLE>([&](EMC_AXIS_ENABLE& m) { m.axis = axis; });
  return send<EMC_AXIS_DISABLE>([&](EMC_AXIS_DISABLE& m) { m.axis = axis; });
}

int sendAxisDefaultAcc(int axis, double acc) {
  if (!axisOk(axis) || !fitsInt(acc)) return -1;
  return send<EMC_AXIS_SET_DEFAULT_ACC>([&](EMC_AXIS_SET_DEFAULT_ACC& m) {
    m.axis = axis;
    m.acc = static_cast<int>(acc);
  });
}

int sendAxisDefaultDec(int axis, double dec) {
  if (!axisOk(axis) || !fitsInt(dec)) return -1;
  return send<EMC_AXIS_SET_DEFAULT_DEC>([&](EMC_AXIS_SET_DEFAULT_DEC& m) {
    m.axis = axis;
    m.dec = static_cast<int>(dec);
  });
}

int sendAxisHomingParams(int axis, double home, double offset, double home_final_vel,
                         double search_vel, double latch_vel, int use_index, int ignore_limits,
                         int home_signal, int is_shared, int home_absolute_encoder,
                         int home_sequence, int volatile_home, int locking_indexer,
                         int high_level_trigger) {
  if (!axisOk(axis)) return -1;
  return send<EMC_AXIS_SET_HOMING_PARAMS>([&](EMC_AXIS_SET_HOMING_PARAMS& m) {
    m.axis = axis;
    m.home = home;
    m.offset = offset;
    m.home_final_vel = home_final_vel;
    m.search_vel = search_vel;
    m.latch_vel = latch_vel;
    m.use_index = use_index;
    m.ignore_limits = ignore_limits;
    m.home_signal = home_signal;
    m.is_shared = is_shared;
    m.home_absolute_encoder = home_absolute_encoder;
    m.home_sequence = home_sequence;
    m.volatile_home = volatile_home;
    m.locking_indexer = locking_indexer;
    m.high_level_trigger = high_level_trigger;
  });
}

int sendAxisGantryParams(int axis, int enable_gantry, int direction_gantry, double ferror_gantry) {
  return send<EMC_AXIS_SET_GANTRY_PARAMS>([&](EMC_AXIS_SET_GANTRY_PARAMS& m) {
    m.axis = axis;
    m.enable_gantry = enable_gantry;
    m.direction_gantry = direction_gantry;
    m.ferror_gantry = ferror_gantry;
  });
}

int sendAxisLoadComp(int axis, const char* file, int type) {
  if (!textFits(file)) return -1;
  return send<EMC_AXIS_LOAD_COMP>([&](EMC_AXIS_LOAD_COMP& m) {
    m.axis = axis;
    std::memcpy(m.file, file, std::strlen(file));
    m.type = type;
  });
}
