// The send functions that share a shape, one row each. Included with the
// SEND_* macros defined: by shcom.hh to declare them, by send.cc to define
// them, and by send_test.cc to list them. A row names the function, the message class it builds and
// the field its argument goes into (the parameter is named after the field).
//
// Shapes:
//   SEND_NONE(fn, CLASS)                       int fn()           header only
//   SEND_CONST(fn, CLASS, field, value)        int fn()           field = value
//   SEND_VALUE(fn, CLASS, Type, field)         int fn(Type field)
//   SEND_TEXT(fn, CLASS, field)                int fn(const char* field)
//                                              -1 for null or over 254 characters
//   SEND_AXIS(fn, CLASS)                       int fn(int axis)   any axis passed on
//   SEND_AXIS_VALUE(fn, CLASS, Type, field)    int fn(int axis, Type field)
//   SEND_CHECKED_AXIS(fn, CLASS)               as SEND_AXIS, axis 0..8 or -1
//   SEND_CHECKED_AXIS_VALUE(fn, CLASS, Type, field)
//
// The functions with arithmetic, a status read or several arguments are
// written out in send.cc and declared plainly in shcom.hh.
//
// No include guard: meant to be included more than once. The SEND_*
// macros are undefined at its end, ready for the next includer.

// clang-format off
// Machine state, task mode, task-level commands
SEND_CONST(sendEstopReset, EMC_TASK_SET_STATE, state, EMC_TASK_STATE_ESTOP_RESET)
SEND_CONST(sendDriveDisable, EMC_TASK_SET_STATE, state, EMC_TASK_STATE_OFF)
SEND_CONST(sendDriveEnable, EMC_TASK_SET_STATE, state, EMC_TASK_STATE_ON)
SEND_CONST(sendDriveReset, EMC_TASK_SET_STATE, state, EMC_TASK_STATE_RESET)
SEND_CONST(sendManual, EMC_TASK_SET_MODE, mode, EMC_TASK_MODE_MANUAL)
SEND_CONST(sendAuto, EMC_TASK_SET_MODE, mode, EMC_TASK_MODE_AUTO)
SEND_CONST(sendMdi, EMC_TASK_SET_MODE, mode, EMC_TASK_MODE_MDI)
SEND_NONE(sendAbort, EMC_TASK_ABORT)
SEND_VALUE(sendDebug, EMC_SET_DEBUG, int, debug)
SEND_VALUE(sendemcTaskSetDriveEnable, EMC_TASK_DRIVE_ENABLE, int, drive_enable)
SEND_NONE(sendemcTaskSetDriveReset, EMC_TASK_DRIVE_RESET)

// Coolant, lubrication, spindle, brake
SEND_NONE(sendMistOn, EMC_COOLANT_MIST_ON)
SEND_NONE(sendMistOff, EMC_COOLANT_MIST_OFF)
SEND_NONE(sendFloodOn, EMC_COOLANT_FLOOD_ON)
SEND_NONE(sendFloodOff, EMC_COOLANT_FLOOD_OFF)
SEND_NONE(sendLubeOn, EMC_LUBE_ON)
SEND_NONE(sendLubeOff, EMC_LUBE_OFF)
SEND_NONE(sendSpindleOff, EMC_SPINDLE_OFF)
SEND_NONE(sendSpindleIncrease, EMC_SPINDLE_INCREASE)
SEND_NONE(sendSpindleDecrease, EMC_SPINDLE_DECREASE)
SEND_NONE(sendSpindleConstant, EMC_SPINDLE_CONSTANT)
SEND_NONE(sendBrakeRelease, EMC_SPINDLE_BRAKE_RELEASE)
SEND_NONE(sendBrakeEngage, EMC_SPINDLE_BRAKE_ENGAGE)

// Program control, MDI, tool table
SEND_NONE(sendTaskPlanInit, EMC_TASK_PLAN_INIT)
SEND_TEXT(sendProgramOpen, EMC_TASK_PLAN_OPEN, file)
SEND_VALUE(sendProgramRun, EMC_TASK_PLAN_RUN, int, line)
SEND_NONE(sendProgramPause, EMC_TASK_PLAN_PAUSE)
SEND_NONE(sendProgramResume, EMC_TASK_PLAN_RESUME)
SEND_NONE(sendProgramStep, EMC_TASK_PLAN_STEP)
SEND_VALUE(sendSetOptionalStop, EMC_TASK_PLAN_SET_OPTIONAL_STOP, bool, state)
SEND_TEXT(sendMdiCmd, EMC_TASK_PLAN_EXECUTE, command)
SEND_TEXT(sendLoadToolTable, EMC_TOOL_LOAD_TOOL_TABLE, file)

// Probing, teleoperation, break-point mode
SEND_VALUE(sendSetTeleopEnable, EMC_TRAJ_SET_TELEOP_ENABLE, int, enable)
SEND_NONE(sendClearProbeTrippedFlag, EMC_TRAJ_CLEAR_PROBE_TRIPPED_FLAG)
SEND_NONE(sendOpenBreakMode, EMC_OPEN_BREAK_MODE)
SEND_NONE(sendCloseBreakMode, EMC_CLOSE_BREAK_MODE)
SEND_VALUE(sendResumeBreakMode, EMC_RESUME_BREAK_MODE, double, vel)

// Per-axis settings, axis 0..8
SEND_CHECKED_AXIS_VALUE(sendJogAcceleration, EMC_AXIS_SET_JOGACC, double, acc)
SEND_CHECKED_AXIS_VALUE(sendAxisJogVelocity, EMC_AXIS_SET_JOG_VELOCITY, double, vel)
SEND_CHECKED_AXIS_VALUE(sendAxisJogDef, EMC_AXIS_SET_JOG_DEF, double, direction)
SEND_CHECKED_AXIS_VALUE(sendAxisMinPositionLimit, EMC_AXIS_SET_MIN_POSITION_LIMIT, double, limit)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxPositionLimit, EMC_AXIS_SET_MAX_POSITION_LIMIT, double, limit)
SEND_CHECKED_AXIS_VALUE(sendAxisSecondMinPositionLimit, EMC_AXIS_SET_SECOND_MIN_POSITION_LIMIT, double, limit)
SEND_CHECKED_AXIS_VALUE(sendAxisSecondMaxPositionLimit, EMC_AXIS_SET_SECOND_MAX_POSITION_LIMIT, double, limit)
SEND_CHECKED_AXIS_VALUE(sendAxisFerror, EMC_AXIS_SET_FERROR, double, ferror)
SEND_CHECKED_AXIS_VALUE(sendAxisMinFerror, EMC_AXIS_SET_MIN_FERROR, double, ferror)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxVelocity, EMC_AXIS_SET_MAX_VELOCITY, double, vel)
SEND_CHECKED_AXIS_VALUE(sendAxisDefaultVelocity, EMC_AXIS_SET_DEFAULT_VELOCITY, double, vel)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxAcc, EMC_AXIS_SET_MAX_ACC, double, acc)
SEND_CHECKED_AXIS_VALUE(sendAxisEnableVelS, EMC_AXIS_SET_ENABLE_VEL_S, int, val)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxAccTime, EMC_AXIS_SET_MAX_ACC_TIME, double, acc_time)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxJerk1, EMC_AXIS_SET_MAX_JERK1, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxJerk2, EMC_AXIS_SET_MAX_JERK2, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxJerk3, EMC_AXIS_SET_MAX_JERK3, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisMaxJerk4, EMC_AXIS_SET_MAX_JERK4, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisPauseAcc, EMC_AXIS_SET_PAUSE_ACC, double, acc)
SEND_CHECKED_AXIS_VALUE(sendAxisPauseJerk, EMC_AXIS_SET_PAUSE_JERK, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisG00Velocity, EMC_AXIS_SET_G00VELOCITY, double, vel)
SEND_CHECKED_AXIS_VALUE(sendAxisG00Acceleration, EMC_AXIS_SET_G00ACC, double, acc)
SEND_CHECKED_AXIS_VALUE(sendAxisG00JerkUp, EMC_AXIS_SET_G00_JERK_UP, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisG00JerkDown, EMC_AXIS_SET_G00_JERK_DOWN, double, jerk)
SEND_CHECKED_AXIS_VALUE(sendAxisLimitTrigger, EMC_AXIS_LIMIT_TRIGGER, int, high_level_trigger)
SEND_CHECKED_AXIS_VALUE(sendAxisSoftlimitEnable, EMC_AXIS_SET_SOFTLIMIT_ENABLE, int, enable)
SEND_CHECKED_AXIS(sendAxisDelayCal, EMC_AXIS_DELAY_CAL)

// Axis commands that pass any axis on
SEND_AXIS(sendOverrideLimits, EMC_AXIS_OVERRIDE_LIMITS)
SEND_AXIS(sendHome, EMC_AXIS_HOME)
SEND_AXIS(sendUnHome, EMC_AXIS_UNHOME)
SEND_AXIS(sendHomeFlag, EMC_AXIS_HOMEFLAG)
SEND_AXIS_VALUE(sendHomePos, EMC_AXIS_HOMEPOS, double, pos)
SEND_AXIS_VALUE(sendHomeBackoffDistance, EMC_AXIS_HOME_BACKOFF_DISTANCE, double, distance)
SEND_AXIS_VALUE(sendAxisSetBacklash, EMC_AXIS_SET_BACKLASH, double, backlash)
SEND_AXIS_VALUE(sendAxisSetBacklashCycles, EMC_AXIS_SET_BACKLASH_CYCLES, int, backlash_cycles)
SEND_AXIS_VALUE(sendAxisFeedfrontParam, EMC_AXIS_SET_FEEDFRONT_PARAM, double, kpp)

// Look-back, look-ahead, regression, process feed
SEND_VALUE(sendRegression, EMC_TASK_SEND_REGRESSION, int, enable)
SEND_VALUE(sendRegressionDistance, EMC_TASK_SEND_REGRESSION_DISTANCE, double, distance)
SEND_VALUE(sendFixedDistanceLookback, EMC_TASK_FIXED_DISTANCE_LOOKBACK, int, enable)
SEND_VALUE(sendLookbackDistance, EMC_TASK_LOOKBACK_DISTANCE, double, distance)
SEND_VALUE(sendLookForward, EMC_TASK_LOOK_FORWARD, double, lookforward_vel)
SEND_VALUE(sendLookForwardDistance, EMC_TASK_LOOK_FORWARD_DISTANCE, double, distance)
SEND_VALUE(sendLookForwardDistanceEnable, EMC_TASK_LOOK_FORWARD_DISTANCE_ENABLE, int, enable)
SEND_VALUE(sendProcessFeed, EMC_TASK_PROCESS_FEED, double, process_feed)

// Trajectory tolerances, filters, accuracy
SEND_VALUE(sendTrajAngleTolerance, EMC_TRAJ_SET_ANGLE_TOLERANCE, double, angle_tolerance)
SEND_VALUE(sendTrajEnableVelS, EMC_TRAJ_SET_ENABLE_VEL_S, double, enable)
SEND_VALUE(sendTrajFiltertime, EMC_TRAJ_SET_FILTERTIME, double, filtertime)
SEND_VALUE(sendTrajCircleFiltertime, EMC_TRAJ_SET_CIRCLE_FILTERTIME, double, circle_filtertime)
SEND_VALUE(sendTrajFiltertype, EMC_TRAJ_SET_FILTERTYPE, int, filtertype)
SEND_VALUE(sendTrajAccuracy, EMC_TRAJ_SET_ACCURACY, double, accuracy)
SEND_VALUE(sendTrajOverrideFilter, EMC_TRAJ_SET_OVERRIDE_FILTER, int, time)
SEND_VALUE(sendTrajContourErrorValue, EMC_TRAJ_SET_CONTOUR_ERR_VALUE, double, contour_err)
SEND_VALUE(sendTrajReadaheadNumber, EMC_TRAJ_SET_READAHEAD_NUMBER, int, readahead_Num)
SEND_VALUE(sendSetTrajRotation, EMC_TRAJ_SET_ROTATION, double, rotation)
SEND_VALUE(sendTrajJogLimitEnable, EMC_TRAJ_SET_JOG_LIMIT_ENABLE, int, enable)

// Small circles and arcs; the two switches are held in double fields
SEND_VALUE(sendTrajSmallCircleLimitEnable, EMC_TRAJ_SET_SMALL_CIRCLE_LIMIT_ENABLE, int, enable)
SEND_VALUE(sendTrajSmallArcLimitEnable, EMC_TRAJ_SET_SMALL_ARC_LIMIT_ENABLE, int, enable)
SEND_VALUE(sendTrajRadiusRange1, EMC_TRAJ_SET_RADIUS_RANGE1, double, radius)
SEND_VALUE(sendTrajRadiusRange2, EMC_TRAJ_SET_RADIUS_RANGE2, double, radius)
SEND_VALUE(sendTrajRadiusRange3, EMC_TRAJ_SET_RADIUS_RANGE3, double, radius)
SEND_VALUE(sendTrajRadiusRange4, EMC_TRAJ_SET_RADIUS_RANGE4, double, radius)
SEND_VALUE(sendTrajSmallCircleVelocityLimit1, EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT1, double, velocity)
SEND_VALUE(sendTrajSmallCircleVelocityLimit2, EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT2, double, velocity)
SEND_VALUE(sendTrajSmallCircleVelocityLimit3, EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT3, double, velocity)
SEND_VALUE(sendTrajSmallCircleVelocityLimit4, EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT4, double, velocity)
SEND_VALUE(sendTrajSmallCircleAccLimit1, EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT1, double, acc)
SEND_VALUE(sendTrajSmallCircleAccLimit2, EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT2, double, acc)
SEND_VALUE(sendTrajSmallCircleAccLimit3, EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT3, double, acc)
SEND_VALUE(sendTrajSmallCircleAccLimit4, EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT4, double, acc)
SEND_VALUE(sendTrajSmallCircleJerkLimit1, EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT1, double, jerk)
SEND_VALUE(sendTrajSmallCircleJerkLimit2, EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT2, double, jerk)
SEND_VALUE(sendTrajSmallCircleJerkLimit3, EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT3, double, jerk)
SEND_VALUE(sendTrajSmallCircleJerkLimit4, EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT4, double, jerk)
SEND_VALUE(sendTrajSmallArcVelocityLimit1, EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT1, double, velocity)
SEND_VALUE(sendTrajSmallArcVelocityLimit2, EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT2, double, velocity)
SEND_VALUE(sendTrajSmallArcVelocityLimit3, EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT3, double, velocity)
SEND_VALUE(sendTrajSmallArcVelocityLimit4, EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT4, double, velocity)
SEND_VALUE(sendTrajSmallArcAccLimit1, EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT1, double, acc)
SEND_VALUE(sendTrajSmallArcAccLimit2, EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT2, double, acc)
SEND_VALUE(sendTrajSmallArcAccLimit3, EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT3, double, acc)
SEND_VALUE(sendTrajSmallArcAccLimit4, EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT4, double, acc)
SEND_VALUE(sendTrajSmallArcJerkLimit1, EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT1, double, jerk)
SEND_VALUE(sendTrajSmallArcJerkLimit2, EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT2, double, jerk)
SEND_VALUE(sendTrajSmallArcJerkLimit3, EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT3, double, jerk)
SEND_VALUE(sendTrajSmallArcJerkLimit4, EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT4, double, jerk)
SEND_VALUE(sendTrajBlendVelocityLimit, EMC_TRAJ_SET_BLEND_VELOCITY_LIMIT, double, velocity)
SEND_VALUE(sendTrajArcRange1, EMC_TRAJ_SET_ARC_RANGE1, double, radius)
SEND_VALUE(sendTrajArcRange2, EMC_TRAJ_SET_ARC_RANGE2, double, radius)
SEND_VALUE(sendTrajArcRange3, EMC_TRAJ_SET_ARC_RANGE3, double, radius)
SEND_VALUE(sendTrajArcRange4, EMC_TRAJ_SET_ARC_RANGE4, double, radius)
SEND_VALUE(sendTrajCircleVelLimit1, EMC_TRAJ_SET_CIRCLE_VEL_LIMIT1, double, circle_vel_limit1)
SEND_VALUE(sendTrajCircleVelLimit2, EMC_TRAJ_SET_CIRCLE_VEL_LIMIT2, double, circle_vel_limit2)
SEND_VALUE(sendTrajCircleVelLimit3, EMC_TRAJ_SET_CIRCLE_VEL_LIMIT3, double, circle_vel_limit3)
SEND_VALUE(sendTrajCircleVelLimit4, EMC_TRAJ_SET_CIRCLE_VEL_LIMIT4, double, circle_vel_limit4)

// Pipe (tube-cutting) shapes
SEND_VALUE(sendTrajPipeModule, EMC_TRAJ_SET_PIPE_MODULE, int, module)
SEND_VALUE(sendTrajPipeCircleRadius, EMC_TRAJ_SET_PIPE_CIRCLE_RADIUS, double, radius)
SEND_VALUE(sendTrajPipeSquareLength, EMC_TRAJ_SET_PIPE_SQUARE_LENGTH, double, length)
SEND_VALUE(sendTrajPipeSquareWidth, EMC_TRAJ_SET_PIPE_SQUARE_WIDTH, double, width)
SEND_VALUE(sendTrajPipeSquareRadius, EMC_TRAJ_SET_PIPE_SQUARE_RADIUS, double, radius)
SEND_VALUE(sendTrajPipeBlendVel, EMC_TRAJ_SET_PIPE_BLEND_VEL, bool, enable)
SEND_VALUE(sendTrajPipeRunwayLength, EMC_TRAJ_SET_PIPE_RUNWAY_LENGTH, double, length)
SEND_VALUE(sendTrajPipeRunwayWidth, EMC_TRAJ_SET_PIPE_RUNWAY_WIDTH, double, width)
SEND_VALUE(sendTrajPipeRunwayRadius, EMC_TRAJ_SET_PIPE_RUNWAY_RADIUS, double, radius)
SEND_VALUE(sendTrajPipeEllipseMajoraxis, EMC_TRAJ_SET_PIPE_ELLIPSE_MAJORAXIS, double, majoraxis)
SEND_VALUE(sendTrajPipeEllipseMinoraxis, EMC_TRAJ_SET_PIPE_ELLIPSE_MINORAXIS, double, minoraxis)

// Coefficients, curves, RTCP, simulation, five-axis offsets
SEND_VALUE(sendTrajCornerVelCoefficient, EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT, double, coefficient)
SEND_VALUE(sendTrajCircleVelCoefficient, EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT, double, circle_vel_coefficient)
SEND_VALUE(sendTrajRtcpMode, EMC_TRAJ_SET_RTCP_ENABLE, int, enable)
SEND_VALUE(sendTrajNurbsCurveEnable, EMC_TRAJ_SET_NURBS_CURVE_ENABLE, int, nurbs_curve_enable)
SEND_VALUE(sendTrajSimulationEnable, EMC_TRAJ_SET_SIMULATION_ENABLE, int, simulation_enable)
SEND_VALUE(sendTrajCornerCurveEnable, EMC_TRAJ_SET_CORNER_CURVE_ENABLE, int, corner_curve_enable)
SEND_VALUE(send5AxisBA_dx, EMC_SET_5AXISBA_DX, double, BA_dx)
SEND_VALUE(send5AxisBA_dy, EMC_SET_5AXISBA_DY, double, BA_dy)
SEND_VALUE(send5AxisBA_dz, EMC_SET_5AXISBA_DZ, double, BA_dz)
SEND_VALUE(send5AxisBTOA_dx, EMC_SET_5AXISBTOA_DX, double, BTOA_dx)
SEND_VALUE(send5AxisBTOA_dy, EMC_SET_5AXISBTOA_DY, double, BTOA_dy)
SEND_VALUE(send5AxisBTOA_dz, EMC_SET_5AXISBTOA_DZ, double, BTOA_dz)
// clang-format on

#undef SEND_NONE
#undef SEND_CONST
#undef SEND_VALUE
#undef SEND_TEXT
#undef SEND_AXIS
#undef SEND_AXIS_VALUE
#undef SEND_CHECKED_AXIS
#undef SEND_CHECKED_AXIS_VALUE
