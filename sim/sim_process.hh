// Test harness: runs controller-sim as a child process on buffers and an
// RTAPI block of its own (keys derived from the caller's pid, so parallel
// tests never share them), with a command log and a control socket. Its
// NML configuration file is testing/nml_config.hh's default (the command
// queue's depth aside).
//
//   SimProcess sim;                  // or SimProcess sim({"--start-delay", "1"});
//   ASSERT_TRUE(sim.start());
//   strcpy(emc_nmlfile, sim.nmlFile().c_str());   // the link's side: "xemc"
//   sim.control("error Spindle fault");           // "ok" (no value: unreachable)
//
// Not thread-safe; one thread drives it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.hh"
#include "testing/temp_dir.hh"

class SimProcess {
 public:
  // `extra` is appended to the simulator's command line; `command_queue`
  // is the command buffer's depth.
  explicit SimProcess(std::vector<std::string> extra = {}, int command_queue = 64);
  ~SimProcess();  // stops the simulator, removes its files and buffers
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator and waits (up to 30 s) until its control socket
  // answers. false when it exited or never answered, or is running. Again
  // after stop() or kill(): a restart on the same files and buffers.
  bool start();
  // Sends one control line; returns the reply ("ok...", "error ..."), or no
  // value when the simulator cannot be reached.
  std::optional<std::string> control(const std::string& line);
  // Asks the simulator to quit and waits for it (SIGKILL after 30 s).
  // Returns its exit status; no value when it was not running or did not
  // exit by itself.
  std::optional<int> stop();
  // Sends `sig` to the simulator and waits for it as ChildProcess::kill
  // does (killed after a deadline); its wait status, or no value when it
  // was not running or did not end by itself.
  std::optional<int> kill(int sig);

  const std::string& nmlFile() const { return nml_; }
  const std::string& logFile() const { return log_; }
  const std::string& controlSocket() const { return socket_; }
  int rtapiKey() const { return static_cast<int>(key_base_ + 4); }
  // The command log's whole lines so far (a line still being written is left out).
  std::vector<std::string> logLines() const;
  // From the next start() on, the simulator's standard error goes to a file
  // of its own (not this process's), read by errorLines() as logLines() does.
  void captureErrors() { capture_errors_ = true; }
  std::vector<std::string> errorLines() const;

 private:
  void removeStale(bool mapped_too) const;

  long key_base_;
  int command_queue_;
  testing_support::TempDir dir_{"controller-sim-test"};
  std::string nml_, log_, socket_, errors_;
  bool capture_errors_ = false;
  std::vector<std::string> extra_;
  testing_support::ChildProcess child_;
  bool started_ = false;
  int fd_ = -1;  // control connection
  std::string pending_;
};
