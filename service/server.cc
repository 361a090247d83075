#include "service/server.hh"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

using apache::thrift::TOutput;
using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

ServiceServerSocket::ServiceServerSocket(int port) : TServerSocket(port) {}

namespace {
void discardOutput(const char*) {}
}  // namespace

void ServiceServerSocket::listen() {
  if (isOpen()) return;  // runServer opened it before the accept loop asks
  // Thrift writes a time-stamped line of its own before it throws; the one
  // line runServer writes says it all. Nothing else prints through Thrift at
  // this point of start-up, so its global printer can be switched for the
  // while; the service sets none of its own, so the default comes back.
  apache::thrift::GlobalOutput.setOutputFunction(discardOutput);
  try {
    TServerSocket::listen();
  } catch (const TTransportException& e) {
    apache::thrift::GlobalOutput.setOutputFunction(TOutput::errorTimeWrapper);
    throw TTransportException(
        TTransportException::NOT_OPEN,
        "cannot listen on port " + std::to_string(getPort()) + ": " + e.what());
  }
  apache::thrift::GlobalOutput.setOutputFunction(TOutput::errorTimeWrapper);
}

bool ServiceServerSocket::isTransientAcceptError(const TTransportException& e) {
  if (e.getType() != TTransportException::UNKNOWN) return false;
  // Thrift keeps no errno in the exception, only its text after "accept(): ".
  static const int kTransient[] = {EMFILE, ENFILE,       ENOBUFS,    ENOMEM,      ECONNABORTED,
                                   EPROTO, EPERM,        ENETDOWN,   ENOPROTOOPT, EHOSTDOWN,
                                   ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT};
  const std::string what = e.what();
  for (int err : kTransient) {
    if (what == "accept(): " + TOutput::strerror_s(err)) return true;
  }
  return false;
}

std::shared_ptr<TTransport> ServiceServerSocket::acceptImpl() {
  for (;;) {
    try {
      return TServerSocket::acceptImpl();
    } catch (const TTransportException& e) {
      if (!isTransientAcceptError(e)) throw;
      // Out of descriptors the listening socket stays readable: pause rather
      // than spin, until a connection closes and frees one.
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMillis));
    }
  }
}

namespace {

// A connection's socket whose every write gets kSendTimeoutMillis in all.
// The socket's send time-out (SO_SNDTIMEO, kSendTimeoutMillis, set by the
// server socket at accept) bounds one send(2) only, and a send that gets a
// few bytes out starts it anew: a client that lets a trickle through would
// hold its worker for ever. After a partial send the time-out is cut to
// what is left of the bound; the common write, sent whole at once, costs
// no further system call.
class BoundedSendSocket : public TSocket {
 public:
  using TSocket::TSocket;

  void write(const uint8_t* buf, uint32_t len) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMillis);
    bool cut = false;
    for (uint32_t sent = 0; sent < len;) {
      if (sent > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) timedOut();
        setSendTimeout(static_cast<int>(left));
        cut = true;
      }
      const uint32_t n = write_partial(buf + sent, len - sent);  // 0: timed out
      if (n == 0) timedOut();
      sent += n;
    }
    if (cut) setSendTimeout(kSendTimeoutMillis);
  }

 private:
  // Thrift ends the connection on this, without a message.
  [[noreturn]] static void timedOut() {
    throw TTransportException(TTransportException::TIMED_OUT, "send timed out");
  }
};

}  // namespace

std::shared_ptr<TSocket> ServiceServerSocket::createSocket(THRIFT_SOCKET client) {
  int on = 1;
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  int probes = kKeepAliveProbes;
  unsigned unacknowledged = kUnacknowledgedMillis;
  // Best effort: a connection without keepalive still works.
  if (setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(client, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(client, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(client, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      setsockopt(client, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged) !=
          0) {
    apache::thrift::GlobalOutput.perror("EngineService: keepalive not set: ", errno);
  }
  if (interruptableChildren_)
    return std::make_shared<BoundedSendSocket>(client, pChildInterruptSockReader_);
  return std::make_shared<BoundedSendSocket>(client);
}

namespace {

// Thrift's buffered transport factory, with a buffer size of our choice.
class BufferedTransportFactory : public TTransportFactory {
 public:
  explicit BufferedTransportFactory(uint32_t buffer_bytes) : buffer_bytes_(buffer_bytes) {}
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override {
    return std::make_shared<TBufferedTransport>(trans, buffer_bytes_, buffer_bytes_);
  }

 private:
  uint32_t buffer_bytes_;
};

}  // namespace

std::unique_ptr<TThreadPoolServer> makeServer(std::shared_ptr<TProcessor> processor, int port,
                                              uint32_t buffer_bytes) {
  auto socket = std::make_shared<ServiceServerSocket>(port);
  socket->setAcceptBacklog(kListenBacklog);
  socket->setSendTimeout(kSendTimeoutMillis);  // set on each accepted socket
  auto protocol = std::make_shared<TBinaryProtocolFactory>(kMaxStringBytes, kMaxContainerElements,
                                                           /*strict_read=*/false,
                                                           /*strict_write=*/true);
  auto transport = std::make_shared<BufferedTransportFactory>(buffer_bytes);
  // No limit on connections waiting for a worker.
  std::shared_ptr<ThreadManager> workers = ThreadManager::newSimpleThreadManager(kWorkerThreads, 0);
  workers->threadFactory(std::make_shared<ThreadFactory>());
  return std::make_unique<TThreadPoolServer>(processor, socket, transport, protocol, workers);
}

int runServer(TThreadPoolServer& server, const char* program) {
  try {
    server.getServerTransport()->listen();
  } catch (const TTransportException& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  server.getThreadManager()->start();
  server.serve();
  std::fprintf(stderr, "%s: the accept loop ended\n", program);
  return 1;
}
