// Every controller message class, stated once. emc.hh makes a type number
// constant NAME_TYPE from each row, emc_nml.hh the class, emc_nml.cc its coder
// and its case in emcFormat, emc_nml_layout.cc the layout checks.
//
// A class made from a row looks like
//   struct NAME : BASE { NAME(); void update(CMS*); FIELD_TYPE FIELD; ... };
// and its coder codes the base first (only an axis base codes anything: the
// axis), then the row's fields in the row's order. An enumeration field in
// these rows is coded as an array of one 32-bit integer.
//
// Classes of one shape only are written out in emc_nml.hh; their type numbers
// are in EMC_WRITTEN_MSGS below.
#pragma once

// Header only, 24 bytes: nothing coded but an axis base's `axis`.
// X(NAME, TYPE, BASE)
#define EMC_HEADER_ONLY_MSGS(X)                               \
  X(EMC_NULL, 21, RCS_CMD_MSG)                                \
  X(EMC_INIT, 1901, EMC_CMD_MSG)                              \
  X(EMC_HALT, 1902, EMC_CMD_MSG)                              \
  X(EMC_ABORT, 1903, EMC_CMD_MSG)                             \
  X(EMC_TRAJ_INIT, 211, EMC_TRAJ_CMD_MSG)                     \
  X(EMC_TRAJ_HALT, 212, EMC_TRAJ_CMD_MSG)                     \
  X(EMC_TRAJ_ENABLE, 213, EMC_TRAJ_CMD_MSG)                   \
  X(EMC_TRAJ_DISABLE, 214, EMC_TRAJ_CMD_MSG)                  \
  X(EMC_TRAJ_ABORT, 215, EMC_TRAJ_CMD_MSG)                    \
  X(EMC_TRAJ_PAUSE, 216, EMC_TRAJ_CMD_MSG)                    \
  X(EMC_TRAJ_STEP, 217, EMC_TRAJ_CMD_MSG)                     \
  X(EMC_TRAJ_RESUME, 218, EMC_TRAJ_CMD_MSG)                   \
  X(EMC_TRAJ_CLEAR_PROBE_TRIPPED_FLAG, 228, EMC_TRAJ_CMD_MSG) \
  X(EMC_MOTION_INIT, 301, EMC_MOTION_CMD_MSG)                 \
  X(EMC_MOTION_HALT, 302, EMC_MOTION_CMD_MSG)                 \
  X(EMC_MOTION_ABORT, 303, EMC_MOTION_CMD_MSG)                \
  X(EMC_TASK_INIT, 501, EMC_TASK_CMD_MSG)                     \
  X(EMC_TASK_HALT, 502, EMC_TASK_CMD_MSG)                     \
  X(EMC_TASK_ABORT, 503, EMC_TASK_CMD_MSG)                    \
  X(EMC_TASK_PLAN_READ, 508, EMC_TASK_CMD_MSG)                \
  X(EMC_TASK_PLAN_PAUSE, 510, EMC_TASK_CMD_MSG)               \
  X(EMC_TASK_PLAN_STEP, 511, EMC_TASK_CMD_MSG)                \
  X(EMC_TASK_PLAN_RESUME, 512, EMC_TASK_CMD_MSG)              \
  X(EMC_TASK_PLAN_END, 513, EMC_TASK_CMD_MSG)                 \
  X(EMC_TASK_PLAN_CLOSE, 514, EMC_TASK_CMD_MSG)               \
  X(EMC_TASK_PLAN_INIT, 515, EMC_TASK_CMD_MSG)                \
  X(EMC_TASK_PLAN_SYNCH, 516, EMC_TASK_CMD_MSG)               \
  X(EMC_TASK_PLAN_OPTIONAL_STOP, 519, EMC_TASK_CMD_MSG)       \
  X(EMC_TASK_DRIVE_RESET, 3020, EMC_TASK_CMD_MSG)             \
  X(EMC_TOOL_INIT, 1101, EMC_TOOL_CMD_MSG)                    \
  X(EMC_TOOL_HALT, 1102, EMC_TOOL_CMD_MSG)                    \
  X(EMC_TOOL_LOAD, 1105, EMC_TOOL_CMD_MSG)                    \
  X(EMC_TOOL_UNLOAD, 1106, EMC_TOOL_CMD_MSG)                  \
  X(EMC_TOOL_START_CHANGE, 1110, EMC_TOOL_CMD_MSG)            \
  X(EMC_AUX_ESTOP_ON, 1206, EMC_AUX_CMD_MSG)                  \
  X(EMC_AUX_ESTOP_OFF, 1207, EMC_AUX_CMD_MSG)                 \
  X(EMC_AUX_ESTOP_RESET, 1208, EMC_AUX_CMD_MSG)               \
  X(EMC_SPINDLE_OFF, 1305, EMC_SPINDLE_CMD_MSG)               \
  X(EMC_SPINDLE_BRAKE_RELEASE, 1312, EMC_SPINDLE_CMD_MSG)     \
  X(EMC_SPINDLE_BRAKE_ENGAGE, 1313, EMC_SPINDLE_CMD_MSG)      \
  X(EMC_COOLANT_MIST_ON, 1404, EMC_COOLANT_CMD_MSG)           \
  X(EMC_COOLANT_MIST_OFF, 1405, EMC_COOLANT_CMD_MSG)          \
  X(EMC_COOLANT_FLOOD_ON, 1406, EMC_COOLANT_CMD_MSG)          \
  X(EMC_COOLANT_FLOOD_OFF, 1407, EMC_COOLANT_CMD_MSG)         \
  X(EMC_LUBE_ON, 1504, EMC_LUBE_CMD_MSG)                      \
  X(EMC_LUBE_OFF, 1505, EMC_LUBE_CMD_MSG)                     \
  X(EMC_IO_INIT, 1601, EMC_IO_CMD_MSG)                        \
  X(EMC_IO_HALT, 1602, EMC_IO_CMD_MSG)                        \
  X(EMC_IO_ABORT, 1603, EMC_IO_CMD_MSG)                       \
  X(EMC_OPEN_BREAK_MODE, 2000, EMC_BREAK_POINT_CMD_MSG)       \
  X(EMC_CLOSE_BREAK_MODE, 2001, EMC_BREAK_POINT_CMD_MSG)      \
  X(EMC_AXIS_INIT, 118, EMC_AXIS_CMD_MSG)                     \
  X(EMC_AXIS_HALT, 119, EMC_AXIS_CMD_MSG)                     \
  X(EMC_AXIS_ABORT, 120, EMC_AXIS_CMD_MSG)                    \
  X(EMC_AXIS_ENABLE, 121, EMC_AXIS_CMD_MSG)                   \
  X(EMC_AXIS_DISABLE, 122, EMC_AXIS_CMD_MSG)                  \
  X(EMC_AXIS_HOME, 123, EMC_AXIS_CMD_MSG)                     \
  X(EMC_AXIS_ACTIVATE, 127, EMC_AXIS_CMD_MSG)                 \
  X(EMC_AXIS_DEACTIVATE, 128, EMC_AXIS_CMD_MSG)               \
  X(EMC_AXIS_OVERRIDE_LIMITS, 129, EMC_AXIS_CMD_MSG)          \
  X(EMC_AXIS_UNHOME, 135, EMC_AXIS_CMD_MSG)                   \
  X(EMC_AXIS_HOMEFLAG, 3009, EMC_AXIS_CMD_MSG)                \
  X(EMC_AXIS_DELAY_CAL, 3045, EMC_AXIS_CMD_MSG)

// One 32-bit or smaller value at offset 20, 24 bytes.
// X(NAME, TYPE, BASE, FIELD_TYPE, FIELD)
#define EMC_SMALL_VALUE_MSGS(X)                                                         \
  X(EMC_SET_DEBUG, 22, RCS_CMD_MSG, int, debug)                                         \
  X(EMC_TRAJ_SET_AXES, 201, EMC_TRAJ_CMD_MSG, int, axes)                                \
  X(EMC_TRAJ_SET_MOTION_ID, 210, EMC_TRAJ_CMD_MSG, int, id)                             \
  X(EMC_TRAJ_SET_TELEOP_ENABLE, 230, EMC_TRAJ_CMD_MSG, int, enable)                     \
  X(EMC_TRAJ_SET_JOG_LIMIT_ENABLE, 300, EMC_TRAJ_CMD_MSG, int, enable)                  \
  X(EMC_TASK_SEND_REGRESSION, 521, EMC_TASK_CMD_MSG, int, enable)                       \
  X(EMC_TASK_FIXED_DISTANCE_LOOKBACK, 523, EMC_TASK_CMD_MSG, int, enable)               \
  X(EMC_TRAJ_SET_RTCP_ENABLE, 3016, EMC_TRAJ_CMD_MSG, int, enable)                      \
  X(EMC_TASK_LOOK_FORWARD_DISTANCE_ENABLE, 3030, EMC_TASK_CMD_MSG, int, enable)         \
  X(EMC_TASK_PLAN_RUN, 507, EMC_TASK_CMD_MSG, int, line)                                \
  X(EMC_TOOL_SET_NUMBER, 1109, EMC_TOOL_CMD_MSG, int, tool)                             \
  X(EMC_TRAJ_SET_PIPE_MODULE, 3000, EMC_TRAJ_CMD_MSG, int, module)                      \
  X(EMC_TRAJ_SET_N_NUMBER, 3012, EMC_TRAJ_CMD_MSG, int, n_number)                       \
  X(EMC_TRAJ_SET_NURBS_CURVE_ENABLE, 3018, EMC_TRAJ_CMD_MSG, int, nurbs_curve_enable)   \
  X(EMC_TASK_DRIVE_ENABLE, 3019, EMC_TASK_CMD_MSG, int, drive_enable)                   \
  X(EMC_TRAJ_SET_FILTERTYPE, 3027, EMC_TRAJ_CMD_MSG, int, filtertype)                   \
  X(EMC_TRAJ_SET_READAHEAD_NUMBER, 3039, EMC_TRAJ_CMD_MSG, int, readahead_Num)          \
  X(EMC_TRAJ_SET_OVERRIDE_FILTER, 3044, EMC_TRAJ_CMD_MSG, int, time)                    \
  X(EMC_TRAJ_SET_SIMULATION_ENABLE, 3024, EMC_TRAJ_CMD_MSG, int, simulation_enable)     \
  X(EMC_TRAJ_SET_CORNER_CURVE_ENABLE, 3025, EMC_TRAJ_CMD_MSG, int, corner_curve_enable) \
  X(EMC_TRAJ_SET_MODE, 204, EMC_TRAJ_CMD_MSG, EMC_TRAJ_MODE_ENUM, mode)                 \
  X(EMC_TASK_SET_MODE, 504, EMC_TASK_CMD_MSG, EMC_TASK_MODE_ENUM, mode)                 \
  X(EMC_TASK_SET_STATE, 505, EMC_TASK_CMD_MSG, EMC_TASK_STATE_ENUM, state)              \
  X(EMC_TASK_PLAN_SET_OPTIONAL_STOP, 517, EMC_TASK_CMD_MSG, bool, state)                \
  X(EMC_TASK_PLAN_SET_BLOCK_DELETE, 518, EMC_TASK_CMD_MSG, bool, state)                 \
  X(EMC_TRAJ_SET_PIPE_BLEND_VEL, 3005, EMC_TRAJ_CMD_MSG, bool, enable)                  \
  X(EMC_TRAJ_SET_FO_ENABLE, 234, EMC_TRAJ_CMD_MSG, unsigned char, mode)                 \
  X(EMC_TRAJ_SET_SO_ENABLE, 235, EMC_TRAJ_CMD_MSG, unsigned char, mode)                 \
  X(EMC_TRAJ_SET_FH_ENABLE, 236, EMC_TRAJ_CMD_MSG, unsigned char, mode)                 \
  X(EMC_MOTION_ADAPTIVE, 306, EMC_MOTION_CMD_MSG, unsigned char, status)

// One double at offset 24, 32 bytes. X(NAME, TYPE, BASE, FIELD_TYPE, FIELD)
#define EMC_DOUBLE_VALUE_MSGS(X)                                                                 \
  X(EMC_TRAJ_SET_ANGLE_TOLERANCE, 160, EMC_TRAJ_CMD_MSG, double, angle_tolerance)                \
  X(EMC_TRAJ_SET_ENABLE_VEL_S, 161, EMC_TRAJ_CMD_MSG, double, enable)                            \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_LIMIT_ENABLE, 162, EMC_TRAJ_CMD_MSG, double, enable)               \
  X(EMC_TRAJ_SET_SMALL_ARC_LIMIT_ENABLE, 163, EMC_TRAJ_CMD_MSG, double, enable)                  \
  X(EMC_TRAJ_SET_RADIUS_RANGE1, 164, EMC_TRAJ_CMD_MSG, double, radius)                           \
  X(EMC_TRAJ_SET_RADIUS_RANGE2, 165, EMC_TRAJ_CMD_MSG, double, radius)                           \
  X(EMC_TRAJ_SET_RADIUS_RANGE3, 166, EMC_TRAJ_CMD_MSG, double, radius)                           \
  X(EMC_TRAJ_SET_RADIUS_RANGE4, 167, EMC_TRAJ_CMD_MSG, double, radius)                           \
  X(EMC_TRAJ_SET_ARC_RANGE1, 193, EMC_TRAJ_CMD_MSG, double, radius)                              \
  X(EMC_TRAJ_SET_ARC_RANGE2, 194, EMC_TRAJ_CMD_MSG, double, radius)                              \
  X(EMC_TRAJ_SET_ARC_RANGE3, 195, EMC_TRAJ_CMD_MSG, double, radius)                              \
  X(EMC_TRAJ_SET_ARC_RANGE4, 196, EMC_TRAJ_CMD_MSG, double, radius)                              \
  X(EMC_TRAJ_SET_PIPE_CIRCLE_RADIUS, 3001, EMC_TRAJ_CMD_MSG, double, radius)                     \
  X(EMC_TRAJ_SET_PIPE_SQUARE_RADIUS, 3004, EMC_TRAJ_CMD_MSG, double, radius)                     \
  X(EMC_TRAJ_SET_PIPE_RUNWAY_RADIUS, 3008, EMC_TRAJ_CMD_MSG, double, radius)                     \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT1, 168, EMC_TRAJ_CMD_MSG, double, velocity)          \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT2, 169, EMC_TRAJ_CMD_MSG, double, velocity)          \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT3, 170, EMC_TRAJ_CMD_MSG, double, velocity)          \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT4, 171, EMC_TRAJ_CMD_MSG, double, velocity)          \
  X(EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT1, 180, EMC_TRAJ_CMD_MSG, double, velocity)             \
  X(EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT2, 181, EMC_TRAJ_CMD_MSG, double, velocity)             \
  X(EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT3, 182, EMC_TRAJ_CMD_MSG, double, velocity)             \
  X(EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT4, 183, EMC_TRAJ_CMD_MSG, double, velocity)             \
  X(EMC_TRAJ_SET_BLEND_VELOCITY_LIMIT, 192, EMC_TRAJ_CMD_MSG, double, velocity)                  \
  X(EMC_TRAJ_SET_MAX_VELOCITY, 207, EMC_TRAJ_CMD_MSG, double, velocity)                          \
  X(EMC_TRAJ_SET_VELOCITY_VEL, 241, EMC_TRAJ_CMD_MSG, double, velocity)                          \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT1, 172, EMC_TRAJ_CMD_MSG, double, acc)                    \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT2, 173, EMC_TRAJ_CMD_MSG, double, acc)                    \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT3, 174, EMC_TRAJ_CMD_MSG, double, acc)                    \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT4, 175, EMC_TRAJ_CMD_MSG, double, acc)                    \
  X(EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT1, 184, EMC_TRAJ_CMD_MSG, double, acc)                       \
  X(EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT2, 185, EMC_TRAJ_CMD_MSG, double, acc)                       \
  X(EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT3, 186, EMC_TRAJ_CMD_MSG, double, acc)                       \
  X(EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT4, 187, EMC_TRAJ_CMD_MSG, double, acc)                       \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT1, 176, EMC_TRAJ_CMD_MSG, double, jerk)                  \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT2, 177, EMC_TRAJ_CMD_MSG, double, jerk)                  \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT3, 178, EMC_TRAJ_CMD_MSG, double, jerk)                  \
  X(EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT4, 179, EMC_TRAJ_CMD_MSG, double, jerk)                  \
  X(EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT1, 188, EMC_TRAJ_CMD_MSG, double, jerk)                     \
  X(EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT2, 189, EMC_TRAJ_CMD_MSG, double, jerk)                     \
  X(EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT3, 190, EMC_TRAJ_CMD_MSG, double, jerk)                     \
  X(EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT4, 191, EMC_TRAJ_CMD_MSG, double, jerk)                     \
  X(EMC_TRAJ_SET_CYCLE_TIME, 203, EMC_TRAJ_CMD_MSG, double, cycleTime)                           \
  X(EMC_IO_SET_CYCLE_TIME, 1604, EMC_IO_CMD_MSG, double, cycleTime)                              \
  X(EMC_TRAJ_SET_ACCELERATION, 206, EMC_TRAJ_CMD_MSG, double, acceleration)                      \
  X(EMC_TRAJ_SET_MAX_ACCELERATION, 208, EMC_TRAJ_CMD_MSG, double, acceleration)                  \
  X(EMC_TRAJ_SET_SCALE, 209, EMC_TRAJ_CMD_MSG, double, scale)                                    \
  X(EMC_TRAJ_SET_SPINDLE_SCALE, 233, EMC_TRAJ_CMD_MSG, double, scale)                            \
  X(EMC_TRAJ_SET_RAPID_SCALE, 238, EMC_TRAJ_CMD_MSG, double, scale)                              \
  X(EMC_TRAJ_DELAY, 219, EMC_TRAJ_CMD_MSG, double, delay)                                        \
  X(EMC_TRAJ_SET_ROTATION, 226, EMC_TRAJ_CMD_MSG, double, rotation)                              \
  X(EMC_TRAJ_SET_VELOCITY_MAXVEL, 242, EMC_TRAJ_CMD_MSG, double, ini_maxvel)                     \
  X(EMC_TASK_SEND_REGRESSION_DISTANCE, 522, EMC_TASK_CMD_MSG, double, distance)                  \
  X(EMC_TASK_LOOKBACK_DISTANCE, 524, EMC_TASK_CMD_MSG, double, distance)                         \
  X(EMC_TASK_LOOK_FORWARD_DISTANCE, 3029, EMC_TASK_CMD_MSG, double, distance)                    \
  X(EMC_TRAJ_SET_FILTERTIME, 525, EMC_TRAJ_CMD_MSG, double, filtertime)                          \
  X(EMC_TRAJ_SET_CIRCLE_FILTERTIME, 527, EMC_TRAJ_CMD_MSG, double, circle_filtertime)            \
  X(EMC_SPINDLE_INCREASE, 1309, EMC_SPINDLE_CMD_MSG, double, speed)                              \
  X(EMC_SPINDLE_DECREASE, 1310, EMC_SPINDLE_CMD_MSG, double, speed)                              \
  X(EMC_SPINDLE_CONSTANT, 1311, EMC_SPINDLE_CMD_MSG, double, speed)                              \
  X(EMC_SPINDLE_WAIT_ORIENT_COMPLETE, 1318, EMC_SPINDLE_CMD_MSG, double, timeout)                \
  X(EMC_RESUME_BREAK_MODE, 2002, EMC_BREAK_POINT_CMD_MSG, double, vel)                           \
  X(EMC_TRAJ_SET_PIPE_SQUARE_LENGTH, 3002, EMC_TRAJ_CMD_MSG, double, length)                     \
  X(EMC_TRAJ_SET_PIPE_RUNWAY_LENGTH, 3006, EMC_TRAJ_CMD_MSG, double, length)                     \
  X(EMC_TRAJ_SET_PIPE_SQUARE_WIDTH, 3003, EMC_TRAJ_CMD_MSG, double, width)                       \
  X(EMC_TRAJ_SET_PIPE_RUNWAY_WIDTH, 3007, EMC_TRAJ_CMD_MSG, double, width)                       \
  X(EMC_TRAJ_SET_PIPE_ELLIPSE_MAJORAXIS, 3010, EMC_TRAJ_CMD_MSG, double, majoraxis)              \
  X(EMC_TRAJ_SET_PIPE_ELLIPSE_MINORAXIS, 3011, EMC_TRAJ_CMD_MSG, double, minoraxis)              \
  X(EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT, 3014, EMC_TRAJ_CMD_MSG, double, coefficient)            \
  X(EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT, 3015, EMC_TRAJ_CMD_MSG, double, circle_vel_coefficient) \
  X(EMC_TRAJ_SET_CONTOUR_ERR_VALUE, 3017, EMC_TRAJ_CMD_MSG, double, contour_err)                 \
  X(EMC_TASK_LOOK_FORWARD, 3028, EMC_TASK_CMD_MSG, double, lookforward_vel)                      \
  X(EMC_TASK_PROCESS_FEED, 3031, EMC_TASK_CMD_MSG, double, process_feed)                         \
  X(EMC_TRAJ_SET_CIRCLE_VEL_LIMIT1, 3032, EMC_TRAJ_CMD_MSG, double, circle_vel_limit1)           \
  X(EMC_TRAJ_SET_CIRCLE_VEL_LIMIT2, 3033, EMC_TRAJ_CMD_MSG, double, circle_vel_limit2)           \
  X(EMC_TRAJ_SET_CIRCLE_VEL_LIMIT3, 3034, EMC_TRAJ_CMD_MSG, double, circle_vel_limit3)           \
  X(EMC_TRAJ_SET_CIRCLE_VEL_LIMIT4, 3035, EMC_TRAJ_CMD_MSG, double, circle_vel_limit4)           \
  X(EMC_SET_5AXISBA_DX, 3036, EMC_TRAJ_CMD_MSG, double, BA_dx)                                   \
  X(EMC_SET_5AXISBA_DY, 3037, EMC_TRAJ_CMD_MSG, double, BA_dy)                                   \
  X(EMC_SET_5AXISBA_DZ, 3038, EMC_TRAJ_CMD_MSG, double, BA_dz)                                   \
  X(EMC_SET_5AXISBTOA_DX, 3040, EMC_TRAJ_CMD_MSG, double, BTOA_dx)                               \
  X(EMC_SET_5AXISBTOA_DY, 3041, EMC_TRAJ_CMD_MSG, double, BTOA_dy)                               \
  X(EMC_SET_5AXISBTOA_DZ, 3042, EMC_TRAJ_CMD_MSG, double, BTOA_dz)                               \
  X(EMC_TRAJ_SET_ACCURACY, 3043, EMC_TRAJ_CMD_MSG, double, accuracy)

// An axis command with one value at offset 24 (`axis` at 20), 32 bytes.
// X(NAME, TYPE, BASE, FIELD_TYPE, FIELD)
#define EMC_AXIS_VALUE_MSGS(X)                                                               \
  X(EMC_AXIS_SET_UNITS, 102, EMC_AXIS_CMD_MSG, double, units)                                \
  X(EMC_AXIS_SET_MIN_POSITION_LIMIT, 107, EMC_AXIS_CMD_MSG, double, limit)                   \
  X(EMC_AXIS_SET_MAX_POSITION_LIMIT, 108, EMC_AXIS_CMD_MSG, double, limit)                   \
  X(EMC_AXIS_SET_SECOND_MIN_POSITION_LIMIT, 3022, EMC_AXIS_CMD_MSG, double, limit)           \
  X(EMC_AXIS_SET_SECOND_MAX_POSITION_LIMIT, 3023, EMC_AXIS_CMD_MSG, double, limit)           \
  X(EMC_AXIS_SET_FERROR, 111, EMC_AXIS_CMD_MSG, double, ferror)                              \
  X(EMC_AXIS_SET_MIN_FERROR, 115, EMC_AXIS_CMD_MSG, double, ferror)                          \
  X(EMC_AXIS_SET_MAX_VELOCITY, 116, EMC_AXIS_CMD_MSG, double, vel)                           \
  X(EMC_AXIS_JOG, 124, EMC_AXIS_CMD_MSG, double, vel)                                        \
  X(EMC_AXIS_SET_G00VELOCITY, 141, EMC_AXIS_CMD_MSG, double, vel)                            \
  X(EMC_AXIS_SET_DEFAULT_VELOCITY, 144, EMC_AXIS_CMD_MSG, double, vel)                       \
  X(EMC_AXIS_SET_JOG_VELOCITY, 152, EMC_AXIS_CMD_MSG, double, vel)                           \
  X(EMC_AXIS_SET_BACKLASH, 134, EMC_AXIS_CMD_MSG, double, backlash)                          \
  X(EMC_AXIS_SET_JOGACC, 140, EMC_AXIS_CMD_MSG, double, acc)                                 \
  X(EMC_AXIS_SET_G00ACC, 142, EMC_AXIS_CMD_MSG, double, acc)                                 \
  X(EMC_AXIS_SET_MAX_ACC, 145, EMC_AXIS_CMD_MSG, double, acc)                                \
  X(EMC_AXIS_SET_PAUSE_ACC, 150, EMC_AXIS_CMD_MSG, double, acc)                              \
  X(EMC_AXIS_SET_G00_JERK_UP, 143, EMC_AXIS_CMD_MSG, double, jerk)                           \
  X(EMC_AXIS_SET_MAX_JERK1, 149, EMC_AXIS_CMD_MSG, double, jerk)                             \
  X(EMC_AXIS_SET_PAUSE_JERK, 151, EMC_AXIS_CMD_MSG, double, jerk)                            \
  X(EMC_AXIS_SET_G00_JERK_DOWN, 156, EMC_AXIS_CMD_MSG, double, jerk)                         \
  X(EMC_AXIS_SET_MAX_JERK2, 157, EMC_AXIS_CMD_MSG, double, jerk)                             \
  X(EMC_AXIS_SET_MAX_JERK3, 158, EMC_AXIS_CMD_MSG, double, jerk)                             \
  X(EMC_AXIS_SET_MAX_JERK4, 159, EMC_AXIS_CMD_MSG, double, jerk)                             \
  X(EMC_AXIS_SET_MAX_ACC_TIME, 148, EMC_AXIS_CMD_MSG, double, acc_time)                      \
  X(EMC_AXIS_SET_JOG_DEF, 153, EMC_AXIS_CMD_MSG, double, direction)                          \
  X(EMC_AXIS_SET_HOMING_PARAMS_HOME_COORD, 450, EMC_AXIS_CMD_MSG, double, home)              \
  X(EMC_AXIS_SET_HOMING_PARAMS_OFFSET, 451, EMC_AXIS_CMD_MSG, double, offset)                \
  X(EMC_AXIS_SET_HOMING_PARAMS_FINAL_VEL, 452, EMC_AXIS_CMD_MSG, double, home_final_vel)     \
  X(EMC_AXIS_SET_HOMING_PARAMS_SEARCH_VEL, 453, EMC_AXIS_CMD_MSG, double, search_vel)        \
  X(EMC_AXIS_SET_HOMING_PARAMS_LATCH_VEL, 454, EMC_AXIS_CMD_MSG, double, latch_vel)          \
  X(EMC_AXIS_SET_GANTRY_PARAMS_FERROR, 466, EMC_AXIS_CMD_MSG, double, ferror_gantry)         \
  X(EMC_AXIS_SET_FEEDFRONT_PARAM, 3026, EMC_AXIS_CMD_MSG, double, kpp)                       \
  X(EMC_AXIS_HOMEPOS, 3046, EMC_AXIS_CMD_MSG, double, pos)                                   \
  X(EMC_AXIS_HOME_BACKOFF_DISTANCE, 3047, EMC_AXIS_CMD_MSG, double, distance)                \
  X(EMC_AXIS_LIMIT_TRIGGER, 136, EMC_AXIS_CMD_MSG, int, high_level_trigger)                  \
  X(EMC_AXIS_SET_HOMING_PARAMS_HIGH_TRIGGER, 463, EMC_AXIS_CMD_MSG, int, high_level_trigger) \
  X(EMC_AXIS_SET_DEFAULT_ACC, 146, EMC_AXIS_CMD_MSG, int, acc)                               \
  X(EMC_AXIS_SET_ENABLE_VEL_S, 147, EMC_AXIS_CMD_MSG, int, val)                              \
  X(EMC_AXIS_SET_BACKLASH_CYCLES, 154, EMC_AXIS_CMD_MSG, int, backlash_cycles)               \
  X(EMC_AXIS_SET_DEFAULT_DEC, 155, EMC_AXIS_CMD_MSG, int, dec)                               \
  X(EMC_AXIS_SET_HOMING_PARAMS_UAE_INDEX, 455, EMC_AXIS_CMD_MSG, int, use_index)             \
  X(EMC_AXIS_SET_HOMING_PARAMS_IGNORE_LIMIT, 456, EMC_AXIS_CMD_MSG, int, ignore_limits)      \
  X(EMC_AXIS_SET_HOMING_PARAMS_HOME_SIGNAL, 457, EMC_AXIS_CMD_MSG, int, home_signal)         \
  X(EMC_AXIS_SET_HOMING_PARAMS_IS_SHARED, 458, EMC_AXIS_CMD_MSG, int, is_shared)             \
  X(EMC_AXIS_SET_HOMING_PARAMS_ABSOLUTE_ENCODER, 459, EMC_AXIS_CMD_MSG, int,                 \
    home_absolute_encoder)                                                                   \
  X(EMC_AXIS_SET_HOMING_PARAMS_HOME_SEQUENCE, 460, EMC_AXIS_CMD_MSG, int, home_sequence)     \
  X(EMC_AXIS_SET_HOMING_PARAMS_VOLATILE_HOME, 461, EMC_AXIS_CMD_MSG, int, volatile_home)     \
  X(EMC_AXIS_SET_HOMING_PARAMS_LOCK_INDEXER, 462, EMC_AXIS_CMD_MSG, int, locking_indexer)    \
  X(EMC_AXIS_SET_GANTRY_PARAMS_ENABLE, 464, EMC_AXIS_CMD_MSG, int, enable_gantry)            \
  X(EMC_AXIS_SET_GANTRY_PARAMS_DIRECTION, 465, EMC_AXIS_CMD_MSG, int, direction_gantry)      \
  X(EMC_AXIS_SET_SOFTLIMIT_ENABLE, 526, EMC_AXIS_CMD_MSG, int, enable)                       \
  X(EMC_AXIS_SET_AXIS, 101, EMC_AXIS_CMD_MSG, unsigned char, axisType)

// One pose at offset 24, 96 bytes. X(NAME, TYPE, BASE, FIELD_TYPE, FIELD)
#define EMC_POSE_VALUE_MSGS(X)                                   \
  X(EMC_TRAJ_SET_OFFSET, 223, EMC_TRAJ_CMD_MSG, EmcPose, offset) \
  X(EMC_TRAJ_SET_HOME, 225, EMC_TRAJ_CMD_MSG, EmcPose, home)     \
  X(EMC_TRAJ_SET_G92, 227, EMC_TRAJ_CMD_MSG, EmcPose, origin)    \
  X(EMC_TRAJ_SET_TELEOP_VECTOR, 231, EMC_TRAJ_CMD_MSG, EmcPose, vector)

// Two values, declared and coded in this order.
// X(NAME, TYPE, BASE, SIZE, TYPE1, FIELD1, OFFSET1, TYPE2, FIELD2, OFFSET2)
#define EMC_TWO_VALUE_MSGS(X)                                                                     \
  X(EMC_AXIS_INCR_JOG, 125, EMC_AXIS_CMD_MSG, 40, double, incr, 24, double, vel, 32)              \
  X(EMC_AXIS_ABS_JOG, 126, EMC_AXIS_CMD_MSG, 40, double, pos, 24, double, vel, 32)                \
  X(EMC_TRAJ_SET_UNITS, 202, EMC_TRAJ_CMD_MSG, 40, double, linearUnits, 24, double, angularUnits, \
    32)                                                                                           \
  X(EMC_TRAJ_SET_VELOCITY, 205, EMC_TRAJ_CMD_MSG, 40, double, velocity, 24, double, ini_maxvel,   \
    32)                                                                                           \
  X(EMC_TRAJ_SET_TERM_COND, 222, EMC_TRAJ_CMD_MSG, 32, int, cond, 20, double, tolerance, 24)      \
  X(EMC_TRAJ_SET_SPINDLESYNC, 232, EMC_TRAJ_CMD_MSG, 40, double, feed_per_revolution, 24, bool,   \
    velocity_mode, 32)                                                                            \
  X(EMC_TASK_LOOK_BACK, 520, EMC_TASK_CMD_MSG, 32, int, mode, 20, double, lookback_vel, 24)       \
  X(EMC_SPINDLE_ORIENT, 1317, EMC_SPINDLE_CMD_MSG, 40, double, orientation, 24, int, mode, 32)    \
  X(EMC_TRAJ_SET_G5X, 224, EMC_TRAJ_CMD_MSG, 96, int, g5x_index, 20, EmcPose, origin, 24)

// Operator messages: `id` at 20, then a char[255] text at 24 coded as 256
// characters (the field and the padding byte after it), 280 bytes.
// X(NAME, TYPE, TEXT_FIELD)
#define EMC_OPERATOR_MSGS(X)       \
  X(EMC_OPERATOR_ERROR, 11, error) \
  X(EMC_OPERATOR_TEXT, 12, text)   \
  X(EMC_OPERATOR_DISPLAY, 13, display)

// One text at offset 20, 280 bytes; a 255-character field is coded as 256
// characters, taking the padding byte after it.
// X(NAME, TYPE, BASE, FIELD, LENGTH, CODED_LENGTH)
#define EMC_TEXT_MSGS(X)                                             \
  X(EMC_SYSTEM_CMD, 30, RCS_CMD_MSG, string, 256, 256)               \
  X(EMC_TASK_PLAN_OPEN, 506, EMC_TASK_CMD_MSG, file, 255, 256)       \
  X(EMC_TASK_PLAN_EXECUTE, 509, EMC_TASK_CMD_MSG, command, 255, 256) \
  X(EMC_TOOL_LOAD_TOOL_TABLE, 1107, EMC_TOOL_CMD_MSG, file, 255, 256)

// Written out in emc_nml.hh: commands of their own shape and the status
// records. X(NAME, TYPE)
#define EMC_WRITTEN_MSGS(X)           \
  X(EMC_TOOL_ABORT, 1103)             \
  X(EMC_TOOL_PREPARE, 1104)           \
  X(EMC_AXIS_LOAD_COMP, 131)          \
  X(EMC_AXIS_SET_HOMING_PARAMS, 112)  \
  X(EMC_AXIS_SET_GANTRY_PARAMS, 3021) \
  X(EMC_TRAJ_LINEAR_MOVE, 220)        \
  X(EMC_TRAJ_CIRCULAR_MOVE, 221)      \
  X(EMC_TRAJ_PROBE, 229)              \
  X(EMC_TRAJ_RIGID_TAP, 237)          \
  X(EMC_TRAJ_NURBS_MOVE, 239)         \
  X(EMC_TRAJ_CLOTHIOD_MOVE, 240)      \
  X(EMC_TRAJ_READAHEAD_SEGMENT, 243)  \
  X(EMC_MOTION_SET_AOUT, 304)         \
  X(EMC_MOTION_SET_DOUT, 305)         \
  X(EMC_TOOL_SET_OFFSET, 1108)        \
  X(EMC_AUX_INPUT_WAIT, 1209)         \
  X(EMC_SPINDLE_ON, 1304)             \
  X(EMC_SPINDLE_SPEED, 1316)          \
  X(EMC_M_USER_COMMAND, 3013)         \
  X(EMC_STAT, 1999)                   \
  X(EMC_TASK_STAT, 599)               \
  X(EMC_MOTION_STAT, 399)             \
  X(EMC_TRAJ_STAT, 299)               \
  X(EMC_AXIS_STAT, 199)               \
  X(EMC_SPINDLE_STAT, 1399)           \
  X(EMC_IO_STAT, 1699)                \
  X(EMC_TOOL_STAT, 1199)              \
  X(EMC_COOLANT_STAT, 1499)           \
  X(EMC_AUX_STAT, 1299)               \
  X(EMC_LUBE_STAT, 1599)

// Plug-in calls: written out and coded, but emcFormat does not know them
// (nothing in this system builds them). 1113 is our own number for the I/O
// plug-in call, next to the executor's.
#define EMC_PLUGIN_MSGS(X)      \
  X(EMC_EXEC_PLUGIN_CALL, 1112) \
  X(EMC_IO_PLUGIN_CALL, 1113)

// The eight table families above, in this order, each through the macro
// given for it.
#define EMC_TABLE_MSGS(HEADER_ONLY, SMALL_VALUE, DOUBLE_VALUE, AXIS_VALUE, POSE_VALUE, TWO_VALUES, \
                       OPERATOR, TEXT)                                                             \
  EMC_HEADER_ONLY_MSGS(HEADER_ONLY)                                                                \
  EMC_SMALL_VALUE_MSGS(SMALL_VALUE)                                                                \
  EMC_DOUBLE_VALUE_MSGS(DOUBLE_VALUE)                                                              \
  EMC_AXIS_VALUE_MSGS(AXIS_VALUE)                                                                  \
  EMC_POSE_VALUE_MSGS(POSE_VALUE)                                                                  \
  EMC_TWO_VALUE_MSGS(TWO_VALUES)                                                                   \
  EMC_OPERATOR_MSGS(OPERATOR)                                                                      \
  EMC_TEXT_MSGS(TEXT)

// The table families by shape: the four one-value families share one row
// shape, X(NAME, TYPE, BASE, FIELD_TYPE, FIELD).
#define EMC_SHAPED_MSGS(HEADER_ONLY, ONE_VALUE, TWO_VALUES, OPERATOR, TEXT)                     \
  EMC_TABLE_MSGS(HEADER_ONLY, ONE_VALUE, ONE_VALUE, ONE_VALUE, ONE_VALUE, TWO_VALUES, OPERATOR, \
                 TEXT)

// Every family whose classes emcFormat dispatches, for code that walks them
// all. X(NAME, TYPE, ...)
#define EMC_DISPATCHED_MSGS(X) EMC_SHAPED_MSGS(X, X, X, X, X) EMC_WRITTEN_MSGS(X)
