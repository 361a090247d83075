// The controller's message classes: every command message and the operator
// messages, with the group bases and shared records (emc_base.hh) and the
// status record EMC_STAT (emc_stat.hh), so that this header is the whole set.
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
#include "emc_base.hh"
#include "emc_stat.hh"
#include "nml/nml.hh"

// ---------------------------------------------------------------------------
// Table classes.

#define EMC_DECLARE_HEADER_ONLY(NAME, TYPE, BASE) \
  struct NAME : BASE {                            \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}   \
    void update(CMS* cms);                        \
  };
#define EMC_DECLARE_ONE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  struct NAME : BASE {                                             \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}                    \
    void update(CMS* cms);                                         \
    FIELD_TYPE FIELD;                                              \
  };
#define EMC_DECLARE_TWO_VALUES(NAME, TYPE, BASE, SIZE, T1, F1, O1, T2, F2, O2) \
  struct NAME : BASE {                                                         \
    NAME() : BASE(NAME##_TYPE, sizeof(NAME)) {}                                \
    void update(CMS* cms);                                                     \
    T1 F1;                                                                     \
    T2 F2;                                                                     \
  };
#define EMC_DECLARE_OPERATOR(NAME, TYPE, FIELD)        \
  struct NAME : RCS_CMD_MSG {                          \
    NAME() : RCS_CMD_MSG(NAME##_TYPE, sizeof(NAME)) {} \
    void update(CMS* cms);                             \
    int id;                                            \
    char FIELD[255];                                   \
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
  EMC_TRAJ_LINEAR_MOVE()
      : EMC_TRAJ_CMD_MSG(EMC_TRAJ_LINEAR_MOVE_TYPE, sizeof(EMC_TRAJ_LINEAR_MOVE)) {}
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
  EMC_MOTION_SET_AOUT()
      : EMC_MOTION_CMD_MSG(EMC_MOTION_SET_AOUT_TYPE, sizeof(EMC_MOTION_SET_AOUT)) {}
  void update(CMS* cms);
  unsigned char index;
  double start;
  double end;
  unsigned char now;
};

struct EMC_MOTION_SET_DOUT : EMC_MOTION_CMD_MSG {
  EMC_MOTION_SET_DOUT()
      : EMC_MOTION_CMD_MSG(EMC_MOTION_SET_DOUT_TYPE, sizeof(EMC_MOTION_SET_DOUT)) {}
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
