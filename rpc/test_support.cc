/*
 * Implements the rpc test helpers: a loopback transport that collects writes, hands them to its
 * responder on flush and queues the answer for reads; a driver that feeds a byte string of
 * messages through a processor; and builders for raw bytes, hex text and message headers.
 */
#include "test_support.hh"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstring>

namespace rpc_test {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// Filled from operations_calls.inc at static initialization.
const std::vector<OperationCall> kOperationCalls = {
#include "operations_calls.inc"
};

uint32_t LoopbackTransport::read(uint8_t* buf, uint32_t len) {
  if (toRead_.empty()) throw TTransportException(TTransportException::END_OF_FILE, "no reply");
  // Returns at most len bytes; the protocol calls again for the rest.
  uint32_t n = std::min<uint32_t>(len, toRead_.size());
  std::memcpy(buf, toRead_.data(), n);
  toRead_.erase(0, n);
  return n;
}

void LoopbackTransport::flush() {
  // The call is taken and written_ cleared before the responder runs; its answer is appended, so
  // bytes left unread from an earlier reply are read first.
  lastCall = written_;
  written_.clear();
  lastReply = respond_(lastCall);
  toRead_ += lastReply;
}

std::shared_ptr<apache::thrift::protocol::TProtocol> binary(
    std::shared_ptr<apache::thrift::transport::TTransport> t) {
  return std::make_shared<TBinaryProtocol>(std::move(t));
}

std::string process(apache::thrift::TProcessor& processor, const std::string& in) {
  auto inBuf = std::make_shared<TMemoryBuffer>((uint8_t*)in.data(), (uint32_t)in.size(),
                                               TMemoryBuffer::COPY);
  auto outBuf = std::make_shared<TMemoryBuffer>();
  auto ip = binary(inBuf), op = binary(outBuf);
  while (inBuf->available_read() > 0) {
    // Stops when the input runs out or the processor reports it cannot go on.
    if (!processor.process(ip, op, nullptr)) break;
  }
  return outBuf->getBufferAsString();
}

std::string bytes(std::initializer_list<int> octets) {
  std::string s;
  for (int o : octets) s.push_back(static_cast<char>(o));
  return s;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    // High nibble first, so the byte 0x0c becomes "0c".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string message(const std::string& name, apache::thrift::protocol::TMessageType type,
                    int32_t seqid, const std::string& body) {
  auto buf = std::make_shared<TMemoryBuffer>();
  binary(buf)->writeMessageBegin(name, type, seqid);
  return buf->getBufferAsString() + body;
}

}  // namespace rpc_test
