// Load on an EngineService-speaking server: `connections` clients, each on
// its own connection and thread, calling one operation back to back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class LoadOp { Jog, Status };  // Th_sendJogCont(0, 100.0) / Th_updateStatus

const char* loadOpName(LoadOp op);

struct LoadResult {
  long calls = 0;    // answered calls in the measured time
  long errors = 0;   // calls that threw (the client then reconnects)
  long refused = 0;  // answered calls that returned non-zero (a command not taken)
  double calls_per_second = 0;
  double p50_us = 0;  // latency percentiles of the answered calls, µs
  double p99_us = 0;
};

// Connects every client first, then runs `warmup_seconds` unmeasured and
// `seconds` measured. Clients that cannot connect count as errors.
LoadResult runLoad(const std::string& host, int port, LoadOp op, int connections, double seconds,
                   double warmup_seconds = 0.3);

// E-stop under a flood of commands.
struct EstopFloodResult {
  LoadResult flood;                // the flooding connections' Th_sendJogCont
  std::vector<uint32_t> estop_ns;  // latency of each answered Th_sendEstop
  long estop_refused = 0;          // answered non-zero (-1: not taken)
  long estop_errors = 0;           // threw (the client then reconnects)
};

// `flooders` connections call Th_sendJogCont back to back (as runLoad)
// while one more connection calls Th_sendEstop every `every_ms` through the
// measured time; a late call shifts the next, never bunches them.
EstopFloodResult runEstopFlood(const std::string& host, int port, int flooders, double seconds,
                               double every_ms, double warmup_seconds = 0.3);

// The `q` quantile (0..1) of sorted nanoseconds, in µs; 0 when empty.
double percentileUs(const std::vector<uint32_t>& sorted_ns, double q);

// Ends every load, running or to come, at its next call; stays so. Safe in
// a signal handler, so an interrupted bench still stops its servers.
void stopLoads();
bool loadsStopped();
