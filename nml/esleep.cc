// Alone in its own file: a test executable that defines its own esleep gets
// that one instead, and this object is never pulled from the library.
#include <cerrno>
#include <cmath>
#include <ctime>

#include "nml/nml.hh"

void esleep(double seconds) {
  if (!(seconds > 0)) return;  // also NaN
  if (seconds > 1e9) seconds = 1e9;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}
