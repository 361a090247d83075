#include "sim/simulator.hh"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/clock.hh"
#include "base/number.hh"
#include "nml/config.hh"
#include "rtapi/rtapi.hh"
#include "sim/command_log.hh"

namespace {

// The control socket is served between cycles, and answers within 100 ms
// also while a peer holds a buffer's lock: a buffer call of the cycle waits
// at most kLockWaitMs for it, and the commands taken in one cycle stop
// after kCommandsNs (each may add an error write).
constexpr long kLockWaitMs = 10;
constexpr long long kCommandsNs = 20000000LL;

// Copies `text` into a fixed text field: at most size-1 characters and a zero.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

size_t statusRecordSize(int type) {
  switch (type) {
    case EMC_STAT_TYPE: return sizeof(EMC_STAT);
    case EMC_TASK_STAT_TYPE: return sizeof(EMC_TASK_STAT);
    case EMC_MOTION_STAT_TYPE: return sizeof(EMC_MOTION_STAT);
    case EMC_TRAJ_STAT_TYPE: return sizeof(EMC_TRAJ_STAT);
    case EMC_AXIS_STAT_TYPE: return sizeof(EMC_AXIS_STAT);
    case EMC_SPINDLE_STAT_TYPE: return sizeof(EMC_SPINDLE_STAT);
    case EMC_IO_STAT_TYPE: return sizeof(EMC_IO_STAT);
    case EMC_TOOL_STAT_TYPE: return sizeof(EMC_TOOL_STAT);
    case EMC_COOLANT_STAT_TYPE: return sizeof(EMC_COOLANT_STAT);
    case EMC_AUX_STAT_TYPE: return sizeof(EMC_AUX_STAT);
    case EMC_LUBE_STAT_TYPE: return sizeof(EMC_LUBE_STAT);
    default: return sizeof(RCS_STAT_MSG);
  }
}

std::string onOff(const std::string& rest, bool* flag) {
  if (rest != "on" && rest != "off") return "error expected on or off";
  *flag = rest == "on";
  return "ok";
}

}  // namespace

FailureEpisode::~FailureEpisode() {
  if (failures_ > 0)
    std::fprintf(stderr, "controller-sim: %s still failing at the end, %lld failures\n", what_,
                 failures_);
}

void FailureEpisode::failed() {
  if (failures_++ == 0) std::fprintf(stderr, "controller-sim: %s failed\n", what_);
}

void FailureEpisode::worked() {
  if (failures_ > 0)
    std::fprintf(stderr, "controller-sim: %s works again after %lld failures\n", what_, failures_);
  failures_ = 0;
}

Simulator::~Simulator() {
  if (held_) held_->release_held_lock();
  command_.reset();
  status_.reset();
  error_.reset();
  if (shmem_ >= 0) rtapi_shmem_delete(shmem_, module_);
  if (module_ >= 0) rtapi_exit(module_);
  if (log_) std::fclose(log_);
}

bool Simulator::prepare() {
  if (!opt_.log.empty()) {
    log_ = std::fopen(opt_.log.c_str(), "w");
    if (!log_) {
      std::fprintf(stderr, "controller-sim: cannot write %s: %s\n", opt_.log.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  std::string error;
  if (opt_.control && !server_.listen(*opt_.control, &error)) {
    std::fprintf(stderr, "controller-sim: %s\n", error.c_str());
    return false;
  }
  return true;
}

void Simulator::delayStart() {
  long long until = monotonicNs() + static_cast<long long>(opt_.start_delay * 1e9);
  while (!stopped() && monotonicNs() < until) {
    server_.serveUntil(std::min(until, monotonicNs() + 50000000LL),
                       [this](const std::string& line) { return control(line); });
  }
}

bool Simulator::open() {
  const char* file = opt_.nml.c_str();
  const char* process = opt_.process.c_str();
  // One line per failure: a file that cannot be read is said once here,
  // not by each channel, and the channels are opened only while the ones
  // before them are valid. An invalid channel has said why, naming its
  // buffer and the file (main sends those lines to standard error).
  std::string text, why;
  if (!nmlReadConfig(file, &text, &why)) {
    std::fprintf(stderr, "controller-sim: cannot read NML file %s: %s\n", file, why.c_str());
    return false;
  }
  command_ = std::make_unique<RCS_CMD_CHANNEL>(emcFormat, "emcCommand", process, file);
  if (!command_->valid()) return false;
  status_ = std::make_unique<RCS_STAT_CHANNEL>(emcFormat, "emcStatus", process, file);
  if (!status_->valid()) return false;
  error_ = std::make_unique<NML>(nmlErrorFormat, "emcError", process, file);
  if (!error_->valid()) return false;
  for (NML* channel :
       {static_cast<NML*>(command_.get()), static_cast<NML*>(status_.get()), error_.get()})
    channel->set_lock_wait(kLockWaitMs);
  module_ = rtapi_init("controller-sim");
  if (module_ < 0) {
    std::fprintf(stderr, "controller-sim: rtapi_init failed (%d)\n", module_);
    return false;
  }
  shmem_ = rtapi_shmem_new(static_cast<int>(opt_.rtapi_key), module_,
                           static_cast<unsigned long>(opt_.rtapi_size));
  void* address = nullptr;
  if (shmem_ < 0 || rtapi_shmem_getptr(shmem_, &address) != 0) {
    std::fprintf(stderr, "controller-sim: cannot attach the RTAPI block key %ld size %ld\n",
                 opt_.rtapi_key, opt_.rtapi_size);
    return false;
  }
  if (opt_.rtapi_size >= static_cast<long>(sizeof(UNITMOD_MOMERY)))
    block_ = static_cast<UNITMOD_MOMERY*>(address);
  opened_ = true;
  publish();  // a status record at once, before the first cycle
  return true;
}

void Simulator::publish() {
  machine_.publish(stat_.get(), cycle_);
  if (status_->write(*stat_) != 0) status_writes_.failed();
  else status_writes_.worked();
}

int Simulator::writeError(int type, const std::string& text) {
  switch (type) {
    case EMC_OPERATOR_ERROR_TYPE: {
      EMC_OPERATOR_ERROR m;
      m.id = 0;
      setText(m.error, text);
      return error_->write(m);
    }
    case EMC_OPERATOR_TEXT_TYPE: {
      EMC_OPERATOR_TEXT m;
      m.id = 0;
      setText(m.text, text);
      return error_->write(m);
    }
    case EMC_OPERATOR_DISPLAY_TYPE: {
      EMC_OPERATOR_DISPLAY m;
      m.id = 0;
      setText(m.display, text);
      return error_->write(m);
    }
    case NML_ERROR_TYPE: {
      NML_ERROR m;
      setText(m.error, text);
      return error_->write(m);
    }
    case NML_TEXT_TYPE: {
      NML_TEXT m;
      setText(m.text, text);
      return error_->write(m);
    }
    case NML_DISPLAY_TYPE: {
      NML_DISPLAY m;
      setText(m.display, text);
      return error_->write(m);
    }
    default: {  // a type the error buffer's readers do not know
      NML_ERROR m;
      m.type = type;
      setText(m.error, text);
      return error_->write(m);
    }
  }
}

// The log is flushed once per cycle, before the status that shows the
// cycle's commands is published: a reader who sees their effect finds them
// logged. Between flushes a full stdio buffer is written out as it fills,
// so a reader may meet a last line not yet complete.
void Simulator::takeCommands() {
  bool logged = false;
  const long long until = monotonicNs() + kCommandsNs;
  while (monotonicNs() < until) {
    NMLTYPE type = command_->read();
    if (type < 0) {
      command_reads_.failed();
      break;
    }
    command_reads_.worked();
    if (type == 0) break;
    const RCS_CMD_MSG& cmd = *command_->get_address();
    if (log_) logged |= std::fprintf(log_, "%s\n", describeCommand(cmd).c_str()) > 0;
    std::string refusal;
    if (!machine_.command(cmd, &refusal) && writeError(EMC_OPERATOR_ERROR_TYPE, refusal) != 0)
      std::fprintf(stderr, "controller-sim: error buffer full, lost: %s\n", refusal.c_str());
  }
  if (logged) std::fflush(log_);
}

void Simulator::cycle(double dt, double t) {
  if (reading_) takeCommands();
  machine_.step(dt);
  if (block_ && writeCircleSample(block_, opt_.circle, t) == SampleWrite::kRingFull)
    ++dropped_samples_;
  ++cycle_;
  if (publishing_) publish();
}

void Simulator::run() {
  const long long period = static_cast<long long>(opt_.period * 1e9);
  const long long start = monotonicNs();
  long long last = start, next = start + period;
  auto handler = [this](const std::string& line) { return control(line); };
  while (!stopped()) {
    server_.serveUntil(next, handler);
    if (stopped()) break;  // a quit is honoured at once
    if (held_) holdLock();
    long long now = monotonicNs();
    cycle((now - last) * 1e-9, (now - start) * 1e-9);
    last = now;
    next += period;
    // Fell behind (a slow cycle: a peer holds a lock): no burst of catch-up
    // cycles, and a whole period for the control socket before the next.
    const long long done = monotonicNs();
    if (next < done) next = done + period;
  }
}

// hold-lock: a controller hung while it holds a buffer's lock. Nothing
// cycles and no control line is answered until the time is up.
void Simulator::holdLock() {
  for (long long left; !stopped() && (left = hold_until_ - monotonicNs()) > 0;) {
    long long ns = std::min(left, 50000000LL);  // a signal ends the hold soon
    timespec ts{0, static_cast<long>(ns)};
    nanosleep(&ts, nullptr);
  }
  held_->release_held_lock();
  held_ = nullptr;
}

// The control protocol: README.md, "Controller simulator". Until the buffers
// are open only ping and quit are answered; any other line, known or not, is
// "error not started".
std::string Simulator::control(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::string rest;
  std::getline(in >> std::ws, rest);

  using Handler = std::string (Simulator::*)(const std::string& word, const std::string& rest);
  struct Command {
    const char* word;
    bool needs_open;
    Handler handler;
  };
  static const Command kCommands[] = {
      {"ping", false, &Simulator::controlPing},
      {"quit", false, &Simulator::controlQuit},
      {"error", true, &Simulator::controlMessage},
      {"text", true, &Simulator::controlMessage},
      {"display", true, &Simulator::controlMessage},
      {"nml-error", true, &Simulator::controlMessage},
      {"nml-text", true, &Simulator::controlMessage},
      {"nml-display", true, &Simulator::controlMessage},
      {"error-type", true, &Simulator::controlErrorType},
      {"publish", true, &Simulator::controlPublish},
      {"commands", true, &Simulator::controlCommands},
      {"status-type", true, &Simulator::controlStatusType},
      {"hold-lock", true, &Simulator::controlHoldLock},
      {"scope-flag", true, &Simulator::controlScopeFlag},
      {"rings", true, &Simulator::controlRings},
      {"state", true, &Simulator::controlState},
  };
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (word == c.word) {
      command = &c;
      break;
    }
  }
  if ((!command || command->needs_open) && !opened_) return "error not started";
  if (!command) return "error unknown command: " + word;
  return (this->*command->handler)(word, rest);
}

std::string Simulator::controlPing(const std::string&, const std::string&) { return "ok"; }

std::string Simulator::controlQuit(const std::string&, const std::string&) {
  quit_ = true;
  return "ok";
}

// error, text, display, nml-error, nml-text, nml-display: one message of
// that kind on the error buffer, the rest of the line its text.
std::string Simulator::controlMessage(const std::string& word, const std::string& rest) {
  int type = word == "error"       ? EMC_OPERATOR_ERROR_TYPE
             : word == "text"      ? EMC_OPERATOR_TEXT_TYPE
             : word == "display"   ? EMC_OPERATOR_DISPLAY_TYPE
             : word == "nml-error" ? NML_ERROR_TYPE
             : word == "nml-text"  ? NML_TEXT_TYPE
                                   : NML_DISPLAY_TYPE;
  return writeError(type, rest) == 0 ? "ok" : "error write failed";
}

std::string Simulator::controlErrorType(const std::string&, const std::string& rest) {
  long n = 0;
  if (!parseLong(rest.c_str(), &n)) return "error expected a type number";
  return writeError(static_cast<int>(n), "") == 0 ? "ok" : "error write failed";
}

std::string Simulator::controlPublish(const std::string&, const std::string& rest) {
  return onOff(rest, &publishing_);
}

std::string Simulator::controlCommands(const std::string&, const std::string& rest) {
  return onOff(rest, &reading_);
}

std::string Simulator::controlStatusType(const std::string&, const std::string& rest) {
  long n = 0;
  if (!parseLong(rest.c_str(), &n)) return "error expected a type number";
  publishing_ = false;
  auto record = std::make_unique<EMC_STAT>();
  std::memset(static_cast<void*>(record.get()), 0, sizeof(EMC_STAT));
  record->type = static_cast<NMLTYPE>(n);
  record->size = static_cast<long>(statusRecordSize(record->type));
  return static_cast<NML*>(status_.get())->write(*record) == 0 ? "ok" : "error write failed";
}

std::string Simulator::controlHoldLock(const std::string&, const std::string& rest) {
  std::istringstream args(rest);
  std::string name, time, extra;
  args >> name >> time >> extra;
  double seconds = 0;
  NML* channel = name == "emcCommand"  ? static_cast<NML*>(command_.get())
                 : name == "emcStatus" ? static_cast<NML*>(status_.get())
                 : name == "emcError"  ? error_.get()
                                       : nullptr;
  if (!channel || !parseDouble(time.c_str(), &seconds) || !extra.empty() || seconds <= 0 ||
      seconds > 60)
    return "error expected emcCommand, emcStatus or emcError and seconds (at most 60)";
  if (held_) return "error already holding a lock";
  if (channel->hold_lock() != 0) return "error lock not taken";
  held_ = channel;
  hold_until_ = monotonicNs() + static_cast<long long>(seconds * 1e9);
  return "ok";
}

std::string Simulator::controlScopeFlag(const std::string&, const std::string& rest) {
  if (!block_) return "error no ring block";
  long n = 0;
  if (!parseLong(rest.c_str(), &n)) return "error expected 0 or 1";
  __atomic_store_n(&block_->scopereadFlag, static_cast<int32_t>(n), __ATOMIC_RELEASE);
  return "ok";
}

std::string Simulator::controlRings(const std::string&, const std::string&) {
  if (!block_) return "error no ring block";
  std::ostringstream out;
  out << "ok flag=" << block_->scopereadFlag << " x=" << block_->scopecom[0].readindex << "/"
      << block_->scopecom[0].writeindex << " y=" << block_->scopecom[1].readindex << "/"
      << block_->scopecom[1].writeindex << " dropped=" << dropped_samples_;
  return out.str();
}

std::string Simulator::controlState(const std::string&, const std::string&) {
  machine_.publish(stat_.get(), cycle_);
  const EMC_STAT& s = *stat_;
  std::ostringstream out;
  out.precision(17);
  out << "ok cycle=" << cycle_ << " state=" << s.task.state << " mode=" << s.task.mode
      << " command_type=" << s.command_type << " serial=" << s.echo_serial_number
      << " status=" << s.status << " x=" << s.motion.traj.position.tran.x
      << " y=" << s.motion.traj.position.tran.y << " z=" << s.motion.traj.position.tran.z
      << " publishing=" << (publishing_ ? 1 : 0) << " commands=" << (reading_ ? 1 : 0);
  return out.str();
}
