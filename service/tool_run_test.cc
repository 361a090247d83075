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
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
