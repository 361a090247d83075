// The service's speed beside the floor of its RPC stack, in one run:
//   bench_engine [--seconds S] [--rounds N] [--buffers B1,B2,...]
//                [--ops jog,status] [--connections 1,15]
// Starts controller-sim, EngineService on it, and the reference server
// (bench_reference_server) once per transport buffer size, each on a port
// of its own on 127.0.0.1; then measures calls/s, p50 and p99 of
// Th_sendJogCont and Th_updateStatus with 1 and 15 connections against
// each (the median of N rounds of S seconds), and prints each figure and
// the ratios service / best reference (the reference buffer size with the
// lowest p50) and, when that is another, service / the reference with the
// service's own buffer size; above 1 means the service is slower. Also prints the service's time from start to its
// first answered call with the controller up, and its peak RSS after the
// 15-connection runs.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#ifndef REFERENCE_SERVER_BIN
#error "REFERENCE_SERVER_BIN must name bench_reference_server"
#endif

namespace {

// A child process running the reference server; killed on destruction.
class Reference {
 public:
  Reference(int buffer, const std::string& record) : buffer_(buffer), port_(freePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), size = std::to_string(buffer);
      execl(REFERENCE_SERVER_BIN, REFERENCE_SERVER_BIN, port.c_str(), size.c_str(), record.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Reference() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool waitServing() const {
    for (int i = 0; i < 500; ++i) {
      try {
        std::string v;
        rpc::connectClient("127.0.0.1", port_, 1000)->Th_getEngineVersion(v);
        return true;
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
  pid_t pid_ = -1;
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
  m.callsPerSecond = mid(&LoadResult::callsPerSecond);
  m.p50us = mid(&LoadResult::p50us);
  m.p99us = mid(&LoadResult::p99us);
  for (const LoadResult& r : runs) m.errors += r.errors, m.calls += r.calls, m.refused += r.refused;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 3;
  std::vector<int> buffers{512, 8192, 65536};
  std::vector<LoadOp> ops{LoadOp::Jog, LoadOp::Status};
  std::vector<int> connections{1, 15};
  auto numbers = [](const char* list) {
    std::vector<int> v;
    std::stringstream in(list);
    for (std::string b; std::getline(in, b, ',');) v.push_back(std::atoi(b.c_str()));
    return v;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) {
      seconds = std::atof(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--rounds")) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--buffers")) {
      buffers = numbers(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--connections")) {
      connections = numbers(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--ops")) {
      ops.clear();
      std::stringstream in(argv[i + 1]);
      for (std::string o; std::getline(in, o, ',');)
        if (o == "jog" || o == "status") ops.push_back(o == "jog" ? LoadOp::Jog : LoadOp::Status);
    } else {
      std::fprintf(stderr, "usage: bench_engine [--seconds S] [--rounds N] [--buffers B1,B2,...]"
                           " [--ops jog,status] [--connections 1,15]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Connection attempts while a server starts are expected to fail.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});

  // The controller's usual 1 ms cycle, with a command queue deep enough for
  // a cycle's worth of commands at full load, so the figures are of
  // commands taken, not of a full queue's refusals (the refused column shows
  // what was not taken). No command log: it is not measured here.
  SimProcess sim({"--log", ""}, 2048);
  if (!sim.start()) {
    std::fprintf(stderr, "controller-sim did not start\n");
    return 1;
  }
  ServiceProcess service;
  long long t0 = nowMs();
  if (!service.start(sim.nmlFile(), sim.rtapiKey())) return 1;
  long long firstAnswer = -1;
  while (nowMs() - t0 < 30000 && service.running()) {
    try {
      auto c = rpc::connectClient("127.0.0.1", service.port(), 5000);
      if (c->Th_checkStatus() == 1) {
        firstAnswer = nowMs() - t0;
        break;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (firstAnswer < 0) {
    std::fprintf(stderr, "EngineService did not answer with the controller up:\n%s\n",
                 service.errors().c_str());
    return 1;
  }

  // Jogs are accepted (no operator error each) once the machine is on in
  // manual mode.
  {
    auto c = rpc::connectClient("127.0.0.1", service.port(), 5000);
    c->Th_sendEstopReset();
    c->Th_sendDriveEnable();
    c->Th_sendManual();
  }

  // The reference answers with the very record the service returns.
  EngineThrift::Interface::Th_EMC_STAT record;
  rpc::connectClient("127.0.0.1", service.port(), 5000)->Th_updateStatus(record);
  std::string recordFile = service.dir() + "/status.bin";
  if (!saveRecord(recordFile, record)) return 1;
  std::vector<std::unique_ptr<Reference>> refs;
  for (int b : buffers) {
    refs.push_back(std::make_unique<Reference>(b, recordFile));
    if (!refs.back()->waitServing()) {
      std::fprintf(stderr, "reference server (buffer %d) did not start\n", b);
      return 1;
    }
  }

  std::printf("status record: %u bytes; %d rounds of %.1f s per figure, medians; %u cores\n",
              recordBytes(record), rounds, seconds, std::thread::hardware_concurrency());
  std::printf("start to first answered call (controller up): %lld ms\n", firstAnswer);
  bool failed = false;
  for (LoadOp op : ops) {
    for (int conns : connections) {
      // Rounds alternate between the servers, so a slow spell of the
      // machine does not fall on one of them only.
      std::vector<LoadResult> svc;
      std::vector<std::vector<LoadResult>> ref(refs.size());
      for (int round = 0; round < rounds; ++round) {
        svc.push_back(runLoad("127.0.0.1", service.port(), op, conns, seconds));
        for (size_t i = 0; i < refs.size(); ++i)
          ref[i].push_back(runLoad("127.0.0.1", refs[i]->port(), op, conns, seconds));
      }
      LoadResult s = median(svc);
      std::printf("\n%s x%d%s\n", loadOpName(op), conns, conns == 1 ? " connection" : " connections");
      std::printf("  %-30s %10s %10s %10s %7s %8s\n", "", "calls/s", "p50 us", "p99 us", "errors",
                  "refused");
      std::printf("  %-30s %10.0f %10.1f %10.1f %7ld %7.1f%%\n", "service", s.callsPerSecond, s.p50us,
                  s.p99us, s.errors, s.calls ? 100.0 * s.refused / s.calls : 0.0);
      failed |= s.errors > 0;
      size_t best = 0;
      for (size_t i = 0; i < refs.size(); ++i) {
        LoadResult r = median(ref[i]);
        char name[40];
        std::snprintf(name, sizeof name, "reference, %d-byte buffers", refs[i]->buffer());
        std::printf("  %-30s %10.0f %10.1f %10.1f %7ld %7.1f%%\n", name, r.callsPerSecond, r.p50us,
                    r.p99us, r.errors, r.calls ? 100.0 * r.refused / r.calls : 0.0);
        failed |= r.errors > 0;
        if (r.p50us < median(ref[best]).p50us) best = i;
      }
      auto ratios = [&](const char* which, size_t i) {
        LoadResult b = median(ref[i]);
        std::printf("  ratio service/%s (%d): p50 %.2f  p99 %.2f  time per call %.2f\n", which,
                    refs[i]->buffer(), s.p50us / b.p50us, s.p99us / b.p99us,
                    b.callsPerSecond / s.callsPerSecond);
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
  long peakKb = service.statusKb("VmHWM:"), sharedKb = service.statusKb("RssShmem:");
  std::printf("\nservice peak RSS after the 15-connection runs: %ld kB (shared memory now %ld kB)\n",
              peakKb, sharedKb);
  if (!service.running()) {
    std::fprintf(stderr, "EngineService ended during the run\n");
    return 1;
  }
  return failed ? 1 : 0;
}
