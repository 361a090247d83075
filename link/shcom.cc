// The link's state, its channels with retry, status and error reading, INI
// settings and unit conversion. The send functions are in send.cc.
#include "link/shcom.hh"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ini/inifile.hh"

RCS_CMD_CHANNEL* emcCommandBuffer = nullptr;
RCS_STAT_CHANNEL* emcStatusBuffer = nullptr;
EMC_STAT* emcStatus = nullptr;
NML* emcErrorBuffer = nullptr;
std::atomic<int> emcCommandSerialNumber{0};

char error_string[256];
char operator_text_string[256];
char operator_display_string[256];

LINEAR_UNIT_CONVERSION linearUnitConversion = LINEAR_UNIT_CONVERSION(0);
ANGULAR_UNIT_CONVERSION angularUnitConversion = ANGULAR_UNIT_CONVERSION(0);

namespace {

constexpr int kAxes = 9;
// Until an INI file says otherwise every axis inverts its jog speeds.
int jogPol[kAxes];


// Held by tryNml for its whole run, sleeps included; never taken under the
// link lock, so no order problem.
std::mutex& connectMutex() {
  static std::mutex m;
  return m;
}

// Copies at most `max` characters of `src` (stopping at its zero) into `dst`
// and zeroes every byte after them, so nothing of an earlier, longer text is
// left behind.
void storeText(char (&dst)[256], const char* src, size_t max) {
  size_t n = strnlen(src, max);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, sizeof dst - n);
}

// The whole text as a 32-bit integer the way scanf's %i (base 0) or %d
// (base 10) starts reading it: leading blanks, a sign, digits; what follows
// the digits is ignored. False when no digits come first or the number does
// not fit 32 bits.
bool parseInt(const char* text, int base, int* out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, base);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

std::recursive_mutex& linkMutex() {
  static std::recursive_mutex m;
  return m;
}

int jogPolarity(int axis) {
  LinkLock lock;
  if (axis < 0 || axis >= kAxes) return -1;
  return jogPol[axis];
}

// ---------------------------------------------------------------------------
// Channels

int emcTaskNmlGet() {
  LinkLock lock;
  int result = 0;
  if (emcCommandBuffer == nullptr) {
    emcCommandBuffer = new RCS_CMD_CHANNEL(emcFormat, "emcCommand", "xemc", emc_nmlfile, 0);
    if (!emcCommandBuffer->valid()) {
      delete emcCommandBuffer;
      emcCommandBuffer = nullptr;
      result = -1;
    }
  }
  if (emcStatusBuffer == nullptr) {
    emcStatusBuffer = new RCS_STAT_CHANNEL(emcFormat, "emcStatus", "xemc", emc_nmlfile, 0);
    if (emcStatusBuffer->valid() && emcStatusBuffer->peek() == EMC_STAT_TYPE) {
      emcStatus = static_cast<EMC_STAT*>(emcStatusBuffer->get_address());
      return result;
    }
    delete emcStatusBuffer;
    emcStatusBuffer = nullptr;
    emcStatus = nullptr;
    return -1;
  }
  return result;
}

int emcErrorNmlGet() {
  LinkLock lock;
  if (emcErrorBuffer != nullptr) return 0;
  emcErrorBuffer = new NML(nmlErrorFormat, "emcError", "xemc", emc_nmlfile, 0, 0);
  if (emcErrorBuffer->valid()) return 0;
  delete emcErrorBuffer;
  emcErrorBuffer = nullptr;
  return -1;
}

int tryNml(double retry_time, double retry_interval) {
  std::lock_guard<std::mutex> connecting(connectMutex());
  bool quiet;
  {
    LinkLock lock;
    quiet = (emc_debug & EMC_DEBUG_NML) == 0;
    if (quiet) set_rcs_print_destination(RCS_PRINT_TO_NULL);
  }
  auto setPrint = [quiet](RCS_PRINT_DESTINATION_TYPE destination) {
    if (!quiet) return;
    LinkLock lock;
    set_rcs_print_destination(destination);
  };
  // At least one try; after each failed one a sleep, outside the link lock.
  auto phase = [&](int (*open)()) {
    double budget = retry_time;
    for (;;) {
      if (open() == 0) return true;
      esleep(retry_interval);
      budget -= retry_interval;
      if (!(budget > 0.0)) return false;
    }
  };

  if (!phase(emcTaskNmlGet)) {
    setPrint(RCS_PRINT_TO_STDOUT);
    return -1;
  }
  setPrint(RCS_PRINT_TO_STDOUT);
  setPrint(RCS_PRINT_TO_NULL);
  bool ok = phase(emcErrorNmlGet);
  setPrint(RCS_PRINT_TO_STDOUT);
  return ok ? 0 : -1;
}

int updateStatus() {
  LinkLock lock;
  if (emcStatus == nullptr || emcStatusBuffer == nullptr || !emcStatusBuffer->valid()) return -1;
  NMLTYPE type = emcStatusBuffer->peek();
  return (type == 0 || type == EMC_STAT_TYPE) ? 0 : -1;
}

int updateError() {
  LinkLock lock;
  if (emcErrorBuffer == nullptr || !emcErrorBuffer->valid()) return -1;
  NMLTYPE type = emcErrorBuffer->read();
  if (type == 0 || type == -1) return type;
  NMLmsg* msg = emcErrorBuffer->get_address();
  switch (type) {
    case NML_ERROR_TYPE:
      storeText(error_string, static_cast<NML_ERROR*>(msg)->error, 255);
      return 0;
    case NML_TEXT_TYPE:
      storeText(operator_text_string, static_cast<NML_TEXT*>(msg)->text, 255);
      return 0;
    case NML_DISPLAY_TYPE:
      storeText(operator_display_string, static_cast<NML_DISPLAY*>(msg)->display, 255);
      return 0;
    case EMC_OPERATOR_ERROR_TYPE:
      storeText(error_string, static_cast<EMC_OPERATOR_ERROR*>(msg)->error, 254);
      return 0;
    case EMC_OPERATOR_TEXT_TYPE:
      storeText(operator_text_string, static_cast<EMC_OPERATOR_TEXT*>(msg)->text, 254);
      return 0;
    case EMC_OPERATOR_DISPLAY_TYPE:
      storeText(operator_display_string, static_cast<EMC_OPERATOR_DISPLAY*>(msg)->display, 254);
      return 0;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "unrecognized error %d", type);
      storeText(error_string, text, 255);
      return -1;
    }
  }
}

int checkStatus() {
  LinkLock lock;
  return emcStatus != nullptr ? 1 : 0;
}

// ---------------------------------------------------------------------------
// INI settings and unit conversion

int iniLoad(const char* filename) {
  LinkLock lock;
  IniFile ini;
  if (!ini.Open(filename)) {
    ini.Close();
    return -1;
  }

  const char* value = ini.Find("DEBUG", "EMC");
  int debug = 0;
  if (value == nullptr || !parseInt(value, 0, &debug)) debug = 0;
  emc_debug = debug;

  // A cut path would name another file: a path too long is not taken.
  value = ini.Find("NML_FILE", "EMC");
  if (value != nullptr && std::strlen(value) <= sizeof emc_nmlfile - 1) {
    std::memset(emc_nmlfile, 0, sizeof emc_nmlfile);
    std::memcpy(emc_nmlfile, value, std::strlen(value));
  }

  for (int n = 0; n < kAxes; n++) {
    char section[16];
    std::snprintf(section, sizeof section, "AXIS_%d", n);
    jogPol[n] = 1;
    value = ini.Find("JOGGING_POLARITY", section);
    int polarity;
    if (value != nullptr && parseInt(value, 10, &polarity) && polarity == 0) jogPol[n] = 0;
  }

  value = ini.Find("LINEAR_UNITS", "DISPLAY");
  if (value != nullptr) {
    if (std::strcmp(value, "AUTO") == 0) linearUnitConversion = LINEAR_UNITS_AUTO;
    else if (std::strcmp(value, "INCH") == 0) linearUnitConversion = LINEAR_UNITS_INCH;
    else if (std::strcmp(value, "MM") == 0) linearUnitConversion = LINEAR_UNITS_MM;
    else if (std::strcmp(value, "CM") == 0) linearUnitConversion = LINEAR_UNITS_CM;
  }
  value = ini.Find("ANGULAR_UNITS", "DISPLAY");
  if (value != nullptr) {
    if (std::strcmp(value, "AUTO") == 0) angularUnitConversion = ANGULAR_UNITS_AUTO;
    else if (std::strcmp(value, "DEG") == 0) angularUnitConversion = ANGULAR_UNITS_DEG;
    else if (std::strcmp(value, "RAD") == 0) angularUnitConversion = ANGULAR_UNITS_RAD;
    else if (std::strcmp(value, "GRAD") == 0) angularUnitConversion = ANGULAR_UNITS_GRAD;
  }

  ini.Close();
  return 0;
}

double convertLinearUnits(double u) {
  LinkLock lock;
  if (emcStatus == nullptr) return u;
  constexpr double kInchPerMm = 0.03937007874015748;
  constexpr double kCmPerMm = 0.1;
  double mm = u / emcStatus->motion.traj.linearUnits;
  switch (linearUnitConversion) {
    case LINEAR_UNITS_MM:
      return mm;
    case LINEAR_UNITS_INCH:
      return mm * kInchPerMm;
    case LINEAR_UNITS_CM:
      return mm * kCmPerMm;
    case LINEAR_UNITS_AUTO:
      switch (enumValue(emcStatus->task.programUnits)) {
        case 1: return mm * kInchPerMm;
        case 2: return mm;
        case 3: return mm * kCmPerMm;
        default: return u;
      }
    default:
      return u;
  }
}

double convertAngularUnits(double u) { return u; }
