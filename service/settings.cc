#include "settings.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "ini/inifile.hh"

const char* const kDefaultSettingsPath = "/etc/engine-service/engine-service.conf";

namespace {

const char* const kSection = "SERVICE";

ServiceSettings g_settings;

bool parseInt(const char* text, long lo, long hi, int& out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseSeconds(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

bool loadServiceSettings(const std::string& path, bool required,
                         ServiceSettings& out, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (!required && errno == ENOENT) return true;
    error = "cannot read settings file " + path;
    return false;
  }
  // The file may hold the sudo password: refuse one that others could read
  // or change, as ssh does with its keys.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = "settings file " + path + " must not be accessible by group or others (chmod 600)";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    error = "settings file " + path + " belongs to another account";
    return false;
  }

  IniFile ini(0, nullptr);
  if (!ini.Open(path.c_str())) {
    ini.Close();
    error = "cannot read settings file " + path;
    return false;
  }
  ServiceSettings s = out;
  std::string bad;
  auto text = [&](const char* key, std::string& field) {
    if (const char* v = ini.Find(key, kSection)) field = v;
  };
  auto integer = [&](const char* key, long lo, long hi, int& field) {
    const char* v = ini.Find(key, kSection);
    if (v && !parseInt(v, lo, hi, field) && bad.empty()) bad = key;
  };
  integer("port", 1, 65535, s.port);
  text("nml_file", s.nml_file);
  integer("rtapi_key", INT_MIN, INT_MAX, s.rtapi_key);
  text("circle_file", s.circle_file);
  text("read_sdo_file", s.read_sdo_file);
  text("write_sdo_file", s.write_sdo_file);
  text("sudo_password", s.sudo_password);
  if (const char* v = ini.Find("sdo_timeout", kSection)) {
    if (!parseSeconds(v, s.sdo_timeout) && bad.empty()) bad = "sdo_timeout";
  }
  ini.Close();
  if (!bad.empty()) {
    error = "settings file " + path + ": bad value for " + bad;
    return false;
  }
  out = s;
  return true;
}

const ServiceSettings& serviceSettings() { return g_settings; }

void setServiceSettings(const ServiceSettings& settings) { g_settings = settings; }
