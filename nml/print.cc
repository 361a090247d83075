// The library's diagnostics printer and its process-wide destination.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "nml/nml.hh"

namespace {
// An atomic int, so any thread may switch the destination while others print; it starts at stdout.
std::atomic<int> destination{RCS_PRINT_TO_STDOUT};
}

void set_rcs_print_destination(RCS_PRINT_DESTINATION_TYPE d) { destination.store(d); }

RCS_PRINT_DESTINATION_TYPE get_rcs_print_destination() {
  return static_cast<RCS_PRINT_DESTINATION_TYPE>(destination.load());
}

int rcs_print(const char* format, ...) {
  FILE* out;
  switch (destination.load()) {
    case RCS_PRINT_TO_STDOUT: out = stdout; break;
    case RCS_PRINT_TO_STDERR: out = stderr; break;
    // Any other destination, RCS_PRINT_TO_NULL among them, prints nothing and reports 0
    // characters.
    default: return 0;
  }
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(out, format, ap);
  va_end(ap);
  // Flushed per message, so the output shows at once.
  std::fflush(out);
  return n;
}
