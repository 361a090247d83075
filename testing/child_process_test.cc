#include "testing/child_process.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The exit code of a wait status, or no value when there was none.
std::optional<int> codeOf(std::optional<int> wait_status) {
  if (!wait_status) return std::nullopt;
  return exitCode(*wait_status);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WaitUntilTest, ReturnsOnceDoneAndGivesUpAtTheDeadline) {
  int calls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++calls == 3; }, milliseconds(5000), milliseconds(1)));
  EXPECT_EQ(calls, 3);

  calls = 0;
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(waitUntil([&] { return ++calls < 0; }, milliseconds(60), milliseconds(5)));
  EXPECT_GE(Clock::now() - start, milliseconds(60));
  EXPECT_GE(calls, 2);

  // Asked once even with no time at all.
  calls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++calls == 1; }, milliseconds(0)));
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntilTest, ReadWithinReadsWhatComesOrGivesUp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  char byte = 0;
  EXPECT_EQ(readWithin(fds[0], &byte, 1, milliseconds(50)), -1);  // nothing written
  ASSERT_EQ(write(fds[1], "r", 1), 1);
  EXPECT_EQ(readWithin(fds[0], &byte, 1, milliseconds(10000)), 1);
  EXPECT_EQ(byte, 'r');
  close(fds[1]);
  EXPECT_EQ(readWithin(fds[0], &byte, 1, milliseconds(10000)), 0);  // its writers gone
  close(fds[0]);
}

TEST(ChildProcessTest, RunsAProgramWithItsOutputEnvironmentAndDirectory) {
  TempDir dir("child-process-test");
  ASSERT_FALSE(dir.path().empty());
  Launch how;
  how.out_file = dir.path() + "/out";
  how.err_file = dir.path() + "/err";
  how.dir = dir.path();
  how.env = {{"CHILD_TEST_VALUE", "forty two"}};
  ChildProcess child;
  ASSERT_TRUE(
      child.run({"/bin/sh", "-c", "echo \"$CHILD_TEST_VALUE\"; pwd; echo oops >&2; exit 3"}, how));
  EXPECT_GT(child.pid(), 0);
  ASSERT_TRUE(child.waitFor(milliseconds(10000)));
  EXPECT_EQ(exitCode(child.status()), 3);
  EXPECT_EQ(child.pid(), -1);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(fileText(how.out_file), "forty two\n" + dir.path() + "\n");
  EXPECT_EQ(fileText(how.err_file), "oops\n");
  // A second run on the same object, the output files made anew.
  ASSERT_TRUE(child.run({"/bin/sh", "-c", "echo again"}, how));
  EXPECT_EQ(codeOf(child.wait()), 0);
  EXPECT_EQ(fileText(how.out_file), "again\n");
}

TEST(ChildProcessTest, SetsItsLimitsAndKeepsNothingOfOurs) {
  ChildProcess child;
  Launch how;
  how.capture_out = true;
  how.max_files = 32;
  ASSERT_TRUE(child.run({"/bin/sh", "-c", "ulimit -n"}, how));
  EXPECT_EQ(child.readOutput(milliseconds(10000)), "32\n");
  EXPECT_EQ(codeOf(child.wait()), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inherited unless closed
  for (bool close_others : {false, true}) {
    SCOPED_TRACE(close_others ? "closed" : "kept");
    Launch keep;
    keep.close_other_files = close_others;
    ASSERT_TRUE(child.start([&] { return fcntl(fds[1], F_GETFD) == -1 ? 0 : 1; }, keep));
    EXPECT_EQ(codeOf(child.wait()), close_others ? 0 : 1);
  }
  close(fds[0]);
  close(fds[1]);
}

// The captured output's reader is this process alone: once it closes it,
// the child's writes fail.
TEST(ChildProcessTest, ABodyWhoseReaderWentCannotWrite) {
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ChildProcess child;
  Launch how;
  how.capture_out = true;
  ASSERT_TRUE(child.start(
      [&] {
    signal(SIGPIPE, SIG_IGN);
    char byte;
    if (read(go[0], &byte, 1) != 1) return 2;
    return write(STDOUT_FILENO, "x", 1) == -1 && errno == EPIPE ? 0 : 1;
      },
      how));
  child.closeOutput();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(codeOf(child.wait()), 0);
  close(go[0]);
  close(go[1]);
}

// The hexadecimal mask of a /proc/PID/status line ("SigIgn:", "SigBlk:"),
// or no value when it is missing.
std::optional<unsigned long long> statusMask(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(status.substr(at + key.size() + 1), nullptr, 16);
}

// Started by a runner that ignores and blocks signals (a background job or
// nohup ignores SIGINT or SIGHUP), a child, program or body, begins with
// their default actions and none blocked: else a test's SIGINT would not
// end the service it started.
TEST(ChildProcessTest, StartsWithDefaultSignalActionsAndNoneBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[std::size(kResetSignals)];
  for (size_t i = 0; i < std::size(kResetSignals); ++i)
    ASSERT_EQ(sigaction(kResetSignals[i], &ignore, &saved[i]), 0);
  sigset_t all, saved_mask;
  sigfillset(&all);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &all, &saved_mask), 0);
  // The children end only once this process is back to its own state: one
  // that ended while SIGCHLD was ignored here could not be waited for.
  int gate[2];
  const bool gated = pipe(gate) == 0;
  ChildProcess program, body;
  Launch how;
  how.capture_out = true;
  const bool started =
      gated &&
      program.run({"/bin/sh", "-c",
                   "read go <&" + std::to_string(gate[0]) + "; exec cat /proc/self/status"},
                  how) &&
      body.start([&] {
        sigset_t blocked;
        int result = sigprocmask(SIG_SETMASK, nullptr, &blocked) == 0 ? 0 : 3;
        for (int sig : kResetSignals) {
          struct sigaction now {};
          if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) result = 1;
          else if (sigismember(&blocked, sig)) result = 2;
        }
        char byte;
        return read(gate[0], &byte, 1) == 1 ? result : 4;
      });
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  for (size_t i = 0; i < std::size(kResetSignals); ++i)
    sigaction(kResetSignals[i], &saved[i], nullptr);
  ASSERT_TRUE(gated);
  EXPECT_EQ(write(gate[1], "\n\n", 2), 2);  // one for each
  close(gate[0]);
  close(gate[1]);
  ASSERT_TRUE(started);
  const std::string status = program.readOutput(milliseconds(10000));
  EXPECT_EQ(codeOf(program.wait()), 0);
  EXPECT_EQ(statusMask(status, "SigIgn:"), 0u) << status;
  EXPECT_EQ(statusMask(status, "SigBlk:"), 0u) << status;
  EXPECT_EQ(codeOf(body.wait()), 0) << "1: a signal not at its default action, 2: one blocked";
}

TEST(ChildProcessTest, AProgramThatCannotRunEndsWith127) {
  ChildProcess child;
  ASSERT_TRUE(child.run({"/nonexistent/program"}));
  EXPECT_EQ(codeOf(child.wait()), 127);
  Launch how;
  how.dir = "/nonexistent";
  ASSERT_TRUE(child.run({"/bin/true"}, how));
  EXPECT_EQ(codeOf(child.wait()), 126);
}

TEST(ChildProcessTest, SignalledWaitedForAndKilledAtTheDeadline) {
  ChildProcess child;
  EXPECT_FALSE(child.signal(SIGTERM));  // none yet
  EXPECT_EQ(child.kill(SIGTERM), std::nullopt);
  Launch how;
  how.capture_out = true;
  ASSERT_TRUE(child.run({"/bin/sh", "-c", "echo ready; exec sleep 30"}, how));
  EXPECT_FALSE(child.start([] { return 0; }));  // one at a time
  EXPECT_NE(child.readOutput(milliseconds(10000), "ready").find("ready"), std::string::npos);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.waitFor(milliseconds(50)));
  EXPECT_TRUE(child.signal(SIGSTOP));
  EXPECT_TRUE(child.signal(SIGCONT));
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.endWithin(milliseconds(50)));
  EXPECT_EQ(exitCode(child.status()), 128 + SIGKILL);

  ASSERT_TRUE(child.run({"/bin/sleep", "30"}));
  EXPECT_EQ(codeOf(child.kill(SIGTERM)), 128 + SIGTERM);
  ASSERT_TRUE(child.start([] { return 7; }));
  EXPECT_TRUE(child.endWithin(milliseconds(10000)));
  EXPECT_EQ(exitCode(child.status()), 7);
}

TEST(ChildProcessTest, KilledWhenItGoes) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_TRUE(child.run({"/bin/sleep", "30"}));
    pid = child.pid();
  }
  // Reaped too: the pid is nobody's (or, rarely, already another's child
  // of someone else, never ours).
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child whose parent is killed gets SIGKILL at once, though nobody
// stopped it.
TEST(ChildProcessTest, EndsWithItsParent) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes to us
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t parent = spawn([&] {
    ChildProcess grandchild;
    Launch how;
    how.capture_out = true;  // "ready": past endWithParent
    if (!grandchild.run({"/bin/sh", "-c", "echo ready; exec sleep 30"}, how)) return 1;
    if (grandchild.readOutput(milliseconds(10000), "ready") != "ready\n") return 4;
    pid_t pid = grandchild.pid();
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) return 2;
    pause();
    return 3;
  });
  ASSERT_GT(parent, 0);
  close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  EXPECT_EQ(join(parent), 128 + SIGKILL);
  EXPECT_EQ(joinWithin(grandchild, milliseconds(10000)), 128 + SIGKILL);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(SpawnTest, JoinGivesTheBodysResultOrGivesUpAtTheDeadline) {
  EXPECT_EQ(join(spawn([] { return 5; })), 5);
  EXPECT_EQ(join(spawn([] { return raise(SIGUSR1); })), 128 + SIGUSR1);
  EXPECT_EQ(joinWithin(spawn([] { return 9; }), milliseconds(10000)), 9);
  Clock::time_point start = Clock::now();
  pid_t slow = spawn([] {
    sleep(30);
    return 0;
  });
  EXPECT_EQ(joinWithin(slow, milliseconds(100)), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(waitpid(slow, nullptr, WNOHANG), -1);  // killed and reaped
  EXPECT_EQ(join(slow), std::nullopt) << "no child of ours any more";
}

}  // namespace
}  // namespace testing_support
