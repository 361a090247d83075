/*
 * Turns the controller's status record into the RPC service's status record, and hands out the
 * controller's pending error texts. takeStatusSnapshot refreshes the shared status, copies the
 * whole record under the link lock, then translates the copy outside it through copyStatus, which
 * descends into task and motion, and motion in turn into the trajectory, nine axes, the spindle
 * and four 64-element I/O arrays. Enumerations go through tables checked at build time, numbered
 * array elements through X-macros that name the RPC's numbered fields, and fixed char arrays
 * through copyText. takeErrorMessage reads and then clears the shared error texts under the error
 * lock.
 */
#include "service/snapshot.hh"

#include <cstring>
#include <string>

#include "link/shcom.hh"

namespace ti = EngineThrift::Interface;

namespace {

// Numbered fields: X(n, i) for the field ending in n and array element i.
#define NUMBERED_3(X) X(1, 0) X(2, 1) X(3, 2)
// Each level adds elements to the one below, always with i = n - 1: NUMBERED_10(MCODE) becomes ten
// assignments, activeMCode1 from activeMCodes[0] through activeMCode10 from activeMCodes[9].
#define NUMBERED_9(X) NUMBERED_3(X) X(4, 3) X(5, 4) X(6, 5) X(7, 6) X(8, 7) X(9, 8)
#define NUMBERED_10(X) NUMBERED_9(X) X(10, 9)
#define NUMBERED_16(X) NUMBERED_10(X) X(11, 10) X(12, 11) X(13, 12) X(14, 13) X(15, 14) X(16, 15)
// clang-format off
#define NUMBERED_64(X)                                                                          \
  NUMBERED_16(X) X(17, 16) X(18, 17) X(19, 18) X(20, 19) X(21, 20) X(22, 21) X(23, 22)          \
  X(24, 23) X(25, 24) X(26, 25) X(27, 26) X(28, 27) X(29, 28) X(30, 29) X(31, 30) X(32, 31)     \
  X(33, 32) X(34, 33) X(35, 34) X(36, 35) X(37, 36) X(38, 37) X(39, 38) X(40, 39) X(41, 40)     \
  X(42, 41) X(43, 42) X(44, 43) X(45, 44) X(46, 45) X(47, 46) X(48, 47) X(49, 48) X(50, 49)     \
  X(51, 50) X(52, 51) X(53, 52) X(54, 53) X(55, 54) X(56, 55) X(57, 56) X(58, 57) X(59, 58)     \
  X(60, 59) X(61, 60) X(62, 61) X(63, 62) X(64, 63)
// clang-format on

// The characters before the first NUL, never beyond the array.
template <size_t N>
void copyText(const char (&from)[N], std::string* to) {
  // strnlen stops at N, so a full array without a NUL still yields N characters: a char[4] holding
  // abcd gives "abcd", one holding ab then NUL gives "ab".
  to->assign(from, strnlen(from, N));
}

// The RPC pose nests x, y and z under tran, as the controller's does, and takes the six other axes
// flat.
void copyPose(const EmcPose& from, ti::Th_EmcPose* to) {
  to->tran.x = from.tran.x;
  to->tran.y = from.tran.y;
  to->tran.z = from.tran.z;
  to->a = from.a;
  to->b = from.b;
  to->c = from.c;
  to->u = from.u;
  to->v = from.v;
  to->w = from.w;
}

// Enumerations: a listed controller value becomes the service enumerator of
// the same name (Th_ and the controller's name); any other value leaves the
// field unchanged. One list per enumeration, of every enumerator, each once.
// clang-format off
#define TASK_MODES(X) X(EMC_TASK_MODE_MANUAL) X(EMC_TASK_MODE_AUTO) X(EMC_TASK_MODE_MDI)
#define TASK_STATES(X)                                                                \
  X(EMC_TASK_STATE_ESTOP) X(EMC_TASK_STATE_ESTOP_RESET) X(EMC_TASK_STATE_OFF)        \
  X(EMC_TASK_STATE_ON) X(EMC_TASK_STATE_RESET)
#define TASK_EXECS(X)                                                                 \
  X(EMC_TASK_EXEC_ERROR) X(EMC_TASK_EXEC_DONE) X(EMC_TASK_EXEC_WAITING_FOR_MOTION)   \
  X(EMC_TASK_EXEC_WAITING_FOR_MOTION_QUEUE) X(EMC_TASK_EXEC_WAITING_FOR_IO)          \
  X(EMC_TASK_EXEC_WAITING_FOR_MOTION_AND_IO) X(EMC_TASK_EXEC_WAITING_FOR_DELAY)      \
  X(EMC_TASK_EXEC_WAITING_FOR_SYSTEM_CMD) X(EMC_TASK_EXEC_WAITING_FOR_SPINDLE_ORIENTED)
#define TASK_INTERPS(X)                                                               \
  X(EMC_TASK_INTERP_IDLE) X(EMC_TASK_INTERP_READING) X(EMC_TASK_INTERP_PAUSED)       \
  X(EMC_TASK_INTERP_WAITING)
#define TRAJ_MODES(X) X(EMC_TRAJ_MODE_FREE) X(EMC_TRAJ_MODE_COORD) X(EMC_TRAJ_MODE_TELEOP)
// clang-format on

template <class From, class To>
struct EnumRow {
  // A controller enumerator and the service enumerator of the same name.
  From from;
  To to;
};

// The translation `table` gives `from`, into `*to`; unlisted: `*to` unchanged.
template <class From, class To, size_t N>
void translate(const EnumRow<From, To> (&table)[N], int from, To* to) {
  // A linear scan in which the first match wins. An unlisted value ends the loop with *to
  // untouched, so the RPC field keeps whatever it held before.
  for (const EnumRow<From, To>& row : table) {
    if (static_cast<int>(row.from) == from) {
      *to = row.to;
      return;
    }
  }
}

// The table of one list, and the proof that the list names every enumerator
// of both enumerations once: a switch over each enumeration that cases the
// list, with no default, does not build (-Wswitch is an error here) when an
// enumerator is missing, and never builds when one is unknown or listed twice.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
#define ENUM_ROW(NAME) {NAME, Rpc::Th_##NAME},
#define FROM_CASE(NAME) case NAME:
#define TO_CASE(NAME) case Rpc::Th_##NAME:
// Each table gets its own namespace, so the five tables' Rpc aliases and listed overloads do not
// clash; listed is never called and exists only for its switches, hence maybe_unused, and table is
// a reference to rows.
#define ENUM_TABLE(table, LIST, From, RpcEnum)                    \
  namespace table##_rows {                                        \
    using Rpc = RpcEnum;                                          \
    constexpr EnumRow<From, Rpc::type> rows[] = {LIST(ENUM_ROW)}; \
    [[maybe_unused]] constexpr bool listed(From v) {              \
      switch (v) { LIST(FROM_CASE) return true; }                 \
      return false;                                               \
    }                                                             \
    [[maybe_unused]] constexpr bool listed(Rpc::type v) {         \
      switch (v) { LIST(TO_CASE) return true; }                   \
      return false;                                               \
    }                                                             \
  }                                                               \
  constexpr const auto& table = table##_rows::rows;

// Each invocation both defines a table and checks its list against both enumerations.
ENUM_TABLE(kTaskModes, TASK_MODES, EMC_TASK_MODE_ENUM, ti::Th_EMC_TASK_MODE_ENUM)
ENUM_TABLE(kTaskStates, TASK_STATES, EMC_TASK_STATE_ENUM, ti::Th_EMC_TASK_STATE_ENUM)
ENUM_TABLE(kTaskExecs, TASK_EXECS, EMC_TASK_EXEC_ENUM, ti::Th_EMC_TASK_EXEC_ENUM)
ENUM_TABLE(kTaskInterps, TASK_INTERPS, EMC_TASK_INTERP_ENUM, ti::Th_EMC_TASK_INTERP_ENUM)
ENUM_TABLE(kTrajModes, TRAJ_MODES, EMC_TRAJ_MODE_ENUM, ti::Th_EMC_TRAJ_MODE_ENUM)
#undef ENUM_TABLE
#undef TO_CASE
#undef FROM_CASE
#undef ENUM_ROW
#pragma GCC diagnostic pop

void copyTask(const EMC_TASK_STAT& from, ti::Th_EMC_TASK_STAT* to) {
  // The task's own state, not the status header's.
  translate(kTaskModes, enumValue(from.mode), &to->mode);
  // translate takes the value as an int and compares it with each row's controller value converted
  // to int.
  translate(kTaskStates, enumValue(from.state), &to->state);
  translate(kTaskExecs, enumValue(from.execState), &to->execState);
  translate(kTaskInterps, enumValue(from.interpState), &to->interpState);
  to->motionLine = from.motionLine;
  to->currentLine = from.currentLine;
  to->readLine = from.readLine;
  to->optional_stop_state = from.optional_stop_state;
  to->block_delete_state = from.block_delete_state;
  to->input_timeout = from.input_timeout;
  // file and command arrive as text up to their first NUL.
  copyText(from.file, &to->file);
  copyText(from.command, &to->command);
  copyPose(from.g5x_offset, &to->g5x_offset);
  to->g5x_index = from.g5x_index;
  copyPose(from.g92_offset, &to->g92_offset);
  to->rotation_xy = from.rotation_xy;
  copyPose(from.toolOffset, &to->toolOffset);
// The 16 active G codes, array elements 0 to 15, land in the numbered fields activeGCode1 to
// activeGCode16 of one RPC record.
#define GCODE(n, i) to->activeGCodes.activeGCode##n = from.activeGCodes[i];
  NUMBERED_16(GCODE)
#undef GCODE
#define MCODE(n, i) to->activeMCodes.activeMCode##n = from.activeMCodes[i];
  NUMBERED_10(MCODE)
#undef MCODE
#define SETTING(n, i) to->activeSettings.activeSetting##n = from.activeSettings[i];
  NUMBERED_3(SETTING)
#undef SETTING
  to->programUnits = enumValue(from.programUnits);  // the number as it is
  to->interpreter_errcode = from.interpreter_errcode;
  to->task_paused = from.task_paused;
  to->delayLeft = from.delayLeft;
  to->queuedMDIcommands = from.queuedMDIcommands;
  copyText(from.CNC_Version, &to->CNC_Version);
  to->lookback_mode = from.lookback_mode;
  to->spare1 = from.spare1;
  to->spare2 = from.spare2;
  to->spare3 = from.spare3;
  to->spare4 = from.spare4;
  to->spare5 = from.spare5;
  to->spare6 = from.spare6;
  to->spare7 = from.spare7;
  to->spare8 = from.spare8;
  to->running = from.running;
  to->spare9 = from.spare9;
  to->spare10 = from.spare10;
  to->spare11 = from.spare11;
  to->spare12 = from.spare12;
  to->spare13 = from.spare13;
  to->spare14 = from.spare14;
  to->spare15 = from.spare15;
  to->spare16 = from.spare16;
}

// Fields are copied one to one by plain assignment; mode alone goes through a table.
void copyTraj(const EMC_TRAJ_STAT& from, ti::Th_EMC_TRAJ_STAT* to) {
  to->linearUnits = from.linearUnits;
  to->angularUnits = from.angularUnits;
  to->cycleTime = from.cycleTime;
  to->axes = from.axes;
  to->axis_mask = from.axis_mask;
  translate(kTrajModes, enumValue(from.mode), &to->mode);
  to->enabled = from.enabled;
  to->inpos = from.inpos;
  to->queue = from.queue;
  to->activeQueue = from.activeQueue;
  to->queueFull = from.queueFull;
  to->id = from.id;
  to->n_number = from.n_number;
  to->paused = from.paused;
  to->scale = from.scale;
  to->rapid_scale = from.rapid_scale;
  to->spindle_scale = from.spindle_scale;
  copyPose(from.position, &to->position);
  copyPose(from.actualPosition, &to->actualPosition);
  to->velocity = from.velocity;
  to->acceleration = from.acceleration;
  to->maxVelocity = from.maxVelocity;
  to->maxAcceleration = from.maxAcceleration;
  copyPose(from.probedPosition, &to->probedPosition);
  to->probe_tripped = from.probe_tripped;
  to->probing = from.probing;
  to->probeval = from.probeval;
  to->kinematics_type = from.kinematics_type;
  to->motion_type = from.motion_type;
  to->distance_to_go = from.distance_to_go;
  copyPose(from.dtg, &to->dtg);
  to->current_vel = from.current_vel;
  to->feed_override_enabled = from.feed_override_enabled;
  to->spindle_override_enabled = from.spindle_override_enabled;
  to->adaptive_feed_enabled = from.adaptive_feed_enabled;
  to->feed_hold_enabled = from.feed_hold_enabled;
  copyPose(from.pos_cmd, &to->pos_cmd);  // a later field in the RPC record
  to->progress_all = from.progress_all;
}

// The controller's unsigned bytes travel as signed bytes, bit for bit
// (200 arrives as -56).
int8_t byte(unsigned char b) { return static_cast<int8_t>(b); }

// Axis flags go through byte, keeping their bits; the other fields are assigned directly.
void copyAxis(const EMC_AXIS_STAT& from, ti::Th_EMC_AXIS_STAT* to) {
  to->axisType = byte(from.axisType);
  to->units = from.units;
  to->backlash = from.backlash;
  to->minPositionLimit = from.minPositionLimit;
  to->maxPositionLimit = from.maxPositionLimit;
  to->maxFerror = from.maxFerror;
  to->minFerror = from.minFerror;
  to->ferrorCurrent = from.ferrorCurrent;
  to->ferrorHighMark = from.ferrorHighMark;
  to->output = from.output;
  to->input = from.input;
  to->velocity = from.velocity;
  to->inpos = byte(from.inpos);
  to->homing = byte(from.homing);
  to->homed = byte(from.homed);
  to->fault = byte(from.fault);
  to->enabled = byte(from.enabled);
  to->minSoftLimit = byte(from.minSoftLimit);
  to->maxSoftLimit = byte(from.maxSoftLimit);
  to->minHardLimit = byte(from.minHardLimit);
  to->maxHardLimit = byte(from.maxHardLimit);
  to->overrideLimits = byte(from.overrideLimits);
  to->pipe_foconcentricitydiff = from.pipe_foconcentricitydiff;
  to->drive_enable_status = from.drive_enable_status;
  to->drive_error_status = from.drive_error_status;
  to->drive_error_id = from.drive_error_id;
  to->gantry_enable_status = from.gantry_enable_status;
  to->gantry_error_status = from.gantry_error_status;
  to->gantry_error_id = from.gantry_error_id;
  to->GantryAxisjointError = from.GantryAxisjointError;
  to->GantryAxisError = from.GantryAxisError;
  to->delaycal_state = from.delaycal_state;
  to->lag_delaytime = from.period_delay;
}

void copySpindle(const EMC_SPINDLE_STAT& from, ti::Th_EMC_SPINDLE_STAT* to) {
  to->speed = from.speed;
  to->direction = from.direction;
  to->brake = from.brake;
  to->increasing = from.increasing;
  to->enabled = from.enabled;
  to->orient_state = from.orient_state;
  to->orient_fault = from.orient_fault;
}

// Nine axes fill axis1 to axis9 from axis[0] to axis[8].
void copyMotion(const EMC_MOTION_STAT& from, ti::Th_EMC_MOTION_STAT* to) {
  copyTraj(from.traj, &to->traj);
#define AXIS(n, i) copyAxis(from.axis[i], &to->axis.axis##n);
  NUMBERED_9(AXIS)
#undef AXIS
  copySpindle(from.spindle, &to->spindle);
#define IO(n, i)                                            \
  to->synch_dis.synch_di##n = from.synch_di[i];             \
  to->synch_dos.synch_do##n = from.synch_do[i];             \
  to->analog_inputs.analog_input##n = from.analog_input[i]; \
  to->analog_outputs.analog_output##n = from.analog_output[i];
  // One pass over 64 indices fills four RPC records at once, 256 assignments in all: element i of
  // each controller array goes to the field numbered i + 1.
  NUMBERED_64(IO)
#undef IO
  to->debug = from.debug;  // the motion record's own
  to->lookbackend = from.lookbackend;
  to->regression_resume = from.regression_resume;
  to->autoBreakPointFlag = from.autoBreakPointFlag;
}

}  // namespace

// Only the task and motion parts are written; any other member of out keeps its value.
void copyStatus(const EMC_STAT& from, ti::Th_EMC_STAT* out) {
  copyTask(from.task, &out->task);
  copyMotion(from.motion, &out->motion);
}

// Translating a private copy means the RPC record is built from one consistent record even while
// other workers refresh the shared one.
void takeStatusSnapshot(ti::Th_EMC_STAT* out) {
  // The refresh waits for the status buffer, never holding the link lock;
  // only the plain copy of the record holds it, and the field-by-field
  // translation runs beside the other workers.
  updateStatus();  // on failure the record keeps the last whole one it had
  EMC_STAT copy;
  {
    LinkLock lock;
    // No status record yet: out is left unchanged and the call returns without error.
    if (!emcStatus) return;
    copy = *emcStatus;
  }
  // Runs on the private copy, after the lock is released.
  copyStatus(copy, out);
}

// The error lock stays held from the update through the clearing, so the texts copied are the
// texts cleared.
void takeErrorMessage(ti::Th_errorMessage* out) {
  ErrorLock lock;
  updateErrorLocked();  // nothing new, or no buffer: the texts stay empty
  copyText(error_string, &out->error_string);
  copyText(operator_text_string, &out->operator_text_string);
  copyText(operator_display_string, &out->operator_display_string);
  // Zeroing the shared texts means a later call with no new message returns empty texts instead of
  // the same ones again.
  std::memset(error_string, 0, sizeof error_string);
  std::memset(operator_text_string, 0, sizeof operator_text_string);
  std::memset(operator_display_string, 0, sizeof operator_display_string);
}
