/*
 * Drives load against an engine service over Thrift. runLoad starts one thread per connection,
 * each calling a jog or a status poll back to back. runEstopFlood runs jog flooders plus one
 * thread sending estops at a fixed period. All threads meet at a shared Window, which opens once
 * each thread has tried to connect, so warm-up and measured time start together for all of them.
 * stopLoads sets a flag that every loop checks, ending runs early.
 */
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

const char* loadOpName(LoadOp op) {
  return op == LoadOp::Jog ? "Th_sendJogCont" : "Th_updateStatus";
}

namespace {

std::atomic<bool> loads_stopped{false};
// The assertion requires the flag to be lock-free, which setting it from a signal handler needs.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The client's own buffers are large, so the client is not what limits a
// status poll (a 512-byte buffer reads a 6 KB reply in a dozen reads).
constexpr uint32_t kClientBuffer = 64 * 1024;

std::unique_ptr<rpc::EngineServiceClient> connect(const std::string& host, int port) {
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TSocket>(host, port);
  // Ten-second limits on connect, receive and send; a call stuck longer throws, and hammer counts
  // it as an error and reconnects.
  socket->setConnTimeout(10000);
  socket->setRecvTimeout(10000);
  socket->setSendTimeout(10000);
  auto buffered =
      std::make_shared<transport::TBufferedTransport>(socket, kClientBuffer, kClientBuffer);
  buffered->open();
  return rpc::makeClient(std::make_shared<protocol::TBinaryProtocol>(buffered));
}

// As connect, into *client; false (and *client null) when the connection
// cannot be made.
bool tryConnect(const std::string& host, int port,
                std::unique_ptr<rpc::EngineServiceClient>* client) {
  try {
    *client = connect(host, port);
    return true;
  } catch (const std::exception&) {
    // Leaves *client null so no half-built client is kept.
    client->reset();
    return false;
  }
}

struct Worker {
  std::vector<uint32_t> nanos;  // measured latencies
  long errors = 0;
  long refused = 0;  // measured calls answered with non-zero
};

// Returns the operation's result; 0 for a status poll, whose record goes
// to *status.
int32_t call(rpc::EngineServiceClient& c, LoadOp op, EngineThrift::Interface::Th_EMC_STAT* status) {
  if (op == LoadOp::Jog) return c.Th_sendJogCont(0, 100.0);
  c.Th_updateStatus(*status);
  return 0;
}

uint32_t nanosBetween(Clock::time_point t0, Clock::time_point t1) {
  // Clamps at UINT32_MAX nanoseconds (about 4.29 s), so a very slow call saturates instead of
  // wrapping.
  return static_cast<uint32_t>(std::min<long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX));
}

// The clients' common clock: each connects, says it is ready, and starts
// when the measured window [start, end) has been set.
struct Window {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, end;

  void waitForGo() {
    // A client counts itself ready even when its connection failed; otherwise open would wait
    // forever for it.
    ++ready;
    while (!go) std::this_thread::yield();
  }
  // Once all `clients` are ready: the warm-up, then the measured time.
  void open(int clients, double warmup_seconds, double seconds) {
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto span = [](double s) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // With a warm-up of 1 s and seconds of 2, the measured window is [now+1 s, now+3 s).
    start = Clock::now() + span(warmup_seconds);
    end = start + span(seconds);
    go = true;
  }
};

// One client calling `op` back to back until the window ends; its counts
// go to *w.
void hammer(Worker* w, Window* win, const std::string& host, int port, LoadOp op) {
  w->nanos.reserve(1 << 18);
  std::unique_ptr<rpc::EngineServiceClient> c;
  bool connected = tryConnect(host, port, &c);
  // A failed connection is counted as an error but still joins the window before giving up.
  if (!connected) ++w->errors;
  win->waitForGo();
  if (!connected) return;
  EngineThrift::Interface::Th_EMC_STAT status;
  for (;;) {
    Clock::time_point t0 = Clock::now();
    // Checked before each call; a call already in flight when the window ends completes but is
    // dropped at the window test below.
    if (t0 >= win->end || loads_stopped) break;
    int32_t result;
    try {
      result = call(*c, op, &status);
    } catch (const std::exception&) {
      ++w->errors;
      // If reconnecting also fails, this client stops for the rest of the run.
      if (!tryConnect(host, port, &c)) return;
      continue;
    }
    Clock::time_point t1 = Clock::now();
    // Warm-up calls and calls straddling the end are neither recorded nor counted as refused.
    if (t0 < win->start || t1 > win->end) continue;
    if (result != 0) ++w->refused;
    w->nanos.push_back(nanosBetween(t0, t1));
  }
}

LoadResult summary(const std::vector<Worker>& workers, double seconds) {
  LoadResult r;
  std::vector<uint32_t> all;
  for (const Worker& w : workers) {
    all.insert(all.end(), w.nanos.begin(), w.nanos.end());
    r.errors += w.errors;
    r.refused += w.refused;
  }
  std::sort(all.begin(), all.end());
  r.calls = static_cast<long>(all.size());
  // The rate covers only the measured seconds and only the recorded calls.
  r.calls_per_second = static_cast<double>(all.size()) / seconds;
  r.p50_us = percentileUs(all, 0.50);
  r.p99_us = percentileUs(all, 0.99);
  return r;
}

}  // namespace

double percentileUs(const std::vector<uint32_t>& sorted_ns, double q) {
  if (sorted_ns.empty()) return 0;
  // Rounds to the nearest rank: with 5 samples, q 0.99 gives 4.46, so index 4 (the largest), and q
  // 0.5 gives 2.5, so index 2.
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted_ns.size() - 1) + 0.5);
  return sorted_ns[i] / 1000.0;
}

void stopLoads() { loads_stopped = true; }
bool loadsStopped() { return loads_stopped; }

LoadResult runLoad(const std::string& host, int port, LoadOp op, int connections, double seconds,
                   double warmup_seconds) {
  std::vector<Worker> workers(static_cast<size_t>(connections));
  Window win;
  std::vector<std::thread> threads;
  // The workers vector is fully sized before any thread starts, so the references the threads hold
  // stay valid.
  for (Worker& w : workers) threads.emplace_back([&] { hammer(&w, &win, host, port, op); });
  win.open(connections, warmup_seconds, seconds);
  for (std::thread& t : threads) t.join();
  return summary(workers, seconds);
}

EstopFloodResult runEstopFlood(const std::string& host, int port, int flooders, double seconds,
                               double every_ms, double warmup_seconds) {
  std::vector<Worker> workers(static_cast<size_t>(flooders));
  Window win;
  std::vector<std::thread> threads;
  for (Worker& w : workers) {
    threads.emplace_back([&] { hammer(&w, &win, host, port, LoadOp::Jog); });
  }
  EstopFloodResult r;
  threads.emplace_back([&] {
    std::unique_ptr<rpc::EngineServiceClient> c;
    bool connected = tryConnect(host, port, &c);
    if (!connected) ++r.estop_errors;
    win.waitForGo();
    if (!connected) return;
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(every_ms));
    // Estops are paced from the window's start, so none are sent during the warm-up.
    for (Clock::time_point next = win.start; next < win.end && !loads_stopped; next += every) {
      std::this_thread::sleep_until(next);
      Clock::time_point t0 = Clock::now();
      try {
        if (c->Th_sendEstop() != 0) ++r.estop_refused;
        Clock::time_point t1 = Clock::now();
        r.estop_ns.push_back(nanosBetween(t0, t1));
        // Stops an overrun from piling up catch-up sends. With a 10 ms period and a 35 ms call,
        // next would otherwise lag by three periods and fire three estops at once. Here it becomes
        // t1, so a single estop goes out at once.
        next = std::max(next, t1 - every);
      } catch (const std::exception&) {
        ++r.estop_errors;
        if (!tryConnect(host, port, &c)) return;
      }
    }
  });
  // The extra one is the estop thread, which also reports ready.
  win.open(flooders + 1, warmup_seconds, seconds);
  for (std::thread& t : threads) t.join();
  r.flood = summary(workers, seconds);
  // Sorted so callers can pass the estop latencies to percentileUs.
  std::sort(r.estop_ns.begin(), r.estop_ns.end());
  return r;
}
