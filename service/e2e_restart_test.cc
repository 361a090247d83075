// End to end: the service's connection to the controller. At start and on
// request, a controller that dies and comes back, one that comes up late.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "nml/buffer.hh"
#include "service/e2e_fixture.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

namespace ti = EngineThrift::Interface;

namespace {

TEST_F(ServiceWithSim, ConnectsAtStartAndAgainOnRequest) {
  EXPECT_EQ(svc_.waitForLog(1)[0], "init");
  EXPECT_EQ(client_->Th_checkStatus(), 1);
  EXPECT_EQ(client_->Th_init(), 0);
  std::string version = "old";
  client_->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  EXPECT_EQ(svc_.waitForLog(4),
            (std::vector<std::string>{"init", "checkStatus", "init", "Th_getEngineVersion"}));
}

// The controller dies with a command still queued for it: commands then
// fail, and its successor acts only on what is sent after it came up.
TEST_F(ServiceWithSim, CommandsFailWhileTheControllerIsDeadAndItsSuccessorGetsOnlyNewOnes) {
  ASSERT_EQ(client_->Th_sendEstop(), 0);
  ASSERT_EQ(waitForCommands(sim_, 1).size(), 1u);
  ASSERT_EQ(sim_.control("commands off"), "ok");
  EXPECT_EQ(client_->Th_sendDriveEnable(), 0);  // queued, never taken

  sim_.kill(SIGKILL);
  // A write may go by the kernel's answer of the last moment that the
  // controller lived; once that has run out, commands fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * NmlBuffer::kServerAnswerKeptMs));
  EXPECT_EQ(client_->Th_sendEstopReset(), -1);
  EXPECT_EQ(client_->Th_sendJogCont(0, 60), -1);

  ASSERT_TRUE(sim_.start());
  EXPECT_EQ(client_->Th_init(), 0);
  EXPECT_EQ(client_->Th_sendEstopReset(), 0);
  EXPECT_EQ(client_->Th_sendJogCont(0, 60), 0);
  std::vector<std::string> want = {"505 EMC_TASK_SET_STATE state=2",
                                   "124 EMC_AXIS_JOG axis=0 vel=-1"};
  EXPECT_EQ(waitForCommands(sim_, 2), want);
  EXPECT_EQ(waitForCommands(sim_, 3, 300), want) << "the restarted controller got an old command";
}

// Adds or removes the service's line for the error buffer in an NML file:
// without it the service can open the command and status channels but not
// the error channel.
void setServiceErrorLine(const std::string& nml, bool present) {
  const std::string line = "P xemc emcError LOCAL localhost R 0";
  std::vector<std::string> lines;
  {
    std::ifstream in(nml);
    std::string l;
    while (std::getline(in, l))
      if (l != line) lines.push_back(l);
  }
  if (present) lines.push_back(line);
  std::string tmp = nml + ".new";
  {
    std::ofstream out(tmp);
    for (const std::string& l : lines) out << l << "\n";
  }
  ASSERT_EQ(rename(tmp.c_str(), nml.c_str()), 0);
}

// The slow case (about 15 s): the controller is down when the service
// starts, then comes up; a client's Th_init connects while another client's
// E-stop gets through although that Th_init is still waiting.
TEST(ServiceWithLateController, ServesWhileDownThenConnectsOnRequest) {
  SimProcess sim({"--start-delay", "12"});
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  long long started = nowMs();
  ASSERT_TRUE(svc.start(sim.nmlFile(), sim.rtapiKey()));
  EXPECT_EQ(svc.waitForLog(1), std::vector<std::string>{"init"});
  ASSERT_TRUE(svc.waitUntilServing(60000)) << svc.errors();
  EXPECT_GE(nowMs() - started, 9000) << "the port opens once Th_init has given up";
  EXPECT_EQ(svc.settledLog(), (std::vector<std::string>{"init", "init nml ret=-1"}));

  auto client = svc.client();
  std::string version;
  client->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  // Commands fail rather than wait for the controller.
  EXPECT_EQ(client->Th_sendEstop(), -1);
  EXPECT_EQ(client->Th_sendEstopReset(), -1);
  EXPECT_EQ(client->Th_sendDriveEnable(), -1);
  EXPECT_EQ(client->Th_sendJogCont(0, 60), -1);
  EXPECT_EQ(client->Th_checkStatus(), 0);
  EXPECT_EQ(client->Th_sendCircleCheck(1), -1);
  ti::Th_EMC_STAT status;
  client->Th_updateStatus(status);
  EXPECT_EQ(status, ti::Th_EMC_STAT());
  ti::Th_errorMessage message;
  client->Th_updateError(message);
  EXPECT_EQ(message, ti::Th_errorMessage());

  setServiceErrorLine(sim.nmlFile(), false);
  testing_support::waitUntil([&] { return sim.control("publish on") == "ok"; },
                             std::chrono::milliseconds(60000), std::chrono::milliseconds(20));
  ASSERT_EQ(sim.control("publish on"), "ok") << "the simulator did not start";

  auto waiting = std::async(std::launch::async, [&svc] { return svc.client()->Th_init(); });
  // E-stop passes once that Th_init has opened the command buffer, while
  // it still waits for the error buffer (refused before: nothing queued).
  ASSERT_TRUE(testing_support::waitUntil([&] { return client->Th_sendEstop() == 0; },
                                         std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << "waited 30 s for an E-stop to pass while Th_init waits";
  std::vector<std::string> c = waitForCommands(sim, 1);
  ASSERT_EQ(c.size(), 1u) << "a command sent while the controller was down reached it";
  EXPECT_EQ(c[0], "505 EMC_TASK_SET_STATE state=1");
  // The status buffer comes next, within the same wait for the error buffer.
  EXPECT_TRUE(testing_support::waitUntil([&] { return client->Th_checkStatus() == 1; },
                                         std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "waited 30 s for Th_init to attach the status buffer";
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "E-stop waited for Th_init";

  setServiceErrorLine(sim.nmlFile(), true);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(client->Th_sendCircleCheck(0), 0) << "the block is attached";
  EXPECT_EQ(client->Th_sendEstopReset(), 0);
  EXPECT_EQ(client->Th_sendJogCont(0, 60), 0);
  EXPECT_EQ(waitForCommands(sim, 3), (std::vector<std::string>{"505 EMC_TASK_SET_STATE state=1",
                                                               "505 EMC_TASK_SET_STATE state=2",
                                                               "124 EMC_AXIS_JOG axis=0 vel=-1"}));
  std::vector<std::string> log = svc.settledLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "init"), 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "init nml ret=-1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "init mem ret=-1"), 0);
  svc.kill(SIGKILL);
}

}  // namespace
