// Start-up of the real EngineService on files that are wrong: a settings
// file it does not understand stops it (status 2, file, line and reason on
// standard error); an NML file it cannot read is named in one warning line,
// and the service still starts and serves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "nml/config.hh"
#include "service/e2e_support.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace {

bool waitForExit(ServiceProcess& svc, long long timeoutMs) {
  testing_support::waitUntil([&] { return !svc.running(); }, std::chrono::milliseconds(timeoutMs));
  return !svc.running();
}

TEST(StartUp, ASettingsFileWithATypoStopsTheService) {
  struct Case {
    const char* lines;  // after the harness's own, which are right
    const char* reason;
  } cases[] = {
      {"nml_flie = /tmp/controller.nml\n", "unknown key \"nml_flie\""},
      {"port = 071234\n", "port must be a decimal number from 1 to 65535, not \"071234\""},
      {"nml_file =\n", "nml_file must hold 1 to 254 characters"},
  };
  for (const Case& c : cases) {
    ServiceProcess svc;
    svc.addSettings(c.lines);
    ASSERT_TRUE(svc.start("/nonexistent/controller.nml", 600));
    ASSERT_TRUE(waitForExit(svc, 20000)) << c.lines;
    EXPECT_TRUE(WIFEXITED(svc.status()) && WEXITSTATUS(svc.status()) == 2)
        << c.lines << svc.status();
    std::regex line("EngineService: " + svc.dir() + "/[^:]+\\.conf:[0-9]+: ");
    EXPECT_TRUE(std::regex_search(svc.errors(), line)) << svc.errors();
    EXPECT_NE(svc.errors().find(c.reason), std::string::npos) << svc.errors();
    EXPECT_TRUE(svc.log().empty()) << "not even Th_init ran";
  }
}

// All at once: each waits for Th_init to give up (about 10 s) before its
// port opens.
TEST(StartUp, AnUnreadableNmlFileIsNamedAndTheServiceStillServes) {
  testing_support::TempDir dir("engine-startup-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/fifo.nml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.path() + "/huge.nml";
  std::ofstream(huge) << "# sparse\n";
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kNmlConfigMaxBytes + 1)), 0);
  struct Case {
    std::string file;
    const char* reason;
  } cases[] = {
      {dir.path() + "/missing.nml", "No such file or directory"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {huge, "larger than 1048576 bytes"},
  };
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (const Case& c : cases) {
    services.push_back(std::make_unique<ServiceProcess>());
    ASSERT_TRUE(services.back()->start(c.file, 600));
  }
  for (size_t i = 0; i < services.size(); ++i) {
    const Case& c = cases[i];
    ServiceProcess& svc = *services[i];
    EXPECT_TRUE(svc.waitUntilServing(60000)) << c.file << ": " << svc.errors();
    EXPECT_EQ(svc.errors(),
              "EngineService: warning: cannot read NML file " + c.file + ": " + c.reason + "\n");
    EXPECT_EQ(svc.settledLog(), (std::vector<std::string>{"init", "init nml ret=-1"})) << c.file;
  }
}

}  // namespace
