// What the service's process sets up before anything else: the world a
// daemon starts in is not always the one a terminal gives it.
#pragma once

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed (some
// launchers start a daemon so). Otherwise the first file or shared-memory
// segment the service opens would get that number, and the log or a
// library's message on standard error would be written into it. Ends the
// process with status 1 when /dev/null cannot be opened. Call it first in
// main, before anything opens a file.
void openStandardDescriptors();

// Sets the dispositions the service relies on, whatever its launcher left:
// SIGPIPE and SIGXFSZ ignored, so that a reader of the log that went away or
// a file-size limit (ulimit -f, LimitFSIZE=) makes a write fail (EPIPE,
// EFBIG: the log counts the lines, a result file fails as on a full disk)
// instead of ending the service; SIGCHLD at its default, since an ignored
// one (which survives exec) has the kernel reap the SDO tool before the
// service can wait for it and end what it left behind. Call it before any
// child is started.
void setSignalDispositions();

// Sets the dispositions above. SIGTERM, SIGINT and SIGHUP, unless ignored at
// start (nohup), are taken by a thread of their own, which ends a running
// SDO tool's process group (SIGTERM, then SIGKILL to what is left once the
// log is written), writes the queued log lines (closeLog, at most
// kSignalFlushMillis), removes the password file a tool run through sudo
// may have left, and then ends the process by that same signal. What of the
// tool's group it may not signal (the tool run as root through sudo by a
// service that is not root) it cannot end: a log line says so, the last
// one it writes itself (waiting at most kSignalLastLineMillis more for it). Call it before any
// other thread is started: every thread must inherit the mask that keeps
// these signals for that one thread.
void handleEndingSignals();

constexpr int kSignalFlushMillis = 1000;
constexpr int kSignalLastLineMillis = 100;
