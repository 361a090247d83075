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
#include "testing/child_process.hh"

#ifndef CONTROLLER_SIM_PATH
#error "CONTROLLER_SIM_PATH must name the controller-sim executable"
#endif

bool writeSimNmlConfig(const std::string& path, long key_base, int command_queue) {
  std::ofstream out(path);
  out << "# buffers: name SHMEM host size coded 0 number max-procs key [queue=depth]\n"
      << "B emcCommand SHMEM localhost 4096 1 0 1 16 " << key_base + 1 << " queue=" << command_queue
      << "\n"
      << "B emcStatus SHMEM localhost 16384 0 0 2 16 " << key_base + 2 << "\n"
      << "B emcError SHMEM localhost 1024 1 0 3 16 " << key_base + 3 << " queue=64\n"
      << "P emc emcCommand LOCAL localhost R 1\n"
      << "P emc emcStatus LOCAL localhost W 1\n"
      << "P emc emcError LOCAL localhost W 1\n"
      << "P xemc emcCommand LOCAL localhost W 0\n"
      << "P xemc emcStatus LOCAL localhost R 0\n"
      << "P xemc emcError LOCAL localhost R 0\n";
  return static_cast<bool>(out.flush());
}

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
  char dir[] = "/tmp/controller-sim-test.XXXXXX";
  if (mkdtemp(dir)) dir_ = dir;
  nml_ = dir_ + "/sim.nml";
  log_ = dir_ + "/commands.log";
  socket_ = dir_ + "/control.sock";
}

SimProcess::~SimProcess() {
  stop();
  // A peer in this process (the link keeps its channels for good) would
  // leave the buffers behind; nothing uses these keys any more.
  removeStale();
  if (!dir_.empty()) {
    unlink(nml_.c_str());
    unlink(log_.c_str());
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
  }
}

// Removes what a killed run with the same keys may have left (pids are
// reused): buffer files, and the RTAPI segment when nobody maps it.
void SimProcess::removeStale() const {
  for (long k = 1; k <= 3; ++k) unlink(nmlSegmentPath(key_base_ + k).c_str());
  int id = shmget(static_cast<key_t>(rtapiKey()), 0, 0);
  shmid_ds ds;
  if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
    shmctl(id, IPC_RMID, nullptr);
}

bool SimProcess::start() {
  if (pid_ >= 0 || dir_.empty() || !writeSimNmlConfig(nml_, key_base_, command_queue_)) return false;
  // A restart attaches to the buffers its peers still hold.
  if (!started_) removeStale();
  started_ = true;
  std::vector<std::string> args = {CONTROLLER_SIM_PATH,
                                   "--nml", nml_,
                                   "--rtapi-key", std::to_string(rtapiKey()),
                                   "--log", log_,
                                   "--control", socket_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    testing_support::endWithParent(parent);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  long long deadline = monotonicNs() + 5000000000LL;
  while (monotonicNs() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (control("ping") == "ok") return true;
    usleep(10000);
  }
  return false;
}

std::string SimProcess::control(const std::string& line) {
  if (fd_ < 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return "";
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
      return "";
    }
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    pending_.clear();
  }
  std::string out = line + "\n";
  if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    close(fd_);
    fd_ = -1;
    return "";
  }
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return "";
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string reply = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return reply;
}

int SimProcess::kill(int sig) {
  if (pid_ < 0) return -1;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  ::kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int SimProcess::stop() {
  if (pid_ < 0) return -1;
  control("quit");
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  int status = 0;
  long long deadline = monotonicNs() + 5000000000LL;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (monotonicNs() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(5000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SimProcess::logLines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  std::string line;
  // A last line without its newline is still being written: not yet a line.
  while (std::getline(in, line) && !in.eof()) lines.push_back(line);
  return lines;
}
