// The service's log: whole lines on standard output.
//
// Until startLogWriter() a line is written at once through stdio. The
// program starts the writer at start-up: from then on a line is appended to
// a queue in memory and one writer thread writes whatever has queued up with
// a single write(2), so 15 workers logging a command each never wait for the
// file or for one another's system calls. Standard output's stdio stream is
// routed into the same queue, so the NML library's diagnostics and printf
// output keep their order with the log lines and are never split by them.
// The queue is bounded, and no caller ever waits for it: while it is full (a
// reader that stopped reading) lines are dropped and counted, and once there
// is room again the line "log: N lines dropped" stands where they are missing.
// Lines whose write failed (a reader that went away, a full disk, an I/O
// error) are dropped and counted the same way, and reported once a write
// gets through again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Writes `text` and a line break as one line.
void logLine(std::string_view text);

// Where a part of the service that works for an operation (SDO access, the
// circle check) hands the lines it adds to the operation's log lines; the
// handler passes logLine.
using LineSink = void (*)(std::string_view line);

// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Starts the writer thread on file descriptor `fd` and routes `stdout`
// through it; queued lines are written at exit and before an uncaught
// exception ends the process. Once per process; later calls do nothing.
void startLogWriter(int fd = 1);

// Waits until every line queued so far has been written (or `fd` failed),
// at most 5 s. Runs at exit, so a service that returns from main loses no
// line, and a reader that stopped reading holds up the exit only that long.
void flushLog();

// For a process that is about to end by a signal: from now on a thread that
// logs a line waits there for ever, so that nothing it does after its line
// (a command sent to the controller) can happen without that line being
// written. Then waits until every line queued before has been written, at
// most `bound`.
void closeLog(std::chrono::milliseconds bound);

// For the thread that called closeLog, when it has something to say before
// the process ends: queues `text` as a line (this caller does not wait for
// the end) and waits until it is written, at most `bound`.
void logLastLine(std::string_view text, std::chrono::milliseconds bound);
