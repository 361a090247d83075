// The floor the service is measured against: the same Thrift server as
// EngineService, made by the same makeServer (service/server.hh: thread pool
// of 15 workers, binary protocol with the same limits, listen backlog,
// keepalive, buffered transports on a TCP port), over a handler that does
// nothing but answer: 0 for a command, a fixed status record for a poll.
//   bench_reference_server PORT BUFFER_BYTES [RECORD_FILE]
// BUFFER_BYTES is the buffered transport's read and write buffer size.
// RECORD_FILE holds the status record to answer with, in the binary
// protocol (the load client saves one the service returned, so both send
// the same bytes); without it, a default record. Serves until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "EngineService.h"
#include "bench/record_file.hh"
#include "service/server.hh"

using EngineThrift::Interface::Th_EMC_STAT;

namespace {

class ReferenceHandler : public EngineThrift::Interface::EngineServiceNull {
 public:
  explicit ReferenceHandler(const Th_EMC_STAT& status) : status_(status) {}
  int32_t Th_sendJogCont(int32_t, double) override { return 0; }
  void Th_updateStatus(Th_EMC_STAT& out) override { out = status_; }

 private:
  Th_EMC_STAT status_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: bench_reference_server PORT BUFFER_BYTES [RECORD_FILE]\n", stderr);
    return 2;
  }
  int port = std::atoi(argv[1]);
  auto size = static_cast<uint32_t>(std::atoi(argv[2]));
  Th_EMC_STAT status;
  if (argc == 4 && !loadRecord(argv[3], &status)) {
    std::fprintf(stderr, "bench_reference_server: cannot read %s\n", argv[3]);
    return 2;
  }
  auto processor = std::make_shared<EngineThrift::Interface::EngineServiceProcessor>(
      std::make_shared<ReferenceHandler>(status));
  return runServer(*makeServer(processor, port, size), "bench_reference_server");
}
