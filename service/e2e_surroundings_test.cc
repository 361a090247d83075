// End to end: the service's process where its launcher or a client sets
// traps a terminal does not: a file-size limit, and a path named by a client
// that is a FIFO with a writer waiting on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/platform.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/child_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace {

// Under a file-size limit (ulimit -f, systemd's LimitFSIZE=) a write past
// it must fail, as on a full disk, not end the service. Here no file may
// grow at all: every line of its log fails from the first on.
TEST(ServiceSurroundings, AFileSizeLimitEndsNothing) {
#ifdef PLATFORM_TSAN
  // Its runtime writes a file of its own (/tmp/tsan.rodata.PID) before main.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  svc.noRoomForFiles();
  ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey())) << svc.status();
  auto client = svc.client();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client->Th_sendEstop(), 0) << i;
  std::string version;
  client->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  EXPECT_EQ(client->Th_checkStatus(), 1);
  EXPECT_TRUE(svc.running());
  EXPECT_TRUE(svc.log().empty());
  const std::optional<int> status = svc.kill(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// Opening a FIFO for reading releases a writer waiting for a reader (and
// opening a device has effects of its own): a path a client names is only
// opened once it is known to be a regular file.
TEST(ServiceSurroundings, AFifoNamedToIniLoadIsNeverOpened) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey())) << svc.errors();
  testing_support::TempDir dir("engine-fifo-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/machine.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing_support::ChildProcess writer;
  ASSERT_TRUE(writer.start([&] { return open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1; }));
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return testing_support::waitsOnFifoOpen(writer.pid()); }, std::chrono::seconds(10)))
      << "the writer never waited on the FIFO";

  auto client = svc.client();
  EXPECT_EQ(client->Th_iniLoad(fifo), -1);
  // A writer released by the call would have ended by now, or soon after.
  EXPECT_FALSE(writer.waitFor(std::chrono::milliseconds(300))) << "the call released the writer";
  EXPECT_TRUE(testing_support::waitsOnFifoOpen(writer.pid()));
  const std::vector<std::string> log = svc.settledLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "iniLoad");
}

}  // namespace
