// EtherCAT SDO access through the master's command-line tool `Tollant`, run
// as root: by the service itself when it runs as root, else through
// `sudo -A`, whose askpass helper (engine-sdo-askpass, beside the program)
// hands it the settings' password only when it asks. Each operation runs the
// tool once, its standard input /dev/null, waits for it (up to the settings'
// sdo_timeout), and learns the outcome from a result file: the upload's
// standard output for reads, the download's error output for writes. The
// operations are serialised among themselves (they share the result files)
// and take no lock that other operations use.
#pragma once

#include <cstdint>
#include <string>

// The handler's six SDO operations; arguments and results as the RPC
// operations of the same names. Reads return the value, or -5555 (-5555.0)
// when nothing could be read; writes return 0, or -1 when the tool failed,
// could not be run, or reported an error.
int32_t WriteSDOData(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t value, int32_t type);
int32_t WriteSDODataWithoutSubindex(int32_t slaveNum, int32_t index, int32_t value, int32_t type);
int32_t ReadSDOData(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t type);
int32_t WriteSDODataDouble(int32_t slaveNum, int32_t index, int32_t subIndex, double value, int32_t type);
int32_t WriteSDODataDoubleWithoutSubindex(int32_t slaveNum, int32_t index, double value, int32_t type);
double ReadSDODataDouble(int32_t slaveNum, int32_t index, int32_t subIndex, int32_t type);

// How the tool is started: by default through sudo unless the service runs
// as root. Tests choose either way whatever account they run as.
enum class SdoLaunch { ByAccount, Sudo, Direct };
void setSdoLaunch(SdoLaunch launch);

// Helpers of the result-file handling, exposed for tests.
// Removes every occurrence of `str` from the file `filename`; 0 when the file
// was rewritten, -1 when it was left as it was.
int removeSubStr(const std::string& filename, const std::string& str);
// Removes every occurrence of `toErase` (not empty) from `mainStr`,
// including occurrences that form when another is erased.
void eraseAllSubStr(std::string& mainStr, const std::string& toErase);
// 32-bit value of the hexadecimal number that starts at the third character
// of `hex` and ends before the first blank, tab, newline or end (its last
// eight digits when it has more). 0 for a text shorter than three
// characters, an empty number or one with a character that is no hex digit;
// ReadSDOData returns -5555 for the last.
int32_t hex2dec(const std::string& hex);
// Value of one hexadecimal digit, -1 for any other character.
int c2i(char ch);
