// The controller's layout of every message, checked at compile time: the
// status record is read in place and commands travel byte for byte, so each
// offset and size below is part of the format.

#include <cstddef>
#include <type_traits>

#include "emc_nml.hh"

// Fails the build, with CLASS.FIELD as the message, when FIELD is not at byte OFFSET of CLASS.
#define AT(CLASS, FIELD, OFFSET) \
  static_assert(offsetof(CLASS, FIELD) == (OFFSET), #CLASS "." #FIELD)
// Fails the build when the class is not exactly BYTES long, so adding, removing or reordering a
// field stops here.
#define SIZE(CLASS, BYTES) static_assert(sizeof(CLASS) == (BYTES), "sizeof " #CLASS)

namespace {

// True when E takes 4 bytes and its underlying type is signed exactly when is_signed is. Status
// enumerations are read in place, so their width and sign are part of the layout.
template <class E>
constexpr bool enum32(bool is_signed) {
  return sizeof(E) == 4 && std::is_signed<std::underlying_type_t<E>>::value == is_signed;
}
// RCS_STATUS must be signed; the task, trajectory and unit enumerations below must be unsigned.
static_assert(enum32<RCS_STATUS>(true), "RCS_STATUS");
static_assert(enum32<EMC_TASK_MODE_ENUM>(false), "EMC_TASK_MODE_ENUM");
static_assert(enum32<EMC_TASK_STATE_ENUM>(false), "EMC_TASK_STATE_ENUM");
static_assert(enum32<EMC_TASK_EXEC_ENUM>(false), "EMC_TASK_EXEC_ENUM");
static_assert(enum32<EMC_TASK_INTERP_ENUM>(false), "EMC_TASK_INTERP_ENUM");
static_assert(enum32<EMC_TRAJ_MODE_ENUM>(false), "EMC_TRAJ_MODE_ENUM");
static_assert(enum32<CANON_UNITS>(false), "CANON_UNITS");

// Headers and bases.
SIZE(RCS_CMD_MSG, 24);
// Status headers take 104 bytes, so the first field of each status record below lands at 104.
SIZE(RCS_STAT_MSG, 104);
SIZE(EMC_CMD_MSG, 24);
// Command headers use 20 bytes of the 24. axis fills the 4-byte gap, so an axis command base is no
// larger than a bare command.
AT(EMC_AXIS_CMD_MSG, axis, 20);
SIZE(EMC_AXIS_CMD_MSG, 24);
SIZE(EMC_STAT_MSG, 104);
AT(EMC_TASK_STAT_MSG, heartbeat, 104);
// heartbeat at 104 plus 4 bytes of tail padding makes 112.
SIZE(EMC_TASK_STAT_MSG, 112);
AT(EMC_AXIS_STAT_MSG, axis, 104);
SIZE(EMC_AXIS_STAT_MSG, 112);

// Shared records.
SIZE(PmCartesian, 24);
SIZE(PM_CARTESIAN, 24);
// The translation's three doubles fill bytes 0 to 23, then a to w follow every 8 bytes: 24 + 5 × 8
// = 64 for w, 72 bytes in all.
AT(EmcPose, a, 24);
AT(EmcPose, w, 64);
SIZE(EmcPose, 72);

// Table families.
#define CHECK_HEADER_ONLY(NAME, TYPE, BASE) SIZE(NAME, 24);
// A value of up to 4 bytes fits the gap at 20, leaving the message at the bare header's 24 bytes.
#define CHECK_SMALL_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  static_assert(sizeof(FIELD_TYPE) <= 4, #NAME);               \
  AT(NAME, FIELD, 20);                                         \
  SIZE(NAME, 24);
// A double cannot sit at 20 and starts at 24, so the message grows to 32 with bytes 20 to 23
// unused.
#define CHECK_DOUBLE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD)  \
  static_assert(std::is_same<FIELD_TYPE, double>::value, #NAME); \
  AT(NAME, FIELD, 24);                                           \
  SIZE(NAME, 32);
// axis fills the gap at 20 and the value starts at 24, making 32 bytes.
#define CHECK_AXIS_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  AT(NAME, axis, 20);                                         \
  AT(NAME, FIELD, 24);                                        \
  SIZE(NAME, 32);
// A pose at 24 plus its 72 bytes makes 96.
#define CHECK_POSE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  AT(NAME, FIELD, 24);                                        \
  SIZE(NAME, 96);
// Each row carries both offsets and the size, so every two-value class is checked against its own
// numbers.
#define CHECK_TWO_VALUES(NAME, TYPE, BASE, BYTES, T1, F1, O1, T2, F2, O2) \
  AT(NAME, F1, O1);                                                       \
  AT(NAME, F2, O2);                                                       \
  SIZE(NAME, BYTES);
// id is at 20 and the text starts at 24; 24 + 255 = 279, rounded up to 280.
#define CHECK_OPERATOR(NAME, TYPE, FIELD) \
  AT(NAME, id, 20);                       \
  AT(NAME, FIELD, 24);                    \
  SIZE(NAME, 280);
// The text starts at 20, and CODED characters from there must end by 280, the message size; a
// CODED above 260 fails the build.
#define CHECK_TEXT(NAME, TYPE, BASE, FIELD, LENGTH, CODED) \
  AT(NAME, FIELD, 20);                                     \
  static_assert(20 + (CODED) <= 280, #NAME);               \
  SIZE(NAME, 280);

// Each table row expands into the checks of its family. This list sorts rows by where the value
// sits, finer than the shapes used for coding.
EMC_TABLE_MSGS(CHECK_HEADER_ONLY, CHECK_SMALL_VALUE, CHECK_DOUBLE_VALUE, CHECK_AXIS_VALUE,
               CHECK_POSE_VALUE, CHECK_TWO_VALUES, CHECK_OPERATOR, CHECK_TEXT)

// Commands of their own shape.
AT(EMC_TOOL_ABORT, reason, 20);
// reason fills the gap at 20, so the class stays 24 bytes.
SIZE(EMC_TOOL_ABORT, 24);
AT(EMC_TOOL_PREPARE, pocket, 20);
// tool follows pocket at 24; 28 bytes round up to 32.
AT(EMC_TOOL_PREPARE, tool, 24);
SIZE(EMC_TOOL_PREPARE, 32);
AT(EMC_AXIS_LOAD_COMP, file, 24);
// file runs from 24 to 278, so type is aligned up to 280 and the size rounds 284 up to 288.
AT(EMC_AXIS_LOAD_COMP, type, 280);
SIZE(EMC_AXIS_LOAD_COMP, 288);

// Five doubles every 8 bytes from 24, then nine ints every 4 bytes from 64. high_level_trigger
// ends at 100, padded to 104.
AT(EMC_AXIS_SET_HOMING_PARAMS, home, 24);
AT(EMC_AXIS_SET_HOMING_PARAMS, offset, 32);
AT(EMC_AXIS_SET_HOMING_PARAMS, home_final_vel, 40);
AT(EMC_AXIS_SET_HOMING_PARAMS, search_vel, 48);
AT(EMC_AXIS_SET_HOMING_PARAMS, latch_vel, 56);
AT(EMC_AXIS_SET_HOMING_PARAMS, use_index, 64);
AT(EMC_AXIS_SET_HOMING_PARAMS, ignore_limits, 68);
AT(EMC_AXIS_SET_HOMING_PARAMS, home_signal, 72);
AT(EMC_AXIS_SET_HOMING_PARAMS, is_shared, 76);
AT(EMC_AXIS_SET_HOMING_PARAMS, home_absolute_encoder, 80);
AT(EMC_AXIS_SET_HOMING_PARAMS, home_sequence, 84);
AT(EMC_AXIS_SET_HOMING_PARAMS, volatile_home, 88);
AT(EMC_AXIS_SET_HOMING_PARAMS, locking_indexer, 92);
AT(EMC_AXIS_SET_HOMING_PARAMS, high_level_trigger, 96);
SIZE(EMC_AXIS_SET_HOMING_PARAMS, 104);

// The two ints fill 24 to 31, so ferror_gantry needs no padding.
AT(EMC_AXIS_SET_GANTRY_PARAMS, enable_gantry, 24);
AT(EMC_AXIS_SET_GANTRY_PARAMS, direction_gantry, 28);
AT(EMC_AXIS_SET_GANTRY_PARAMS, ferror_gantry, 32);
SIZE(EMC_AXIS_SET_GANTRY_PARAMS, 40);

// type fills the header gap at 20, so end starts at 24 and vel at 24 + 72 = 96.
AT(EMC_TRAJ_LINEAR_MOVE, type, 20);
AT(EMC_TRAJ_LINEAR_MOVE, end, 24);
AT(EMC_TRAJ_LINEAR_MOVE, vel, 96);
AT(EMC_TRAJ_LINEAR_MOVE, ini_maxvel, 104);
AT(EMC_TRAJ_LINEAR_MOVE, acc, 112);
AT(EMC_TRAJ_LINEAR_MOVE, dec, 120);
AT(EMC_TRAJ_LINEAR_MOVE, jerk1, 128);
// jerk1 to jerk4 are consecutive: 128 + 3 × 8 = 152.
AT(EMC_TRAJ_LINEAR_MOVE, jerk4, 152);
AT(EMC_TRAJ_LINEAR_MOVE, acc_pause, 160);
AT(EMC_TRAJ_LINEAR_MOVE, jerk_pause, 168);
AT(EMC_TRAJ_LINEAR_MOVE, currentFeedRate, 176);
// feed_mode, indexrotary and index_g5 end at 196, padded to 200.
AT(EMC_TRAJ_LINEAR_MOVE, feed_mode, 184);
AT(EMC_TRAJ_LINEAR_MOVE, indexrotary, 188);
AT(EMC_TRAJ_LINEAR_MOVE, index_g5, 192);
SIZE(EMC_TRAJ_LINEAR_MOVE, 200);

AT(EMC_TRAJ_CIRCULAR_MOVE, end, 24);
// center and normal are 24 bytes each, at 96 and 120, then turn at 144.
AT(EMC_TRAJ_CIRCULAR_MOVE, center, 96);
AT(EMC_TRAJ_CIRCULAR_MOVE, normal, 120);
AT(EMC_TRAJ_CIRCULAR_MOVE, turn, 144);
AT(EMC_TRAJ_CIRCULAR_MOVE, type, 148);
AT(EMC_TRAJ_CIRCULAR_MOVE, vel, 152);
AT(EMC_TRAJ_CIRCULAR_MOVE, ini_maxvel, 160);
AT(EMC_TRAJ_CIRCULAR_MOVE, acc, 168);
AT(EMC_TRAJ_CIRCULAR_MOVE, dec, 176);
AT(EMC_TRAJ_CIRCULAR_MOVE, jerk1, 184);
AT(EMC_TRAJ_CIRCULAR_MOVE, jerk4, 208);
AT(EMC_TRAJ_CIRCULAR_MOVE, acc_pause, 216);
AT(EMC_TRAJ_CIRCULAR_MOVE, jerk_pause, 224);
AT(EMC_TRAJ_CIRCULAR_MOVE, feed_mode, 232);
AT(EMC_TRAJ_CIRCULAR_MOVE, index_g5, 236);
// slope_AB at 240 needs no padding, since index_g5 ends there.
AT(EMC_TRAJ_CIRCULAR_MOVE, slope_AB, 240);
SIZE(EMC_TRAJ_CIRCULAR_MOVE, 248);

AT(EMC_TRAJ_NURBS_MOVE, type, 20);
// The points are 72 bytes apart at 24, 96, 168 and 240, so vel starts at 240 + 72 = 312.
AT(EMC_TRAJ_NURBS_MOVE, point0, 24);
AT(EMC_TRAJ_NURBS_MOVE, point1, 96);
AT(EMC_TRAJ_NURBS_MOVE, point2, 168);
AT(EMC_TRAJ_NURBS_MOVE, point3, 240);
AT(EMC_TRAJ_NURBS_MOVE, vel, 312);
AT(EMC_TRAJ_NURBS_MOVE, ini_maxvel, 320);
AT(EMC_TRAJ_NURBS_MOVE, acc, 328);
AT(EMC_TRAJ_NURBS_MOVE, dec, 336);
AT(EMC_TRAJ_NURBS_MOVE, jerk1, 344);
AT(EMC_TRAJ_NURBS_MOVE, jerk4, 368);
AT(EMC_TRAJ_NURBS_MOVE, acc_pause, 376);
AT(EMC_TRAJ_NURBS_MOVE, jerk_pause, 384);
AT(EMC_TRAJ_NURBS_MOVE, w1, 392);
AT(EMC_TRAJ_NURBS_MOVE, w2, 400);
// feed_mode, declared last, comes after w2 and rounds the class from 412 to 416.
AT(EMC_TRAJ_NURBS_MOVE, feed_mode, 408);
SIZE(EMC_TRAJ_NURBS_MOVE, 416);

AT(EMC_TRAJ_CLOTHIOD_MOVE, type, 20);
AT(EMC_TRAJ_CLOTHIOD_MOVE, start, 24);
AT(EMC_TRAJ_CLOTHIOD_MOVE, end, 96);
// slope, sharpness and theta sit between end and vel and take 24 bytes though they are not coded
// here.
AT(EMC_TRAJ_CLOTHIOD_MOVE, slope, 168);
AT(EMC_TRAJ_CLOTHIOD_MOVE, sharpness, 176);
AT(EMC_TRAJ_CLOTHIOD_MOVE, theta, 184);
AT(EMC_TRAJ_CLOTHIOD_MOVE, vel, 192);
AT(EMC_TRAJ_CLOTHIOD_MOVE, ini_maxvel, 200);
AT(EMC_TRAJ_CLOTHIOD_MOVE, acc, 208);
AT(EMC_TRAJ_CLOTHIOD_MOVE, dec, 216);
AT(EMC_TRAJ_CLOTHIOD_MOVE, jerk1, 224);
AT(EMC_TRAJ_CLOTHIOD_MOVE, jerk4, 248);
AT(EMC_TRAJ_CLOTHIOD_MOVE, acc_pause, 256);
AT(EMC_TRAJ_CLOTHIOD_MOVE, jerk_pause, 264);
AT(EMC_TRAJ_CLOTHIOD_MOVE, length, 272);
AT(EMC_TRAJ_CLOTHIOD_MOVE, feed_mode, 280);
SIZE(EMC_TRAJ_CLOTHIOD_MOVE, 288);

AT(EMC_TRAJ_PROBE, pos, 24);
// type at 96 is followed by 4 bytes of padding before vel at 104.
AT(EMC_TRAJ_PROBE, type, 96);
AT(EMC_TRAJ_PROBE, vel, 104);
AT(EMC_TRAJ_PROBE, ini_maxvel, 112);
AT(EMC_TRAJ_PROBE, acc, 120);
AT(EMC_TRAJ_PROBE, dec, 128);
AT(EMC_TRAJ_PROBE, jerk1, 136);
AT(EMC_TRAJ_PROBE, jerk4, 160);
AT(EMC_TRAJ_PROBE, acc_pause, 168);
AT(EMC_TRAJ_PROBE, jerk_pause, 176);
// probe_type is one byte at 184; the size rounds to 192.
AT(EMC_TRAJ_PROBE, probe_type, 184);
SIZE(EMC_TRAJ_PROBE, 192);

AT(EMC_TRAJ_RIGID_TAP, pos, 24);
// From pos onward the offsets match the linear move's from end, with bytes 20 to 23 unused.
AT(EMC_TRAJ_RIGID_TAP, vel, 96);
AT(EMC_TRAJ_RIGID_TAP, ini_maxvel, 104);
AT(EMC_TRAJ_RIGID_TAP, acc, 112);
AT(EMC_TRAJ_RIGID_TAP, dec, 120);
AT(EMC_TRAJ_RIGID_TAP, jerk1, 128);
AT(EMC_TRAJ_RIGID_TAP, jerk4, 152);
AT(EMC_TRAJ_RIGID_TAP, acc_pause, 160);
AT(EMC_TRAJ_RIGID_TAP, jerk_pause, 168);
SIZE(EMC_TRAJ_RIGID_TAP, 176);

// A segment has no header and starts at 0; start at 8 and end at 80 are 72 bytes apart.
AT(SegmentPara, type, 0);
AT(SegmentPara, line_num, 4);
AT(SegmentPara, start, 8);
AT(SegmentPara, end, 80);
// turn at 152 leaves 4 bytes before vel at 160.
AT(SegmentPara, turn, 152);
AT(SegmentPara, vel, 160);
AT(SegmentPara, ini_maxvel, 168);
AT(SegmentPara, acc, 176);
AT(SegmentPara, dec, 184);
AT(SegmentPara, jerk1, 192);
AT(SegmentPara, jerk4, 216);
AT(SegmentPara, acc_pause, 224);
AT(SegmentPara, jerk_pause, 232);
AT(SegmentPara, currentFeedRate, 240);
AT(SegmentPara, feed_mode, 248);
AT(SegmentPara, index_g5, 252);
AT(SegmentPara, slope_AB, 256);
// m_index to m_now fill 264 to 267, then 4 bytes of padding come before slope at 272.
AT(SegmentPara, m_index, 264);
AT(SegmentPara, m_now, 267);
AT(SegmentPara, slope, 272);
AT(SegmentPara, sharpness, 280);
AT(SegmentPara, theta, 288);
AT(SegmentPara, length, 296);
// length ends at 304, the segment stride in the arrays below.
SIZE(SegmentPara, 304);
AT(EMC_TRAJ_READAHEAD_SEGMENT, segmentpara, 24);
// Ten segments of 304 bytes: 24 + 3040 = 3064 for center.
AT(EMC_TRAJ_READAHEAD_SEGMENT, center, 3064);
// Each array holds ten 24-byte vectors: 3064 + 240 = 3304, and 3304 + 240 = 3544.
AT(EMC_TRAJ_READAHEAD_SEGMENT, normal, 3304);
AT(EMC_TRAJ_READAHEAD_SEGMENT, segmentNum, 3544);
// segmentNum ends at 3548, padded to 3552.
SIZE(EMC_TRAJ_READAHEAD_SEGMENT, 3552);

AT(EMC_MOTION_SET_AOUT, index, 20);
// start is a double here, so index has 20 to itself and start moves to 24.
AT(EMC_MOTION_SET_AOUT, start, 24);
AT(EMC_MOTION_SET_AOUT, end, 32);
AT(EMC_MOTION_SET_AOUT, now, 40);
SIZE(EMC_MOTION_SET_AOUT, 48);
// All four bytes fit the header gap at 20 to 23, so this message stays 24 bytes.
AT(EMC_MOTION_SET_DOUT, index, 20);
AT(EMC_MOTION_SET_DOUT, start, 21);
AT(EMC_MOTION_SET_DOUT, end, 22);
AT(EMC_MOTION_SET_DOUT, now, 23);
SIZE(EMC_MOTION_SET_DOUT, 24);

AT(EMC_TOOL_SET_OFFSET, pocket, 20);
AT(EMC_TOOL_SET_OFFSET, toolno, 24);
// The pose starts at 32, not 28, leaving bytes 28 to 31 unused.
AT(EMC_TOOL_SET_OFFSET, offset, 32);
AT(EMC_TOOL_SET_OFFSET, diameter, 104);
AT(EMC_TOOL_SET_OFFSET, frontangle, 112);
AT(EMC_TOOL_SET_OFFSET, backangle, 120);
AT(EMC_TOOL_SET_OFFSET, orientation, 128);
SIZE(EMC_TOOL_SET_OFFSET, 136);

AT(EMC_AUX_INPUT_WAIT, index, 20);
AT(EMC_AUX_INPUT_WAIT, input_type, 24);
AT(EMC_AUX_INPUT_WAIT, wait_type, 28);
AT(EMC_AUX_INPUT_WAIT, timeout, 32);
SIZE(EMC_AUX_INPUT_WAIT, 40);

// speed starts at 24, so bytes 20 to 23 stay unused.
AT(EMC_SPINDLE_ON, speed, 24);
AT(EMC_SPINDLE_ON, factor, 32);
AT(EMC_SPINDLE_ON, xoffset, 40);
SIZE(EMC_SPINDLE_ON, 48);
AT(EMC_SPINDLE_SPEED, speed, 24);
AT(EMC_SPINDLE_SPEED, factor, 32);
AT(EMC_SPINDLE_SPEED, xoffset, 40);
SIZE(EMC_SPINDLE_SPEED, 48);

AT(EMC_M_USER_COMMAND, index, 20);
AT(EMC_M_USER_COMMAND, o_number, 24);
AT(EMC_M_USER_COMMAND, p_number, 32);
AT(EMC_M_USER_COMMAND, q_number, 40);
AT(EMC_M_USER_COMMAND, r_number, 48);
AT(EMC_M_USER_COMMAND, s_number, 56);
AT(EMC_M_USER_COMMAND, t_number, 64);
SIZE(EMC_M_USER_COMMAND, 72);

// call runs from 24 to 923; the size pads 924 to 928.
AT(EMC_EXEC_PLUGIN_CALL, len, 20);
AT(EMC_EXEC_PLUGIN_CALL, call, 24);
SIZE(EMC_EXEC_PLUGIN_CALL, 928);
AT(EMC_IO_PLUGIN_CALL, len, 20);
AT(EMC_IO_PLUGIN_CALL, call, 24);
SIZE(EMC_IO_PLUGIN_CALL, 928);

// ---------------------------------------------------------------------------
// The status record, offsets within each record.

AT(EMC_STAT, task, 104);
// The groups lie end to end after the 104-byte header: 104 + 1104 = 1208 for motion, 1208 + 4920 =
// 6128 for io, and 6128 + 6856 = 12984 for debug.
AT(EMC_STAT, motion, 1208);
AT(EMC_STAT, io, 6128);
AT(EMC_STAT, debug, 12984);
SIZE(EMC_STAT, 12992);

AT(EMC_TASK_STAT, heartbeat, 104);
AT(EMC_TASK_STAT, mode, 108);
AT(EMC_TASK_STAT, state, 112);
AT(EMC_TASK_STAT, execState, 116);
AT(EMC_TASK_STAT, interpState, 120);
AT(EMC_TASK_STAT, motionLine, 124);
AT(EMC_TASK_STAT, currentLine, 128);
AT(EMC_TASK_STAT, readLine, 132);
// Three one-byte flags at 136 to 138 leave file unaligned at 139.
AT(EMC_TASK_STAT, optional_stop_state, 136);
AT(EMC_TASK_STAT, block_delete_state, 137);
AT(EMC_TASK_STAT, input_timeout, 138);
AT(EMC_TASK_STAT, file, 139);
// command at 394 leaves file 394 − 139 = 255 bytes.
AT(EMC_TASK_STAT, command, 394);
// g5x_offset is aligned to 656, and g5x_index follows 72 bytes on at 728.
AT(EMC_TASK_STAT, g5x_offset, 656);
AT(EMC_TASK_STAT, g5x_index, 728);
AT(EMC_TASK_STAT, g92_offset, 736);
AT(EMC_TASK_STAT, rotation_xy, 808);
AT(EMC_TASK_STAT, toolOffset, 816);
AT(EMC_TASK_STAT, activeGCodes, 888);
AT(EMC_TASK_STAT, activeMCodes, 952);
AT(EMC_TASK_STAT, activeSettings, 992);
AT(EMC_TASK_STAT, programUnits, 1016);
AT(EMC_TASK_STAT, interpreter_errcode, 1020);
AT(EMC_TASK_STAT, task_paused, 1024);
AT(EMC_TASK_STAT, delayLeft, 1032);
AT(EMC_TASK_STAT, queuedMDIcommands, 1040);
AT(EMC_TASK_STAT, CNC_Version, 1044);
AT(EMC_TASK_STAT, lookback_mode, 1052);
// spare1 to spare8 are 4 bytes apart: 1056 + 7 × 4 = 1084.
AT(EMC_TASK_STAT, spare1, 1056);
AT(EMC_TASK_STAT, spare8, 1084);
AT(EMC_TASK_STAT, running, 1088);
AT(EMC_TASK_STAT, spare9, 1089);
AT(EMC_TASK_STAT, spare16, 1096);
SIZE(EMC_TASK_STAT, 1104);

AT(EMC_MOTION_STAT, heartbeat, 104);
// traj fills 112 to 743, so axis starts at 744.
AT(EMC_MOTION_STAT, traj, 112);
AT(EMC_MOTION_STAT, axis, 744);
// 744 + 9 × 272 = 3192: nine axis records of the 272 bytes checked below.
AT(EMC_MOTION_STAT, spindle, 3192);
AT(EMC_MOTION_STAT, synch_di, 3328);
// synch_di and synch_do take 256 bytes each, and the two analog arrays take 512 each.
AT(EMC_MOTION_STAT, synch_do, 3584);
AT(EMC_MOTION_STAT, analog_input, 3840);
AT(EMC_MOTION_STAT, analog_output, 4352);
AT(EMC_MOTION_STAT, debug, 4864);
AT(EMC_MOTION_STAT, lookbackend, 4868);
AT(EMC_MOTION_STAT, regression_resume, 4872);
AT(EMC_MOTION_STAT, m_runing, 4876);
AT(EMC_MOTION_STAT, mcode_pause, 4880);
AT(EMC_MOTION_STAT, filtertime, 4888);
AT(EMC_MOTION_STAT, acc, 4896);
AT(EMC_MOTION_STAT, acc_time, 4904);
AT(EMC_MOTION_STAT, autoBreakPointFlag, 4912);
AT(EMC_MOTION_STAT, slag_enable, 4916);
SIZE(EMC_MOTION_STAT, 4920);

AT(EMC_TRAJ_STAT, linearUnits, 104);
AT(EMC_TRAJ_STAT, angularUnits, 112);
AT(EMC_TRAJ_STAT, cycleTime, 120);
AT(EMC_TRAJ_STAT, axes, 128);
AT(EMC_TRAJ_STAT, axis_mask, 132);
AT(EMC_TRAJ_STAT, mode, 136);
AT(EMC_TRAJ_STAT, enabled, 140);
// enabled and inpos are one byte each; queue returns to 4-byte alignment at 144.
AT(EMC_TRAJ_STAT, inpos, 141);
AT(EMC_TRAJ_STAT, queue, 144);
AT(EMC_TRAJ_STAT, activeQueue, 148);
AT(EMC_TRAJ_STAT, queueFull, 152);
AT(EMC_TRAJ_STAT, id, 156);
AT(EMC_TRAJ_STAT, n_number, 160);
AT(EMC_TRAJ_STAT, paused, 164);
AT(EMC_TRAJ_STAT, scale, 168);
AT(EMC_TRAJ_STAT, rapid_scale, 176);
AT(EMC_TRAJ_STAT, spindle_scale, 184);
AT(EMC_TRAJ_STAT, position, 192);
// position, actualPosition and pos_cmd are consecutive 72-byte poses.
AT(EMC_TRAJ_STAT, actualPosition, 264);
AT(EMC_TRAJ_STAT, pos_cmd, 336);
AT(EMC_TRAJ_STAT, velocity, 408);
AT(EMC_TRAJ_STAT, acceleration, 416);
AT(EMC_TRAJ_STAT, maxVelocity, 424);
AT(EMC_TRAJ_STAT, maxAcceleration, 432);
AT(EMC_TRAJ_STAT, probedPosition, 440);
// probe_tripped and probing are bytes at 512 and 513; probeval is aligned to 516.
AT(EMC_TRAJ_STAT, probe_tripped, 512);
AT(EMC_TRAJ_STAT, probing, 513);
AT(EMC_TRAJ_STAT, probeval, 516);
AT(EMC_TRAJ_STAT, kinematics_type, 520);
AT(EMC_TRAJ_STAT, motion_type, 524);
AT(EMC_TRAJ_STAT, distance_to_go, 528);
AT(EMC_TRAJ_STAT, dtg, 536);
// dtg is a pose: 536 + 72 = 608.
AT(EMC_TRAJ_STAT, current_vel, 608);
AT(EMC_TRAJ_STAT, feed_override_enabled, 616);
AT(EMC_TRAJ_STAT, spindle_override_enabled, 617);
AT(EMC_TRAJ_STAT, adaptive_feed_enabled, 618);
AT(EMC_TRAJ_STAT, feed_hold_enabled, 619);
AT(EMC_TRAJ_STAT, progress_all, 624);
SIZE(EMC_TRAJ_STAT, 632);

AT(EMC_AXIS_STAT, axis, 104);
AT(EMC_AXIS_STAT, axisType, 108);
AT(EMC_AXIS_STAT, units, 112);
AT(EMC_AXIS_STAT, backlash, 120);
AT(EMC_AXIS_STAT, minPositionLimit, 128);
AT(EMC_AXIS_STAT, maxPositionLimit, 136);
AT(EMC_AXIS_STAT, maxFerror, 144);
AT(EMC_AXIS_STAT, minFerror, 152);
AT(EMC_AXIS_STAT, ferrorCurrent, 160);
AT(EMC_AXIS_STAT, ferrorHighMark, 168);
AT(EMC_AXIS_STAT, output, 176);
AT(EMC_AXIS_STAT, input, 184);
AT(EMC_AXIS_STAT, velocity, 192);
// Ten one-byte flags run from 200 to 209; pipe_foconcentricitydiff is aligned to 216.
AT(EMC_AXIS_STAT, inpos, 200);
AT(EMC_AXIS_STAT, homing, 201);
AT(EMC_AXIS_STAT, homed, 202);
AT(EMC_AXIS_STAT, fault, 203);
AT(EMC_AXIS_STAT, enabled, 204);
AT(EMC_AXIS_STAT, minSoftLimit, 205);
AT(EMC_AXIS_STAT, maxSoftLimit, 206);
AT(EMC_AXIS_STAT, minHardLimit, 207);
AT(EMC_AXIS_STAT, maxHardLimit, 208);
AT(EMC_AXIS_STAT, overrideLimits, 209);
AT(EMC_AXIS_STAT, pipe_foconcentricitydiff, 216);
AT(EMC_AXIS_STAT, drive_enable_status, 224);
AT(EMC_AXIS_STAT, drive_error_status, 228);
AT(EMC_AXIS_STAT, drive_error_id, 232);
AT(EMC_AXIS_STAT, gantry_enable_status, 236);
AT(EMC_AXIS_STAT, gantry_error_status, 240);
AT(EMC_AXIS_STAT, gantry_error_id, 244);
AT(EMC_AXIS_STAT, GantryAxisjointError, 248);
AT(EMC_AXIS_STAT, GantryAxisError, 256);
AT(EMC_AXIS_STAT, delaycal_state, 260);
AT(EMC_AXIS_STAT, period_delay, 264);
// 272 is the stride checked for motion.axis below.
SIZE(EMC_AXIS_STAT, 272);

AT(EMC_SPINDLE_STAT, speed, 104);
AT(EMC_SPINDLE_STAT, direction, 112);
AT(EMC_SPINDLE_STAT, brake, 116);
AT(EMC_SPINDLE_STAT, increasing, 120);
AT(EMC_SPINDLE_STAT, enabled, 124);
AT(EMC_SPINDLE_STAT, orient_state, 128);
AT(EMC_SPINDLE_STAT, orient_fault, 132);
SIZE(EMC_SPINDLE_STAT, 136);

AT(EMC_IO_STAT, heartbeat, 104);
AT(EMC_IO_STAT, cycleTime, 112);
AT(EMC_IO_STAT, debug, 120);
AT(EMC_IO_STAT, reason, 124);
AT(EMC_IO_STAT, fault, 128);
// tool takes 6384 bytes from 136, so coolant starts at 6520; the three records after it are 112
// bytes each.
AT(EMC_IO_STAT, tool, 136);
AT(EMC_IO_STAT, coolant, 6520);
AT(EMC_IO_STAT, aux, 6632);
AT(EMC_IO_STAT, lube, 6744);
SIZE(EMC_IO_STAT, 6856);

AT(EMC_TOOL_STAT, pocketPrepped, 104);
AT(EMC_TOOL_STAT, toolInSpindle, 108);
// The 6272 bytes from 112 to the end are a whole multiple of the 112-byte table entry.
AT(EMC_TOOL_STAT, toolTable, 112);
SIZE(EMC_TOOL_STAT, 6384);

AT(CANON_TOOL_TABLE, toolno, 0);
// offset at 8 is a pose, so diameter follows at 80.
AT(CANON_TOOL_TABLE, offset, 8);
AT(CANON_TOOL_TABLE, diameter, 80);
AT(CANON_TOOL_TABLE, frontangle, 88);
AT(CANON_TOOL_TABLE, backangle, 96);
AT(CANON_TOOL_TABLE, orientation, 104);
SIZE(CANON_TOOL_TABLE, 112);

AT(EMC_COOLANT_STAT, mist, 104);
AT(EMC_COOLANT_STAT, flood, 108);
SIZE(EMC_COOLANT_STAT, 112);
AT(EMC_AUX_STAT, estop, 104);
SIZE(EMC_AUX_STAT, 112);
AT(EMC_LUBE_STAT, on, 104);
AT(EMC_LUBE_STAT, level, 108);
SIZE(EMC_LUBE_STAT, 112);

// Absolute offsets inside EMC_STAT.
AT(EMC_STAT, task.mode, 212);
// Absolute offsets add the group's offset to the field's: 1208 + 112 = 1320.
AT(EMC_STAT, motion.traj, 1320);
// 1208 + 744 = 1952, and each further axis lies 272 bytes on.
AT(EMC_STAT, motion.axis[0], 1952);
AT(EMC_STAT, motion.axis[1], 1952 + 272);
AT(EMC_STAT, motion.axis[8], 1952 + 272 * 8);
AT(EMC_STAT, motion.spindle, 4400);
AT(EMC_STAT, motion.synch_di, 4536);
AT(EMC_STAT, motion.synch_do, 4792);
AT(EMC_STAT, motion.analog_input, 5048);
AT(EMC_STAT, motion.analog_output, 5560);
// 6128 + 136 = 6264, and the table starts 112 bytes into the tool record.
AT(EMC_STAT, io.tool, 6264);
AT(EMC_STAT, io.tool.toolTable, 6376);
AT(EMC_STAT, io.tool.toolTable[1], 6376 + 112);
// 6128 + 6520 = 12648; aux and lube follow in 112-byte steps.
AT(EMC_STAT, io.coolant, 12648);
AT(EMC_STAT, io.aux, 12760);
AT(EMC_STAT, io.lube, 12872);

}  // namespace
