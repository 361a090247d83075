/*
 * Simulates the machine behind the status channel. `step(dt)` advances axis homing, moves to
 * targets, free jogging and program lines by elapsed time. It also completes the busy command once
 * all motion has stopped. `publish` is const and writes a full `EMC_STAT` snapshot from that
 * state. Command serials and status are shared between the two: `step` turns an executing command
 * to done, and `publish` echoes it.
 */
#include "sim/machine.hh"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Only x, y and z are set; the other pose fields keep whatever they held, zero after the memset in
// `publish`.
void setPose(EmcPose* pose, double x, double y, double z) {
  pose->tran.x = x;
  pose->tran.y = y;
  pose->tran.z = z;
}

// `size` is the size of the static record type `R`.
template <class R>
void header(R* record, NMLTYPE type) {
  record->type = type;
  record->size = sizeof(R);
}

}  // namespace

// Starts in estop and manual mode, with no command pending.
SimMachine::SimMachine(const MachineOptions& options)
    : opt_(options),
      state_(EMC_TASK_STATE_ESTOP),
      mode_(EMC_TASK_MODE_MANUAL),
      traj_mode_(EMC_TRAJ_MODE_FREE),
      cmd_status_(RCS_DONE) {}

// An axis counts as moving while it has a target, is homing, or has a nonzero velocity.
bool SimMachine::moving() const {
  for (const Axis& a : axes_)
    if (a.to_target || a.homing_left > 0.0 || a.vel != 0.0) return true;
  return false;
}

// Only completes `serial` if it is still the current command and still executing. A newer command
// keeps its own status.
void SimMachine::finishBusy(int serial) {
  if (cmd_serial_ == serial && cmd_status_ == RCS_EXEC) cmd_status_ = RCS_DONE;
}

// Passing the last line ends the run and leaves the line on the last one. With 3 lines, going from
// 3 to 4 sets it back to 3 and completes the run command.
void SimMachine::nextLine() {
  if (++line_ > opt_.program_lines) {
    running_ = false;
    paused_ = false;
    line_ = opt_.program_lines;
    finishBusy(run_serial_);
  }
}

// Each axis takes one branch per step: homing first, then a move to a target, then free jogging.
// When homing runs out, the axis is homed and snaps to its home position.
void SimMachine::step(double dt) {
  for (Axis& a : axes_) {
    if (a.homing_left > 0.0) {
      a.homing_left -= dt;
      if (a.homing_left <= 0.0) {
        a.homing_left = 0.0;
        a.homed = true;
        a.pos = a.home_pos;
      }
    } else if (a.to_target) {
      double left = a.target - a.pos;
      double travel = a.vel * dt;
      // A step that would reach or pass the target lands exactly on it. With pos 0, target 1, vel
      // 10 and dt 0.2, the travel of 2 covers the remaining 1, so pos becomes 1. Only magnitudes
      // are compared, so `vel` is taken to point toward the target.
      if (std::fabs(travel) >= std::fabs(left)) {
        a.pos = a.target;
        a.vel = 0.0;
        a.to_target = false;
      } else {
        a.pos += travel;
      }
    } else if (a.vel != 0.0) {
      a.pos += a.vel * dt;
      // A jog stops at the limit it reaches, clamped onto it.
      if (a.pos <= a.min_limit || a.pos >= a.max_limit) {
        a.pos = std::clamp(a.pos, a.min_limit, a.max_limit);
        a.vel = 0.0;
      }
    }
  }
  // -1 means no busy command. Otherwise that command completes on the first step with all axes
  // still.
  if (busy_serial_ >= 0 && !moving()) {
    finishBusy(busy_serial_);
    busy_serial_ = -1;
  }
  if (running_ && !paused_) {
    line_left_ -= dt;
    // A large `dt` can pass several lines. With `line_seconds` 0.5, `dt` 1.2 and 0.5 left: -0.7,
    // then -0.2, then 0.3, so two lines are passed.
    while (running_ && line_left_ <= 0.0) {
      line_left_ += opt_.line_seconds;
      nextLine();
    }
  }
}

void SimMachine::publish(EMC_STAT* stat, uint32_t cycle) const {
  // Zeroing first means every field not set below reads as zero.
  std::memset(static_cast<void*>(stat), 0, sizeof(*stat));
  header(stat, EMC_STAT_TYPE);
  stat->command_type = cmd_type_;
  stat->echo_serial_number = cmd_serial_;
  stat->status = cmd_status_;
  stat->debug = debug_;

  EMC_TASK_STAT& task = stat->task;
  header(&task, EMC_TASK_STAT_TYPE);
  // The cycle count is published in several places: both heartbeats, `spare1`, and slot 63 of the
  // analog inputs and outputs.
  task.heartbeat = cycle;
  task.spare1 = static_cast<int>(cycle);
  task.mode = static_cast<EMC_TASK_MODE_ENUM>(mode_);
  task.state = static_cast<EMC_TASK_STATE_ENUM>(state_);
  bool busy = running_ || moving();
  task.execState = busy ? EMC_TASK_EXEC_WAITING_FOR_MOTION : EMC_TASK_EXEC_DONE;
  task.interpState = !running_ ? EMC_TASK_INTERP_IDLE
                     : paused_ ? EMC_TASK_INTERP_PAUSED
                               : EMC_TASK_INTERP_READING;
  task.motionLine = line_;
  task.currentLine = line_;
  // While running, the read line is one ahead of the current line, capped at the program's last
  // line.
  task.readLine = running_ ? std::min(line_ + 1, opt_.program_lines) : line_;
  task.optional_stop_state = optional_stop_;
  task.block_delete_state = block_delete_;
  std::memcpy(task.file, file_, sizeof(task.file));
  std::memcpy(task.command, mdi_, sizeof(task.command));
  // G80 G17 G40 G21 G90 G94 G54 G49 G99 G64, the rest unused.
  const int gcodes[] = {0, 800, 170, 400, 210, 900, 940, 540, 490, 990, 640};
  // The eleven listed codes fill the first slots, and -1 fills the rest of the 16.
  for (int i = 0; i < 16; ++i) task.activeGCodes[i] = i < 11 ? gcodes[i] : -1;
  task.activeMCodes[0] = 0;
  // M3 or M4 follows the spindle direction, with M5 when stopped. Mist takes precedence over flood
  // for M7 or M8, and M9 means neither is on.
  task.activeMCodes[1] = spindle_dir_ > 0 ? 3 : spindle_dir_ < 0 ? 4 : 5;
  task.activeMCodes[2] = mist_ ? 7 : flood_ ? 8 : 9;
  for (int i = 3; i < 10; ++i) task.activeMCodes[i] = -1;
  task.activeSettings[1] = feed_setting_;
  task.activeSettings[2] = speed_setting_;
  task.programUnits = CANON_UNITS_MM;
  task.task_paused = paused_ ? 1 : 0;
  // 8 bytes copies the seven characters and their terminating zero.
  std::memcpy(task.CNC_Version, "SIM-1.0", 8);
  task.running = running_;

  EMC_MOTION_STAT& motion = stat->motion;
  header(&motion, EMC_MOTION_STAT_TYPE);
  motion.heartbeat = cycle;
  motion.debug = debug_;
  motion.analog_input[63] = cycle;
  motion.analog_output[63] = cycle;

  EMC_TRAJ_STAT& traj = motion.traj;
  header(&traj, EMC_TRAJ_STAT_TYPE);
  bool on = state_ == EMC_TASK_STATE_ON;
  traj.linearUnits = 1.0;
  traj.angularUnits = 1.0;
  traj.cycleTime = opt_.period;
  traj.axes = kAxes;
  // One bit per simulated axis; with `kAxes` 3 the mask is 7.
  traj.axis_mask = (1 << kAxes) - 1;
  traj.mode = static_cast<EMC_TRAJ_MODE_ENUM>(traj_mode_);
  traj.enabled = on;
  traj.inpos = !moving();
  traj.paused = paused_;
  traj.scale = feed_scale_;
  traj.rapid_scale = rapid_scale_;
  traj.spindle_scale = spindle_scale_;
  setPose(&traj.position, axes_[0].pos, axes_[1].pos, axes_[2].pos);
  traj.actualPosition = traj.position;
  traj.pos_cmd = traj.position;
  traj.velocity = 100.0;
  traj.acceleration = 1000.0;
  traj.maxVelocity = 200.0;
  traj.maxAcceleration = 2000.0;
  // Distance to go counts only axes moving to a target. Jogging axes add to the speed but not to
  // the distance.
  double dtg[kAxes], speed2 = 0.0;
  for (int i = 0; i < kAxes; ++i) {
    dtg[i] = axes_[i].to_target ? axes_[i].target - axes_[i].pos : 0.0;
    speed2 += axes_[i].vel * axes_[i].vel;
  }
  setPose(&traj.dtg, dtg[0], dtg[1], dtg[2]);
  traj.distance_to_go = std::sqrt(dtg[0] * dtg[0] + dtg[1] * dtg[1] + dtg[2] * dtg[2]);
  traj.current_vel = std::sqrt(speed2);
  traj.feed_override_enabled = fo_enabled_;
  traj.spindle_override_enabled = so_enabled_;
  traj.feed_hold_enabled = fh_enabled_;
  traj.progress_all = running_ ? static_cast<double>(line_) / opt_.program_lines : 0.0;

  // All nine axis records get a header and their index, but only the first `kAxes` are filled; the
  // rest stay zero.
  for (int i = 0; i < 9; ++i) {
    EMC_AXIS_STAT& ax = motion.axis[i];
    header(&ax, EMC_AXIS_STAT_TYPE);
    ax.axis = i;
    if (i >= kAxes) continue;
    const Axis& a = axes_[i];
    ax.axisType = 1;  // linear
    ax.units = 1.0;
    ax.minPositionLimit = a.min_limit;
    ax.maxPositionLimit = a.max_limit;
    ax.maxFerror = 1.0;
    ax.minFerror = 0.1;
    ax.output = a.pos;
    ax.input = a.pos;
    ax.velocity = a.vel;
    ax.inpos = !a.to_target && a.vel == 0.0 && a.homing_left == 0.0;
    ax.homing = a.homing_left > 0.0;
    ax.homed = a.homed;
    ax.enabled = on && a.enabled;
    // Flags are set at or beyond a limit, which is where a jog ends up clamped.
    ax.minSoftLimit = a.pos <= a.min_limit;
    ax.maxSoftLimit = a.pos >= a.max_limit;
    ax.drive_enable_status = ax.enabled;
  }

  EMC_SPINDLE_STAT& spindle = motion.spindle;
  header(&spindle, EMC_SPINDLE_STAT_TYPE);
  spindle.speed = spindle_speed_;
  spindle.direction = spindle_dir_;
  spindle.brake = spindle_brake_;
  spindle.increasing = spindle_increasing_;
  spindle.enabled = spindle_enabled_;

  EMC_IO_STAT& io = stat->io;
  header(&io, EMC_IO_STAT_TYPE);
  io.heartbeat = cycle;
  io.cycleTime = opt_.period;
  io.debug = debug_;
  header(&io.tool, EMC_TOOL_STAT_TYPE);
  header(&io.coolant, EMC_COOLANT_STAT_TYPE);
  io.coolant.mist = mist_;
  io.coolant.flood = flood_;
  header(&io.aux, EMC_AUX_STAT_TYPE);
  // Estop is derived from the task state, not kept as separate state.
  io.aux.estop = state_ == EMC_TASK_STATE_ESTOP;
  header(&io.lube, EMC_LUBE_STAT_TYPE);
  io.lube.on = lube_;
  io.lube.level = 1;
}
