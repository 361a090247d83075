/*
 * Builds the Thrift client stack for EngineService. connectBinary opens a TCP socket and wraps it
 * in a buffered transport and the binary protocol. The make functions put a ReplyGuardProtocol in
 * front of that protocol before handing it to the generated client. The synchronous client's guard
 * checks reply names against its last call; the concurrent client's guard checks only message
 * types, since several calls may be outstanding. The connect functions chain the two steps, so a
 * failed open throws before any client exists.
 */
#include "client.hh"

#include "reply_guard.hh"

#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

namespace rpc {

using apache::thrift::async::TConcurrentClientSyncInfo;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

ConcurrentClient::ConcurrentClient(ProtocolPtr prot)
    : EngineServiceConcurrentClient(std::move(prot),
                                    std::make_shared<TConcurrentClientSyncInfo>()) {}

ConcurrentClient::ConcurrentClient(ProtocolPtr iprot, ProtocolPtr oprot)
    : EngineServiceConcurrentClient(std::move(iprot), std::move(oprot),
                                    std::make_shared<TConcurrentClientSyncInfo>()) {}

ProtocolPtr connectBinary(const std::string& host, int port, int timeoutMs) {
  auto socket = std::make_shared<TSocket>(host, port);
  // A zero or negative timeout leaves the socket's own defaults in place, so nothing is bounded
  // here.
  if (timeoutMs > 0) {
    socket->setConnTimeout(timeoutMs);
    socket->setRecvTimeout(timeoutMs);
    socket->setSendTimeout(timeoutMs);
  }
  auto transport = std::make_shared<TBufferedTransport>(socket);
  // Connecting happens now, so an unreachable host or port throws here rather than on the first
  // call.
  transport->open();
  return std::make_shared<TBinaryProtocol>(transport);
}

std::unique_ptr<EngineServiceClient> makeClient(ProtocolPtr prot) {
  return std::make_unique<EngineServiceClient>(
      std::make_shared<ReplyGuardProtocol>(std::move(prot), ReplyGuardProtocol::Check::lastCall));
}

std::unique_ptr<ConcurrentClient> makeConcurrentClient(ProtocolPtr prot) {
  return std::make_unique<ConcurrentClient>(
      std::make_shared<ReplyGuardProtocol>(std::move(prot), ReplyGuardProtocol::Check::typeOnly));
}

std::unique_ptr<EngineServiceClient> connectClient(const std::string& host, int port,
                                                   int timeoutMs) {
  return makeClient(connectBinary(host, port, timeoutMs));
}

std::unique_ptr<ConcurrentClient> connectConcurrentClient(const std::string& host, int port,
                                                          int timeoutMs) {
  return makeConcurrentClient(connectBinary(host, port, timeoutMs));
}

}  // namespace rpc
