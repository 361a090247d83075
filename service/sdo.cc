#include "sdo.hh"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.hh"
#include "base/mutex.hh"
#include "service/log.hh"
#include "textfile/read_bounded.hh"
#include "textfile/regular_file.hh"

extern char** environ;

namespace {

// What sudo writes before reading the password. We pass it with -p so that
// the text that lands in a download's error output is the one we remove,
// whatever account the service runs as.
const char kSudoPrompt[] = "[sudo] password for quillmarks: ";
// sudo's askpass helper, beside the program, and the variable that tells it
// where this run's password is.
const char kAskpassName[] = "engine-sdo-askpass";
const char kPasswordFileVar[] = "ENGINE_SDO_PASSWORD_FILE";
const char kPasswordMask[] = "********";
// Lines longer than this make removeSubStr leave the file alone.
const size_t kMaxLine = 4095;
// Only the first line's first 99 characters are evaluated.
const size_t kMaxValueText = 99;
// What is kept of the tool's output; the rest is read and thrown away.
const size_t kMaxKept = 1 << 20;
// How long the output is still read once the tool has ended and its group
// is gone: only a process outside the group can hold it open that long.
const double kDrainAfterEnd = 1.0;

// The result files are shared by all six operations.
Mutex g_sdo_mutex;
// The running tool's process group (its leader's pid), from its start until
// just before the leader is reaped; 0 when none runs. Under this lock a
// signal to the group never reaches another group that took the number
// after the leader was reaped.
Mutex g_tool_mutex;
pid_t g_tool_group GUARDED_BY(g_tool_mutex) = 0;
// Set once the process is ending: no tool starts any more.
bool g_tools_stopped GUARDED_BY(g_tool_mutex) = false;

void forgetToolGroup() {
  MutexLock lock(&g_tool_mutex);
  g_tool_group = 0;
}
std::atomic<SdoLaunch> g_launch{SdoLaunch::ByAccount};

const char* intTypeName(int32_t type) {
  static const char* const kNames[] = {"bool",  "int8",   "int16",  "int32",  "int64",
                                       "uint8", "uint16", "uint32", "uint64", "sm8",
                                       "sm16",  "sm32",   "sm64"};
  if (type < 0 || type >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[type];
}

const char* doubleTypeName(int32_t type) {
  if (type == 0) return "float";
  if (type == 1) return "double";
  return nullptr;
}

// int8, int16 and int32 reach the tool as their two's complement pattern.
std::string intValueText(int32_t value, int32_t type) {
  uint32_t bits = static_cast<uint32_t>(value);
  switch (type) {
    case 1: return format("0x%x", bits & 0xffu);
    case 2: return format("0x%x", bits & 0xffffu);
    case 3: return format("0x%x", bits);
    default: return format("%d", value);
  }
}

std::string doubleValueText(double value, int32_t type) {
  if (type == 0) return format("%f", static_cast<double>(static_cast<float>(value)));
  return format("%f", value);
}

std::string hexText(int32_t v) { return format("0x%x", static_cast<uint32_t>(v)); }

void addType(std::vector<std::string>* args, const char* name) {
  if (name == nullptr) return;
  args->push_back("-t");
  args->push_back(name);
}

// The tool's words for one operation.
std::vector<std::string> uploadArgs(int32_t slave, const char* type, int32_t index, int32_t sub) {
  std::vector<std::string> a{"upload", "-p", format("%d", slave)};
  addType(&a, type);
  a.push_back(hexText(index));
  a.push_back(hexText(sub));
  return a;
}

std::vector<std::string> downloadArgs(int32_t slave, const char* type, int32_t index,
                                      const int32_t* sub, const std::string& value) {
  std::vector<std::string> a{"download", "-p", format("%d", slave)};
  addType(&a, type);
  a.push_back(hexText(index));
  if (sub != nullptr) a.push_back(hexText(*sub));
  a.push_back(value);
  return a;
}

// A word as a shell would need it, for the logged command line only.
std::string shellWord(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_.,:/+=@%") == std::string::npos)
    return w;
  std::string q = "'";
  for (char c : w) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

struct Run {
  bool read = false;  // upload: stdout to the result file; else stderr
  std::string result_file;
  std::vector<std::string> tool_args;
};

// What runs: the tool itself, or sudo -A running it.
std::vector<std::string> toolArgv(const Run& run, bool viaSudo) {
  std::vector<std::string> argv;
  if (viaSudo) argv = {"sudo", "-A", "-k", "-p", kSudoPrompt, "--"};
  argv.push_back("Tollant");
  argv.insert(argv.end(), run.tool_args.begin(), run.tool_args.end());
  return argv;
}

// The logged line keeps the form it has always had, whichever way the tool
// is run.
std::string loggedCommand(const Run& run) {
  std::string line = "echo ";
  line += kPasswordMask;
  line += " | sudo -S";
  std::vector<std::string> words = toolArgv(run, true);
  for (size_t i = 2; i < words.size(); ++i) line += " " + shellWord(words[i]);
  line += run.read ? " > " : " 2> ";
  line += run.result_file;
  return line;
}

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void nap(long ns) {
  timespec ts{0, ns};
  nanosleep(&ts, nullptr);
}

// What the tool prints: the first kMaxKept bytes, and how many more there
// were.
struct Output {
  std::string kept;
  unsigned long long discarded = 0;

  // Reads what the non-blocking pipe `fd` holds, a bounded amount per call;
  // false once it is at its end (or cannot be read).
  bool readFrom(int fd) {
    char buf[16384];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      size_t take = std::min(static_cast<size_t>(n), kMaxKept - kept.size());
      kept.append(buf, take);
      discarded += static_cast<size_t>(n) - take;
    }
    return true;
  }
};

// Waits for the tool `pid` (leader of its own process group) up to
// `timeout` seconds while reading its output from `fd`; past the timeout the
// group is stopped (TERM, which sudo passes on to the tool, then KILL).
// Once the tool has ended, whatever is left in its group is killed, so no
// child of it goes on holding the output or the service's standard error.
// true when the tool ended by itself in time.
bool waitForTool(pid_t pid, int fd, double timeout, Output* output) {
  const double deadline = monotonicSeconds() + timeout;
  double kill_at = 0;
  bool stopping = false, open = true, reapable = true;
  long nap_ns = 1000000;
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
    const double now = monotonicSeconds();
    if (!stopping && now >= deadline) {
      kill(-pid, SIGTERM);
      stopping = true;
      kill_at = now + 1.0;
    } else if (stopping && kill_at > 0 && now >= kill_at) {
      kill(-pid, SIGKILL);
      kill_at = 0;
    }
    if (open) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) open = output->readFrom(fd);
    } else {
      nap(nap_ns);
      if (nap_ns < 20000000) nap_ns *= 2;
    }
  }
  forgetToolGroup();
  if (reapable) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Everything the tool printed is in the pipe by now.
  const double drain_end = monotonicSeconds() + kDrainAfterEnd;
  while (open && monotonicSeconds() < drain_end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) open = output->readFrom(fd);
  }
  return !stopping;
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
// is left is removed when the run is over. Neither a descriptor (sudo closes
// those above 2 anyway) nor the environment carries the password itself, so
// nothing of it reaches the tool's input, arguments or environment; the
// settings file already holds it with the same protection.
class PasswordFile {
 public:
  PasswordFile() = default;
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  ~PasswordFile() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // false (errno set) when the file could not be made.
  bool create(const std::string& password) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/engine-sdo.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return false;  // mode 0700
    dir_ = tmpl;
    const std::string file = dir_ + "/password";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    file_ = file;
    std::string line = password + "\n";
    bool ok = writeAll(fd, line);
    line.assign(line.size(), '\0');
    if (close(fd) != 0) ok = false;
    return ok;
  }
  const std::string& path() const { return file_; }

 private:
  std::string dir_, file_;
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

bool runsAsRoot() {
  switch (g_launch.load()) {
    case SdoLaunch::Sudo: return false;
    case SdoLaunch::Direct: return true;
    case SdoLaunch::ByAccount: break;
  }
  return geteuid() == 0;
}

// Runs the tool: as root the tool itself, else through sudo -A, which gets
// `password` from the askpass helper only if it asks for one, and stops it
// after `timeout` seconds. The tool's standard input is /dev/null; what it
// prints on the output the result file is for (standard output for an
// upload, error output for a download) comes back in *output, at most
// kMaxKept bytes. false when it could not be run or took too long, with the
// reason handed to `note`.
bool runTool(const Run& run, const std::string& password, double timeout, LineSink note,
             std::string* output) {
  const bool viaSudo = !runsAsRoot();
  // sudo takes one line from the helper.
  if (viaSudo && (password.find('\n') != std::string::npos ||
                  password.find('\0') != std::string::npos || password.size() >= 4096)) {
    note("sudo password setting cannot be used");
    return false;
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    note("cannot make a pipe for Tollant: " + std::string(strerror(errno)));
    return false;
  }
  const int in = pipe_fds[0], out = pipe_fds[1];
  fcntl(in, F_SETFL, O_NONBLOCK);
  PasswordFile passwordFile;
  std::vector<std::string> envWords;
  if (viaSudo) {
    if (!passwordFile.create(password)) {
      note("cannot write the password file for sudo: " + std::string(strerror(errno)));
      close(in);
      close(out);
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
  posix_spawn_file_actions_adddup2(&actions, out, run.read ? STDOUT_FILENO : STDERR_FILENO);
  // Nothing else of the service's: a tool that hangs must not keep the
  // listening socket or a client's connection open after the service ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so that a timeout stops the tool too.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // An ignored SIGPIPE or SIGXFSZ (the service's own) and blocked signals would
  // otherwise pass on to sudo and the tool.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD})
    sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> words = toolArgv(run, viaSudo);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ECANCELED;
  {
    // Started and recorded under the lock: a process that is ending either
    // finds the group recorded, or has stopped tools from starting.
    MutexLock lock(&g_tool_mutex);
    if (!g_tools_stopped) {
      rc =
          posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), viaSudo ? env.data() : environ);
      if (rc == 0) g_tool_group = pid;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out);
  if (rc != 0) {
    close(in);
    note("cannot run " + words[0] + ": " + std::string(strerror(rc)));
    return false;
  }
  Output printed;
  bool ended = waitForTool(pid, in, timeout, &printed);
  close(in);
  if (printed.discarded > 0)
    note(format("Tollant output over 1 MiB: %llu bytes discarded", printed.discarded));
  if (!ended) {
    note(format("Tollant did not finish within %g s", timeout));
    return false;
  }
  output->swap(printed.kept);
  return true;
}

// Removes `str` from every line of `*content`, as removeSubStr does; false,
// the text left as it is, when a line is longer than removeSubStr accepts.
bool cleanText(std::string* content, const std::string& str) {
  for (size_t start = 0;;) {
    size_t nl = content->find('\n', start);
    size_t end = nl == std::string::npos ? content->size() : nl;
    if (end - start > kMaxLine) return false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (str.empty()) return true;
  std::string cleaned;
  cleaned.reserve(content->size());
  for (size_t start = 0;;) {
    size_t nl = content->find('\n', start);
    std::string line =
        content->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    eraseAllSubStr(&line, str);
    cleaned += line;
    if (nl == std::string::npos) break;
    cleaned += '\n';
    start = nl + 1;
  }
  content->swap(cleaned);
  return true;
}

// Writes `content` to a new file beside `filename` and renames it over
// `filename`, keeping its permission bits.
bool replaceFile(const std::string& filename, const std::string& content) {
  size_t slash = filename.rfind('/');
  std::string dir = slash == std::string::npos ? "." : filename.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (stat(filename.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  bool ok = writeAll(fd, content);
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.data(), filename.c_str()) != 0) ok = false;
  if (!ok) unlink(tmpl.data());
  return ok;
}

// Runs the tool for `run` and leaves what it printed, cleaned of sudo's
// prompt, in *content and in the result file, which is made (or emptied)
// before the tool starts. The result file is only ever a regular file at
// its path: what else sits there (a FIFO, a symbolic link to some other
// file) is refused and the tool not run. false when the tool could not be
// run or its result not stored, with the reason handed to `note`.
bool runAndStore(const Run& run, const std::string& password, double timeout, LineSink note,
                 std::string* content) {
  int fd = -1;
  std::string why;
  if (!createRegularFile(run.result_file.c_str(), &fd, &why)) {
    note("cannot open " + run.result_file + ": " + why);
    return false;
  }
  if (!runTool(run, password, timeout, note, content)) {
    close(fd);
    return false;
  }
  cleanText(content, kSudoPrompt);
  bool stored = writeAll(fd, *content);
  int err = errno;
  if (close(fd) != 0 && stored) {
    stored = false;
    err = errno;
  }
  if (!stored) note("cannot write " + run.result_file + ": " + strerror(err));
  return stored;
}

std::string firstLine(const std::string& content) {
  std::string line = content.substr(0, content.find('\n'));
  if (line.size() > kMaxValueText) line.resize(kMaxValueText);
  return line;
}

}  // namespace

void setSdoLaunch(SdoLaunch launch) { g_launch.store(launch); }

bool signalSdoTool(int sig) {
  MutexLock lock(&g_tool_mutex);
  g_tools_stopped = true;
  if (g_tool_group > 0) kill(-g_tool_group, sig);
  return g_tool_group > 0;
}

SdoRunner::SdoRunner(const ServiceSettings& settings, LineSink note)
    : read_sdo_file_(settings.read_sdo_file),
      write_sdo_file_(settings.write_sdo_file),
      sudo_password_(settings.sudo_password),
      sdo_timeout_(settings.sdo_timeout),
      note_(note) {}

int32_t SdoRunner::download(const std::vector<std::string>& tool_args) {
  MutexLock lock(&g_sdo_mutex);
  Run run;
  run.read = false;
  run.result_file = write_sdo_file_;
  run.tool_args = tool_args;
  note_(loggedCommand(run));
  std::string content;
  if (!runAndStore(run, sudo_password_, sdo_timeout_, note_, &content)) return -1;
  return content.empty() ? 0 : -1;
}

bool SdoRunner::upload(const std::vector<std::string>& tool_args, std::string* line) {
  MutexLock lock(&g_sdo_mutex);
  Run run;
  run.read = true;
  run.result_file = read_sdo_file_;
  run.tool_args = tool_args;
  note_(loggedCommand(run));
  std::string content;
  if (!runAndStore(run, sudo_password_, sdo_timeout_, note_, &content) || content.empty())
    return false;
  *line = firstLine(content);
  return true;
}

int32_t SdoRunner::write(int32_t slave, int32_t index, int32_t sub_index, int32_t value,
                         int32_t type) {
  return download(
      downloadArgs(slave, intTypeName(type), index, &sub_index, intValueText(value, type)));
}

int32_t SdoRunner::writeWithoutSubindex(int32_t slave, int32_t index, int32_t value, int32_t type) {
  return download(
      downloadArgs(slave, intTypeName(type), index, nullptr, intValueText(value, type)));
}

int32_t SdoRunner::writeDouble(int32_t slave, int32_t index, int32_t sub_index, double value,
                               int32_t type) {
  return download(
      downloadArgs(slave, doubleTypeName(type), index, &sub_index, doubleValueText(value, type)));
}

int32_t SdoRunner::writeDoubleWithoutSubindex(int32_t slave, int32_t index, double value,
                                              int32_t type) {
  return download(
      downloadArgs(slave, doubleTypeName(type), index, nullptr, doubleValueText(value, type)));
}

int32_t SdoRunner::read(int32_t slave, int32_t index, int32_t sub_index, int32_t type) {
  std::string line;
  int32_t ret = -5555;
  if (upload(uploadArgs(slave, intTypeName(type), index, sub_index), &line) &&
      !parseHex(line, &ret))
    ret = -5555;
  return ret;
}

double SdoRunner::readDouble(int32_t slave, int32_t index, int32_t sub_index, int32_t type) {
  std::string line;
  double ret = -5555.0;
  if (upload(uploadArgs(slave, doubleTypeName(type), index, sub_index), &line))
    ret = std::strtod(line.c_str(), nullptr);
  return ret;
}

bool removeSubStr(const std::string& filename, const std::string& str) {
  std::string content, why;
  if (!readRegularFile(filename.c_str(), kMaxKept, &content, &why)) return false;
  if (!cleanText(&content, str)) return false;
  return replaceFile(filename, content);
}

// One pass: the text kept so far never holds `toErase`, so an occurrence,
// also one that erasing formed, can only end at the character just kept;
// erasing it there is what erasing the first occurrence again and again
// from the start would do.
void eraseAllSubStr(std::string* mainStr, const std::string& toErase) {
  const size_t m = toErase.size();
  if (m == 0 || mainStr->size() < m) return;
  std::string& s = *mainStr;
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    s[kept++] = s[i];
    if (kept >= m && s[kept - 1] == toErase[m - 1] && s.compare(kept - m, m, toErase) == 0)
      kept -= m;
  }
  s.resize(kept);
}

bool parseHex(const std::string& text, int32_t* value) {
  uint32_t v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    int d = 0;
    if (!hexDigit(c, &d)) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

bool hexDigit(char ch, int* value) {
  if (ch >= '0' && ch <= '9') *value = ch - '0';
  else if (ch >= 'a' && ch <= 'f') *value = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F') *value = ch - 'A' + 10;
  else return false;
  return true;
}
