// controller-sim: the controller's side of the NML buffers and the real-time
// sample-ring block, for running and testing the service without the
// controller. See kUsage and README.md. The program's body is Simulator
// (simulator.hh); this file reads the command line and handles signals.
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/number.hh"
#include "nml/nml.hh"
#include "sim/simulator.hh"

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
    "  --log FILE             one line per received command, flushed once per cycle\n"
    "  --control PATH         Unix socket for test commands (see README.md)\n"
    "  --start-delay SECONDS  open the buffers and the block only after this\n"
    "  -h, --help             this text\n"
    "Runs until SIGTERM, SIGINT (Ctrl-C) or the control command quit, then exits 0;\n"
    "1 when it cannot start (log, socket, NML file or buffers, RTAPI block), 2 for\n"
    "a bad command line. Messages go to standard error.\n";

// Returns 0 to run, 1 after --help, 2 on a bad command line.
int parseOptions(int argc, char** argv, SimulatorOptions* o) {
  // Every option except help takes the next argument as its value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    }
    // Fires for a known option with nothing after it and also for an unknown last argument, so the
    // message names both cases.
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
      // Accepts only keys from 1 up to the largest positive 32-bit value.
      ok = parseLong(v, &o->rtapi_key) && o->rtapi_key > 0 && o->rtapi_key <= 0x7fffffff;
    } else if (arg == "--rtapi-size") {
      ok = parseLong(v, &o->rtapi_size) && o->rtapi_size > 0 && o->rtapi_size <= (1L << 30);
    } else if (arg == "--period") {
      ok = parseDouble(v, &o->period) && o->period > 0.0 && o->period <= 10.0;
    } else if (arg == "--circle-center") {
      std::string s = v;
      // Splits at the first comma, so "3,-4" gives centre (3, -4). Text with no comma, or a side
      // that is not a number, is a bad value.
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
      // Stores n even when it failed the check, but parsing then stops with 2 before the value is
      // used.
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
  // Copied only after all options are read, so the machine's cycle time matches --period wherever
  // it appears on the line.
  o->machine.period = o->period;
  return 0;
}

// Set only by the signal handler and passed to Simulator by address, so its loop and start delay
// can watch for a stop.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  SimulatorOptions options;
  int parsed = parseOptions(argc, argv, &options);
  // --help counts as success and exits 0, while any parse error exits 2.
  if (parsed != 0) return parsed == 1 ? 0 : 2;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed socket or pipe gives an error result instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The NML library's lines are messages too: standard error, like ours.
  set_rcs_print_destination(RCS_PRINT_TO_STDERR);

  Simulator sim(options, &g_stop);
  // prepare() runs first and the buffers and block are opened only after the start delay. A
  // failure in either step exits 1, as the usage text lists.
  if (!sim.prepare()) return 1;
  sim.delayStart();
  // A signal or quit during the delay ends the program with 0, and the buffers are never opened.
  if (sim.stopped()) return 0;
  if (!sim.open()) return 1;
  std::fprintf(stderr, "controller-sim: running (%s, period %g s)\n", options.nml.c_str(),
               options.period);
  sim.run();
  return 0;
}
