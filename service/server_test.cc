// The server's own parts: which accept failures are retried, keepalive on
// accepted connections, and the exit status when the accept loop ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "service/handler.hh"
#include "service/server.hh"

using apache::thrift::transport::TTransportException;

namespace {

TEST(ServerSocket, RetriesOnlyAcceptFailuresThatCanPass) {
  struct Case {
    TTransportException e;
    bool transient;
  } cases[] = {
      {TTransportException(TTransportException::UNKNOWN, "accept()", EMFILE), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ENFILE), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ENOBUFS), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ECONNABORTED), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", EBADF), false},
      {TTransportException(TTransportException::UNKNOWN, "accept()", EINVAL), false},
      {TTransportException(TTransportException::UNKNOWN, "poll()", EMFILE), false},
      {TTransportException(TTransportException::INTERRUPTED, "accept()", EMFILE), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServiceServerSocket::isTransientAcceptError(c.e), c.transient) << c.e.what();
}

// Exposes the hook that prepares each accepted connection.
struct ProbeSocket : ServiceServerSocket {
  ProbeSocket() : ServiceServerSocket(0) {}
  using ServiceServerSocket::createSocket;
};

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t n = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &n), 0);
  return v;
}

TEST(ServerSocket, AcceptedConnectionsGetKeepalive) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ProbeSocket probe;
  auto socket = probe.createSocket(accepted);  // owns `accepted` now
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  socket->close();
  close(client);
  close(listener);
}

TEST(Server, AnEndedAcceptLoopIsAFailure) {
  auto handler = std::make_shared<EngineServiceHandler>(ServiceSettings());
  auto server = makeServer(
      std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(handler), 0);
  auto result =
      std::async(std::launch::async, [&] { return runServer(*server, "EngineService"); });
  // Stopping interrupts the accept: the loop ends as it would on a fault.
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    server->stop();
  }
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
