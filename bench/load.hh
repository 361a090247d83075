// Load on an EngineService-speaking server: `connections` clients, each on
// its own connection and thread, calling one operation back to back.
#pragma once

#include <string>

enum class LoadOp { Jog, Status };  // Th_sendJogCont(0, 100.0) / Th_updateStatus

const char* loadOpName(LoadOp op);

struct LoadResult {
  long calls = 0;           // answered calls in the measured time
  long errors = 0;          // calls that threw (the client then reconnects)
  long refused = 0;         // answered calls that returned non-zero (a command not taken)
  double callsPerSecond = 0;
  double p50us = 0;         // latency percentiles of the answered calls, µs
  double p99us = 0;
};

// Connects every client first, then runs `warmupSeconds` unmeasured and
// `seconds` measured. Clients that cannot connect count as errors.
LoadResult runLoad(const std::string& host, int port, LoadOp op, int connections,
                   double seconds, double warmupSeconds = 0.3);
