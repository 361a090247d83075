// controller-sim: the controller's side of the NML buffers and the real-time
// sample-ring block, for running and testing the service without the
// controller. See usage() and README.md.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "msg/emc_nml.hh"
#include "nml/nml.hh"
#include "rtapi/rtapi.hh"
#include "rtapi/unitmod_memory.hh"
#include "sim/command_log.hh"
#include "sim/control.hh"
#include "sim/machine.hh"
#include "sim/rings.hh"

namespace {

const char kUsage[] =
    "usage: controller-sim --nml FILE [options]\n"
    "Plays the motion controller: reads commands from the NML buffer emcCommand,\n"
    "publishes an EMC_STAT on emcStatus every cycle, writes operator errors for\n"
    "refused commands on emcError, and fills the X/Y sample rings of the RTAPI\n"
    "block with a circle while its recording flag is 1.\n"
    "\n"
    "  --nml FILE             NML configuration file (required)\n"
    "  --process NAME         process name in that file (default emc)\n"
    "  --rtapi-key N          RTAPI block key (default 600)\n"
    "  --rtapi-size N         RTAPI block size in bytes (default 32072; a block\n"
    "                         smaller than the ring layout gets no samples)\n"
    "  --period SECONDS       cycle time (default 0.001)\n"
    "  --circle-center X,Y    circle centre (default 0,0)\n"
    "  --circle-radius R      circle radius (default 10)\n"
    "  --circle-rate HZ       turns per second (default 1)\n"
    "  --home-time SECONDS    how long homing takes (default 0.2)\n"
    "  --line-time SECONDS    time per program line (default 0.1)\n"
    "  --program-lines N      lines of every program (default 50)\n"
    "  --log FILE             one line per received command, flushed per line\n"
    "  --control PATH         Unix socket for test commands (see README.md)\n"
    "  --start-delay SECONDS  open the buffers and the block only after this\n"
    "  --help                 this text\n";

struct Options {
  std::string nml;
  std::string process = "emc";
  long rtapi_key = kUnitmodKey;
  long rtapi_size = kUnitmodSize;
  double period = 0.001;
  CircleParams circle;
  MachineOptions machine;
  std::string log;
  std::string control;
  double start_delay = 0.0;
};

bool parseDouble(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parseLong(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// Returns 0 to run, 1 after --help, 2 on a bad command line.
int parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "controller-sim: %s needs a value (or is unknown)\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    long n = 0;
    if (arg == "--nml") {
      o->nml = v;
    } else if (arg == "--process") {
      o->process = v;
    } else if (arg == "--rtapi-key") {
      ok = parseLong(v, &o->rtapi_key) && o->rtapi_key > 0 && o->rtapi_key <= 0x7fffffff;
    } else if (arg == "--rtapi-size") {
      ok = parseLong(v, &o->rtapi_size) && o->rtapi_size > 0 && o->rtapi_size <= (1L << 30);
    } else if (arg == "--period") {
      ok = parseDouble(v, &o->period) && o->period > 0.0 && o->period <= 10.0;
    } else if (arg == "--circle-center") {
      std::string s = v;
      size_t comma = s.find(',');
      ok = comma != std::string::npos &&
           parseDouble(s.substr(0, comma).c_str(), &o->circle.center_x) &&
           parseDouble(s.substr(comma + 1).c_str(), &o->circle.center_y);
    } else if (arg == "--circle-radius") {
      ok = parseDouble(v, &o->circle.radius);
    } else if (arg == "--circle-rate") {
      ok = parseDouble(v, &o->circle.rate_hz);
    } else if (arg == "--home-time") {
      ok = parseDouble(v, &o->machine.home_seconds) && o->machine.home_seconds > 0.0;
    } else if (arg == "--line-time") {
      ok = parseDouble(v, &o->machine.line_seconds) && o->machine.line_seconds > 0.0;
    } else if (arg == "--program-lines") {
      ok = parseLong(v, &n) && n > 0 && n < 1000000000;
      o->machine.program_lines = static_cast<int>(n);
    } else if (arg == "--log") {
      o->log = v;
    } else if (arg == "--control") {
      o->control = v;
    } else if (arg == "--start-delay") {
      ok = parseDouble(v, &o->start_delay) && o->start_delay >= 0.0;
    } else {
      std::fprintf(stderr, "controller-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "controller-sim: bad value for %s: %s\n", arg.c_str(), v);
      return 2;
    }
  }
  if (o->nml.empty()) {
    std::fprintf(stderr, "controller-sim: --nml FILE is required\n%s", kUsage);
    return 2;
  }
  o->machine.period = o->period;
  return 0;
}

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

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

class Simulator {
 public:
  explicit Simulator(const Options& o) : opt_(o), machine_(o.machine) {}
  ~Simulator();

  // Opens the log and the control socket; false (reason printed) on failure.
  bool prepare();
  // Waits out --start-delay, serving the control socket meanwhile.
  void delayStart();
  // Opens the buffers and the block; false (reason printed) on failure.
  bool open();
  // Cycles until a signal or the control command "quit".
  void run();
  bool stopped() const { return g_stop || quit_; }

 private:
  void cycle(double dt, double t);
  void holdLock();
  void takeCommands();
  int writeError(int type, const std::string& text);
  std::string control(const std::string& line);
  void publish();

  Options opt_;
  SimMachine machine_;
  ControlServer server_;
  FILE* log_ = nullptr;
  std::unique_ptr<RCS_CMD_CHANNEL> command_;
  std::unique_ptr<RCS_STAT_CHANNEL> status_;
  std::unique_ptr<NML> error_;
  std::unique_ptr<EMC_STAT> stat_ = std::make_unique<EMC_STAT>();
  int module_ = -1, shmem_ = -1;
  UNITMOD_MOMERY* block_ = nullptr;  // null when the block is too small
  bool opened_ = false;
  bool publishing_ = true;
  bool reading_ = true;
  bool quit_ = false;
  NML* held_ = nullptr;  // the channel whose buffer's lock hold-lock holds
  long long hold_until_ = 0;
  uint32_t cycle_ = 0;
  long long dropped_samples_ = 0;
};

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
  if (!opt_.control.empty() && !server_.listen(opt_.control, &error)) {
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
  command_ = std::make_unique<RCS_CMD_CHANNEL>(emcFormat, "emcCommand", process, file);
  status_ = std::make_unique<RCS_STAT_CHANNEL>(emcFormat, "emcStatus", process, file);
  error_ = std::make_unique<NML>(nmlErrorFormat, "emcError", process, file);
  const char* bad = !command_->valid() ? "emcCommand"
                    : !status_->valid() ? "emcStatus"
                    : !error_->valid()  ? "emcError"
                                        : nullptr;
  if (bad) {
    std::fprintf(stderr, "controller-sim: cannot open buffer %s as %s from %s\n", bad, process,
                 file);
    return false;
  }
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
  if (status_->write(*stat_) != 0)
    std::fprintf(stderr, "controller-sim: status write failed\n");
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
// logged.
void Simulator::takeCommands() {
  bool logged = false;
  for (;;) {
    NMLTYPE type = command_->read();
    if (type == 0) break;
    if (type < 0) {
      std::fprintf(stderr, "controller-sim: command read failed\n");
      break;
    }
    const RCS_CMD_MSG& cmd = *command_->get_address();
    if (log_) logged |= std::fprintf(log_, "%s\n", describeCommand(cmd).c_str()) > 0;
    std::string refusal = machine_.command(cmd);
    if (!refusal.empty() && writeError(EMC_OPERATOR_ERROR_TYPE, refusal) != 0)
      std::fprintf(stderr, "controller-sim: error buffer full, lost: %s\n", refusal.c_str());
  }
  if (logged) std::fflush(log_);
}

void Simulator::cycle(double dt, double t) {
  if (reading_) takeCommands();
  machine_.step(dt);
  if (block_ && writeCircleSample(block_, opt_.circle, t) < 0) ++dropped_samples_;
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
    if (held_) holdLock();
    long long now = monotonicNs();
    cycle((now - last) * 1e-9, (now - start) * 1e-9);
    last = now;
    next += period;
    if (next < now) next = now + period;  // fell behind: no burst of catch-up cycles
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

// The control protocol: README.md, "Controller simulator".
std::string Simulator::control(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::string rest;
  std::getline(in >> std::ws, rest);
  long n = 0;
  auto onOff = [&](bool* flag) -> std::string {
    if (rest != "on" && rest != "off") return "error expected on or off";
    *flag = rest == "on";
    return "ok";
  };

  if (word == "ping") return "ok";
  if (word == "quit") {
    quit_ = true;
    return "ok";
  }
  if (!opened_) return "error not started";
  if (word == "error" || word == "text" || word == "display" || word == "nml-error" ||
      word == "nml-text" || word == "nml-display") {
    int type = word == "error"       ? EMC_OPERATOR_ERROR_TYPE
               : word == "text"      ? EMC_OPERATOR_TEXT_TYPE
               : word == "display"   ? EMC_OPERATOR_DISPLAY_TYPE
               : word == "nml-error" ? NML_ERROR_TYPE
               : word == "nml-text"  ? NML_TEXT_TYPE
                                     : NML_DISPLAY_TYPE;
    return writeError(type, rest) == 0 ? "ok" : "error write failed";
  }
  if (word == "error-type") {
    if (!parseLong(rest.c_str(), &n)) return "error expected a type number";
    return writeError(static_cast<int>(n), "") == 0 ? "ok" : "error write failed";
  }
  if (word == "publish") return onOff(&publishing_);
  if (word == "commands") return onOff(&reading_);
  if (word == "status-type") {
    if (!parseLong(rest.c_str(), &n)) return "error expected a type number";
    publishing_ = false;
    auto record = std::make_unique<EMC_STAT>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(EMC_STAT));
    record->type = static_cast<NMLTYPE>(n);
    record->size = static_cast<long>(statusRecordSize(record->type));
    return static_cast<NML*>(status_.get())->write(*record) == 0 ? "ok" : "error write failed";
  }
  if (word == "hold-lock") {
    std::istringstream args(rest);
    std::string name, time, extra;
    args >> name >> time >> extra;
    double seconds = 0;
    NML* channel = name == "emcCommand" ? static_cast<NML*>(command_.get())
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
  if (word == "scope-flag") {
    if (!block_) return "error no ring block";
    if (!parseLong(rest.c_str(), &n)) return "error expected 0 or 1";
    __atomic_store_n(&block_->scopereadFlag, static_cast<int32_t>(n), __ATOMIC_RELEASE);
    return "ok";
  }
  if (word == "rings") {
    if (!block_) return "error no ring block";
    std::ostringstream out;
    out << "ok flag=" << block_->scopereadFlag << " x=" << block_->scopecom[0].readindex << "/"
        << block_->scopecom[0].writeindex << " y=" << block_->scopecom[1].readindex << "/"
        << block_->scopecom[1].writeindex << " dropped=" << dropped_samples_;
    return out.str();
  }
  if (word == "state") {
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
  return "error unknown command: " + word;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = parseOptions(argc, argv, &options);
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Simulator sim(options);
  if (!sim.prepare()) return 1;
  sim.delayStart();
  if (sim.stopped()) return 0;
  if (!sim.open()) return 1;
  std::fprintf(stderr, "controller-sim: running (%s, period %g s)\n", options.nml.c_str(),
               options.period);
  sim.run();
  return 0;
}
