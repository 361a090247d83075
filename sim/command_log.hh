// The simulator's command log: one line per command message received,
//   <type> <class> serial=<n>[ <field>=<value>...]
// e.g. "124 EMC_AXIS_JOG serial=7 axis=0 vel=-10". Fields are named as in
// the message classes, in coding order, an axis command's `axis` first;
// poses print as name=x,y,z,a,b,c,u,v,w; texts in double quotes (fields.hh).
// A class whose fields are not named here prints its coded values in
// coding order as coded=v1,v2,...; an unknown type prints as
// "<type> UNKNOWN serial=<n>".
#pragma once

#include <string>

#include "msg/emc_nml.hh"

std::string describeCommand(const RCS_CMD_MSG& cmd);
