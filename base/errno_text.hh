// The system's words for an error number, safe to call from any thread.
#pragma once

#include <string.h>

#include <string>

inline std::string errnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}
