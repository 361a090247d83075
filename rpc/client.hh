// Building clients of EngineService. The server speaks Thrift's binary
// protocol (strict writes, lenient reads) over an unframed buffered stream;
// these helpers build that stack, with the reply guard (reply_guard.hh)
// between it and the generated client.
//
//   auto c = rpc::connectClient("127.0.0.1", 9990);        // one thread
//   int32_t r = c->Th_sendJogCont(0, 100.0);
//   auto cc = rpc::connectConcurrentClient("127.0.0.1", 9990);  // shared by threads
//
// A client owns its protocol, transport and socket; destroying the client
// closes the connection. Failures are Thrift exceptions (TTransportException
// when the connection cannot be opened or breaks, TApplicationException for
// an error reply or MISSING_RESULT, TProtocolException INVALID_DATA for a
// reply the client did not ask for).
#pragma once

#include "EngineService.h"

#include <thrift/protocol/TProtocol.h>

#include <memory>
#include <string>

namespace rpc {

using EngineThrift::Interface::EngineServiceClient;
using EngineThrift::Interface::EngineServiceConcurrentClient;
using ProtocolPtr = std::shared_ptr<apache::thrift::protocol::TProtocol>;

// EngineServiceConcurrentClient with the one- and two-protocol constructors:
// Thrift 0.17's generated class also wants the sync-info object, which a
// fresh client always gets new.
class ConcurrentClient : public EngineServiceConcurrentClient {
 public:
  explicit ConcurrentClient(ProtocolPtr prot);
  ConcurrentClient(ProtocolPtr iprot, ProtocolPtr oprot);
};

// The binary protocol stack over an opened TCP connection to host:port.
// timeoutMs bounds connecting, each read and each write (0: no limit).
// Throws TTransportException when the connection cannot be opened.
ProtocolPtr connectBinary(const std::string& host, int port, int timeoutMs = 0);

// Clients on a protocol the caller built (one protocol for both
// directions); the reply guard is put in front of it.
std::unique_ptr<EngineServiceClient> makeClient(ProtocolPtr prot);
std::unique_ptr<ConcurrentClient> makeConcurrentClient(ProtocolPtr prot);

// Clients on a new TCP connection (connectBinary + make...Client).
std::unique_ptr<EngineServiceClient> connectClient(const std::string& host, int port,
                                                   int timeoutMs = 0);
std::unique_ptr<ConcurrentClient> connectConcurrentClient(const std::string& host, int port,
                                                          int timeoutMs = 0);

}  // namespace rpc
