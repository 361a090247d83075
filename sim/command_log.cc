/*
 * Builds the single log line for a command message. A switch over the message type, with cases
 * generated from the message list macros, records the class name and appends each field through
 * `put` overloads, which all format via `appendField`. Written and plugin classes have no named
 * fields, so their values come from the message's own coder through `ValueRecorder`. After the
 * switch, the two spindle commands have their output replaced with a fixed set of named spindle
 * fields.
 */
#include "sim/command_log.hh"

#include <type_traits>

#include "nml/field_visitor.hh"
#include "sim/fields.hh"

namespace {

// Unchecked downcast. It is only called inside the case for `M`'s own type code, so `cmd` really
// is an `M` there.
template <class M>
const M& as(const RCS_CMD_MSG& cmd) {
  return static_cast<const M&>(cmd);
}

void put(std::string* out, const char* name, double v) { appendField(out, name, v); }
void put(std::string* out, const char* name, int v) { appendField(out, name, v); }
// A bool prints as the int 1 or 0.
void put(std::string* out, const char* name, bool v) { appendField(out, name, v ? 1 : 0); }
// Widened to int so the byte prints as a number, not as a character.
void put(std::string* out, const char* name, unsigned char v) {
  appendField(out, name, static_cast<int>(v));
}
// `enable_if` keeps this template to enum types, so it never competes with the overloads above; an
// enum prints as its int value.
template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
void put(std::string* out, const char* name, E v) {
  appendField(out, name, static_cast<int>(v));
}
// Nine pose components follow one name, joined by commas. For x=1 and the rest 0 this gives "
// p=1,0,0,0,0,0,0,0,0". Each value is formatted under an empty name, and `substr(2)` drops the
// leading " =".
void put(std::string* out, const char* name, const EmcPose& p) {
  const double v[] = {p.tran.x, p.tran.y, p.tran.z, p.a, p.b, p.c, p.u, p.v, p.w};
  std::string list;
  for (double d : v) {
    std::string one;
    appendField(&one, "", d);  // " =<value>"
    list += (list.empty() ? "" : ",") + one.substr(2);
  }
  *out += ' ';
  *out += name;
  *out += '=';
  *out += list;
}

// Only classes derived from `EMC_AXIS_CMD_MSG` print `axis`. `if constexpr` lets classes without
// an `axis` member still compile.
template <class M>
void putAxis(std::string* out, const M& m) {
  if constexpr (std::is_base_of_v<EMC_AXIS_CMD_MSG, M>) put(out, "axis", m.axis);
}

// Collects the values a message's coder hands over, for classes whose
// fields are not named above.
class ValueRecorder : public CmsFieldVisitor {
 public:
  // Every value recorded so far, comma-joined in the order the coder visits them.
  std::string values;

 private:
  // A char field is one quoted text of at most `count` bytes. Any other kind gives one value per
  // element, found at `element_size` strides; a double array of count 3 adds three values.
  void visit(const CmsField& f) override {
    const char* p = static_cast<const char*>(f.data);
    if (f.kind == CmsField::kChar) {
      add(quoteText(p, f.count));
      return;
    }
    for (unsigned i = 0; i < f.count; ++i) addValue(f.kind, p + i * f.element_size);
  }
  void addValue(CmsField::Kind kind, const void* v) {
    switch (kind) {
      case CmsField::kBool: add(*static_cast<const bool*>(v) ? "1" : "0"); break;
      case CmsField::kUchar: add(std::to_string(*static_cast<const unsigned char*>(v))); break;
      case CmsField::kInt: add(std::to_string(*static_cast<const int*>(v))); break;
      case CmsField::kUint: add(std::to_string(*static_cast<const unsigned int*>(v))); break;
      case CmsField::kDouble: add(number(*static_cast<const double*>(v))); break;
      // A cartesian adds three values, x, y and z, not a single one.
      case CmsField::kCartesian: {
        const PM_CARTESIAN& c = *static_cast<const PM_CARTESIAN*>(v);
        add(number(c.x));
        add(number(c.y));
        add(number(c.z));
        break;
      }
      case CmsField::kChar: break;  // a text is one value (visit)
    }
  }
  // Same shortest form as `appendField`, with the " =" prefix stripped.
  static std::string number(double d) {
    std::string one;
    appendField(&one, "", d);
    return one.substr(2);
  }
  // A comma goes before every value except the first.
  void add(const std::string& v) { values += (values.empty() ? "" : ",") + v; }
};

template <class M>
void putSpindle(std::string* out, const M& m) {
  put(out, "speed", m.speed);
  put(out, "factor", m.factor);
  put(out, "xoffset", m.xoffset);
}

// Nothing is appended when `emcFormat` fails or records no values, so the line ends at its serial.
void putCoded(std::string* out, const RCS_CMD_MSG& cmd) {
  ValueRecorder rec;
  // The coder only reads the fields when encoding; the message is not changed.
  if (emcFormat(cmd.type, const_cast<RCS_CMD_MSG*>(&cmd), &rec) && !rec.values.empty())
    *out += " coded=" + rec.values;
}

}  // namespace

// A type with no case keeps the name "UNKNOWN" and no fields.
std::string describeCommand(const RCS_CMD_MSG& cmd) {
  const char* name = "UNKNOWN";
  std::string fields;
  switch (cmd.type) {
// Header-only classes print at most their axis.
#define HEADER_ONLY(NAME, TYPE, BASE) \
  case NAME##_TYPE:                   \
    name = #NAME;                     \
    putAxis(&fields, as<NAME>(cmd));  \
    break;
#define ONE_VALUE(NAME, TYPE, BASE, FIELD_TYPE, FIELD) \
  case NAME##_TYPE:                                    \
    name = #NAME;                                      \
    putAxis(&fields, as<NAME>(cmd));                   \
    put(&fields, #FIELD, as<NAME>(cmd).FIELD);         \
    break;
// Size and offset arguments are ignored; the two fields are read by member name.
#define TWO_VALUES(NAME, TYPE, BASE, SIZE, T1, F1, O1, T2, F2, O2) \
  case NAME##_TYPE:                                                \
    name = #NAME;                                                  \
    putAxis(&fields, as<NAME>(cmd));                               \
    put(&fields, #F1, as<NAME>(cmd).F1);                           \
    put(&fields, #F2, as<NAME>(cmd).F2);                           \
    break;
// The text length is the size of the member array, so a text that fills it without a zero byte is
// cut there.
#define OPERATOR(NAME, TYPE, FIELD)                                                \
  case NAME##_TYPE:                                                                \
    name = #NAME;                                                                  \
    put(&fields, "id", as<NAME>(cmd).id);                                          \
    appendText(&fields, #FIELD, as<NAME>(cmd).FIELD, sizeof(as<NAME>(cmd).FIELD)); \
    break;
#define TEXT(NAME, TYPE, BASE, FIELD, LENGTH, CODED)          \
  case NAME##_TYPE:                                           \
    name = #NAME;                                             \
    putAxis(&fields, as<NAME>(cmd));                          \
    appendText(&fields, #FIELD, as<NAME>(cmd).FIELD, LENGTH); \
    break;
#define WRITTEN(NAME, TYPE) \
  case NAME##_TYPE:         \
    name = #NAME;           \
    putCoded(&fields, cmd); \
    break;
    // Each list expands into case labels. A type listed twice would be a duplicate case and fail
    // to compile.
    EMC_SHAPED_MSGS(HEADER_ONLY, ONE_VALUE, TWO_VALUES, OPERATOR, TEXT)
    EMC_WRITTEN_MSGS(WRITTEN)
    EMC_PLUGIN_MSGS(WRITTEN)
#undef HEADER_ONLY
#undef ONE_VALUE
#undef TWO_VALUES
#undef OPERATOR
#undef TEXT
#undef WRITTEN
  }
  // The spindle commands the machine acts on print by name.
  if (cmd.type == EMC_SPINDLE_ON_TYPE) {
    // Drops whatever the switch case appended for this type, leaving only speed, factor and
    // xoffset.
    fields.clear();
    putSpindle(&fields, as<EMC_SPINDLE_ON>(cmd));
  } else if (cmd.type == EMC_SPINDLE_SPEED_TYPE) {
    fields.clear();
    putSpindle(&fields, as<EMC_SPINDLE_SPEED>(cmd));
  }
  // `fields` already starts with its own space, so none is added here. An empty `fields` ends the
  // line at the serial.
  return std::to_string(cmd.type) + " " + name + " serial=" + std::to_string(cmd.serial_number) +
         fields;
}
