#include "sdo.hh"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/log.hh"
#include "settings.hh"

extern char** environ;

namespace {

// What sudo writes before reading the password. We pass it with -p so that
// the text that lands in a download's error output is the one we remove,
// whatever account the service runs as.
const char kSudoPrompt[] = "[sudo] password for quillmarks: ";
const char kPasswordMask[] = "********";
// Lines longer than this make removeSubStr leave the file alone.
const size_t kMaxLine = 4095;
// Only the first line's first 99 characters are evaluated.
const size_t kMaxValueText = 99;

// The result files are shared by all six operations.
std::mutex g_sdo_mutex;

const char* intTypeName(int32_t type) {
  static const char* const kNames[] = {"bool",  "int8",  "int16",  "int32", "int64",
                                       "uint8", "uint16", "uint32", "uint64", "sm8",
                                       "sm16",  "sm32",  "sm64"};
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

void addType(std::vector<std::string>& args, const char* name) {
  if (name == nullptr) return;
  args.push_back("-t");
  args.push_back(name);
}

// The tool's words for one operation.
std::vector<std::string> uploadArgs(int32_t slave, const char* type, int32_t index, int32_t sub) {
  std::vector<std::string> a{"upload", "-p", format("%d", slave)};
  addType(a, type);
  a.push_back(hexText(index));
  a.push_back(hexText(sub));
  return a;
}

std::vector<std::string> downloadArgs(int32_t slave, const char* type, int32_t index,
                                      const int32_t* sub, const std::string& value) {
  std::vector<std::string> a{"download", "-p", format("%d", slave)};
  addType(a, type);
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
  bool read = false;                // upload: stdout to the result file; else stderr
  std::string result_file;
  std::vector<std::string> tool_args;
};

std::vector<std::string> sudoArgv(const Run& run) {
  std::vector<std::string> argv{"sudo", "-S", "-k", "-p", kSudoPrompt, "--", "Tollant"};
  argv.insert(argv.end(), run.tool_args.begin(), run.tool_args.end());
  return argv;
}

std::string loggedCommand(const Run& run) {
  std::string line = "echo ";
  line += kPasswordMask;
  line += " |";
  for (const std::string& w : sudoArgv(run)) line += " " + shellWord(w);
  line += run.read ? " > " : " 2> ";
  line += run.result_file;
  return line;
}

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Waits for `pid` up to `timeout` seconds; past it the process group is
// stopped (TERM, which sudo passes on to the tool, then KILL). true when the
// process ended by itself in time.
bool waitWithTimeout(pid_t pid, double timeout) {
  const double deadline = monotonicSeconds() + timeout;
  long nap_ns = 1000000;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (monotonicSeconds() >= deadline) break;
    timespec nap{0, nap_ns};
    nanosleep(&nap, nullptr);
    if (nap_ns < 20000000) nap_ns *= 2;
  }
  kill(-pid, SIGTERM);
  const double grace = monotonicSeconds() + 1.0;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
    if (monotonicSeconds() >= grace) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    timespec nap{0, 5000000};
    nanosleep(&nap, nullptr);
  }
  kill(-pid, SIGKILL);  // anything of the group left behind
  return false;
}

// Runs sudo and the tool with the password on sudo's standard input only,
// the result file emptied first. false when it could not be run or took
// too long: then the result file says nothing about this call.
bool runTool(const Run& run) {
  const ServiceSettings& settings = serviceSettings();
  const std::string& password = settings.sudo_password;
  // sudo reads one line; anything after it would reach the tool.
  if (password.find('\n') != std::string::npos || password.find('\0') != std::string::npos ||
      password.size() >= 4096) {
    logLine("sudo password setting cannot be used");
    return false;
  }

  int out = open(run.result_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    logLine("cannot open " + run.result_file);
    return false;
  }
  int pw[2];
  if (pipe2(pw, O_CLOEXEC) != 0) {
    close(out);
    return false;
  }
  // The whole line fits the pipe, so it is written before the child starts
  // and the write end is closed: after the password sudo and the tool read
  // end of file.
  std::string line = password + "\n";
  bool written = write(pw[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(pw[1]);
  line.assign(line.size(), '\0');
  if (!written) {
    close(pw[0]);
    close(out);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, pw[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, run.read ? STDOUT_FILENO : STDERR_FILENO);
  // Nothing else of the service's: a tool that hangs must not keep the
  // listening socket or a client's connection open after the service ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so that a timeout stops the tool too.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // An ignored SIGPIPE (usual in servers) and blocked signals would
  // otherwise pass on to sudo and the tool.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> words = sudoArgv(run);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "sudo", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pw[0]);
  close(out);
  if (rc != 0) {
    logLine("cannot run sudo: " + std::string(strerror(rc)));
    return false;
  }
  if (!waitWithTimeout(pid, settings.sdo_timeout)) {
    logLine(format("Tollant did not finish within %g s", settings.sdo_timeout));
    return false;
  }
  return true;
}

bool readWholeFile(const std::string& filename, std::string& content) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  content = ss.str();
  return true;
}

// Removes `str` from every line of `content`; false when a line is longer
// than removeSubStr accepts (the cleaning is done all the same).
bool cleanText(std::string& content, const std::string& str) {
  std::string cleaned;
  bool fits = true;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string line = content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.size() > kMaxLine) fits = false;
    if (!str.empty()) eraseAllSubStr(line, str);
    cleaned += line;
    if (nl == std::string::npos) break;
    cleaned += '\n';
    start = nl + 1;
  }
  content.swap(cleaned);
  return fits;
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
  bool ok = true;
  if (stat(filename.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  size_t done = 0;
  while (ok && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.data(), filename.c_str()) != 0) ok = false;
  if (!ok) unlink(tmpl.data());
  return ok;
}

// Reads and cleans the result file of this call. The evaluation uses the
// cleaned text in memory; the file itself is rewritten for its other
// readers. false when the file cannot be read.
bool takeResult(const std::string& filename, std::string& content) {
  if (!readWholeFile(filename, content)) return false;
  if (cleanText(content, kSudoPrompt)) replaceFile(filename, content);
  return true;
}

std::string firstLine(const std::string& content) {
  std::string line = content.substr(0, content.find('\n'));
  if (line.size() > kMaxValueText) line.resize(kMaxValueText);
  return line;
}

// Value text of an upload's integer line: from the third character up to
// the first blank, tab or end. false when it holds a non-hex character.
bool parseHex(const std::string& line, int32_t& out) {
  uint32_t v = 0;
  for (size_t i = 2; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    int d = c2i(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = static_cast<int32_t>(v);
  return true;
}

int32_t writeSdo(const char* name, const std::vector<std::string>& tool_args) {
  logLine(name);
  std::lock_guard<std::mutex> lock(g_sdo_mutex);
  Run run;
  run.read = false;
  run.result_file = serviceSettings().write_sdo_file;
  run.tool_args = tool_args;
  logLine(loggedCommand(run));
  int32_t ret = -1;
  std::string content;
  if (runTool(run) && takeResult(run.result_file, content)) ret = content.empty() ? 0 : -1;
  logLine(format("ret=%d", ret));
  return ret;
}

// The first line of an upload's output, cleaned; false when nothing was read.
bool readSdo(const char* name, const std::vector<std::string>& tool_args, std::string& line) {
  logLine(name);
  std::lock_guard<std::mutex> lock(g_sdo_mutex);
  Run run;
  run.read = true;
  run.result_file = serviceSettings().read_sdo_file;
  run.tool_args = tool_args;
  logLine(loggedCommand(run));
  std::string content;
  if (!runTool(run) || !takeResult(run.result_file, content) || content.empty()) return false;
  line = firstLine(content);
  return true;
}

}  // namespace

int32_t WriteSDOData(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t value, int32_t type) {
  return writeSdo("Th_WriteSDOData", downloadArgs(slaveNum, intTypeName(type), index, &subIndex,
                                                  intValueText(value, type)));
}

int32_t WriteSDODataWithoutSubindex(int32_t slaveNum, int32_t index, int32_t value, int32_t type) {
  return writeSdo("Th_WriteSDODataWithoutSubindex",
                  downloadArgs(slaveNum, intTypeName(type), index, nullptr, intValueText(value, type)));
}

int32_t WriteSDODataDouble(int32_t slaveNum, int32_t index, int32_t subIndex, double value, int32_t type) {
  return writeSdo("Th_WriteSDODataDouble", downloadArgs(slaveNum, doubleTypeName(type), index, &subIndex,
                                                        doubleValueText(value, type)));
}

int32_t WriteSDODataDoubleWithoutSubindex(int32_t slaveNum, int32_t index, double value, int32_t type) {
  return writeSdo("Th_WriteSDODataDoubleWithoutSubindex",
                  downloadArgs(slaveNum, doubleTypeName(type), index, nullptr, doubleValueText(value, type)));
}

int32_t ReadSDOData(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t type) {
  std::string line;
  int32_t ret = -5555;
  if (readSdo("Th_ReadSDOData", uploadArgs(slaveNum, intTypeName(type), index, subIndex), line) &&
      !parseHex(line, ret))
    ret = -5555;
  logLine(format("ret=%d", ret));
  return ret;
}

double ReadSDODataDouble(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t type) {
  std::string line;
  double ret = -5555.0;
  if (readSdo("Th_ReadSDODataDouble", uploadArgs(slaveNum, doubleTypeName(type), index, subIndex), line))
    ret = std::strtod(line.c_str(), nullptr);
  logLine(format("ret=%.15g", ret));
  return ret;
}

int removeSubStr(const std::string& filename, const std::string& str) {
  std::string content;
  if (!readWholeFile(filename, content)) return -1;
  if (!cleanText(content, str)) return -1;
  return replaceFile(filename, content) ? 0 : -1;
}

void eraseAllSubStr(std::string& mainStr, const std::string& toErase) {
  if (toErase.empty()) return;
  for (size_t pos = mainStr.find(toErase); pos != std::string::npos; pos = mainStr.find(toErase))
    mainStr.erase(pos, toErase.size());
}

int32_t hex2dec(const std::string& hex) {
  int32_t v = 0;
  return parseHex(hex, v) ? v : 0;
}

int c2i(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}
