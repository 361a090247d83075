// End to end: the real EngineService beside controller-sim, driven over TCP
// by the C++ Thrift client. Every forwarded operation, and what the
// controller and its clients see of them: the command the controller
// received (read from the simulator's command log), the line the service
// logged (its standard output), the status and the messages that follow.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/e2e_fixture.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

namespace ti = EngineThrift::Interface;
using Client = rpc::EngineServiceClient;

namespace {

// One forwarded operation: its name, the service's log line, the call, its
// result, and the command the controller must receive ("" for none).
struct Forwarded {
  // The interface operation's name as the client calls it; the guard test counts these in a map,
  // so a name given in two rows counts 2 and fails there, and it is also the text streamed after
  // each failed expectation in the forwarding test.
  const char* operation;
  // The exact line the service writes to its standard output for this call, compared with the next
  // unread log entry. Most rows use the name without its "Th_" prefix, the later ones the full
  // name; the guard test accepts only those two forms, plus the single gantry row whose line names
  // another operation.
  const char* log;
  // Makes the call on the given client and widens its result to double, so operations that return
  // an integer and the unit conversions, which return the value they were given (1.25 in, 1.25
  // out), share one column and one exact comparison.
  std::function<double(Client&)> call;
  // Compared exactly with EXPECT_EQ; every value in the table (0, -1, 1, 1.25) is exact in binary,
  // so no tolerance is needed. It is 1.25 for the two conversions, -1 for Th_iniLoad, 1 for
  // Th_checkStatus and 0 for every row that forwards a command.
  double result;
  // The simulator's log line with its serial removed, holding the values the controller really
  // got, which can differ from the arguments: the rapid override's 1.25 arrives as scale=1, the
  // default acceleration's 2.25 as acc=2, and of the homing call's fifteen arguments only twelve
  // appear. An empty string means nothing reaches the controller.
  const char* command;
};

// Every forwarding operation once, each argument with a value of its own.
// Jog speeds of 120 per minute arrive as 2 per second, inverted because no
// INI file has set a jog polarity.
const std::vector<Forwarded>& forwardedOperations() {
  // clang-format off
  static const std::vector<Forwarded> rows = {
    {"Th_convertLinearUnits", "convertLinearUnits", [](Client& c) { return double(c.Th_convertLinearUnits(1.25)); }, 1.25, ""},
    {"Th_convertAngularUnits", "convertAngularUnits", [](Client& c) { return double(c.Th_convertAngularUnits(1.25)); }, 1.25, ""},
    {"Th_sendDebug", "sendDebug", [](Client& c) { return double(c.Th_sendDebug(11)); }, 0,
     "22 EMC_SET_DEBUG debug=11"},
    {"Th_sendEstop", "sendEstop", [](Client& c) { return double(c.Th_sendEstop()); }, 0,
     "505 EMC_TASK_SET_STATE state=1"},
    {"Th_sendEstopReset", "sendEstopReset", [](Client& c) { return double(c.Th_sendEstopReset()); }, 0,
     "505 EMC_TASK_SET_STATE state=2"},
    {"Th_sendDriveEnable", "sendDriveEnable", [](Client& c) { return double(c.Th_sendDriveEnable()); }, 0,
     "505 EMC_TASK_SET_STATE state=4"},
    {"Th_sendDriveDisable", "sendDriveDisable", [](Client& c) { return double(c.Th_sendDriveDisable()); }, 0,
     "505 EMC_TASK_SET_STATE state=3"},
    {"Th_sendDriveReset", "sendDriveReset", [](Client& c) { return double(c.Th_sendDriveReset()); }, 0,
     "505 EMC_TASK_SET_STATE state=5"},
    {"Th_sendManual", "sendManual", [](Client& c) { return double(c.Th_sendManual()); }, 0,
     "504 EMC_TASK_SET_MODE mode=1"},
    {"Th_sendAuto", "sendAuto", [](Client& c) { return double(c.Th_sendAuto()); }, 0,
     "504 EMC_TASK_SET_MODE mode=2"},
    {"Th_sendMdi", "sendMdi", [](Client& c) { return double(c.Th_sendMdi()); }, 0,
     "504 EMC_TASK_SET_MODE mode=3"},
    {"Th_sendOverrideLimits", "sendOverrideLimits", [](Client& c) { return double(c.Th_sendOverrideLimits(2)); }, 0,
     "129 EMC_AXIS_OVERRIDE_LIMITS axis=2"},
    {"Th_sendJogStop", "sendJogStop", [](Client& c) { return double(c.Th_sendJogStop(2)); }, 0,
     "120 EMC_AXIS_ABORT axis=2"},
    {"Th_sendJogCont", "sendJogCont", [](Client& c) { return double(c.Th_sendJogCont(2, 120.0)); }, 0,
     "124 EMC_AXIS_JOG axis=2 vel=-2"},
    {"Th_sendJogIncr", "sendJogIncr", [](Client& c) { return double(c.Th_sendJogIncr(2, 120.0, 3.25)); }, 0,
     "125 EMC_AXIS_INCR_JOG axis=2 incr=3.25 vel=-2"},
    {"Th_sendMistOn", "sendMistOn", [](Client& c) { return double(c.Th_sendMistOn()); }, 0,
     "1404 EMC_COOLANT_MIST_ON"},
    {"Th_sendMistOff", "sendMistOff", [](Client& c) { return double(c.Th_sendMistOff()); }, 0,
     "1405 EMC_COOLANT_MIST_OFF"},
    {"Th_sendFloodOn", "sendFloodOn", [](Client& c) { return double(c.Th_sendFloodOn()); }, 0,
     "1406 EMC_COOLANT_FLOOD_ON"},
    {"Th_sendFloodOff", "sendFloodOff", [](Client& c) { return double(c.Th_sendFloodOff()); }, 0,
     "1407 EMC_COOLANT_FLOOD_OFF"},
    {"Th_sendLubeOn", "sendLubeOn", [](Client& c) { return double(c.Th_sendLubeOn()); }, 0,
     "1504 EMC_LUBE_ON"},
    {"Th_sendLubeOff", "sendLubeOff", [](Client& c) { return double(c.Th_sendLubeOff()); }, 0,
     "1505 EMC_LUBE_OFF"},
    {"Th_sendSpindleForward", "sendSpindleForward", [](Client& c) { return double(c.Th_sendSpindleForward()); }, 0,
     "1304 EMC_SPINDLE_ON speed=500 factor=0 xoffset=0"},
    {"Th_sendSpindleReverse", "sendSpindleReverse", [](Client& c) { return double(c.Th_sendSpindleReverse()); }, 0,
     "1304 EMC_SPINDLE_ON speed=-500 factor=0 xoffset=0"},
    {"Th_sendSpindleOff", "sendSpindleOff", [](Client& c) { return double(c.Th_sendSpindleOff()); }, 0,
     "1305 EMC_SPINDLE_OFF"},
    {"Th_sendSpindleIncrease", "sendSpindleIncrease", [](Client& c) { return double(c.Th_sendSpindleIncrease()); }, 0,
     "1309 EMC_SPINDLE_INCREASE speed=0"},
    {"Th_sendSpindleDecrease", "sendSpindleDecrease", [](Client& c) { return double(c.Th_sendSpindleDecrease()); }, 0,
     "1310 EMC_SPINDLE_DECREASE speed=0"},
    {"Th_sendSpindleConstant", "sendSpindleConstant", [](Client& c) { return double(c.Th_sendSpindleConstant()); }, 0,
     "1311 EMC_SPINDLE_CONSTANT speed=0"},
    {"Th_sendBrakeEngage", "sendBrakeEngage", [](Client& c) { return double(c.Th_sendBrakeEngage()); }, 0,
     "1313 EMC_SPINDLE_BRAKE_ENGAGE"},
    {"Th_sendBrakeRelease", "sendBrakeRelease", [](Client& c) { return double(c.Th_sendBrakeRelease()); }, 0,
     "1312 EMC_SPINDLE_BRAKE_RELEASE"},
    {"Th_sendAbort", "sendAbort", [](Client& c) { return double(c.Th_sendAbort()); }, 0,
     "503 EMC_TASK_ABORT"},
    {"Th_sendHome", "sendHome", [](Client& c) { return double(c.Th_sendHome(2)); }, 0,
     "123 EMC_AXIS_HOME axis=2"},
    {"Th_sendHomeFlag", "sendHomeFlag", [](Client& c) { return double(c.Th_sendHomeFlag(2)); }, 0,
     "3009 EMC_AXIS_HOMEFLAG axis=2"},
    {"Th_sendUnHome", "sendUnHome", [](Client& c) { return double(c.Th_sendUnHome(2)); }, 0,
     "135 EMC_AXIS_UNHOME axis=2"},
    {"Th_sendFeedOverride", "sendFeedOverride", [](Client& c) { return double(c.Th_sendFeedOverride(1.25)); }, 0,
     "209 EMC_TRAJ_SET_SCALE scale=1.25"},
    {"Th_sendRapidOverride", "sendRapidOverride", [](Client& c) { return double(c.Th_sendRapidOverride(1.25)); }, 0,
     "238 EMC_TRAJ_SET_RAPID_SCALE scale=1"},
    {"Th_sendJogAcceleration", "sendJogAcceleration", [](Client& c) { return double(c.Th_sendJogAcceleration(2, 2.25)); }, 0,
     "140 EMC_AXIS_SET_JOGACC axis=2 acc=2.25"},
    {"Th_sendSpindleOverride", "sendSpindleOverride", [](Client& c) { return double(c.Th_sendSpindleOverride(1.25)); }, 0,
     "233 EMC_TRAJ_SET_SPINDLE_SCALE scale=1.25"},
    {"Th_sendTaskPlanInit", "sendTaskPlanInit", [](Client& c) { return double(c.Th_sendTaskPlanInit()); }, 0,
     "515 EMC_TASK_PLAN_INIT"},
    {"Th_sendProgramOpen", "sendProgramOpen", [](Client& c) { return double(c.Th_sendProgramOpen("file1.ngc")); }, 0,
     "506 EMC_TASK_PLAN_OPEN file=\"file1.ngc\""},
    {"Th_sendProgramRun", "sendProgramRun", [](Client& c) { return double(c.Th_sendProgramRun(11)); }, 0,
     "507 EMC_TASK_PLAN_RUN line=11"},
    {"Th_sendProgramPause", "sendProgramPause", [](Client& c) { return double(c.Th_sendProgramPause()); }, 0,
     "510 EMC_TASK_PLAN_PAUSE"},
    {"Th_sendProgramResume", "sendProgramResume", [](Client& c) { return double(c.Th_sendProgramResume()); }, 0,
     "512 EMC_TASK_PLAN_RESUME"},
    {"Th_sendSetOptionalStop", "sendSetOptionalStop", [](Client& c) { return double(c.Th_sendSetOptionalStop(true)); }, 0,
     "517 EMC_TASK_PLAN_SET_OPTIONAL_STOP state=1"},
    {"Th_sendProgramStep", "sendProgramStep", [](Client& c) { return double(c.Th_sendProgramStep()); }, 0,
     "511 EMC_TASK_PLAN_STEP"},
    {"Th_sendMdiCmd", "sendMdiCmd", [](Client& c) { return double(c.Th_sendMdiCmd("file1.ngc")); }, 0,
     "509 EMC_TASK_PLAN_EXECUTE command=\"file1.ngc\""},
    {"Th_sendLoadToolTable", "sendLoadToolTable", [](Client& c) { return double(c.Th_sendLoadToolTable("file1.ngc")); }, 0,
     "1107 EMC_TOOL_LOAD_TOOL_TABLE file=\"file1.ngc\""},
    {"Th_sendToolSetOffset", "sendToolSetOffset", [](Client& c) { return double(c.Th_sendToolSetOffset(11, 2.25, 3.25)); }, 0,
     "1108 EMC_TOOL_SET_OFFSET coded=0,11,0,0,2.25,0,0,0,0,0,0,3.25,0,0,0"},
    {"Th_sendAxisSetBacklash", "sendAxisSetBacklash", [](Client& c) { return double(c.Th_sendAxisSetBacklash(2, 2.25)); }, 0,
     "134 EMC_AXIS_SET_BACKLASH axis=2 backlash=2.25"},
    {"Th_sendAxisSetBacklashCycles", "sendAxisSetBacklashCycles", [](Client& c) { return double(c.Th_sendAxisSetBacklashCycles(2, 21)); }, 0,
     "154 EMC_AXIS_SET_BACKLASH_CYCLES axis=2 backlash_cycles=21"},
    {"Th_sendAxisEnable", "sendAxisEnable", [](Client& c) { return double(c.Th_sendAxisEnable(2, 21)); }, 0,
     "121 EMC_AXIS_ENABLE axis=2"},
    {"Th_sendAxisLoadComp", "sendAxisLoadComp", [](Client& c) { return double(c.Th_sendAxisLoadComp(2, "file2.ngc", 31)); }, 0,
     "131 EMC_AXIS_LOAD_COMP coded=2,\"file2.ngc\",31"},
    {"Th_sendSetTeleopEnable", "sendSetTeleopEnable", [](Client& c) { return double(c.Th_sendSetTeleopEnable(11)); }, 0,
     "230 EMC_TRAJ_SET_TELEOP_ENABLE enable=11"},
    {"Th_sendClearProbeTrippedFlag", "sendClearProbeTrippedFlag", [](Client& c) { return double(c.Th_sendClearProbeTrippedFlag()); }, 0,
     "228 EMC_TRAJ_CLEAR_PROBE_TRIPPED_FLAG"},
    {"Th_sendProbe", "sendProbe", [](Client& c) { return double(c.Th_sendProbe(1.25, 2.25, 3.25)); }, 0,
     "229 EMC_TRAJ_PROBE coded=1.25,2.25,3.25,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
    {"Th_iniLoad", "iniLoad", [](Client& c) { return double(c.Th_iniLoad("file1.ngc")); }, -1, ""},
    {"Th_checkStatus", "checkStatus", [](Client& c) { return double(c.Th_checkStatus()); }, 1, ""},
    {"Th_sendAxisMinPositionLimit", "sendAxisMinPositionLimit", [](Client& c) { return double(c.Th_sendAxisMinPositionLimit(2, 2.25)); }, 0,
     "107 EMC_AXIS_SET_MIN_POSITION_LIMIT axis=2 limit=2.25"},
    {"Th_sendAxisMaxPositionLimit", "sendAxisMaxPositionLimit", [](Client& c) { return double(c.Th_sendAxisMaxPositionLimit(2, 2.25)); }, 0,
     "108 EMC_AXIS_SET_MAX_POSITION_LIMIT axis=2 limit=2.25"},
    {"Th_sendAxisFerror", "sendAxisFerror", [](Client& c) { return double(c.Th_sendAxisFerror(2, 2.25)); }, 0,
     "111 EMC_AXIS_SET_FERROR axis=2 ferror=2.25"},
    {"Th_sendAxisMinFerror", "sendAxisMinFerror", [](Client& c) { return double(c.Th_sendAxisMinFerror(2, 2.25)); }, 0,
     "115 EMC_AXIS_SET_MIN_FERROR axis=2 ferror=2.25"},
    {"Th_sendAxisG00Velocity", "sendAxisG00Velocity", [](Client& c) { return double(c.Th_sendAxisG00Velocity(2, 2.25)); }, 0,
     "141 EMC_AXIS_SET_G00VELOCITY axis=2 vel=2.25"},
    {"Th_sendAxisG00Acceleration", "sendAxisG00Acceleration", [](Client& c) { return double(c.Th_sendAxisG00Acceleration(2, 2.25)); }, 0,
     "142 EMC_AXIS_SET_G00ACC axis=2 acc=2.25"},
    {"Th_sendAxisG00JerkUp", "sendAxisG00JerkUp", [](Client& c) { return double(c.Th_sendAxisG00JerkUp(2, 2.25)); }, 0,
     "143 EMC_AXIS_SET_G00_JERK_UP axis=2 jerk=2.25"},
    {"Th_sendAxisG00JerkDown", "sendAxisG00JerkDown", [](Client& c) { return double(c.Th_sendAxisG00JerkDown(2, 2.25)); }, 0,
     "156 EMC_AXIS_SET_G00_JERK_DOWN axis=2 jerk=2.25"},
    {"Th_sendAxisHomingParams", "sendAxisHomingParams", [](Client& c) { return double(c.Th_sendAxisHomingParams(2, 2.25, 3.25, 4.25, 5.25, 6.25, 71, 81, 91, 101, 111, 121, 131, 141, 151)); }, 0,
     "112 EMC_AXIS_SET_HOMING_PARAMS coded=2,2.25,3.25,4.25,5.25,6.25,71,81,91,131,141,151"},
    {"Th_sendAxisLimitTrigger", "sendAxisLimitTrigger", [](Client& c) { return double(c.Th_sendAxisLimitTrigger(2, 21)); }, 0,
     "136 EMC_AXIS_LIMIT_TRIGGER axis=2 high_level_trigger=21"},
    {"Th_sendAxisMaxVelocity", "sendAxisMaxVelocity", [](Client& c) { return double(c.Th_sendAxisMaxVelocity(2, 2.25)); }, 0,
     "116 EMC_AXIS_SET_MAX_VELOCITY axis=2 vel=2.25"},
    {"Th_sendAxisDefaultVelocity", "sendAxisDefaultVelocity", [](Client& c) { return double(c.Th_sendAxisDefaultVelocity(2, 2.25)); }, 0,
     "144 EMC_AXIS_SET_DEFAULT_VELOCITY axis=2 vel=2.25"},
    {"Th_sendAxisMaxAcc", "sendAxisMaxAcc", [](Client& c) { return double(c.Th_sendAxisMaxAcc(2, 2.25)); }, 0,
     "145 EMC_AXIS_SET_MAX_ACC axis=2 acc=2.25"},
    {"Th_sendAxisDefaultAcc", "sendAxisDefaultAcc", [](Client& c) { return double(c.Th_sendAxisDefaultAcc(2, 2.25)); }, 0,
     "146 EMC_AXIS_SET_DEFAULT_ACC axis=2 acc=2"},
    {"Th_sendAxisSoftlimitEnable", "sendAxisSoftlimitEnable", [](Client& c) { return double(c.Th_sendAxisSoftlimitEnable(2, 21)); }, 0,
     "526 EMC_AXIS_SET_SOFTLIMIT_ENABLE axis=2 enable=21"},
    {"Th_sendAxisDefaultDec", "sendAxisDefaultDec", [](Client& c) { return double(c.Th_sendAxisDefaultDec(2, 2.25)); }, 0,
     "155 EMC_AXIS_SET_DEFAULT_DEC axis=2 dec=2"},
    {"Th_sendAxisEnableVelS", "sendAxisEnableVelS", [](Client& c) { return double(c.Th_sendAxisEnableVelS(2, 21)); }, 0,
     "147 EMC_AXIS_SET_ENABLE_VEL_S axis=2 val=21"},
    {"Th_sendAxisMaxAccTime", "sendAxisMaxAccTime", [](Client& c) { return double(c.Th_sendAxisMaxAccTime(2, 2.25)); }, 0,
     "148 EMC_AXIS_SET_MAX_ACC_TIME axis=2 acc_time=2.25"},
    {"Th_sendAxisMaxJerk1", "sendAxisMaxJerk1", [](Client& c) { return double(c.Th_sendAxisMaxJerk1(2, 2.25)); }, 0,
     "149 EMC_AXIS_SET_MAX_JERK1 axis=2 jerk=2.25"},
    {"Th_sendAxisMaxJerk2", "sendAxisMaxJerk2", [](Client& c) { return double(c.Th_sendAxisMaxJerk2(2, 2.25)); }, 0,
     "157 EMC_AXIS_SET_MAX_JERK2 axis=2 jerk=2.25"},
    {"Th_sendAxisMaxJerk3", "sendAxisMaxJerk3", [](Client& c) { return double(c.Th_sendAxisMaxJerk3(2, 2.25)); }, 0,
     "158 EMC_AXIS_SET_MAX_JERK3 axis=2 jerk=2.25"},
    {"Th_sendAxisMaxJerk4", "sendAxisMaxJerk4", [](Client& c) { return double(c.Th_sendAxisMaxJerk4(2, 2.25)); }, 0,
     "159 EMC_AXIS_SET_MAX_JERK4 axis=2 jerk=2.25"},
    {"Th_sendAxisPauseAcc", "sendAxisPauseAcc", [](Client& c) { return double(c.Th_sendAxisPauseAcc(2, 2.25)); }, 0,
     "150 EMC_AXIS_SET_PAUSE_ACC axis=2 acc=2.25"},
    {"Th_sendAxisPauseJerk", "sendAxisPauseJerk", [](Client& c) { return double(c.Th_sendAxisPauseJerk(2, 2.25)); }, 0,
     "151 EMC_AXIS_SET_PAUSE_JERK axis=2 jerk=2.25"},
    {"Th_sendAxisJogVelocity", "sendAxisJogVelocity", [](Client& c) { return double(c.Th_sendAxisJogVelocity(2, 2.25)); }, 0,
     "152 EMC_AXIS_SET_JOG_VELOCITY axis=2 vel=2.25"},
    {"Th_sendAxisJogDef", "sendAxisJogDef", [](Client& c) { return double(c.Th_sendAxisJogDef(2, 2.25)); }, 0,
     "153 EMC_AXIS_SET_JOG_DEF axis=2 direction=2.25"},
    {"Th_sendTrajAngleTolerance", "sendTrajAngleTolerance", [](Client& c) { return double(c.Th_sendTrajAngleTolerance(1.25)); }, 0,
     "160 EMC_TRAJ_SET_ANGLE_TOLERANCE angle_tolerance=1.25"},
    {"Th_sendTrajEnableVelS", "sendTrajEnableVelS", [](Client& c) { return double(c.Th_sendTrajEnableVelS(1.25)); }, 0,
     "161 EMC_TRAJ_SET_ENABLE_VEL_S enable=1.25"},
    {"Th_sendLookBack", "sendLookBack", [](Client& c) { return double(c.Th_sendLookBack(11, 2.25)); }, 0,
     "520 EMC_TASK_LOOK_BACK mode=11 lookback_vel=2.25"},
    {"Th_sendOpenBreakMode", "sendOpenBreakMode", [](Client& c) { return double(c.Th_sendOpenBreakMode()); }, 0,
     "2000 EMC_OPEN_BREAK_MODE"},
    {"Th_sendCloseBreakMode", "sendCloseBreakMode", [](Client& c) { return double(c.Th_sendCloseBreakMode()); }, 0,
     "2001 EMC_CLOSE_BREAK_MODE"},
    {"Th_sendResumeBreakMode", "sendResumeBreakMode", [](Client& c) { return double(c.Th_sendResumeBreakMode(1.25)); }, 0,
     "2002 EMC_RESUME_BREAK_MODE vel=1.25"},
    {"Th_sendTrajSmallCircleLimitEnable", "sendTrajSmallCircleLimitEnable", [](Client& c) { return double(c.Th_sendTrajSmallCircleLimitEnable(11)); }, 0,
     "162 EMC_TRAJ_SET_SMALL_CIRCLE_LIMIT_ENABLE enable=11"},
    {"Th_sendTrajSmallArcLimitEnable", "sendTrajSmallArcLimitEnable", [](Client& c) { return double(c.Th_sendTrajSmallArcLimitEnable(11)); }, 0,
     "163 EMC_TRAJ_SET_SMALL_ARC_LIMIT_ENABLE enable=11"},
    {"Th_sendTrajRadiusRange1", "sendTrajRadiusRange1", [](Client& c) { return double(c.Th_sendTrajRadiusRange1(1.25)); }, 0,
     "164 EMC_TRAJ_SET_RADIUS_RANGE1 radius=1.25"},
    {"Th_sendTrajRadiusRange2", "sendTrajRadiusRange2", [](Client& c) { return double(c.Th_sendTrajRadiusRange2(1.25)); }, 0,
     "165 EMC_TRAJ_SET_RADIUS_RANGE2 radius=1.25"},
    {"Th_sendTrajRadiusRange3", "sendTrajRadiusRange3", [](Client& c) { return double(c.Th_sendTrajRadiusRange3(1.25)); }, 0,
     "166 EMC_TRAJ_SET_RADIUS_RANGE3 radius=1.25"},
    {"Th_sendTrajRadiusRange4", "sendTrajRadiusRange4", [](Client& c) { return double(c.Th_sendTrajRadiusRange4(1.25)); }, 0,
     "167 EMC_TRAJ_SET_RADIUS_RANGE4 radius=1.25"},
    {"Th_sendTrajArcRange1", "sendTrajArcRange1", [](Client& c) { return double(c.Th_sendTrajArcRange1(1.25)); }, 0,
     "193 EMC_TRAJ_SET_ARC_RANGE1 radius=1.25"},
    {"Th_sendTrajArcRange2", "sendTrajArcRange2", [](Client& c) { return double(c.Th_sendTrajArcRange2(1.25)); }, 0,
     "194 EMC_TRAJ_SET_ARC_RANGE2 radius=1.25"},
    {"Th_sendTrajArcRange3", "sendTrajArcRange3", [](Client& c) { return double(c.Th_sendTrajArcRange3(1.25)); }, 0,
     "195 EMC_TRAJ_SET_ARC_RANGE3 radius=1.25"},
    {"Th_sendTrajArcRange4", "sendTrajArcRange4", [](Client& c) { return double(c.Th_sendTrajArcRange4(1.25)); }, 0,
     "196 EMC_TRAJ_SET_ARC_RANGE4 radius=1.25"},
    {"Th_sendTrajSmallCircleVelocityLimit1", "sendTrajSmallCircleVelocityLimit1", [](Client& c) { return double(c.Th_sendTrajSmallCircleVelocityLimit1(1.25)); }, 0,
     "168 EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT1 velocity=1.25"},
    {"Th_sendTrajSmallCircleVelocityLimit2", "sendTrajSmallCircleVelocityLimit2", [](Client& c) { return double(c.Th_sendTrajSmallCircleVelocityLimit2(1.25)); }, 0,
     "169 EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT2 velocity=1.25"},
    {"Th_sendTrajSmallCircleVelocityLimit3", "sendTrajSmallCircleVelocityLimit3", [](Client& c) { return double(c.Th_sendTrajSmallCircleVelocityLimit3(1.25)); }, 0,
     "170 EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT3 velocity=1.25"},
    {"Th_sendTrajSmallCircleVelocityLimit4", "sendTrajSmallCircleVelocityLimit4", [](Client& c) { return double(c.Th_sendTrajSmallCircleVelocityLimit4(1.25)); }, 0,
     "171 EMC_TRAJ_SET_SMALL_CIRCLE_VELOCITY_LIMIT4 velocity=1.25"},
    {"Th_sendTrajSmallCircleAccLimit1", "sendTrajSmallCircleAccLimit1", [](Client& c) { return double(c.Th_sendTrajSmallCircleAccLimit1(1.25)); }, 0,
     "172 EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT1 acc=1.25"},
    {"Th_sendTrajSmallCircleAccLimit2", "sendTrajSmallCircleAccLimit2", [](Client& c) { return double(c.Th_sendTrajSmallCircleAccLimit2(1.25)); }, 0,
     "173 EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT2 acc=1.25"},
    {"Th_sendTrajSmallCircleAccLimit3", "sendTrajSmallCircleAccLimit3", [](Client& c) { return double(c.Th_sendTrajSmallCircleAccLimit3(1.25)); }, 0,
     "174 EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT3 acc=1.25"},
    {"Th_sendTrajSmallCircleAccLimit4", "sendTrajSmallCircleAccLimit4", [](Client& c) { return double(c.Th_sendTrajSmallCircleAccLimit4(1.25)); }, 0,
     "175 EMC_TRAJ_SET_SMALL_CIRCLE_ACC_LIMIT4 acc=1.25"},
    {"Th_sendTrajSmallCircleJerkLimit1", "sendTrajSmallCircleJerkLimit1", [](Client& c) { return double(c.Th_sendTrajSmallCircleJerkLimit1(1.25)); }, 0,
     "176 EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT1 jerk=1.25"},
    {"Th_sendTrajSmallCircleJerkLimit2", "sendTrajSmallCircleJerkLimit2", [](Client& c) { return double(c.Th_sendTrajSmallCircleJerkLimit2(1.25)); }, 0,
     "177 EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT2 jerk=1.25"},
    {"Th_sendTrajSmallCircleJerkLimit3", "sendTrajSmallCircleJerkLimit3", [](Client& c) { return double(c.Th_sendTrajSmallCircleJerkLimit3(1.25)); }, 0,
     "178 EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT3 jerk=1.25"},
    {"Th_sendTrajSmallCircleJerkLimit4", "sendTrajSmallCircleJerkLimit4", [](Client& c) { return double(c.Th_sendTrajSmallCircleJerkLimit4(1.25)); }, 0,
     "179 EMC_TRAJ_SET_SMALL_CIRCLE_JERK_LIMIT4 jerk=1.25"},
    {"Th_sendTrajSmallArcVelocityLimit1", "sendTrajSmallArcVelocityLimit1", [](Client& c) { return double(c.Th_sendTrajSmallArcVelocityLimit1(1.25)); }, 0,
     "180 EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT1 velocity=1.25"},
    {"Th_sendTrajSmallArcVelocityLimit2", "sendTrajSmallArcVelocityLimit2", [](Client& c) { return double(c.Th_sendTrajSmallArcVelocityLimit2(1.25)); }, 0,
     "181 EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT2 velocity=1.25"},
    {"Th_sendTrajSmallArcVelocityLimit3", "sendTrajSmallArcVelocityLimit3", [](Client& c) { return double(c.Th_sendTrajSmallArcVelocityLimit3(1.25)); }, 0,
     "182 EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT3 velocity=1.25"},
    {"Th_sendTrajSmallArcVelocityLimit4", "sendTrajSmallArcVelocityLimit4", [](Client& c) { return double(c.Th_sendTrajSmallArcVelocityLimit4(1.25)); }, 0,
     "183 EMC_TRAJ_SET_SMALL_ARC_VELOCITY_LIMIT4 velocity=1.25"},
    {"Th_sendTrajSmallArcAccLimit1", "sendTrajSmallArcAccLimit1", [](Client& c) { return double(c.Th_sendTrajSmallArcAccLimit1(1.25)); }, 0,
     "184 EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT1 acc=1.25"},
    {"Th_sendTrajSmallArcAccLimit2", "sendTrajSmallArcAccLimit2", [](Client& c) { return double(c.Th_sendTrajSmallArcAccLimit2(1.25)); }, 0,
     "185 EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT2 acc=1.25"},
    {"Th_sendTrajSmallArcAccLimit3", "sendTrajSmallArcAccLimit3", [](Client& c) { return double(c.Th_sendTrajSmallArcAccLimit3(1.25)); }, 0,
     "186 EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT3 acc=1.25"},
    {"Th_sendTrajSmallArcAccLimit4", "sendTrajSmallArcAccLimit4", [](Client& c) { return double(c.Th_sendTrajSmallArcAccLimit4(1.25)); }, 0,
     "187 EMC_TRAJ_SET_SMALL_ARC_ACC_LIMIT4 acc=1.25"},
    {"Th_sendTrajSmallArcJerkLimit1", "sendTrajSmallArcJerkLimit1", [](Client& c) { return double(c.Th_sendTrajSmallArcJerkLimit1(1.25)); }, 0,
     "188 EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT1 jerk=1.25"},
    {"Th_sendTrajSmallArcJerkLimit2", "sendTrajSmallArcJerkLimit2", [](Client& c) { return double(c.Th_sendTrajSmallArcJerkLimit2(1.25)); }, 0,
     "189 EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT2 jerk=1.25"},
    {"Th_sendTrajSmallArcJerkLimit3", "sendTrajSmallArcJerkLimit3", [](Client& c) { return double(c.Th_sendTrajSmallArcJerkLimit3(1.25)); }, 0,
     "190 EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT3 jerk=1.25"},
    {"Th_sendTrajSmallArcJerkLimit4", "sendTrajSmallArcJerkLimit4", [](Client& c) { return double(c.Th_sendTrajSmallArcJerkLimit4(1.25)); }, 0,
     "191 EMC_TRAJ_SET_SMALL_ARC_JERK_LIMIT4 jerk=1.25"},
    {"Th_sendTrajBlendVelocityLimit", "sendTrajBlendVelocityLimit", [](Client& c) { return double(c.Th_sendTrajBlendVelocityLimit(1.25)); }, 0,
     "192 EMC_TRAJ_SET_BLEND_VELOCITY_LIMIT velocity=1.25"},
    {"Th_sendRegressionDistance", "sendRegressionDistance", [](Client& c) { return double(c.Th_sendRegressionDistance(1.25)); }, 0,
     "522 EMC_TASK_SEND_REGRESSION_DISTANCE distance=1.25"},
    {"Th_sendRegression", "sendRegression", [](Client& c) { return double(c.Th_sendRegression(11)); }, 0,
     "521 EMC_TASK_SEND_REGRESSION enable=11"},
    {"Th_sendLookbackDistance", "sendLookbackDistance", [](Client& c) { return double(c.Th_sendLookbackDistance(1.25)); }, 0,
     "524 EMC_TASK_LOOKBACK_DISTANCE distance=1.25"},
    {"Th_sendFixedDistanceLookback", "sendFixedDistanceLookback", [](Client& c) { return double(c.Th_sendFixedDistanceLookback(11)); }, 0,
     "523 EMC_TASK_FIXED_DISTANCE_LOOKBACK enable=11"},
    {"Th_sendTrajPipeModule", "sendTrajPipeModule", [](Client& c) { return double(c.Th_sendTrajPipeModule(11)); }, 0,
     "3000 EMC_TRAJ_SET_PIPE_MODULE module=11"},
    {"Th_sendTrajPipeCircleRadius", "sendTrajPipeCircleRadius", [](Client& c) { return double(c.Th_sendTrajPipeCircleRadius(1.25)); }, 0,
     "3001 EMC_TRAJ_SET_PIPE_CIRCLE_RADIUS radius=1.25"},
    {"Th_sendTrajPipeSquareLength", "sendTrajPipeSquareLength", [](Client& c) { return double(c.Th_sendTrajPipeSquareLength(1.25)); }, 0,
     "3002 EMC_TRAJ_SET_PIPE_SQUARE_LENGTH length=1.25"},
    {"Th_sendTrajPipeSquareWidth", "sendTrajPipeSquareWidth", [](Client& c) { return double(c.Th_sendTrajPipeSquareWidth(1.25)); }, 0,
     "3003 EMC_TRAJ_SET_PIPE_SQUARE_WIDTH width=1.25"},
    {"Th_sendTrajPipeSquareRadius", "sendTrajPipeSquareRadius", [](Client& c) { return double(c.Th_sendTrajPipeSquareRadius(1.25)); }, 0,
     "3004 EMC_TRAJ_SET_PIPE_SQUARE_RADIUS radius=1.25"},
    {"Th_sendTrajPipeBlendVel", "sendTrajPipeBlendVel", [](Client& c) { return double(c.Th_sendTrajPipeBlendVel(true)); }, 0,
     "3005 EMC_TRAJ_SET_PIPE_BLEND_VEL enable=1"},
    {"Th_sendTrajPipeRunwayLength", "sendTrajPipeRunwayLength", [](Client& c) { return double(c.Th_sendTrajPipeRunwayLength(1.25)); }, 0,
     "3006 EMC_TRAJ_SET_PIPE_RUNWAY_LENGTH length=1.25"},
    {"Th_sendTrajPipeRunwayWidth", "sendTrajPipeRunwayWidth", [](Client& c) { return double(c.Th_sendTrajPipeRunwayWidth(1.25)); }, 0,
     "3007 EMC_TRAJ_SET_PIPE_RUNWAY_WIDTH width=1.25"},
    {"Th_sendTrajPipeRunwayRadius", "sendTrajPipeRunwayRadius", [](Client& c) { return double(c.Th_sendTrajPipeRunwayRadius(1.25)); }, 0,
     "3008 EMC_TRAJ_SET_PIPE_RUNWAY_RADIUS radius=1.25"},
    {"Th_sendTrajPipeEllipseMajoraxis", "sendTrajPipeEllipseMajoraxis", [](Client& c) { return double(c.Th_sendTrajPipeEllipseMajoraxis(1.25)); }, 0,
     "3010 EMC_TRAJ_SET_PIPE_ELLIPSE_MAJORAXIS majoraxis=1.25"},
    {"Th_sendTrajPipeEllipseMinoraxis", "sendTrajPipeEllipseMinoraxis", [](Client& c) { return double(c.Th_sendTrajPipeEllipseMinoraxis(1.25)); }, 0,
     "3011 EMC_TRAJ_SET_PIPE_ELLIPSE_MINORAXIS minoraxis=1.25"},
    {"Th_sendTrajFiltertime", "sendTrajFiltertime", [](Client& c) { return double(c.Th_sendTrajFiltertime(1.25)); }, 0,
     "525 EMC_TRAJ_SET_FILTERTIME filtertime=1.25"},
    {"Th_sendSetTrajRotation", "Th_sendSetTrajRotation", [](Client& c) { return double(c.Th_sendSetTrajRotation(1.25)); }, 0,
     "226 EMC_TRAJ_SET_ROTATION rotation=1.25"},
    {"Th_sendTrajJogLimitEnable", "Th_sendTrajJogLimitEnable", [](Client& c) { return double(c.Th_sendTrajJogLimitEnable(11)); }, 0,
     "300 EMC_TRAJ_SET_JOG_LIMIT_ENABLE enable=11"},
    {"Th_sendTrajCornerVelCoefficient", "Th_sendTrajCornerVelCoefficient", [](Client& c) { return double(c.Th_sendTrajCornerVelCoefficient(1.25)); }, 0,
     "3014 EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT coefficient=1.25"},
    {"Th_sendTrajCircleVelCoefficient", "Th_sendTrajCircleVelCoefficient", [](Client& c) { return double(c.Th_sendTrajCircleVelCoefficient(1.25)); }, 0,
     "3015 EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT circle_vel_coefficient=1.25"},
    {"Th_sendTrajContourErrorValue", "Th_sendTrajContourErrorValue", [](Client& c) { return double(c.Th_sendTrajContourErrorValue(1.25)); }, 0,
     "3017 EMC_TRAJ_SET_CONTOUR_ERR_VALUE contour_err=1.25"},
    {"Th_sendTrajNurbsCurveEnable", "Th_sendTrajNurbsCurveEnable", [](Client& c) { return double(c.Th_sendTrajNurbsCurveEnable(11)); }, 0,
     "3018 EMC_TRAJ_SET_NURBS_CURVE_ENABLE nurbs_curve_enable=11"},
    {"Th_sendemcTaskSetDriveEnable", "Th_sendemcTaskSetDriveEnable", [](Client& c) { return double(c.Th_sendemcTaskSetDriveEnable(11)); }, 0,
     "3019 EMC_TASK_DRIVE_ENABLE drive_enable=11"},
    {"Th_sendemcTaskSetDriveReset", "Th_sendemcTaskSetDriveReset", [](Client& c) { return double(c.Th_sendemcTaskSetDriveReset()); }, 0,
     "3020 EMC_TASK_DRIVE_RESET"},
    {"Th_sendAxisGantryParams", "Th_sendTrajGantryParams", [](Client& c) { return double(c.Th_sendAxisGantryParams(2, 21, 31, 4.25)); }, 0,
     "3021 EMC_AXIS_SET_GANTRY_PARAMS coded=2,21,31,4.25"},
    {"Th_sendAxisSecondMinPositionLimit", "Th_sendAxisSecondMinPositionLimit", [](Client& c) { return double(c.Th_sendAxisSecondMinPositionLimit(2, 2.25)); }, 0,
     "3022 EMC_AXIS_SET_SECOND_MIN_POSITION_LIMIT axis=2 limit=2.25"},
    {"Th_sendAxisSecondMaxPositionLimit", "Th_sendAxisSecondMaxPositionLimit", [](Client& c) { return double(c.Th_sendAxisSecondMaxPositionLimit(2, 2.25)); }, 0,
     "3023 EMC_AXIS_SET_SECOND_MAX_POSITION_LIMIT axis=2 limit=2.25"},
    {"Th_sendTrajRtcpMode", "Th_sendTrajRtcpMode", [](Client& c) { return double(c.Th_sendTrajRtcpMode(11)); }, 0,
     "3016 EMC_TRAJ_SET_RTCP_ENABLE enable=11"},
    {"Th_sendTrajSimulationEnable", "Th_sendTrajSimulationEnable", [](Client& c) { return double(c.Th_sendTrajSimulationEnable(11)); }, 0,
     "3024 EMC_TRAJ_SET_SIMULATION_ENABLE simulation_enable=11"},
    {"Th_sendTrajCornerCurveEnable", "Th_sendTrajCornerCurveEnable", [](Client& c) { return double(c.Th_sendTrajCornerCurveEnable(11)); }, 0,
     "3025 EMC_TRAJ_SET_CORNER_CURVE_ENABLE corner_curve_enable=11"},
    {"Th_sendAxisFeedfrontParam", "Th_sendAxisFeedfrontParam", [](Client& c) { return double(c.Th_sendAxisFeedfrontParam(2, 2.25)); }, 0,
     "3026 EMC_AXIS_SET_FEEDFRONT_PARAM axis=2 kpp=2.25"},
    {"Th_sendTrajFiltertype", "Th_sendTrajFiltertype", [](Client& c) { return double(c.Th_sendTrajFiltertype(11)); }, 0,
     "3027 EMC_TRAJ_SET_FILTERTYPE filtertype=11"},
    {"Th_sendLookForward", "Th_sendLookForward", [](Client& c) { return double(c.Th_sendLookForward(1.25)); }, 0,
     "3028 EMC_TASK_LOOK_FORWARD lookforward_vel=1.25"},
    {"Th_sendLookForwardDistance", "Th_sendLookForwardDistance", [](Client& c) { return double(c.Th_sendLookForwardDistance(1.25)); }, 0,
     "3029 EMC_TASK_LOOK_FORWARD_DISTANCE distance=1.25"},
    {"Th_sendLookForwardDistanceEnable", "Th_sendLookForwardDistanceEnable", [](Client& c) { return double(c.Th_sendLookForwardDistanceEnable(11)); }, 0,
     "3030 EMC_TASK_LOOK_FORWARD_DISTANCE_ENABLE enable=11"},
    {"Th_sendProcessFeed", "Th_sendProcessFeed", [](Client& c) { return double(c.Th_sendProcessFeed(1.25)); }, 0,
     "3031 EMC_TASK_PROCESS_FEED process_feed=1.25"},
    {"Th_sendTrajCircleVelLimit1", "Th_sendTrajCircleVelLimit1", [](Client& c) { return double(c.Th_sendTrajCircleVelLimit1(1.25)); }, 0,
     "3032 EMC_TRAJ_SET_CIRCLE_VEL_LIMIT1 circle_vel_limit1=1.25"},
    {"Th_sendTrajCircleVelLimit2", "Th_sendTrajCircleVelLimit2", [](Client& c) { return double(c.Th_sendTrajCircleVelLimit2(1.25)); }, 0,
     "3033 EMC_TRAJ_SET_CIRCLE_VEL_LIMIT2 circle_vel_limit2=1.25"},
    {"Th_sendTrajCircleVelLimit3", "Th_sendTrajCircleVelLimit3", [](Client& c) { return double(c.Th_sendTrajCircleVelLimit3(1.25)); }, 0,
     "3034 EMC_TRAJ_SET_CIRCLE_VEL_LIMIT3 circle_vel_limit3=1.25"},
    {"Th_sendTrajCircleVelLimit4", "Th_sendTrajCircleVelLimit4", [](Client& c) { return double(c.Th_sendTrajCircleVelLimit4(1.25)); }, 0,
     "3035 EMC_TRAJ_SET_CIRCLE_VEL_LIMIT4 circle_vel_limit4=1.25"},
    {"Th_send5AxisBA_dx", "Th_send5AxisBA_dx", [](Client& c) { return double(c.Th_send5AxisBA_dx(1.25)); }, 0,
     "3036 EMC_SET_5AXISBA_DX BA_dx=1.25"},
    {"Th_send5AxisBA_dy", "Th_send5AxisBA_dy", [](Client& c) { return double(c.Th_send5AxisBA_dy(1.25)); }, 0,
     "3037 EMC_SET_5AXISBA_DY BA_dy=1.25"},
    {"Th_send5AxisBA_dz", "Th_send5AxisBA_dz", [](Client& c) { return double(c.Th_send5AxisBA_dz(1.25)); }, 0,
     "3038 EMC_SET_5AXISBA_DZ BA_dz=1.25"},
    {"Th_sendTrajReadaheadNumber", "Th_sendTrajReadaheadNumber", [](Client& c) { return double(c.Th_sendTrajReadaheadNumber(11)); }, 0,
     "3039 EMC_TRAJ_SET_READAHEAD_NUMBER readahead_Num=11"},
    {"Th_send5AxisBTOA_dx", "Th_send5AxisBTOA_dx", [](Client& c) { return double(c.Th_send5AxisBTOA_dx(1.25)); }, 0,
     "3040 EMC_SET_5AXISBTOA_DX BTOA_dx=1.25"},
    {"Th_send5AxisBTOA_dy", "Th_send5AxisBTOA_dy", [](Client& c) { return double(c.Th_send5AxisBTOA_dy(1.25)); }, 0,
     "3041 EMC_SET_5AXISBTOA_DY BTOA_dy=1.25"},
    {"Th_send5AxisBTOA_dz", "Th_send5AxisBTOA_dz", [](Client& c) { return double(c.Th_send5AxisBTOA_dz(1.25)); }, 0,
     "3042 EMC_SET_5AXISBTOA_DZ BTOA_dz=1.25"},
    {"Th_sendJogAbs", "Th_sendJogAbs", [](Client& c) { return double(c.Th_sendJogAbs(2, 120.0, 3.25)); }, 0,
     "126 EMC_AXIS_ABS_JOG axis=2 pos=3.25 vel=-2"},
    {"Th_sendTrajAccuracy", "Th_sendTrajAccuracy", [](Client& c) { return double(c.Th_sendTrajAccuracy(1.25)); }, 0,
     "3043 EMC_TRAJ_SET_ACCURACY accuracy=1.25"},
    {"Th_sendTrajOverrideFilter", "Th_sendTrajOverrideFilter", [](Client& c) { return double(c.Th_sendTrajOverrideFilter(11)); }, 0,
     "3044 EMC_TRAJ_SET_OVERRIDE_FILTER time=11"},
    {"Th_sendAxisDelayCal", "Th_sendAxisDelayCal", [](Client& c) { return double(c.Th_sendAxisDelayCal(2)); }, 0,
     "3045 EMC_AXIS_DELAY_CAL axis=2"},
    {"Th_sendHomePos", "Th_sendHomePos", [](Client& c) { return double(c.Th_sendHomePos(2, 2.25)); }, 0,
     "3046 EMC_AXIS_HOMEPOS axis=2 pos=2.25"},
    {"Th_sendHomeBackoffDistance", "Th_sendHomeBackoffDistance", [](Client& c) { return double(c.Th_sendHomeBackoffDistance(2, 2.25)); }, 0,
     "3047 EMC_AXIS_HOME_BACKOFF_DISTANCE axis=2 distance=2.25"},
  };
  // clang-format on
  return rows;
}

// The operations of the interface that have no row above, and the tests
// that drive them end to end instead.
// clang-format off
const std::map<std::string, const char*> kTestedElsewhere = {
    {"Th_init", "e2e_restart_test.cc, fault_e2e_test.cc"},
    {"Th_updateStatus", "StatusFollowsTheCommands below"},
    {"Th_updateError", "EachMessageReachesOneCallerOnce below"},
    {"Th_getEngineVersion", "e2e_server_test.cc"},
    {"Th_sendCircleCheck", "circle_check_test.cc"},
    {"Th_WriteSDOData", "sdo_e2e_test.cc"},
    {"Th_WriteSDODataWithoutSubindex", "sdo_e2e_test.cc"},
    {"Th_ReadSDOData", "sdo_e2e_test.cc"},
    {"Th_WriteSDODataDouble", "sdo_e2e_test.cc"},
    {"Th_WriteSDODataDoubleWithoutSubindex", "sdo_e2e_test.cc"},
    {"Th_ReadSDODataDouble", "sdo_e2e_test.cc"},
};
// clang-format on

// The list of operations comes from the interface, so that a new operation
// without its row here fails by name.
const char* const kInterfaceOperations[] = {
#define ROW(no, name, result, args) #name,
#include "rpc/interface_table.inc"
#undef ROW
};

// Needs no service: checks that the table above, kTestedElsewhere and the list generated from
// rpc/interface_table.inc agree, so each interface operation is covered exactly once and nothing
// is covered that the interface lacks.
TEST(ForwardedOperationRows, EveryOperationOfTheInterfaceHasItsRowOrItsTest) {
  // operator[] starts an absent name at 0 before the increment, so a name seen twice ends at 2.
  std::map<std::string, int> rows;
  for (const Forwarded& op : forwardedOperations()) {
    ++rows[op.operation];
    // The service logs the row's log line: it must be the operation's, so
    // that a call of another operation in the row cannot pass.
    const std::string log = op.log, name = op.operation;
    // Accepts "sendDebug" for Th_sendDebug by the second test ("Th_" + "sendDebug") and
    // "Th_sendSetTrajRotation" for itself by the first; any other mismatch means the row's log
    // text belongs to a different operation, whose call the row would then be checking.
    EXPECT_TRUE(log == name || "Th_" + log == name ||
                (name == "Th_sendAxisGantryParams" && log == "Th_sendTrajGantryParams"))
        << name << ": log line \"" << log << "\" is not this operation's";
  }
  // Filled from the generated list, then used by the two loops at the end to reject rows and
  // kTestedElsewhere entries that name no interface operation.
  std::set<std::string> interface;
  for (const char* name : kInterfaceOperations) {
    interface.insert(name);
    // count() is asked first because operator[] would insert a zero entry for an operation that
    // has no row.
    const int count = rows.count(name) ? rows[name] : 0;
    const bool elsewhere = kTestedElsewhere.count(name) > 0;
    // The bool adds as 0 or 1, so the sum is 1 only for exactly one kind of coverage.
    // Th_sendCircleCheck: no row, listed elsewhere, 0 + 1 = 1. An operation with a row and an
    // entry elsewhere gives 2, one with two rows gives 2, and one with neither gives 0; all three
    // fail with the message below.
    EXPECT_TRUE(count + elsewhere == 1)
        << name << " (rpc/interface_table.inc) has " << count
        << " row(s) in forwardedOperations() of service/e2e_operations_test.cc"
        << (elsewhere ? " and is in kTestedElsewhere" : "") << "; it needs exactly one of them";
  }
  // Catches a row whose operation was renamed or dropped from the interface, which the loop above
  // could not see because it only walks interface names.
  for (const auto& [name, count] : rows)
    EXPECT_TRUE(interface.count(name)) << name << " has a row but is not in the interface";
  // Same check for the map of operations covered by other tests, so a stale entry there cannot
  // hide an operation that lost its test.
  for (const auto& [name, where] : kTestedElsewhere)
    EXPECT_TRUE(interface.count(name)) << name << " (kTestedElsewhere) is not in the interface";
}

// Runs every row in table order against one service and simulator: return value, the service's log
// line, then, when the row names one, the command the controller received. Two running indices,
// logAt and sent, pair each row with its own line and command.
TEST_F(ServiceWithSim, EveryForwardedOperationLogsAndSendsItsCommand) {
  // Waits for the service's first log line and starts comparing after every line already logged,
  // so lines written while starting up are never taken for a row's line.
  size_t logAt = svc_.waitForLog(1).size();
  // Commands already in the simulator's log before the first row are skipped; each row's command
  // is then compared at index sent.
  size_t sent = commands(sim_).size();
  for (const Forwarded& op : forwardedOperations()) {
    // Exact comparison; the streamed operation name tells which row failed.
    EXPECT_EQ(op.call(*client_), op.result) << op.operation;
    // Waits for one line more than have been checked. ASSERT ends the test if it never came, since
    // every later row would then be compared with the wrong line.
    std::vector<std::string> log = svc_.waitForLog(logAt + 1);
    ASSERT_GT(log.size(), logAt) << op.operation;
    // logAt advances past this row's line whatever the comparison said, so one wrong line does not
    // shift the rows after it.
    EXPECT_EQ(log[logAt++], op.log) << op.operation;
    // *op.command is the first character: '\0' for "", so rows such as the conversions, Th_iniLoad
    // and Th_checkStatus skip the command check and leave sent unchanged.
    if (*op.command) {
      // Returns once at least sent + 1 commands are logged, or after the 30 s default, hence the
      // size check next.
      std::vector<std::string> c = waitForCommands(sim_, sent + 1);
      ASSERT_GT(c.size(), sent) << op.operation;
      // sent++ moves on whatever the comparison says, like logAt above.
      EXPECT_EQ(c[sent++], op.command) << op.operation;
    }
  }
  // Nothing beyond: an E-stop is the next command the controller sees.
  EXPECT_EQ(client_->Th_sendEstop(), 0);
  // waitForCommands returns as soon as there are sent + 1 commands, so any extra command a row had
  // sent that arrived before the E-stop makes the size larger than sent + 1 here, and pushes the
  // E-stop off the end.
  std::vector<std::string> c = waitForCommands(sim_, sent + 1);
  EXPECT_EQ(c.size(), sent + 1);
  // The E-stop command ends the log; a later forwarded command from any row would replace it
  // there.
  EXPECT_EQ(c.back(), "505 EMC_TASK_SET_STATE state=1");
  // The E-stop's line is the last one.
  EXPECT_EQ(svc_.settledLog().size(), logAt + 1);
}

// Two groups of axis operations: the guarded ones answer -1 for an axis outside 0..8 yet still log
// their line, and the unguarded ones forward any axis number unchanged.
TEST_F(ServiceWithSim, AxisCommandsRefuseAxesOutsideZeroToEightOrPassThemOn) {
  // Guarded: nothing sent for axis 9 or -1, the log line written all the same.
  struct Guarded {
    // The line the service logs for the refused call, compared like the forwarding test's log
    // column.
    const char* log;
    // Calls the operation with the axis under test and fixed values for its other arguments.
    int32_t (*call)(Client&, int32_t axis);
  } guarded[] =
      {
          {"sendJogStop", [](Client& c, int32_t a) { return c.Th_sendJogStop(a); }},
          {"sendJogCont", [](Client& c, int32_t a) { return c.Th_sendJogCont(a, 60); }},
          {"sendJogIncr", [](Client& c, int32_t a) { return c.Th_sendJogIncr(a, 60, 1); }},
          {"Th_sendJogAbs", [](Client& c, int32_t a) { return c.Th_sendJogAbs(a, 60, 1); }},
          {"sendJogAcceleration",
           [](Client& c, int32_t a) { return c.Th_sendJogAcceleration(a, 1); }},
          {"Th_sendAxisDelayCal", [](Client& c, int32_t a) { return c.Th_sendAxisDelayCal(a); }},
          {"sendAxisMinPositionLimit",
           [](Client& c, int32_t a) { return c.Th_sendAxisMinPositionLimit(a, 1); }},
          {"sendAxisHomingParams",
           [](Client& c, int32_t a) {
    // The axis followed by fourteen values, the same shape as the homing row in the table.
    return c.Th_sendAxisHomingParams(a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
           }},
          {"sendAxisJogDef", [](Client& c, int32_t a) { return c.Th_sendAxisJogDef(a, 1); }},
          {"Th_sendAxisSecondMinPositionLimit",
           [](Client& c, int32_t a) { return c.Th_sendAxisSecondMinPositionLimit(a, 1); }},
          {"Th_sendAxisSecondMaxPositionLimit",
           [](Client& c, int32_t a) { return c.Th_sendAxisSecondMaxPositionLimit(a, 1); }},
  };
  // As in the forwarding test: lines already logged are skipped, and logAt then walks one line per
  // call.
  size_t logAt = svc_.waitForLog(1).size();
  // sent is never advanced by the guarded loop, so a command sent by any refused call would sit at
  // index sent and fail the first pass-through comparison below.
  size_t sent = commands(sim_).size();
  for (const Guarded& g : guarded) {
    // 9 is one past the highest allowed axis and -1 one below the lowest, the first values on each
    // side of 0..8.
    for (int32_t axis : {9, -1}) {
      // Each refusal returns -1; the axis is streamed so the failing side is named.
      EXPECT_EQ(g.call(*client_, axis), -1) << g.log << " axis " << axis;
      std::vector<std::string> log = svc_.waitForLog(logAt + 1);
      ASSERT_GT(log.size(), logAt);
      // The log line is written even for a refused axis.
      EXPECT_EQ(log[logAt++], g.log);
    }
  }
  // Not guarded: the controller gets the axis number as it came.
  struct Passed {
    // Calls the operation with an axis outside 0..8 built in.
    int32_t (*call)(Client&);
    // The command the controller must then log, with that axis as given.
    const char* command;
  } passed[] = {
      {[](Client& c) { return c.Th_sendHome(12); }, "123 EMC_AXIS_HOME axis=12"},
      {[](Client& c) { return c.Th_sendOverrideLimits(-3); },
       "129 EMC_AXIS_OVERRIDE_LIMITS axis=-3"},
      {[](Client& c) { return c.Th_sendAxisEnable(9, 0); }, "122 EMC_AXIS_DISABLE axis=9"},
      {[](Client& c) { return c.Th_sendHomePos(40, 1.5); },
       "3046 EMC_AXIS_HOMEPOS axis=40 pos=1.5"},
  };
  // Axes 12, -3, 9 and 40 all arrive unchanged. Th_sendAxisEnable with a second argument of 0
  // yields command 122 EMC_AXIS_DISABLE, where the table's row with 21 yields 121 EMC_AXIS_ENABLE.
  for (const Passed& p : passed) {
    EXPECT_EQ(p.call(*client_), 0) << p.command;
    std::vector<std::string> c = waitForCommands(sim_, sent + 1);
    ASSERT_GT(c.size(), sent);
    // Being compared at the index the refused calls left untouched, the first comparison here also
    // shows they sent nothing.
    EXPECT_EQ(c[sent++], p.command);
  }
}

// Length limits on text arguments: a program name of 255 characters and an MDI command of 300 are
// refused with -1, and a program name of 254 is forwarded whole.
TEST_F(ServiceWithSim, TextsLongerThanTheirFieldAreRefused) {
  size_t sent = commands(sim_).size();
  // One character over the longest accepted program name: -1, and no command.
  EXPECT_EQ(client_->Th_sendProgramOpen(std::string(255, 'p')), -1);
  EXPECT_EQ(client_->Th_sendMdiCmd(std::string(300, 'm')), -1);
  // The longest accepted name; its command must be the only new one.
  EXPECT_EQ(client_->Th_sendProgramOpen(std::string(254, 'p')), 0);
  std::vector<std::string> c = waitForCommands(sim_, sent + 1);
  // Exactly one new command, so neither refused call sent anything, and the one that arrived
  // carries all 254 characters.
  ASSERT_EQ(c.size(), sent + 1);
  EXPECT_EQ(c[sent], "506 EMC_TASK_PLAN_OPEN file=\"" + std::string(254, 'p') + "\"");
}

// A NUL byte would end the C string the link copies: the text is refused,
// as a text too long is, not cut to another command or file. Each string
// operation: -1, nothing sent, its log line only.
TEST_F(ServiceWithSim, TextsHoldingANulAreRefused) {
  // Written in the service's directory with a minimal [EMC] section, so the text before the NUL
  // names a file that exists and parses; the -1 can then come only from the NUL.
  const std::string ini = svc_.dir() + "/nul.ini";
  // The temporary stream is flushed and closed at the end of this statement, before any call reads
  // the file.
  std::ofstream(ini) << "[EMC]\nDEBUG = 0\n";
  // The length argument keeps the leading '\0'; built from the literal alone the string would stop
  // at it and be empty. Its six characters are NUL, ';', ' ', 'M', '3', '0'.
  const std::string tail("\0; M30", 6);
  struct Case {
    // The line the service logs for the call, the only trace it may leave.
    const char* log;
    // Before the NUL, e.g. "prog.ngc" + tail is 14 characters with the NUL at index 8.
    std::string text;  // what is left before the NUL: a valid call
    // Sends the text through one string operation; Th_sendAxisLoadComp gets axis 0 and 1 around
    // it.
    int32_t (*call)(Client&, const std::string&);
  } cases[] = {
      {"sendProgramOpen", "prog.ngc",
       [](Client& c, const std::string& t) { return c.Th_sendProgramOpen(t); }},
      {"sendMdiCmd", "G0 X1", [](Client& c, const std::string& t) { return c.Th_sendMdiCmd(t); }},
      {"sendLoadToolTable", "tool.tbl",
       [](Client& c, const std::string& t) { return c.Th_sendLoadToolTable(t); }},
      {"sendAxisLoadComp", "comp.txt",
       [](Client& c, const std::string& t) { return c.Th_sendAxisLoadComp(0, t, 1); }},
      {"iniLoad", ini, [](Client& c, const std::string& t) { return c.Th_iniLoad(t); }},
  };
  // Lines logged before the cases; everything after this index must be the cases' own lines.
  const size_t logged = svc_.settledLog().size();
  // The controller's command count before the cases; the E-stop below must be the first command
  // after it.
  const size_t sent = commands(sim_).size();
  std::vector<std::string> want;
  for (const Case& c : cases) {
    // Each call gets the valid text followed by the NUL and "; M30", and must answer -1.
    EXPECT_EQ(c.call(*client_, c.text + tail), -1) << c.log;
    // The expected log lines, in call order.
    want.push_back(c.log);
  }
  std::vector<std::string> log = svc_.settledLog();
  // The lines after the earlier ones must be exactly the five cases' lines in order; the cast
  // turns the size into a signed iterator offset.
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(logged), log.end()), want);
  // The E-stop after them is the first command the controller gets.
  ASSERT_EQ(client_->Th_sendEstop(), 0);
  // Waits for the E-stop's command; any command sent by a NUL case would have arrived first.
  std::vector<std::string> c = waitForCommands(sim_, sent + 1);
  // Only the E-stop is new, so none of the five cases reached the controller.
  ASSERT_EQ(c.size(), sent + 1);
  // rfind with position 0 only matches at the start: a prefix test, leaving the state value
  // unchecked.
  EXPECT_EQ(c[sent].rfind("505 EMC_TASK_SET_STATE", 0), 0u) << c[sent];
}

// The status the service returns follows the simulator's state as commands change it: the starting
// state, an MDI command and the setting it carries, a jog and its motion, and snapshots taken
// whole.
TEST_F(ServiceWithSim, StatusFollowsTheCommands) {
  // Polls until the task state is no longer 0, i.e. a snapshot read from the controller has
  // arrived.
  ti::Th_EMC_STAT s = statusWhen([](const ti::Th_EMC_STAT& s) { return s.task.state != 0; });
  EXPECT_EQ(s.task.state, ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ESTOP);
  EXPECT_EQ(s.task.mode, ti::Th_EMC_TASK_MODE_ENUM::Th_EMC_TASK_MODE_MANUAL);
  // The simulator's version text, passed through unchanged.
  EXPECT_EQ(s.task.CNC_Version, "SIM-1.0");

  // Leaves E-stop, enables the drives and selects MDI mode, in that order, before the MDI command.
  ASSERT_EQ(client_->Th_sendEstopReset(), 0);
  ASSERT_EQ(client_->Th_sendDriveEnable(), 0);
  ASSERT_EQ(client_->Th_sendMdi(), 0);
  ASSERT_EQ(client_->Th_sendMdiCmd("G0 X1 S300"), 0);
  // Polls until the snapshot shows the MDI text as the task's command, then checks state ON, MDI
  // mode and the text.
  s = statusWhen([](const ti::Th_EMC_STAT& s) { return s.task.command == "G0 X1 S300"; });
  EXPECT_EQ(s.task.state, ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ON);
  EXPECT_EQ(s.task.mode, ti::Th_EMC_TASK_MODE_ENUM::Th_EMC_TASK_MODE_MDI);
  EXPECT_EQ(s.task.command, "G0 X1 S300");
  // The S300 word of the command appears as activeSetting3 = 300.0.
  EXPECT_EQ(s.task.activeSettings.activeSetting3, 300.0);

  ASSERT_EQ(client_->Th_sendManual(), 0);
  // -120 per minute is -2 per second; inverted, as with no jog polarity set, it becomes +2, so Y
  // moves in the positive direction.
  ASSERT_EQ(client_->Th_sendJogCont(1, -120), 0);  // polarity 0: +2 per second
  // Y passes 0.05 after about 25 ms at 2 per second; the poll allows up to 30 s.
  s = statusWhen([](const ti::Th_EMC_STAT& s) { return s.motion.traj.position.tran.y > 0.05; });
  EXPECT_GT(s.motion.traj.position.tran.y, 0.05);
  // Exactly 0: only axis 1 was jogged, and X is untouched.
  EXPECT_EQ(s.motion.traj.position.tran.x, 0.0);
  EXPECT_EQ(client_->Th_sendJogStop(1), 0);
  // One refresh, one record: the simulator's cycle stamps agree.
  for (int k = 0; k < 20; ++k) {
    client_->Th_updateStatus(s);
    // The cast drops the fraction of the analog input so it can be compared with the int32 spare1;
    // both sides must hold the same cycle stamp.
    EXPECT_EQ(s.task.spare1, static_cast<int32_t>(s.motion.analog_inputs.analog_input64));
    // Inputs and outputs are stamped in the same simulator cycle, so they agree when the snapshot
    // comes from one record.
    EXPECT_EQ(s.motion.analog_inputs.analog_input64, s.motion.analog_outputs.analog_output64);
  }
  // No log line for the snapshots.
  for (const std::string& line : svc_.settledLog())
    EXPECT_EQ(line.find("pdate"), std::string::npos);
}

// Messages queued in the simulator reach the clients in order, cut to their field lengths, and
// each one goes to exactly one Th_updateError call, whether one client polls or two take turns.
TEST_F(ServiceWithSim, EachMessageReachesOneCallerOnce) {
  ASSERT_EQ(sim_.control("error E1"), "ok");
  ASSERT_EQ(sim_.control("text T1"), "ok");
  ASSERT_EQ(sim_.control("display D1"), "ok");
  // 300 characters: delivered cut to 255, as the fourth wanted entry shows.
  ASSERT_EQ(sim_.control("nml-error " + std::string(300, 'n')), "ok");
  // 300 characters of operator text: delivered cut to 254, one shorter than the error text.
  ASSERT_EQ(sim_.control("text " + std::string(300, 't')), "ok");
  // The simulator starts in E-stop, so the jog adds a sixth message, an error, after the five
  // queued.
  ASSERT_EQ(client_->Th_sendJogCont(0, 60), 0);  // refused: the machine is in E-stop
  struct Want {
    // What one Th_updateError call must return; "" marks a field that must stay empty.
    std::string error, text, display;
  } wanted[] = {
      {"E1", "", ""},
      {"", "T1", ""},
      {"", "", "D1"},
      {std::string(255, 'n'), "", ""},
      {"", std::string(254, 't'), ""},
      {"jog refused: machine in E-stop", "", ""},
      {"", "", ""},
  };
  // One call per entry, each polled until a message comes. The last entry, all empty, has an empty
  // error, so its condition holds after the first call, which must then return nothing: no message
  // was delivered twice.
  for (const Want& w : wanted) {
    ti::Th_errorMessage m;
    // A zero interval polls without sleeping, up to 30 s.
    testing_support::waitUntil(
        [&] {
      // Fills m with the next message, or with empty strings when none is waiting.
      client_->Th_updateError(m);
      // Stops at the first call that returns any of the three texts; for the final empty entry it
      // stops at once.
      return w.error.empty() || !m.error_string.empty() || !m.operator_text_string.empty() ||
             !m.operator_display_string.empty();
        },
        std::chrono::milliseconds(30000), std::chrono::microseconds(0));
    // The fields are compared whether or not the wait timed out; on timeout they are empty and
    // fail here.
    EXPECT_EQ(m.error_string, w.error);
    EXPECT_EQ(m.operator_text_string, w.text);
    EXPECT_EQ(m.operator_display_string, w.display);
  }

  // Two clients polling in turn: every message once, to one of them.
  auto other = svc_.client();
  // Thirty texts, "m0" to "m29", queued before either client polls.
  for (int k = 0; k < 30; ++k) ASSERT_EQ(sim_.control("text m" + std::to_string(k)), "ok");
  // A multiset keeps duplicates, so a message given to both clients would be counted twice.
  std::multiset<std::string> seen;
  testing_support::waitUntil(
      [&] {
    // Each round polls the first client, then the second, so they take turns on the same queue.
    for (Client* c : {client_.get(), other.get()}) {
      ti::Th_errorMessage m;
      c->Th_updateError(m);
      // Empty answers are skipped: a client that got nothing that round adds nothing.
      if (!m.operator_text_string.empty()) seen.insert(m.operator_text_string);
    }
    // Counts repeats too, so a duplicate can end the wait at 30 with a message still unseen.
    return seen.size() >= 30;
      },
      std::chrono::milliseconds(30000), std::chrono::microseconds(0));
  // Thirty answers in all, none lost and none left over.
  ASSERT_EQ(seen.size(), 30u);
  // Each text exactly once: with the total at 30, a message given twice or missing would show here
  // as a count of 2 or 0.
  for (int k = 0; k < 30; ++k) EXPECT_EQ(seen.count("m" + std::to_string(k)), 1u);
}

}  // namespace
