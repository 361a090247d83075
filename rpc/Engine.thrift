// Interface of EngineService: the records of the status snapshot and the
// error message, and the 187 operations in their fixed order. Field ids,
// names and wire types are part of the wire contract with every client;
// never renumber, reorder or retype them. Arguments are fields 1..n in
// parameter order; every result is field 0.

namespace cpp EngineThrift.Interface
namespace py EngineThrift.Interface

enum Th_EMC_TASK_MODE_ENUM {
  Th_EMC_TASK_MODE_MANUAL = 1,
  Th_EMC_TASK_MODE_AUTO = 2,
  Th_EMC_TASK_MODE_MDI = 3,
}

enum Th_EMC_TASK_STATE_ENUM {
  Th_EMC_TASK_STATE_ESTOP = 1,
  Th_EMC_TASK_STATE_ESTOP_RESET = 2,
  Th_EMC_TASK_STATE_OFF = 3,
  Th_EMC_TASK_STATE_ON = 4,
  Th_EMC_TASK_STATE_RESET = 5,
}

enum Th_EMC_TASK_EXEC_ENUM {
  Th_EMC_TASK_EXEC_ERROR = 1,
  Th_EMC_TASK_EXEC_DONE = 2,
  Th_EMC_TASK_EXEC_WAITING_FOR_MOTION = 3,
  Th_EMC_TASK_EXEC_WAITING_FOR_MOTION_QUEUE = 4,
  Th_EMC_TASK_EXEC_WAITING_FOR_IO = 5,
  Th_EMC_TASK_EXEC_WAITING_FOR_MOTION_AND_IO = 7,
  Th_EMC_TASK_EXEC_WAITING_FOR_DELAY = 8,
  Th_EMC_TASK_EXEC_WAITING_FOR_SYSTEM_CMD = 9,
  Th_EMC_TASK_EXEC_WAITING_FOR_SPINDLE_ORIENTED = 10,
}

enum Th_EMC_TASK_INTERP_ENUM {
  Th_EMC_TASK_INTERP_IDLE = 1,
  Th_EMC_TASK_INTERP_READING = 2,
  Th_EMC_TASK_INTERP_PAUSED = 3,
  Th_EMC_TASK_INTERP_WAITING = 4,
}

enum Th_EMC_TRAJ_MODE_ENUM {
  Th_EMC_TRAJ_MODE_FREE = 1,
  Th_EMC_TRAJ_MODE_COORD = 2,
  Th_EMC_TRAJ_MODE_TELEOP = 3,
}

struct Th_errorMessage {
  1: string error_string
  2: string operator_text_string
  3: string operator_display_string
}

struct Th_PmCartesian {
  1: double x
  2: double y
  3: double z
}

struct Th_EmcPose {
  1: Th_PmCartesian tran
  2: double a
  3: double b
  4: double c
  5: double u
  6: double v
  7: double w
}

struct Th_EMC_TRAJ_STAT {
  1: double linearUnits
  2: double angularUnits
  3: double cycleTime
  4: i32 axes
  5: i32 axis_mask
  6: Th_EMC_TRAJ_MODE_ENUM mode
  7: bool enabled
  8: bool inpos
  9: i32 queue
  10: i32 activeQueue
  11: bool queueFull
  12: i32 id
  13: i32 n_number
  14: bool paused
  15: double scale
  16: double rapid_scale
  17: double spindle_scale
  18: Th_EmcPose position
  19: Th_EmcPose actualPosition
  20: double velocity
  21: double acceleration
  22: double maxVelocity
  23: double maxAcceleration
  24: Th_EmcPose probedPosition
  25: bool probe_tripped
  26: bool probing
  27: i32 probeval
  28: i32 kinematics_type
  29: i32 motion_type
  30: double distance_to_go
  31: Th_EmcPose dtg
  32: double current_vel
  33: bool feed_override_enabled
  34: bool spindle_override_enabled
  35: bool adaptive_feed_enabled
  36: bool feed_hold_enabled
  37: Th_EmcPose pos_cmd
  38: double progress_all
}

struct Th_EMC_AXIS_STAT {
  1: i8 axisType
  2: double units
  3: double backlash
  4: double minPositionLimit
  5: double maxPositionLimit
  6: double maxFerror
  7: double minFerror
  8: double ferrorCurrent
  9: double ferrorHighMark
  10: double output
  11: double input
  12: double velocity
  13: i8 inpos
  14: i8 homing
  15: i8 homed
  16: i8 fault
  17: i8 enabled
  18: i8 minSoftLimit
  19: i8 maxSoftLimit
  20: i8 minHardLimit
  21: i8 maxHardLimit
  22: i8 overrideLimits
  23: double pipe_foconcentricitydiff
  24: i32 drive_enable_status
  25: i32 drive_error_status
  26: i32 drive_error_id
  27: i32 gantry_enable_status
  28: i32 gantry_error_status
  29: i32 gantry_error_id
  30: double GantryAxisjointError
  31: i32 GantryAxisError
  32: i32 delaycal_state
  33: double lag_delaytime
}

struct Th_EMC_SPINDLE_STAT {
  1: double speed
  2: i32 direction
  3: i32 brake
  4: i32 increasing
  5: i32 enabled
  6: i32 orient_state
  7: i32 orient_fault
}

struct ST_activeGCodes {
  1: i32 activeGCode1
  2: i32 activeGCode2
  3: i32 activeGCode3
  4: i32 activeGCode4
  5: i32 activeGCode5
  6: i32 activeGCode6
  7: i32 activeGCode7
  8: i32 activeGCode8
  9: i32 activeGCode9
  10: i32 activeGCode10
  11: i32 activeGCode11
  12: i32 activeGCode12
  13: i32 activeGCode13
  14: i32 activeGCode14
  15: i32 activeGCode15
  16: i32 activeGCode16
}

struct ST_activeMCodes {
  1: i32 activeMCode1
  2: i32 activeMCode2
  3: i32 activeMCode3
  4: i32 activeMCode4
  5: i32 activeMCode5
  6: i32 activeMCode6
  7: i32 activeMCode7
  8: i32 activeMCode8
  9: i32 activeMCode9
  10: i32 activeMCode10
}

struct ST_activeSettings {
  1: double activeSetting1
  2: double activeSetting2
  3: double activeSetting3
}

struct Th_EMC_TASK_STAT {
  1: Th_EMC_TASK_MODE_ENUM mode
  2: Th_EMC_TASK_STATE_ENUM state
  3: Th_EMC_TASK_EXEC_ENUM execState
  4: Th_EMC_TASK_INTERP_ENUM interpState
  5: i32 motionLine
  6: i32 currentLine
  7: i32 readLine
  8: bool optional_stop_state
  9: bool block_delete_state
  10: bool input_timeout
  11: string file
  12: string command
  13: Th_EmcPose g5x_offset
  14: i32 g5x_index
  15: Th_EmcPose g92_offset
  16: double rotation_xy
  17: Th_EmcPose toolOffset
  18: ST_activeGCodes activeGCodes
  19: ST_activeMCodes activeMCodes
  20: ST_activeSettings activeSettings
  21: i32 programUnits
  22: i32 interpreter_errcode
  23: i32 task_paused
  24: double delayLeft
  25: i32 queuedMDIcommands
  26: string CNC_Version
  27: i32 lookback_mode
  28: i32 spare1
  29: i32 spare2
  30: i32 spare3
  31: i32 spare4
  32: i32 spare5
  33: i32 spare6
  34: i32 spare7
  35: i32 spare8
  36: bool running
  37: bool spare9
  38: bool spare10
  39: bool spare11
  40: bool spare12
  41: bool spare13
  42: bool spare14
  43: bool spare15
  44: bool spare16
}

struct Th_EMC_AXIS_STAT_ALL {
  1: Th_EMC_AXIS_STAT axis1
  2: Th_EMC_AXIS_STAT axis2
  3: Th_EMC_AXIS_STAT axis3
  4: Th_EMC_AXIS_STAT axis4
  5: Th_EMC_AXIS_STAT axis5
  6: Th_EMC_AXIS_STAT axis6
  7: Th_EMC_AXIS_STAT axis7
  8: Th_EMC_AXIS_STAT axis8
  9: Th_EMC_AXIS_STAT axis9
}

struct ST_synch_dis {
  1: i32 synch_di1
  2: i32 synch_di2
  3: i32 synch_di3
  4: i32 synch_di4
  5: i32 synch_di5
  6: i32 synch_di6
  7: i32 synch_di7
  8: i32 synch_di8
  9: i32 synch_di9
  10: i32 synch_di10
  11: i32 synch_di11
  12: i32 synch_di12
  13: i32 synch_di13
  14: i32 synch_di14
  15: i32 synch_di15
  16: i32 synch_di16
  17: i32 synch_di17
  18: i32 synch_di18
  19: i32 synch_di19
  20: i32 synch_di20
  21: i32 synch_di21
  22: i32 synch_di22
  23: i32 synch_di23
  24: i32 synch_di24
  25: i32 synch_di25
  26: i32 synch_di26
  27: i32 synch_di27
  28: i32 synch_di28
  29: i32 synch_di29
  30: i32 synch_di30
  31: i32 synch_di31
  32: i32 synch_di32
  33: i32 synch_di33
  34: i32 synch_di34
  35: i32 synch_di35
  36: i32 synch_di36
  37: i32 synch_di37
  38: i32 synch_di38
  39: i32 synch_di39
  40: i32 synch_di40
  41: i32 synch_di41
  42: i32 synch_di42
  43: i32 synch_di43
  44: i32 synch_di44
  45: i32 synch_di45
  46: i32 synch_di46
  47: i32 synch_di47
  48: i32 synch_di48
  49: i32 synch_di49
  50: i32 synch_di50
  51: i32 synch_di51
  52: i32 synch_di52
  53: i32 synch_di53
  54: i32 synch_di54
  55: i32 synch_di55
  56: i32 synch_di56
  57: i32 synch_di57
  58: i32 synch_di58
  59: i32 synch_di59
  60: i32 synch_di60
  61: i32 synch_di61
  62: i32 synch_di62
  63: i32 synch_di63
  64: i32 synch_di64
}

struct ST_synch_dos {
  1: i32 synch_do1
  2: i32 synch_do2
  3: i32 synch_do3
  4: i32 synch_do4
  5: i32 synch_do5
  6: i32 synch_do6
  7: i32 synch_do7
  8: i32 synch_do8
  9: i32 synch_do9
  10: i32 synch_do10
  11: i32 synch_do11
  12: i32 synch_do12
  13: i32 synch_do13
  14: i32 synch_do14
  15: i32 synch_do15
  16: i32 synch_do16
  17: i32 synch_do17
  18: i32 synch_do18
  19: i32 synch_do19
  20: i32 synch_do20
  21: i32 synch_do21
  22: i32 synch_do22
  23: i32 synch_do23
  24: i32 synch_do24
  25: i32 synch_do25
  26: i32 synch_do26
  27: i32 synch_do27
  28: i32 synch_do28
  29: i32 synch_do29
  30: i32 synch_do30
  31: i32 synch_do31
  32: i32 synch_do32
  33: i32 synch_do33
  34: i32 synch_do34
  35: i32 synch_do35
  36: i32 synch_do36
  37: i32 synch_do37
  38: i32 synch_do38
  39: i32 synch_do39
  40: i32 synch_do40
  41: i32 synch_do41
  42: i32 synch_do42
  43: i32 synch_do43
  44: i32 synch_do44
  45: i32 synch_do45
  46: i32 synch_do46
  47: i32 synch_do47
  48: i32 synch_do48
  49: i32 synch_do49
  50: i32 synch_do50
  51: i32 synch_do51
  52: i32 synch_do52
  53: i32 synch_do53
  54: i32 synch_do54
  55: i32 synch_do55
  56: i32 synch_do56
  57: i32 synch_do57
  58: i32 synch_do58
  59: i32 synch_do59
  60: i32 synch_do60
  61: i32 synch_do61
  62: i32 synch_do62
  63: i32 synch_do63
  64: i32 synch_do64
}

struct ST_analog_inputs {
  1: double analog_input1
  2: double analog_input2
  3: double analog_input3
  4: double analog_input4
  5: double analog_input5
  6: double analog_input6
  7: double analog_input7
  8: double analog_input8
  9: double analog_input9
  10: double analog_input10
  11: double analog_input11
  12: double analog_input12
  13: double analog_input13
  14: double analog_input14
  15: double analog_input15
  16: double analog_input16
  17: double analog_input17
  18: double analog_input18
  19: double analog_input19
  20: double analog_input20
  21: double analog_input21
  22: double analog_input22
  23: double analog_input23
  24: double analog_input24
  25: double analog_input25
  26: double analog_input26
  27: double analog_input27
  28: double analog_input28
  29: double analog_input29
  30: double analog_input30
  31: double analog_input31
  32: double analog_input32
  33: double analog_input33
  34: double analog_input34
  35: double analog_input35
  36: double analog_input36
  37: double analog_input37
  38: double analog_input38
  39: double analog_input39
  40: double analog_input40
  41: double analog_input41
  42: double analog_input42
  43: double analog_input43
  44: double analog_input44
  45: double analog_input45
  46: double analog_input46
  47: double analog_input47
  48: double analog_input48
  49: double analog_input49
  50: double analog_input50
  51: double analog_input51
  52: double analog_input52
  53: double analog_input53
  54: double analog_input54
  55: double analog_input55
  56: double analog_input56
  57: double analog_input57
  58: double analog_input58
  59: double analog_input59
  60: double analog_input60
  61: double analog_input61
  62: double analog_input62
  63: double analog_input63
  64: double analog_input64
}

struct ST_analog_outputs {
  1: double analog_output1
  2: double analog_output2
  3: double analog_output3
  4: double analog_output4
  5: double analog_output5
  6: double analog_output6
  7: double analog_output7
  8: double analog_output8
  9: double analog_output9
  10: double analog_output10
  11: double analog_output11
  12: double analog_output12
  13: double analog_output13
  14: double analog_output14
  15: double analog_output15
  16: double analog_output16
  17: double analog_output17
  18: double analog_output18
  19: double analog_output19
  20: double analog_output20
  21: double analog_output21
  22: double analog_output22
  23: double analog_output23
  24: double analog_output24
  25: double analog_output25
  26: double analog_output26
  27: double analog_output27
  28: double analog_output28
  29: double analog_output29
  30: double analog_output30
  31: double analog_output31
  32: double analog_output32
  33: double analog_output33
  34: double analog_output34
  35: double analog_output35
  36: double analog_output36
  37: double analog_output37
  38: double analog_output38
  39: double analog_output39
  40: double analog_output40
  41: double analog_output41
  42: double analog_output42
  43: double analog_output43
  44: double analog_output44
  45: double analog_output45
  46: double analog_output46
  47: double analog_output47
  48: double analog_output48
  49: double analog_output49
  50: double analog_output50
  51: double analog_output51
  52: double analog_output52
  53: double analog_output53
  54: double analog_output54
  55: double analog_output55
  56: double analog_output56
  57: double analog_output57
  58: double analog_output58
  59: double analog_output59
  60: double analog_output60
  61: double analog_output61
  62: double analog_output62
  63: double analog_output63
  64: double analog_output64
}

struct Th_EMC_MOTION_STAT {
  1: Th_EMC_TRAJ_STAT traj
  2: Th_EMC_AXIS_STAT_ALL axis
  3: Th_EMC_SPINDLE_STAT spindle
  4: ST_synch_dis synch_dis
  5: ST_synch_dos synch_dos
  6: ST_analog_inputs analog_inputs
  7: ST_analog_outputs analog_outputs
  8: i32 debug
  9: i32 lookbackend
  10: i32 regression_resume
  11: i32 autoBreakPointFlag
}

struct Th_EMC_STAT {
  1: Th_EMC_TASK_STAT task
  2: Th_EMC_MOTION_STAT motion
}

service EngineService {
  i32 Th_init()
  Th_EMC_STAT Th_updateStatus()
  Th_errorMessage Th_updateError()
  double Th_convertLinearUnits(1: double u)
  double Th_convertAngularUnits(1: double u)
  i32 Th_sendDebug(1: i32 level)
  i32 Th_sendEstop()
  i32 Th_sendEstopReset()
  i32 Th_sendDriveEnable()
  i32 Th_sendDriveDisable()
  i32 Th_sendDriveReset()
  i32 Th_sendManual()
  i32 Th_sendAuto()
  i32 Th_sendMdi()
  i32 Th_sendOverrideLimits(1: i32 axis)
  i32 Th_sendJogStop(1: i32 axis)
  i32 Th_sendJogCont(1: i32 axis, 2: double speed)
  i32 Th_sendJogIncr(1: i32 axis, 2: double speed, 3: double incr)
  i32 Th_sendMistOn()
  i32 Th_sendMistOff()
  i32 Th_sendFloodOn()
  i32 Th_sendFloodOff()
  i32 Th_sendLubeOn()
  i32 Th_sendLubeOff()
  i32 Th_sendSpindleForward()
  i32 Th_sendSpindleReverse()
  i32 Th_sendSpindleOff()
  i32 Th_sendSpindleIncrease()
  i32 Th_sendSpindleDecrease()
  i32 Th_sendSpindleConstant()
  i32 Th_sendBrakeEngage()
  i32 Th_sendBrakeRelease()
  i32 Th_sendAbort()
  i32 Th_sendHome(1: i32 axis)
  i32 Th_sendHomeFlag(1: i32 axis)
  i32 Th_sendUnHome(1: i32 axis)
  i32 Th_sendFeedOverride(1: double feedoverride)
  i32 Th_sendRapidOverride(1: double rapidoverride)
  i32 Th_sendJogAcceleration(1: i32 axis, 2: double acc)
  i32 Th_sendSpindleOverride(1: double spindleoverride)
  i32 Th_sendTaskPlanInit()
  i32 Th_sendProgramOpen(1: string program)
  i32 Th_sendProgramRun(1: i32 line)
  i32 Th_sendProgramPause()
  i32 Th_sendProgramResume()
  i32 Th_sendSetOptionalStop(1: bool state)
  i32 Th_sendProgramStep()
  i32 Th_sendMdiCmd(1: string mdi)
  i32 Th_sendLoadToolTable(1: string file)
  i32 Th_sendToolSetOffset(1: i32 tool, 2: double length, 3: double diameter)
  i32 Th_sendAxisSetBacklash(1: i32 axis, 2: double backlash)
  i32 Th_sendAxisSetBacklashCycles(1: i32 axis, 2: i32 backlash_cycles)
  i32 Th_sendAxisEnable(1: i32 axis, 2: i32 val)
  i32 Th_sendAxisLoadComp(1: i32 axis, 2: string file, 3: i32 type)
  i32 Th_sendSetTeleopEnable(1: i32 enable)
  i32 Th_sendClearProbeTrippedFlag()
  i32 Th_sendProbe(1: double x, 2: double y, 3: double z)
  i32 Th_iniLoad(1: string filename)
  i32 Th_checkStatus()
  i32 Th_sendAxisMinPositionLimit(1: i32 axis, 2: double limit)
  i32 Th_sendAxisMaxPositionLimit(1: i32 axis, 2: double limit)
  i32 Th_sendAxisFerror(1: i32 axis, 2: double ferror)
  i32 Th_sendAxisMinFerror(1: i32 axis, 2: double ferror)
  i32 Th_sendAxisG00Velocity(1: i32 axis, 2: double velocity)
  i32 Th_sendAxisG00Acceleration(1: i32 axis, 2: double acc)
  i32 Th_sendAxisG00JerkUp(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisG00JerkDown(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisHomingParams(1: i32 axis, 2: double home, 3: double offset, 4: double home_final_vel, 5: double search_vel, 6: double latch_vel, 7: i32 use_index, 8: i32 ignore_limits, 9: i32 home_signal, 10: i32 is_shared, 11: i32 home_absolute_encoder, 12: i32 home_sequence, 13: i32 volatile_home, 14: i32 locking_indexer, 15: i32 high_level_trigger)
  i32 Th_sendAxisLimitTrigger(1: i32 axis, 2: i32 high_level_trigger)
  i32 Th_sendAxisMaxVelocity(1: i32 axis, 2: double vel)
  i32 Th_sendAxisDefaultVelocity(1: i32 axis, 2: double vel)
  i32 Th_sendAxisMaxAcc(1: i32 axis, 2: double acc)
  i32 Th_sendAxisDefaultAcc(1: i32 axis, 2: double acc)
  i32 Th_sendAxisSoftlimitEnable(1: i32 axis, 2: i32 enable)
  i32 Th_sendAxisDefaultDec(1: i32 axis, 2: double dec)
  i32 Th_sendAxisEnableVelS(1: i32 axis, 2: i32 val)
  i32 Th_sendAxisMaxAccTime(1: i32 axis, 2: double acc_time)
  i32 Th_sendAxisMaxJerk1(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisMaxJerk2(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisMaxJerk3(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisMaxJerk4(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisPauseAcc(1: i32 axis, 2: double acc)
  i32 Th_sendAxisPauseJerk(1: i32 axis, 2: double jerk)
  i32 Th_sendAxisJogVelocity(1: i32 axis, 2: double vel)
  i32 Th_sendAxisJogDef(1: i32 axis, 2: double direction)
  i32 Th_sendTrajAngleTolerance(1: double angle_tolerance)
  i32 Th_sendTrajEnableVelS(1: double enable)
  i32 Th_sendLookBack(1: i32 mode, 2: double lookback_vel)
  i32 Th_sendOpenBreakMode()
  i32 Th_sendCloseBreakMode()
  i32 Th_sendResumeBreakMode(1: double vel)
  i32 Th_sendTrajSmallCircleLimitEnable(1: i32 enable)
  i32 Th_sendTrajSmallArcLimitEnable(1: i32 enable)
  i32 Th_sendTrajRadiusRange1(1: double radius)
  i32 Th_sendTrajRadiusRange2(1: double radius)
  i32 Th_sendTrajRadiusRange3(1: double radius)
  i32 Th_sendTrajRadiusRange4(1: double radius)
  i32 Th_sendTrajArcRange1(1: double radius)
  i32 Th_sendTrajArcRange2(1: double radius)
  i32 Th_sendTrajArcRange3(1: double radius)
  i32 Th_sendTrajArcRange4(1: double radius)
  i32 Th_sendTrajSmallCircleVelocityLimit1(1: double vel)
  i32 Th_sendTrajSmallCircleVelocityLimit2(1: double vel)
  i32 Th_sendTrajSmallCircleVelocityLimit3(1: double vel)
  i32 Th_sendTrajSmallCircleVelocityLimit4(1: double vel)
  i32 Th_sendTrajSmallCircleAccLimit1(1: double acc)
  i32 Th_sendTrajSmallCircleAccLimit2(1: double acc)
  i32 Th_sendTrajSmallCircleAccLimit3(1: double acc)
  i32 Th_sendTrajSmallCircleAccLimit4(1: double acc)
  i32 Th_sendTrajSmallCircleJerkLimit1(1: double jerk)
  i32 Th_sendTrajSmallCircleJerkLimit2(1: double jerk)
  i32 Th_sendTrajSmallCircleJerkLimit3(1: double jerk)
  i32 Th_sendTrajSmallCircleJerkLimit4(1: double jerk)
  i32 Th_sendTrajSmallArcVelocityLimit1(1: double vel)
  i32 Th_sendTrajSmallArcVelocityLimit2(1: double vel)
  i32 Th_sendTrajSmallArcVelocityLimit3(1: double vel)
  i32 Th_sendTrajSmallArcVelocityLimit4(1: double vel)
  i32 Th_sendTrajSmallArcAccLimit1(1: double acc)
  i32 Th_sendTrajSmallArcAccLimit2(1: double acc)
  i32 Th_sendTrajSmallArcAccLimit3(1: double acc)
  i32 Th_sendTrajSmallArcAccLimit4(1: double acc)
  i32 Th_sendTrajSmallArcJerkLimit1(1: double jerk)
  i32 Th_sendTrajSmallArcJerkLimit2(1: double jerk)
  i32 Th_sendTrajSmallArcJerkLimit3(1: double jerk)
  i32 Th_sendTrajSmallArcJerkLimit4(1: double jerk)
  i32 Th_sendTrajBlendVelocityLimit(1: double velocity)
  i32 Th_sendRegressionDistance(1: double distance)
  i32 Th_sendRegression(1: i32 enable)
  i32 Th_sendLookbackDistance(1: double distance)
  i32 Th_sendFixedDistanceLookback(1: i32 enable)
  i32 Th_sendTrajPipeModule(1: i32 moduleType)
  i32 Th_sendTrajPipeCircleRadius(1: double radius)
  i32 Th_sendTrajPipeSquareLength(1: double length)
  i32 Th_sendTrajPipeSquareWidth(1: double width)
  i32 Th_sendTrajPipeSquareRadius(1: double radius)
  i32 Th_sendTrajPipeBlendVel(1: bool enable)
  i32 Th_sendTrajPipeRunwayLength(1: double length)
  i32 Th_sendTrajPipeRunwayWidth(1: double width)
  i32 Th_sendTrajPipeRunwayRadius(1: double radius)
  i32 Th_sendTrajPipeEllipseMajoraxis(1: double majoraxis)
  i32 Th_sendTrajPipeEllipseMinoraxis(1: double minoraxis)
  i32 Th_sendTrajFiltertime(1: double filtertime)
  i32 Th_sendSetTrajRotation(1: double rotation_xy)
  i32 Th_sendCircleCheck(1: i32 enable)
  i32 Th_sendTrajJogLimitEnable(1: i32 enable)
  i32 Th_sendTrajCornerVelCoefficient(1: double coefficient)
  i32 Th_WriteSDOData(1: i32 slaveNum, 2: i32 index, 3: i32 subIndex, 4: i32 value, 5: i32 type)
  i32 Th_WriteSDODataWithoutSubindex(1: i32 slaveNum, 2: i32 index, 3: i32 value, 4: i32 type)
  i32 Th_ReadSDOData(1: i32 slaveNum, 2: i32 index, 3: i32 subIndex, 4: i32 type)
  i32 Th_sendTrajCircleVelCoefficient(1: double coefficient)
  i32 Th_sendTrajContourErrorValue(1: double contour_err)
  i32 Th_sendTrajNurbsCurveEnable(1: i32 enable)
  i32 Th_sendemcTaskSetDriveEnable(1: i32 enable)
  i32 Th_sendemcTaskSetDriveReset()
  i32 Th_sendAxisGantryParams(1: i32 axis, 2: i32 enable_gantry, 3: i32 direction_gantry, 4: double ferror_gantry)
  i32 Th_sendAxisSecondMinPositionLimit(1: i32 axis, 2: double limit)
  i32 Th_sendAxisSecondMaxPositionLimit(1: i32 axis, 2: double limit)
  i32 Th_sendTrajRtcpMode(1: i32 mode)
  i32 Th_sendTrajSimulationEnable(1: i32 enable)
  i32 Th_sendTrajCornerCurveEnable(1: i32 enable)
  i32 Th_sendAxisFeedfrontParam(1: i32 axis, 2: double kpp)
  i32 Th_sendTrajFiltertype(1: i32 filtertype)
  i32 Th_sendLookForward(1: double lookforward_vel)
  i32 Th_sendLookForwardDistance(1: double distance)
  i32 Th_sendLookForwardDistanceEnable(1: i32 enable)
  i32 Th_sendProcessFeed(1: double process_feed)
  i32 Th_sendTrajCircleVelLimit1(1: double coefficient)
  i32 Th_sendTrajCircleVelLimit2(1: double coefficient)
  i32 Th_sendTrajCircleVelLimit3(1: double coefficient)
  i32 Th_sendTrajCircleVelLimit4(1: double coefficient)
  i32 Th_send5AxisBA_dx(1: double BA_dx)
  i32 Th_send5AxisBA_dy(1: double BA_dy)
  i32 Th_send5AxisBA_dz(1: double BA_dz)
  i32 Th_sendTrajReadaheadNumber(1: i32 readahead_num)
  i32 Th_send5AxisBTOA_dx(1: double BTOA_dx)
  i32 Th_send5AxisBTOA_dy(1: double BTOA_dy)
  i32 Th_send5AxisBTOA_dz(1: double BTOA_dz)
  string Th_getEngineVersion()
  i32 Th_sendJogAbs(1: i32 axis, 2: double speed, 3: double pos)
  i32 Th_sendTrajAccuracy(1: double accuracy)
  i32 Th_sendTrajOverrideFilter(1: i32 time)
  i32 Th_sendAxisDelayCal(1: i32 axis)
  i32 Th_sendHomePos(1: i32 axis, 2: double pos)
  i32 Th_WriteSDODataDouble(1: i32 slaveNum, 2: i32 index, 3: i32 subIndex, 4: double value, 5: i32 type)
  i32 Th_WriteSDODataDoubleWithoutSubindex(1: i32 slaveNum, 2: i32 index, 3: double value, 4: i32 type)
  double Th_ReadSDODataDouble(1: i32 slaveNum, 2: i32 index, 3: i32 subIndex, 4: i32 type)
  i32 Th_sendHomeBackoffDistance(1: i32 axis, 2: double distance)
}
