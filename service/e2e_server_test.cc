// End to end: the service as a server. What no well-behaved client sends,
// idle connections, clients that stop reading, running out of descriptors,
// a port already taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/e2e_fixture.hh"
#include "service/e2e_support.hh"
#include "service/server.hh"
#include "sim/sim_process.hh"
#include "testing/wait.hh"

namespace {

// A raw connection to the service, for what no well-behaved client sends.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // True when the service closed the connection within `ms`.
  bool closedWithin(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string i32(int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  return std::string(reinterpret_cast<const char*>(&n), 4);
}
std::string callHeader(const std::string& name) {
  return i32(static_cast<int32_t>(0x80010001)) + i32(static_cast<int32_t>(name.size())) + name +
         i32(0);
}

TEST_F(ServiceWithSim, HugeStringsAndContainersEndTheConnectionAtOnce) {
  struct Case {
    const char* what;
    std::string call;
    bool refused;
  } cases[] = {
      // string field 1 declaring 2 MiB, of which 3 bytes follow
      {"2 MiB string",
       callHeader("Th_sendProgramOpen") + '\x0b' + std::string("\0\x01", 2) + i32(2 << 20) + "abc",
       true},
      // an unknown list field 99 of a million i32
      {"million-element list",
       callHeader("Th_sendEstop") + '\x0f' + std::string("\0\x63", 2) + '\x08' + i32(1000000) +
           i32(1),
       true},
      // within the limits the service waits for the rest
      {"1000-byte string",
       callHeader("Th_sendProgramOpen") + '\x0b' + std::string("\0\x01", 2) + i32(1000) + "abc",
       false},
  };
  for (const Case& c : cases) {
    RawConnection raw(svc_.port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.call);
    EXPECT_EQ(raw.closedWithin(c.refused ? 5000 : 300), c.refused) << c.what;
  }
  std::string version;
  svc_.client()->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
}

// The kernel's timer of the service's end of the connection from local
// port `clientPort`: "tr" of /proc/net/tcp (2 = keepalive), or -1.
int serverTimer(int servicePort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer;
    f >> sl >> local >> remote >> st >> queues >> timer;
    unsigned lp = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    unsigned rp = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (static_cast<int>(lp) == servicePort && static_cast<int>(rp) == clientPort && st == "01")
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
  }
  return -1;
}

TEST_F(ServiceWithSim, ConnectionsAreKeptAlive) {
  RawConnection raw(svc_.port());
  ASSERT_TRUE(raw.connected());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(raw.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The idle connection's only timer on the service's side is keepalive.
  int timer = -1;
  testing_support::waitUntil(
      [&] { return (timer = serverTimer(svc_.port(), ntohs(addr.sin_port))) == 2; },
      std::chrono::milliseconds(30000));
  EXPECT_EQ(timer, 2);
}

// Clients that pipeline calls and never read the replies take every worker
// but one, which an idle client holds. Their connections are dropped once
// a reply could not be sent for the send bound: a further client's E-stop
// is answered then, and the idle client keeps its worker and its answers.
TEST_F(ServiceWithSim, ClientsThatStopReadingFreeTheirWorkers) {
  std::string version;
  client_->Th_getEngineVersion(version);  // holds a worker from now on, idle
  ASSERT_EQ(version, "23734");
  std::string calls;
  for (int i = 0; i < 3000; ++i) calls += callHeader("Th_updateStatus") + '\0';
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int k = 1; k < kWorkerThreads; ++k) {
    stalled.push_back(std::make_unique<RawConnection>(svc_.port()));
    RawConnection& raw = *stalled.back();
    ASSERT_TRUE(raw.connected());
    // The kernel keeps little of the replies on this side; sending is
    // bounded in case the service's side holds less than all the calls.
    int small = 4096;
    timeval tv{2, 0};
    setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_GT(::send(raw.fd(), calls.data(), calls.size(), 0), 0);
  }
  usleep(500000);  // the workers fill their connections and block

  // Answered once the send bound has freed a worker; a service that never
  // frees one leaves it unanswered until the client gives up.
  auto estop = svc_.client(kSendTimeoutMillis + 50000);
  int32_t result = -2;
  try {
    result = estop->Th_sendEstop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no answer: " << e.what();
  }
  EXPECT_EQ(result, 0);
  version.clear();
  client_->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
}

TEST_F(ServiceWithSim, RunningOutOfDescriptorsDoesNotEndTheService) {
  ServiceProcess tight;
  ASSERT_TRUE(tight.startServing(sim_.nmlFile(), sim_.rtapiKey(), 30000, 40));
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int k = 0; k < 80; ++k) flood.push_back(std::make_unique<RawConnection>(tight.port()));
  // Idle connections are accepted about a second late (Thrift defers
  // accepting until data arrives); then the service meets EMFILE.
  testing_support::waitUntil(
      [&] { return tight.errors().find("Too many open files") != std::string::npos; },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(20));
  ASSERT_NE(tight.errors().find("Too many open files"), std::string::npos)
      << "the flood did not reach the limit";
  usleep(300000);  // a few rounds of failing accepts
  EXPECT_TRUE(tight.running());
  flood.clear();
  std::string version;
  testing_support::waitUntil(
      [&] {
    try {
      tight.client(3000)->Th_getEngineVersion(version);
    } catch (const std::exception&) {
    }
    return !version.empty();
      },
      std::chrono::milliseconds(30000), std::chrono::milliseconds(50));
  EXPECT_EQ(version, "23734");
  EXPECT_TRUE(tight.running());
}

TEST_F(ServiceWithSim, APortInUseEndsStartUpWithAFailure) {
  ServiceProcess second;
  ASSERT_TRUE(second.start(sim_.nmlFile(), sim_.rtapiKey(), 0, svc_.port()));
  testing_support::waitUntil([&] { return !second.running(); }, std::chrono::milliseconds(30000));
  ASSERT_FALSE(second.running());
  EXPECT_FALSE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 0);
  EXPECT_EQ(second.settledLog(), std::vector<std::string>{"init"});
  // One line naming the port and the reason, status 1: no abort.
  EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1) << second.status();
  const std::string errors = second.errors();
  const std::string line =
      "EngineService: cannot listen on port " + std::to_string(svc_.port()) + ": ";
  EXPECT_EQ(errors.compare(0, line.size(), line), 0) << errors;
  EXPECT_NE(errors.find("Address already in use\n"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
