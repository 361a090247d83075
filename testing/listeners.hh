// Who listens on a TCP port of this machine: the sockets in LISTEN state on
// the port (IPv4 and IPv6) and whether a given process holds them. A test
// that starts a server on a port it picked uses this to be sure that it talks
// to that server, not to another process that took the port in between.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testing_support {

// Inodes of the sockets listening on TCP `port`, from /proc/net/tcp and tcp6.
inline std::set<unsigned long> listeningSockets(int port) {
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stol(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// Inodes of the sockets among the open descriptors of process `pid`
// ("self" for this one).
inline std::set<unsigned long> socketsOf(const std::string& pid) {
  std::set<unsigned long> out;
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  closedir(d);
  return out;
}

enum class PortOwner {
  kNobody,  // nothing listens on the port
  kChild,   // only the child listens there
  kOther,   // some other process listens there (perhaps beside the child)
};

// Who listens on `port`, as seen by the parent of `child`. A socket the
// parent holds itself is never the child's, though a child may hold it too
// for a moment after fork.
inline PortOwner portOwner(int port, pid_t child) {
  std::set<unsigned long> listening = listeningSockets(port);
  if (listening.empty()) return PortOwner::kNobody;
  std::set<unsigned long> mine = socketsOf("self");
  std::set<unsigned long> its = socketsOf(std::to_string(child));
  for (unsigned long inode : listening)
    if (!its.count(inode) || mine.count(inode)) return PortOwner::kOther;
  return PortOwner::kChild;
}

}  // namespace testing_support
