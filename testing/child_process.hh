// Second processes for tests and the benchmark: a program or a body run in
// a child that never outlives the process that started it, signalled,
// waited for with a deadline, its output captured. It starts with a clean
// signal state, whatever this process inherited.
//
//   ChildProcess sim;
//   Launch how;
//   how.out_file = dir + "/stdout.log";
//   if (!sim.run({program, "--flag"}, how)) ...;
//   sim.signal(SIGTERM);
//   if (!sim.waitFor(std::chrono::seconds(5))) ...;   // sim.status(): its wait status
//
// For a body that just runs and returns: join(spawn([&] { ...; return 0; })).
// One thread drives a ChildProcess. No call waits without bound: a child
// that has not ended kEndDeadline after it was asked to (or, for join, was
// waited for) is killed, with a line on standard error naming it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/wait.hh"

namespace testing_support {

// Called first in a child just forked by `parent` (its getpid() before the
// fork): the child gets SIGKILL when the parent dies, however it dies
// (SIGKILL included), so no simulator, service or server is left holding
// ports and segments. A parent that died before the call sends nothing:
// the child then leaves at once. The signal comes when the thread that
// forked ends, so fork from a thread that outlives the child.
inline void endWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
}

// Signals a child gets with their default action: those tests send, and
// those whose action programs rely on. A runner started as a background
// job or by nohup hands down SIGINT, SIGQUIT or SIGHUP ignored, and an
// ignored disposition survives exec: a service would then live through the
// signal a test ends it with. Those the runner handles are reset by exec
// anyway; a body (no exec) gets the default here too.
constexpr int kResetSignals[] = {SIGINT,  SIGHUP,  SIGTERM, SIGQUIT, SIGPIPE,
                                 SIGCHLD, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};

// Called in a child just forked: the signals above get their default
// action, and none is blocked (the mask, too, survives exec). false when
// that failed.
inline bool resetSignalState() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kResetSignals)
    if (sigaction(sig, &dfl, nullptr) != 0) return false;
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// How long a child may take to end once it was signalled, or a body to
// return once joined, before it is taken for hung: far beyond what any of
// ours takes on a loaded machine, under the tests' own time limits.
constexpr std::chrono::seconds kEndDeadline{60};

// A wait status as one number: the exit code, or 128 + the signal that
// ended the process.
inline int exitCode(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// How a child is set up before its program or body runs. Each failure to do
// so ends the child with status 126.
struct Launch {
  // Standard output / error into this file (made anew, mode 0600); "": this
  // process's.
  std::string out_file, err_file;
  // Standard output on a pipe that ChildProcess::readOutput reads (in
  // place of out_file).
  bool capture_out = false;
  // Only descriptors 0 to 2 go with it: nothing of the test's (sockets,
  // other children's pipes).
  bool close_other_files = false;
  // Of its standard descriptors, these are closed when it starts.
  std::vector<int> closed_standard;
  std::string dir;  // its working directory ("": this process's)
  std::vector<std::pair<std::string, std::string>> env;  // set in its environment
  rlim_t max_files = 0;                                  // its descriptor limit (0: this process's)
  // No file may grow in it (size limit 0): a write to a file raises
  // SIGXFSZ, which ends a program that does not ignore it, and otherwise
  // fails as on a full disk (EFBIG); for it and the programs it runs.
  bool no_room = false;
  // Signals ignored when it starts, as a launcher can leave them (ignored
  // dispositions survive exec). Set last, after every other disposition.
  std::vector<int> ignored_signals;
};

// Forks a child that ends with this process and is set up as `how` says,
// then runs `body` there; the child's exit code is body's result. `out` is
// the pipe of capture_out, or null. -1 when it could not be started.
inline pid_t forkChild(const Launch& how, const std::function<int()>& body, int out[2]) {
  fflush(nullptr);  // nothing buffered may be written twice
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  endWithParent(parent);
  if (!resetSignalState()) _exit(126);
  auto redirect = [](const std::string& file, int fd) {
    if (file.empty()) return;
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (f < 0) _exit(126);
    if (f == fd) return;  // the slot was free
    if (dup2(f, fd) < 0) _exit(126);
    close(f);
  };
  if (out) {
    if (dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
    // A body that runs on must see the reader go.
    for (int fd : {out[0], out[1]})
      if (fd != STDOUT_FILENO) close(fd);
  } else {
    redirect(how.out_file, STDOUT_FILENO);
  }
  redirect(how.err_file, STDERR_FILENO);
  if (how.close_other_files) close_range(3, ~0U, 0);
  for (int fd : how.closed_standard)
    if (fd <= STDERR_FILENO) close(fd);
  if (!how.dir.empty() && chdir(how.dir.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : how.env) setenv(name.c_str(), value.c_str(), 1);
  if (how.max_files) {
    rlimit lim{how.max_files, how.max_files};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  }
  if (how.no_room) {
    rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    lim.rlim_cur = 0;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
  }
  for (int sig : how.ignored_signals)
    if (signal(sig, SIG_IGN) == SIG_ERR) _exit(126);
  _exit(body());
}

// Runs `body` in a child process, which ends with this one; the child's
// exit code is its result.
inline pid_t spawn(const std::function<int()>& body) { return forkChild(Launch(), body, nullptr); }

// Says on standard error that `what` (process `pid`) was killed for not
// ending within `deadline`.
inline void reportHung(const std::string& what, pid_t pid, std::chrono::milliseconds deadline) {
  std::fprintf(stderr, "testing: %s (pid %d) had not ended after %.1f s: killed\n", what.c_str(),
               static_cast<int>(pid), static_cast<double>(deadline.count()) / 1000);
}

// Waits until the child `pid` has ended or `deadline` has passed: then kills
// it (SIGKILL), says so on standard error and reaps it. Its wait status; no
// value when it did not end by itself or cannot be waited for (not a child
// of ours, or already reaped).
inline std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds deadline,
                                     const std::string& what) {
  int status = 0;
  pid_t got = 0;
  waitUntil([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; }, deadline,
            std::chrono::microseconds(100));
  if (got == pid) return status;
  if (got < 0) return std::nullopt;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  reportHung(what, pid, deadline);
  return std::nullopt;
}

// Like join, but waits only until `deadline`: a child still running then is
// killed, and no value returned. For calls that must not block for ever.
inline std::optional<int> joinWithin(pid_t pid, std::chrono::milliseconds deadline) {
  std::optional<int> status = reapWithin(pid, deadline, "a child process joined");
  if (!status) return std::nullopt;
  return exitCode(*status);
}

// The child's exit code or 128 + the signal that ended it; no value when it
// cannot be waited for (not a child of ours, or already reaped) or had not
// ended after kEndDeadline (then it is killed).
inline std::optional<int> join(pid_t pid) { return joinWithin(pid, kEndDeadline); }

// Whether process `pid` sleeps in opening a FIFO, waiting for its other
// end: a test's proof that nothing opened that FIFO meanwhile.
inline bool waitsOnFifoOpen(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  return std::getline(in, where) && where == "wait_for_partner";
}

// One child process at a time: started, signalled, waited for; killed
// (SIGKILL) and reaped on destruction if it still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() {
    kill(SIGKILL);
    closeOutput();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs `body` in the child; its result is the child's exit code. false
  // when it could not be started or one still runs.
  bool start(const std::function<int()>& body, const Launch& how = Launch()) {
    return startAs("a forked test body", body, how);
  }
  // Runs the program `argv[0]` (a path) with arguments `argv`; exit status
  // 127 when it cannot be executed.
  bool run(std::vector<std::string> argv, const Launch& how = Launch()) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    return startAs(
        argv[0],
        [&] {
      execv(args[0], args.data());
      return 127;
        },
        how);
  }

  // The child's process id while it has not been reaped (-1: none).
  pid_t pid() const { return pid_; }
  // True while it has not exited; reaps it when it has.
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Its wait status once it has been reaped; -1 before.
  int status() const { return status_; }
  // Sends `sig`; false when no child runs.
  bool signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // Waits up to kEndDeadline for it to end; its wait status. No value when
  // no child runs, or it had not ended by then: it is then killed, and a
  // line on standard error names it.
  std::optional<int> wait() {
    if (pid_ <= 0) return std::nullopt;
    std::optional<int> status = reapWithin(pid_, kEndDeadline, what_);
    status_ = status.value_or(-1);
    pid_ = -1;
    return status;
  }
  // Waits until it has ended (true) or `deadline` has passed (false).
  bool waitFor(std::chrono::milliseconds deadline) {
    return waitUntil([&] { return !running(); }, deadline, std::chrono::milliseconds(1));
  }
  // Sends `sig` and waits for it as wait() does; its wait status, or no
  // value when no child runs or it did not end.
  std::optional<int> kill(int sig) {
    if (!signal(sig)) return std::nullopt;
    return wait();
  }
  // Waits up to `deadline` for it to end, then kills it (SIGKILL) and waits
  // for that; true when it ended by itself. status() tells how.
  bool endWithin(std::chrono::milliseconds deadline) {
    if (waitFor(deadline)) return true;
    kill(SIGKILL);
    return false;
  }

  // Reads the captured standard output until `until` is in what was read
  // ("": until it ends), it ends, or `deadline` has passed; all read so far.
  const std::string& readOutput(std::chrono::milliseconds deadline, const std::string& until = "") {
    waitUntil(
        [&] {
      if (out_ < 0 || (!until.empty() && output_.find(until) != std::string::npos)) return true;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        closeOutput();
        return true;
      }
      output_.append(buf, static_cast<size_t>(n));
      return false;
        },
        deadline, std::chrono::microseconds(0));
    return output_;
  }
  // The read end of the captured standard output (-1: none or closed).
  int outputFd() const { return out_; }
  // Closes it: the child's further writes there fail (SIGPIPE).
  void closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  // start, naming the child `what` in what it reports.
  bool startAs(const std::string& what, const std::function<int()>& body, const Launch& how) {
    if (pid_ > 0) return false;
    what_ = what;
    closeOutput();
    output_.clear();
    status_ = -1;
    int fds[2] = {-1, -1};
    if (how.capture_out && pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = forkChild(how, body, how.capture_out ? fds : nullptr);
    if (how.capture_out) {
      close(fds[1]);
      out_ = fds[0];
    }
    if (pid_ < 0) closeOutput();
    return pid_ > 0;
  }

  std::string what_;
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace testing_support
