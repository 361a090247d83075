// bench_engine's servers end with it, however it ends, and its options are
// checked before anything starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nml/buffer.hh"
#include "testing/child_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

#ifndef BENCH_ENGINE_BIN
#error "BENCH_ENGINE_BIN must name bench_engine"
#endif

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// bench_engine as a child of the test: standard output on a pipe, standard
// error in a file. Killed (SIGKILL) if still running at the end.
class Bench {
 public:
  explicit Bench(std::vector<std::string> args) {
    args.insert(args.begin(), BENCH_ENGINE_BIN);
    testing_support::Launch how;
    how.capture_out = true;
    how.err_file = errFile();
    bench_.run(args, how);
  }

  pid_t pid() const { return bench_.pid(); }
  // Standard output until `stopAfter` is in it or it ends (or 60 s pass).
  std::string read(const std::string& stopAfter = "") {
    return bench_.readOutput(std::chrono::seconds(60), stopAfter);
  }
  void closeOutput() { bench_.closeOutput(); }
  // Its wait status once it has ended; no value when it still runs after 60 s.
  std::optional<int> wait() {
    if (!bench_.waitFor(std::chrono::seconds(60))) return std::nullopt;
    return bench_.status();
  }
  std::string errors() const { return fileText(errFile()); }

 private:
  std::string errFile() const { return dir_.path() + "/stderr"; }

  testing_support::TempDir dir_{"bench-engine-test"};
  testing_support::ChildProcess bench_;
};

// A process as /proc shows it; alive() tells it from a later one with the
// same pid, and an ended one not yet reaped counts as ended.
struct Proc {
  pid_t pid = 0;
  std::string start_time;
  std::vector<std::string> argv;
  std::string cwd;

  // State, parent and start time (fields 3, 4, 22 of /proc/PID/stat, the
  // name before them in parentheses that may hold anything).
  static bool stat(pid_t pid, char* state, pid_t* parent, std::string* start) {
    std::string s = fileText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(s.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() < 20) return false;
    *state = fields[0][0];
    *parent = std::stoi(fields[1]);
    *start = fields[19];
    return true;
  }
  bool alive() const {
    char state;
    pid_t parent;
    std::string start;
    return stat(pid, &state, &parent, &start) && start == start_time && state != 'Z' &&
           state != 'X';
  }
  // The value after `option` on its command line ("" when none).
  std::string arg(const std::string& option) const {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == option) return argv[i + 1];
    return "";
  }
};

std::vector<Proc> childrenOf(pid_t parent) {
  std::vector<Proc> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    Proc p;
    p.pid = std::stoi(e->d_name);
    char state;
    pid_t ppid;
    if (!Proc::stat(p.pid, &state, &ppid, &p.start_time) || ppid != parent) continue;
    std::string base = "/proc/" + std::to_string(p.pid);
    std::string cmdline = fileText(base + "/cmdline");
    std::istringstream in(cmdline);
    for (std::string a; std::getline(in, a, '\0');) p.argv.push_back(a);
    std::error_code ec;
    p.cwd = std::filesystem::read_symlink(base + "/cwd", ec).string();
    out.push_back(p);
  }
  closedir(proc);
  return out;
}

// A short run: the first figure comes about five seconds after the first
// line, so the bench is still measuring when the test ends it.
const std::vector<std::string> kShortRun = {
    "--seconds", "2", "--rounds", "1", "--buffers", "8192", "--ops", "jog", "--connections", "1"};

struct Ending {
  const char* name;
  int signal;    // the signal the bench ends by
  bool orderly;  // it stops its servers itself (and removes their files)
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class BenchEnds : public ::testing::TestWithParam<Ending> {};

// However the bench ends, its controller, service and reference server end
// with it; where it can still act, it also removes their files.
TEST_P(BenchEnds, AndNoServerOutlivesIt) {
  const Ending& ending = GetParam();
  Bench bench(kShortRun);
  ASSERT_GT(bench.pid(), 0);
  ASSERT_NE(bench.read("status record:").find("status record:"), std::string::npos)
      << bench.errors();
  // Every server is up once that line is out.
  std::vector<Proc> children = childrenOf(bench.pid());
  std::string simDir, serviceDir, rtapiKey;
  for (const Proc& c : children) {
    if (!c.arg("--nml").empty()) {
      simDir = std::filesystem::path(c.arg("--nml")).parent_path().string();
      rtapiKey = c.arg("--rtapi-key");
    } else if (c.argv.size() == 2) {  // EngineService SETTINGS_FILE
      serviceDir = c.cwd;
    }
  }
  ASSERT_EQ(children.size(), 3u) << "controller, service and one reference server";
  ASSERT_FALSE(simDir.empty());
  ASSERT_FALSE(serviceDir.empty());

  if (ending.signal == SIGPIPE) bench.closeOutput();  // the bench finds out at its next line
  else kill(bench.pid(), ending.signal);
  std::optional<int> status = bench.wait();
  ASSERT_TRUE(status) << "still running\n" << bench.errors();
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status << "\n" << bench.errors();
  EXPECT_EQ(WTERMSIG(*status), ending.signal);

  for (const Proc& c : children) {
    EXPECT_TRUE(testing_support::waitUntil([&] { return !c.alive(); }, std::chrono::seconds(30)))
        << c.argv[0] << " (pid " << c.pid << ") outlived the bench";
  }
  if (ending.orderly) {
    EXPECT_FALSE(std::filesystem::exists(simDir)) << simDir;
    EXPECT_FALSE(std::filesystem::exists(serviceDir)) << serviceDir;
  } else {
    // Killed, the bench leaves its servers' files: removed here.
    std::error_code ec;
    std::filesystem::remove_all(simDir, ec);
    std::filesystem::remove_all(serviceDir, ec);
    long key = std::stol(rtapiKey);
    for (long k = key - 3; k < key; ++k) unlink(nmlSegmentPath(k).c_str());
    // Both its users are gone, but a killed process's mapping can outlive
    // its reaping for a moment: removed now, the block goes with it.
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Bench, BenchEnds,
                         ::testing::Values(Ending{"Killed", SIGKILL, false},
                                           Ending{"OutputClosed", SIGPIPE, true},
                                           Ending{"Interrupted", SIGINT, true},
                                           Ending{"Terminated", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --help prints the options and succeeds; an unknown option, a stray
// argument or a malformed value is refused with a message naming it,
// before anything is started or measured.
TEST(BenchOptions, HelpSucceedsAndEveryBadOptionIsRefused) {
  {
    Bench help({"--help"});
    std::string out = help.read();
    std::optional<int> status = help.wait();
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(out.find("--estop-queues"), std::string::npos) << out;
  }
  struct Case {
    std::vector<std::string> args;
    const char* named;  // in the message
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--rounds"}, "--rounds"},
      {{"--rounds", "x"}, "--rounds"},
      {{"--rounds", "0"}, "--rounds"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--seconds", "1s"}, "--seconds"},
      {{"--buffers", "8192,abc"}, "--buffers"},
      {{"--connections", ""}, "--connections"},
      {{"--connections", "1,,15"}, "--connections"},
      {{"--ops", "jog,teleport"}, "--ops"},
      {{"--estop-queues", "64,"}, "--estop-queues"},
      {{"--estop-every", "nan"}, "--estop-every"},
      {{"--rounds", "1", "stray"}, "stray"},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += " '" + a + "'";
    SCOPED_TRACE(args);
    Bench bench(c.args);
    std::string out = bench.read();
    std::optional<int> status = bench.wait();
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(out, "") << "it ran";
    EXPECT_NE(bench.errors().find(c.named), std::string::npos) << bench.errors();
  }
}

}  // namespace
