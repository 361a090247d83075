// Coders of the status record and its sub-records.

#include "emc_stat.hh"

#include "emc_code.hh"

using emc_code::asInt;
using emc_code::kTextCodedLength;

// Codes one tool entry, which has no header of its own. orientation is left out, so a decode
// leaves whatever it held.
void CANON_TOOL_TABLE_update(CMS* cms, CANON_TOOL_TABLE* x) {
  cms->update(x->toolno);
  EmcPose_update(cms, &x->offset);
  cms->update(x->diameter);
  cms->update(x->frontangle);
  cms->update(x->backangle);
}

// ---------------------------------------------------------------------------
// Status records.

void EMC_TASK_STAT::update(CMS* cms) {
  // The base codes its header part first; the test traces show it as a uint at offset 104.
  EMC_TASK_STAT_MSG::update(cms);
  // asInt views each enumeration as an int so it can be coded as an array of one, the form the
  // controller uses.
  cms->update(&asInt(mode), 1);
  cms->update(&asInt(state), 1);
  cms->update(&asInt(execState), 1);
  cms->update(&asInt(interpState), 1);
  cms->update(motionLine);
  cms->update(currentLine);
  cms->update(readLine);
  // Decoding `command` after `file` restores the byte the two share.
  cms->update(file, kTextCodedLength);
  cms->update(command, kTextCodedLength);
  // From here the order is not declaration order: the three poses come before g5x_index, and
  // input_timeout and rotation_xy come last. Peers decode by position, so moving any call shifts
  // every later field.
  EmcPose_update(cms, &g5x_offset);
  EmcPose_update(cms, &g92_offset);
  EmcPose_update(cms, &toolOffset);
  cms->update(g5x_index);
  cms->update(activeGCodes, ACTIVE_G_CODES);
  cms->update(activeMCodes, ACTIVE_M_CODES);
  cms->update(activeSettings, ACTIVE_SETTINGS);
  // programUnits is coded as a plain int, not as an array of one like the modes above.
  cms->update(asInt(programUnits));
  cms->update(interpreter_errcode);
  cms->update(input_timeout);
  cms->update(rotation_xy);
}

void EMC_TRAJ_STAT::update(CMS* cms) {
  EMC_TRAJ_STAT_MSG::update(cms);
  cms->update(linearUnits);
  cms->update(angularUnits);
  cms->update(cycleTime);
  cms->update(axes);
  cms->update(axis_mask);
  // Same array-of-one form as the task enumerations.
  cms->update(&asInt(mode), 1);
  cms->update(enabled);
  cms->update(inpos);
  cms->update(queue);
  cms->update(activeQueue);
  cms->update(queueFull);
  cms->update(id);
  // n_number lies between id and paused and is skipped. rapid_scale, spindle_scale and pos_cmd
  // below are skipped too.
  cms->update(paused);
  cms->update(scale);
  EmcPose_update(cms, &position);
  EmcPose_update(cms, &actualPosition);
  cms->update(velocity);
  cms->update(acceleration);
  cms->update(maxVelocity);
  cms->update(maxAcceleration);
  EmcPose_update(cms, &probedPosition);
  cms->update(probe_tripped);
  cms->update(probing);
  cms->update(probeval);
  cms->update(kinematics_type);
  cms->update(motion_type);
}

void EMC_AXIS_STAT::update(CMS* cms) {
  EMC_AXIS_STAT_MSG::update(cms);
  cms->update(axisType);
  cms->update(units);
  cms->update(backlash);
  cms->update(minPositionLimit);
  cms->update(maxPositionLimit);
  cms->update(maxFerror);
  cms->update(minFerror);
  cms->update(ferrorCurrent);
  cms->update(ferrorHighMark);
  cms->update(output);
  cms->update(input);
  cms->update(velocity);
  cms->update(inpos);
  cms->update(homing);
  cms->update(homed);
  cms->update(fault);
  cms->update(enabled);
  cms->update(minSoftLimit);
  cms->update(maxSoftLimit);
  cms->update(minHardLimit);
  cms->update(maxHardLimit);
  cms->update(overrideLimits);
}

void EMC_SPINDLE_STAT::update(CMS* cms) {
  EMC_SPINDLE_STAT_MSG::update(cms);
  cms->update(speed);
  cms->update(direction);
  cms->update(brake);
  cms->update(increasing);
  cms->update(enabled);
  cms->update(orient_state);
  cms->update(orient_fault);
}

// The controller codes only eight of the nine axis records, and `debug`
// before `spindle`; peers expect exactly this order.
constexpr int kCodedAxes = 8;

void EMC_MOTION_STAT::update(CMS* cms) {
  EMC_MOTION_STAT_MSG::update(cms);
  traj.update(cms);
  // axis[8] is neither encoded nor decoded, so a decode leaves it exactly as it was.
  for (int i = 0; i < kCodedAxes; ++i) axis[i].update(cms);
  // The synch and analog arrays that sit between spindle and debug are never coded.
  cms->update(debug);
  spindle.update(cms);
}

void EMC_TOOL_STAT::update(CMS* cms) {
  EMC_TOOL_STAT_MSG::update(cms);
  cms->update(pocketPrepped);
  cms->update(toolInSpindle);
  // All 56 entries are coded whether or not they hold a tool, so the coded length does not depend
  // on the table's contents.
  for (CANON_TOOL_TABLE& entry : toolTable) CANON_TOOL_TABLE_update(cms, &entry);
}

void EMC_COOLANT_STAT::update(CMS* cms) {
  EMC_COOLANT_STAT_MSG::update(cms);
  cms->update(mist);
  cms->update(flood);
}

void EMC_AUX_STAT::update(CMS* cms) {
  EMC_AUX_STAT_MSG::update(cms);
  cms->update(estop);
}

void EMC_LUBE_STAT::update(CMS* cms) {
  EMC_LUBE_STAT_MSG::update(cms);
  cms->update(on);
  cms->update(level);
}

void EMC_IO_STAT::update(CMS* cms) {
  EMC_IO_STAT_MSG::update(cms);
  // reason and fault, declared between debug and tool, are not coded.
  cms->update(cycleTime);
  cms->update(debug);
  tool.update(cms);
  coolant.update(cms);
  aux.update(cms);
  lube.update(cms);
}

void EMC_STAT::update(CMS* cms) {
  EMC_STAT_MSG::update(cms);
  // The sub-records follow in declaration order, and each one begins with its own base update. The
  // top-level debug comes last.
  task.update(cms);
  motion.update(cms);
  io.update(cms);
  cms->update(debug);
}
