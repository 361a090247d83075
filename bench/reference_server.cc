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
#include <cstring>
#include <memory>

#include "EngineService.h"
#include "bench/record_file.hh"
#include "service/server.hh"

using EngineThrift::Interface::Th_EMC_STAT;

namespace {

void printUsage(FILE* out) {
  std::fputs(
      "usage: bench_reference_server PORT BUFFER_BYTES [RECORD_FILE]\n"
      "Serves the Th_... operations on TCP port PORT with EngineService's Thrift\n"
      "server, over a handler that only answers: 0 for a command, the status record\n"
      "of RECORD_FILE (binary protocol; without it, a default record) for a poll.\n"
      "bench_engine starts it as the floor the service is measured against.\n"
      "  BUFFER_BYTES  the buffered transport's read and write buffer size\n"
      "  -h, --help    this text\n"
      "Serves until killed.\n",
      out);
}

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
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    printUsage(stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "bench_reference_server: unknown option %s\n", argv[i]);
      printUsage(stderr);
      return 2;
    }
  }
  if (argc != 3 && argc != 4) {
    std::fputs("bench_reference_server: wrong number of arguments\n", stderr);
    printUsage(stderr);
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
