// SDO access and circle check through the real EngineService: the service
// runs as its own process beside controller-sim, with the sudo and Tollant
// stand-ins first on its PATH, and is reached over RPC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.hh"
#include "rtapi/unitmod_memory.hh"
#include "service/e2e_support.hh"
#include "service/standin_test_files.hh"
#include "sim/sim_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kPassword[] = "e2e pw 'quoted' $HOME";

using standin::ended;
using standin::readFile;

// EngineService beside `sim`, with the sudo and Tollant stand-ins first on
// its PATH, steered by the files in `standins` (the password they expect,
// their mode, their object store).
class Service {
 public:
  // `ignored`: signals the service starts with ignored.
  Service(const fs::path& standins, const SimProcess& sim, double sdo_timeout,
          const std::vector<int>& ignored = {}) {
    for (int sig : ignored) process_.ignoreAtStart(sig);
    std::ofstream(standins / "password") << kPassword;
    std::ostringstream settings;
    settings << "sudo_password = " << kPassword << "\n"
             << "sdo_timeout = " << sdo_timeout << "\n";
    process_.addSettings(settings.str());
    process_.setEnv("PATH", std::string(SDO_TEST_TOOLS) + ":" + getenv("PATH"));
    process_.setEnv("SDO_STANDIN_DIR", standins.string());
    serving_ = process_.startServing(sim.nmlFile(), sim.rtapiKey());
  }

  std::unique_ptr<rpc::EngineServiceClient> client() {
    return serving_ ? process_.client(30000) : nullptr;
  }
  // Everything the service wrote, standard output and error.
  std::string log() const {
    std::string all;
    for (const std::string& line : process_.settledLog()) all += line + "\n";
    return all + process_.errors();
  }
  // The folder of the circle-check and result files.
  fs::path dir() const { return process_.dir(); }
  fs::path circleFile() const { return dir() / "CircleRoundCheck.txt"; }
  ServiceProcess& process() { return process_; }

 private:
  ServiceProcess process_;
  bool serving_ = false;
};

class SdoCircleE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Samples of the circle recorded in `file`, as (x, y).
  std::vector<std::pair<double, double>> circleLines(const fs::path& file) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(readFile(file));
    for (std::string l; std::getline(in, l);) {
      double x, y;
      char tail;
      if (std::sscanf(l.c_str(), "%lf,%lf%c", &x, &y, &tail) != 2) {
        ADD_FAILURE() << "bad line: " << l;
        continue;
      }
      char again[128];
      std::snprintf(again, sizeof again, "%f,%f", x, y);
      EXPECT_EQ(l, again);
      out.emplace_back(x, y);
    }
    return out;
  }

  testing_support::TempDir tmp_{"sdo_e2e"};
  fs::path dir_;
};

// "ok flag=F x=R/W y=R/W dropped=N": the Y ring's read and write index.
bool yRing(SimProcess& sim, int* r, int* w, int* flag) {
  std::string reply = sim.control("rings").value_or("");
  size_t at = reply.find(" y=");
  size_t f = reply.find("flag=");
  if (at == std::string::npos || f == std::string::npos) return false;
  *flag = std::atoi(reply.c_str() + f + 5);
  return std::sscanf(reply.c_str() + at, " y=%d/%d", r, w) == 2;
}

// Waits until recording is off and the Y ring drained, then until the file
// stops growing (the recorder closes it within its 50 ms nap).
bool waitDrained(SimProcess& sim, const fs::path& file) {
  int r = 0, w = 1, flag = 1;
  bool read = true;
  testing_support::waitUntil(
      [&] {
    read = yRing(sim, &r, &w, &flag);
    return !read || (r == w && flag == 0);
      },
      30000ms, 10ms);
  if (!read) return false;
  uintmax_t size = static_cast<uintmax_t>(-1);
  bool settled = testing_support::waitUntil(
      [&] {
    uintmax_t now = fs::file_size(file);
    if (now == size) return true;
    size = now;
    return false;
      },
      30000ms, 100ms);
  return settled && r == w && flag == 0;
}

TEST_F(SdoCircleE2eTest, SdoThroughTheService) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 5.0);  // room for a slow tool on a loaded machine
  auto a = service.client();
  ASSERT_NE(a, nullptr);
  auto b = service.client();

  EXPECT_EQ(a->Th_WriteSDOData(1, 0x6064, 0, 111, 3), 0);
  EXPECT_EQ(a->Th_WriteSDODataWithoutSubindex(2, 0x6064, 222, 3), 0);
  EXPECT_EQ(a->Th_WriteSDODataDouble(3, 0x3000, 1, 0.25, 1), 0);
  EXPECT_EQ(a->Th_ReadSDODataDouble(3, 0x3000, 1, 1), 0.25);

  // Two clients at once, each with its own object.
  std::ofstream(dir_ / "mode") << "slow";
  auto fa = std::async(std::launch::async, [&] { return a->Th_ReadSDOData(1, 0x6064, 0, 3); });
  int32_t vb = b->Th_ReadSDOData(2, 0x6064, 0, 3);
  EXPECT_EQ(fa.get(), 111);
  EXPECT_EQ(vb, 222);

  // A hung tool holds up only its own caller, and then fails.
  std::ofstream(dir_ / "mode") << "hang";
  auto hung = std::async(std::launch::async, [&] { return a->Th_ReadSDOData(1, 0x6064, 0, 3); });
  std::this_thread::sleep_for(200ms);
  std::string version;
  b->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  EXPECT_EQ(b->Th_sendCircleCheck(0), 0);
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(hung.get(), -5555);
  fs::remove(dir_ / "mode");
  EXPECT_EQ(a->Th_ReadSDOData(2, 0x6064, 0, 3), 222);

  std::string log = service.log();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_NE(log.find("Th_WriteSDODataWithoutSubindex\n"), std::string::npos);
  EXPECT_NE(log.find("ret=-5555\n"), std::string::npos);
  EXPECT_EQ(readFile(dir_ / "tollant_stdin"), "");
}

// Whether `pid` ends within 5 s; if not, it is killed, so that it outlives
// no test.
bool endsSoon(pid_t pid) {
  const bool ended_soon = testing_support::waitUntil([&] { return ended(pid); }, 5000ms);
  if (!ended_soon) kill(pid, SIGKILL);
  return ended_soon;
}

// The pid a stand-in wrote into `file`, once it is there; 0 when it never is.
pid_t pidIn(const fs::path& file) {
  pid_t pid = 0;
  testing_support::waitUntil(
      [&] {
    std::istringstream in(readFile(file));
    return static_cast<bool>(in >> pid);
      },
      10000ms, 10ms);
  return pid;
}

// A launcher can leave SIGCHLD ignored, which survives exec: the kernel
// would then reap the tool itself, and what the tool left behind would go
// on running. The tool starts with the signals the service ignores at their
// defaults.
TEST_F(SdoCircleE2eTest, SigchldIgnoredAtStartStillEndsWhatTheToolLeft) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 5.0, {SIGCHLD});
  auto c = service.client();
  ASSERT_NE(c, nullptr);
  std::ofstream(dir_ / "mode") << "leave";
  EXPECT_EQ(c->Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
  const pid_t left = pidIn(dir_ / "leftover_pid");
  ASSERT_GT(left, 0) << "the tool left nothing behind";
  EXPECT_TRUE(endsSoon(left)) << "the tool's child still runs";
  unsigned long long ignored = ~0ull;
  std::istringstream(readFile(dir_ / "tollant_sigign")) >> std::hex >> ignored;
  for (int sig : {SIGCHLD, SIGPIPE, SIGXFSZ})
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "ignored in the tool: " << strsignal(sig);
}

// A signal that ends the service ends the SDO tool it runs first.
TEST_F(SdoCircleE2eTest, EndingTheServiceEndsARunningTool) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 30.0);
  auto c = service.client();
  ASSERT_NE(c, nullptr);
  std::ofstream(dir_ / "mode") << "hang";
  auto call = std::async(std::launch::async, [&] {
    try {
      c->Th_ReadSDOData(1, 0x6064, 0, 3);
    } catch (const std::exception&) {  // the service ended meanwhile
    }
  });
  const pid_t tool = pidIn(dir_ / "tollant_pid");
  ASSERT_GT(tool, 0) << "the tool did not start";
  const std::optional<int> status = service.process().kill(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_TRUE(endsSoon(tool)) << "the tool outlived the service";
  EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
}

TEST_F(SdoCircleE2eTest, OnlyRegularFilesAreWritten) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 5.0);
  auto c = service.client();
  ASSERT_NE(c, nullptr);
  // A FIFO would hold the call (and the lock of all such calls) in opening
  // it; a symbolic link would have the service overwrite the file it names.
  struct Case {
    const char* file;
    std::function<double()> call;
    double failed;
  };
  const Case cases[] = {
      {"CircleRoundCheck.txt", [&] { return c->Th_sendCircleCheck(1); }, -1},
      {"ReadSDO.txt", [&] { return c->Th_ReadSDOData(0, 0x6060, 0, 3); }, -5555},
      {"WriteSDO.txt", [&] { return c->Th_WriteSDOData(0, 0x6060, 0, 1, 3); }, -1},
  };
  const fs::path target = dir_ / "precious.txt";
  std::vector<std::string> expected_lines;
  for (const Case& k : cases) {
    for (bool fifo : {true, false}) {
      const fs::path path = service.dir() / k.file;
      SCOPED_TRACE(path.string() + (fifo ? " FIFO" : " symbolic link"));
      fs::remove(path);
      std::ofstream(target) << "keep\n";
      if (fifo) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      else fs::create_symlink(target, path);
      const std::string runs = readFile(dir_ / "tollant_args");
      try {
        EXPECT_EQ(k.call(), k.failed);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer: " << e.what();
        return;
      }
      EXPECT_EQ(readFile(dir_ / "tollant_args"), runs) << "the tool ran";
      EXPECT_TRUE(readFile(target) == "keep\n") << "the file it names was written";
      EXPECT_TRUE(fifo ? fs::is_fifo(path) : fs::is_symlink(path));
      expected_lines.push_back("cannot open " + path.string() +
                               (fifo ? ": not a regular file\n" : ": is a symbolic link\n"));
    }
  }
  // The writer thread may lag behind the calls on a loaded machine.
  std::string log;
  testing_support::waitUntil(
      [&] {
    log = service.log();
    return log.find(expected_lines.back()) != std::string::npos;
      },
      30000ms, 0ms);
  for (const std::string& l : expected_lines) {
    EXPECT_NE(log.find("\n" + l), std::string::npos) << l << log;
    EXPECT_EQ(log.find(l), log.rfind(l)) << l;  // once
  }
}

TEST_F(SdoCircleE2eTest, CircleCheckRecordsEverySampleAcrossTheWrap) {
  // A radius of 1e6 at one turn a second moves more than 0.01 between any
  // two samples more than 2 ns apart. The simulator's cycles bunch up after
  // a late one, on a loaded machine to within a microsecond or two (a radius
  // of 1000 then let two samples fall within 0.01 of each other): every
  // sample makes a line.
  const double cx = 5.0, cy = -5.0, radius = 1e6;
  SimProcess sim({"--circle-center", "5,-5", "--circle-radius", "1000000", "--circle-rate", "1"});
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 30.0);
  auto c = service.client();
  ASSERT_NE(c, nullptr);

  int r0, w0, flag;
  ASSERT_TRUE(yRing(sim, &r0, &w0, &flag));
  ASSERT_EQ(r0, w0);
  ASSERT_EQ(c->Th_sendCircleCheck(1), 0);
  // Count what the simulator writes until well past one ring's worth.
  long written = 0;
  int last = w0, r, w;
  bool read = true;
  testing_support::waitUntil(
      [&] {
    if (!(read = yRing(sim, &r, &w, &flag))) return true;
    written += (w - last + kScopeRingSize) % kScopeRingSize;
    last = w;
    return written >= 2600;
      },
      40000ms, 20ms);
  ASSERT_TRUE(read);
  ASSERT_GE(written, 2600);
  ASSERT_EQ(c->Th_sendCircleCheck(0), 0);  // what waits now is still recorded
  // A cycle that read the flag just before it went off may still write one
  // sample after the recorder has drained the ring and stopped: count what
  // the recorder took, and allow that one sample left behind.
  waitDrained(sim, service.circleFile());
  ASSERT_TRUE(yRing(sim, &r, &w, &flag));
  EXPECT_LE((w - r + kScopeRingSize) % kScopeRingSize, 1);
  written += (r - last + kScopeRingSize) % kScopeRingSize;
  EXPECT_NE(sim.control("rings").value_or("").find("dropped=0"), std::string::npos);

  auto lines = circleLines(service.circleFile());
  EXPECT_EQ(static_cast<long>(lines.size()), written);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NEAR(std::hypot(lines[i].first - cx, lines[i].second - cy), radius, 1e-5) << i;
    if (i > 0) {
      EXPECT_TRUE(std::fabs(lines[i].first - lines[i - 1].first) > 0.01 ||
                  std::fabs(lines[i].second - lines[i - 1].second) > 0.01)
          << i;
    }
  }
}

TEST_F(SdoCircleE2eTest, CircleCheckThresholdAndReEnable) {
  // At rest (radius 0) every sample repeats the first: one line.
  SimProcess sim({"--circle-center", "3,4", "--circle-radius", "0"});
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 30.0);
  auto c = service.client();
  ASSERT_NE(c, nullptr);

  ASSERT_EQ(c->Th_sendCircleCheck(1), 0);
  ASSERT_TRUE(testing_support::waitUntil([&] { return !readFile(service.circleFile()).empty(); },
                                         30000ms, 10ms))
      << "waited 30 s for the first sample";
  ASSERT_EQ(c->Th_sendCircleCheck(0), 0);
  ASSERT_EQ(c->Th_sendCircleCheck(1), 0);  // while the first still drains
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(c->Th_sendCircleCheck(-1), 0);
  ASSERT_TRUE(waitDrained(sim, service.circleFile()));
  EXPECT_EQ(readFile(service.circleFile()), "3.000000,4.000000\n");
  EXPECT_NE(service.log().find("Th_sendCircleCheck:enable=-1\n"), std::string::npos);
}

TEST_F(SdoCircleE2eTest, CircleCheckWithoutBlock) {
  // The simulator's block is smaller than the layout: the service cannot
  // attach it, though the controller itself is reachable.
  SimProcess sim({"--rtapi-size", "64"});
  ASSERT_TRUE(sim.start());
  Service service(dir_, sim, 30.0);
  auto c = service.client();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Th_sendCircleCheck(1), -1);
  EXPECT_EQ(c->Th_sendCircleCheck(0), -1);
  EXPECT_FALSE(fs::exists(service.circleFile()));
  EXPECT_NE(service.log().find("Th_sendCircleCheck:enable=1\n"), std::string::npos);
}

}  // namespace
