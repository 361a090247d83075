#include "service/tool_run.hh"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hh"
#include "base/errno_text.hh"
#include "base/fd_io.hh"
#include "base/mutex.hh"

extern char** environ;

namespace {

// sudo's askpass helper, beside the program, and the variable that tells it
// where this run's password is.
const char kAskpassName[] = "engine-sdo-askpass";
const char kPasswordFileVar[] = "ENGINE_SDO_PASSWORD_FILE";
constexpr long long kSecondNs = 1000000000LL;
// Between SIGTERM and SIGKILL to a group that outlived its deadline.
constexpr long long kTermGraceNs = kSecondNs;
// How long the outputs are still read once the program has ended and its
// group is gone: only a process outside the group can hold them open that
// long.
constexpr long long kDrainAfterEndNs = kSecondNs;

// One run at a time: the group and the password file below are the run's.
Mutex g_run_mutex;
// The running program's process group (its leader's pid), from its start
// until just before the leader is reaped; 0 when none runs. Under this lock
// a signal to the group never reaches another group that took the number
// after the leader was reaped. Lock order: g_run_mutex, then this one.
Mutex g_tool_mutex;
pid_t g_tool_group GUARDED_BY(g_tool_mutex) = 0;
// The folder of the running sudo call's password file ("" when none).
std::string g_password_dir GUARDED_BY(g_tool_mutex);
// Set once the process is ending: no program starts any more.
bool g_tools_stopped GUARDED_BY(g_tool_mutex) = false;
// The running (or last) program, as its run's notes name it.
std::string g_tool_name GUARDED_BY(g_tool_mutex);
// What of the run's group this process could not end, as one line ("": all
// it tried to end, it could): a program run as root through sudo by a
// service that is not, or one that is setuid root. Said once per run: by
// runTool when the run is over, or, when the process is ending, by
// endRunningTool (the log no longer takes the runner's lines then).
std::string g_unended GUARDED_BY(g_tool_mutex);
bool g_unended_told GUARDED_BY(g_tool_mutex) = false;

// Leaders that were not waited for past their time-out (abandoned: this
// process may not signal them) and have not been reaped yet. Each pid stays
// this process's child until it is reaped here, running or a zombie, so no
// other process can take the number meanwhile: waitpid on it reaches that
// leader only. Never freed: the reaper may still run while the process
// exits.
Mutex g_reap_mutex;
std::vector<pid_t>* const g_abandoned PT_GUARDED_BY(g_reap_mutex) = new std::vector<pid_t>();
// Whether the reaper thread runs; it ends once no abandoned leader is left.
bool g_reaper_runs GUARDED_BY(g_reap_mutex) = false;
// How often the reaper looks: the longest an abandoned leader that ended
// stays a zombie.
constexpr long long kReapEveryNs = 100000000LL;

// Records that group `group` holds processes this one may not signal
// (`err`), once per run.
void noteUnended(pid_t group, int err) REQUIRES(g_tool_mutex) {
  if (g_unended.empty())
    g_unended =
        g_tool_name + ": cannot end process group " + std::to_string(group) + ": " + errnoText(err);
}

// Sends `sig` to group `group`, which must still be the run's. The kernel
// refuses it (EPERM) only when it may signal nothing in the group.
void signalGroup(pid_t group, int sig) REQUIRES(g_tool_mutex) {
  if (kill(-group, sig) != 0 && errno == EPERM) noteUnended(group, EPERM);
}

// Records a living process of group `group` that this one may not signal.
// A signal to the group reaches sudo, which the service's account may
// signal, and says nothing of the program beside it that runs as root: each
// process of the group is tried on its own (root may signal every one).
void findUnsignallable(pid_t group) REQUIRES(g_tool_mutex) {
  if (geteuid() == 0 || !g_unended.empty()) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // pid (comm) state ppid pgrp ...: the name may hold anything but
    // ends at the last ')'.
    char stat[512];
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    const char* paren = strrchr(stat, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (paren == nullptr || sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group || state == 'Z' || state == 'X') continue;  // a zombie has ended
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == EPERM) {
      noteUnended(group, EPERM);
      break;
    }
  }
  closedir(proc);
}

void removePasswordFolder(const std::string& dir) {
  unlink((dir + "/password").c_str());
  rmdir(dir.c_str());
}

// The monotonic time `seconds` after `now_ns`, or the latest one there is
// when that lies beyond it: the settings take more seconds than a deadline
// in nanoseconds can hold.
long long deadlineAfter(long long now_ns, double seconds) {
  const double ns = seconds * 1e9;
  // Doubles near 2^63 lie 1024 apart: one below the room rounded to a
  // double is below the room itself, and the sum cannot overflow.
  if (!(ns < static_cast<double>(LLONG_MAX - now_ns))) return LLONG_MAX;
  return now_ns + static_cast<long long>(ns);
}

void napNs(long long ns) {
  timespec ts{static_cast<time_t>(ns / kSecondNs), static_cast<long>(ns % kSecondNs)};
  nanosleep(&ts, nullptr);
}

// Reaps each abandoned leader that has ended, without waiting for any.
// waitpid's ECHILD means it was reaped already (SIGCHLD ignored): it is
// forgotten too.
void reapAbandoned() REQUIRES(g_reap_mutex) {
  std::vector<pid_t> left;
  for (pid_t pid : *g_abandoned) {
    pid_t got;
    while ((got = waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) left.push_back(pid);
  }
  g_abandoned->swap(left);
}

// While abandoned leaders are left, a thread of its own reaps each soon
// after it ends: without it, one that ends when no run comes after it
// would stay a zombie for as long as the process lives. It never waits on
// them (waitpid WNOHANG every kReapEveryNs) and never on another child.
// When the thread cannot be started, the next runTool tries again (and
// reaps what has ended meanwhile).
void startReaper() REQUIRES(g_reap_mutex) {
  if (g_reaper_runs || g_abandoned->empty()) return;
  try {
    std::thread([] {
      for (;;) {
        napNs(kReapEveryNs);
        MutexLock lock(&g_reap_mutex);
        reapAbandoned();
        if (g_abandoned->empty()) {
          g_reaper_runs = false;
          return;
        }
      }
    }).detach();
    g_reaper_runs = true;
  } catch (const std::system_error&) {
  }
}

// Remembers leader `pid`, which this process may not signal and which
// still runs, and has it reaped once it ends.
void abandonLeader(pid_t pid) {
  MutexLock lock(&g_reap_mutex);
  g_abandoned->push_back(pid);
  startReaper();
}

// Reads what the non-blocking pipe `fd` holds into `output`, a bounded
// amount per call; false once it is at its end (or cannot be read).
bool readInto(int fd, ToolOutput* output) {
  char buf[16384];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    size_t take = std::min(static_cast<size_t>(n), kToolOutputKept - output->kept.size());
    output->kept.append(buf, take);
    output->discarded += static_cast<size_t>(n) - take;
  }
  return true;
}

// Both outputs of the program: pipes read side by side until both are at
// their end.
struct Outputs {
  int fd[2] = {-1, -1};  // standard output, error output
  bool open[2] = {false, false};
  ToolOutput* into[2] = {nullptr, nullptr};

  bool anyOpen() const { return open[0] || open[1]; }
  // Waits up to `ms` for either pipe and reads what came.
  void readFor(int ms) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = pollfd{fd[i], POLLIN, 0};
        which[n++] = i;
      }
    if (n == 0 || poll(p, n, ms) <= 0) return;
    for (nfds_t k = 0; k < n; ++k)
      if (p[k].revents != 0) open[which[k]] = readInto(p[k].fd, into[which[k]]);
  }
};

// Waits for the program `pid` (leader of its own process group) until
// `deadline_ns` while reading its outputs; past the deadline the group is
// stopped (TERM, which sudo passes on to the program, then KILL). Once the
// program has ended, whatever is left in its group is killed, so no child
// of it goes on holding an output. A leader that this process may not
// signal is not waited for past its KILL. Sets how it ended in `result`,
// and what of its group could not be ended.
void waitForTool(pid_t pid, long long deadline_ns, Outputs* outputs, ToolResult* result) {
  long long kill_at = 0;
  bool stopping = false, reapable = true, abandoned = false;
  long long nap_ns = 1000000;
  for (;;) {
    // Not reaped yet: while it is a zombie its pid still names the group.
    siginfo_t info;
    info.si_pid = 0;
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) {
      reapable = false;  // reaped elsewhere: its pid may name another group by now
      break;
    }
    const long long now = monotonicNs();
    if (!stopping && now >= deadline_ns) {
      MutexLock lock(&g_tool_mutex);
      signalGroup(pid, SIGTERM);
      stopping = true;
      kill_at = now + kTermGraceNs;
    } else if (stopping && kill_at > 0 && now >= kill_at) {
      MutexLock lock(&g_tool_mutex);
      signalGroup(pid, SIGKILL);
      kill_at = 0;
      // Not ours to end (setuid root): waiting would only end when it does.
      if (kill(pid, 0) != 0 && errno == EPERM) {
        noteUnended(pid, EPERM);
        abandoned = true;
        break;
      }
    }
    if (outputs->anyOpen()) {
      outputs->readFor(20);
    } else {
      napNs(nap_ns);
      if (nap_ns < 20000000) nap_ns *= 2;
    }
  }
  {
    // What is left is killed before the group is forgotten, under the
    // lock: the end of the process (stopRunningTool, endRunningTool)
    // finds the group still recorded, or nothing left that it could end.
    MutexLock lock(&g_tool_mutex);
    if (reapable) {
      signalGroup(pid, SIGKILL);
      findUnsignallable(pid);
    }
    g_tool_group = 0;
    if (!g_unended.empty() && !g_unended_told && !g_tools_stopped) {
      result->unended = g_unended;
      g_unended_told = true;
    }
  }
  result->end = ToolEnd::Unknown;
  if (reapable) {
    // One that was abandoned is reaped here only if it has ended
    // meanwhile; else once it ends (abandonLeader).
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, abandoned ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    if (got == 0) abandonLeader(pid);
    if (got == pid && WIFEXITED(status)) {
      result->end = ToolEnd::Exited;
      result->code = WEXITSTATUS(status);
    } else if (got == pid && WIFSIGNALED(status)) {
      result->end = ToolEnd::Signalled;
      result->code = WTERMSIG(status);
    }
  }
  if (stopping) result->end = ToolEnd::TimedOut;
  // Everything the program printed is in the pipes by now.
  const long long drain_end = monotonicNs() + kDrainAfterEndNs;
  while (outputs->anyOpen() && monotonicNs() < drain_end) outputs->readFor(20);
}

// The askpass helper beside this program.
const std::string& askpassPath() {
  static const std::string path = [] {
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", &exe[0], exe.size());
    exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
    size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/" +
           kAskpassName;
  }();
  return path;
}

// The password for one sudo run, in a file of a fresh folder that only the
// service's account (and root) can enter: the askpass helper, run by sudo as
// that account only if sudo asks, prints it and removes the file. Whatever
// is left is removed when the run is over, or by endRunningTool when the
// process ends first. Neither a descriptor (sudo closes those above 2
// anyway) nor the environment carries the password itself, so nothing of it
// reaches the program's input, arguments or environment; the settings file
// already holds it with the same protection.
class PasswordFile {
 public:
  PasswordFile() = default;
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  ~PasswordFile() {
    MutexLock lock(&g_tool_mutex);
    if (!g_password_dir.empty()) removePasswordFolder(g_password_dir);
    g_password_dir.clear();
  }

  // false (errno set) when the file could not be made.
  bool create(const std::string& password) {
    const char* tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/engine-sdo.XXXXXX";
    {
      MutexLock lock(&g_tool_mutex);
      if (g_tools_stopped) {
        errno = ECANCELED;
        return false;
      }
      if (mkdtemp(&dir[0]) == nullptr) return false;  // mode 0700
      // Recorded before the file holds anything: whoever removes it, the
      // run or the end of the process, finds it.
      g_password_dir = dir;
    }
    file_ = dir + "/password";
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string line = password + "\n";
    bool ok = writeAll(fd, line);
    line.assign(line.size(), '\0');
    if (close(fd) != 0) ok = false;
    return ok;
  }
  const std::string& path() const { return file_; }

 private:
  std::string file_;
};

// The service's environment for sudo, with the askpass helper and this
// run's password file set.
std::vector<std::string> sudoEnvironment(const std::string& passwordFile) {
  const std::string askpassVar = "SUDO_ASKPASS=", fileVar = std::string(kPasswordFileVar) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind(askpassVar, 0) == 0 || entry.rfind(fileVar, 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(askpassVar + askpassPath());
  env.push_back(fileVar + passwordFile);
  return env;
}

void closeBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

bool runTool(const ToolCall& call, ToolResult* result, std::string* why) {
  const std::string& program = call.argv.at(0);
  // sudo takes one line from the helper.
  if (call.via_sudo &&
      (call.password.find('\n') != std::string::npos ||
       call.password.find('\0') != std::string::npos || call.password.size() >= 4096)) {
    *why = "sudo password setting cannot be used";
    return false;
  }
  MutexLock run_lock(&g_run_mutex);
  *result = ToolResult();
  {
    MutexLock lock(&g_reap_mutex);
    reapAbandoned();
    startReaper();
  }
  // [stream][0: read end, 1: write end]
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  for (auto& p : pipes) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      *why = "cannot make a pipe for " + program + ": " + errnoText(errno);
      closeBoth(pipes[0]);
      closeBoth(pipes[1]);
      return false;
    }
    fcntl(p[0], F_SETFL, O_NONBLOCK);
  }
  PasswordFile passwordFile;
  std::vector<std::string> envWords;
  if (call.via_sudo) {
    if (!passwordFile.create(call.password)) {
      *why = "cannot write the password file for sudo: " + errnoText(errno);
      closeBoth(pipes[0]);
      closeBoth(pipes[1]);
      return false;
    }
    envWords = sudoEnvironment(passwordFile.path());
  }
  std::vector<char*> env;
  for (std::string& e : envWords) env.push_back(&e[0]);
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
  // Nothing else of the service's: a program that hangs must not keep the
  // listening socket or a client's connection open after the service ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A session of its own: its own process group, so that a time-out stops
  // what it started too, and no controlling terminal, so that it can
  // neither read the service's terminal nor be stopped for writing to it.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // An ignored SIGPIPE or SIGXFSZ (the service's own) and blocked signals
  // would otherwise pass on to sudo and the program.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
    sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> words;
  if (call.via_sudo) words = {"sudo", "-A", "-k", "-p", call.sudo_prompt, "--"};
  words.insert(words.end(), call.argv.begin(), call.argv.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  const long long deadline_ns = deadlineAfter(monotonicNs(), call.timeout);
  pid_t pid = -1;
  int rc = ECANCELED;
  {
    // Started and recorded under the lock: a process that is ending either
    // finds the group recorded, or has stopped programs from starting.
    MutexLock lock(&g_tool_mutex);
    if (!g_tools_stopped) {
      rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                        call.via_sudo ? env.data() : environ);
      if (rc == 0) {
        g_tool_group = pid;
        g_tool_name = program;
        g_unended.clear();
        g_unended_told = false;
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipes[0][1]);
  close(pipes[1][1]);
  if (rc != 0) {
    close(pipes[0][0]);
    close(pipes[1][0]);
    *why = "cannot run " + words[0] + ": " + errnoText(rc);
    return false;
  }
  Outputs outputs;
  for (int i = 0; i < 2; ++i) {
    outputs.fd[i] = pipes[i][0];
    outputs.open[i] = true;
  }
  outputs.into[0] = &result->out;
  outputs.into[1] = &result->err;
  waitForTool(pid, deadline_ns, &outputs, result);
  close(pipes[0][0]);
  close(pipes[1][0]);
  return true;
}

bool stopRunningTool() {
  MutexLock lock(&g_tool_mutex);
  g_tools_stopped = true;
  if (g_tool_group > 0) signalGroup(g_tool_group, SIGTERM);
  return g_tool_group > 0;
}

bool endRunningTool(long long deadline_ns, std::string* why) {
  for (;;) {
    {
      MutexLock lock(&g_tool_mutex);
      // Not signalled any more once its leader is reaped: the number may
      // then name another group. Only ESRCH says the group is gone; with
      // EPERM what is left may still end by itself (sudo passed SIGTERM
      // on), and is waited for like the rest.
      if (g_tool_group <= 0 || (kill(-g_tool_group, 0) != 0 && errno == ESRCH)) break;
      if (monotonicNs() >= deadline_ns) {
        signalGroup(g_tool_group, SIGKILL);
        findUnsignallable(g_tool_group);
        break;
      }
    }
    napNs(1000000);
  }
  MutexLock lock(&g_tool_mutex);
  if (!g_password_dir.empty()) removePasswordFolder(g_password_dir);
  g_password_dir.clear();
  if (g_unended.empty() || g_unended_told) return true;
  g_unended_told = true;
  *why = g_unended;
  return false;
}
