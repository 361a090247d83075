// The tool runner alone: programs run directly and through the sudo
// stand-in of test_tools/ (first on PATH), the Tollant stand-in among them,
// steered by files in a temp folder.
#include "service/tool_run.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hh"
#include "service/standin_test_files.hh"
#include "testing/wait.hh"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace standin;

const char kPassword[] = "runner pw";

class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::putFirstOnPath(SDO_TEST_TOOLS);
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
  }
  void TearDown() override {
    // No password file outlives its run.
    for (const std::string& left : folder_.leftInTmp()) ADD_FAILURE() << "left: " << left;
  }

  // The stand-in's download of one value, run as `via_sudo` says.
  ToolCall download(bool via_sudo) {
    ToolCall call;
    call.argv = {"Tollant", "download", "-p", "0", "-t", "int32", "0x6060", "0x0", "0x2a"};
    call.via_sudo = via_sudo;
    call.sudo_prompt = "[sudo] password: ";
    call.password = kPassword;
    call.timeout = 20;
    return call;
  }

  standin::Folder folder_{"tool_run_test", kPassword};
  fs::path dir_;
};

// How a program ended and what it printed on each output, directly and
// through sudo (which ends as the program did).
TEST_F(ToolRunTest, EndingAndBothOutputs) {
  struct Case {
    const char* script;
    ToolEnd end;
    int code;
    const char *out, *err;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", ToolEnd::Exited, 0, "out", "err"},
      {"printf 'a\\nb'; exit 3", ToolEnd::Exited, 3, "a\nb", ""},
      {"printf err >&2; kill -KILL $$", ToolEnd::Signalled, SIGKILL, "", "err"},
  };
  for (bool via_sudo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (via_sudo ? ", sudo" : ", direct"));
      ToolCall call = download(via_sudo);
      call.argv = {"sh", "-c", c.script};
      ToolResult result;
      std::string why;
      ASSERT_TRUE(runTool(call, &result, &why)) << why;
      EXPECT_EQ(result.end, c.end);
      EXPECT_EQ(result.code, c.code);
      EXPECT_EQ(result.out.kept, c.out);
      EXPECT_EQ(result.err.kept, c.err);
    }
  }
}

// The program has a session of its own: its own process group, and no
// controlling terminal whose reading or writing could stop it.
TEST_F(ToolRunTest, ASessionOfItsOwnWithoutTerminal) {
  ToolCall call = download(false);
  call.argv = {"sh", "-c", "cat /proc/$$/stat"};
  ToolResult result;
  std::string why;
  ASSERT_TRUE(runTool(call, &result, &why)) << why;
  // pid (comm) state ppid pgrp session tty_nr ...
  const std::string& stat = result.out.kept;
  const size_t paren = stat.rfind(')');
  ASSERT_NE(paren, std::string::npos) << stat;
  std::istringstream fields(stat.substr(paren + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  ASSERT_TRUE(fields >> state >> ppid >> pgrp >> session >> tty) << stat;
  const long pid = std::stol(stat);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);
}

TEST_F(ToolRunTest, ChildLeftByTheToolIsEnded) {
  writeFile(dir_ / "mode", "leave");
  for (bool via_sudo : {true, false}) {
    fs::remove(dir_ / "leftover_pid");
    ToolResult result;
    std::string why;
    ASSERT_TRUE(runTool(download(via_sudo), &result, &why)) << why;
    EXPECT_EQ(result.end, ToolEnd::Exited);
    std::istringstream in(readFile(dir_ / "leftover_pid"));
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "nothing left behind";
    EXPECT_TRUE(testing_support::waitUntil([&] { return ended(pid); }, 30000ms))
        << (via_sudo ? "sudo" : "direct") << ": the tool's child still runs";
    if (!ended(pid)) kill(pid, SIGKILL);
  }
}

TEST_F(ToolRunTest, ToolGetsNoDescriptorOfTheService) {
  // Like the listening socket or a client's connection: open, not close-on-exec.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 77), 77);
  close(fd);
  for (bool via_sudo : {true, false}) {
    fs::remove(dir_ / "tollant_fds");
    ToolResult result;
    std::string why;
    ASSERT_TRUE(runTool(download(via_sudo), &result, &why)) << why;
    std::vector<std::string> fds = lines(readFile(dir_ / "tollant_fds"));
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
    EXPECT_EQ(std::find(fds.begin(), fds.end(), "77"), fds.end());
  }
  close(77);
}

// A service that is not root runs the tool as root through sudo: its
// signals reach sudo only. What it cannot end goes on running, and is
// reported once per run, naming the group, not taken for ended. A child
// that drops to an ordinary account plays that service, the setuid copy of
// unsignallable_tool the program that runs as root (it ignores SIGTERM),
// and a shell that ignores SIGTERM plays sudo, which passes SIGTERM on and
// waits for the program.
TEST(ToolRunAsAnAccount, WhatItMayNotSignalIsReportedNotTakenForEnded) {
  SetuidRootTool tool(UNSIGNALLABLE_TOOL);
  if (!tool.unusable().empty()) GTEST_SKIP() << tool.unusable();
  const fs::path files = tool.folder();
  const std::string wait_for_pid =
      "i=0; while [ ! -s \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done";
  struct Case {
    const char* what;
    const char* pid_file;
    std::vector<std::string> argv;
    double timeout;
    ToolEnd end;
    int code;
  };
  const Case cases[] = {
      {"the program itself, at its time-out: not waited for past its SIGKILL",
       "itself.pid",
       {tool.path(), (files / "itself.pid").string()},
       2,
       ToolEnd::TimedOut,
       0},
      {"beside sudo, at the time-out",
       "beside.pid",
       {"sh", "-c", "trap '' TERM; \"$0\" \"$1\" >/dev/null 2>&1; exit 0", tool.path(),
        (files / "beside.pid").string()},
       2,
       ToolEnd::TimedOut,
       SIGKILL},
      {"left behind by a program that ended",
       "left.pid",
       {"sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1 & " + wait_for_pid + "; exit 0", tool.path(),
        (files / "left.pid").string()},
       60,
       ToolEnd::Exited,
       0},
  };
  // The end of the process while sudo waits for the program: stopRunningTool
  // and endRunningTool.
  const std::string ending_pid = (files / "ending.pid").string();
  const std::vector<std::string> ending_argv{
      "sh", "-c", "trap '' TERM; \"$0\" \"$1\" >/dev/null 2>&1; exit 0", tool.path(), ending_pid};

  testing_support::ChildProcess child;
  ASSERT_TRUE(startAsNobody(&child, [&] {
    // One line per run: how it ended, its code, and what it said.
    for (const Case& c : cases) {
      ToolCall call;
      call.argv = c.argv;
      call.timeout = c.timeout;
      ToolResult result;
      std::string why;
      if (!runTool(call, &result, &why)) std::printf("%s: not run: %s\n", c.what, why.c_str());
      else
        std::printf("%s: %d|%d|%s\n", c.what, static_cast<int>(result.end), result.code,
                    result.unended.c_str());
    }
    ToolCall call;
    call.argv = ending_argv;
    call.timeout = 600;
    ToolResult result;
    std::thread run([&] {
      std::string why;
      runTool(call, &result, &why);
    });
    testing_support::waitUntil([&] { return pidIn(ending_pid) > 0; }, 30000ms);
    const bool running = stopRunningTool();
    std::string why;
    const bool ended_all = endRunningTool(monotonicNs() + 500000000LL, &why);
    run.join();
    std::printf("ending: %d|%d|%s\n", running, ended_all, why.c_str());
    std::printf("ended: %d|%d|%s\n", static_cast<int>(result.end), result.code,
                result.unended.c_str());
    std::fflush(stdout);
    return 0;
  }));
  const std::vector<std::string> got = lines(child.readOutput(180000ms));
  ASSERT_TRUE(child.endWithin(30000ms));
  EXPECT_EQ(child.status(), 0);

  // Each program still runs as root, in the group the line names.
  auto cannotEnd = [&](const std::string& program, const std::string& pid_file) {
    const pid_t pid = pidIn(files / pid_file);
    EXPECT_GT(pid, 0) << pid_file;
    EXPECT_FALSE(ended(pid)) << pid_file << ": ended";
    return program + ": cannot end process group " + std::to_string(groupOf(pid)) +
           ": Operation not permitted";
  };
  std::vector<std::string> expected;
  for (const Case& c : cases)
    expected.push_back(std::string(c.what) + ": " + std::to_string(static_cast<int>(c.end)) + "|" +
                       std::to_string(c.code) + "|" + cannotEnd(c.argv[0], c.pid_file));
  // stopRunningTool found it running; endRunningTool could not end it all.
  expected.push_back("ending: 1|0|" + cannotEnd("sh", "ending.pid"));
  // Sudo was killed; said once, by endRunningTool.
  expected.push_back("ended: " + std::to_string(static_cast<int>(ToolEnd::Signalled)) + "|" +
                     std::to_string(SIGKILL) + "|");
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(tool.endAll()) << "a program that runs as root did not end";
}

// A leader that this process may not signal (setuid root) is not waited
// for past its time-out's SIGKILL and goes on running. Once it ends it is
// reaped, also when no run comes after it and while another run goes on: it
// does not stay a zombie child of the process. The child that plays the
// service waits until this test has looked.
TEST(ToolRunAsAnAccount, AnAbandonedLeaderIsReapedOnceItEnds) {
  SetuidRootTool tool(UNSIGNALLABLE_TOOL);
  if (!tool.unusable().empty()) GTEST_SKIP() << tool.unusable();
  const fs::path files = tool.folder();
  struct Case {
    const char* what;
    int leaders;     // abandoned one after the other
    bool later_run;  // a run goes on while they end
  };
  const Case cases[] = {
      {"one, and no run after it", 1, false},
      {"two, while a later run goes on", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string row = std::to_string(&c - cases);
    const fs::path looked = files / ("looked" + row);
    std::vector<fs::path> pid_files;
    for (int i = 0; i < c.leaders; ++i)
      pid_files.push_back(files / ("abandoned" + row + "_" + std::to_string(i) + ".pid"));

    testing_support::ChildProcess child;
    ASSERT_TRUE(startAsNobody(&child, [&] {
      for (const fs::path& pid_file : pid_files) {
        ToolCall call;
        call.argv = {tool.path(), pid_file.string()};
        call.timeout = 1;
        ToolResult result;
        std::string why;
        if (!runTool(call, &result, &why)) std::printf("not run: %s\n", why.c_str());
        else std::printf("%d\n", static_cast<int>(result.end));
      }
      // Ends once the test has looked (or by its own time-out).
      std::thread later;
      if (c.later_run)
        later = std::thread([&] {
          ToolCall call;
          call.argv = {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done", looked.string()};
          call.timeout = 120;
          ToolResult result;
          std::string why;
          runTool(call, &result, &why);
        });
      std::printf("abandoned\n");
      std::fflush(stdout);
      testing_support::waitUntil([&] { return fs::exists(looked); }, 120000ms);
      if (later.joinable()) later.join();
      return 0;
    }));
    const std::string out = child.readOutput(120000ms, "abandoned\n");
    std::string expected;
    for (int i = 0; i < c.leaders; ++i)
      expected += std::to_string(static_cast<int>(ToolEnd::TimedOut)) + "\n";
    EXPECT_EQ(out, expected + "abandoned\n");

    for (const fs::path& pid_file : pid_files) {
      const pid_t pid = pidIn(pid_file);
      ASSERT_GT(pid, 0) << pid_file;
      // Still running, a child of the one that ran it.
      EXPECT_FALSE(ended(pid)) << pid_file;
      const std::vector<std::string> fields = statFields(pid);
      ASSERT_GT(fields.size(), 1u) << pid_file;
      EXPECT_EQ(fields[1], std::to_string(child.pid())) << pid_file;
      // Root may end it: a zombie, or gone once reaped.
      kill(pid, SIGKILL);
      EXPECT_TRUE(testing_support::waitUntil([&] { return ended(pid); }, 30000ms)) << pid_file;
    }
    // Reaped: gone (or the number names another process by now).
    auto noZombie = [](pid_t pid) {
      const std::vector<std::string> fields = statFields(pid);
      return fields.empty() || fields[0] != "Z";
    };
    for (const fs::path& pid_file : pid_files) {
      const pid_t pid = pidIn(pid_file);
      EXPECT_TRUE(testing_support::waitUntil([&] { return noZombie(pid); }, 30000ms))
          << pid_file << ": still a zombie";
    }
    writeFile(looked, "");
    ASSERT_TRUE(child.endWithin(150000ms));
    EXPECT_EQ(child.status(), 0);
  }
  EXPECT_TRUE(tool.endAll()) << "a program that runs as root did not end";
}

}  // namespace
