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

// SIGPIPE is ignored: a reader of the log that went away makes a write
// fail (the log counts the lines), not end the service. SIGTERM, SIGINT and
// SIGHUP, unless ignored at start (nohup), are taken by a thread of their
// own, which writes the queued log lines (closeLog, at most
// kSignalFlushMillis) and then ends the process by that same signal. Call it
// before any other thread is started: every thread must inherit the mask
// that keeps these signals for that one thread.
void handleEndingSignals();

constexpr int kSignalFlushMillis = 1000;
