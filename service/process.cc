#include "service/process.hh"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.hh"
#include "service/log.hh"
#include "service/tool_run.hh"

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, as those below it are open.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) _exit(1);  // nowhere to say why: standard error may be the one closed
  }
}

void setSignalDispositions() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

void handleEndingSignals() {
  setSignalDispositions();
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    // A blocked signal is queued even when ignored: one ignored at start
    // stays out of the set, and so ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&ending, sig);
  }
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    int sig = 0;
    while (sigwait(&ending, &sig) != 0) {
    }
    const long long deadline = monotonicNs() + kSignalFlushMillis * 1000000LL;
    // The SDO tool first, as its time-out does: SIGTERM, which sudo passes
    // on, while the log is written; SIGKILL to what is left at the end, and
    // the password file of a run through sudo removed before the process
    // ends. What of it this process may not signal (run as root through
    // sudo) stays running: a line says so before the process ends.
    stopRunningTool();
    closeLog(std::chrono::milliseconds(kSignalFlushMillis));
    std::string unended;
    if (!endRunningTool(deadline, &unended))
      logLastLine(unended, std::chrono::milliseconds(kSignalLastLineMillis));
    // The signal's default action ends the process, as it would have
    // without this thread: the same wait status for whoever started it.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached
  }).detach();
}
