#include "ini/inifile.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char* const kBlanks = " \t\r\n\f\v";

std::string errnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form: returns the text
}

std::string tooLarge() { return "larger than " + std::to_string(kIniMaxBytes) + " bytes"; }

// Appends what `read` yields until the end of the file, never asking for
// more than kIniMaxBytes + 1 bytes in all: /proc files report a size of 0
// and some never end.
template <class Read>
bool readBounded(Read read, size_t hint, std::string* text, std::string* error) {
  text->reserve(std::min(hint, kIniMaxBytes) + 1);
  char chunk[16384];
  for (;;) {
    size_t want = std::min(sizeof chunk, kIniMaxBytes + 1 - text->size());
    long n = read(chunk, want);
    if (n < 0) {
      *error = errnoText(errno);
      return false;
    }
    if (n == 0) return true;
    if (text->size() + static_cast<size_t>(n) > kIniMaxBytes) {
      *error = tooLarge();
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
}

bool isBlank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

}  // namespace

bool IniFile::ReadText(const char* path, std::string* text, std::string* error) {
  text->clear();
  if (!path) {
    *error = "no file name";
    return false;
  }
  // The name can come from a client: a device or a FIFO (/dev/zero,
  // /dev/stdin) would keep the reader waiting or reading for ever, and
  // opening without blocking keeps a FIFO from stalling the open itself.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  try {
    if (fstat(fd, &st) != 0) {
      *error = errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
      *error = "not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > kIniMaxBytes) {
      *error = tooLarge();
    } else {
      auto read = [fd](char* buf, size_t n) -> long {
        ssize_t r;
        while ((r = ::read(fd, buf, n)) < 0 && errno == EINTR) {
        }
        return r;
      };
      ok = readBounded(read, static_cast<size_t>(st.st_size), text, error);
    }
  } catch (...) {  // out of memory: as if unreadable
    *error = "out of memory";
    ok = false;
  }
  ::close(fd);
  if (!ok) std::string().swap(*text);
  return ok;
}

IniFile::IniFile(int, FILE* fp) {
  if (!fp) return;
  std::string error;
  try {
    auto read = [fp](char* buf, size_t n) -> long {
      size_t got = std::fread(buf, 1, n, fp);
      return got == 0 && std::ferror(fp) ? -1 : static_cast<long>(got);
    };
    open_ = readBounded(read, 0, &text_, &error);
    if (open_) Index();
  } catch (...) {
    open_ = false;
  }
  if (!open_) Close();
}

IniFile::~IniFile() { Close(); }

bool IniFile::Open(const char* path) {
  Close();
  std::string error;
  try {
    open_ = ReadText(path, &text_, &error);
    if (open_) Index();
  } catch (...) {
    open_ = false;
  }
  if (!open_) Close();
  return open_;
}

// Cuts the text into zero-terminated names and values in place and notes
// where they are, so the file costs its own size plus 16 bytes an entry.
void IniFile::Index() {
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
    if (std::strcmp(t + e.key, tag) == 0 && (!section || std::strcmp(t + e.section, section) == 0) &&
        --num == 0) {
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
