#include "sim/control.hh"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.hh"

ControlServer::~ControlServer() {
  for (Client& c : clients_) close(c.fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
}

namespace {

// Whether a process listens on the Unix socket at `addr`: true (*live set)
// when the probe settles it, false (*why set) when it cannot tell. Never
// blocks: a listener whose backlog is full (one stalled, not accepting)
// gives EAGAIN, and that one is live too. Called only on a path that lstat
// found to be a socket: connect would follow a symlink to what it names.
bool probeListener(const sockaddr_un& addr, bool* live, std::string* why) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int error = r == 0 ? 0 : errno;
  close(fd);
  if (r == 0 || error == EAGAIN || error == EINPROGRESS) {
    *live = true;
    return true;
  }
  if (error == ECONNREFUSED || error == ENOENT) {  // left by a process that ended, or gone
    *live = false;
    return true;
  }
  *why = std::string("cannot tell whether a process serves it: ") + std::strerror(error);
  return false;
}

// Clears the path of `addr`, where bind found a file, when that is a socket
// on which nobody listens (one left by a simulator that has ended): true
// when the path is free now; else false, and *why, worded to follow the
// path, says why not. Anything else there stays: a live process's socket,
// and any file that is not a socket, a symlink included (even to a stale
// socket: removing the link would remove a file the simulator did not
// make). The path is looked at again just before the unlink, and only the
// socket probed goes: a file another process put there meanwhile stays,
// unless it came between that look and the unlink (no call unlinks a path
// only if it is a given inode).
bool clearStaleSocket(const sockaddr_un& addr, std::string* why) {
  const char* path = addr.sun_path;
  const std::string own_path = "; give this simulator a control path of its own";
  auto refuse = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  auto failed = [&](const char* what) {
    return refuse(std::string(": ") + what + std::strerror(errno));
  };
  struct stat probed;
  if (lstat(path, &probed) != 0) return errno == ENOENT || failed("");  // gone since the bind
  if (!S_ISSOCK(probed.st_mode)) return refuse(" is not a socket" + own_path);
  bool live = false;
  std::string reason;
  if (!probeListener(addr, &live, &reason)) return refuse(": " + reason);
  if (live) return refuse(" is served by a live process" + own_path);
  struct stat now;
  if (lstat(path, &now) != 0) return errno == ENOENT || failed("");
  if (!S_ISSOCK(now.st_mode)) return refuse(" is not a socket" + own_path);
  if (now.st_dev != probed.st_dev || now.st_ino != probed.st_ino) {
    return refuse(" was replaced by another process meanwhile" + own_path);
  }
  if (unlink(path) != 0 && errno != ENOENT) return failed("cannot replace the file there: ");
  return true;
}

}  // namespace

bool ControlServer::listen(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    *why = "control socket path empty or too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& reason) {
    *why = "control socket " + path + reason;
    close(fd);
    return false;
  };
  auto bound = [&] { return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0; };
  // Bind first and replace the file only when it is a socket on which
  // nobody listens: a live simulator's socket is never taken, and no other
  // file is ever removed. Two starting at once on one stale path can still
  // both replace it, but only when one's unlink and bind fall between the
  // other's second look at the path and its unlink (see clearStaleSocket).
  if (!bound()) {
    if (errno != EADDRINUSE) return fail(std::string(": ") + std::strerror(errno));
    std::string reason;
    if (!clearStaleSocket(addr, &reason)) return fail(reason);
    if (!bound()) return fail(std::string(": ") + std::strerror(errno));
  }
  if (::listen(fd, 8) != 0) {
    int error = errno;
    unlink(path.c_str());  // ours: bound just now
    return fail(std::string(": ") + std::strerror(error));
  }
  listen_fd_ = fd;
  path_ = path;
  return true;
}

void ControlServer::accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_.push_back(Client{fd, std::string()});
  }
}

bool ControlServer::serveClient(Client* client, const Handler& handler) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(client->fd, buf, sizeof(buf), 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    client->pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = client->pending.find('\n')) != std::string::npos) {
      std::string line = client->pending.substr(0, nl);
      client->pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = handler(line) + "\n";
      // Replies are short; the client reads each before its next line, so a
      // blocking send here cannot stall on a full socket for long.
      int flags = fcntl(client->fd, F_GETFL);
      fcntl(client->fd, F_SETFL, flags & ~O_NONBLOCK);
      bool sent = send(client->fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(reply.size());
      fcntl(client->fd, F_SETFL, flags);
      if (!sent) return false;
    }
    if (client->pending.size() > 65536) return false;  // not a line protocol
  }
}

void ControlServer::serveUntil(long long deadline_ns, const Handler& handler) {
  for (;;) {
    long long left = deadline_ns - monotonicNs();
    if (left <= 0) return;
    timespec ts{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
    if (listen_fd_ < 0) {
      nanosleep(&ts, nullptr);
      continue;
    }
    std::vector<pollfd> fds;
    fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) accept();
    for (size_t i = clients_.size(); i-- > 0;) {
      if (i + 1 >= fds.size() || fds[i + 1].revents == 0) continue;
      if (!serveClient(&clients_[i], handler)) {
        close(clients_[i].fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
      }
    }
  }
}
