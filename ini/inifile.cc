#include "ini/inifile.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

IniFile::IniFile(int, FILE* fp) {
  if (fp) open_ = Load(fp);
}

IniFile::~IniFile() { Close(); }

bool IniFile::Open(const char* path) {
  Close();
  if (!path) return false;
  // Regular files only: the name can come from a client, and a device or a
  // FIFO (/dev/zero, /dev/stdin) would keep the reader waiting or spinning
  // for ever. Opening without blocking keeps a FIFO from stalling the open.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  FILE* fp = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(fp = fdopen(fd, "r"))) {
    ::close(fd);
    return false;
  }
  open_ = Load(fp);
  std::fclose(fp);
  if (!open_) entries_.clear();
  return open_;
}

bool IniFile::Load(FILE* fp) {
  try {
    std::string section, line;
    int lineno = 0;
    char chunk[512];
    bool more = true;
    while (more) {
      line.clear();
      // A line of any length, read in chunks.
      while ((more = std::fgets(chunk, sizeof chunk, fp) != nullptr)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') break;
      }
      if (!more && line.empty()) break;
      ++lineno;
      std::string t = trim(line);
      if (t.empty() || t[0] == '#' || t[0] == ';') continue;
      if (t[0] == '[') {
        size_t close = t.find(']');
        if (close != std::string::npos) section = trim(t.substr(1, close - 1));
        continue;
      }
      size_t eq = t.find('=');
      if (eq == std::string::npos) continue;
      entries_.push_back({section, trim(t.substr(0, eq)), trim(t.substr(eq + 1)), lineno});
    }
    return !std::ferror(fp);
  } catch (...) {  // out of memory: as if unreadable
    entries_.clear();
    return false;
  }
}

const char* IniFile::Find(const char* tag, const char* section, int num, int* lineno) {
  if (!open_ || !tag || num < 1) return nullptr;
  for (const Entry& e : entries_) {
    if (e.key == tag && (!section || e.section == section) && --num == 0) {
      if (lineno) *lineno = e.line;
      return e.value.c_str();
    }
  }
  return nullptr;
}

bool IniFile::Close() {
  entries_.clear();
  open_ = false;
  return true;
}
