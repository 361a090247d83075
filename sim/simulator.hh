// The simulator program's body: the controller's side of the NML buffers and
// the real-time sample-ring block, cycling the machine model, and the control
// socket's commands. main.cc parses the command line into SimulatorOptions and
// runs one Simulator. One thread uses it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "msg/emc_nml.hh"
#include "nml/nml.hh"
#include "rtapi/unitmod_memory.hh"
#include "sim/control.hh"
#include "sim/machine.hh"
#include "sim/rings.hh"

// A buffer call of the cycle that keeps failing (a peer holds the buffer's
// lock: it then fails every cycle) is said once when it starts failing, and
// once with the count when it works again or the simulator ends; not once
// per cycle.
class FailureEpisode {
 public:
  explicit FailureEpisode(const char* what) : what_(what) {}
  ~FailureEpisode();
  FailureEpisode(const FailureEpisode&) = delete;
  FailureEpisode& operator=(const FailureEpisode&) = delete;
  void failed();
  void worked();

 private:
  const char* what_;
  long long failures_ = 0;
};

struct SimulatorOptions {
  std::string nml;
  std::string process = "emc";
  long rtapi_key = kUnitmodKey;
  long rtapi_size = kUnitmodSize;
  double period = 0.001;
  CircleParams circle;
  MachineOptions machine;
  std::string log;
  // --control's path; none without the option (an empty path is refused).
  std::optional<std::string> control;
  double start_delay = 0.0;
};

class Simulator {
 public:
  // `*stop` becomes non-zero (from a signal handler) to end delayStart() and
  // run().
  Simulator(const SimulatorOptions& o, const volatile sig_atomic_t* stop)
      : opt_(o), stop_(stop), machine_(o.machine) {}
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the log and the control socket; false (reason printed) on failure.
  bool prepare();
  // Waits out --start-delay, serving the control socket meanwhile.
  void delayStart();
  // Opens the buffers and the block; false (reason printed) on failure.
  bool open();
  // Cycles until a signal or the control command "quit".
  void run();
  bool stopped() const { return *stop_ || quit_; }

 private:
  void cycle(double dt, double t);
  void holdLock();
  void takeCommands();
  int writeError(int type, const std::string& text);
  void publish();

  // Answers one control line; one handler per command word, given the word
  // and the rest of the line.
  std::string control(const std::string& line);
  std::string controlPing(const std::string& word, const std::string& rest);
  std::string controlQuit(const std::string& word, const std::string& rest);
  std::string controlMessage(const std::string& word, const std::string& rest);
  std::string controlErrorType(const std::string& word, const std::string& rest);
  std::string controlPublish(const std::string& word, const std::string& rest);
  std::string controlCommands(const std::string& word, const std::string& rest);
  std::string controlStatusType(const std::string& word, const std::string& rest);
  std::string controlHoldLock(const std::string& word, const std::string& rest);
  std::string controlScopeFlag(const std::string& word, const std::string& rest);
  std::string controlRings(const std::string& word, const std::string& rest);
  std::string controlState(const std::string& word, const std::string& rest);

  SimulatorOptions opt_;
  const volatile sig_atomic_t* stop_;
  SimMachine machine_;
  ControlServer server_;
  FILE* log_ = nullptr;
  std::unique_ptr<RCS_CMD_CHANNEL> command_;
  std::unique_ptr<RCS_STAT_CHANNEL> status_;
  std::unique_ptr<NML> error_;
  std::unique_ptr<EMC_STAT> stat_ = std::make_unique<EMC_STAT>();
  int module_ = -1, shmem_ = -1;
  UNITMOD_MOMERY* block_ = nullptr;  // null when the block is too small
  bool opened_ = false;
  bool publishing_ = true;
  bool reading_ = true;
  bool quit_ = false;
  NML* held_ = nullptr;  // the channel whose buffer's lock hold-lock holds
  long long hold_until_ = 0;
  uint32_t cycle_ = 0;
  FailureEpisode status_writes_{"status write"};
  FailureEpisode command_reads_{"command read"};
  long long dropped_samples_ = 0;
};
