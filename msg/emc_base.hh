// Group bases and shared records of the controller's messages, below both
// the command messages (emc_nml.hh) and the status record (emc_stat.hh).
#pragma once

#include "emc.hh"
#include "nml/nml.hh"

// ---------------------------------------------------------------------------
// Group bases. Only the axis bases and the status bases with a heartbeat have
// a field of their own; their constructors only pass the header on.

#define EMC_DECLARE_EMPTY_BASE(NAME, HEADER)  \
  struct NAME : HEADER {                      \
    NAME(NMLTYPE t, long s) : HEADER(t, s) {} \
    void update(CMS*) {}                      \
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

#define EMC_DECLARE_HEARTBEAT_BASE(NAME)            \
  struct NAME : RCS_STAT_MSG {                      \
    NAME(NMLTYPE t, long s) : RCS_STAT_MSG(t, s) {} \
    void update(CMS* cms);                          \
    unsigned int heartbeat;                         \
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
