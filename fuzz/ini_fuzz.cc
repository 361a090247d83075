// The INI reader over arbitrary text: every lookup the link makes, and
// what Find hands back must be a value of the file (no blanks around it,
// no line break in it).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/check.hh"
#include "ini/inifile.hh"

namespace {

void checkValue(const char* v) {
  if (!v) return;
  size_t n = std::strlen(v);
  FUZZ_CHECK(std::strchr(v, '\n') == nullptr);
  FUZZ_CHECK(n == 0 || (v[0] != ' ' && v[0] != '\t' && v[n - 1] != ' ' && v[n - 1] != '\t'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;  // fmemopen refuses a size of 0 on some libcs
  IniFile ini(0, f);
  std::fclose(f);
  checkValue(ini.Find("DEBUG", "EMC"));
  checkValue(ini.Find("NML_FILE", "EMC"));
  checkValue(ini.Find("LINEAR_UNITS", "DISPLAY"));
  checkValue(ini.Find("ANGULAR_UNITS", "DISPLAY"));
  char section[16];
  for (int axis = 0; axis < 9; ++axis) {
    std::snprintf(section, sizeof section, "AXIS_%d", axis);
    checkValue(ini.Find("JOGGING_POLARITY", section));
  }
  // Repeated keys, any section, and a key taken from the input itself.
  int line = 0;
  checkValue(ini.Find("DEBUG", nullptr, 2, &line));
  std::string key(reinterpret_cast<const char*>(data),
                  strnlen(reinterpret_cast<const char*>(data), size < 32 ? size : 32));
  for (int num = -1; num <= 3; ++num) checkValue(ini.Find(key.c_str(), nullptr, num, &line));
  FUZZ_CHECK(ini.Close());
  FUZZ_CHECK(ini.Find("DEBUG", "EMC") == nullptr);
  return 0;
}
