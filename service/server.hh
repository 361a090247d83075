// The RPC server around the one handler: a thread-pool server with 15
// workers on a TCP port, binary protocol over buffered transports.
//
// Differences from Thrift's defaults, each for a fault seen in the field:
//   - strings are limited to kMaxStringBytes and containers to
//     kMaxContainerElements: one short call declaring a huge string would
//     otherwise make a worker allocate it before anything fails;
//   - accepted connections get TCP keepalive, so a client that vanished
//     without closing frees its worker within minutes; keepalive sends no
//     probe while a reply waits unacknowledged, so such a connection is
//     given up after the same time (TCP_USER_TIMEOUT) instead of the
//     kernel's retransmissions of a quarter of an hour;
//   - a reply not sent within kSendTimeoutMillis (a client that stopped
//     reading, or vanished while a reply was on its way) ends that
//     connection, so such clients cannot hold all the workers; a connection
//     that is merely idle keeps its worker;
//   - an accept that fails for want of resources (descriptors, memory) or
//     because one connection went bad is retried after a short pause, so a
//     flood of connections does not end the service;
//   - a port that cannot be listened on (in use, no permission) ends the
//     service with one line naming the port and the reason and status 1,
//     not with an uncaught exception.
#pragma once

#include <cstdint>
#include <memory>

#include <thrift/TProcessor.h>
#include <thrift/server/TServer.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TServerSocket.h>

constexpr int kWorkerThreads = 15;
constexpr int kMaxStringBytes = 1 << 20;
constexpr int kMaxContainerElements = 1 << 16;
// Keepalive: first probe after this much quiet, then every kKeepAliveInterval,
// the connection dropped after kKeepAliveProbes unanswered probes.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
// Sent data left unacknowledged this long ends the connection: keepalive's
// own span, for the time keepalive is silent.
constexpr int kUnacknowledgedMillis =
    (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;
// How long a worker may take to send a reply (each write of the buffered
// transport: the reply, or the part of a large one that filled the buffer)
// before the connection is dropped.
constexpr int kSendTimeoutMillis = 10000;
constexpr int kAcceptRetryMillis = 100;
// Connections the kernel may hold for the accept loop (capped by
// net.core.somaxconn). A burst of connections larger than this, while the
// accept loop is behind, overflows the queue: the kernel then drops the
// handshake's last ACK and sometimes the client's FIN after it, leaving a
// connection the client has closed open on our side, each holding a worker
// until keepalive ends it. Room for a few thousand keeps such a burst whole.
constexpr int kListenBacklog = 4096;
// Read and write buffer of each connection's buffered transport. A status
// reply (about 6 KB) then leaves in one write instead of a dozen 512-byte
// ones; the bytes on the wire are the same.
constexpr uint32_t kTransportBufferBytes = 8192;

// TServerSocket on all local addresses with the mends above (keepalive,
// accept retry, listen failure).
class ServiceServerSocket : public apache::thrift::transport::TServerSocket {
 public:
  explicit ServiceServerSocket(int port);

  // Opens the listening socket. Thrift's listen reports failure by throwing,
  // so this does too: a TTransportException whose what() is one line,
  // "cannot listen on port N: reason", without Thrift's own lines on
  // standard error.
  void listen() override;

  // True for accept failures that concern resources or a single connection
  // (EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EPERM, ...),
  // which a later accept may not meet again.
  static bool isTransientAcceptError(const apache::thrift::transport::TTransportException& e);

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
  std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;
};

// The server on `processor` and port `port`, with everything above; each
// connection's buffered transport reads and writes through buffers of
// `buffer_bytes`. Its thread manager is started by runServer, once the port
// is open. The service and the benchmark's reference server are both made
// here, so that they differ only in the processor and the buffer size.
std::unique_ptr<apache::thrift::server::TThreadPoolServer> makeServer(
    std::shared_ptr<apache::thrift::TProcessor> processor, int port,
    uint32_t buffer_bytes = kTransportBufferBytes);

// Runs the accept loop on this thread. It opens the port first, before any
// worker thread exists: when that fails, writes "PROGRAM: " and the line
// of listen's exception on standard error and returns 1, with nothing to
// tear down. Otherwise starts the workers (throws what Thrift throws when they
// cannot be created) and returns the exit status for the process once the
// loop has ended, which only a fault ends: 1.
int runServer(apache::thrift::server::TThreadPoolServer& server, const char* program);
