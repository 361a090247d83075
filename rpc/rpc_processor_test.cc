// The processor: golden call and reply bytes, unknown names, handler
// failures and the nesting limit.
#include "test_support.hh"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>

#include <gtest/gtest.h>

namespace {

using namespace rpc_test;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TProtocolException;

struct Processor : ::testing::Test {
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  EngineServiceProcessor processor{handler};
  std::string run(const std::string& in) { return process(processor, in); }
};

const std::string kEstopCall = message("Th_sendEstop", T_CALL, 9, bytes({0}));
const std::string kEstopReply =
    message("Th_sendEstop", T_REPLY, 9, bytes({8, 0, 0, 0xff, 0xff, 0xff, 0xf9, 0}));  // -7

TEST_F(Processor, JogContCallAndReplyBytes) {
  // Th_sendJogCont(2, 1.5) as the client writes it, seqid 0.
  std::string call =
      bytes({0x80, 1, 0, 1, 0, 0, 0, 14}) + "Th_sendJogCont" +
      bytes({0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 2, 4, 0, 2, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(call.size(), 45u);
  std::string reply = run(call);
  EXPECT_EQ(hex(reply), hex(bytes({0x80, 1, 0, 2, 0, 0, 0, 14}) + "Th_sendJogCont" +
                            bytes({0, 0, 0, 0, 8, 0, 0, 0xff, 0xff, 0xff, 0xef, 0})));  // -17
  EXPECT_EQ(reply.size(), 34u);
  ASSERT_EQ(handler->calls.size(), 1u);
  EXPECT_EQ(handler->calls[0].args, (std::vector<Value>{int32_t{2}, 1.5}));
}

TEST_F(Processor, SnapshotReplySizes) {
  // The recording handler sets one i32 of the snapshot and 2 bytes of text
  // ("e3") in the error message; neither changes the size but the text.
  EXPECT_EQ(run(message("Th_updateStatus", T_CALL, 0, bytes({0}))).size(), 6349u);
  EXPECT_EQ(run(message("Th_updateError", T_CALL, 0, bytes({0}))).size(), 52u + 2);
}

TEST_F(Processor, UnknownNameIsAnsweredAndTheConnectionGoesOn) {
  // Its body (with a nested struct and a list) is skipped whole.
  std::string body =
      bytes({12, 0, 1, 8, 0, 1, 0, 0, 0, 1, 0, 15, 0, 2, 8, 0, 0, 0, 1, 0, 0, 0, 5, 0});
  std::string reply = run(message("Th_sendJog", T_CALL, 5, body) + kEstopCall);
  std::string text = "Invalid method name: 'Th_sendJog'";
  std::string expected = bytes({0x80, 1, 0, 3, 0, 0, 0, 10}) + "Th_sendJog" + bytes({0, 0, 0, 5}) +
                         bytes({11, 0, 1, 0, 0, 0, 33}) + text + bytes({8, 0, 2, 0, 0, 0, 1, 0});
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(hex(reply), hex(expected + kEstopReply));
}

TEST_F(Processor, NamesMatchExactly) {
  for (std::string name : {"th_sendEstop", "Th_sendEstop ", "", "Th_sendLookback"}) {
    std::string reply = run(message(name, T_CALL, -1, bytes({0})));
    EXPECT_NE(reply.find("Invalid method name: '" + name + "'"), std::string::npos) << name;
  }
  EXPECT_TRUE(handler->calls.empty());
}

TEST_F(Processor, HandlerExceptionBecomesAnErrorReply) {
  handler->throwOn = "Th_sendJogStop";
  std::string reply =
      run(message("Th_sendJogStop", T_CALL, 3, bytes({8, 0, 1, 0, 0, 0, 1, 0})) + kEstopCall);
  std::string expected =
      message("Th_sendJogStop", T_EXCEPTION, 3,
              bytes({11, 0, 1, 0, 0, 0, 4}) + "boom" + bytes({8, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(hex(reply), hex(expected + kEstopReply));
}

TEST_F(Processor, OnewayIsAnsweredLikeACall) {
  std::string call = kEstopCall;
  call[3] = 4;  // T_ONEWAY
  EXPECT_EQ(hex(run(call)), hex(kEstopReply));
}

TEST_F(Processor, ReplyOrExceptionMessagesCloseTheConnection) {
  for (int type : {T_REPLY, T_EXCEPTION}) {
    std::string call = kEstopCall;
    call[3] = static_cast<char>(type);
    EXPECT_EQ(run(call + kEstopCall), "") << type;  // nothing answered, the rest not read
  }
  EXPECT_TRUE(handler->calls.empty());
}

// A call of Th_sendJogStop whose unknown field 2 holds structs nested
// `levels` deep below the argument record.
std::string nestedCall(int levels) {
  std::string body = bytes({8, 0, 1, 0, 0, 0, 1});
  for (int i = 0; i < levels; ++i) body += bytes({12, 0, 2});
  body += std::string(levels + 1, '\0');
  return message("Th_sendJogStop", T_CALL, 0, body);
}

TEST_F(Processor, NestingBeyond64Levels) {
  EXPECT_EQ(run(nestedCall(63)).size(), 34u);  // skipped, answered
  ASSERT_EQ(handler->calls.size(), 1u);
  try {
    run(nestedCall(64));
    FAIL() << "no DEPTH_LIMIT";
  } catch (const TProtocolException& e) {
    EXPECT_EQ(e.getType(), TProtocolException::DEPTH_LIMIT);
  }
  EXPECT_EQ(handler->calls.size(), 1u);
}

}  // namespace
