// Fixtures for end-to-end tests: a controller simulator, the service
// connected to it, and one client of the service; the commands the
// controller received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

// The simulator's command log without serial numbers.
inline std::vector<std::string> commands(const SimProcess& sim) {
  static const std::regex serial(" serial=[0-9]+");
  std::vector<std::string> out;
  for (const std::string& line : sim.logLines())
    out.push_back(std::regex_replace(line, serial, ""));
  return out;
}

// The commands once there are at least `count` of them (or `timeoutMs` passed).
inline std::vector<std::string> waitForCommands(const SimProcess& sim, size_t count,
                                                long long timeoutMs = 30000) {
  std::vector<std::string> c;
  testing_support::waitUntil([&] { return (c = commands(sim)).size() >= count; },
                             std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(2));
  return c;
}

class ServiceAndSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    ASSERT_TRUE(svc_.startServing(sim_.nmlFile(), sim_.rtapiKey())) << svc_.errors();
    client_ = svc_.client();
  }
  void TearDown() override {
    client_.reset();
    svc_.kill(SIGKILL);  // before the simulator: its block then goes with it
  }

  SimProcess sim_;
  ServiceProcess svc_;
  std::unique_ptr<rpc::EngineServiceClient> client_;
};

class ServiceWithSim : public ServiceAndSimTest {
 protected:
  // Polls the status until `done` holds (or 30 s pass); the last snapshot.
  EngineThrift::Interface::Th_EMC_STAT statusWhen(
      const std::function<bool(const EngineThrift::Interface::Th_EMC_STAT&)>& done) {
    EngineThrift::Interface::Th_EMC_STAT s;
    testing_support::waitUntil(
        [&] {
      client_->Th_updateStatus(s);
      return done(s);
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(2));
    return s;
  }
};
