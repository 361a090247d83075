// Helpers for tests that need a second process (the other end of a buffer or
// a shared-memory block): run a body in a child, collect its exit code, wait
// for something to happen; and the call every forked helper process makes
// so that it never outlives the process that started it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace testing_support {

// Called first in a child just forked by `parent` (its getpid() before the
// fork): the child gets SIGKILL when the parent dies, however it dies
// (SIGKILL included), so no simulator, service or server is left holding
// ports and segments. A parent that died before the call sends nothing:
// the child then leaves at once. The signal comes when the thread that
// forked ends, so fork from a thread that outlives the child.
inline void endWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
}

// Runs `body` in a child process, which ends with this one; the child's
// exit code is its result.
inline pid_t spawn(const std::function<int()>& body) {
  fflush(nullptr);  // nothing buffered may be written twice
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    endWithParent(parent);
    _exit(body());
  }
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

// Like join, but waits only as long as poll does: a child still running
// then is killed and -2 returned. For calls that must not block for ever.
inline int joinWithin(pid_t pid) {
  int status = 0;
  if (!poll([&] { return waitpid(pid, &status, WNOHANG) == pid ? 1 : 0; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_support
