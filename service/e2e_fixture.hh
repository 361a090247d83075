// A fixture for end-to-end tests: a controller simulator, the service
// connected to it, and one client of the service.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "service/e2e_support.hh"
#include "sim/sim_process.hh"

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
