// The link's state, its channels with retry, status and error reading, INI
// settings and unit conversion. The send functions are in send.cc.
#include "link/shcom.hh"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ini/inifile.hh"
#include "link/command_slot.hh"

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
int jogPol[kAxes] GUARDED_BY(linkMutex());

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

Mutex& linkMutex() {
  static Mutex m;
  return m;
}

int jogPolarity(int axis) {
  LinkLock lock;
  return jogPolarityLocked(axis);
}

int jogPolarityLocked(int axis) {
  if (axis < 0 || axis >= kAxes) return -1;
  return jogPol[axis];
}

// ---------------------------------------------------------------------------
// Channels

namespace {

// What emcStatus points to while a status record is attached.
EMC_STAT statusRecord GUARDED_BY(linkMutex());

// Whether the newest message the status channel showed was something other
// than a whole record.
bool statusUnsound GUARDED_BY(statusMutex()) = false;
// Refreshes begun (changed under the status lock) and the last one's result.
std::atomic<unsigned long> refreshesBegun{0};
int lastRefresh GUARDED_BY(statusMutex()) = -1;

// One opener at a time; see Locking.
Mutex& openMutex() {
  static Mutex m;
  return m;
}

// The channel's buffer was removed, or another segment put in its place,
// since the channel was opened: the controller started anew.
bool bufferReplaced(NML& channel) { return channel.replaced() != 0; }

// The buffer's server (the controller) is attached and alive.
bool served(NML& channel) { return channel.server_alive() != 0; }

// The message in the channel's area is a whole status record.
bool wholeRecord(NML& channel) {
  const NMLmsg* msg = channel.get_address();
  return msg->type == EMC_STAT_TYPE && msg->size == static_cast<long>(sizeof(EMC_STAT));
}

// A status channel worth keeping: valid, its buffer can carry a whole
// status record, and holds one now. A buffer configured too small is a
// mistake in the NML file, said where the NML library's diagnostics go
// (and tried again like an empty buffer).
bool holdsRecord(RCS_STAT_CHANNEL& channel) {
  if (!channel.valid()) return false;
  const size_t largest = channel.max_message_size();
  if (largest < sizeof(EMC_STAT)) {
    rcs_print(
        "nml: buffer emcStatus carries messages of at most %zu bytes, a status record has %zu: not "
        "used\n",
        largest, sizeof(EMC_STAT));
    return false;
  }
  return channel.peek() == EMC_STAT_TYPE && wholeRecord(channel);
}

// The refresh proper.
int refreshStatus() REQUIRES(statusMutex()) {
  RCS_STAT_CHANNEL* channel = statusChannelLocked();
  // No replaced() check here: a stat() per refresh; checkStatus and
  // tryNml look.
  if (channel == nullptr || !channel->valid()) return -1;
  NMLTYPE type = channel->peek();
  if (type == 0) return statusUnsound ? -1 : 0;
  if (type == EMC_STAT_TYPE && wholeRecord(*channel)) {
    LinkLock lock;
    if (emcStatus == nullptr) return -1;
    std::memcpy(static_cast<void*>(emcStatus), channel->get_address(), sizeof(EMC_STAT));
    statusUnsound = false;
    return 0;
  }
  // Another type, or a short message: the record keeps the last whole one.
  if (type > 0) statusUnsound = true;
  return -1;
}

}  // namespace

Mutex& statusMutex() {
  static Mutex m;
  return m;
}

Mutex& errorMutex() {
  static Mutex m;
  return m;
}

// emcStatusBuffer and emcErrorBuffer change only while both their own lock
// and the link lock are held, so their own lock alone keeps them still; the
// analysis cannot say "either of two locks", hence off for these two reads.
RCS_STAT_CHANNEL* statusChannelLocked() NO_THREAD_SAFETY_ANALYSIS { return emcStatusBuffer; }
NML* errorChannelLocked() NO_THREAD_SAFETY_ANALYSIS { return emcErrorBuffer; }

int emcTaskNmlGet() {
  MutexLock opening(&openMutex());
  std::string file;
  RCS_CMD_CHANNEL* command;
  RCS_STAT_CHANNEL* status;
  {
    LinkLock lock;
    file = emc_nmlfile;
    command = emcCommandBuffer;
    status = emcStatusBuffer;
  }
  // Channels are made, and looked at, outside the link lock: a constructor
  // and a peek take the buffer's lock. Only openers delete channels, one at
  // a time, so `command` and `status` stay alive here.
  int result = 0;
  if (command == nullptr || bufferReplaced(*command)) {
    auto* fresh = new RCS_CMD_CHANNEL(emcFormat, "emcCommand", "xemc", file.c_str(), 0);
    if (fresh->valid()) {
      {
        LinkLock lock;
        emcCommandBuffer = fresh;
      }
      retireCommandChannel(command);
      command = fresh;
    } else {
      delete fresh;
      result = -1;
    }
  }
  if (result == 0 && !served(*command)) result = -1;

  if (status == nullptr || bufferReplaced(*status)) {
    auto* fresh = new RCS_STAT_CHANNEL(emcFormat, "emcStatus", "xemc", file.c_str(), 0);
    if (!holdsRecord(*fresh)) {
      delete fresh;
      return -1;
    }
    {
      StatusLock reading;
      LinkLock lock;
      emcStatusBuffer = fresh;
      std::memcpy(static_cast<void*>(&statusRecord), fresh->get_address(), sizeof statusRecord);
      emcStatus = &statusRecord;
      statusUnsound = false;
    }
    delete status;  // its readers hold the status lock: none now
    status = fresh;
  }
  if (!served(*status)) result = -1;
  return result;
}

int emcErrorNmlGet() {
  MutexLock opening(&openMutex());
  std::string file;
  NML* error;
  {
    LinkLock lock;
    file = emc_nmlfile;
    error = emcErrorBuffer;
  }
  if (error != nullptr && !bufferReplaced(*error)) return served(*error) ? 0 : -1;
  auto* fresh = new NML(nmlErrorFormat, "emcError", "xemc", file.c_str(), 0, 0);
  if (!fresh->valid()) {
    delete fresh;
    return -1;
  }
  {
    ErrorLock reading;
    LinkLock lock;
    emcErrorBuffer = fresh;
  }
  delete error;  // its readers hold the error lock: none now
  return served(*fresh) ? 0 : -1;
}

namespace {

// One connection attempt with retry (tryNml's work).
int connectWithRetry(double retry_time, double retry_interval) {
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

// Who is connecting. A caller that finds an attempt under way waits for it
// (its sleeps included) and takes its result: 15 clients' Th_init against a
// controller that is down then cost one retry budget, not fifteen in a row.
struct Connecting {
  Mutex mutex;
  std::condition_variable done;
  bool busy GUARDED_BY(mutex) = false;
  unsigned long finished GUARDED_BY(mutex) = 0;  // attempts finished
  int result GUARDED_BY(mutex) = -1;             // the last one's
  int waiting GUARDED_BY(mutex) = 0;
};
Connecting& connecting() {
  static Connecting c;
  return c;
}

}  // namespace

int tryNml(double retry_time, double retry_interval) {
  Connecting& c = connecting();
  MutexLock lock(&c.mutex);
  if (c.busy) {
    const unsigned long before = c.finished;
    ++c.waiting;
    while (c.finished == before) lock.wait(c.done);
    --c.waiting;
    return c.result;
  }
  c.busy = true;
  lock.unlock();
  int result = -1;
  try {
    result = connectWithRetry(retry_time, retry_interval);
  } catch (...) {
    lock.lock();
    c.busy = false;
    c.result = -1;
    ++c.finished;
    c.done.notify_all();
    throw;
  }
  lock.lock();
  c.busy = false;
  c.result = result;
  ++c.finished;
  c.done.notify_all();
  return result;
}

int tryNmlWaiting() {
  Connecting& c = connecting();
  MutexLock lock(&c.mutex);
  return c.waiting;
}

int updateStatus() {
  const unsigned long arrived = refreshesBegun.load(std::memory_order_acquire);
  StatusLock reading;
  // A refresh begun after this call came, and finished while it waited,
  // read the buffer no earlier than this one would: its result stands for
  // both, and a buffer stuck behind a dead controller is waited for once,
  // not once per caller in turn.
  if (refreshesBegun.load(std::memory_order_relaxed) != arrived) return lastRefresh;
  refreshesBegun.store(arrived + 1, std::memory_order_release);
  lastRefresh = refreshStatus();
  return lastRefresh;
}

int updateError() {
  ErrorLock lock;
  return updateErrorLocked();
}

int updateErrorLocked() {
  NML* channel = errorChannelLocked();
  if (channel == nullptr || !channel->valid()) return -1;
  NMLTYPE type = channel->read();
  if (type == 0 || type == -1) return type;
  NMLmsg* msg = channel->get_address();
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
  if (emcStatus == nullptr) return 0;
  // The pointer cannot change, nor the channel go, while the link lock is held.
  return emcStatusBuffer != nullptr && bufferReplaced(*emcStatusBuffer) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// INI settings and unit conversion

namespace {

// What an INI file asks of the link, read before the link lock is taken.
struct IniSettings {
  int debug = 0;
  bool hasNmlFile = false;
  char nmlFile[sizeof emc_nmlfile] = {};
  int polarity[kAxes];
  LINEAR_UNIT_CONVERSION linear = LINEAR_UNIT_CONVERSION(0);  // 0: keep
  ANGULAR_UNIT_CONVERSION angular = ANGULAR_UNIT_CONVERSION(0);
};

bool readIniSettings(const char* filename, IniSettings* out) {
  IniFile ini;
  if (!ini.Open(filename)) {
    ini.Close();
    return false;
  }

  const char* value = ini.Find("DEBUG", "EMC");
  if (value == nullptr || !parseInt(value, 0, &out->debug)) out->debug = 0;

  // A cut path would name another file: a path too long is not taken.
  value = ini.Find("NML_FILE", "EMC");
  if (value != nullptr && std::strlen(value) <= sizeof emc_nmlfile - 1) {
    std::memcpy(out->nmlFile, value, std::strlen(value));
    out->hasNmlFile = true;
  }

  for (int n = 0; n < kAxes; n++) {
    char section[16];
    std::snprintf(section, sizeof section, "AXIS_%d", n);
    out->polarity[n] = 1;
    value = ini.Find("JOGGING_POLARITY", section);
    int polarity;
    if (value != nullptr && parseInt(value, 10, &polarity) && polarity == 0) out->polarity[n] = 0;
  }

  value = ini.Find("LINEAR_UNITS", "DISPLAY");
  if (value != nullptr) {
    if (std::strcmp(value, "AUTO") == 0) out->linear = LINEAR_UNITS_AUTO;
    else if (std::strcmp(value, "INCH") == 0) out->linear = LINEAR_UNITS_INCH;
    else if (std::strcmp(value, "MM") == 0) out->linear = LINEAR_UNITS_MM;
    else if (std::strcmp(value, "CM") == 0) out->linear = LINEAR_UNITS_CM;
  }
  value = ini.Find("ANGULAR_UNITS", "DISPLAY");
  if (value != nullptr) {
    if (std::strcmp(value, "AUTO") == 0) out->angular = ANGULAR_UNITS_AUTO;
    else if (std::strcmp(value, "DEG") == 0) out->angular = ANGULAR_UNITS_DEG;
    else if (std::strcmp(value, "RAD") == 0) out->angular = ANGULAR_UNITS_RAD;
    else if (std::strcmp(value, "GRAD") == 0) out->angular = ANGULAR_UNITS_GRAD;
  }

  ini.Close();
  return true;
}

}  // namespace

int iniLoad(const char* filename) {
  // The file is read before the lock is taken: E-stop and status must not
  // wait for a client's file.
  IniSettings s;
  if (filename == nullptr || !readIniSettings(filename, &s)) return -1;
  LinkLock lock;
  emc_debug = s.debug;
  if (s.hasNmlFile) std::memcpy(emc_nmlfile, s.nmlFile, sizeof emc_nmlfile);
  for (int n = 0; n < kAxes; n++) jogPol[n] = s.polarity[n];
  if (s.linear != 0) linearUnitConversion = s.linear;
  if (s.angular != 0) angularUnitConversion = s.angular;
  return 0;
}

double convertLinearUnits(double u) {
  LinkLock lock;
  if (emcStatus == nullptr) return u;
  constexpr double kInchPerMm = 0.03937007874015748;
  constexpr double kCmPerMm = 0.1;
  double mm = u / emcStatus->motion.traj.linearUnits;
  switch (linearUnitConversion) {
    case LINEAR_UNITS_MM: return mm;
    case LINEAR_UNITS_INCH: return mm * kInchPerMm;
    case LINEAR_UNITS_CM: return mm * kCmPerMm;
    case LINEAR_UNITS_AUTO:
      switch (enumValue(emcStatus->task.programUnits)) {
        case CANON_UNITS_INCHES: return mm * kInchPerMm;
        case CANON_UNITS_MM: return mm;
        case CANON_UNITS_CM: return mm * kCmPerMm;
        default: return u;
      }
    default: return u;
  }
}

double convertAngularUnits(double u) { return u; }
