// The NML configuration file parser over arbitrary text: whatever a file
// holds, a buffer it yields has a usable size, process count and access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/check.hh"
#include "nml/config.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/nml-config-fuzz-" + std::to_string(getpid()) + ".nml";
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (const char* buffer : {"emcCommand", "emcStatus", "emcError"}) {
    for (const char* process : {"xemc", "emc"}) {
      NmlBufferConfig c;
      std::string error;
      if (nmlFindBuffer(path.c_str(), buffer, process, &c, &error)) {
        FUZZ_CHECK(c.name == buffer);
        FUZZ_CHECK(c.size > 0 && c.max_procs > 0);
        FUZZ_CHECK(c.can_read || c.can_write);
      } else {
        FUZZ_CHECK(!error.empty());
      }
    }
  }
  std::remove(path.c_str());
  return 0;
}
