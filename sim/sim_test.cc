// The simulator as the service meets it: controller-sim in its own process,
// the link in this one, talking over NML buffers and the RTAPI block.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "link/shcom.hh"
#include "msg/emc_nml.hh"
#include "nml/nml.hh"
#include "rtapi/rtapi.hh"
#include "rtapi/unitmod_memory.hh"
#include "sim/control.hh"
#include "sim/sim_process.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"

namespace {

// Polls `done` (refreshing the status first) for up to `seconds`; `done`
// runs under the link lock.
bool waitFor(const std::function<bool()>& done, double seconds = 30.0) {
  return testing_support::waitUntil(
      [&] {
    updateStatus();
    LinkLock lock;
    return done();
      },
      std::chrono::milliseconds(static_cast<long>(seconds * 1000)), std::chrono::milliseconds(2));
}

// Runs a program with its standard output thrown away; its exit code, or -1
// when it did not end within 30 s.
int runQuietly(const std::vector<std::string>& argv) {
  testing_support::ChildProcess child;
  testing_support::Launch quiet;
  quiet.out_file = "/dev/null";
  if (!child.run(argv, quiet) || !child.endWithin(std::chrono::seconds(30))) return -1;
  return testing_support::exitCode(child.status());
}

// The status reports the last command sent, finished one way or the other.
bool echoed(int status) REQUIRES(linkMutex()) {
  return emcStatus->echo_serial_number == emcCommandSerialNumber && emcStatus->status == status;
}

// Takes every waiting message off the error buffer; the error texts taken.
std::vector<std::string> takeErrors() {
  std::vector<std::string> errors;
  ErrorLock lock;
  for (int i = 0; i < 100; ++i) {
    error_string[0] = '\0';
    int r = updateErrorLocked();
    if (error_string[0]) errors.push_back(error_string);
    if (r != 0 || !error_string[0]) break;
  }
  return errors;
}

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim = new SimProcess({"--circle-center", "5,-5", "--circle-radius", "2"});
    ASSERT_TRUE(sim->start());
    std::snprintf(emc_nmlfile, sizeof(emc_nmlfile), "%s", sim->nmlFile().c_str());
    ASSERT_EQ(tryNml(3.0, 0.05), 0);
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(sendEstop(), 0);  // every test starts from E-stop
    ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_DONE); }));
    takeErrors();
  }
  static SimProcess* sim;
};
SimProcess* SimTest::sim = nullptr;

TEST_F(SimTest, CommandsChangeThePublishedStatusAndItsEchoSerial) {
  ASSERT_EQ(sendEstopReset(), 0);
  ASSERT_EQ(sendDriveEnable(), 0);
  ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_DONE); }));
  {
    LinkLock lock;
    EXPECT_EQ(emcStatus->command_type, EMC_TASK_SET_STATE_TYPE);
    EXPECT_EQ(emcStatus->task.state, EMC_TASK_STATE_ON);
  }

  ASSERT_EQ(sendManual(), 0);
  double x0;
  updateStatus();
  {
    LinkLock lock;
    x0 = emcStatus->motion.traj.position.tran.x;
  }
  ASSERT_EQ(sendJogCont(0, 600.0), 0);  // polarity 0 until an INI file: -10 per second
  int jog_serial = emcCommandSerialNumber;
  ASSERT_TRUE(waitFor(
      [&]() REQUIRES(linkMutex()) { return emcStatus->motion.traj.position.tran.x < x0 - 0.5; }));
  {
    LinkLock lock;
    EXPECT_EQ(emcStatus->command_type, EMC_AXIS_JOG_TYPE);
    EXPECT_EQ(emcStatus->echo_serial_number, jog_serial);
    EXPECT_NEAR(emcStatus->motion.axis[0].velocity, -10.0, 1e-9);
  }
  ASSERT_EQ(sendJogStop(0), 0);
  ASSERT_TRUE(waitFor(
      []() REQUIRES(linkMutex()) { return echoed(RCS_DONE) && emcStatus->motion.traj.inpos; }));
  {
    LinkLock lock;
    EXPECT_EQ(emcStatus->command_type, EMC_AXIS_ABORT_TYPE);
  }

  // The incremental jog runs (RCS_EXEC) until it has arrived.
  ASSERT_EQ(sendJogIncr(1, 60.0, 0.5), 0);
  ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_EXEC) || echoed(RCS_DONE); }));
  ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_DONE); }));
  updateStatus();
  {
    LinkLock lock;
    EXPECT_EQ(emcStatus->command_type, EMC_AXIS_INCR_JOG_TYPE);
  }

  std::string jog_line =
      "124 EMC_AXIS_JOG serial=" + std::to_string(jog_serial) + " axis=0 vel=-10";
  std::vector<std::string> log = sim->logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), jog_line), log.end()) << "log lacks " << jog_line;
}

TEST_F(SimTest, ARefusedCommandYieldsExactlyOneOperatorError) {
  ASSERT_EQ(sendJogCont(0, 60.0), 0);  // in E-stop
  ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_ERROR); }));
  usleep(50000);  // time for a second, wrong, error to arrive
  std::vector<std::string> errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "jog refused: machine in E-stop");

  ASSERT_EQ(sendProgramRun(0), 0);  // no program open
  ASSERT_TRUE(waitFor([]() REQUIRES(linkMutex()) { return echoed(RCS_ERROR); }));
  usleep(50000);
  errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "program run refused: no program open");
}

TEST_F(SimTest, ControlSocketInjectsMessagesAndReplacesTheStatus) {
  EXPECT_EQ(sim->control("text tool 3 loaded"), "ok");
  EXPECT_EQ(sim->control("display Check coolant"), "ok");
  EXPECT_EQ(sim->control("nml-error low air pressure"), "ok");
  {
    ErrorLock lock;
    error_string[0] = operator_text_string[0] = operator_display_string[0] = '\0';
    ASSERT_EQ(updateErrorLocked(), 0);
    ASSERT_EQ(updateErrorLocked(), 0);
    ASSERT_EQ(updateErrorLocked(), 0);
    EXPECT_STREQ(operator_text_string, "tool 3 loaded");
    EXPECT_STREQ(operator_display_string, "Check coolant");
    EXPECT_STREQ(error_string, "low air pressure");
  }

  // Another record type in the status buffer, publishing stopped.
  EXPECT_EQ(sim->control("status-type 599"), "ok");
  EXPECT_EQ(updateStatus(), -1);
  EXPECT_EQ(sim->control("publish on"), "ok");
  // The link's record kept the last whole one meanwhile; the refresh
  // succeeds again once whole records come.
  EXPECT_TRUE(testing_support::waitUntil([] { return updateStatus() == 0; },
                                         std::chrono::seconds(5), std::chrono::milliseconds(2)));
  EXPECT_EQ(sim->control("frobnicate"), "error unknown command: frobnicate");
}

TEST_F(SimTest, TheRingsFillOnlyWhileTheFlagIsOne) {
  int module = rtapi_init("sim_test");
  ASSERT_GT(module, 0);
  int block_id = rtapi_shmem_new(sim->rtapiKey(), module, kUnitmodSize);
  ASSERT_GT(block_id, 0);
  void* address = nullptr;
  ASSERT_EQ(rtapi_shmem_getptr(block_id, &address), 0);
  auto* block = static_cast<volatile UNITMOD_MOMERY*>(address);

  usleep(50000);
  EXPECT_EQ(block->scopecom[1].writeindex, block->scopecom[1].readindex);
  block->scopereadFlag = 1;
  ASSERT_TRUE(waitFor([&] { return block->scopecom[1].writeindex >= 20; }));
  block->scopereadFlag = 0;
  // A cycle that read the flag before it dropped may still write a sample:
  // wait until one that began after it has been published (the heartbeat
  // is the cycle's number).
  long long beat = -1;
  ASSERT_TRUE(waitFor([&]() REQUIRES(linkMutex()) {
    const auto now = static_cast<long long>(emcStatus->task.heartbeat);
    if (beat < 0) beat = now;
    return now >= beat + 2;
  }));
  int written = block->scopecom[1].writeindex;
  usleep(50000);
  EXPECT_EQ(block->scopecom[1].writeindex, written);
  EXPECT_EQ(block->scopecom[0].writeindex, written);

  // Drained as the service does: X and Y of one instant lie on the circle.
  int r = block->scopecom[1].readindex;
  for (; r != written; r = (r + 1) % kScopeRingSize) {
    double x = block->scopecom[0].data.tmpd_data[r], y = block->scopecom[1].data.tmpd_data[r];
    EXPECT_NEAR(std::hypot(x - 5.0, y + 5.0), 2.0, 1e-9) << "sample " << r;
  }
  block->scopecom[0].readindex = block->scopecom[1].readindex = r;
  rtapi_shmem_delete(block_id, module);
  rtapi_exit(module);
}

TEST(SimStart, StartsLateAndAnswersHelp) {
  SimProcess late({"--start-delay", "0.4"});
  ASSERT_TRUE(late.start());
  EXPECT_EQ(late.control("frobnicate"), "error not started") << "known command or not";
  EXPECT_EQ(late.control("error too early"), "error not started");
  std::string reply;
  testing_support::waitUntil(
      [&] { return (reply = late.control("state").value_or("")).rfind("ok", 0) == 0; },
      std::chrono::seconds(3));
  EXPECT_EQ(reply.rfind("ok cycle=", 0), 0u) << reply;
  EXPECT_EQ(late.stop(), 0);

  EXPECT_EQ(runQuietly({CONTROLLER_SIM_PATH, "--help"}), 0);
}

TEST(SimStart, PythonHelperTalksToTheControlSocket) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(runQuietly({"/usr/bin/python3", SIMCTL_PATH, sim.controlSocket(), "ping"}), 0);
  EXPECT_EQ(runQuietly({"/usr/bin/python3", SIMCTL_PATH, sim.controlSocket(), "nonsense"}), 1);
}

// The inode of the file at `path`; 0 when there is none.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether a simulator answers "ping" on a new connection to `path`.
bool pingsAt(const std::string& path) {
  return runQuietly({"/usr/bin/python3", SIMCTL_PATH, path, "ping"}) == 0;
}

// Starts a simulator on `own`'s configuration and keys with the control
// socket `path`, its standard error into `err_file`.
bool startWithControl(testing_support::ChildProcess* sim, const SimProcess& own,
                      const std::string& path, const std::string& err_file) {
  testing_support::Launch how;
  how.err_file = err_file;
  return sim->run({CONTROLLER_SIM_PATH, "--nml", own.nmlFile(), "--rtapi-key",
                   std::to_string(own.rtapiKey()), "--control", path},
                  how);
}

// A simulator given another's control socket: refused while that one lives,
// which keeps its socket file and answers on it; the socket file of one
// that has ended is taken over.
TEST(SimStart, AControlSocketIsTakenOverOnlyFromASimulatorThatHasEnded) {
  struct Case {
    const char* name;
    bool first_killed;  // SIGKILL: its socket file stays behind
    bool refused;
  } cases[] = {{"live", false, true}, {"stale", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second simulator's own files and keys, on which it starts.
    SimProcess own;
    ASSERT_TRUE(own.start());
    ASSERT_EQ(own.stop(), 0);
    SimProcess first;
    ASSERT_TRUE(first.start());
    const std::string path = first.controlSocket();
    if (c.first_killed) {
      ASSERT_TRUE(first.kill(SIGKILL).has_value());
    }
    const ino_t before = inodeOf(path);
    ASSERT_NE(before, 0u) << "no socket file at " << path;

    testing_support::TempDir dir("controller-sim-second");
    const std::string err_file = dir.path() + "/stderr.log";
    testing_support::ChildProcess second;
    ASSERT_TRUE(startWithControl(&second, own, path, err_file));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return !second.running() || (!c.refused && pingsAt(path)); },
        std::chrono::seconds(30)))
        << "the second simulator neither ended nor answered on " << path;
    EXPECT_EQ(second.running(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(testing_support::exitCode(second.status()), 1);
      std::ifstream err(err_file);
      std::vector<std::string> lines;
      for (std::string line; std::getline(err, line);) lines.push_back(line);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(path + " is served by a live process"), std::string::npos)
          << lines[0];
      EXPECT_EQ(inodeOf(path), before) << "the live simulator's socket file was replaced";
    }
    EXPECT_TRUE(pingsAt(path)) << "nobody answers on " << path;
  }
}

// Leaves a socket file at `path` on which nobody listens, as a simulator
// that was killed leaves its own; false when it could not.
bool makeStaleSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool made = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return made;
}

// Makes a file of `type` (S_IFREG, S_IFIFO, S_IFDIR, or S_IFLNK: a symlink
// to a stale socket file beside it) at `path`; false when it could not.
bool makeFile(const std::string& path, mode_t type) {
  switch (type) {
    case S_IFREG: return static_cast<bool>(std::ofstream(path) << "some bytes\n");
    case S_IFIFO: return mkfifo(path.c_str(), 0600) == 0;
    case S_IFDIR: return mkdir(path.c_str(), 0700) == 0;
    case S_IFLNK:
      return makeStaleSocket(path + ".stale") &&
             symlink((path + ".stale").c_str(), path.c_str()) == 0;
  }
  return false;
}

// What can be seen of the files at `paths` without opening one (a FIFO
// would block): each one's inode and type, and a regular file's bytes or a
// symlink's target.
std::string filesState(const std::vector<std::string>& paths) {
  std::string state;
  for (const std::string& path : paths) {
    state += path + ": ";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      state += "none\n";
      continue;
    }
    state += "inode " + std::to_string(st.st_ino) + " type " + std::to_string(st.st_mode & S_IFMT);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      state += " bytes " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(path.c_str(), target, sizeof(target));
      state += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    state += "\n";
  }
  return state;
}

// A control path that names anything but a socket is refused, and nothing
// there is removed or replaced: not a file given by mistake, not the
// simulator's own configuration, and not a symlink, even to a socket file
// that could be taken over (removing the link would remove a file the
// simulator did not make).
TEST(SimStart, AControlPathThatIsNotASocketIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    mode_t type;  // of the file made at the control path; 0: the path is the NML file
  } cases[] = {{"regular file", S_IFREG},
               {"fifo", S_IFIFO},
               {"directory", S_IFDIR},
               {"symlink to a stale socket", S_IFLNK},
               {"its own NML file", 0}};
  // The simulator's configuration and keys, on which it would start.
  SimProcess own;
  ASSERT_TRUE(own.start());
  ASSERT_EQ(own.stop(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("controller-sim-path");
    testing_support::TempDir logs("controller-sim-stderr");
    const std::string path = c.type ? dir.path() + "/control" : own.nmlFile();
    ASSERT_TRUE(c.type == 0 || makeFile(path, c.type)) << "could not make " << path;
    std::vector<std::string> watched = {own.nmlFile()};
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      watched.push_back(entry.path().string());
    const std::string before = filesState(watched);

    const std::string err_file = logs.path() + "/stderr.log";
    testing_support::ChildProcess sim;
    ASSERT_TRUE(startWithControl(&sim, own, path, err_file));
    // A file replaced ends the wait at once: the simulator may then run on.
    testing_support::waitUntil([&] { return !sim.running() || filesState(watched) != before; },
                               std::chrono::seconds(30));
    EXPECT_EQ(filesState(watched), before) << "a file was removed or replaced";
    if (sim.running()) {
      ADD_FAILURE() << "the simulator runs on " << path;
      continue;
    }
    EXPECT_EQ(testing_support::exitCode(sim.status()), 1);
    std::ifstream err(err_file);
    const std::string text{std::istreambuf_iterator<char>(err), {}};
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("control socket " + path + " is not a socket"), std::string::npos) << text;
  }
}

// A control path that no socket address can hold, empty or longer than
// sun_path, is refused before the simulator opens anything.
TEST(SimStart, AControlPathEmptyOrTooLongIsRefused) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"empty", ""},
               {"too long", "/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 's')}};
  SimProcess own;
  ASSERT_TRUE(own.start());
  ASSERT_EQ(own.stop(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir logs("controller-sim-stderr");
    const std::string err_file = logs.path() + "/stderr.log";
    auto errors = [&] {
      std::ifstream err(err_file);
      return std::string(std::istreambuf_iterator<char>(err), {});
    };
    testing_support::ChildProcess sim;
    ASSERT_TRUE(startWithControl(&sim, own, c.path, err_file));
    testing_support::waitUntil(
        [&] { return !sim.running() || errors().find("running") != std::string::npos; },
        std::chrono::seconds(30));
    if (sim.running()) {
      ADD_FAILURE() << "the simulator runs: " << errors();
      sim.kill(SIGTERM);
      continue;
    }
    EXPECT_EQ(testing_support::exitCode(sim.status()), 1);
    EXPECT_EQ(errors(), "controller-sim: control socket path empty or too long: " + c.path + "\n");
  }
}

// The controller's channels as the service opens them, on a simulator's buffers.
struct ServiceSide {
  explicit ServiceSide(const SimProcess& sim)
      : command(emcFormat, "emcCommand", "xemc", sim.nmlFile().c_str()),
        status(emcFormat, "emcStatus", "xemc", sim.nmlFile().c_str()) {}
  RCS_CMD_CHANNEL command;
  RCS_STAT_CHANNEL status;
};

// The first logged command at or after line `from` whose class is `name`'s;
// its index, or -1.
int findLogged(const std::vector<std::string>& log, size_t from, const std::string& name) {
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].find(" " + name + " ") != std::string::npos) return static_cast<int>(i);
  return -1;
}

TEST(SimFaults, AnEStopPassesAFullCommandQueueAndIsTakenFirst) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceSide side(sim);
  ASSERT_TRUE(side.command.valid());
  ASSERT_EQ(sim.control("commands off"), "ok");  // a consumer that stopped
  EMC_TASK_SET_MODE mode;
  mode.mode = EMC_TASK_MODE_MANUAL;
  int queued = 0;
  while (queued < 1000 && side.command.write(mode) == 0) ++queued;
  EXPECT_EQ(queued, 64);  // full: ordinary commands are refused
  EMC_TASK_SET_STATE estop;
  estop.state = EMC_TASK_STATE_ESTOP;
  ASSERT_EQ(side.command.write_urgent(estop), 0);
  EXPECT_GT(estop.serial_number, mode.serial_number);

  size_t before = sim.logLines().size();
  ASSERT_EQ(sim.control("commands on"), "ok");
  std::vector<std::string> log;
  testing_support::waitUntil([&] { return (log = sim.logLines()).size() >= before + 65; },
                             std::chrono::seconds(10));
  ASSERT_EQ(log.size(), before + 65);
  EXPECT_EQ(log[before],
            "505 EMC_TASK_SET_STATE serial=" + std::to_string(estop.serial_number) + " state=1");
  EXPECT_EQ(findLogged(log, before + 1, "EMC_TASK_SET_STATE"), -1);
}

// A controller hung while it holds a buffer's lock: the service's calls on
// that buffer fail (they do not hang) and work again once it lets go.
TEST(SimFaults, HoldLockStallsTheBufferForItsTime) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceSide side(sim);
  ASSERT_TRUE(side.command.valid() && side.status.valid());
  EXPECT_EQ(sim.control("hold-lock emcStatus"),
            "error expected emcCommand, emcStatus or emcError and seconds (at most 60)");
  EXPECT_EQ(sim.control("hold-lock emcNothing 1"),
            "error expected emcCommand, emcStatus or emcError and seconds (at most 60)");
  EXPECT_EQ(sim.control("hold-lock emcStatus -1"),
            "error expected emcCommand, emcStatus or emcError and seconds (at most 60)");

  EMC_TASK_SET_MODE mode;
  mode.mode = EMC_TASK_MODE_MANUAL;
  struct Case {
    const char* buffer;
    std::function<int()> call;  // the service's call on it: < 0 while held
  } cases[] = {
      {"emcStatus", [&] { return side.status.peek() < 0 ? -1 : 0; }},
      {"emcCommand", [&] { return side.command.write(mode); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    ASSERT_EQ(sim.control(std::string("hold-lock ") + c.buffer + " 1.5"), "ok");
    EXPECT_EQ(c.call(), -1);
    int r = -1;
    testing_support::waitUntil([&] { return (r = c.call()) == 0; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(20));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim.control("ping"), "ok");
  }
}

// A peer (a client stopped mid-call) holds the simulator's buffers' locks:
// the control socket is still served, every ping answered; a quit
// ends the simulator cleanly, though its command buffer's lock is still
// held, and a new simulator starts on the same buffers.
TEST(SimFaults, APeerHoldingTheLocksDelaysNeitherPingNorQuit) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  const char* file = sim.nmlFile().c_str();
  auto command = std::make_unique<RCS_CMD_CHANNEL>(emcFormat, "emcCommand", "xemc", file);
  auto status = std::make_unique<RCS_STAT_CHANNEL>(emcFormat, "emcStatus", "xemc", file);
  auto error = std::make_unique<NML>(nmlErrorFormat, "emcError", "xemc", file);
  for (NML* ch : {static_cast<NML*>(command.get()), static_cast<NML*>(status.get()), error.get()}) {
    ASSERT_TRUE(ch->valid());
    ASSERT_EQ(ch->hold_lock(), 0);
  }
  // The locks stay held for the whole loop: a ping answered at all (within
  // control()'s receive time-out) was served during the held locks.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sim.control("ping"), "ok");
  status->release_held_lock();
  error->release_held_lock();
  EXPECT_EQ(sim.stop(), 0);
  command->release_held_lock();
  command.reset();
  status.reset();
  error.reset();
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.control("ping"), "ok");
}

// How many of the simulator's standard-error lines contain `text`.
long countLines(const SimProcess& sim, const std::string& text) {
  std::vector<std::string> lines = sim.errorLines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The simulator's cycle count ("state"), or -1 when it did not answer.
long cycleOf(SimProcess& sim) {
  std::optional<std::string> state = sim.control("state");
  const size_t at = state ? state->find("cycle=") : std::string::npos;
  return at == std::string::npos ? -1 : std::atol(state->c_str() + at + 6);
}

// A peer holds the command and status buffers' locks (a client stopped
// mid-call) for many cycles: the simulator says so once per buffer, not
// once per cycle, and once more with the count when the calls work again.
TEST(SimFaults, APeerHoldingTheLocksIsReportedOncePerEpisode) {
  SimProcess sim;
  sim.captureErrors();
  ASSERT_TRUE(sim.start());
  const char* file = sim.nmlFile().c_str();
  RCS_CMD_CHANNEL command(emcFormat, "emcCommand", "xemc", file);
  RCS_STAT_CHANNEL status(emcFormat, "emcStatus", "xemc", file);
  ASSERT_TRUE(command.valid() && status.valid());
  ASSERT_EQ(command.hold_lock(), 0);
  ASSERT_EQ(status.hold_lock(), 0);
  const bool began = testing_support::waitUntil(
      [&] {
    return countLines(sim, "status write failed") > 0 && countLines(sim, "command read failed") > 0;
      },
      std::chrono::seconds(10));
  const long first = cycleOf(sim);
  const bool went_on =
      testing_support::waitUntil([&] { return cycleOf(sim) >= first + 20; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(20));
  status.release_held_lock();
  command.release_held_lock();
  ASSERT_TRUE(began) << "the failures were never reported";
  EXPECT_TRUE(went_on && first >= 0) << "20 cycles under the held locks";
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
    return countLines(sim, "status write works again after") == 1 &&
           countLines(sim, "command read works again after") == 1;
      },
      std::chrono::seconds(10)))
      << "the ends of the failures";
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_EQ(countLines(sim, "status write failed"), 1);
  EXPECT_EQ(countLines(sim, "command read failed"), 1);
  EXPECT_EQ(countLines(sim, "still failing"), 0);
}

}  // namespace
