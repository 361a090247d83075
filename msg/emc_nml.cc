// Coders of every message class but the status record's (emc_stat.cc),
// emcFormat and nmlErrorFormat.

#include "emc_nml.hh"

#include <type_traits>

#include "emc_code.hh"

using emc_code::asInt;
using emc_code::kTextCodedLength;

namespace {

// The group base's coder runs first. Classes on RCS_CMD_MSG directly have
// none: no coder codes a header field.
void codeBase(RCS_CMD_MSG*, CMS*) {}
// Chosen for every group base other than RCS_CMD_MSG. For an RCS_CMD_MSG pointer the non-template
// overload above is an equally exact match and wins, so the header never reaches this path.
template <class Base>
void codeBase(Base* base, CMS* cms) {
  // The base's fields go into the stream before the class's own fields, so a base such as
  // EMC_AXIS_CMD_MSG puts axis first.
  base->update(cms);
}

// One table field, by its type. An enumeration in a table row is coded as an
// array of one integer, as the controller does for its commands.
void code(CMS* cms, int& x) { cms->update(x); }
// Each scalar overload hands the field to the CMS::update for its type, so the field's declared
// type decides how it is coded.
void code(CMS* cms, bool& x) { cms->update(x); }
void code(CMS* cms, unsigned char& x) { cms->update(x); }
void code(CMS* cms, double& x) { cms->update(x); }
// A pose field is coded component by component through EmcPose_update, not as one block.
void code(CMS* cms, EmcPose& x) { EmcPose_update(cms, &x); }
// Only enumerations reach this overload. A table field whose type has no overload above fails to
// compile rather than being coded some other way.
template <class E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
void code(CMS* cms, E& x) {
  // asInt presents the enumeration as an int, and the count of 1 selects the array form of update
  // rather than the scalar one.
  cms->update(&asInt(x), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bases and shared records.

void EMC_AXIS_CMD_MSG::update(CMS* cms) { cms->update(axis); }
// Status group bases code only heartbeat; no status header field is coded here.
void EMC_TASK_STAT_MSG::update(CMS* cms) { cms->update(heartbeat); }
void EMC_MOTION_STAT_MSG::update(CMS* cms) { cms->update(heartbeat); }
void EMC_IO_STAT_MSG::update(CMS* cms) { cms->update(heartbeat); }
void EMC_AXIS_STAT_MSG::update(CMS* cms) { cms->update(axis); }

// Codes x, y and z in declaration order, the 24 bytes checked for PmCartesian.
void PmCartesian_update(CMS* cms, PmCartesian* x) {
  cms->update(x->x);
  cms->update(x->y);
  cms->update(x->z);
}

// Codes the translation first, then a, b, c, u, v, w in declaration order. This matches offsets 24
// for a through 64 for w of the 72-byte pose.
void EmcPose_update(CMS* cms, EmcPose* x) {
  PmCartesian_update(cms, &x->tran);
  cms->update(x->a);
  cms->update(x->b);
  cms->update(x->c);
  cms->update(x->u);
  cms->update(x->v);
  cms->update(x->w);
}
// ---------------------------------------------------------------------------
// Table classes.

#define EMC_DEFINE_HEADER_ONLY(NAME, TYPE, BASE) \
  void NAME::update(CMS* cms) { codeBase(static_cast<BASE*>(this), cms); }
// The single field is coded by the code overload that matches FIELD_TYPE. An enumeration field
// therefore goes out as a one-element int array, while a double goes out as a double.
#define EMC_DEFINE_ONE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  void NAME::update(CMS* cms) {                                   \
    codeBase(static_cast<BASE*>(this), cms);                      \
    code(cms, FIELD);                                             \
  }
// SIZE and the offsets O1 and O2 are read only by the layout checks; the coder codes F1 then F2 in
// row order.
#define EMC_DEFINE_TWO_VALUES(NAME, TYPE, BASE, SIZE, T1, F1, O1, T2, F2, O2) \
  void NAME::update(CMS* cms) {                                               \
    codeBase(static_cast<BASE*>(this), cms);                                  \
    code(cms, F1);                                                            \
    code(cms, F2);                                                            \
  }
// Operator messages skip codeBase: id is coded, then FIELD at kTextCodedLength characters.
#define EMC_DEFINE_OPERATOR(NAME, TYPE, FIELD) \
  void NAME::update(CMS* cms) {                \
    cms->update(id);                           \
    cms->update(FIELD, kTextCodedLength);      \
  }
// LENGTH sizes the array and CODED is how many characters travel. The layout check keeps 20 +
// CODED within the 280-byte message.
#define EMC_DEFINE_TEXT(NAME, TYPE, BASE, FIELD, LENGTH, CODED) \
  void NAME::update(CMS* cms) {                                 \
    codeBase(static_cast<BASE*>(this), cms);                    \
    cms->update(FIELD, CODED);                                  \
  }

// Each table row becomes one update definition through the macro for its shape; the header expands
// the same list with its declaring macros.
EMC_SHAPED_MSGS(EMC_DEFINE_HEADER_ONLY, EMC_DEFINE_ONE_VALUE, EMC_DEFINE_TWO_VALUES,
                EMC_DEFINE_OPERATOR, EMC_DEFINE_TEXT)

// ---------------------------------------------------------------------------
// Commands of their own shape.

void EMC_TOOL_ABORT::update(CMS* cms) { EMC_TOOL_CMD_MSG::update(cms); }

// pocket sits at offset 20 but is left out; only tool travels after the base.
void EMC_TOOL_PREPARE::update(CMS* cms) {
  EMC_TOOL_CMD_MSG::update(cms);
  cms->update(tool);
}

// file is coded at kTextCodedLength characters before type, which lies behind it at 280.
void EMC_AXIS_LOAD_COMP::update(CMS* cms) {
  EMC_AXIS_CMD_MSG::update(cms);
  cms->update(file, kTextCodedLength);
  cms->update(type);
}

// Follows declaration order, skipping is_shared, home_absolute_encoder and home_sequence, which
// are not coded.
void EMC_AXIS_SET_HOMING_PARAMS::update(CMS* cms) {
  EMC_AXIS_CMD_MSG::update(cms);
  cms->update(home);
  cms->update(offset);
  cms->update(home_final_vel);
  cms->update(search_vel);
  cms->update(latch_vel);
  cms->update(use_index);
  cms->update(ignore_limits);
  cms->update(home_signal);
  cms->update(volatile_home);
  cms->update(locking_indexer);
  cms->update(high_level_trigger);
}

void EMC_AXIS_SET_GANTRY_PARAMS::update(CMS* cms) {
  EMC_AXIS_CMD_MSG::update(cms);
  cms->update(enable_gantry);
  cms->update(direction_gantry);
  cms->update(ferror_gantry);
}

// end is coded before type although type lies first, at 20.
void EMC_TRAJ_LINEAR_MOVE::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &end);
  cms->update(type);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
  cms->update(feed_mode);
  cms->update(indexrotary);
}

void EMC_TRAJ_CIRCULAR_MOVE::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &end);
  // center and normal are coded by CMS's own update for PM_CARTESIAN, not by PmCartesian_update.
  cms->update(center);
  cms->update(normal);
  cms->update(turn);
  cms->update(type);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
  cms->update(feed_mode);
}

// probe_type, the unsigned char at 184, comes last.
void EMC_TRAJ_PROBE::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &pos);
  cms->update(type);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
  cms->update(probe_type);
}

void EMC_TRAJ_RIGID_TAP::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &pos);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
}

// type, declared first, follows the four points. w1 and w2 follow feed_mode although they lie
// before it.
void EMC_TRAJ_NURBS_MOVE::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &point0);
  EmcPose_update(cms, &point1);
  EmcPose_update(cms, &point2);
  EmcPose_update(cms, &point3);
  cms->update(type);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
  cms->update(feed_mode);
  cms->update(w1);
  cms->update(w2);
}

// length goes after feed_mode though it lies before it. slope, sharpness and theta are left out
// here but are coded for read-ahead segments.
void EMC_TRAJ_CLOTHIOD_MOVE::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  EmcPose_update(cms, &start);
  EmcPose_update(cms, &end);
  cms->update(type);
  cms->update(vel);
  cms->update(ini_maxvel);
  cms->update(acc);
  cms->update(jerk1);
  cms->update(jerk2);
  cms->update(jerk3);
  cms->update(jerk4);
  cms->update(feed_mode);
  cms->update(length);
}

void EMC_TRAJ_READAHEAD_SEGMENT::update(CMS* cms) {
  EMC_TRAJ_CMD_MSG::update(cms);
  // Every one of the EMC_READAHEAD_SEGMENTS segments is coded even when segmentNum is smaller, so
  // the coded length never varies.
  for (int i = 0; i < EMC_READAHEAD_SEGMENTS; ++i) {
    SegmentPara& s = segmentpara[i];
    // end goes before start and line_num before type, the reverse of declaration order.
    EmcPose_update(cms, &s.end);
    EmcPose_update(cms, &s.start);
    cms->update(s.line_num);
    cms->update(s.type);
    cms->update(s.vel);
    cms->update(s.ini_maxvel);
    cms->update(s.acc);
    cms->update(s.jerk1);
    cms->update(s.jerk2);
    cms->update(s.jerk3);
    cms->update(s.jerk4);
    cms->update(s.feed_mode);
    cms->update(s.turn);
    cms->update(s.slope);
    cms->update(s.sharpness);
    cms->update(s.theta);
    cms->update(s.length);
    cms->update(s.m_index);
    cms->update(s.m_start);
    cms->update(s.m_end);
    cms->update(s.m_now);
    // center[i] and normal[i] are coded with segment i, although in memory both arrays follow all
    // ten segments.
    cms->update(center[i]);
    cms->update(normal[i]);
  }
  // segmentNum comes last, after all ten segments.
  cms->update(segmentNum);
}

void EMC_MOTION_SET_AOUT::update(CMS* cms) {
  EMC_MOTION_CMD_MSG::update(cms);
  cms->update(index);
  // Same sequence as EMC_MOTION_SET_DOUT, but start and end are doubles here, so the double
  // overload codes them.
  cms->update(start);
  cms->update(end);
  cms->update(now);
}

void EMC_MOTION_SET_DOUT::update(CMS* cms) {
  EMC_MOTION_CMD_MSG::update(cms);
  cms->update(index);
  cms->update(start);
  cms->update(end);
  cms->update(now);
}

void EMC_TOOL_SET_OFFSET::update(CMS* cms) {
  EMC_TOOL_CMD_MSG::update(cms);
  cms->update(pocket);
  cms->update(toolno);
  EmcPose_update(cms, &offset);
  cms->update(diameter);
  cms->update(frontangle);
  cms->update(backangle);
  cms->update(orientation);
}

void EMC_AUX_INPUT_WAIT::update(CMS* cms) {
  EMC_AUX_CMD_MSG::update(cms);
  cms->update(index);
  cms->update(input_type);
  cms->update(wait_type);
  cms->update(timeout);
}

void EMC_SPINDLE_ON::update(CMS* cms) {
  EMC_SPINDLE_CMD_MSG::update(cms);
  cms->update(speed);
  cms->update(factor);
  cms->update(xoffset);
}

void EMC_SPINDLE_SPEED::update(CMS* cms) {
  EMC_SPINDLE_CMD_MSG::update(cms);
  cms->update(speed);
  cms->update(factor);
  cms->update(xoffset);
}

// No base coder is called: as with table classes on RCS_CMD_MSG, no header field is coded.
void EMC_M_USER_COMMAND::update(CMS* cms) {
  cms->update(index);
  cms->update(o_number);
  cms->update(p_number);
  cms->update(q_number);
  cms->update(r_number);
  cms->update(s_number);
  cms->update(t_number);
}

void EMC_EXEC_PLUGIN_CALL::update(CMS* cms) {
  EMC_CMD_MSG::update(cms);
  cms->update(len);
  // All 900 bytes of call are coded; len travels alongside and does not limit the count.
  cms->update(call, sizeof call);
}

void EMC_IO_PLUGIN_CALL::update(CMS* cms) {
  EMC_CMD_MSG::update(cms);
  cms->update(len);
  cms->update(call, sizeof call);
}

// ---------------------------------------------------------------------------
// Format functions.

int emcFormat(NMLTYPE type, void* buffer, CMS* cms) {
  // Unknown types fall to default and return 0 with nothing coded.
  switch (type) {
// One case per dispatched message row, casting buffer to the row's class and calling its update.
#define EMC_FORMAT_CASE(NAME, TYPE, ...) \
  case NAME##_TYPE: static_cast<NAME*>(buffer)->update(cms); break;
    EMC_DISPATCHED_MSGS(EMC_FORMAT_CASE)
#undef EMC_FORMAT_CASE
    default: return 0;
  }
  // The controller codes 3014 a second time as its circle look-alike (both
  // hold one double at 24): the value travels twice, the second one stays.
  if (type == EMC_TRAJ_SET_CORNER_VEL_COEFFICIENT_TYPE)
    static_cast<EMC_TRAJ_SET_CIRCLE_VEL_COEFFICIENT*>(buffer)->update(cms);
  return 1;
}

int nmlErrorFormat(NMLTYPE type, void* buffer, CMS* cms) {
  switch (type) {
    // Each case returns at once after its single coder, so no error-channel message is coded
    // twice.
    case NML_ERROR_TYPE: static_cast<NML_ERROR*>(buffer)->update(cms); return 1;
    case NML_TEXT_TYPE: static_cast<NML_TEXT*>(buffer)->update(cms); return 1;
    case NML_DISPLAY_TYPE: static_cast<NML_DISPLAY*>(buffer)->update(cms); return 1;
    case EMC_OPERATOR_ERROR_TYPE: static_cast<EMC_OPERATOR_ERROR*>(buffer)->update(cms); return 1;
    case EMC_OPERATOR_TEXT_TYPE: static_cast<EMC_OPERATOR_TEXT*>(buffer)->update(cms); return 1;
    case EMC_OPERATOR_DISPLAY_TYPE:
      static_cast<EMC_OPERATOR_DISPLAY*>(buffer)->update(cms);
      return 1;
    default: return 0;
  }
}
