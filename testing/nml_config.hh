// The NML configuration file of the controller's three buffers (emcCommand,
// emcStatus, emcError), as tests, their harnesses and the benchmark write it.
// The defaults are those of the simulator and the service: the controller
// ("emc") serves all three buffers, the service ("xemc") uses them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

struct NmlConfig {
  struct Buffer {
    bool present = true;  // false: no line for it
    long size;            // its largest message
    bool coded;           // neutral 1 (coded) or 0 (raw)
    int queue;            // queue depth; 0: a single slot
  };
  struct Process {
    std::string name;
    std::string access[3];  // R, W or RW on emcCommand, emcStatus, emcError
    int server;             // its server field; -1: none written
  };

  long first_key = 0;  // emcCommand's key; emcStatus and emcError take the next two
  int max_procs = 16;
  Buffer command{true, 4096, true, 64};
  Buffer status{true, 16384, false, 0};  // raw, as the status record must be
  Buffer error{true, 1024, true, 64};
  std::vector<Process> processes = {{"emc", {"R", "W", "W"}, 1}, {"xemc", {"W", "R", "R"}, 0}};
};

inline std::string nmlConfigText(const NmlConfig& c) {
  static const char* const kNames[3] = {"emcCommand", "emcStatus", "emcError"};
  const NmlConfig::Buffer* buffers[3] = {&c.command, &c.status, &c.error};
  std::ostringstream out;
  out << "# buffers: name SHMEM host size coded 0 number max-procs key [queue=depth]\n";
  for (int n = 0; n < 3; ++n) {
    const NmlConfig::Buffer& b = *buffers[n];
    if (!b.present) continue;
    out << "B " << kNames[n] << " SHMEM localhost " << b.size << " " << (b.coded ? 1 : 0) << " 0 "
        << n + 1 << " " << c.max_procs << " " << c.first_key + n;
    if (b.queue > 0) out << " queue=" << b.queue;
    out << "\n";
  }
  for (const NmlConfig::Process& p : c.processes) {
    for (int n = 0; n < 3; ++n) {
      out << "P " << p.name << " " << kNames[n] << " LOCAL localhost " << p.access[n];
      if (p.server >= 0) out << " " << p.server;
      out << "\n";
    }
  }
  return out.str();
}

// Writes the file at `path`; false when it cannot be written.
inline bool writeNmlConfig(const std::string& path, const NmlConfig& c) {
  std::ofstream out(path);
  out << nmlConfigText(c);
  return static_cast<bool>(out.flush());
}

}  // namespace testing_support
