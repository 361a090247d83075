// Running a program as root with a deadline: the program itself, or through
// `sudo -A`, whose askpass helper (engine-sdo-askpass, beside the program)
// hands sudo the password only when it asks. The program runs in a session
// and process group of its own, without the service's terminal, with
// standard input /dev/null and each of its two outputs on a pipe of its
// own: nothing it prints reaches the service's own streams. When it ends,
// whatever it left in its group is ended too, and a run that takes longer
// than its deadline is stopped (SIGTERM, which sudo passes on, then
// SIGKILL), as far as this process may signal them (see runTool). One run
// at a time: runTool waits for the run before it.
#pragma once

#include <string>
#include <vector>

// What to run and how.
struct ToolCall {
  std::vector<std::string> argv;  // the program and its arguments
  bool via_sudo = false;          // through sudo -A -k -p `sudo_prompt` --
  std::string sudo_prompt;
  std::string password;  // for sudo, if it asks; one line, under 4096 bytes
  double timeout = 30;   // seconds; more than the clock can count to: none
};

// What the program printed on one of its outputs: the first kToolOutputKept
// bytes, and how many more it printed.
constexpr size_t kToolOutputKept = 1 << 20;
struct ToolOutput {
  std::string kept;
  unsigned long long discarded = 0;
};

// How the program (through sudo: sudo, which ends as the program did) ended.
enum class ToolEnd {
  Exited,     // by itself, with exit status `code`
  Signalled,  // by signal `code`
  TimedOut,   // still running at the deadline: stopped
  Unknown,    // reaped by someone else (SIGCHLD ignored): not learned
};

struct ToolResult {
  ToolEnd end = ToolEnd::Unknown;
  int code = 0;
  ToolOutput out, err;  // standard output, error output
  // When a signal meant to end part of the run's process group could not
  // reach it (EPERM: a program run as root through sudo by a service that
  // is not root), the line that says so, e.g. "Tollant: cannot end process
  // group 1234: Operation not permitted"; "" when it could.
  std::string unended;
};

// Runs `call` and waits for it, at most its timeout (and then up to about
// two seconds more to stop it). false, with the reason in `why`, when it
// was not started: a password sudo cannot take, no pipe or password file,
// no such program, or a process that is ending (stopRunningTool). Any
// thread may call it.
//
// What this process may not signal it cannot end: run through sudo by an
// account that is not root, the program runs as root, and the signals reach
// sudo only, which passes SIGTERM on. A program that ignores SIGTERM, and
// what it leaves in its group, then go on running; `unended` (or
// endRunningTool) says so once per run. A program that this process may not
// signal itself (setuid root) is not waited for past the time-out's
// SIGKILL: it goes on running, and once it ends it is reaped within about
// 0.1 s by a thread that runs while such a leader is left (and by the next
// runTool), so it does not stay a zombie. Nothing waits on any other child
// of this process.
bool runTool(const ToolCall& call, ToolResult* result, std::string* why);

// The end of the service, from the thread that ends it: stopRunningTool()
// keeps any program from starting from now on and sends SIGTERM to the
// running one's group (sudo passes it on); true when one runs. Later,
// endRunningTool() waits until that group is gone, but not past
// `deadline_ns` (base/clock.hh's monotonicNs), kills what is left, and
// removes the password file of a run through sudo and its folder, which
// the run itself may not live to remove. It returns false, with a line such
// as "Tollant: cannot end process group 1234: Operation not permitted" in
// `why`, when part of the run's group could not be ended and no runTool has
// said so.
bool stopRunningTool();
bool endRunningTool(long long deadline_ns, std::string* why);
