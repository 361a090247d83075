// Helpers for tests that need a second process (the other end of a buffer or
// a shared-memory block): run a body in a child, collect its exit code, wait
// for something to happen.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace testing_support {

// Runs `body` in a child process; the child's exit code is its result.
inline pid_t spawn(const std::function<int()>& body) {
  fflush(nullptr);  // nothing buffered may be written twice
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit code, 128 + the signal that ended it, or -1.
inline int join(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls until `f` gives nonzero (and returns that) or about ten seconds have
// passed (and returns 0).
inline int poll(const std::function<int()>& f) {
  for (int i = 0; i < 100000; ++i) {
    if (int r = f()) return r;
    usleep(100);
  }
  return 0;
}

}  // namespace testing_support
