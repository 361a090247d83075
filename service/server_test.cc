// The server's own parts: which accept failures are retried, keepalive on
// accepted connections, what makeServer puts together, and the exit status
// when the accept loop ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "service/handler.hh"
#include "service/server.hh"
#include "testing/wait.hh"

using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

// A failure is retried only when type, message and errno all fit: UNKNOWN, the accept() message
// and an errno about resources or one connection. The same EMFILE from poll(), or an INTERRUPTED
// accept, is not retried, and neither are EBADF or EINVAL.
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
  // what() in the failure message tells which case broke.
  for (const Case& c : cases)
    EXPECT_EQ(ServiceServerSocket::isTransientAcceptError(c.e), c.transient) << c.e.what();
}

// Exposes the hook that prepares each accepted connection.
struct ProbeSocket : ServiceServerSocket {
  ProbeSocket() : ServiceServerSocket(0) {}
  using ServiceServerSocket::createSocket;
};

// Reads one integer socket option; a failed getsockopt counts as a test failure and yields -1,
// which matches no expected value.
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
  // addr's port is 0, so the kernel picks a free port; getsockname then writes it back into addr
  // for the connect below.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The connect above has completed, so the queued connection is accepted at once.
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ProbeSocket probe;
  auto socket = probe.createSocket(accepted);  // owns `accepted` now
  // The options are read through the same descriptor, which stays open while socket lives.
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  // Closing the wrapper closes accepted, so it is not closed again by hand.
  socket->close();
  close(client);
  close(listener);
}

// The service and the benchmark's reference server are both made here: the
// service's socket (keepalive, accept retry) and buffered transports of the
// size asked for.
TEST(Server, MadeWithTheServiceSocketAndTheBufferSizeAsked) {
  auto processor = std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(
      std::make_shared<EngineServiceHandler>(ServiceSettings()));
  // 600 bytes lie between the two sizes: with 512 the write overflows the buffer and reaches the
  // sink at once, with 8192 it stays buffered until flush.
  const std::string bytes(600, 'x');
  for (uint32_t size : {512u, kTransportBufferBytes}) {
    SCOPED_TRACE(size);
    auto server = makeServer(processor, 0, size);
    EXPECT_NE(dynamic_cast<ServiceServerSocket*>(server->getServerTransport().get()), nullptr);
    // Input and output factories are checked alike, each wrapping the sink in a buffer of the size
    // asked for.
    for (const auto& factory :
         {server->getInputTransportFactory(), server->getOutputTransportFactory()}) {
      auto sink = std::make_shared<TMemoryBuffer>();
      auto transport = factory->getTransport(sink);
      transport->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
      // Held in the buffer while it fits.
      EXPECT_EQ(sink->available_read() == 0, bytes.size() <= size);
      transport->flush();
      // After flush the sink holds exactly the bytes written, so the buffering adds no framing.
      EXPECT_EQ(sink->getBufferAsString(), bytes);
    }
  }
}

TEST(Server, AnEndedAcceptLoopIsAFailure) {
  auto handler = std::make_shared<EngineServiceHandler>(ServiceSettings());
  auto server =
      makeServer(std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(handler), 0);
  // runServer blocks in the accept loop, so it runs on another thread and its exit status arrives
  // through the future.
  auto result = std::async(std::launch::async, [&] { return runServer(*server, "EngineService"); });
  // Stopping interrupts the accept: the loop ends as it would on a fault.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
    // Called on every poll, so a stop that comes before the loop is accepting is followed by
    // further ones.
    server->stop();
    return result.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
      },
      std::chrono::seconds(60), std::chrono::microseconds(0)));
  // An ended loop reports 1, the failure status, even when stop ended it.
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
