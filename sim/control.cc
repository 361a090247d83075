#include "sim/control.hh"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
  unlink(path.c_str());  // a socket file left by an earlier run
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    *why = "control socket " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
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
