// For the tests that run the sudo and Tollant stand-ins of test_tools/ (in
// process: sdo_test, tool_run_test; in EngineService: sdo_e2e_test): the
// stand-ins first on PATH, the files they are steered by and record into,
// and the processes they leave; and a program that runs as root for a
// child that is not.
#pragma once

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testing/child_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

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

// The fields of /proc/PID/stat after the name (state, parent, group, ...);
// none when there is no such process.
inline std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::vector<std::string> fields;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return fields;
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// True once process `pid` has ended: gone, or a zombie not reaped yet.
inline bool ended(pid_t pid) {
  const std::vector<std::string> fields = statFields(pid);
  return fields.empty() || fields[0] == "Z";
}

// The number in the file `p` (a pid); 0 while there is none.
inline pid_t pidIn(const std::filesystem::path& p) {
  std::istringstream in(readFile(p));
  pid_t pid = 0;
  return in >> pid ? pid : 0;
}

// The process group of process `pid`; 0 when it is gone.
inline pid_t groupOf(pid_t pid) {
  const std::vector<std::string> fields = statFields(pid);
  return fields.size() > 2 ? static_cast<pid_t>(std::stol(fields[2])) : 0;
}

// The account a child drops to, so that a program it starts setuid root is
// out of its reach, as a program run through sudo is for a service that is
// not root.
constexpr uid_t kNobody = 65534;

// A copy of service/unsignallable_tool (`built`) that is setuid root, in a
// folder of its own, for a test that runs as root: a child that has dropped
// to kNobody (startAsNobody) runs it as root and may not signal it. Each
// copy writes its pid into a file of folder(), which kNobody may write too,
// and endAll() (or the destructor) kills every one that did.
class SetuidRootTool {
 public:
  explicit SetuidRootTool(const std::string& built) : tmp_("setuid_root_tool") {
    if (geteuid() != 0) {
      unusable_ = "only root can make a program setuid root (the tests run as an ordinary account)";
      return;
    }
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
      unusable_ = "no_new_privs is set: a setuid program would not become root";
      return;
    }
    struct statvfs fs;
    if (tmp_.path().empty() || statvfs(tmp_.path().c_str(), &fs) != 0) {
      unusable_ = "no folder under /tmp";
      return;
    }
    if ((fs.f_flag & ST_NOSUID) != 0) {
      unusable_ = "/tmp is mounted nosuid";
      return;
    }
    const std::filesystem::path dir = tmp_.path();
    path_ = (dir / "unsignallable_tool").string();
    folder_ = dir / "files";
    std::error_code err;
    std::filesystem::copy_file(built, path_, err);
    if (err || chmod(dir.c_str(), 0755) != 0 || chown(path_.c_str(), 0, 0) != 0 ||
        chmod(path_.c_str(), 04755) != 0 || mkdir(folder_.c_str(), 0755) != 0 ||
        chown(folder_.c_str(), kNobody, kNobody) != 0)
      unusable_ = "cannot install " + built + " setuid root in " + dir.string();
  }
  ~SetuidRootTool() { endAll(); }
  SetuidRootTool(const SetuidRootTool&) = delete;
  SetuidRootTool& operator=(const SetuidRootTool&) = delete;

  // Why it cannot be used here; "" when it can.
  const std::string& unusable() const { return unusable_; }
  const std::string& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Kills (SIGKILL, as root) every copy that wrote its pid into a "*.pid"
  // file of folder() and still runs; true once all have ended, false when
  // one had not after 30 s.
  bool endAll() {
    bool all = true;
    std::error_code err;
    if (folder_.empty() || !std::filesystem::is_directory(folder_, err)) return true;
    for (const auto& e : std::filesystem::directory_iterator(folder_, err)) {
      if (e.path().extension() != ".pid") continue;
      const pid_t pid = pidIn(e.path());
      if (pid <= 0 || ended(pid) ||
          std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", err) != path_)
        continue;
      kill(pid, SIGKILL);
      all = testing_support::waitUntil([&] { return ended(pid); },
                                       std::chrono::milliseconds(30000)) &&
            all;
    }
    return all;
  }

 private:
  testing_support::TempDir tmp_;
  std::string unusable_;
  std::string path_;
  std::filesystem::path folder_;
};

// Starts `body` in `child` as kNobody (user and group, no other groups),
// its standard output captured; the child exits with 126 when it cannot
// drop to that account.
inline bool startAsNobody(testing_support::ChildProcess* child, const std::function<int()>& body) {
  testing_support::Launch how;
  how.capture_out = true;
  const pid_t parent = getpid();
  return child->start(
      [&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      return 126;
    // A change of user ids clears the signal that ends it with its parent.
    testing_support::endWithParent(parent);
    return body();
      },
      how);
}

}  // namespace standin
