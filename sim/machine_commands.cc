// How the simulated machine acts on commands: one method per family of
// command messages. See machine.hh.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/machine.hh"

namespace {

// Downcasts without checking the message type; each caller reaches it only from a case whose
// cmd.type names M, so the message really is an M.
template <class M>
const M& as(const RCS_CMD_MSG& cmd) {
  return static_cast<const M&>(cmd);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 300-byte buffer, so vsnprintf cuts longer refusal texts to 299 characters instead
// of overrunning.
std::string format(const char* fmt, ...) {
  char buf[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// Copies a message's text field into a 255-byte status field: at most 254
// characters and a zero, whatever the message held.
void copyText(char (&dst)[255], const char* src, size_t src_len) {
  // Bounding strnlen by both the source field size and 254 stops it at a missing terminator. For
  // example, 255 non-zero bytes copy as 254 characters with dst[254] zero, and a 10-character name
  // leaves bytes 10 to 254 zero.
  size_t n = strnlen(src, std::min(src_len, sizeof(dst) - 1));
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, sizeof(dst) - n);
}

// NaN compares false both ways, so it gives 0 just as zero does.
double sign(double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0; }

// Sets the refusal text; false, for `return refuse(why, ...)`.
bool refuse(std::string* why, std::string text) {
  *why = std::move(text);
  // The text is moved into the caller's string, which command() then passes out to the
  // operator-error path unchanged.
  return false;
}

// The value after the first `letter` word of an MDI line (S800, F 120.5),
// or false when there is none.
bool wordValue(const char* line, char letter, double* value) {
  for (const char* p = line; *p; ++p) {
    // Matches either case of the letter only at the line start or after a non-letter. In "G1 XF2"
    // the F follows X and is skipped, while in "s800" the s counts.
    if ((*p == letter || *p == letter + ('a' - 'A')) && (p == line || !std::isalpha(p[-1]))) {
      char* end = nullptr;
      // strtod skips leading blanks, which is why "F 120.5" reads as 120.5.
      double v = std::strtod(p + 1, &end);
      // When no digits follow (as in "FEED"), end stays at p + 1 and the scan goes on to a later
      // match. A line with no number for the letter leaves *value unchanged.
      if (end != p + 1) {
        *value = v;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The checks run in a fixed order and report the first that fails. E-stop is checked before "off",
// so a machine in ESTOP_RESET is reported as "machine off". The mode is checked only once the
// machine is on.
bool SimMachine::motionAllowed(const char* what, std::string* why) const {
  if (state_ == EMC_TASK_STATE_ESTOP)
    return refuse(why, format("%s refused: machine in E-stop", what));
  if (state_ != EMC_TASK_STATE_ON) return refuse(why, format("%s refused: machine off", what));
  if (mode_ != EMC_TASK_MODE_MANUAL)
    return refuse(why, format("%s refused: not in manual mode", what));
  return true;
}

bool SimMachine::axisMotionAllowed(const char* what, int axis, std::string* why) const {
  // The axis number is checked before the machine state, so a bad axis is reported even in E-stop.
  // Checking it first also keeps every caller from indexing axes_ out of range.
  if (axis < 0 || axis >= kAxes) return refuse(why, format("%s refused: no axis %d", what, axis));
  return motionAllowed(what, why);
}

void SimMachine::stopMotion() {
  // Clearing homing_left aborts homing, and the homed flag stays false because starting a home
  // cleared it.
  for (Axis& a : axes_) {
    a.vel = 0.0;
    a.to_target = false;
    a.homing_left = 0.0;
  }
}

void SimMachine::stopProgram() {
  running_ = false;
  paused_ = false;
}

void SimMachine::spindleOff() {
  spindle_speed_ = 0.0;
  spindle_dir_ = 0;
  spindle_enabled_ = 0;
  spindle_increasing_ = 0;
  spindle_brake_ = 1;
}

// Type, serial and status are recorded before acting, so even a refused or unknown command becomes
// the one the status reports. act() may turn RCS_DONE into RCS_EXEC for homes, moving jogs and
// program runs.
bool SimMachine::command(const RCS_CMD_MSG& cmd, std::string* why) {
  cmd_type_ = cmd.type;
  cmd_serial_ = cmd.serial_number;
  cmd_status_ = RCS_DONE;
  if (act(cmd, why)) return true;
  cmd_status_ = RCS_ERROR;
  return false;
}

bool SimMachine::setState(int state, std::string* why) {
  switch (state) {
    case EMC_TASK_STATE_ESTOP:
      stopMotion();
      stopProgram();
      spindleOff();
      mist_ = flood_ = 0;
      state_ = EMC_TASK_STATE_ESTOP;
      return true;
    case EMC_TASK_STATE_ESTOP_RESET:
      // Only E-stop moves on to ESTOP_RESET. From any other state the request is accepted without
      // effect, so it never drops an on machine back a step.
      if (state_ == EMC_TASK_STATE_ESTOP) state_ = EMC_TASK_STATE_ESTOP_RESET;
      return true;
    case EMC_TASK_STATE_OFF:
      // Turning off while in E-stop is acknowledged, and the machine stays in E-stop, since
      // leaving it needs ESTOP_RESET first.
      if (state_ == EMC_TASK_STATE_ESTOP) return true;
      stopMotion();
      stopProgram();
      spindleOff();
      state_ = EMC_TASK_STATE_OFF;
      return true;
    case EMC_TASK_STATE_ON:
      // ON is allowed from OFF, ESTOP_RESET or ON itself. Only E-stop refuses it, which forces the
      // order ESTOP_RESET then ON.
      if (state_ == EMC_TASK_STATE_ESTOP)
        return refuse(why, "machine on refused: machine in E-stop");
      state_ = EMC_TASK_STATE_ON;
      return true;
    case EMC_TASK_STATE_RESET:  // a drive reset: nothing to reset here
      return true;
    default: return refuse(why, format("unknown task state %d", state));
  }
}

// Each family acts on its own commands and has no answer for the others; a
// command of no family is acknowledged without effect.
bool SimMachine::act(const RCS_CMD_MSG& cmd, std::string* why) {
  using Family = bool (SimMachine::*)(const RCS_CMD_MSG&, bool*, std::string*);
  // Families are asked in this order, and the first one that keeps *ours true decides the answer.
  // A type that reaches the end unclaimed is accepted with RCS_DONE.
  static constexpr Family kFamilies[] = {
      &SimMachine::actState,   &SimMachine::actMode,     &SimMachine::actAxis,
      &SimMachine::actSpindle, &SimMachine::actOverride, &SimMachine::actSwitch,
      &SimMachine::actProgram,
  };
  for (Family family : kFamilies) {
    bool ours = true;
    // Each family sets *ours to false only in its default case, so `accepted` counts only when the
    // family owns the type.
    bool accepted = (this->*family)(cmd, &ours, why);
    if (ours) return accepted;
  }
  return true;
}

// E-stop and the task state.
bool SimMachine::actState(const RCS_CMD_MSG& cmd, bool* ours, std::string* why) {
  switch (cmd.type) {
    case EMC_TASK_SET_STATE_TYPE: return setState(as<EMC_TASK_SET_STATE>(cmd).state, why);
    case EMC_AUX_ESTOP_ON_TYPE: return setState(EMC_TASK_STATE_ESTOP, why);
    case EMC_AUX_ESTOP_OFF_TYPE:
    // Both AUX E-stop off and reset only go as far as ESTOP_RESET; the machine still needs a
    // separate ON.
    case EMC_AUX_ESTOP_RESET_TYPE: return setState(EMC_TASK_STATE_ESTOP_RESET, why);
    default: *ours = false; return true;
  }
}

// Task and trajectory modes, teleop.
bool SimMachine::actMode(const RCS_CMD_MSG& cmd, bool* ours, std::string* why) {
  switch (cmd.type) {
    case EMC_TASK_SET_MODE_TYPE: {
      int mode = as<EMC_TASK_SET_MODE>(cmd).mode;
      // The range test relies on the mode enum running from MANUAL to MDI, with AUTO between them.
      if (mode < EMC_TASK_MODE_MANUAL || mode > EMC_TASK_MODE_MDI)
        return refuse(why, format("unknown task mode %d", mode));
      // While a program runs, only AUTO (a no-op change) is accepted, so a run never loses its
      // mode mid-way.
      if (running_ && mode != EMC_TASK_MODE_AUTO)
        return refuse(why, "mode change refused: program running");
      // Leaving manual stops jogs and homing and drops teleop, because motionAllowed would refuse
      // them in the new mode anyway.
      if (mode != EMC_TASK_MODE_MANUAL) {
        stopMotion();
        teleop_ = false;
      }
      mode_ = mode;
      // The trajectory mode follows the task mode: COORD outside manual, and TELEOP or FREE in
      // manual, depending on whether teleop was left on.
      traj_mode_ = mode != EMC_TASK_MODE_MANUAL ? EMC_TRAJ_MODE_COORD
                   : teleop_                    ? EMC_TRAJ_MODE_TELEOP
                                                : EMC_TRAJ_MODE_FREE;
      return true;
    }
    case EMC_TRAJ_SET_MODE_TYPE: {
      int mode = as<EMC_TRAJ_SET_MODE>(cmd).mode;
      if (mode < EMC_TRAJ_MODE_FREE || mode > EMC_TRAJ_MODE_TELEOP)
        return refuse(why, format("unknown trajectory mode %d", mode));
      traj_mode_ = mode;
      teleop_ = mode == EMC_TRAJ_MODE_TELEOP;
      return true;
    }
    case EMC_TRAJ_SET_TELEOP_ENABLE_TYPE:
      if (as<EMC_TRAJ_SET_TELEOP_ENABLE>(cmd).enable) {
        if (mode_ != EMC_TASK_MODE_MANUAL) return refuse(why, "teleop refused: not in manual mode");
        teleop_ = true;
        traj_mode_ = EMC_TRAJ_MODE_TELEOP;
      } else {
        teleop_ = false;
        traj_mode_ = mode_ == EMC_TASK_MODE_MANUAL ? EMC_TRAJ_MODE_FREE : EMC_TRAJ_MODE_COORD;
      }
      // Motion stops on either toggle, so no joint-mode velocity carries over into teleop, or the
      // other way.
      stopMotion();
      return true;
    case EMC_TRAJ_SET_TELEOP_VECTOR_TYPE: {
      const PmCartesian& v = as<EMC_TRAJ_SET_TELEOP_VECTOR>(cmd).vector.tran;
      const double vel[kAxes] = {v.x, v.y, v.z};
      bool any = vel[0] != 0.0 || vel[1] != 0.0 || vel[2] != 0.0;
      // Skipping the checks for a zero vector lets a stop through in any state or mode.
      if (any) {  // an all-zero vector is a stop, always taken
        if (!motionAllowed("jog", why)) return false;
        if (!teleop_) return refuse(why, "jog refused: not in teleop mode");
      }
      for (int i = 0; i < kAxes; ++i) {
        // Teleop velocities are set per axis straight from X, Y and Z and clear any target move.
        // Homing is left as it was.
        axes_[i].vel = vel[i];
        axes_[i].to_target = false;
      }
      return true;
    }
    default: *ours = false; return true;
  }
}

// One axis, or all of them (home, unhome with axis -1).
bool SimMachine::actAxis(const RCS_CMD_MSG& cmd, bool* ours, std::string* why) {
  switch (cmd.type) {
    case EMC_AXIS_JOG_TYPE: {
      const EMC_AXIS_JOG& m = as<EMC_AXIS_JOG>(cmd);
      if (!axisMotionAllowed("jog", m.axis, why)) return false;
      Axis& a = axes_[m.axis];
      a.vel = m.vel;
      a.to_target = false;
      // A free jog cancels homing on that axis. It never sets RCS_EXEC, so the command reports
      // RCS_DONE at once.
      a.homing_left = 0.0;
      return true;
    }
    case EMC_AXIS_INCR_JOG_TYPE: {
      const EMC_AXIS_INCR_JOG& m = as<EMC_AXIS_INCR_JOG>(cmd);
      if (!axisMotionAllowed("jog", m.axis, why)) return false;
      Axis& a = axes_[m.axis];
      // The increment is measured from the current position. For example, at pos 1 an incr of 2
      // targets 3, clamped to the axis limits by moveTo.
      moveTo(&a, a.pos + m.incr, m.vel, cmd.serial_number);
      return true;
    }
    case EMC_AXIS_ABS_JOG_TYPE: {
      const EMC_AXIS_ABS_JOG& m = as<EMC_AXIS_ABS_JOG>(cmd);
      if (!axisMotionAllowed("jog", m.axis, why)) return false;
      moveTo(&axes_[m.axis], m.pos, m.vel, cmd.serial_number);
      return true;
    }
    case EMC_AXIS_ABORT_TYPE:
    case EMC_AXIS_HALT_TYPE: {
      int axis = static_cast<const EMC_AXIS_CMD_MSG&>(cmd).axis;
      // An out-of-range axis number is acknowledged with no effect, unlike jogs, which refuse it.
      if (axis >= 0 && axis < kAxes) {
        axes_[axis].vel = 0.0;
        axes_[axis].to_target = false;
      }
      return true;
    }
    case EMC_AXIS_HOME_TYPE: {
      int axis = as<EMC_AXIS_HOME>(cmd).axis;
      // Axis -1 means all axes, so it skips the per-axis number check and needs only the
      // machine-state and mode checks.
      if (!(axis == -1 ? motionAllowed("home", why) : axisMotionAllowed("home", axis, why)))
        return false;
      for (int i = 0; i < kAxes; ++i) {
        if (axis != -1 && axis != i) continue;
        axes_[i].vel = 0.0;
        axes_[i].to_target = false;
        axes_[i].homed = false;
        // Each selected axis restarts its homing countdown from home_seconds; with the default 0.2
        // s, homing runs for 200 cycles of 1 ms.
        axes_[i].homing_left = opt_.home_seconds;
      }
      // The status stays RCS_EXEC, and busy_serial_ names this home as the command whose
      // completion step() still has to report.
      cmd_status_ = RCS_EXEC;
      busy_serial_ = cmd.serial_number;
      return true;
    }
    case EMC_AXIS_UNHOME_TYPE: {
      int axis = as<EMC_AXIS_UNHOME>(cmd).axis;
      for (int i = 0; i < kAxes; ++i)
        if (axis == -1 || axis == i) axes_[i].homed = false;
      return true;
    }
    case EMC_AXIS_HOMEPOS_TYPE: {
      const EMC_AXIS_HOMEPOS& m = as<EMC_AXIS_HOMEPOS>(cmd);
      if (m.axis >= 0 && m.axis < kAxes) axes_[m.axis].home_pos = m.pos;
      return true;
    }
    case EMC_AXIS_ENABLE_TYPE:
    case EMC_AXIS_DISABLE_TYPE: {
      int axis = static_cast<const EMC_AXIS_CMD_MSG&>(cmd).axis;
      if (axis >= 0 && axis < kAxes) axes_[axis].enabled = cmd.type == EMC_AXIS_ENABLE_TYPE;
      return true;
    }
    case EMC_AXIS_SET_MIN_POSITION_LIMIT_TYPE:
    case EMC_AXIS_SET_MAX_POSITION_LIMIT_TYPE: {
      // Both limit messages are read through the MIN type. New limits only clamp later targets and
      // never move an axis that is already past them.
      const auto& m = as<EMC_AXIS_SET_MIN_POSITION_LIMIT>(cmd);  // same shape
      if (m.axis >= 0 && m.axis < kAxes) {
        (cmd.type == EMC_AXIS_SET_MIN_POSITION_LIMIT_TYPE ? axes_[m.axis].min_limit
                                                          : axes_[m.axis].max_limit) = m.limit;
      }
      return true;
    }
    default: *ours = false; return true;
  }
}

bool SimMachine::actSpindle(const RCS_CMD_MSG& cmd, bool* ours, std::string* why) {
  switch (cmd.type) {
    case EMC_SPINDLE_ON_TYPE: {
      if (state_ != EMC_TASK_STATE_ON)
        return refuse(why, state_ == EMC_TASK_STATE_ESTOP ? "spindle refused: machine in E-stop"
                                                          : "spindle refused: machine off");
      spindle_speed_ = as<EMC_SPINDLE_ON>(cmd).speed;
      // A negative speed means reverse. For example, -800 gives direction -1, and a speed of 0
      // gives direction 0 while the spindle still counts as enabled.
      spindle_dir_ = static_cast<int>(sign(spindle_speed_));
      spindle_enabled_ = 1;
      spindle_brake_ = 0;
      spindle_increasing_ = 0;
      return true;
    }
    case EMC_SPINDLE_SPEED_TYPE:
      spindle_speed_ = as<EMC_SPINDLE_SPEED>(cmd).speed;
      // When the spindle is off, only the stored speed changes; the direction is taken from it at
      // the next SPINDLE_ON.
      if (spindle_enabled_) spindle_dir_ = static_cast<int>(sign(spindle_speed_));
      return true;
    case EMC_SPINDLE_OFF_TYPE: spindleOff(); return true;
    case EMC_SPINDLE_INCREASE_TYPE:
    case EMC_SPINDLE_DECREASE_TYPE: {
      // The change is ignored with the spindle off or at zero direction, so it cannot start a
      // stopped spindle.
      if (!spindle_enabled_ || spindle_dir_ == 0) return true;
      double step = cmd.type == EMC_SPINDLE_INCREASE_TYPE ? 100.0 : -100.0;
      // The magnitude moves by 100 and floors at 0, while the direction sign is kept. For example,
      // -800 increased gives -900, and 50 decreased gives 0 with the direction still 1.
      double magnitude = std::max(0.0, std::fabs(spindle_speed_) + step);
      spindle_speed_ = spindle_dir_ * magnitude;
      spindle_increasing_ = step > 0 ? 1 : -1;
      return true;
    }
    case EMC_SPINDLE_CONSTANT_TYPE: spindle_increasing_ = 0; return true;
    case EMC_SPINDLE_BRAKE_RELEASE_TYPE: spindle_brake_ = 0; return true;
    case EMC_SPINDLE_BRAKE_ENGAGE_TYPE: spindle_brake_ = 1; return true;
    default: *ours = false; return true;
  }
}

// Feed, spindle and rapid overrides; none is refused.
bool SimMachine::actOverride(const RCS_CMD_MSG& cmd, bool* ours, std::string* /*why*/) {
  switch (cmd.type) {
    case EMC_TRAJ_SET_SCALE_TYPE: feed_scale_ = as<EMC_TRAJ_SET_SCALE>(cmd).scale; return true;
    case EMC_TRAJ_SET_SPINDLE_SCALE_TYPE:
      spindle_scale_ = as<EMC_TRAJ_SET_SPINDLE_SCALE>(cmd).scale;
      return true;
    case EMC_TRAJ_SET_RAPID_SCALE_TYPE:
      rapid_scale_ = as<EMC_TRAJ_SET_RAPID_SCALE>(cmd).scale;
      return true;
    case EMC_TRAJ_SET_FO_ENABLE_TYPE:
      fo_enabled_ = as<EMC_TRAJ_SET_FO_ENABLE>(cmd).mode != 0;
      return true;
    case EMC_TRAJ_SET_SO_ENABLE_TYPE:
      so_enabled_ = as<EMC_TRAJ_SET_SO_ENABLE>(cmd).mode != 0;
      return true;
    case EMC_TRAJ_SET_FH_ENABLE_TYPE:
      fh_enabled_ = as<EMC_TRAJ_SET_FH_ENABLE>(cmd).mode != 0;
      return true;
    default: *ours = false; return true;
  }
}

// Coolant, lube and the plan's on/off settings; none is refused.
bool SimMachine::actSwitch(const RCS_CMD_MSG& cmd, bool* ours, std::string* /*why*/) {
  switch (cmd.type) {
    case EMC_COOLANT_MIST_ON_TYPE: mist_ = 1; return true;
    case EMC_COOLANT_MIST_OFF_TYPE: mist_ = 0; return true;
    case EMC_COOLANT_FLOOD_ON_TYPE: flood_ = 1; return true;
    case EMC_COOLANT_FLOOD_OFF_TYPE: flood_ = 0; return true;
    case EMC_LUBE_ON_TYPE: lube_ = 1; return true;
    case EMC_LUBE_OFF_TYPE: lube_ = 0; return true;
    case EMC_TASK_PLAN_SET_OPTIONAL_STOP_TYPE:
      optional_stop_ = as<EMC_TASK_PLAN_SET_OPTIONAL_STOP>(cmd).state;
      return true;
    case EMC_TASK_PLAN_SET_BLOCK_DELETE_TYPE:
      block_delete_ = as<EMC_TASK_PLAN_SET_BLOCK_DELETE>(cmd).state;
      return true;
    case EMC_SET_DEBUG_TYPE: debug_ = as<EMC_SET_DEBUG>(cmd).debug; return true;
    default: *ours = false; return true;
  }
}

// The program and MDI, and every abort.
bool SimMachine::actProgram(const RCS_CMD_MSG& cmd, bool* ours, std::string* why) {
  switch (cmd.type) {
    case EMC_TASK_PLAN_OPEN_TYPE: {
      const EMC_TASK_PLAN_OPEN& m = as<EMC_TASK_PLAN_OPEN>(cmd);
      // A running program keeps its file; a new open is refused instead of replacing the file
      // under it.
      if (running_) return refuse(why, "program open refused: program running");
      if (m.file[0] == '\0') return refuse(why, "program open refused: no file name");
      copyText(file_, m.file, sizeof(m.file));
      program_open_ = true;
      // Opening resets the current line to 0 until a run starts.
      line_ = 0;
      return true;
    }
    case EMC_TASK_PLAN_CLOSE_TYPE:
      // Closing while running is acknowledged but leaves the file open, so the run carries on.
      if (!running_) {
        std::memset(file_, 0, sizeof(file_));
        program_open_ = false;
        line_ = 0;
      }
      return true;
    case EMC_TASK_PLAN_RUN_TYPE: {
      if (!program_open_) return refuse(why, "program run refused: no program open");
      if (state_ != EMC_TASK_STATE_ON)
        return refuse(why, state_ == EMC_TASK_STATE_ESTOP ? "program run refused: machine in E-stop"
                                                          : "program run refused: machine off");
      if (mode_ != EMC_TASK_MODE_AUTO) return refuse(why, "program run refused: not in auto mode");
      if (running_) return refuse(why, "program run refused: program already running");
      int line = as<EMC_TASK_PLAN_RUN>(cmd).line;
      running_ = true;
      paused_ = false;
      line_ = line > 0 ? line : 1;
      line_left_ = opt_.line_seconds;
      // run_serial_ keeps the serial of the run, so its completion can be reported after later
      // commands have replaced cmd_serial_.
      run_serial_ = cmd.serial_number;
      cmd_status_ = RCS_EXEC;
      return true;
    }
    case EMC_TASK_PLAN_PAUSE_TYPE:
    case EMC_TRAJ_PAUSE_TYPE:
      if (running_) paused_ = true;
      return true;
    case EMC_TASK_PLAN_RESUME_TYPE:
    case EMC_TRAJ_RESUME_TYPE:
      if (running_) paused_ = false;
      return true;
    case EMC_TASK_PLAN_STEP_TYPE:
      // Stepping only acts on a paused run, moving it one line while it stays paused.
      if (running_ && paused_) nextLine();
      return true;
    case EMC_TASK_ABORT_TYPE:
    case EMC_ABORT_TYPE:
    case EMC_TRAJ_ABORT_TYPE:
    case EMC_MOTION_ABORT_TYPE:
      // Every abort stops the program and all motion but leaves the spindle, coolant and the open
      // file as they were.
      stopProgram();
      stopMotion();
      return true;
    case EMC_TASK_PLAN_EXECUTE_TYPE: {
      const EMC_TASK_PLAN_EXECUTE& m = as<EMC_TASK_PLAN_EXECUTE>(cmd);
      if (state_ != EMC_TASK_STATE_ON)
        return refuse(why, state_ == EMC_TASK_STATE_ESTOP ? "MDI refused: machine in E-stop"
                                                          : "MDI refused: machine off");
      if (mode_ != EMC_TASK_MODE_MDI) return refuse(why, "MDI refused: not in MDI mode");
      // MDI causes no motion here. The line is stored for the status, and only its S and F words
      // are read out.
      copyText(mdi_, m.command, sizeof(m.command));
      // A word missing from the line keeps the previous S or F setting.
      wordValue(mdi_, 'S', &speed_setting_);
      wordValue(mdi_, 'F', &feed_setting_);
      return true;
    }
    default: *ours = false; return true;
  }
}

void SimMachine::moveTo(Axis* a, double target, double vel, int serial) {
  // The target is first clamped to the axis limits, so a move beyond a limit ends at the limit.
  target = std::clamp(target, a->min_limit, a->max_limit);
  a->homing_left = 0.0;
  // A move of zero length, zero speed or non-finite speed just stops the axis. No RCS_EXEC is set,
  // so such a jog reports RCS_DONE.
  if (target == a->pos || vel == 0.0 || !std::isfinite(vel)) {
    a->vel = 0.0;
    a->to_target = false;
    return;
  }
  a->target = target;
  // Only the size of the commanded speed is used; the direction comes from the target. For
  // example, pos 0, target 2 and vel -10 gives vel +10.
  a->vel = std::fabs(vel) * sign(target - a->pos);
  a->to_target = true;
  cmd_status_ = RCS_EXEC;
  busy_serial_ = serial;
}
