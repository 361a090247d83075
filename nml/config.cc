/*
 * Looks up one buffer's settings as one process sees them in an NML configuration file. The whole
 * file is read under a size cap, then split into lines, and each line into whitespace-separated
 * words up to a '#'. The first B line naming the buffer fills the result. Every P line on that
 * buffer is checked for a single agreed server, and the asked process's first P line sets its
 * rights. A missing line, or a malformed line that matters, fails with a file:line reason.
 */
#include "nml/config.hh"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/number.hh"
#include "textfile/read_bounded.hh"

namespace {

// Upper bounds a buffer line may give: a message of at most 64 MiB, a queue of at most 65536 slots
// and at most 1024 processes.
constexpr size_t kMaxSize = size_t{64} << 20;  // one message
constexpr unsigned long kMaxDepth = 1u << 16;
constexpr unsigned long kMaxProcs = 1024;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s && s[0] != '#') w.push_back(s);  // a comment runs to the line's end
  return w;
}

// B <name> SHMEM <host> <size> <neutral> 0 <buffer number> <max procs> <key> [queue=<n>]
bool parseBuffer(const std::vector<std::string>& w, NmlBufferConfig* b, std::string* why) {
  // depth stays 0, one newest-wins slot, when the optional queue word is absent.
  long size, neutral, bufnum, procs, key, depth = 0;
  if (w.size() < 10 || w.size() > 11) {
    *why = "buffer line needs 10 or 11 fields";
    return false;
  }
  if (w[2] != "SHMEM") {
    *why = "buffer type " + w[2] + " not supported (SHMEM only)";
    return false;
  }
  // The host (word 3) and word 6 are never looked at. The buffer number must parse but is not
  // stored. The neutral flag must be exactly 0 or 1, and e.g. a size of "6x4" fails parseLong.
  if (!parseLong(w[4].c_str(), &size) || size <= 0 || static_cast<size_t>(size) > kMaxSize ||
      !parseLong(w[5].c_str(), &neutral) || (neutral != 0 && neutral != 1) ||
      !parseLong(w[7].c_str(), &bufnum) || !parseLong(w[8].c_str(), &procs) || procs <= 0 ||
      static_cast<unsigned long>(procs) > kMaxProcs || !parseLong(w[9].c_str(), &key)) {
    *why = "bad number in buffer line";
    return false;
  }
  if (w.size() == 11) {
    // "queue=64" gives depth 64; "queue=0", "queue=" or any other prefix is refused.
    if (w[10].compare(0, 6, "queue=") != 0 || !parseLong(w[10].substr(6).c_str(), &depth) ||
        depth <= 0 || static_cast<unsigned long>(depth) > kMaxDepth) {
      *why = "bad queue field " + w[10];
      return false;
    }
  }
  b->name = w[1];
  b->size = static_cast<size_t>(size);
  b->coded = neutral == 1;
  b->max_procs = static_cast<unsigned>(procs);
  b->key = key;
  b->depth = static_cast<unsigned>(depth);
  return true;
}

}  // namespace

bool nmlReadConfig(const char* file, std::string* text, std::string* why) {
  // A device, a FIFO or a /proc file would keep the reader waiting or
  // reading for ever.
  return readRegularFile(file, kNmlConfigMaxBytes, text, why);
}

bool nmlFindBuffer(const char* file, const char* buffer, const char* process, NmlBufferConfig* out,
                   std::string* why) {
  if (!file || !buffer || !process) {
    *why = "no file, buffer or process name";
    return false;
  }
  std::string text;
  if (!nmlReadConfig(file, &text, why)) {
    *why = std::string("cannot read ") + file + ": " + *why;
    return false;
  }
  std::istringstream in(text);
  bool have_buffer = false, have_process = false;
  std::string server;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    auto fail = [&](const std::string& reason) {
      *why = std::string(file) + ":" + std::to_string(lineno) + ": " + reason;
      return false;
    };
    // Only the first B line for the buffer is parsed; later lines naming it are skipped unread.
    if (w[0] == "B" && w.size() > 1 && w[1] == buffer && !have_buffer) {
      if (std::string reason; !parseBuffer(w, out, &reason)) return fail(reason);
      have_buffer = true;
    } else if (w[0] == "P" && w.size() > 2 && w[2] == buffer) {
      // The server field of every process on the buffer counts: each channel
      // must agree on who serves it.
      if (w.size() > 6) {
        if (w[6] != "0" && w[6] != "1") return fail("server field must be 0 or 1");
        if (w[6] == "1") {
          if (!server.empty() && server != w[1])
            return fail(std::string("buffer ") + buffer + " has two servers, " + server + " and " +
                        w[1]);
          server = w[1];
        }
      }
      if (w[1] == process && !have_process) {
        // "R" gives read only, "W" gives write only, and "RW" gives both.
        if (w.size() < 6 || (w[5] != "R" && w[5] != "W" && w[5] != "RW"))
          return fail("process line needs R, W or RW");
        out->can_read = w[5] != "W";
        out->can_write = w[5] != "R";
        have_process = true;
      }
    }
  }
  if (!have_buffer) {
    *why = std::string("no buffer ") + buffer + " in " + file;
    return false;
  }
  if (!have_process) {
    *why = std::string("no process ") + process + " for buffer " + buffer + " in " + file;
    return false;
  }
  out->server = server;
  // True only when a server was named and it is the asked process.
  out->is_server = !server.empty() && server == process;
  return true;
}
