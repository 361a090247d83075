// The simulated machine: a small three-axis controller that acts on command
// messages, moves over time and writes its whole status record. It does no
// input or output of its own; the program (simulator.cc) feeds it the commands
// read from the command buffer, steps it once per cycle and publishes what
// it writes. One thread uses it.
#pragma once

#include <cstdint>
#include <string>

#include "msg/emc_nml.hh"

struct MachineOptions {
  double period = 0.001;      // seconds per cycle, published as cycle times
  double home_seconds = 0.2;  // how long homing one axis takes
  double line_seconds = 0.1;  // how long the simulated program spends per line
  int program_lines = 50;     // lines of every program it opens
};

class SimMachine {
 public:
  static constexpr int kAxes = 3;  // X, Y, Z: axes 0 to 2

  explicit SimMachine(const MachineOptions& options);

  // Acts on one command message (its type in the header). true when
  // accepted (or acknowledged without effect); false when refused, with the
  // operator error text in `why`. Either way the command becomes the one the
  // status reports, with RCS_EXEC while it runs, RCS_DONE or RCS_ERROR.
  bool command(const RCS_CMD_MSG& cmd, std::string* why);

  // Advances jogs, homing and the program by `dt` seconds.
  void step(double dt);

  // Writes the whole status record. `cycle` is copied into the stamp
  // fields, so a reader can tell a record from one cycle from a torn mix:
  // task.heartbeat, task.spare1, motion.heartbeat, io.heartbeat,
  // motion.analog_input[63] and motion.analog_output[63] all hold it.
  void publish(EMC_STAT* stat, uint32_t cycle) const;

  // For tests of the machine alone.
  double position(int axis) const { return axes_[axis].pos; }
  int taskState() const { return state_; }
  int taskMode() const { return mode_; }

 private:
  struct Axis {
    double pos = 0.0;
    double vel = 0.0;        // signed velocity now
    double target = 0.0;     // for incremental and absolute jogs
    bool to_target = false;  // moving to `target` at |vel|
    double home_pos = 0.0;
    double homing_left = 0.0;  // seconds of homing left; 0 when not homing
    bool homed = false;
    bool enabled = true;  // the axis's own enable (machine on is apart)
    double min_limit = -1000.0;
    double max_limit = 1000.0;
  };

  bool act(const RCS_CMD_MSG& cmd, std::string* why);  // as command()
  // One per family of commands, each as act() for a command of its family;
  // for any other it sets `*ours` to false (machine_commands.cc).
  bool actState(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actMode(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actAxis(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actSpindle(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actOverride(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actSwitch(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool actProgram(const RCS_CMD_MSG& cmd, bool* ours, std::string* why);
  bool setState(int state, std::string* why);
  void moveTo(Axis* a, double target, double vel, int serial);
  void nextLine();  // the program moves on one line, ending after the last
  // Whether motion (jog, home, teleop) of `what` may start now; false with
  // the refusal text in `why`. The axis form also checks the axis number.
  bool motionAllowed(const char* what, std::string* why) const;
  bool axisMotionAllowed(const char* what, int axis, std::string* why) const;
  void stopMotion();  // jogs and homing, keeps positions
  void stopProgram();
  void spindleOff();
  void finishBusy(int serial);  // the command with `serial` has completed
  bool moving() const;

  MachineOptions opt_;
  Axis axes_[kAxes];
  int state_;  // EMC_TASK_STATE_ENUM
  int mode_;   // EMC_TASK_MODE_ENUM
  int traj_mode_;
  bool teleop_ = false;

  // The command the status reports.
  int cmd_type_ = 0;
  int cmd_serial_ = 0;
  int cmd_status_;        // RCS_STATUS
  int busy_serial_ = -1;  // serial of a command still executing

  double spindle_speed_ = 0.0;  // signed, as commanded
  int spindle_dir_ = 0;
  int spindle_enabled_ = 0;
  int spindle_brake_ = 1;
  int spindle_increasing_ = 0;
  double feed_scale_ = 1.0, spindle_scale_ = 1.0, rapid_scale_ = 1.0;
  bool fo_enabled_ = true, so_enabled_ = true, fh_enabled_ = true;
  int mist_ = 0, flood_ = 0, lube_ = 0;
  bool optional_stop_ = false, block_delete_ = false;
  int debug_ = 0;
  double feed_setting_ = 0.0, speed_setting_ = 0.0;  // F and S words

  char file_[255] = {};
  char mdi_[255] = {};
  bool program_open_ = false;
  bool running_ = false;
  bool paused_ = false;
  int line_ = 0;
  double line_left_ = 0.0;
  int run_serial_ = -1;
};
