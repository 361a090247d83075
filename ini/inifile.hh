// Our INI file reader, as the controller link uses it.
//
// Syntax: `[SECTION]` starts a section; `KEY = value` lines belong to the
// section above them (or to no section before the first); lines whose first
// non-blank is `#` or `;` are comments; blanks around section names, keys
// and values are trimmed; other lines are ignored. Names are matched exactly,
// upper and lower case distinct. A `#` or `;` inside a value is part of it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class IniFile {
 public:
  // `errMask` is kept for the platform's signature: nothing here throws.
  // With `fp`, reads the entries from that open file (not closed here).
  explicit IniFile(int errMask = 0, FILE* fp = nullptr);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads `path`; true when it could be read. A file already open is
  // closed first.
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

 private:
  struct Entry {
    std::string section, key, value;
    int line;
  };
  bool Load(FILE* fp);

  std::vector<Entry> entries_;
  bool open_ = false;
};
