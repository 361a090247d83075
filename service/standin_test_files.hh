// For the tests that run the sudo and Tollant stand-ins of test_tools/ in
// process (sdo_test, tool_run_test): the stand-ins first on PATH, and the
// files they are steered by and record into.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hh"

namespace standin {

// Puts test_tools/ (`tools`) first on this process's PATH, once.
inline void putFirstOnPath(const std::string& tools) {
  static const bool set = [&] {
    std::string path = tools + ":" + getenv("PATH");
    return setenv("PATH", path.c_str(), 1) == 0;
  }();
  (void)set;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A temp folder that steers the stand-ins (SDO_STANDIN_DIR), with the
// password sudo's stand-in expects, and its "tmp" as TMPDIR, where a run
// through sudo makes its password folder, for as long as it lives.
class Folder {
 public:
  Folder(const std::string& prefix, const std::string& password) : tmp_(prefix) {
    if (tmp_.path().empty()) return;
    path_ = tmp_.path();
    setenv("SDO_STANDIN_DIR", path_.c_str(), 1);
    writeFile(path_ / "password", password);
    std::filesystem::create_directory(path_ / "tmp");
    const char* tmpdir = getenv("TMPDIR");
    had_tmpdir_ = tmpdir != nullptr;
    if (had_tmpdir_) saved_tmpdir_ = tmpdir;
    setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
  }
  ~Folder() {
    if (had_tmpdir_) setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  // What is left in TMPDIR: nothing once every run is over.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_ / "tmp"))
      left.push_back(e.path().string());
    return left;
  }

 private:
  testing_support::TempDir tmp_;
  std::filesystem::path path_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// True once process `pid` has ended: gone, or a zombie not reaped yet.
inline bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

}  // namespace standin
