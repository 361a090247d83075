// Our INI file reader, as the controller link uses it.
//
// Syntax: `[SECTION]` starts a section; `KEY = value` lines belong to the
// section above them (or to no section before the first); lines whose first
// non-blank is `#` or `;` are comments; blanks around section names, keys
// and values are trimmed; other lines (and lines holding a zero byte) are
// ignored. Names are matched exactly, upper and lower case distinct. A `#`
// or `;` inside a value is part of it.
//
// Files are read whole, once, and kept as one copy of their text plus a
// small index; a file larger than kIniMaxBytes is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// No INI file of the controller comes near this; anything larger (a huge
// file, a /proc file that never ends) is refused unread.
constexpr size_t kIniMaxBytes = size_t{1} << 20;

class IniFile {
 public:
  // `errMask` is kept for the platform's signature: nothing here throws.
  // With `fp`, reads the entries from that open file (not closed here); a
  // file of more than kIniMaxBytes is not taken.
  explicit IniFile(int errMask = 0, FILE* fp = nullptr);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads `path`; true when it could be read: a regular file (a link to one
  // counts) of at most kIniMaxBytes. A file already open is closed first.
  bool Open(const char* path);
  // The value of the `num`-th entry (from 1) of key `tag` in `section`
  // (any section when null), or null when there is none. The text stays
  // valid until Close or the next Open. `lineno`, when given, receives the
  // entry's line number.
  const char* Find(const char* tag, const char* section = nullptr, int num = 1,
                   int* lineno = nullptr);
  // Forgets the file. Safe when nothing is open and when repeated; true.
  bool Close();
  bool IsOpen() const { return open_; }

  // Reads the whole of `path` into *text under the rules of Open. False
  // with the reason (e.g. "not a regular file", "No such file or directory")
  // in *why; *text is then empty. For callers with a syntax of their own.
  static bool readText(const char* path, std::string* text, std::string* why);

 private:
  // Offsets into text_, where every name and value ends with a zero byte.
  struct Entry {
    uint32_t section, key, value;
    int line;
  };
  void buildIndex();

  std::string text_;
  std::vector<Entry> entries_;
  bool open_ = false;
};
