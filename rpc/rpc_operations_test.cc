// Every operation, end to end: a client call with distinct values goes
// through the processor into the recording handler and back. The name, each
// argument's field id, wire type and value, and the result's wire type are
// checked against the hand-kept table of the interface, on the wire and at
// both ends.
#include "client.hh"
#include "test_support.hh"

#include <thrift/protocol/TBinaryProtocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using namespace rpc_test;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;

// One row of interface_table.inc: the operation's number, its name, its result type and its
// argument list as written text.
struct InterfaceRow {
  int no;
  const char* name;
  const char* result;
  const char* args;
};

// Each ROW becomes one InterfaceRow. Name and result are turned into strings by the macro, while
// args is kept exactly as written.
const InterfaceRow kInterface[] = {
#define ROW(no, name, result, args) {no, #name, #result, args},
#include "interface_table.inc"
#undef ROW
};

struct Arg {
  std::string type, name;
};

// Reads words two at a time as type and name, dropping a trailing comma from the name. For
// example, "i32 axis, double speed" gives {i32, axis} and {double, speed}. A lone word left at the
// end is ignored.
std::vector<Arg> parseArgs(const std::string& text) {
  std::vector<Arg> out;
  std::istringstream in(text);
  std::string type, name;
  while (in >> type >> name) {
    if (name.back() == ',') name.pop_back();
    out.push_back({type, name});
  }
  return out;
}

// An unknown type name fails the test and yields T_STOP, which then fails the caller's type check.
TType wireType(const std::string& t) {
  if (t == "i32") return apache::thrift::protocol::T_I32;
  if (t == "double") return apache::thrift::protocol::T_DOUBLE;
  if (t == "bool") return apache::thrift::protocol::T_BOOL;
  if (t == "string") return apache::thrift::protocol::T_STRING;
  if (t == "struct") return apache::thrift::protocol::T_STRUCT;
  ADD_FAILURE() << "unknown type " << t;
  return apache::thrift::protocol::T_STOP;
}

// Size of a field's value in the binary protocol.
size_t valueSize(const std::string& type, const Value& v) {
  if (type == "i32") return 4;
  if (type == "double") return 8;
  if (type == "bool") return 1;
  // A string carries a 4-byte length before its bytes. Any other type reaching here must hold a
  // string, or std::get throws.
  return 4 + std::get<std::string>(v).size();
}

Value expectedArg(const std::string& type, int no, int field) {
  if (type == "i32") return argI32(no, field);
  if (type == "double") return argDouble(no, field);
  if (type == "bool") return argBool(no, field);
  return argString(no, field);
}

// Results follow the row number. For example, row 5 expects -5 for i32, 5.25 for double and "v5"
// for string.
Value expectedResult(const InterfaceRow& row) {
  std::string r = row.result;
  if (r == "i32") return -row.no;
  if (r == "double") return row.no + 0.25;
  if (r == "string") return "v" + std::to_string(row.no);
  // The two record results: the handler marks the snapshot and the message.
  if (std::string(row.name) == "Th_updateStatus") return int32_t{row.no};
  // Every other record result, Th_updateError among them, expects "e" followed by the number.
  return "e" + std::to_string(row.no);
}

// Every wire type other than i32, double and bool is read as a string.
Value readValue(apache::thrift::protocol::TProtocol& p, TType t) {
  switch (t) {
    case apache::thrift::protocol::T_I32: {
      int32_t v;
      p.readI32(v);
      return v;
    }
    case apache::thrift::protocol::T_DOUBLE: {
      double v;
      p.readDouble(v);
      return v;
    }
    case apache::thrift::protocol::T_BOOL: {
      bool v;
      p.readBool(v);
      return v;
    }
    default: {
      std::string v;
      p.readString(v);
      return v;
    }
  }
}

// Parses the call bytes apart from the generated code. Fields must come in order with ids counted
// from 1, and each must have its row's type and its expected value.
void checkCall(const InterfaceRow& row, const std::vector<Arg>& args, const std::string& wire) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      (uint8_t*)wire.data(), (uint32_t)wire.size(), apache::thrift::transport::TMemoryBuffer::COPY);
  auto p = binary(buf);
  std::string name, fname;
  TMessageType mtype;
  int32_t seqid;
  p->readMessageBegin(name, mtype, seqid);
  EXPECT_EQ(name, row.name);
  EXPECT_EQ(mtype, apache::thrift::protocol::T_CALL);
  p->readStructBegin(fname);
  // The count starts at 1 for the struct's stop byte, and each field adds a 3-byte header plus its
  // value. Th_sendJogCont(i32, double), for example, gives 1 + 7 + 11 = 19, and 12 + 14 + 19 = 45
  // for the whole call.
  size_t body = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    TType t;
    int16_t id;
    p->readFieldBegin(fname, t, id);
    EXPECT_EQ(id, int(i + 1)) << args[i].name;
    // Stops the check on a wrong type, since reading the value with that type would misread every
    // later byte.
    ASSERT_EQ(t, wireType(args[i].type)) << args[i].name;
    Value v = readValue(*p, t);
    EXPECT_EQ(v, expectedArg(args[i].type, row.no, int(i + 1))) << args[i].name;
    body += 3 + valueSize(args[i].type, v);
  }
  TType t;
  int16_t id;
  p->readFieldBegin(fname, t, id);
  EXPECT_EQ(t, apache::thrift::protocol::T_STOP) << "more fields than arguments";
  // No bytes may follow the stop field.
  EXPECT_EQ(buf->available_read(), 0u);
  // Strict header: version word, name length, name, seqid.
  EXPECT_EQ(wire.size(), 12 + name.size() + body) << "call body of the wrong size";
}

// Checks only the reply's framing: its name, T_REPLY and a single field 0 of the row's result
// type. The value is skipped unread and must be followed by the stop field.
void checkReply(const InterfaceRow& row, const std::string& wire) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      (uint8_t*)wire.data(), (uint32_t)wire.size(), apache::thrift::transport::TMemoryBuffer::COPY);
  auto p = binary(buf);
  std::string name, fname;
  TMessageType mtype;
  int32_t seqid;
  p->readMessageBegin(name, mtype, seqid);
  EXPECT_EQ(name, row.name);
  ASSERT_EQ(mtype, apache::thrift::protocol::T_REPLY);
  p->readStructBegin(fname);
  TType t;
  int16_t id;
  p->readFieldBegin(fname, t, id);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(t, wireType(row.result));
  p->skip(t);
  p->readFieldBegin(fname, t, id);
  EXPECT_EQ(t, apache::thrift::protocol::T_STOP);
  EXPECT_EQ(buf->available_read(), 0u);
}

// The operations generated from Engine.thrift and the rows of the table,
// one by one: an operation without its row is named.
TEST(Operations, GeneratedCallsFollowTheInterfaceOrder) {
  // Running to the longer list makes an operation present on only one side show up as "nothing"
  // against a name.
  const size_t n = std::max(std::size(kInterface), kOperationCalls.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string generated = i < kOperationCalls.size() ? kOperationCalls[i].name : "nothing";
    const std::string row = i < std::size(kInterface) ? kInterface[i].name : "nothing";
    ASSERT_EQ(generated, row) << "operation " << i + 1 << ": Engine.thrift has " << generated
                              << ", rpc/interface_table.inc has " << row
                              << " (CONTRIBUTING.md, \"Adding an operation\")";
    // Rows must be numbered 1, 2, 3 and so on, in order.
    EXPECT_EQ(kInterface[i].no, int(i + 1));
    EXPECT_EQ(kOperationCalls[i].no, kInterface[i].no);
  }
  // The one count written in prose.
  EXPECT_EQ(std::size(kInterface), 187u)
      << "the number of operations changed: update it in README.md's first paragraph and here";
}

void runEveryOperation(bool concurrent) {
  auto handler = std::make_shared<RecordingHandler>();
  EngineServiceProcessor processor(handler);
  // Each call written is handed to the processor, and its reply bytes are read back, so no socket
  // is involved.
  auto transport = std::make_shared<LoopbackTransport>(
      [&](const std::string& call) { return process(processor, call); });
  // Both client kinds implement EngineServiceIf, so one loop serves both.
  std::unique_ptr<EngineServiceIf> client;
  if (concurrent) client = rpc::makeConcurrentClient(binary(transport));
  else client = rpc::makeClient(binary(transport));

  // Stops at the shorter list; the order test reports any difference in length.
  for (size_t i = 0; i < std::min(std::size(kInterface), kOperationCalls.size()); ++i) {
    const InterfaceRow& row = kInterface[i];
    SCOPED_TRACE(std::to_string(row.no) + " " + row.name);
    auto args = parseArgs(row.args);
    // Cleared for each operation, so a single recorded call proves that only this operation was
    // dispatched.
    handler->calls.clear();

    Value got = kOperationCalls[i].call(*client);

    EXPECT_EQ(got, expectedResult(row));
    ASSERT_EQ(handler->calls.size(), 1u);
    EXPECT_EQ(handler->calls[0].name, row.name);
    ASSERT_EQ(handler->calls[0].args.size(), args.size());
    for (size_t a = 0; a < args.size(); ++a)
      EXPECT_EQ(handler->calls[0].args[a], expectedArg(args[a].type, row.no, int(a + 1)))
          << args[a].name;
    // lastCall and lastReply hold the bytes of this operation's exchange alone.
    checkCall(row, args, transport->lastCall);
    checkReply(row, transport->lastReply);
  }
}

TEST(Operations, EveryOperationThroughTheSynchronousClient) { runEveryOperation(false); }
TEST(Operations, EveryOperationThroughTheConcurrentClient) { runEveryOperation(true); }

}  // namespace
