// The service's processor and handler fed arbitrary bytes as the calls of
// one connection, as a worker serves them: the server's protocol limits,
// calls one after another until the bytes run out or a call ends the
// connection. The controller is absent (no NML configuration), so every
// link call fails at once; esleep is ours and returns at once, so a Th_init
// gives up without waiting; the SDO tool cannot be found.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "EngineService.h"
#include "fuzz/check.hh"
#include "link/shcom.hh"
#include "service/handler.hh"
#include "service/server.hh"
#include "service/settings.hh"

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Replaces the NML library's sleep (see nml.hh): connection attempts to an
// absent controller do not wait.
void esleep(double) {}

namespace {

std::shared_ptr<EngineThrift::Interface::EngineServiceProcessor> processor;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handler's log lines are not wanted; libFuzzer reports on stderr.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  setenv("PATH", "/nonexistent", 1);  // no sudo: SDO operations fail at once
  std::string dir = "/tmp/rpc-processor-fuzz-" + std::to_string(getpid());
  ServiceSettings settings;
  settings.nml_file = dir + "/none.nml";
  settings.read_sdo_file = dir + "/ReadSDO.txt";
  settings.write_sdo_file = dir + "/WriteSDO.txt";
  settings.circle_file = dir + "/Circle.txt";
  settings.rtapi_key = 0x46ffff00 + (getpid() & 0xff);
  settings.sdo_timeout = 1;
  {
    LinkLock lock;
    std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s", settings.nml_file.c_str());
  }
  processor = std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(
      std::make_shared<EngineServiceHandler>(settings));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBinaryProtocolFactory factory(kMaxStringBytes, kMaxContainerElements, false, true);
  auto in =
      std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto out = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TProtocol> iprot = factory.getProtocol(in);
  std::shared_ptr<TProtocol> oprot = factory.getProtocol(out);
  try {
    while (in->available_read() > 0 && processor->process(iprot, oprot, nullptr)) {
    }
  } catch (const TException&) {
    // The server ends such a connection; nothing else may escape.
  }
  // Each answer is a whole message with the versioned header.
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  out->getBuffer(&reply, &length);
  FUZZ_CHECK(length == 0 || (length >= 4 && reply[0] == 0x80 && reply[1] == 0x01));
  return 0;
}
