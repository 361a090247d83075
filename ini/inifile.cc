#include "ini/inifile.hh"

#include <algorithm>
#include <cstring>

#include "textfile/read_bounded.hh"

namespace {

const char* const kBlanks = " \t\r\n\f\v";

bool isBlank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

}  // namespace

bool IniFile::readText(const char* path, std::string* text, std::string* why) {
  // The name can come from a client: /dev/zero, /dev/stdin, a FIFO or a
  // /proc file must not keep the reader waiting or reading for ever.
  return readRegularFile(path, kIniMaxBytes, text, why);
}

IniFile::IniFile(int, FILE* fp) {
  if (!fp) return;
  std::string error;
  open_ = readStream(fp, kIniMaxBytes, &text_, &error);
  if (open_) {
    try {
      buildIndex();
    } catch (...) {  // out of memory: as if unreadable
      open_ = false;
    }
  }
  if (!open_) Close();
}

IniFile::~IniFile() { Close(); }

bool IniFile::Open(const char* path) {
  Close();
  std::string error;
  try {
    open_ = readText(path, &text_, &error);
    if (open_) buildIndex();
  } catch (...) {
    open_ = false;
  }
  if (!open_) Close();
  return open_;
}

// Cuts the text into zero-terminated names and values in place and notes
// where they are, so the file costs its own size plus 16 bytes an entry.
void IniFile::buildIndex() {
  const size_t end = text_.size();
  text_.push_back('\0');  // also the name of "no section"
  // At most one entry per line and per '=': reserve once, no regrowth.
  size_t most = std::min(std::count(text_.begin(), text_.end(), '='),
                         std::count(text_.begin(), text_.end(), '\n') + 1);
  entries_.reserve(static_cast<size_t>(most));
  char* t = &text_[0];
  uint32_t section = static_cast<uint32_t>(end);
  int lineno = 0;
  for (size_t pos = 0; pos < end;) {
    const char* nl = static_cast<const char*>(std::memchr(t + pos, '\n', end - pos));
    size_t eol = nl ? static_cast<size_t>(nl - t) : end;
    size_t b = pos, e = eol;
    pos = eol + 1;
    ++lineno;
    if (std::memchr(t + b, '\0', e - b)) continue;  // not text
    while (b < e && isBlank(t[b])) ++b;
    while (e > b && isBlank(t[e - 1])) --e;
    if (b == e || t[b] == '#' || t[b] == ';') continue;
    if (t[b] == '[') {
      const char* close = static_cast<const char*>(std::memchr(t + b, ']', e - b));
      if (!close) continue;
      size_t nb = b + 1, ne = static_cast<size_t>(close - t);
      while (nb < ne && isBlank(t[nb])) ++nb;
      while (ne > nb && isBlank(t[ne - 1])) --ne;
      t[ne] = '\0';
      section = static_cast<uint32_t>(nb);
      continue;
    }
    const char* eq = static_cast<const char*>(std::memchr(t + b, '=', e - b));
    if (!eq) continue;
    size_t kb = b, ke = static_cast<size_t>(eq - t);
    size_t vb = ke + 1, ve = e;
    while (ke > kb && isBlank(t[ke - 1])) --ke;
    while (vb < ve && isBlank(t[vb])) ++vb;
    t[ke] = '\0';  // at most the '='
    t[ve] = '\0';  // at most the line's end
    entries_.push_back({section, static_cast<uint32_t>(kb), static_cast<uint32_t>(vb), lineno});
  }
}

const char* IniFile::Find(const char* tag, const char* section, int num, int* lineno) {
  if (!open_ || !tag || num < 1) return nullptr;
  const char* t = text_.c_str();
  for (const Entry& e : entries_) {
    if (std::strcmp(t + e.key, tag) == 0 &&
        (!section || std::strcmp(t + e.section, section) == 0) && --num == 0) {
      if (lineno) *lineno = e.line;
      return t + e.value;
    }
  }
  return nullptr;
}

bool IniFile::Close() {
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
  open_ = false;
  return true;
}
