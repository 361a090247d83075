// The NML configuration file (format in README.md): which buffers exist and
// which process may use which buffer how.
#pragma once

#include <cstddef>
#include <string>

struct NmlBufferConfig {
  std::string name;
  size_t size = 0;         // largest message, in bytes
  bool coded = false;      // through the format function, else byte for byte
  unsigned max_procs = 0;  // channels that may be attached at once
  long key = 0;            // names the shared-memory segment
  unsigned depth = 0;      // queue slots; 0 for one newest-wins slot
  bool can_read = false;   // from the process line
  bool can_write = false;
  std::string server;      // process that serves the buffer; empty: none
  bool is_server = false;  // the process asked for is that server
};

// No configuration file comes near this; anything larger (a huge file, a
// /proc file that never ends) is refused unread.
constexpr size_t kNmlConfigMaxBytes = size_t{1} << 20;

// Reads the whole configuration file `file` into `text`: a regular file (a
// link to one counts) of at most kNmlConfigMaxBytes, opened without waiting
// (a FIFO is refused, not waited on). False with the reason (e.g. "not a
// regular file", "No such file or directory") in `why`.
bool nmlReadConfig(const char* file, std::string* text, std::string* why);

// Fills `out` with buffer `buffer` as process `process` sees it in `file`.
// Returns true when found; false with a reason in `why` when the file
// cannot be read (as nmlReadConfig), a line naming the buffer or process is malformed, the
// buffer or the process's line for it is missing, or more than one process
// is marked as the buffer's server.
bool nmlFindBuffer(const char* file, const char* buffer, const char* process, NmlBufferConfig* out,
                   std::string* why);
