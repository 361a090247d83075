/*
 * Decorates a client's protocol so that only usable messages reach the generated code. Writes
 * record the name of each outgoing call, and reads check each incoming header before the client
 * sees it.
 */
#include "reply_guard.hh"

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>

namespace rpc {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;

ReplyGuardProtocol::ReplyGuardProtocol(std::shared_ptr<TProtocol> inner, Check check)
    : TProtocolDecorator(inner), inner_(std::move(inner)), check_(check) {}

uint32_t ReplyGuardProtocol::writeMessageBegin_virt(const std::string& name, TMessageType type,
                                                    int32_t seqid) {
  // Only T_CALL is recorded, so a one-way write leaves the previous name in place.
  if (check_ == Check::lastCall && type == apache::thrift::protocol::T_CALL) lastCall_ = name;
  return inner_->writeMessageBegin(name, type, seqid);
}

uint32_t ReplyGuardProtocol::readMessageBegin_virt(std::string& name, TMessageType& type,
                                                   int32_t& seqid) {
  uint32_t n = inner_->readMessageBegin(name, type, seqid);
  // Exceptions pass whatever they name. A reply passes on its type alone under typeOnly, and only
  // with the exact last call's name under lastCall.
  bool usable = type == apache::thrift::protocol::T_EXCEPTION ||
                (type == apache::thrift::protocol::T_REPLY &&
                 (check_ == Check::typeOnly || name == lastCall_));
  if (usable) return n;
  // Consume the whole message so that the connection stays in step.
  inner_->skip(apache::thrift::protocol::T_STRUCT);
  inner_->readMessageEnd();
  // The message is ended on the transport as well, as after a normal read.
  getTransport()->readEnd();
  throw TProtocolException(TProtocolException::INVALID_DATA);
}

}  // namespace rpc
