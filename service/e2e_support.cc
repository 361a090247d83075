/*
 * Runs the EngineService binary for end-to-end tests and reads back what it wrote. start writes a
 * settings file into the harness's temporary directory and launches the binary through child_,
 * passing the options gathered by the setters. waitUntilServing then polls until the child itself
 * holds the listening socket on port_. When a port the harness picked was lost, it kills the child
 * and starts again on a freshly picked port, using the NML file, RTAPI key and descriptor limit
 * saved by start. log and errors read the captured files anew on every call, and waitForLog and
 * settledLog poll them.
 */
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
#include "testing/wait.hh"

#ifndef ENGINE_SERVICE_BIN
#error "ENGINE_SERVICE_BIN must name the EngineService executable"
#endif

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Binding port 0 lets the kernel choose a port, which getsockname then reads back. It returns 0
// when either call fails, and start treats that as failure.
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

ServiceProcess::~ServiceProcess() { kill(SIGKILL); }

bool ServiceProcess::start(const std::string& nmlFile, int rtapiKey, rlim_t maxFiles, int port) {
  // A second start needs the running child ended first, as waitUntilServing does with kill before
  // starting again.
  if (dir().empty() || child_.pid() > 0) return false;
  nmlFile_ = nmlFile;
  rtapiKey_ = rtapiKey;
  maxFiles_ = maxFiles;
  // Only a port the harness picked may be swapped for another when the service cannot listen on
  // it.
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
    // Checking the flush inside this scope makes start fail on a short write, before the service
    // can read a partial file.
    if (!s.flush()) return false;
  }
  chmod(settings_.c_str(), 0600);
  testing_support::Launch how;
  how.out_file = out_;
  how.capture_out = logToPipe_;
  how.closed_standard = closedAtStart_;
  how.err_file = err_;
  how.close_other_files = true;
  how.dir = dir();
  how.env = env_;
  how.max_files = maxFiles;
  how.no_room = noRoom_;
  how.ignored_signals = ignoredAtStart_;
  // The settings path is the service's only argument.
  return child_.run({ENGINE_SERVICE_BIN, settings_}, how);
}

namespace {

enum class Listening { kServing, kPortTaken, kExited, kTimedOut };

constexpr int kStartTries = 5;

}  // namespace

bool ServiceProcess::waitUntilServing(long long timeoutMs) {
  // Each pass polls for up to timeoutMs at 20 ms intervals and leaves state at kTimedOut when
  // nothing was decided.
  for (int tries = 1;; ++tries) {
    Listening state = Listening::kTimedOut;
    testing_support::waitUntil(
        [&] {
      // Checked before the port: a child that exited leaves a port that
      // looks free, and its pid may already be another's.
      if (!running()) {
        state = Listening::kExited;
        return true;
      }
      auto owner = testing_support::portOwner(port_, child_.pid());
      if (owner == testing_support::PortOwner::kChild) state = Listening::kServing;
      if (owner == testing_support::PortOwner::kOther) state = Listening::kPortTaken;
      return state != Listening::kTimedOut;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
    if (state == Listening::kServing) return true;
    // The child could not listen because the port is another's: the port
    // was free only when picked. Anything else is the service's own answer.
    bool portLost = state == Listening::kPortTaken ||
                    (state == Listening::kExited &&
                     (errors().find("Address already in use") != std::string::npos ||
                      !testing_support::listeningSockets(port_).empty()));
    // With kStartTries at 5, the fifth failed pass returns false. A retry happens only when the
    // port was lost and the harness had picked it, so a port given to start never moves.
    if (!portLost || !portPicked_ || tries == kStartTries) return false;
    // The kill comes first because start refuses while child_ still has a pid.
    kill(SIGKILL);
    if (!start(nmlFile_, rtapiKey_, maxFiles_)) return false;
  }
}

bool ServiceProcess::startServing(const std::string& nmlFile, int rtapiKey, long long timeoutMs,
                                  rlim_t maxFiles) {
  return start(nmlFile, rtapiKey, maxFiles) && waitUntilServing(timeoutMs);
}

bool ServiceProcess::statusKb(const std::string& key, long* kb) const {
  if (child_.pid() <= 0) return false;
  std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
  bool found = false;
  for (std::string word; status >> word;)
    if (word == key) found = static_cast<bool>(status >> *kb);
  return found;
}

bool ServiceProcess::running() { return child_.running(); }

std::optional<int> ServiceProcess::kill(int sig) { return child_.kill(sig); }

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
  std::vector<std::string> l;
  testing_support::waitUntil([&] { return (l = log()).size() >= count; },
                             std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(5));
  return l;
}

// quietSince restarts whenever the log differs from the last read. waitUntil caps the wait at 5000
// ms, so a log that keeps growing returns its latest state.
std::vector<std::string> ServiceProcess::settledLog(long long quietMs) const {
  std::vector<std::string> l = log();
  long long quietSince = nowMs();
  testing_support::waitUntil(
      [&] {
    std::vector<std::string> now = log();
    if (now != l) {
      l = std::move(now);
      quietSince = nowMs();
    }
    return nowMs() - quietSince >= quietMs;
      },
      std::chrono::milliseconds(5000), std::chrono::milliseconds(5));
  return l;
}

// Each call opens a new connection to port_ on loopback.
std::unique_ptr<rpc::EngineServiceClient> ServiceProcess::client(int timeoutMs) const {
  return rpc::connectClient("127.0.0.1", port_, timeoutMs);
}
