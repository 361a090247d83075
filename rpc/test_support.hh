// Fixtures shared by the rpc tests: a handler that records every call, a
// transport that hands each flushed call to a responder (the processor, or a
// script of replies), and byte helpers.
#pragma once

#include "EngineService.h"

#include <thrift/TProcessor.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace rpc_test {

using namespace EngineThrift::Interface;

using Value = std::variant<int32_t, double, bool, std::string>;

// Distinct argument values for operation `no`, argument (field) `field`.
inline int32_t argI32(int no, int field) { return no * 100 + field; }
inline double argDouble(int no, int field) { return no + field / 8.0; }
inline bool argBool(int, int) { return true; }
inline std::string argString(int no, int field) {
  return "s" + std::to_string(no) + "_" + std::to_string(field);
}

// What the recording handler answers to operation `no`, as the client sees it.
inline Value result(const Th_EMC_STAT& s) { return s.task.motionLine; }
inline Value result(const Th_errorMessage& e) { return e.error_string; }
inline Value result(const std::string& s) { return s; }

struct Recorded {
  std::string name;
  std::vector<Value> args;
};

class RecordingHandler : public EngineServiceIf {
 public:
  std::vector<Recorded> calls;
  std::string throwOn;  // an operation that fails with std::runtime_error("boom")

#include "operations_handler.inc"

 private:
  void record(const char* name, std::vector<Value> args) {
    calls.push_back({name, std::move(args)});
    if (throwOn == name) throw std::runtime_error("boom");
  }
  template <class T>
  T answer(int no, const char* name, std::vector<Value> args) {
    record(name, std::move(args));
    if constexpr (std::is_same_v<T, double>) return no + 0.25;
    else return -no;
  }
  void answer(Th_EMC_STAT* r, int no, const char* name, std::vector<Value> args) {
    record(name, std::move(args));
    r->task.motionLine = no;
  }
  void answer(Th_errorMessage* r, int no, const char* name, std::vector<Value> args) {
    record(name, std::move(args));
    r->error_string = "e" + std::to_string(no);
  }
  void answer(std::string* r, int no, const char* name, std::vector<Value> args) {
    record(name, std::move(args));
    *r = "v" + std::to_string(no);
  }
};

// One call of every operation, with the argI32/argDouble/... values.
struct OperationCall {
  int no;
  const char* name;
  Value (*call)(EngineServiceIf&);
};
extern const std::vector<OperationCall> kOperationCalls;

// In-memory connection: each flush hands the bytes written since the last
// flush to the responder, whose answer is what the client then reads.
// Reading past the answer throws END_OF_FILE, so a client that reads too
// much fails instead of waiting.
class LoopbackTransport : public apache::thrift::transport::TVirtualTransport<LoopbackTransport> {
 public:
  using Responder = std::function<std::string(const std::string& call)>;
  explicit LoopbackTransport(Responder respond) : respond_(std::move(respond)) {}

  bool isOpen() const override { return true; }
  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len) { written_.append((const char*)buf, len); }
  void flush() override;

  std::string lastCall, lastReply;  // bytes of the last exchange
  std::string unread() const { return toRead_; }

 private:
  Responder respond_;
  std::string written_, toRead_;
};

// Runs every message in `in` through the processor; returns what it wrote.
std::string process(apache::thrift::TProcessor& processor, const std::string& in);

std::shared_ptr<apache::thrift::protocol::TProtocol> binary(
    std::shared_ptr<apache::thrift::transport::TTransport> t);

// Bytes from a list of octets, and back to hex text for messages.
std::string bytes(std::initializer_list<int> octets);
std::string hex(const std::string& s);

// A whole message (strict header, then the body bytes).
std::string message(const std::string& name, apache::thrift::protocol::TMessageType type,
                    int32_t seqid, const std::string& body);

template <class Record>
std::string encode(const Record& r) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  r.write(binary(buf).get());
  return buf->getBufferAsString();
}

}  // namespace rpc_test
