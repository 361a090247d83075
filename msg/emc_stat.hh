// The controller's status record EMC_STAT and its sub-records; emc_nml.hh
// includes it with the message classes. Coders in emc_stat.cc.
#pragma once

#include "emc_base.hh"

// ---------------------------------------------------------------------------
// The status record. The program never builds one: it is the status
// channel's message area, read in place (a simulator may build one to send).
// Many fields are not coded, so the layout is the controller's byte for byte.

constexpr int EMCMOT_MAX_AXIS = 9;
constexpr int EMCMOT_MAX_DIO = 64;
constexpr int EMCMOT_MAX_AIO = 64;
constexpr int CANON_POCKETS_MAX = 56;
constexpr int ACTIVE_G_CODES = 16;
constexpr int ACTIVE_M_CODES = 10;
constexpr int ACTIVE_SETTINGS = 3;

// Coded: heartbeat, mode, state, execState, interpState (each as an array of
// one), motionLine, currentLine, readLine, file and command (256 characters
// each), g5x_offset, g92_offset, toolOffset, g5x_index, activeGCodes,
// activeMCodes, activeSettings, programUnits, interpreter_errcode,
// input_timeout, rotation_xy.
struct EMC_TASK_STAT : EMC_TASK_STAT_MSG {
  EMC_TASK_STAT() : EMC_TASK_STAT_MSG(EMC_TASK_STAT_TYPE, sizeof(EMC_TASK_STAT)) {}
  void update(CMS* cms);
  EMC_TASK_MODE_ENUM mode;
  EMC_TASK_STATE_ENUM state;
  EMC_TASK_EXEC_ENUM execState;
  EMC_TASK_INTERP_ENUM interpState;
  int motionLine;
  int currentLine;
  int readLine;
  bool optional_stop_state;  // not coded
  bool block_delete_state;   // not coded
  bool input_timeout;
  char file[255];
  char command[255];
  EmcPose g5x_offset;
  int g5x_index;
  EmcPose g92_offset;
  double rotation_xy;
  EmcPose toolOffset;
  int activeGCodes[ACTIVE_G_CODES];
  int activeMCodes[ACTIVE_M_CODES];
  double activeSettings[ACTIVE_SETTINGS];
  CANON_UNITS programUnits;
  int interpreter_errcode;
  // Not coded from here on.
  int task_paused;
  double delayLeft;
  int queuedMDIcommands;
  char CNC_Version[8];
  int lookback_mode;
  int spare1, spare2, spare3, spare4, spare5, spare6, spare7, spare8;
  bool running;
  bool spare9, spare10, spare11, spare12, spare13, spare14, spare15, spare16;
};

// Coded: the fields up to motion_type except n_number, rapid_scale,
// spindle_scale and pos_cmd; mode as an array of one.
struct EMC_TRAJ_STAT : EMC_TRAJ_STAT_MSG {
  EMC_TRAJ_STAT() : EMC_TRAJ_STAT_MSG(EMC_TRAJ_STAT_TYPE, sizeof(EMC_TRAJ_STAT)) {}
  void update(CMS* cms);
  double linearUnits;
  double angularUnits;
  double cycleTime;
  int axes;
  int axis_mask;
  EMC_TRAJ_MODE_ENUM mode;
  bool enabled;
  bool inpos;
  int queue;
  int activeQueue;
  bool queueFull;
  int id;
  int n_number;  // not coded
  bool paused;
  double scale;
  double rapid_scale;    // not coded
  double spindle_scale;  // not coded
  EmcPose position;
  EmcPose actualPosition;
  EmcPose pos_cmd;  // not coded
  double velocity;
  double acceleration;
  double maxVelocity;
  double maxAcceleration;
  EmcPose probedPosition;
  bool probe_tripped;
  bool probing;
  int probeval;
  int kinematics_type;
  int motion_type;
  // Not coded from here on.
  double distance_to_go;
  EmcPose dtg;
  double current_vel;
  bool feed_override_enabled;
  bool spindle_override_enabled;
  bool adaptive_feed_enabled;
  bool feed_hold_enabled;
  double progress_all;
};

// Coded: axis, then axisType up to overrideLimits in declaration order.
struct EMC_AXIS_STAT : EMC_AXIS_STAT_MSG {
  EMC_AXIS_STAT() : EMC_AXIS_STAT_MSG(EMC_AXIS_STAT_TYPE, sizeof(EMC_AXIS_STAT)) {}
  void update(CMS* cms);
  unsigned char axisType;
  double units;
  double backlash;
  double minPositionLimit;
  double maxPositionLimit;
  double maxFerror;
  double minFerror;
  double ferrorCurrent;
  double ferrorHighMark;
  double output;
  double input;
  double velocity;
  unsigned char inpos;
  unsigned char homing;
  unsigned char homed;
  unsigned char fault;
  unsigned char enabled;
  unsigned char minSoftLimit;
  unsigned char maxSoftLimit;
  unsigned char minHardLimit;
  unsigned char maxHardLimit;
  unsigned char overrideLimits;
  // Not coded from here on.
  double pipe_foconcentricitydiff;
  int drive_enable_status;
  int drive_error_status;
  int drive_error_id;
  int gantry_enable_status;
  int gantry_error_status;
  int gantry_error_id;
  double GantryAxisjointError;
  int GantryAxisError;
  int delaycal_state;
  double period_delay;
};

struct EMC_SPINDLE_STAT : EMC_SPINDLE_STAT_MSG {
  EMC_SPINDLE_STAT() : EMC_SPINDLE_STAT_MSG(EMC_SPINDLE_STAT_TYPE, sizeof(EMC_SPINDLE_STAT)) {}
  void update(CMS* cms);
  double speed;
  int direction;
  int brake;
  int increasing;
  int enabled;
  int orient_state;
  int orient_fault;
};

// Coded: heartbeat, traj, axis[0] to axis[7] (never axis[8]), debug, spindle.
struct EMC_MOTION_STAT : EMC_MOTION_STAT_MSG {
  EMC_MOTION_STAT() : EMC_MOTION_STAT_MSG(EMC_MOTION_STAT_TYPE, sizeof(EMC_MOTION_STAT)) {}
  void update(CMS* cms);
  EMC_TRAJ_STAT traj;
  EMC_AXIS_STAT axis[EMCMOT_MAX_AXIS];
  EMC_SPINDLE_STAT spindle;
  int synch_di[EMCMOT_MAX_DIO];          // not coded
  int synch_do[EMCMOT_MAX_DIO];          // not coded
  double analog_input[EMCMOT_MAX_AIO];   // not coded
  double analog_output[EMCMOT_MAX_AIO];  // not coded
  int debug;
  // Not coded from here on.
  int lookbackend;
  int regression_resume;
  int m_runing;
  int mcode_pause;
  double filtertime;
  double acc;
  double acc_time;
  int autoBreakPointFlag;
  int slag_enable;
};

// One tool-table entry (no header). Coded: toolno, offset, diameter,
// frontangle, backangle.
struct CANON_TOOL_TABLE {
  int toolno;
  EmcPose offset;
  double diameter;
  double frontangle;
  double backangle;
  int orientation;  // not coded
};

void CANON_TOOL_TABLE_update(CMS* cms, CANON_TOOL_TABLE* x);

struct EMC_TOOL_STAT : EMC_TOOL_STAT_MSG {
  EMC_TOOL_STAT() : EMC_TOOL_STAT_MSG(EMC_TOOL_STAT_TYPE, sizeof(EMC_TOOL_STAT)) {}
  void update(CMS* cms);
  int pocketPrepped;
  int toolInSpindle;
  CANON_TOOL_TABLE toolTable[CANON_POCKETS_MAX];
};

struct EMC_COOLANT_STAT : EMC_COOLANT_STAT_MSG {
  EMC_COOLANT_STAT() : EMC_COOLANT_STAT_MSG(EMC_COOLANT_STAT_TYPE, sizeof(EMC_COOLANT_STAT)) {}
  void update(CMS* cms);
  int mist;
  int flood;
};

struct EMC_AUX_STAT : EMC_AUX_STAT_MSG {
  EMC_AUX_STAT() : EMC_AUX_STAT_MSG(EMC_AUX_STAT_TYPE, sizeof(EMC_AUX_STAT)) {}
  void update(CMS* cms);
  int estop;
};

struct EMC_LUBE_STAT : EMC_LUBE_STAT_MSG {
  EMC_LUBE_STAT() : EMC_LUBE_STAT_MSG(EMC_LUBE_STAT_TYPE, sizeof(EMC_LUBE_STAT)) {}
  void update(CMS* cms);
  int on;
  int level;
};

// Coded: heartbeat, cycleTime, debug, tool, coolant, aux, lube.
struct EMC_IO_STAT : EMC_IO_STAT_MSG {
  EMC_IO_STAT() : EMC_IO_STAT_MSG(EMC_IO_STAT_TYPE, sizeof(EMC_IO_STAT)) {}
  void update(CMS* cms);
  double cycleTime;
  int debug;
  int reason;  // not coded
  int fault;   // not coded
  EMC_TOOL_STAT tool;
  EMC_COOLANT_STAT coolant;
  EMC_AUX_STAT aux;
  EMC_LUBE_STAT lube;
};

// The controller's whole status: 12992 bytes. Coded: task, motion, io, debug.
struct EMC_STAT : EMC_STAT_MSG {
  EMC_STAT() : EMC_STAT_MSG(EMC_STAT_TYPE, sizeof(EMC_STAT)) {}
  void update(CMS* cms);
  EMC_TASK_STAT task;
  EMC_MOTION_STAT motion;
  EMC_IO_STAT io;
  int debug;
};
