#include "sdo.hh"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errno_text.hh"
#include "base/fd_io.hh"
#include "base/mutex.hh"
#include "service/log.hh"
#include "service/tool_run.hh"
#include "textfile/read_bounded.hh"
#include "textfile/regular_file.hh"

namespace {

// What sudo writes before reading the password. We pass it with -p so that
// the text that lands in a download's error output is the one we remove,
// whatever account the service runs as.
const char kSudoPrompt[] = "[sudo] password for quillmarks: ";
const char kPasswordMask[] = "********";
// Lines longer than this make removeSubStr leave the file alone.
const size_t kMaxLine = 4095;
// Only the first line's first 99 characters are evaluated.
const size_t kMaxValueText = 99;
// What the tool printed on the output that no result file is for goes to
// the log as notes of at most this many lines of at most this many
// characters each.
const size_t kOtherLines = 5;
const size_t kOtherLineChars = 200;

// The result files are shared by all six operations.
Mutex g_sdo_mutex;
std::atomic<SdoLaunch> g_launch{SdoLaunch::ByAccount};

const char* intTypeName(int32_t type) {
  static const char* const kNames[] = {"bool",  "int8",   "int16",  "int32",  "int64",
                                       "uint8", "uint16", "uint32", "uint64", "sm8",
                                       "sm16",  "sm32",   "sm64"};
  if (type < 0 || type >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[type];
}

const char* doubleTypeName(int32_t type) {
  if (type == 0) return "float";
  if (type == 1) return "double";
  return nullptr;
}

// int8, int16 and int32 reach the tool as their two's complement pattern.
std::string intValueText(int32_t value, int32_t type) {
  uint32_t bits = static_cast<uint32_t>(value);
  switch (type) {
    case 1: return format("0x%x", bits & 0xffu);
    case 2: return format("0x%x", bits & 0xffffu);
    case 3: return format("0x%x", bits);
    default: return format("%d", value);
  }
}

std::string doubleValueText(double value, int32_t type) {
  if (type == 0) return format("%f", static_cast<double>(static_cast<float>(value)));
  return format("%f", value);
}

std::string hexText(int32_t v) { return format("0x%x", static_cast<uint32_t>(v)); }

void addType(std::vector<std::string>* args, const char* name) {
  if (name == nullptr) return;
  args->push_back("-t");
  args->push_back(name);
}

// The tool's words for one operation.
std::vector<std::string> uploadArgs(int32_t slave, const char* type, int32_t index, int32_t sub) {
  std::vector<std::string> a{"upload", "-p", format("%d", slave)};
  addType(&a, type);
  a.push_back(hexText(index));
  a.push_back(hexText(sub));
  return a;
}

std::vector<std::string> downloadArgs(int32_t slave, const char* type, int32_t index,
                                      const int32_t* sub, const std::string& value) {
  std::vector<std::string> a{"download", "-p", format("%d", slave)};
  addType(&a, type);
  a.push_back(hexText(index));
  if (sub != nullptr) a.push_back(hexText(*sub));
  a.push_back(value);
  return a;
}

// A word as a shell would need it, for the logged command line only.
std::string shellWord(const std::string& w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_.,:/+=@%") == std::string::npos)
    return w;
  std::string q = "'";
  for (char c : w) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

struct Run {
  bool read = false;  // upload: stdout to the result file; else stderr
  std::string result_file;
  std::vector<std::string> tool_args;
};

// The logged line keeps the form it has always had, whichever way the tool
// is run.
std::string loggedCommand(const Run& run) {
  std::string line = "echo ";
  line += kPasswordMask;
  line += " | sudo -S -k -p " + shellWord(kSudoPrompt) + " -- Tollant";
  for (const std::string& w : run.tool_args) line += " " + shellWord(w);
  line += run.read ? " > " : " 2> ";
  line += run.result_file;
  return line;
}

bool runsAsRoot() {
  switch (g_launch.load()) {
    case SdoLaunch::Sudo: return false;
    case SdoLaunch::Direct: return true;
    case SdoLaunch::ByAccount: break;
  }
  return geteuid() == 0;
}

// What the tool printed on `stream`, the output no result file is for, as
// at most kOtherLines notes of their own, cleaned of sudo's prompt and made
// printable (printableLine, cut after kOtherLineChars bytes), then how many
// bytes were not logged: all after the last line logged, and those of the
// lines left out because they would show only blanks and '?', their line
// breaks and sudo's prompt aside. Nothing of it reaches the log in any
// other way.
void noteOtherOutput(const char* stream, const ToolOutput& output, LineSink note) {
  const std::string& text = output.kept;
  const std::string prefix = std::string("Tollant ") + stream + ": ";
  size_t start = 0, logged = 0;
  unsigned long long left_out = 0;
  while (start < text.size() && logged < kOtherLines) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // A little more than is logged, so that a prompt at the cut still goes.
    const size_t taken = std::min(end - start, kOtherLineChars + 64);
    std::string line = text.substr(start, taken);
    // The line goes on past what was taken, also when the output was cut
    // after its first MiB.
    const bool goes_on = taken < end - start || (nl == std::string::npos && output.discarded > 0);
    const size_t line_start = start;
    start = nl == std::string::npos ? text.size() : nl + 1;
    eraseAllSubStr(&line, kSudoPrompt);
    line = printableLine(line, kOtherLineChars, goes_on);
    if (line.find_first_not_of(" ?") == std::string::npos) {
      std::string whole = text.substr(line_start, end - line_start);
      eraseAllSubStr(&whole, kSudoPrompt);
      left_out += whole.size();
      continue;
    }
    note(prefix + line);
    ++logged;
  }
  const unsigned long long rest = text.size() - start + output.discarded + left_out;
  if (rest > 0) note(format("%s%llu more bytes not logged", prefix.c_str(), rest));
}

// Whether the run that ended as `result` failed, with why in `*why`: all
// but an exit with status 0 did.
bool failedEnd(const ToolResult& result, bool via_sudo, double timeout, std::string* why) {
  const char* who = via_sudo ? "Tollant (through sudo)" : "Tollant";
  switch (result.end) {
    case ToolEnd::Exited:
      if (result.code == 0) return false;
      *why = format("%s exited with status %d", who, result.code);
      return true;
    case ToolEnd::Signalled: {
      const char* name = sigabbrev_np(result.code);
      *why = name != nullptr ? format("%s ended by signal SIG%s", who, name)
                             : format("%s ended by signal %d", who, result.code);
      return true;
    }
    case ToolEnd::TimedOut:
      *why = format("Tollant did not finish within %g s", timeout);
      return true;
    case ToolEnd::Unknown: break;
  }
  *why = format("%s ended, how is not known", who);
  return true;
}

// Runs the tool for `run`: itself when the service runs as root, else
// through sudo -A with `password`, stopped after `timeout` seconds. Its
// standard input is /dev/null; what it printed on the output the result
// file is for (standard output for an upload, error output for a download)
// comes back in *output, at most its first MiB. false when it could not be
// run or did not exit with status 0, with the reason handed to `note`; what
// it printed is kept then too. What of its process group could not be ended
// (run as root through sudo) is handed to `note` after that, success or not.
bool runOnce(const Run& run, const std::string& password, double timeout, LineSink note,
             std::string* output) {
  ToolCall call;
  call.argv.push_back("Tollant");
  call.argv.insert(call.argv.end(), run.tool_args.begin(), run.tool_args.end());
  call.via_sudo = !runsAsRoot();
  call.sudo_prompt = kSudoPrompt;
  call.password = password;
  call.timeout = timeout;
  ToolResult result;
  std::string why;
  if (!runTool(call, &result, &why)) {
    note(why);
    return false;
  }
  ToolOutput& kept = run.read ? result.out : result.err;
  noteOtherOutput(run.read ? "error output" : "output", run.read ? result.err : result.out, note);
  if (kept.discarded > 0)
    note(format("Tollant output over 1 MiB: %llu bytes discarded", kept.discarded));
  output->swap(kept.kept);
  const bool failed = failedEnd(result, call.via_sudo, timeout, &why);
  if (failed) note(why);
  if (!result.unended.empty()) note(result.unended);
  return !failed;
}

// Removes `str` from every line of `*content`, as removeSubStr does; false,
// the text left as it is, when a line is longer than removeSubStr accepts.
bool cleanText(std::string* content, const std::string& str) {
  for (size_t start = 0;;) {
    size_t nl = content->find('\n', start);
    size_t end = nl == std::string::npos ? content->size() : nl;
    if (end - start > kMaxLine) return false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (str.empty()) return true;
  std::string cleaned;
  cleaned.reserve(content->size());
  for (size_t start = 0;;) {
    size_t nl = content->find('\n', start);
    std::string line =
        content->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    eraseAllSubStr(&line, str);
    cleaned += line;
    if (nl == std::string::npos) break;
    cleaned += '\n';
    start = nl + 1;
  }
  content->swap(cleaned);
  return true;
}

// Writes `content` to a new file beside `filename` and renames it over
// `filename`, keeping its permission bits.
bool replaceFile(const std::string& filename, const std::string& content) {
  size_t slash = filename.rfind('/');
  std::string dir = slash == std::string::npos ? "." : filename.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (stat(filename.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  bool ok = writeAll(fd, content);
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.data(), filename.c_str()) != 0) ok = false;
  if (!ok) unlink(tmpl.data());
  return ok;
}
// Runs the tool for `run` and leaves what it printed, cleaned of sudo's
// prompt, in *content and in the result file, which is made (or emptied)
// before the tool starts. The result file is only ever a regular file at
// its path: what else sits there (a FIFO, a symbolic link to some other
// file) is refused and the tool not run. false when the tool could not be
// run, failed or took too long (what it printed is stored then too), or
// its result could not be stored, with the reason handed to `note`.
bool runAndStore(const Run& run, const std::string& password, double timeout, LineSink note,
                 std::string* content) {
  int fd = -1;
  std::string why;
  if (!createRegularFile(run.result_file.c_str(), &fd, &why)) {
    note("cannot open " + run.result_file + ": " + why);
    return false;
  }
  const bool ran = runOnce(run, password, timeout, note, content);
  cleanText(content, kSudoPrompt);
  bool stored = writeAll(fd, *content);
  int err = errno;
  if (close(fd) != 0 && stored) {
    stored = false;
    err = errno;
  }
  if (!stored) note("cannot write " + run.result_file + ": " + errnoText(err));
  return ran && stored;
}

std::string firstLine(const std::string& content) {
  std::string line = content.substr(0, content.find('\n'));
  if (line.size() > kMaxValueText) line.resize(kMaxValueText);
  return line;
}

}  // namespace

void setSdoLaunch(SdoLaunch launch) { g_launch.store(launch); }

SdoRunner::SdoRunner(const ServiceSettings& settings, LineSink note)
    : read_sdo_file_(settings.read_sdo_file),
      write_sdo_file_(settings.write_sdo_file),
      sudo_password_(settings.sudo_password),
      sdo_timeout_(settings.sdo_timeout),
      note_(note) {}

int32_t SdoRunner::download(const std::vector<std::string>& tool_args) {
  MutexLock lock(&g_sdo_mutex);
  Run run;
  run.read = false;
  run.result_file = write_sdo_file_;
  run.tool_args = tool_args;
  note_(loggedCommand(run));
  std::string content;
  if (!runAndStore(run, sudo_password_, sdo_timeout_, note_, &content)) return -1;
  return content.empty() ? 0 : -1;
}

bool SdoRunner::upload(const std::vector<std::string>& tool_args, std::string* line) {
  MutexLock lock(&g_sdo_mutex);
  Run run;
  run.read = true;
  run.result_file = read_sdo_file_;
  run.tool_args = tool_args;
  note_(loggedCommand(run));
  std::string content;
  if (!runAndStore(run, sudo_password_, sdo_timeout_, note_, &content) || content.empty())
    return false;
  *line = firstLine(content);
  return true;
}

int32_t SdoRunner::write(int32_t slave, int32_t index, int32_t sub_index, int32_t value,
                         int32_t type) {
  return download(
      downloadArgs(slave, intTypeName(type), index, &sub_index, intValueText(value, type)));
}

int32_t SdoRunner::writeWithoutSubindex(int32_t slave, int32_t index, int32_t value, int32_t type) {
  return download(
      downloadArgs(slave, intTypeName(type), index, nullptr, intValueText(value, type)));
}

int32_t SdoRunner::writeDouble(int32_t slave, int32_t index, int32_t sub_index, double value,
                               int32_t type) {
  return download(
      downloadArgs(slave, doubleTypeName(type), index, &sub_index, doubleValueText(value, type)));
}

int32_t SdoRunner::writeDoubleWithoutSubindex(int32_t slave, int32_t index, double value,
                                              int32_t type) {
  return download(
      downloadArgs(slave, doubleTypeName(type), index, nullptr, doubleValueText(value, type)));
}

int32_t SdoRunner::read(int32_t slave, int32_t index, int32_t sub_index, int32_t type) {
  std::string line;
  int32_t ret = -5555;
  if (upload(uploadArgs(slave, intTypeName(type), index, sub_index), &line) &&
      !parseHex(line, &ret))
    ret = -5555;
  return ret;
}

double SdoRunner::readDouble(int32_t slave, int32_t index, int32_t sub_index, int32_t type) {
  std::string line;
  double ret = -5555.0;
  if (upload(uploadArgs(slave, doubleTypeName(type), index, sub_index), &line))
    ret = std::strtod(line.c_str(), nullptr);
  return ret;
}

bool removeSubStr(const std::string& filename, const std::string& str) {
  std::string content, why;
  if (!readRegularFile(filename.c_str(), kToolOutputKept, &content, &why)) return false;
  if (!cleanText(&content, str)) return false;
  return replaceFile(filename, content);
}

// One pass: the text kept so far never holds `toErase`, so an occurrence,
// also one that erasing formed, can only end at the character just kept;
// erasing it there is what erasing the first occurrence again and again
// from the start would do.
void eraseAllSubStr(std::string* mainStr, const std::string& toErase) {
  const size_t m = toErase.size();
  if (m == 0 || mainStr->size() < m) return;
  std::string& s = *mainStr;
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    s[kept++] = s[i];
    if (kept >= m && s[kept - 1] == toErase[m - 1] && s.compare(kept - m, m, toErase) == 0)
      kept -= m;
  }
  s.resize(kept);
}

namespace {

enum class Utf8 { Valid, Invalid, Truncated };

// The UTF-8 sequence that starts at `text[i]`: Valid, with its length and
// code point; Invalid when byte `i` starts none (a continuation byte, a
// byte never used, an overlong form, a surrogate, a code point above
// U+10FFFF); Truncated when it would be valid but `text` ends first.
Utf8 decodeUtf8(const std::string& text, size_t i, size_t* length, uint32_t* code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  uint32_t cp = 0;
  if (b < 0x80) {
    n = 1;
    cp = b;
  } else if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
    cp = b & 0x1fu;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    cp = b & 0x0fu;
    if (b == 0xe0) low = 0xa0;   // overlong below
    if (b == 0xed) high = 0x9f;  // surrogates above
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    cp = b & 0x07u;
    if (b == 0xf0) low = 0x90;   // overlong below
    if (b == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return Utf8::Invalid;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= text.size()) return Utf8::Truncated;
    const unsigned char c = byte(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return Utf8::Invalid;
    cp = (cp << 6) | (c & 0x3fu);
  }
  *length = n;
  *code_point = cp;
  return Utf8::Valid;
}

// What a terminal or a log reader would take for a line break or a
// command rather than text.
bool isControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string printableLine(const std::string& text, size_t max_bytes, bool goes_on) {
  std::string out;
  const size_t end = std::min(text.size(), max_bytes);
  for (size_t i = 0; i < end;) {
    size_t n = 1;
    uint32_t cp = 0;
    const Utf8 kind = decodeUtf8(text, i, &n, &cp);
    // The rest of this character lies beyond what was taken of the line.
    if (kind == Utf8::Truncated && goes_on) break;
    if (kind != Utf8::Valid) {
      out += '?';
      ++i;
      continue;
    }
    if (i + n > max_bytes) break;  // the cut would split it
    if (isControl(cp)) out += '?';
    else out.append(text, i, n);
    i += n;
  }
  return out;
}

bool parseHex(const std::string& text, int32_t* value) {
  uint32_t v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    int d = 0;
    if (!hexDigit(c, &d)) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

bool hexDigit(char ch, int* value) {
  if (ch >= '0' && ch <= '9') *value = ch - '0';
  else if (ch >= 'a' && ch <= 'f') *value = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F') *value = ch - 'A' + 10;
  else return false;
  return true;
}
