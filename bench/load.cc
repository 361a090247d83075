#include "bench/load.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "rpc/client.hh"

using Clock = std::chrono::steady_clock;

const char* loadOpName(LoadOp op) { return op == LoadOp::Jog ? "Th_sendJogCont" : "Th_updateStatus"; }

namespace {

// The client's own buffers are large, so the client is not what limits a
// status poll (a 512-byte buffer reads a 6 KB reply in a dozen reads).
constexpr uint32_t kClientBuffer = 64 * 1024;

std::unique_ptr<rpc::EngineServiceClient> connect(const std::string& host, int port) {
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TSocket>(host, port);
  socket->setConnTimeout(10000);
  socket->setRecvTimeout(10000);
  socket->setSendTimeout(10000);
  auto buffered = std::make_shared<transport::TBufferedTransport>(socket, kClientBuffer, kClientBuffer);
  buffered->open();
  return rpc::makeClient(std::make_shared<protocol::TBinaryProtocol>(buffered));
}

struct Worker {
  std::vector<uint32_t> nanos;  // measured latencies
  long errors = 0;
  long refused = 0;  // measured calls answered with non-zero
};

// Returns the operation's result; 0 for a status poll.
int32_t call(rpc::EngineServiceClient& c, LoadOp op, EngineThrift::Interface::Th_EMC_STAT& status) {
  if (op == LoadOp::Jog) return c.Th_sendJogCont(0, 100.0);
  c.Th_updateStatus(status);
  return 0;
}

double percentile(const std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[i] / 1000.0;
}

}  // namespace

LoadResult runLoad(const std::string& host, int port, LoadOp op, int connections, double seconds,
                   double warmupSeconds) {
  std::vector<Worker> workers(static_cast<size_t>(connections));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Worker& w = workers[static_cast<size_t>(i)];
      w.nanos.reserve(1 << 18);
      std::unique_ptr<rpc::EngineServiceClient> c;
      try {
        c = connect(host, port);
      } catch (const std::exception&) {
        ++w.errors;
      }
      ++ready;
      while (!go) std::this_thread::yield();
      if (!c) return;
      EngineThrift::Interface::Th_EMC_STAT status;
      for (;;) {
        Clock::time_point t0 = Clock::now();
        if (t0 >= end) break;
        int32_t result;
        try {
          result = call(*c, op, status);
        } catch (const std::exception&) {
          ++w.errors;
          try {
            c = connect(host, port);
          } catch (const std::exception&) {
            return;
          }
          continue;
        }
        Clock::time_point t1 = Clock::now();
        if (t0 < start || t1 > end) continue;
        if (result != 0) ++w.refused;
        w.nanos.push_back(static_cast<uint32_t>(
            std::min<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                                UINT32_MAX)));
      }
    });
  }
  while (ready < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmupSeconds));
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& t : threads) t.join();

  LoadResult r;
  std::vector<uint32_t> all;
  for (const Worker& w : workers) {
    all.insert(all.end(), w.nanos.begin(), w.nanos.end());
    r.errors += w.errors;
    r.refused += w.refused;
  }
  std::sort(all.begin(), all.end());
  r.calls = static_cast<long>(all.size());
  r.callsPerSecond = static_cast<double>(all.size()) / seconds;
  r.p50us = percentile(all, 0.50);
  r.p99us = percentile(all, 0.99);
  return r;
}
