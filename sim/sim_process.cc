#include "sim/sim_process.hh"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "nml/buffer.hh"
#include "sim/control.hh"
#include "testing/nml_config.hh"
#include "testing/wait.hh"

#ifndef CONTROLLER_SIM_PATH
#error "CONTROLLER_SIM_PATH must name the controller-sim executable"
#endif

namespace {

// Segment keys of this process only: 0x40000000 + 64 * pid + 8 * n for its
// n-th simulator (eight at a time).
long nextKeyBase() {
  static int count = 0;
  return 0x40000000L + 64L * (getpid() & 0x3fffff) + 8L * (count++ % 8);
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> extra, int command_queue)
    : key_base_(nextKeyBase()), command_queue_(command_queue), extra_(std::move(extra)) {
  nml_ = dir_.path() + "/sim.nml";
  log_ = dir_.path() + "/commands.log";
  socket_ = dir_.path() + "/control.sock";
  errors_ = dir_.path() + "/stderr.log";
}

SimProcess::~SimProcess() {
  stop();
  // A peer in this process (the link keeps its channels for good) would
  // leave the buffers behind, and so would a service killed just before:
  // its mappings can outlive its reaping for a moment (the kernel may
  // still hold its memory), so the last detacher saw it mapped and left
  // the block. Nothing uses these keys any more.
  removeStale(true);
}

// Removes what a killed run with the same keys may have left (pids are
// reused): buffer files, and the RTAPI segment when nobody maps it, or,
// with `mapped_too`, marks it to go once its last mapping does.
void SimProcess::removeStale(bool mapped_too) const {
  for (long k = 1; k <= 3; ++k) unlink(nmlSegmentPath(key_base_ + k).c_str());
  int id = shmget(static_cast<key_t>(rtapiKey()), 0, 0);
  shmid_ds ds;
  if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && (mapped_too || ds.shm_nattch == 0))
    shmctl(id, IPC_RMID, nullptr);
}

bool SimProcess::start() {
  testing_support::NmlConfig config;
  config.first_key = key_base_ + 1;
  config.command.queue = command_queue_;
  if (child_.pid() > 0 || dir_.path().empty() || !testing_support::writeNmlConfig(nml_, config))
    return false;
  // A restart attaches to the buffers its peers still hold.
  if (!started_) removeStale(false);
  started_ = true;
  std::vector<std::string> args = {
      CONTROLLER_SIM_PATH, "--nml", nml_, "--rtapi-key", std::to_string(rtapiKey()), "--log", log_,
      "--control",         socket_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  testing_support::Launch how;
  if (capture_errors_) how.err_file = errors_;
  if (!child_.run(args, how)) return false;
  bool exited = false;
  return testing_support::waitUntil(
             [&] {
    exited = !child_.running();
    return exited || control("ping") == "ok";
             },
             std::chrono::milliseconds(30000)) &&
      !exited;
}

std::optional<std::string> SimProcess::control(const std::string& line) {
  if (fd_ < 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::nullopt;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    pending_.clear();
  }
  std::string out = line + "\n";
  if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string reply = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return reply;
}

std::optional<int> SimProcess::kill(int sig) {
  if (child_.pid() <= 0) return std::nullopt;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  return child_.kill(sig);
}

std::optional<int> SimProcess::stop() {
  if (child_.pid() <= 0) return std::nullopt;
  control("quit");
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  child_.endWithin(std::chrono::milliseconds(30000));
  int status = child_.status();
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

namespace {

// The whole lines of `file` so far: a last line without its newline is
// still being written, not yet a line.
std::vector<std::string> wholeLines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line) && !in.eof()) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<std::string> SimProcess::logLines() const { return wholeLines(log_); }

std::vector<std::string> SimProcess::errorLines() const { return wholeLines(errors_); }
