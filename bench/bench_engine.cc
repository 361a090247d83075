// The service's speed beside the floor of its RPC stack, in one run
// (bench_engine --help lists the options). Starts controller-sim,
// EngineService on it, and the reference server (bench_reference_server)
// once per transport buffer size, each on a port of its own on 127.0.0.1;
// then measures calls/s, p50 and p99 of Th_sendJogCont and Th_updateStatus
// with 1 and 15 connections against each (the median of N rounds of S
// seconds), and prints each figure and the ratios service / best reference
// (the reference buffer size with the lowest p50) and, when that is
// another, service / the reference with the service's own buffer size;
// above 1 means the service is slower. Then the latency of Th_sendEstop,
// sent at a steady pace on a connection of its own while 13 connections
// flood Th_sendJogCont, with the controller's command queue deep enough
// for the flood and at its usual depth, where the flood fills it; and the
// same against the reference. Also prints the service's time from start to
// its first answered call with the controller up, and its peak RSS after
// the 15-connection runs.
//
// Its servers end with it, however it ends: SIGINT, SIGTERM and a closed
// standard output (bench/run | head) stop the run and remove their files
// and segments; a killed bench takes them along (endWithParent).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>

#include "bench/load.hh"
#include "bench/record_file.hh"
#include "rpc/client.hh"
#include "service/e2e_support.hh"
#include "service/server.hh"
#include "sim/sim_process.hh"
#include "testing/child_process.hh"
#include "testing/listeners.hh"

#ifndef REFERENCE_SERVER_BIN
#error "REFERENCE_SERVER_BIN must name bench_reference_server"
#endif

namespace {

const char kUsage[] =
    "usage: bench_engine [OPTION...]\n"
    "Measures EngineService on controller-sim beside the bare reference server,\n"
    "all on free ports of 127.0.0.1.\n"
    "  --seconds S           measured time of one round (default 1)\n"
    "  --rounds N            rounds per figure, of which the median is shown (default 3)\n"
    "  --buffers B,...       the reference servers' transport buffer sizes in bytes\n"
    "                        (default 512,8192,65536)\n"
    "  --ops OP,...          what to measure: jog, status, estop (default all three)\n"
    "  --connections N,...   connections for jog and status (default 1,15)\n"
    "  --estop-queues Q,...  the controller's command queue depths for estop\n"
    "                        (default 2048,64: deep enough for the flood, and as configured)\n"
    "  --estop-every MS      time from one E-stop to the next (default 2)\n"
    "  -h, --help            this text\n";
const char kTryHelp[] = "Try 'bench_engine --help'.\n";

// Connections flooding commands while E-stop is measured: with the E-stop's
// own, 14 of the service's 15 workers, so no call waits for a worker.
constexpr int kFlooders = 13;

struct Options {
  double seconds = 1;
  int rounds = 3;
  std::vector<int> buffers{512, 8192, 65536};
  bool jog = true, status = true, estop = true;
  std::vector<int> connections{1, 15};
  std::vector<int> estop_queues{2048, 64};
  double estop_every_ms = 2;
};

bool wholeNumber(const std::string& text, long min, long max, int* out) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

bool number(const char* text, double min, double max, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max)
    return false;
  *out = v;
  return true;
}

// A comma-separated list of whole numbers in [min, max], none missing.
bool numbers(const char* text, long min, long max, std::vector<int>* out) {
  std::vector<int> v;
  std::string s = text;
  size_t from = 0;
  for (;;) {
    size_t comma = s.find(',', from);
    int n;
    if (!wholeNumber(s.substr(from, comma - from), min, max, &n)) return false;
    v.push_back(n);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  *out = v;
  return true;
}

bool opsList(const char* text, Options* o) {
  o->jog = o->status = o->estop = false;
  std::stringstream in(text);
  std::string op;
  bool any = false;
  while (std::getline(in, op, ',')) {
    if (op == "jog") o->jog = true;
    else if (op == "status") o->status = true;
    else if (op == "estop") o->estop = true;
    else return false;
    any = true;
  }
  // "jog," leaves an empty last item that getline does not return.
  return any && std::strlen(text) > 0 && text[std::strlen(text) - 1] != ',';
}

// true to run; else false with the code to exit with in `exit_code` (0
// after --help, 2 for a bad option, with a message on standard error).
bool parseOptions(int argc, char** argv, Options* o, int* exit_code) {
  static const option kLong[] = {
      {"seconds", required_argument, nullptr, 's'},
      {"rounds", required_argument, nullptr, 'r'},
      {"buffers", required_argument, nullptr, 'b'},
      {"ops", required_argument, nullptr, 'o'},
      {"connections", required_argument, nullptr, 'c'},
      {"estop-queues", required_argument, nullptr, 'q'},
      {"estop-every", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  auto bad = [&](const char* what, const char* value, const char* wanted) {
    std::fprintf(stderr, "bench_engine: bad value for --%s: '%s' (%s)\n%s", what, value, wanted,
                 kTryHelp);
    *exit_code = 2;
    return false;
  };
  optind = 1;
  for (int c; (c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        std::fputs(kUsage, stdout);
        *exit_code = 0;
        return false;
      case 's':
        if (!number(optarg, 0.01, 3600, &o->seconds))
          return bad("seconds", optarg, "seconds, 0.01 to 3600");
        break;
      case 'r':
        if (!wholeNumber(optarg, 1, 1000, &o->rounds)) return bad("rounds", optarg, "1 to 1000");
        break;
      case 'b':
        if (!numbers(optarg, 16, 1 << 24, &o->buffers))
          return bad("buffers", optarg, "sizes in bytes, 16 to 16777216, comma-separated");
        break;
      case 'o':
        if (!opsList(optarg, o)) return bad("ops", optarg, "jog, status, estop, comma-separated");
        break;
      case 'c':
        if (!numbers(optarg, 1, 1024, &o->connections))
          return bad("connections", optarg, "1 to 1024, comma-separated");
        break;
      case 'q':
        if (!numbers(optarg, 1, 8192, &o->estop_queues))
          return bad("estop-queues", optarg, "depths 1 to 8192, comma-separated");
        break;
      case 'e':
        if (!number(optarg, 0.01, 1000, &o->estop_every_ms))
          return bad("estop-every", optarg, "milliseconds, 0.01 to 1000");
        break;
      default:  // getopt_long has said what was wrong
        std::fputs(kUsage, stderr);
        *exit_code = 2;
        return false;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "bench_engine: unexpected argument '%s'\n%s", argv[optind], kUsage);
    *exit_code = 2;
    return false;
  }
  return true;
}

// The signal that stopped the run (0: none); raised again once the
// servers are gone, so the caller sees how the bench ended.
volatile sig_atomic_t caught_signal = 0;

extern "C" void onSignal(int sig) {
  if (caught_signal == 0) caught_signal = sig;
  stopLoads();
}

// A signal or a closed standard output ends the run; thrown so that every
// server is stopped and its files removed on the way out.
struct Stopped {};

void checkStopped() {
  if (loadsStopped()) throw Stopped{};
}

// printf on standard output. A reader gone (EPIPE; SIGPIPE is caught) ends
// the run.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  if (n < 0 || std::fflush(stdout) != 0) {
    stopLoads();
    throw Stopped{};
  }
}

// A child process running the reference server; killed on destruction.
class Reference {
 public:
  Reference(int buffer, const std::string& record) : buffer_(buffer), port_(freePort()) {
    server_.run({REFERENCE_SERVER_BIN, std::to_string(port_), std::to_string(buffer), record});
  }
  bool waitServing() const {
    for (int i = 0; i < 500 && !loadsStopped(); ++i) {
      try {
        std::string v;
        rpc::connectClient("127.0.0.1", port_, 1000)->Th_getEngineVersion(v);
        // Measure only our own server, never another that took the port.
        return testing_support::portOwner(port_, server_.pid()) ==
               testing_support::PortOwner::kChild;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  }
  int port() const { return port_; }
  int buffer() const { return buffer_; }

 private:
  int buffer_, port_;
  testing_support::ChildProcess server_;  // killed (SIGKILL) when it goes
};

// controller-sim with its usual 1 ms cycle and a command queue of `queue`
// (no command log: it is not measured here), and EngineService on it.
class Rig {
 public:
  explicit Rig(int queue) : queue_(queue), sim_({"--log", ""}, queue) {}

  // Starts both and waits for the service's first answered call with the
  // controller up; false, with the reason on standard error, when either
  // failed. `quiet`: the controller's standard error goes to /dev/null
  // (under E-stop each flooding jog is refused, one line each once the
  // error queue is full).
  bool start(bool quiet) {
    bool up;
    if (quiet) {
      std::fflush(stderr);
      int saved = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      up = saved >= 0 && null >= 0 && dup2(null, 2) >= 0 && sim_.start();
      if (saved >= 0) dup2(saved, 2), close(saved);
      if (null >= 0) close(null);
    } else {
      up = sim_.start();
    }
    if (!up) {
      std::fprintf(stderr, "controller-sim (queue %d) did not start\n", queue_);
      return false;
    }
    long long t0 = nowMs();
    if (!service_.start(sim_.nmlFile(), sim_.rtapiKey())) return false;
    while (nowMs() - t0 < 30000 && service_.running()) {
      checkStopped();
      try {
        auto c = rpc::connectClient("127.0.0.1", service_.port(), 5000);
        if (c->Th_checkStatus() == 1) {
          first_answer_ms_ = nowMs() - t0;
          if (testing_support::portOwner(service_.port(), service_.pid()) ==
              testing_support::PortOwner::kChild)
            return true;
          std::fprintf(stderr, "another process listens on port %d\n", service_.port());
          return false;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stderr, "EngineService did not answer with the controller up:\n%s\n",
                 service_.errors().c_str());
    return false;
  }

  // Out of E-stop, machine on, manual mode, so jogs are taken (no operator
  // error each). Each command is sent again while a full queue refuses it.
  void machineOn() {
    auto c = rpc::connectClient("127.0.0.1", service_.port(), 5000);
    for (auto send : {&rpc::EngineServiceClient::Th_sendEstopReset,
                      &rpc::EngineServiceClient::Th_sendDriveEnable,
                      &rpc::EngineServiceClient::Th_sendManual}) {
      for (int i = 0; i < 1000 && ((*c).*send)() != 0; ++i) {
        checkStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  int queue() const { return queue_; }
  long long firstAnswerMs() const { return first_answer_ms_; }
  ServiceProcess& service() { return service_; }

 private:
  int queue_;
  SimProcess sim_;  // stopped after the service (members end in reverse)
  ServiceProcess service_;
  long long first_answer_ms_ = -1;
};

// Each figure's median over the rounds (errors summed).
LoadResult median(std::vector<LoadResult> runs) {
  auto mid = [&](double LoadResult::*f) {
    std::vector<double> v;
    for (const LoadResult& r : runs) v.push_back(r.*f);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  LoadResult m;
  m.calls_per_second = mid(&LoadResult::calls_per_second);
  m.p50_us = mid(&LoadResult::p50_us);
  m.p99_us = mid(&LoadResult::p99_us);
  for (const LoadResult& r : runs) m.errors += r.errors, m.calls += r.calls, m.refused += r.refused;
  return m;
}

double share(long part, long whole) { return whole ? 100.0 * part / whole : 0.0; }

// E-stop latencies of every round pooled (the tail is in few calls), the
// flood's figures the median of the rounds.
struct EstopFigures {
  std::vector<uint32_t> ns;
  long refused = 0, errors = 0;
  std::vector<LoadResult> flood;

  void add(const EstopFloodResult& r) {
    ns.insert(ns.end(), r.estop_ns.begin(), r.estop_ns.end());
    refused += r.estop_refused;
    errors += r.estop_errors;
    flood.push_back(r.flood);
  }
  double p50() const { return percentileUs(ns, 0.50); }
  double p99() const { return percentileUs(ns, 0.99); }
  double max() const { return ns.empty() ? 0 : ns.back() / 1000.0; }
  void print(const char* name) {
    std::sort(ns.begin(), ns.end());
    LoadResult f = median(flood);
    say("  %-30s %8zu %8ld %9.1f %9.1f %9.1f %7ld %11.0f %7.1f%%\n", name, ns.size(), refused,
        p50(), p99(), max(), errors + f.errors, f.calls_per_second, share(f.refused, f.calls));
  }
};

int run(const Options& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Connection attempts while a server starts are expected to fail.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});

  // A command queue deep enough for a cycle's worth of commands at full
  // load, so the figures are of commands taken, not of a full queue's
  // refusals (the refused column shows what was not taken).
  Rig rig(2048);
  if (!rig.start(false)) return 1;
  ServiceProcess& service = rig.service();
  rig.machineOn();

  // The reference answers with the very record the service returns.
  EngineThrift::Interface::Th_EMC_STAT record;
  rpc::connectClient("127.0.0.1", service.port(), 5000)->Th_updateStatus(record);
  std::string record_file = service.dir() + "/status.bin";
  if (!saveRecord(record_file, record)) return 1;
  std::vector<std::unique_ptr<Reference>> refs;
  for (int b : o.buffers) {
    refs.push_back(std::make_unique<Reference>(b, record_file));
    if (!refs.back()->waitServing()) {
      checkStopped();
      std::fprintf(stderr, "reference server (buffer %d) did not start\n", b);
      return 1;
    }
  }

  say("status record: %u bytes; %d rounds of %.1f s per figure, medians; %u cores\n",
      recordBytes(record), o.rounds, o.seconds, std::thread::hardware_concurrency());
  say("start to first answered call (controller up): %lld ms\n", rig.firstAnswerMs());
  bool failed = false;
  std::vector<LoadOp> ops;
  if (o.jog) ops.push_back(LoadOp::Jog);
  if (o.status) ops.push_back(LoadOp::Status);
  for (LoadOp op : ops) {
    for (int conns : o.connections) {
      // Rounds alternate between the servers, so a slow spell of the
      // machine does not fall on one of them only.
      std::vector<LoadResult> svc;
      std::vector<std::vector<LoadResult>> ref(refs.size());
      for (int round = 0; round < o.rounds; ++round) {
        svc.push_back(runLoad("127.0.0.1", service.port(), op, conns, o.seconds));
        for (size_t i = 0; i < refs.size(); ++i)
          ref[i].push_back(runLoad("127.0.0.1", refs[i]->port(), op, conns, o.seconds));
        checkStopped();
      }
      LoadResult s = median(svc);
      say("\n%s x%d%s\n", loadOpName(op), conns, conns == 1 ? " connection" : " connections");
      say("  %-30s %10s %10s %10s %7s %8s\n", "", "calls/s", "p50 us", "p99 us", "errors",
          "refused");
      say("  %-30s %10.0f %10.1f %10.1f %7ld %7.1f%%\n", "service", s.calls_per_second, s.p50_us,
          s.p99_us, s.errors, share(s.refused, s.calls));
      failed |= s.errors > 0;
      size_t best = 0;
      for (size_t i = 0; i < refs.size(); ++i) {
        LoadResult r = median(ref[i]);
        char name[40];
        std::snprintf(name, sizeof name, "reference, %d-byte buffers", refs[i]->buffer());
        say("  %-30s %10.0f %10.1f %10.1f %7ld %7.1f%%\n", name, r.calls_per_second, r.p50_us,
            r.p99_us, r.errors, share(r.refused, r.calls));
        failed |= r.errors > 0;
        if (r.p50_us < median(ref[best]).p50_us) best = i;
      }
      auto ratios = [&](const char* which, size_t i) {
        LoadResult b = median(ref[i]);
        say("  ratio service/%s (%d): p50 %.2f  p99 %.2f  time per call %.2f\n", which,
            refs[i]->buffer(), s.p50_us / b.p50_us, s.p99_us / b.p99_us,
            b.calls_per_second / s.calls_per_second);
      };
      ratios("best reference", best);
      // Where the buffer size makes no difference (a command's few bytes),
      // the lowest of several equal medians is lower than any one of them:
      // the reference set up as the service is the even comparison.
      for (size_t i = 0; i < refs.size(); ++i)
        if (refs[i]->buffer() == static_cast<int>(kTransportBufferBytes) && i != best)
          ratios("reference set up as the service", i);
    }
  }
  // Shared memory: the controller's buffers, mapped by the controller too.
  long peak_kb = -1, shared_kb = -1;  // printed as -1 when not read
  service.statusKb("VmHWM:", &peak_kb);
  service.statusKb("RssShmem:", &shared_kb);

  if (o.estop) {
    // A controller and service per queue depth, started afresh: each
    // round's first E-stop leaves the machine in E-stop, and the flood's
    // refused jogs fill its error queue.
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int q : o.estop_queues) {
      rigs.push_back(std::make_unique<Rig>(q));
      if (!rigs.back()->start(true)) return 1;
    }
    // The floor: the reference set up as the service, else the first.
    size_t floor = 0;
    for (size_t i = 0; i < refs.size(); ++i)
      if (refs[i]->buffer() == static_cast<int>(kTransportBufferBytes)) floor = i;
    std::vector<EstopFigures> figures(rigs.size());
    EstopFigures floor_figures;
    for (int round = 0; round < o.rounds; ++round) {
      for (size_t i = 0; i < rigs.size(); ++i) {
        rigs[i]->machineOn();
        figures[i].add(runEstopFlood("127.0.0.1", rigs[i]->service().port(), kFlooders, o.seconds,
                                     o.estop_every_ms));
        checkStopped();
      }
      floor_figures.add(
          runEstopFlood("127.0.0.1", refs[floor]->port(), kFlooders, o.seconds, o.estop_every_ms));
      checkStopped();
    }
    say("\nTh_sendEstop every %g ms on a connection of its own while %d connections flood "
        "Th_sendJogCont (latencies of all rounds)\n",
        o.estop_every_ms, kFlooders);
    say("  %-30s %8s %8s %9s %9s %9s %7s %11s %8s\n", "", "E-stops", "refused", "p50 us", "p99 us",
        "max us", "errors", "jog calls/s", "jog refused");
    for (size_t i = 0; i < rigs.size(); ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "service, controller queue %d", rigs[i]->queue());
      figures[i].print(name);
      failed |= figures[i].errors > 0;
      if (!rigs[i]->service().running()) {
        std::fprintf(stderr, "EngineService (queue %d) ended during the run\n", rigs[i]->queue());
        failed = true;
      }
    }
    char name[40];
    std::snprintf(name, sizeof name, "reference, %d-byte buffers", refs[floor]->buffer());
    floor_figures.print(name);
    failed |= floor_figures.errors > 0;
    for (size_t i = 0; i < rigs.size(); ++i)
      say("  ratio E-stop service (queue %d)/reference: p50 %.2f  p99 %.2f  max %.2f\n",
          rigs[i]->queue(), figures[i].p50() / floor_figures.p50(),
          figures[i].p99() / floor_figures.p99(), figures[i].max() / floor_figures.max());
  }

  if (!ops.empty())
    say("\nservice peak RSS after the runs of %s: %ld kB (shared memory then %ld kB)\n",
        o.jog && o.status ? "jog and status"
        : o.jog           ? "jog"
                          : "status",
        peak_kb, shared_kb);
  if (!service.running()) {
    std::fprintf(stderr, "EngineService ended during the run\n");
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = 0; !parseOptions(argc, argv, &options, &code)) return code;

  // Caught rather than ignored: an ignored signal would stay ignored in
  // the servers started.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;  // every wait is bounded; none need end early
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);

  int code;
  try {
    code = run(options);
  } catch (const Stopped&) {
    code = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine: %s\n", e.what());
    code = 1;
  }
  // Every server is gone now: end as the signal would have ended us.
  if (caught_signal != 0) {
    signal(caught_signal, SIG_DFL);
    raise(caught_signal);
  }
  return code;
}
