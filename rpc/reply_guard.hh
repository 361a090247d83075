// A protocol for the client side of the service: it lets a client read only
// replies it can use. Thrift 0.17's generated clients, given a message that
// is not a reply, or (synchronous client) a reply for another operation,
// drop that message and then read the *next* bytes as if they were the
// reply's body: the call blocks on a quiet connection or returns another
// call's result. This decorator refuses such a message up front instead: it
// reads the whole message off the connection and throws
// TProtocolException(INVALID_DATA), so the synchronous client stays in step
// and is usable for its next call, and the concurrent client fails without
// hanging (it then marks itself unusable, as for any failed receive).
#pragma once

#include <thrift/protocol/TProtocolDecorator.h>

#include <memory>
#include <string>

namespace rpc {

class ReplyGuardProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  enum class Check {
    // Synchronous client: one call at a time, so a reply must name the
    // operation of the last call written through this protocol. Exception
    // replies are accepted whatever they name.
    lastCall,
    // Concurrent client: many calls outstanding; only the message type is
    // checked here (the generated code checks the name once it has matched
    // the sequence id).
    typeOnly,
  };

  ReplyGuardProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> inner, Check check);

  uint32_t writeMessageBegin_virt(const std::string& name,
                                  apache::thrift::protocol::TMessageType type,
                                  int32_t seqid) override;
  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;

 private:
  std::shared_ptr<apache::thrift::protocol::TProtocol> inner_;
  const Check check_;
  // lastCall only. The synchronous client is used by one thread at a time,
  // so this needs no lock; typeOnly never touches it (the concurrent client
  // writes and reads on different threads).
  std::string lastCall_;
};

}  // namespace rpc
