// Test harness: runs the real EngineService as a child process with a
// settings file of its own (a free port, the caller's NML file and RTAPI
// key, result files in its own directory), its standard output and error
// captured to files. One thread drives it. It talks only to its own child:
// it takes the port as serving once the child holds the socket listening
// there, and starts it again on another port when another process took the
// one it picked.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/client.hh"
#include "testing/child_process.hh"
#include "testing/temp_dir.hh"

// Milliseconds on a monotonic clock.
long long nowMs();
// A TCP port that nothing listens on now.
int freePort();

class ServiceProcess {
 public:
  ServiceProcess();
  ~ServiceProcess();  // kills the service, removes its directory
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Before start: lines added to the settings file, and variables set in
  // the service's environment.
  void addSettings(const std::string& lines) { extraSettings_ += lines; }
  void setEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
  // Before start: the service starts with standard descriptor `fd` closed.
  void closeAtStart(int fd) { closedAtStart_.push_back(fd); }
  // Before start: it starts with signal `sig` ignored (as a launcher can
  // leave it), or with no room for its files (testing_support::Launch).
  void ignoreAtStart(int sig) { ignoredAtStart_.push_back(sig); }
  void noRoomForFiles() { noRoom_ = true; }
  // Before start: its standard output goes to a pipe (logPipe()), not to the
  // file log() reads.
  void logToPipe() { logToPipe_ = true; }
  // The reading end of that pipe, open until closeLogPipe(); -1 when none.
  int logPipe() const { return child_.outputFd(); }
  void closeLogPipe() { child_.closeOutput(); }

  // How start picks a port when given none (freePort by default). A port
  // is free only when picked: another process may take it before the
  // service listens.
  void setPortPicker(std::function<int()> pick) { pickPort_ = std::move(pick); }

  // Starts EngineService on `port` (0: one the harness picks). `maxFiles`
  // (when not 0) is its descriptor limit. false when it could not be started.
  bool start(const std::string& nmlFile, int rtapiKey, rlim_t maxFiles = 0, int port = 0);
  // Waits until the service listens on its port: the listening socket is
  // the child's own. When the harness picked the port and the child could
  // not listen there (another process listens there, or the child exited
  // for want of the port), starts it again on another port, a few times at
  // most, each try waiting up to `timeoutMs`. false when the service exited
  // for another reason, the port given to start is another's, or it
  // did not listen in time.
  bool waitUntilServing(long long timeoutMs);
  // start on a picked port + waitUntilServing.
  bool startServing(const std::string& nmlFile, int rtapiKey, long long timeoutMs = 30000,
                    rlim_t maxFiles = 0);

  // True while the process has not exited.
  bool running();
  // The wait status once it has exited (after running() said false or kill).
  int status() const { return child_.status(); }
  // Sends `sig` and waits for the process, up to testing_support's
  // kEndDeadline: then it is killed (SIGKILL) with a line on standard
  // error naming it. Its wait status, or no value when none runs or it did
  // not end by itself.
  std::optional<int> kill(int sig);

  int port() const { return port_; }
  // The service's process id while it runs (-1: none).
  pid_t pid() const { return child_.pid(); }
  // A figure of the service's /proc/PID/status in kB ("VmRSS:",
  // "VmHWM:", "RssShmem:") into `kb`; false when not running or not found.
  bool statusKb(const std::string& key, long* kb) const;
  const std::string& dir() const { return tmp_.path(); }
  // Lines written on standard output / error so far. The service writes
  // its log lines from a writer thread, about a millisecond after the call
  // that logs them.
  std::vector<std::string> log() const;
  std::string errors() const;
  // Waits until standard output has at least `count` lines; the lines.
  std::vector<std::string> waitForLog(size_t count, long long timeoutMs = 30000) const;
  // The lines once standard output has not grown for `quietMs` (at most
  // 5 s): every line of the calls made before.
  std::vector<std::string> settledLog(long long quietMs = 200) const;

  std::unique_ptr<rpc::EngineServiceClient> client(int timeoutMs = 20000) const;

 private:
  testing_support::TempDir tmp_{"engine-service-test"};
  std::string settings_, out_, err_;
  std::string extraSettings_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<int> closedAtStart_;
  std::vector<int> ignoredAtStart_;
  bool noRoom_ = false;
  bool logToPipe_ = false;
  std::function<int()> pickPort_ = freePort;
  // What the last start was given, for starting again on another port.
  std::string nmlFile_;
  int rtapiKey_ = 0;
  rlim_t maxFiles_ = 0;
  bool portPicked_ = false;
  int port_ = 0;
  testing_support::ChildProcess child_;
};
