#include "service/e2e_support.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.hh"
#include "testing/listeners.hh"

#ifndef ENGINE_SERVICE_BIN
#error "ENGINE_SERVICE_BIN must name the EngineService executable"
#endif

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

ServiceProcess::ServiceProcess() {
  settings_ = dir() + "/engine-service.conf";
  out_ = dir() + "/stdout.log";
  err_ = dir() + "/stderr.log";
}

ServiceProcess::~ServiceProcess() {
  kill(SIGKILL);
}

bool ServiceProcess::start(const std::string& nmlFile, int rtapiKey, rlim_t maxFiles, int port) {
  if (dir().empty() || pid_ > 0) return false;
  nmlFile_ = nmlFile;
  rtapiKey_ = rtapiKey;
  maxFiles_ = maxFiles;
  portPicked_ = port == 0;
  port_ = port ? port : pickPort_();
  if (port_ <= 0) return false;
  {
    std::ofstream s(settings_);
    s << "[SERVICE]\n"
      << "port = " << port_ << "\n"
      << "nml_file = " << nmlFile << "\n"
      << "rtapi_key = " << rtapiKey << "\n"
      << "circle_file = " << dir() << "/CircleRoundCheck.txt\n"
      << "read_sdo_file = " << dir() << "/ReadSDO.txt\n"
      << "write_sdo_file = " << dir() << "/WriteSDO.txt\n"
      << extraSettings_;
    if (!s.flush()) return false;
  }
  chmod(settings_.c_str(), 0600);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    testing_support::endWithParent(parent);
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(out);
    close(err);
    // Nothing of the test's (sockets, other children's pipes) goes with it.
    close_range(3, ~0U, 0);
    if (chdir(dir().c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
    if (maxFiles) {
      rlimit lim{maxFiles, maxFiles};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    execl(ENGINE_SERVICE_BIN, ENGINE_SERVICE_BIN, settings_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
}

namespace {

enum class Listening { kPortTaken, kExited, kTimedOut };

constexpr int kStartTries = 5;

}  // namespace

bool ServiceProcess::waitUntilServing(long long timeoutMs) {
  for (int tries = 1;; ++tries) {
    long long deadline = nowMs() + timeoutMs;
    Listening state = Listening::kTimedOut;
    while (nowMs() < deadline) {
      // Checked before the port: a child that exited leaves a port that
      // looks free, and its pid may already be another's.
      if (!running()) {
        state = Listening::kExited;
        break;
      }
      auto owner = testing_support::portOwner(port_, pid_);
      if (owner == testing_support::PortOwner::kChild) return true;
      if (owner == testing_support::PortOwner::kOther) {
        state = Listening::kPortTaken;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child could not listen because the port is another's: the port
    // was free only when picked. Anything else is the service's own answer.
    bool portLost = state == Listening::kPortTaken ||
                    (state == Listening::kExited &&
                     (errors().find("Address already in use") != std::string::npos ||
                      !testing_support::listeningSockets(port_).empty()));
    if (!portLost || !portPicked_ || tries == kStartTries) return false;
    kill(SIGKILL);
    if (!start(nmlFile_, rtapiKey_, maxFiles_)) return false;
  }
}

bool ServiceProcess::startServing(const std::string& nmlFile, int rtapiKey, long long timeoutMs,
                                  rlim_t maxFiles) {
  return start(nmlFile, rtapiKey, maxFiles) && waitUntilServing(timeoutMs);
}

long ServiceProcess::statusKb(const std::string& key) const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  long kb = -1;
  for (std::string word; status >> word;)
    if (word == key) status >> kb;
  return kb;
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int ServiceProcess::kill(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  waitpid(pid_, &status_, 0);
  pid_ = -1;
  return status_;
}

namespace {
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> ServiceProcess::log() const { return lines(out_); }

std::string ServiceProcess::errors() const {
  std::ifstream in(err_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ServiceProcess::waitForLog(size_t count, long long timeoutMs) const {
  long long deadline = nowMs() + timeoutMs;
  std::vector<std::string> l = log();
  while (l.size() < count && nowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    l = log();
  }
  return l;
}

std::vector<std::string> ServiceProcess::settledLog(long long quietMs) const {
  long long deadline = nowMs() + 5000;
  std::vector<std::string> l = log();
  long long quietSince = nowMs();
  while (nowMs() - quietSince < quietMs && nowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> now = log();
    if (now != l) {
      l = std::move(now);
      quietSince = nowMs();
    }
  }
  return l;
}

std::unique_ptr<rpc::EngineServiceClient> ServiceProcess::client(int timeoutMs) const {
  return rpc::connectClient("127.0.0.1", port_, timeoutMs);
}
