// The service's own settings. Without a settings file every value is the
// fixed default the service has always used; the file exists so that the
// sudo password is not built into the program, and so that the service can
// run without root (other paths, another port) and tests can run side by side.
//
// The file is INI text with one section [SERVICE]; keys are the member names
// below. It is read strictly, so that a typo stops the service instead of
// leaving a setting at its default: blank lines, comments (`#` or `;` first),
// `[SERVICE]` and `key = value` lines of the known keys only; numbers in
// plain decimal (no sign where none makes sense, no leading zero, no 0x). The
// first entry of a key counts. Because it can hold the sudo password it must
// belong to the account that runs the service (or root) and be readable by
// nobody else.
#pragma once

#include <string>

struct ServiceSettings {
  int port = 9990;
  // 1 to 254 characters: the link's emc_nmlfile holds it.
  std::string nml_file = "/opt/corvix/share/controller/controller.nml";
  int rtapi_key = 600;
  std::string circle_file = "/home/quillmarks/CircleRoundCheck.txt";
  std::string read_sdo_file = "/home/quillmarks/ReadSDO.txt";
  std::string write_sdo_file = "/home/quillmarks/WriteSDO.txt";
  // Handed to sudo (its askpass helper) for the EtherCAT tool; never logged.
  std::string sudo_password;
  // Seconds an EtherCAT tool run may take before it is stopped.
  double sdo_timeout = 30.0;
};

// Where the service looks when it is not given a settings file.
extern const char* const kDefaultSettingsPath;

// Reads the settings file at `path` into `*out` (keys missing from the file
// keep their values). Returns true on success. Returns false with a reason
// in `*why` (`*out` unchanged) when the file is named explicitly (`required`)
// but missing, when it cannot be read (not a regular file of at most
// kIniMaxBytes), when it is readable or writable by group or others or owned
// by another account, or when a line breaks the rules above: then `*why` is
// "PATH:LINE: reason". A missing file that is not required is no error:
// `*out` keeps its values.
// The entry point reads them once at start-up and hands each part of the
// service the settings it uses.
bool loadServiceSettings(const std::string& path, bool required, ServiceSettings* out,
                         std::string* why);
