// End to end, a controller that misbehaves: the real EngineService beside
// controller-sim, which the tests make publish foreign status, stop, or
// start anew. The service must neither wedge nor report what is not so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nml/buffer.hh"
#include "service/e2e_fixture.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

namespace ti = EngineThrift::Interface;
using Client = rpc::EngineServiceClient;

namespace {

// A service connected to a simulator that the test may stop or restart.
class ControllerFaults : public ServiceAndSimTest {
 protected:
  ti::Th_EMC_STAT status() {
    ti::Th_EMC_STAT s;
    client_->Th_updateStatus(s);
    return s;
  }
};

// A message of another type in the status buffer is no status: the last
// record stays what Th_updateStatus returns, and the jog that reads it goes.
TEST_F(ControllerFaults, AForeignStatusMessageKeepsTheLastRecord) {
  ASSERT_EQ(sim_.control("publish off"), "ok");
  ti::Th_EMC_STAT last = status();
  ASSERT_EQ(last.task.CNC_Version, "SIM-1.0");
  ASSERT_EQ(last.task.state, ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ESTOP);
  ASSERT_EQ(last.motion.traj.linearUnits, 1.0);

  ASSERT_EQ(sim_.control("status-type 77"), "ok");
  EXPECT_EQ(status(), last);
  EXPECT_EQ(status(), last);
  EXPECT_EQ(client_->Th_checkStatus(), 1);
  EXPECT_EQ(client_->Th_sendJogStop(0), 0);

  ASSERT_EQ(sim_.control("publish on"), "ok");
  ti::Th_EMC_STAT now;
  testing_support::waitUntil([&] { return (now = status()).task.spare1 != last.task.spare1; },
                             std::chrono::milliseconds(30000), std::chrono::microseconds(0));
  EXPECT_GT(now.task.spare1, last.task.spare1) << "publishing resumed, the record follows";
}

// The simulator's command log from line `from` on, once it has at least
// `count` such lines (or 30 s passed).
std::vector<std::string> loggedSince(const SimProcess& sim, size_t from, size_t count) {
  std::vector<std::string> log;
  testing_support::waitUntil([&] { return (log = sim.logLines()).size() >= from + count; },
                             std::chrono::milliseconds(30000), std::chrono::milliseconds(5));
  return std::vector<std::string>(log.begin() + static_cast<long>(std::min(from, log.size())),
                                  log.end());
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A controller hung while it holds one of its buffers' lock delays nothing
// that does not need that buffer: with the status buffer held, E-stop and
// commands go out and every status caller gets the last record after the
// lock wait; with the command buffer held, commands fail after the lock
// wait and the status is served. All of it while the lock is still held.
TEST_F(ControllerFaults, ABufferHeldByAHungControllerDelaysNothingElse) {
  struct Case {
    const char* buffer;
    int commands;
  };
  constexpr long long kHoldMs = 6000;  // generous: the calls need about half a second
  for (Case c : {Case{"emcStatus", 0}, Case{"emcCommand", -1}}) {
    SCOPED_TRACE(c.buffer);
    ASSERT_EQ(sim_.control("publish off"), "ok");
    const ti::Th_EMC_STAT last = status();
    const size_t logged = sim_.logLines().size();
    ASSERT_EQ(
        sim_.control(std::string("hold-lock ") + c.buffer + " " + std::to_string(kHoldMs / 1000)),
        "ok");
    const long long held = nowMs();

    std::vector<std::future<ti::Th_EMC_STAT>> pollers;
    for (int i = 0; i < 6; i++)
      pollers.push_back(std::async(std::launch::async, [this] {
        ti::Th_EMC_STAT s;
        svc_.client()->Th_updateStatus(s);
        return s;
      }));
    EXPECT_EQ(client_->Th_sendEstop(), c.commands);
    EXPECT_EQ(client_->Th_sendJogCont(0, 60), c.commands);
    std::string version;
    client_->Th_getEngineVersion(version);
    EXPECT_EQ(version, "23734");
    EXPECT_EQ(client_->Th_checkStatus(), 1);
    for (auto& poller : pollers) EXPECT_EQ(poller.get(), last);
    EXPECT_EQ(status(), last);
    EXPECT_LT(nowMs() - held, kHoldMs) << "not all answered while the lock was held";

    // The simulator answers again once it lets go.
    while (nowMs() - held < kHoldMs) usleep(50000);
    ASSERT_EQ(sim_.control("publish on"), "ok");
    // A published cycle: what it took is logged by then.
    testing_support::waitUntil([&] { return status().task.spare1 != last.task.spare1; },
                               std::chrono::milliseconds(30000), std::chrono::milliseconds(2));
    std::vector<std::string> taken = loggedSince(sim_, logged, c.commands == 0 ? 2 : 0);
    if (c.commands == 0) {
      ASSERT_EQ(taken.size(), 2u);
      EXPECT_TRUE(startsWith(taken[0], "505 EMC_TASK_SET_STATE")) << taken[0];
      EXPECT_TRUE(startsWith(taken[1], "124 EMC_AXIS_JOG")) << taken[1];
    } else {
      EXPECT_TRUE(taken.empty()) << "a refused command reached the controller";
    }
  }
}

// A controller that stops taking commands: the queue fills and ordinary
// commands are refused, the E-stop is not, and the controller takes it
// before everything queued earlier.
TEST_F(ControllerFaults, EstopPassesAFloodOfCommands) {
  ASSERT_EQ(sim_.control("commands off"), "ok");
  const size_t logged = sim_.logLines().size();
  int queued = 0;
  while (queued < 1000 && client_->Th_sendJogCont(0, 60) == 0) ++queued;
  EXPECT_EQ(queued, 64);  // the simulator's queue depth
  EXPECT_EQ(client_->Th_sendEstop(), 0);
  ASSERT_EQ(sim_.control("commands on"), "ok");
  std::vector<std::string> taken = loggedSince(sim_, logged, 65);
  ASSERT_EQ(taken.size(), 65u);
  EXPECT_TRUE(startsWith(taken[0], "505 EMC_TASK_SET_STATE")) << taken[0];
  EXPECT_NE(taken[0].find(" state=1"), std::string::npos) << taken[0];
  for (size_t i = 1; i < taken.size(); i++)
    EXPECT_TRUE(startsWith(taken[i], "124 EMC_AXIS_JOG")) << i;
}

// What a controller's start-up does with stale shared memory: removes the
// segment files of every buffer in its NML file and its real-time block.
void removeControllerSegments(const SimProcess& sim) {
  std::ifstream in(sim.nmlFile());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() >= 10 && f[0] == "B") {
      EXPECT_EQ(unlink(nmlSegmentPath(std::stol(f[9])).c_str()), 0) << line;
    }
  }
  int block = shmget(static_cast<key_t>(sim.rtapiKey()), 0, 0);
  ASSERT_GE(block, 0);
  ASSERT_EQ(shmctl(block, IPC_RMID, nullptr), 0);
}

// A controller started anew on fresh shared memory: the service says it is
// not connected until a client's Th_init connects it to the new buffers
// and block; commands, status and the circle check then work again, the
// service never restarted. A recording running at the restart is ended.
TEST_F(ControllerFaults, ThInitConnectsToAControllerStartedAnewOnFreshBuffers) {
  ASSERT_EQ(client_->Th_sendCircleCheck(1), 0);
  sim_.kill(SIGKILL);
  removeControllerSegments(sim_);
  ASSERT_TRUE(sim_.start());
  EXPECT_EQ(client_->Th_checkStatus(), 0);
  EXPECT_EQ(client_->Th_sendEstop(), -1);

  const size_t before = svc_.settledLog().size();
  EXPECT_EQ(client_->Th_init(), 0);
  std::vector<std::string> log = svc_.settledLog();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
            std::vector<std::string>{"init"});
  EXPECT_EQ(client_->Th_checkStatus(), 1);
  EXPECT_EQ(client_->Th_sendEstopReset(), 0);
  std::vector<std::string> taken = loggedSince(sim_, 0, 1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(startsWith(taken[0], "505 EMC_TASK_SET_STATE")) << taken[0];
  EXPECT_NE(taken[0].find(" state=2"), std::string::npos) << taken[0];
  ti::Th_EMC_STAT s;
  testing_support::waitUntil(
      [&] {
    s = status();
    return s.task.state == ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ESTOP_RESET;
      },
      std::chrono::milliseconds(30000), std::chrono::microseconds(0));
  EXPECT_EQ(s.task.state, ti::Th_EMC_TASK_STATE_ENUM::Th_EMC_TASK_STATE_ESTOP_RESET)
      << "status of the new controller";

  // The new block's samples reach the circle-check file.
  const std::string circle = svc_.dir() + "/CircleRoundCheck.txt";
  ASSERT_EQ(client_->Th_sendCircleCheck(1), 0);
  // The recorder writes samples as it drains the rings.
  size_t samples = 0;
  testing_support::waitUntil(
      [&] {
    std::ifstream file(circle);
    samples = std::count(std::istreambuf_iterator<char>(file), {}, '\n');
    return samples > 0;
      },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(20));
  ASSERT_EQ(client_->Th_sendCircleCheck(0), 0);
  EXPECT_GT(samples, 0u) << "waited 30 s for a sample of the new block in the circle-check file";
}

// Lines of the service's standard output that contain `text`.
long linesWith(const std::vector<std::string>& log, const std::string& text) {
  return std::count_if(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Clients that call Th_init while another's is retrying against a controller
// that is down wait for that attempt and share its result: one retry budget
// for all, the controller's buffers tried once a second, not once per client.
TEST(ControllerDown, ConcurrentInitsShareOneAttempt) {
  SimProcess sim({"--start-delay", "120"});  // up, its buffers never opened
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey(), 30000)) << svc.errors();
  auto client = svc.client();
  // The NML library's diagnostics on standard output: one line per try.
  std::string ini = svc.dir() + "/debug.ini";
  std::ofstream(ini) << "[EMC]\nDEBUG = 0x40\n";
  ASSERT_EQ(client->Th_iniLoad(ini), 0);
  size_t before = svc.settledLog().size();

  constexpr int kClients = 4;
  std::vector<std::future<int>> inits;
  for (int i = 0; i < kClients; i++)
    inits.push_back(std::async(std::launch::async, [&svc] {
      // The client's 60 s timeout is the generous deadline: one budget is 10 s.
      try {
        return static_cast<int>(svc.client(60000)->Th_init());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Th_init: " << e.what();
        return -2;
      }
    }));
  for (auto& init : inits) EXPECT_EQ(init.get(), -1);

  std::vector<std::string> log = svc.settledLog();
  log.erase(log.begin(), log.begin() + static_cast<long>(before));
  EXPECT_EQ(linesWith(log, "emcCommand"), 10) << "the ten tries of one Th_init";
  EXPECT_EQ(std::count(log.begin(), log.end(), "init"), kClients);
  EXPECT_EQ(std::count(log.begin(), log.end(), "init nml ret=-1"), kClients);
}

}  // namespace
