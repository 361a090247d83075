#!/usr/bin/python3
"""A clean signal state for test harnesses and what they start.

A runner started as a background job or by nohup hands down SIGINT, SIGQUIT
or SIGHUP ignored, and an ignored disposition and a blocked signal survive
exec: a service a test starts would then live through the signal that is
to end it. Python itself ignores SIGPIPE and SIGXFSZ and handles SIGINT;
exec resets a handled signal, and subprocess (restore_signals, on by
default) resets those two in each child.

As a module: clean_signals() at a harness's start, from its main thread.
As a program: clean_signals.py PROGRAM [ARG...] runs PROGRAM with every one
of these signals at its default action and none blocked (for shell
scripts, which cannot undo a disposition ignored when they started).
"""
import os
import signal
import sys

# Those tests send, and those whose action programs rely on.
DEFAULT = (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGCHLD, signal.SIGALRM,
           signal.SIGUSR1, signal.SIGUSR2)


def clean_signals():
    """Unblocks every signal and gives those above their default action;
    SIGINT, when ignored, Python's own handler (children get the default)."""
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
    for sig in DEFAULT:
        signal.signal(sig, signal.SIG_DFL)
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


USAGE = """usage: clean_signals.py PROGRAM [ARG...]
Runs PROGRAM with SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD,
SIGXFSZ, SIGALRM, SIGUSR1 and SIGUSR2 at their default actions and no
signal blocked, whatever this was started with.
  -h, --help   this text"""


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if not argv or argv[0].startswith("-"):
        print(USAGE, file=sys.stderr)
        return 2
    clean_signals()
    for sig in (signal.SIGINT, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        print("clean_signals.py: cannot run %s: %s" % (argv[0], e.strerror), file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
