// Load and fault tests of the real EngineService beside controller-sim,
// on 127.0.0.1 only. Bounded: each runs a few seconds (the one that makes
// Th_init retry, about fifteen).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace {

using EngineThrift::Interface::Th_EMC_STAT;
using EngineThrift::Interface::Th_errorMessage;

// A bound that a slowed-down build (sanitizers) may stretch.
long long scaledMs(long long ms) { return ms * ENGINE_TIME_SCALE; }

// A plain TCP connection to the service.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True when the service closed the connection within `ms`.
  bool closedWithin(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
};

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    ASSERT_TRUE(svc_.startServing(sim_.nmlFile(), sim_.rtapiKey()));
  }
  std::unique_ptr<rpc::EngineServiceClient> client() { return svc_.client(10000); }
  // Machine on in manual mode: jogs are accepted.
  void machineOn() {
    auto c = client();
    ASSERT_EQ(c->Th_sendEstopReset(), 0);
    ASSERT_EQ(c->Th_sendDriveEnable(), 0);
    ASSERT_EQ(c->Th_sendManual(), 0);
  }
  // Waits until the simulator's log holds a line with `text`; its index.
  long waitForLogLine(const std::string& text, size_t from, long long timeoutMs) {
    long found = -1;
    testing_support::waitUntil(
        [&] {
      std::vector<std::string> lines = sim_.logLines();
      for (size_t i = from; i < lines.size() && found < 0; ++i)
        if (lines[i].find(text) != std::string::npos) found = static_cast<long>(i);
      return found >= 0;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::microseconds(500));
    return found;
  }

  SimProcess sim_;
  ServiceProcess svc_;
};

// Fifteen clients poll and command at once. Every snapshot is whole (the
// simulator writes its cycle into three fields of each record), every jog
// the simulator logs is one a client sent and every jog reported sent is
// logged, and each error message reaches exactly one client exactly once.
TEST_F(Load, FifteenClientsPollAndCommand) {
  machineOn();
  constexpr int kClients = 15, kErrors = 40;
  std::mutex mu;
  std::set<long> sent;                   // jog speeds (per second) reported sent
  std::multiset<std::string> delivered;  // error texts received
  std::atomic<int> torn{0}, failures{0}, polls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      try {
        auto c = client();
        Th_EMC_STAT s;
        Th_errorMessage e;
        for (long n = 1; !stop; ++n) {
          c->Th_updateStatus(s);
          ++polls;
          if (s.task.spare1 != static_cast<int>(s.motion.analog_inputs.analog_input64) ||
              s.motion.analog_inputs.analog_input64 != s.motion.analog_outputs.analog_output64)
            ++torn;
          // A speed per minute that names the client and the call; sent
          // per second with the sign inverted (no INI file loaded).
          long id = k * 1000000L + n;
          if (c->Th_sendJogCont(k % 3, 60.0 * static_cast<double>(id)) == 0) {
            std::lock_guard<std::mutex> lock(mu);
            sent.insert(-id);
          }
          c->Th_updateError(e);
          if (!e.error_string.empty()) {
            std::lock_guard<std::mutex> lock(mu);
            delivered.insert(e.error_string);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "client " << k << ": " << ex.what();
        ++failures;
      }
    });
  }
  for (int i = 0; i < kErrors; ++i) {
    ASSERT_EQ(sim_.control("error load error " + std::to_string(i)), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Enough jogs for the log to mean something; how soon is the machine's speed.
  constexpr size_t kJogs = 100;
  auto sentCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  };
  const bool enough =
      testing_support::waitUntil([&] { return sentCount() >= kJogs; }, std::chrono::seconds(60));
  stop = true;
  for (std::thread& t : clients) t.join();
  // Errors still queued are fetched now.
  auto c = client();
  for (int i = 0; i < 100; ++i) {
    Th_errorMessage e;
    c->Th_updateError(e);
    if (!e.error_string.empty()) delivered.insert(e.error_string);
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(enough) << "waited 60 s for " << kJogs << " jogs sent; " << sent.size() << " were";
  EXPECT_EQ(torn, 0) << "of " << polls << " snapshots";
  for (int i = 0; i < kErrors; ++i)
    EXPECT_EQ(delivered.count("load error " + std::to_string(i)), 1u) << i;
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kErrors));

  // The log, once the simulator has taken everything queued.
  std::vector<std::string> lines;
  testing_support::waitUntil(
      [&] {
    lines = sim_.logLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find(" EMC_AXIS_JOG ") != std::string::npos;
           }) >= static_cast<long>(sent.size());
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  std::set<long> logged;
  for (const std::string& line : lines) {
    size_t v = line.find(" EMC_AXIS_JOG ");
    if (v == std::string::npos) continue;
    size_t vel = line.find(" vel=");
    ASSERT_NE(vel, std::string::npos) << line;
    long id = std::stol(line.substr(vel + 5));
    EXPECT_TRUE(sent.count(id)) << "logged but never sent: " << line;
    EXPECT_TRUE(logged.insert(id).second) << "logged twice: " << line;
  }
  EXPECT_EQ(logged, sent) << "sent " << sent.size() << ", logged " << logged.size();
}

// The service serves fifteen connections at a time; a sixteenth waits
// and is served as soon as one of the fifteen leaves.
TEST_F(Load, SixteenthClientIsServedWhenOneLeaves) {
  std::vector<std::unique_ptr<rpc::EngineServiceClient>> fifteen;
  for (int i = 0; i < 15; ++i) {
    fifteen.push_back(client());
    std::string v;
    fifteen.back()->Th_getEngineVersion(v);  // holds a worker from now on
  }
  auto sixteenth = client();
  auto answer = std::async(std::launch::async, [&] {
    std::string v;
    sixteenth->Th_getEngineVersion(v);
    return v;
  });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  long long left = nowMs();
  fifteen.pop_back();
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(scaledMs(30000))), std::future_status::ready);
  EXPECT_FALSE(answer.get().empty());
  std::printf("sixteenth client answered %lld ms after one left\n", nowMs() - left);
}

// 1,100 idle connections opened and closed leave a service that serves.
TEST_F(Load, ThousandIdleConnectionsOpenedAndClosed) {
  {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 1100; ++i) {
      idle.push_back(std::make_unique<RawConnection>(svc_.port()));
      ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string v;
  testing_support::waitUntil(
      [&] {
    try {
      client()->Th_getEngineVersion(v);
    } catch (const std::exception&) {
    }
    return !v.empty();
      },
      std::chrono::milliseconds(scaledMs(30000)), std::chrono::milliseconds(50));
  EXPECT_FALSE(v.empty());
  EXPECT_TRUE(svc_.running());
  auto c = client();
  EXPECT_EQ(c->Th_checkStatus(), 1);
}

// A call that declares a 2 GB string is refused (its connection closed)
// before anything of that size is allocated.
TEST_F(Load, CallDeclaringTwoGigabyteStringIsRefused) {
  long before = 0;
  ASSERT_TRUE(svc_.statusKb("VmRSS:", &before));
  ASSERT_GT(before, 0);
  for (int i = 0; i < 3; ++i) {
    RawConnection raw(svc_.port());
    ASSERT_TRUE(raw.ok());
    std::string call = be32(0x80010001) + be32(13) + "Th_sendMdiCmd" + be32(0) +
                       std::string("\x0b\x00\x01", 3) + be32(0x7fffffff) + "G0 X1";
    ASSERT_TRUE(raw.send(call));
    EXPECT_TRUE(raw.closedWithin(static_cast<int>(scaledMs(5000))));
  }
  long after = 0;
  ASSERT_TRUE(svc_.statusKb("VmRSS:", &after));
  EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
  std::string v;
  client()->Th_getEngineVersion(v);
  EXPECT_FALSE(v.empty());
}

long countContaining(const std::vector<std::string>& lines, const std::string& text) {
  long n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// The simulator is killed mid-run and started again. Meanwhile calls
// return at once: commands fail with -1 once the dead controller's queue
// is full, the snapshot stops changing. A client's Th_init then brings
// everything back: commands reach the new simulator, the snapshot moves.
TEST(Faults, ControllerKilledAndRestarted) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey(), scaledMs(30000)));
  auto c = svc.client(10000);
  testing_support::waitUntil([&] { return c->Th_checkStatus() == 1; },
                             std::chrono::milliseconds(scaledMs(30000)),
                             std::chrono::milliseconds(20));
  ASSERT_EQ(c->Th_checkStatus(), 1);
  ASSERT_EQ(c->Th_sendEstopReset(), 0);

  sim.kill(SIGKILL);
  Th_EMC_STAT s;
  c->Th_updateStatus(s);
  int heartbeat = s.task.spare1;
  int refused = 0, accepted = 0;
  for (int i = 0; i < 100; ++i) {
    long long t0 = nowMs();
    int r = c->Th_sendJogCont(0, 60.0);
    c->Th_updateStatus(s);
    EXPECT_LT(nowMs() - t0, scaledMs(1000)) << "call " << i;
    ASSERT_TRUE(r == 0 || r == -1) << r;
    (r == 0 ? accepted : refused)++;
    EXPECT_EQ(s.task.spare1, heartbeat);
  }
  EXPECT_GT(refused, 0);
  std::printf("while the controller was down: %d commands queued, %d refused\n", accepted, refused);

  // Restarted on the same buffers, with a fresh command log.
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(c->Th_init(), 0);
  testing_support::waitUntil(
      [&] {
    c->Th_updateStatus(s);
    return s.task.spare1 != heartbeat;
      },
      std::chrono::milliseconds(scaledMs(30000)), std::chrono::microseconds(0));
  EXPECT_NE(s.task.spare1, heartbeat) << "the snapshot does not move again";
  ASSERT_EQ(c->Th_sendEstop(), 0);
  testing_support::waitUntil(
      [&] { return countContaining(sim.logLines(), "EMC_TASK_SET_STATE") > 0; },
      std::chrono::milliseconds(scaledMs(30000)), std::chrono::milliseconds(5));
  std::vector<std::string> log = sim.logLines();
  EXPECT_GT(countContaining(log, "EMC_TASK_SET_STATE"), 0);
  // What the dead controller's queue held reaches the new one.
  std::printf("the restarted controller took %ld jogs queued while it was down\n",
              countContaining(log, "EMC_AXIS_JOG"));
}

// Th_sendEstop reaches the controller while another client's Th_init waits
// between attempts for a buffer that is missing and a third client's SDO
// tool hangs: both still wait when it arrives. How soon it arrives is
// printed (a figure of the machine, not asserted).
TEST(Faults, EstopPassesRetryingInitAndHungSdoTool) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  // The service's configuration lacks its error buffer: every Th_init
  // retries that step ten times, a second apart.
  testing_support::TempDir tmp("load-test-estop");
  ASSERT_FALSE(tmp.path().empty());
  std::string dir = tmp.path(), nml = dir + "/service.nml";
  {
    std::ifstream in(sim.nmlFile());
    std::ofstream out(nml);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("P xemc emcError", 0) != 0) out << l << "\n";
  }
  // An SDO tool that hangs (for longer than this test looks): a sudo and a
  // Tollant (run directly when the service runs as root) that sleep, first
  // on the PATH the service inherits.
  for (const char* name : {"/sudo", "/Tollant"}) {
    std::string tool = dir + name;
    std::ofstream(tool) << "#!/bin/sh\nexec sleep 3\n";
    chmod(tool.c_str(), 0755);
  }
  std::string path = dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  ServiceProcess svc;
  bool serving = svc.startServing(nml, sim.rtapiKey(), scaledMs(40000));
  ASSERT_TRUE(serving);

  auto initClient = svc.client(60000), sdoClient = svc.client(60000);
  auto init = std::async(std::launch::async, [&] {
    try {
      return initClient->Th_init();
    } catch (const std::exception&) {
      return -2;
    }
  });
  auto sdo = std::async(std::launch::async, [&] {
    try {
      return sdoClient->Th_ReadSDOData(1, 0x6040, 0, 1);
    } catch (const std::exception&) {
      return -2;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(init.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(sdo.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto c = svc.client(10000);
  size_t before = sim.logLines().size();
  long long t0 = nowMs();
  ASSERT_EQ(c->Th_sendEstop(), 0);
  long long arrived = -1;
  testing_support::waitUntil(
      [&] {
    std::vector<std::string> lines = sim.logLines();
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("EMC_TASK_SET_STATE") != std::string::npos) arrived = nowMs() - t0;
    return arrived >= 0;
      },
      std::chrono::milliseconds(30000), std::chrono::microseconds(200));
  ASSERT_GE(arrived, 0) << "waited 30 s for the E-stop to reach the controller";
  std::printf("E-stop reached the controller after %lld ms\n", arrived);
  EXPECT_EQ(init.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(sdo.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  svc.kill(SIGKILL);  // ends both waiting calls
  init.wait();
  sdo.wait();
}

}  // namespace
