// End to end: the service's process in surroundings a terminal does not
// give: standard descriptors closed at start, a log reader that goes away,
// a signal that ends it in the middle of a flood of commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <thrift/transport/TSocket.h>

#include "service/e2e_fixture.hh"
#include "service/e2e_support.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

namespace {

using Client = rpc::EngineServiceClient;

// E-stops the controller took: its command log's lines of state 1.
long estopsTaken(const SimProcess& sim) {
  std::vector<std::string> c = commands(sim);
  return std::count_if(c.begin(), c.end(), [](const std::string& line) {
    return line.rfind("505 EMC_TASK_SET_STATE", 0) == 0 && line.find(" state=1") != line.npos;
  });
}

// A call whose name declares a negative length: Thrift ends the connection
// with a line on standard error.
void sendMalformedCall(int port) {
  apache::thrift::transport::TSocket socket("127.0.0.1", port);
  socket.setRecvTimeout(5000);
  socket.open();
  const uint8_t call[] = {0x80, 0x01, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff};
  socket.write(call, sizeof call);
  uint8_t byte;
  try {
    socket.read(&byte, 1);  // returns when the service has closed it
  } catch (const std::exception&) {
  }
}

// Started with standard output or error closed, the service's first segment
// must not take that descriptor: the log and Thrift's messages would be
// written into it, and every command after the first one fail.
TEST(ServiceProcessTest, ClosedStandardDescriptorsAreNotTakenBySegments) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    SimProcess sim;
    ASSERT_TRUE(sim.start());
    ServiceProcess svc;
    svc.closeAtStart(fd);
    ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey())) << svc.errors();
    auto client = svc.client();
    sendMalformedCall(svc.port());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client->Th_sendEstop(), 0) << i;
    long taken = 0;
    testing_support::waitUntil([&] { return (taken = estopsTaken(sim)) >= 5; },
                               std::chrono::milliseconds(30000), std::chrono::milliseconds(5));
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(client->Th_checkStatus(), 1);
    svc.kill(SIGKILL);  // before the simulator: its block then goes with it
  }
}

// A reader of the log that goes away ends no more than the log: the service
// goes on answering (the lines it could not write are counted; the log's
// own test shows the report).
TEST(ServiceProcessTest, ALogReaderThatWentAwayEndsNothing) {
  SimProcess sim;
  ASSERT_TRUE(sim.start());
  ServiceProcess svc;
  svc.logToPipe();
  ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey())) << svc.errors();
  auto client = svc.client();
  svc.closeLogPipe();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client->Th_sendEstop(), 0) << i;
    usleep(50000);  // each line written on its own, after the last failed
  }
  std::string version;
  client->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  EXPECT_TRUE(svc.running());
  svc.kill(SIGKILL);
}

// Ended by a signal in the middle of a flood of commands, the service first
// writes its log: every command the controller took has its line. And it
// ends by that signal, as it did without handling it.
TEST(ServiceProcessTest, EndedByASignalItWritesTheLineOfEveryCommandSent) {
  // Commands the service must have accepted before the signal, for the
  // flood to be under way: how soon they come is the machine's speed.
  constexpr long kFlood = 500;
  auto scaleCommands = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(" EMC_TRAJ_SET_SCALE ") != std::string::npos;
    });
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    SimProcess sim({}, 2048);
    ASSERT_TRUE(sim.start());
    ServiceProcess svc;
    ASSERT_TRUE(svc.startServing(sim.nmlFile(), sim.rtapiKey())) << svc.errors();
    std::atomic<long> accepted{0};
    std::vector<std::thread> flood;
    for (int k = 0; k < 14; ++k)
      flood.emplace_back([&] {
        try {
          auto client = svc.client(5000);
          // Until the service ends and the connection with it.
          for (long n = 0; n < 1000000; ++n)
            if (client->Th_sendFeedOverride(1.0) == 0) ++accepted;
        } catch (const std::exception&) {
        }
      });
    const bool flooding = testing_support::waitUntil([&] { return accepted.load() >= kFlood; },
                                                     std::chrono::seconds(30));
    const long acceptedBefore = accepted.load();
    const std::optional<int> status = svc.kill(sig);
    for (std::thread& t : flood) t.join();
    ASSERT_TRUE(flooding) << "waited 30 s for " << kFlood << " commands accepted; "
                          << acceptedBefore << " were";
    ASSERT_TRUE(status.has_value()) << "the service did not end on the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;

    // The controller takes what was queued for it, every command accepted
    // before the signal among them; then its log stands still.
    std::vector<std::string> taken;
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return scaleCommands(taken = sim.logLines()) >= acceptedBefore; },
        std::chrono::seconds(30)))
        << "waited 30 s for the controller to take the " << acceptedBefore
        << " commands accepted before the signal; it took " << scaleCommands(taken);
    testing_support::waitUntil(
        [&] {
      std::vector<std::string> now = sim.logLines();
      bool still = now.size() == taken.size();
      taken = std::move(now);
      return still;
        },
        std::chrono::milliseconds(5000), std::chrono::milliseconds(200));
    const long sent = scaleCommands(taken);
    const std::vector<std::string> log = svc.log();
    const long logged = std::count(log.begin(), log.end(), "sendFeedOverride");
    EXPECT_GE(logged, sent) << "commands taken without their log line";
  }
}

}  // namespace
