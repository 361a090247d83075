// The end-to-end harness talks only to the service it started, also when
// the port it picked is taken by another process before the service listens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/e2e_support.hh"
#include "sim/sim_process.hh"

namespace {

// A plain listening socket the test holds, on a port the kernel gives it.
class Listener {
 public:
  Listener(int family, const char* address) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a4->sin_addr);
      len = sizeof *a4;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }  // 0: not listening
  // Whether a connection waits to be accepted.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Taker {
  int family;
  const char* address;
};

void PrintTo(const Taker& t, std::ostream* os) { *os << t.address; }

class PortTakenFirst : public ::testing::TestWithParam<Taker> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start());
    listener_ = std::make_unique<Listener>(GetParam().family, GetParam().address);
    if (listener_->port() == 0 && GetParam().family == AF_INET6)
      GTEST_SKIP() << "no IPv6 on this machine";
    ASSERT_NE(listener_->port(), 0);
  }
  SimProcess sim_;
  std::unique_ptr<Listener> listener_;
};

// The harness picks a port that another process then takes before the
// service listens: it starts the service again on another port, and calls
// reach the service.
TEST_P(PortTakenFirst, TheServiceIsStartedAgainOnAnotherPort) {
  ServiceProcess svc;
  std::vector<int> picked;
  svc.setPortPicker([&] {
    picked.push_back(picked.empty() ? listener_->port() : freePort());
    return picked.back();
  });
  ASSERT_TRUE(svc.startServing(sim_.nmlFile(), sim_.rtapiKey())) << svc.errors();
  ASSERT_GE(picked.size(), 2u);
  EXPECT_EQ(picked.front(), listener_->port());
  EXPECT_EQ(svc.port(), picked.back());

  std::string version;
  svc.client(5000)->Th_getEngineVersion(version);
  EXPECT_EQ(version, "23734");
  std::vector<std::string> log = svc.settledLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Th_getEngineVersion") << "the call did not reach the service started";
  EXPECT_FALSE(listener_->connected()) << "the harness connected to the other listener";
}

// On a port given to it, the harness does not move: it reports that the
// service is not serving, and never connects to the port's owner.
TEST_P(PortTakenFirst, AGivenPortTakenIsNotServing) {
  ServiceProcess svc;
  ASSERT_TRUE(svc.start(sim_.nmlFile(), sim_.rtapiKey(), 0, listener_->port()));
  EXPECT_FALSE(svc.waitUntilServing(10000));
  EXPECT_EQ(svc.port(), listener_->port());
  EXPECT_FALSE(listener_->connected()) << "the harness connected to the other listener";
}

INSTANTIATE_TEST_SUITE_P(Listeners, PortTakenFirst,
                         ::testing::Values(Taker{AF_INET, "127.0.0.1"}, Taker{AF_INET, "0.0.0.0"},
                                           Taker{AF_INET6, "::1"}, Taker{AF_INET6, "::"}));

}  // namespace
