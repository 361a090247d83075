// EtherCAT SDO access through the master's command-line tool `Tollant`, run
// as root (service/tool_run.hh): by the service itself when it runs as
// root, else through `sudo -A` with the settings' password. Each operation
// runs the tool once and waits for it (up to the settings' sdo_timeout). It
// learns the outcome from how the tool ended (a signal or a non-zero exit
// status is a failure) and from what it printed on one output: the
// upload's standard output for reads, the download's error output for
// writes. That text (its first 1 MiB), cleaned of sudo's prompt, is also
// stored in a result file, a regular file only, and a result that cannot be
// stored is a failure. What the tool printed on its other output is logged
// as a few bounded lines of their own. The operations are serialised among
// themselves (they share the result files) and take no lock that other
// operations use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/log.hh"
#include "service/settings.hh"

// How the tool is started: by default through sudo unless the service runs
// as root. Tests choose either way whatever account they run as.
enum class SdoLaunch { ByAccount, Sudo, Direct };
void setSdoLaunch(SdoLaunch launch);

// The handler's six SDO operations, with the settings' result files, sudo
// password and sdo_timeout; arguments and results as the RPC operations of
// the same names. Reads return the value, or -5555 (-5555.0) when nothing
// could be read; writes return 0, or -1 when the tool failed, could not be
// run, or reported an error. The tool failed when it ended by a signal,
// exited with a status other than 0, or took longer than sdo_timeout: a
// read then returns -5555 (-5555.0) whatever it printed. Both fail when the result file is not a
// regular file (a FIFO, a symbolic link: the tool is then not run) or the
// result cannot be written to it. Each hands `note` the command line it
// runs, once it holds the result files and before the tool starts, and
// then what the tool printed on its other output, how much output was
// thrown away, when the run failed, why, and what of the tool's process
// group could not be ended (tool_run.hh). Any thread may call them at
// once: the runner's own data is fixed when it is made, and the runs share one lock (the result
// files are the process's, whichever runner names them).
class SdoRunner {
 public:
  SdoRunner(const ServiceSettings& settings, LineSink note);

  int32_t write(int32_t slave, int32_t index, int32_t sub_index, int32_t value, int32_t type);
  int32_t writeWithoutSubindex(int32_t slave, int32_t index, int32_t value, int32_t type);
  int32_t read(int32_t slave, int32_t index, int32_t sub_index, int32_t type);
  int32_t writeDouble(int32_t slave, int32_t index, int32_t sub_index, double value, int32_t type);
  int32_t writeDoubleWithoutSubindex(int32_t slave, int32_t index, double value, int32_t type);
  double readDouble(int32_t slave, int32_t index, int32_t sub_index, int32_t type);

 private:
  // A download's result: 0 when its error output is empty, else -1.
  int32_t download(const std::vector<std::string>& tool_args);
  // The first line of an upload's output, cleaned; false when nothing was
  // read.
  bool upload(const std::vector<std::string>& tool_args, std::string* line);

  const std::string read_sdo_file_;
  const std::string write_sdo_file_;
  const std::string sudo_password_;
  const double sdo_timeout_;
  const LineSink note_;
};

// Helpers of the result-file and log handling, exposed for tests.
// Removes every occurrence of `str` from the file `filename`; true when the
// file was rewritten, false when it was left as it was (missing, not a
// regular file, over 1 MiB, unreadable, a line longer than 4095 characters,
// or it could not be replaced).
bool removeSubStr(const std::string& filename, const std::string& str);
// Removes every occurrence of `toErase` (not empty) from `*mainStr`,
// including occurrences that form when another is erased, in one pass over
// `*mainStr`.
void eraseAllSubStr(std::string* mainStr, const std::string& toErase);
// The value of an upload's integer line: the 32-bit value of the
// hexadecimal number that starts at the third character of `text` and ends
// before the first blank, tab, newline or end (its last eight digits when
// it has more); 0 for a text shorter than three characters or an empty
// number. false, `*value` untouched, when the number holds a character that
// is no hex digit (SdoRunner::read then returns -5555).
bool parseHex(const std::string& text, int32_t* value);
// A line of what the tool printed as the log shows it: its first
// `max_bytes` bytes, each control character (C0, DEL, C1, U+2028, U+2029)
// as one '?' however many bytes encode it, and each byte that is not part
// of valid UTF-8 as one '?'; other UTF-8 text stays as it is. A character
// that the cut at `max_bytes` would split is left out, and so is one that
// `text` ends in the middle of when the line goes on past it (`goes_on`):
// the cut never leaves half a character.
std::string printableLine(const std::string& text, size_t max_bytes, bool goes_on);
// The value of one hexadecimal digit; false for any other character.
bool hexDigit(char ch, int* value);
