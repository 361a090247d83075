#include "settings.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "base/number.hh"
#include "ini/inifile.hh"
#include "msg/emcglb.hh"

const char* const kDefaultSettingsPath = "/etc/engine-service/engine-service.conf";

namespace {

const char* const kSection = "SERVICE";
const char* const kBlanks = " \t\r\f\v";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// The settings' numbers are plain decimal (base/number.hh): integers in a
// range, and seconds above 0 with an optional fraction (30, 2.5, 0.25).
bool parseSeconds(const std::string& text, double* out) {
  double v = 0;
  if (!parseDecimalFraction(text, &v) || !(v > 0)) return false;
  *out = v;
  return true;
}

// Applies `key = value` to `*settings`; false with the reason in `*why`
// for an unknown key or a value that does not parse or does not fit.
bool applyKey(const std::string& key, const std::string& value, ServiceSettings* settings,
              std::string* why) {
  ServiceSettings& s = *settings;
  auto number = [&](bool ok, const char* what) {
    if (!ok) *why = key + " must be " + what + ", not \"" + value + "\"";
    return ok;
  };
  if (key == "port")
    return number(parseDecimal(value, 1, 65535, &s.port), "a decimal number from 1 to 65535");
  if (key == "rtapi_key")
    return number(parseDecimal(value, INT_MIN, INT_MAX, &s.rtapi_key), "a decimal 32-bit number");
  if (key == "sdo_timeout")
    return number(parseSeconds(value, &s.sdo_timeout), "decimal seconds above 0");
  std::string* text = key == "nml_file"         ? &s.nml_file
                      : key == "circle_file"    ? &s.circle_file
                      : key == "read_sdo_file"  ? &s.read_sdo_file
                      : key == "write_sdo_file" ? &s.write_sdo_file
                      : key == "sudo_password"  ? &s.sudo_password
                                                : nullptr;
  if (!text) {
    *why = "unknown key \"" + key + "\"";
    return false;
  }
  // The link keeps the NML file's name in emc_nmlfile, its zero included.
  if (text == &s.nml_file && (value.empty() || value.size() >= sizeof emc_nmlfile)) {
    *why = "nml_file must hold 1 to " + std::to_string(sizeof emc_nmlfile - 1) + " characters";
    return false;
  }
  *text = value;
  return true;
}

// The file's text into `*s`, strictly: a typo must stop the service, not
// leave a setting at its default unnoticed. The first entry of a key
// counts. false with the reason in `*why` and its line in `*lineno`.
bool parseSettings(const std::string& text, ServiceSettings* s, int* lineno, std::string* why) {
  bool inSection = false;
  std::set<std::string> seen;
  size_t pos = 0;
  for (*lineno = 1; pos < text.size(); ++*lineno) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (raw.find('\0') != std::string::npos) {
      *why = "not text (a zero byte)";
      return false;
    }
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[' && line.back() == ']') {
      std::string name = trim(line.substr(1, line.size() - 2));
      if (name != kSection) {
        *why = "unknown section [" + name + "]";
        return false;
      }
      inSection = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '[') {
      *why = "not a [SECTION] line, a comment or key = value";
      return false;
    }
    std::string key = trim(line.substr(0, eq));
    if (!inSection) {
      *why = "\"" + key + "\" before [" + kSection + "]";
      return false;
    }
    ServiceSettings scratch = *s;
    if (!applyKey(key, trim(line.substr(eq + 1)), &scratch, why)) return false;
    if (seen.insert(key).second) *s = scratch;
  }
  return true;
}

}  // namespace

bool loadServiceSettings(const std::string& path, bool required, ServiceSettings* out,
                         std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (!required && errno == ENOENT) return true;
    *why = "cannot read settings file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The file may hold the sudo password: refuse one that others could read
  // or change, as ssh does with its keys.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *why = "settings file " + path + " must not be accessible by group or others (chmod 600)";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *why = "settings file " + path + " belongs to another account";
    return false;
  }

  std::string text, reason;
  if (!IniFile::readText(path.c_str(), &text, &reason)) {
    *why = "cannot read settings file " + path + ": " + reason;
    return false;
  }
  ServiceSettings s = *out;
  int lineno = 0;
  if (!parseSettings(text, &s, &lineno, &reason)) {
    *why = path + ":" + std::to_string(lineno) + ": " + reason;
    return false;
  }
  *out = s;
  return true;
}
