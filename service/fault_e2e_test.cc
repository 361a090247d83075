// End to end, a controller that misbehaves: the real EngineService beside
// controller-sim, which the tests make publish foreign status, stop, or
// start anew. The service must neither wedge nor report what is not so.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "service/e2e_support.hh"
#include "sim/sim_process.hh"

namespace ti = EngineThrift::Interface;
using Client = rpc::EngineServiceClient;

namespace {

// A service connected to a simulator that the test may stop or restart.
class ControllerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    ASSERT_TRUE(svc_.startServing(sim_.nmlFile(), sim_.rtapiKey())) << svc_.errors();
    client_ = svc_.client();
  }
  void TearDown() override {
    client_.reset();
    svc_.kill(SIGKILL);
  }

  ti::Th_EMC_STAT status() {
    ti::Th_EMC_STAT s;
    client_->Th_updateStatus(s);
    return s;
  }

  SimProcess sim_;
  ServiceProcess svc_;
  std::unique_ptr<Client> client_;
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
  long long deadline = nowMs() + 5000;
  ti::Th_EMC_STAT now = status();
  while (now.task.spare1 == last.task.spare1 && nowMs() < deadline) now = status();
  EXPECT_GT(now.task.spare1, last.task.spare1) << "publishing resumed, the record follows";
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
      // The client's 20 s timeout is the generous deadline: one budget is 10 s.
      try {
        return static_cast<int>(svc.client()->Th_init());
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
