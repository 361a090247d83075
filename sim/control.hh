// The simulator's control socket: a Unix-domain stream socket on which test
// programs send one-line commands and get one reply line each. It is served
// from the simulator's own cycle loop (no thread), so a handler may touch
// the simulator's state without a lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

class ControlServer {
 public:
  // Answers one command line (without its newline); the result is sent back
  // followed by a newline.
  using Handler = std::function<std::string(const std::string& line)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `path`, replacing a socket file there on which nobody
  // listens (that of a simulator that has ended). false (and *why set) when
  // a live process serves `path` (its socket is left alone), when `path`
  // names anything but a socket (a regular file, FIFO, directory, or a
  // symlink, even to a socket: all left alone), or the socket cannot be
  // made. Nothing but such a stale socket file is ever removed.
  bool listen(const std::string& path, std::string* why);

  // Serves connections and complete lines until `deadline_ns` (a
  // CLOCK_MONOTONIC time in nanoseconds) has passed; returns at once if it
  // already has. Without a socket it only sleeps.
  void serveUntil(long long deadline_ns, const Handler& handler);

 private:
  struct Client {
    int fd;
    std::string pending;  // bytes received after the last complete line
  };
  void accept();
  bool serveClient(Client* client, const Handler& handler);  // false: closed

  int listen_fd_ = -1;
  std::string path_;
  std::vector<Client> clients_;
};
