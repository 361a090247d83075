// The controller's message classes: group bases, shared records, every
// command message, the operator messages and the status record EMC_STAT.
//
// A message is a plain structure laid out exactly as the controller lays it
// out (checked in emc_nml_layout.cc): the status record is read in place and
// every command travels byte for byte or field by field. The constructor sets
// the header's type and size and nothing else; senders fill every field.
// update(CMS*) codes the group base first, then the class's coded fields in
// the controller's order, which is not always declaration order; fields it
// leaves out are not coded at all.
//
// Most classes come from the tables of emc_msg_table.hh (grep a class name to
// find its row and fields); the rest are written out below.
#pragma once

#include <cstddef>

#include "emc.hh"
#include "nml/nml.hh"

// ---------------------------------------------------------------------------
// Group bases. Only the axis bases and the status bases with a heartbeat have
// a field of their own; their constructors only pass the header on.

#define EMC_DECLARE_EMPTY_BASE(NAME, HEADER)                 \
  struct NAME : HEADER {                                     \
    NAME(NMLTYPE t, long s) : HEADER(t, s) {}                \
    void update(CMS*) {}                                     \
  };
EMC_DECLARE_EMPTY_BASE(EMC_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_TRAJ_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_MOTION_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_TASK_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_TOOL_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_AUX_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_SPINDLE_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_COOLANT_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_LUBE_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_IO_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_BREAK_POINT_CMD_MSG, RCS_CMD_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_TRAJ_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_SPINDLE_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_TOOL_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_COOLANT_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_AUX_STAT_MSG, RCS_STAT_MSG)
EMC_DECLARE_EMPTY_BASE(EMC_LUBE_STAT_MSG, RCS_STAT_MSG)
#undef EMC_DECLARE_EMPTY_BASE

struct EMC_AXIS_CMD_MSG : RCS_CMD_MSG {
  EMC_AXIS_CMD_MSG(NMLTYPE t, long s) : RCS_CMD_MSG(t, s) {}
  void update(CMS* cms);
  int axis;  // axis index 0 to 8
};

#define EMC_DECLARE_HEARTBEAT_BASE(NAME)                      \
  struct NAME : RCS_STAT_MSG {                                \
    NAME(NMLTYPE t, long s) : RCS_STAT_MSG(t, s) {}           \
    void update(CMS* cms);                                    \
    unsigned int heartbeat;                                   \
  };
EMC_DECLARE_HEARTBEAT_BASE(EMC_TASK_STAT_MSG)
EMC_DECLARE_HEARTBEAT_BASE(EMC_MOTION_STAT_MSG)
EMC_DECLARE_HEARTBEAT_BASE(EMC_IO_STAT_MSG)
#undef EMC_DECLARE_HEARTBEAT_BASE

struct EMC_AXIS_STAT_MSG : RCS_STAT_MSG {
  EMC_AXIS_STAT_MSG(NMLTYPE t, long s) : RCS_STAT_MSG(t, s) {}
  void update(CMS* cms);
  int axis;  // index of the axis this record describes
};

// ---------------------------------------------------------------------------
// Shared records (no header).

struct PmCartesian {
  double x, y, z;
};

struct EmcPose {
  PmCartesian tran;
  double a, b, c, u, v, w;
};

void PmCartesian_update(CMS* cms, PmCartesian* x);  // x, y, z
void EmcPose_update(CMS* cms, EmcPose* x);          // tran, a, b, c, u, v, w

// ---------------------------------------------------------------------------
// Table classes.

#define EMC_DECLARE_HEADER_ONLY(NAME, TYPE, BASE)  \
  struct NAME : BASE {                             \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}    \
    void update(CMS* cms);                         \
  };
#define EMC_DECLARE_ONE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  struct NAME : BASE {                                             \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}                    \
    void update(CMS* cms);                                         \
    FIELD_TYPE FIELD;                                              \
  };
#define EMC_DECLARE_TWO_VALUES(NAME, TYPE, BASE, SIZE, T1, F1, O1, T2, F2, O2) \
  struct NAME : BASE {                                                          \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}                                 \
    void update(CMS* cms);                                                      \
    T1 F1;                                                                      \
    T2 F2;                                                                      \
  };
#define EMC_DECLARE_OPERATOR(NAME, TYPE, FIELD)           \
  struct NAME : RCS_CMD_MSG {                             \
    NAME() : RCS_CMD_MSG(NAME##_TYPE, sizeof(NAME)) {}    \
    void update(CMS* cms);                                \
    int id;                                               \
    char FIELD[255];                                      \
  };
#define EMC_DECLARE_TEXT(NAME, TYPE, BASE, FIELD, LENGTH, CODED) \
  struct NAME : BASE {                                           \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}                  \
    void update(CMS* cms);                                       \
    char FIELD[LENGTH];                                          \
  };

EMC_SHAPED_MSGS(EMC_DECLARE_HEADER_ONLY, EMC_DECLARE_ONE_VALUE, EMC_DECLARE_TWO_VALUES,
                EMC_DECLARE_OPERATOR, EMC_DECLARE_TEXT)

#undef EMC_DECLARE_HEADER_ONLY
#undef EMC_DECLARE_ONE_VALUE
#undef EMC_DECLARE_TWO_VALUES
#undef EMC_DECLARE_OPERATOR
#undef EMC_DECLARE_TEXT

// ---------------------------------------------------------------------------
// Commands of their own shape. "not coded" marks fields the coder leaves out.

struct EMC_TOOL_ABORT : EMC_TOOL_CMD_MSG {
  EMC_TOOL_ABORT() : EMC_TOOL_CMD_MSG(EMC_TOOL_ABORT_TYPE, sizeof(EMC_TOOL_ABORT)) {}
  void update(CMS* cms);
  int reason;  // not coded
};

struct EMC_TOOL_PREPARE : EMC_TOOL_CMD_MSG {
  EMC_TOOL_PREPARE() : EMC_TOOL_CMD_MSG(EMC_TOOL_PREPARE_TYPE, sizeof(EMC_TOOL_PREPARE)) {}
  void update(CMS* cms);
  int pocket;  // not coded
  int tool;
};

struct EMC_AXIS_LOAD_COMP : EMC_AXIS_CMD_MSG {
  EMC_AXIS_LOAD_COMP() : EMC_AXIS_CMD_MSG(EMC_AXIS_LOAD_COMP_TYPE, sizeof(EMC_AXIS_LOAD_COMP)) {}
  void update(CMS* cms);
  char file[255];  // coded as 256 characters
  int type;
};

struct EMC_AXIS_SET_HOMING_PARAMS : EMC_AXIS_CMD_MSG {
  EMC_AXIS_SET_HOMING_PARAMS()
      : EMC_AXIS_CMD_MSG(EMC_AXIS_SET_HOMING_PARAMS_TYPE, sizeof(EMC_AXIS_SET_HOMING_PARAMS)) {}
  void update(CMS* cms);
  double home;
  double offset;
  double home_final_vel;
  double search_vel;
  double latch_vel;
  int use_index;
  int ignore_limits;
  int home_signal;
  int is_shared;              // not coded
  int home_absolute_encoder;  // not coded
  int home_sequence;          // not coded
  int volatile_home;
  int locking_indexer;
  int high_level_trigger;
};

struct EMC_AXIS_SET_GANTRY_PARAMS : EMC_AXIS_CMD_MSG {
  EMC_AXIS_SET_GANTRY_PARAMS()
      : EMC_AXIS_CMD_MSG(EMC_AXIS_SET_GANTRY_PARAMS_TYPE, sizeof(EMC_AXIS_SET_GANTRY_PARAMS)) {}
  void update(CMS* cms);
  int enable_gantry;
  int direction_gantry;
  double ferror_gantry;
};

// Coded: end, type, vel, ini_maxvel, acc, jerk1-4, feed_mode, indexrotary.
struct EMC_TRAJ_LINEAR_MOVE : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_LINEAR_MOVE() : EMC_TRAJ_CMD_MSG(EMC_TRAJ_LINEAR_MOVE_TYPE, sizeof(EMC_TRAJ_LINEAR_MOVE)) {}
  void update(CMS* cms);
  int type;
  EmcPose end;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;        // not coded
  double jerk_pause;       // not coded
  double currentFeedRate;  // not coded
  int feed_mode;
  int indexrotary;
  int index_g5;  // not coded
};

// Coded: end, center, normal, turn, type, vel, ini_maxvel, acc, jerk1-4,
// feed_mode.
struct EMC_TRAJ_CIRCULAR_MOVE : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_CIRCULAR_MOVE()
      : EMC_TRAJ_CMD_MSG(EMC_TRAJ_CIRCULAR_MOVE_TYPE, sizeof(EMC_TRAJ_CIRCULAR_MOVE)) {}
  void update(CMS* cms);
  EmcPose end;
  PM_CARTESIAN center;
  PM_CARTESIAN normal;
  int turn;
  int type;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;   // not coded
  double jerk_pause;  // not coded
  int feed_mode;
  int index_g5;     // not coded
  double slope_AB;  // not coded
};

// Coded: pos, type, vel, ini_maxvel, acc, jerk1-4, probe_type.
struct EMC_TRAJ_PROBE : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_PROBE() : EMC_TRAJ_CMD_MSG(EMC_TRAJ_PROBE_TYPE, sizeof(EMC_TRAJ_PROBE)) {}
  void update(CMS* cms);
  EmcPose pos;
  int type;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;   // not coded
  double jerk_pause;  // not coded
  unsigned char probe_type;
};

// Coded: pos, vel, ini_maxvel, acc, jerk1-4.
struct EMC_TRAJ_RIGID_TAP : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_RIGID_TAP() : EMC_TRAJ_CMD_MSG(EMC_TRAJ_RIGID_TAP_TYPE, sizeof(EMC_TRAJ_RIGID_TAP)) {}
  void update(CMS* cms);
  EmcPose pos;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;   // not coded
  double jerk_pause;  // not coded
};

// Coded: point0-3, type, vel, ini_maxvel, acc, jerk1-4, feed_mode, w1, w2.
struct EMC_TRAJ_NURBS_MOVE : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_NURBS_MOVE() : EMC_TRAJ_CMD_MSG(EMC_TRAJ_NURBS_MOVE_TYPE, sizeof(EMC_TRAJ_NURBS_MOVE)) {}
  void update(CMS* cms);
  int type;
  EmcPose point0, point1, point2, point3;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;   // not coded
  double jerk_pause;  // not coded
  double w1, w2;
  int feed_mode;
};

// Coded: start, end, type, vel, ini_maxvel, acc, jerk1-4, feed_mode, length.
struct EMC_TRAJ_CLOTHIOD_MOVE : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_CLOTHIOD_MOVE()
      : EMC_TRAJ_CMD_MSG(EMC_TRAJ_CLOTHIOD_MOVE_TYPE, sizeof(EMC_TRAJ_CLOTHIOD_MOVE)) {}
  void update(CMS* cms);
  int type;
  EmcPose start;
  EmcPose end;
  double slope;      // not coded
  double sharpness;  // not coded
  double theta;      // not coded
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;   // not coded
  double jerk_pause;  // not coded
  double length;
  int feed_mode;
};

// One look-ahead segment (no header). Coded, per segment: end, start,
// line_num, type, vel, ini_maxvel, acc, jerk1-4, feed_mode, turn, slope,
// sharpness, theta, length, m_index, m_start, m_end, m_now.
struct SegmentPara {
  int type;
  int line_num;
  EmcPose start;
  EmcPose end;
  int turn;
  double vel;
  double ini_maxvel;
  double acc;
  double dec;  // not coded
  double jerk1, jerk2, jerk3, jerk4;
  double acc_pause;        // not coded
  double jerk_pause;       // not coded
  double currentFeedRate;  // not coded
  int feed_mode;
  int index_g5;     // not coded
  double slope_AB;  // not coded
  unsigned char m_index, m_start, m_end, m_now;
  double slope;
  double sharpness;
  double theta;
  double length;
};

constexpr int EMC_READAHEAD_SEGMENTS = 10;

// All ten segments travel whatever segmentNum says.
struct EMC_TRAJ_READAHEAD_SEGMENT : EMC_TRAJ_CMD_MSG {
  EMC_TRAJ_READAHEAD_SEGMENT()
      : EMC_TRAJ_CMD_MSG(EMC_TRAJ_READAHEAD_SEGMENT_TYPE, sizeof(EMC_TRAJ_READAHEAD_SEGMENT)) {}
  void update(CMS* cms);
  SegmentPara segmentpara[EMC_READAHEAD_SEGMENTS];
  PM_CARTESIAN center[EMC_READAHEAD_SEGMENTS];
  PM_CARTESIAN normal[EMC_READAHEAD_SEGMENTS];
  int segmentNum;
};

struct EMC_MOTION_SET_AOUT : EMC_MOTION_CMD_MSG {
  EMC_MOTION_SET_AOUT() : EMC_MOTION_CMD_MSG(EMC_MOTION_SET_AOUT_TYPE, sizeof(EMC_MOTION_SET_AOUT)) {}
  void update(CMS* cms);
  unsigned char index;
  double start;
  double end;
  unsigned char now;
};

struct EMC_MOTION_SET_DOUT : EMC_MOTION_CMD_MSG {
  EMC_MOTION_SET_DOUT() : EMC_MOTION_CMD_MSG(EMC_MOTION_SET_DOUT_TYPE, sizeof(EMC_MOTION_SET_DOUT)) {}
  void update(CMS* cms);
  unsigned char index;
  unsigned char start;
  unsigned char end;
  unsigned char now;
};

// Every field coded, in declaration order.
struct EMC_TOOL_SET_OFFSET : EMC_TOOL_CMD_MSG {
  EMC_TOOL_SET_OFFSET() : EMC_TOOL_CMD_MSG(EMC_TOOL_SET_OFFSET_TYPE, sizeof(EMC_TOOL_SET_OFFSET)) {}
  void update(CMS* cms);
  int pocket;
  int toolno;
  EmcPose offset;
  double diameter;
  double frontangle;
  double backangle;
  int orientation;
};

struct EMC_AUX_INPUT_WAIT : EMC_AUX_CMD_MSG {
  EMC_AUX_INPUT_WAIT() : EMC_AUX_CMD_MSG(EMC_AUX_INPUT_WAIT_TYPE, sizeof(EMC_AUX_INPUT_WAIT)) {}
  void update(CMS* cms);
  int index;
  int input_type;
  int wait_type;
  double timeout;
};

struct EMC_SPINDLE_ON : EMC_SPINDLE_CMD_MSG {
  EMC_SPINDLE_ON() : EMC_SPINDLE_CMD_MSG(EMC_SPINDLE_ON_TYPE, sizeof(EMC_SPINDLE_ON)) {}
  void update(CMS* cms);
  double speed;
  double factor;
  double xoffset;
};

struct EMC_SPINDLE_SPEED : EMC_SPINDLE_CMD_MSG {
  EMC_SPINDLE_SPEED() : EMC_SPINDLE_CMD_MSG(EMC_SPINDLE_SPEED_TYPE, sizeof(EMC_SPINDLE_SPEED)) {}
  void update(CMS* cms);
  double speed;
  double factor;
  double xoffset;
};

struct EMC_M_USER_COMMAND : RCS_CMD_MSG {
  EMC_M_USER_COMMAND() : RCS_CMD_MSG(EMC_M_USER_COMMAND_TYPE, sizeof(EMC_M_USER_COMMAND)) {}
  void update(CMS* cms);
  int index;
  double o_number;
  double p_number;
  double q_number;
  double r_number;
  double s_number;
  double t_number;
};

// Plug-in calls: coded, but not known to emcFormat.
struct EMC_EXEC_PLUGIN_CALL : EMC_CMD_MSG {
  EMC_EXEC_PLUGIN_CALL() : EMC_CMD_MSG(EMC_EXEC_PLUGIN_CALL_TYPE, sizeof(EMC_EXEC_PLUGIN_CALL)) {}
  void update(CMS* cms);
  int len;
  char call[900];
};

struct EMC_IO_PLUGIN_CALL : EMC_CMD_MSG {
  EMC_IO_PLUGIN_CALL() : EMC_CMD_MSG(EMC_IO_PLUGIN_CALL_TYPE, sizeof(EMC_IO_PLUGIN_CALL)) {}
  void update(CMS* cms);
  int len;
  char call[900];
};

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

// Zeroes every byte of `msg` after the NML header; the header (type, size
// and the padding between them) stays as it was. Tests use it to build
// messages whose unset fields are zero: the constructors leave them as they
// were, and a plain memset of a message class would also clear the header.
// The link's send functions clear whole messages themselves, header padding
// included (link/send.cc).
template <class Message>
void emc_zero_fields(Message* msg) {
  unsigned char* bytes = reinterpret_cast<unsigned char*>(msg);
  for (size_t i = sizeof(NMLmsg); i < sizeof(Message); ++i) bytes[i] = 0;
}

// ---------------------------------------------------------------------------
// Format functions.

// Codes the message of type `type` at `buffer` (a message of that type's
// class) through `cms`, for the command and status channels. Returns 1 when
// it knows the type and coded the message, 0 when it does not know the type
// (and touched nothing). Type 3014 is coded twice, as the controller does:
// once as itself, then as EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT.
int emcFormat(NMLTYPE type, void* buffer, CMS* cms);

// The error channel's format function: types 1 to 3 (the library's
// NML_ERROR, NML_TEXT, NML_DISPLAY) and 11 to 13 (EMC_OPERATOR_ERROR, _TEXT,
// _DISPLAY). Returns 1 when it coded the message, 0 for any other type.
int nmlErrorFormat(NMLTYPE type, void* buffer, CMS* cms);
