// Both clients against scripted replies: missing results, replies that were
// not asked for, and out-of-order replies on one shared connection.
#include "client.hh"
#include "test_support.hh"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace rpc_test;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

// Builds a T_REPLY whose struct holds v as i32 field 0, in big-endian byte order, then the stop
// byte. The cast to unsigned keeps the shifts well defined for a negative v.
std::string i32Reply(const std::string& name, int32_t seqid, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return message(
      name, T_REPLY, seqid,
      bytes({8, 0, 0, int(u >> 24), int(u >> 16 & 255), int(u >> 8 & 255), int(u & 255), 0}));
}

// A synchronous client whose n-th call is answered with replies[n].
struct ScriptedSync {
  // Answered in order; next counts the calls answered so far.
  std::vector<std::string> replies;
  size_t next = 0;
  // Members initialise in declaration order, so replies and next exist before this callback can
  // run, and transport exists before client is built on it.
  std::shared_ptr<LoopbackTransport> transport = std::make_shared<LoopbackTransport>(
      [this](const std::string&) { return next < replies.size() ? replies[next++] : ""; });
  std::unique_ptr<EngineServiceClient> client = rpc::makeClient(binary(transport));
};

// Runs f and returns the exception of type E it threw. Any other exception type propagates. If
// nothing is thrown, the test is marked failed and a default E comes back, so the checks that
// follow still run.
template <class E>
E thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return E();
}

TEST(SyncClient, ReturnsTheResult) {
  ScriptedSync s;
  s.replies = {i32Reply("Th_init", 77, 42)};  // any seqid is accepted
  EXPECT_EQ(s.client->Th_init(), 42);
  // The call written carries seqid 0 and an empty argument struct.
  EXPECT_EQ(hex(s.transport->lastCall), hex(message("Th_init", T_CALL, 0, bytes({0}))));
}

TEST(SyncClient, MissingResult) {
  ScriptedSync s;
  s.replies = {message("Th_sendEstop", T_REPLY, 0, bytes({0})),
               // field 0 with another wire type counts as missing too
               message("Th_init", T_REPLY, 0, bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
               i32Reply("Th_sendEstop", 0, 3)};
  // This first reply names the right operation but holds only the stop byte, so no result field is
  // set.
  auto e = thrown<TApplicationException>([&] { s.client->Th_sendEstop(); });
  EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
  EXPECT_STREQ(e.what(), "Th_sendEstop failed: unknown result");
  e = thrown<TApplicationException>([&] { s.client->Th_init(); });
  EXPECT_STREQ(e.what(), "Th_init failed: unknown result");
  // The third reply still answers the third call, so each failed call consumed exactly its own
  // message.
  EXPECT_EQ(s.client->Th_sendEstop(), 3);
}

TEST(SyncClient, ErrorReplyWhateverItsName) {
  ScriptedSync s;
  s.replies = {message("Th_other", T_EXCEPTION, 0,
                       bytes({11, 0, 1, 0, 0, 0, 4}) + "boom" + bytes({8, 0, 2, 0, 0, 0, 6, 0})),
               i32Reply("Th_sendEstop", 0, 1)};
  // The guard lets T_EXCEPTION through even though it names Th_other. The client raises it with
  // the message and type read from its body.
  auto e = thrown<TApplicationException>([&] { s.client->Th_sendEstop(); });
  EXPECT_EQ(e.getType(), TApplicationException::INTERNAL_ERROR);
  EXPECT_STREQ(e.what(), "boom");
  // The error reply did not leave the connection out of step.
  EXPECT_EQ(s.client->Th_sendEstop(), 1);
}

TEST(SyncClient, RefusesRepliesItDidNotAskForAndStaysUsable) {
  struct Case {
    const char* what;
    std::string reply;
  };
  // Each case differs from Th_sendEstop in only one respect: the name, a trailing character,
  // letter case or the message type. The guard's comparison must therefore be exact.
  const Case cases[] = {
      {"another operation", i32Reply("Th_sendEstopReset", 0, 5)},
      {"the name with more characters", i32Reply("Th_sendEstop2", 0, 5)},
      {"letter case", i32Reply("th_sendEstop", 0, 5)},
      {"a call", message("Th_sendEstop", T_CALL, 0, bytes({8, 0, 0, 0, 0, 0, 5, 0}))},
      {"a one-way call", message("Th_sendEstop", T_ONEWAY, 0, bytes({0}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSync s;
    s.replies = {c.reply, i32Reply("Th_sendEstop", 0, 9)};
    auto e = thrown<TProtocolException>([&] { s.client->Th_sendEstop(); });
    EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    EXPECT_EQ(s.transport->unread(), "");  // the refused message was consumed whole
    // The next scripted reply answers the next call, so the connection stayed in step.
    EXPECT_EQ(s.client->Th_sendEstop(), 9);
  }
}

TEST(SyncClient, RecordResultsAreReadIntoTheCallersRecord) {
  ScriptedSync s;
  Th_EMC_STAT sent;
  sent.task.motionLine = 12;
  s.replies = {
      message("Th_updateStatus", T_REPLY, 0, bytes({12, 0, 0}) + encode(sent) + bytes({0}))};
  Th_EMC_STAT got;
  // The generated method returns nothing; it fills the record passed in.
  s.client->Th_updateStatus(got);
  EXPECT_EQ(got.task.motionLine, 12);
}

// A server on an ephemeral loopback port that reads `n` calls of
// Th_sendJogStop before it answers any, then answers them in reverse order
// with 10 * axis, or with `badReply` for the first one read.
class HoldingServer {
 public:
  // Port 0 lets the system pick a free port, and getPort after listen reads back the one chosen.
  HoldingServer(int n, std::function<std::string(const std::string&, int32_t)> badReply = nullptr)
      : socket_(std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0)) {
    socket_->setRecvTimeout(5000);
    socket_->listen();
    port_ = socket_->getPort();
    // The thread starts only after listen, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this, n, badReply] { serve(n, badReply); });
  }
  // The tests declare the client after the server, so the client is destroyed first. That closes
  // the connection serve is waiting on, and the join returns without waiting out the read timeout.
  ~HoldingServer() {
    thread_.join();
    socket_->close();
  }
  int port() const { return port_; }

 private:
  void serve(int n, const std::function<std::string(const std::string&, int32_t)>& badReply) {
    auto conn = socket_->accept();
    auto p = binary(conn);
    std::vector<std::pair<int32_t, int32_t>> calls;  // seqid, axis
    std::string name;
    TMessageType type;
    int32_t seqid;
    // All n calls are read before any reply is written. Every caller is therefore outstanding at
    // once, and the replies can be sent out of order.
    for (int i = 0; i < n; ++i) {
      p->readMessageBegin(name, type, seqid);
      EngineService_Th_sendJogStop_args args;
      args.read(p.get());
      p->readMessageEnd();
      calls.emplace_back(seqid, args.axis);
    }
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      // rend() - 1 is the first call read, which is the last one answered.
      std::string reply = badReply && it == calls.rend() - 1
                              ? badReply("Th_sendJogStop", it->first)
                              : i32Reply("Th_sendJogStop", it->first, 10 * it->second);
      conn->write((const uint8_t*)reply.data(), (uint32_t)reply.size());
      conn->flush();
    }
    try {  // hold the connection until the client closes it
      uint8_t b;
      conn->read(&b, 1);
    } catch (const TTransportException&) {
    }
  }

  std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ConcurrentClient, ThreadsShareOneConnectionAndGetTheirOwnReplies) {
  constexpr int kThreads = 4;
  HoldingServer server(kThreads);
  auto client = rpc::connectConcurrentClient("127.0.0.1", server.port(), 5000);
  std::vector<int32_t> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { got[i] = client->Th_sendJogStop(i + 1); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], 10 * (i + 1)) << i;
  EXPECT_EQ(client->getInputProtocol(), client->getOutputProtocol());  // the one-protocol form
}

TEST(ConcurrentClient, ProtocolAccessorsOfTheTwoProtocolForm) {
  auto in = binary(std::make_shared<apache::thrift::transport::TMemoryBuffer>());
  auto out = binary(std::make_shared<apache::thrift::transport::TMemoryBuffer>());
  // Built directly, so no reply guard sits in front of either protocol.
  rpc::ConcurrentClient c(in, out);
  EXPECT_EQ(c.getInputProtocol(), in);
  EXPECT_EQ(c.getOutputProtocol(), out);
}

TEST(ConcurrentClient, RefusedRepliesFailWithoutHanging) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&, int32_t)> reply;
  };
  const Case cases[] =
      {
          {"another operation",
           [](const std::string&, int32_t seqid) { return i32Reply("Th_sendJogCont", seqid, 1); }},
          {"a call",
           [](const std::string& name, int32_t seqid) {
    return message(name, T_CALL, seqid, bytes({8, 0, 0, 0, 0, 0, 1, 0}));
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only one call is held, so the refused reply is the only one sent.
    HoldingServer server(1, c.reply);
    auto client = rpc::connectConcurrentClient("127.0.0.1", server.port(), 5000);
    auto e = thrown<TProtocolException>([&] { client->Th_sendJogStop(1); });
    EXPECT_EQ(e.getType(), TProtocolException::INVALID_DATA);
    // The client is unusable afterwards, as after any failed receive.
    auto dead = thrown<TTransportException>([&] { client->Th_sendJogStop(2); });
    // NOT_OPEN shows the client refuses further use without touching the connection.
    EXPECT_EQ(dead.getType(), TTransportException::NOT_OPEN);
  }
}

}  // namespace
