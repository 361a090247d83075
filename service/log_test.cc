// The log writer, as the service runs it: started once for the process, on a
// pipe read by a collector thread that also passes everything on to the
// real standard output (so the test framework's own lines still show). The
// program also runs as a child of itself ("--log-child") to show how a
// process with a log ends.
#include "service/log.hh"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/process.hh"
#include "testing/child_process.hh"
#include "testing/temp_dir.hh"
#include "testing/wait.hh"

namespace {

int g_logFd = -1;      // the descriptor the writer writes to
int g_collectFd = -1;  // the pipe's end the collector reads
std::mutex g_mutex;
std::string g_collected;  // guarded by g_mutex
bool g_stall = false;     // the collector stops reading while set (guarded by g_mutex)

// Reads and keeps under g_mutex: whoever finds the pipe empty while
// holding it has everything written so far in g_collected.
void collect(int from, int to) {
  char buf[65536];
  for (;;) {
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_stall) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return;
    g_collected.append(buf, static_cast<size_t>(n));
    if (write(to, buf, static_cast<size_t>(n)) < 0) {
    }
  }
}

// The collected lines that start with `prefix`, once everything logged so
// far has been written and read.
std::vector<std::string> linesWith(const std::string& prefix) {
  flushLog();
  std::unique_lock<std::mutex> lock(g_mutex, std::defer_lock);
  const bool drained = testing_support::waitUntil(
      [&] {
    lock.lock();
    int unread = 0;
    if (ioctl(g_collectFd, FIONREAD, &unread) == 0 && unread == 0) return true;
    lock.unlock();
    return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  if (!drained) {
    ADD_FAILURE() << "waited 30 s for the collector to read what was logged";
    lock.lock();
  }
  std::vector<std::string> out;
  std::istringstream in(g_collected);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

TEST(LogTest, ConcurrentLinesArriveWholeOnceAndInEachThreadsOrder) {
  constexpr int kThreads = 15, kLines = 4000;
  const std::string tail(150, 'x');  // some lines span two slots
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logLine("conc " + std::to_string(t) + " " + std::to_string(i) +
                (i % 7 == 0 ? " " + tail : ""));
        // At most 250 lines of each thread wait in the queue: it never
        // fills, so no line is dropped however slowly the writer runs.
        if (i % 250 == 249) flushLog();
      }
    });
  for (std::thread& t : threads) t.join();

  std::map<int, int> next;  // thread -> next line number expected
  size_t count = 0;
  for (const std::string& line : linesWith("conc ")) {
    std::istringstream in(line.substr(5));
    int t = -1, i = -1;
    std::string rest;
    in >> t >> i;
    std::getline(in, rest);
    ASSERT_EQ(i, next[t]) << line;
    ASSERT_EQ(rest, i % 7 == 0 ? " " + tail : "") << line;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LogTest, LongLinesAndStdioOutputKeepTheirPlace) {
  const std::string longLine = "long " + std::string(3000, 'y');
  logLine("order 1");
  std::printf("order 2 from printf %d\n", 7);
  logLine(longLine);
  std::fputs("order 3 from fputs\n", stdout);
  logLine("order 4");
  EXPECT_EQ(linesWith("order "), (std::vector<std::string>{"order 1", "order 2 from printf 7",
                                                           "order 3 from fputs", "order 4"}));
  EXPECT_EQ(linesWith("long "), std::vector<std::string>{longLine});
}

void setStall(bool stall) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stall = stall;
}

bool stalled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stall;
}

TEST(LogTest, AStalledReaderHoldsUpNoCaller) {
  // Far more than the queue and the pipe hold while nobody reads: first one
  // thread's numbered lines, then workers logging an E-stop each.
  constexpr int kLines = 40000, kWorkers = 15, kEstops = 1000;
  setStall(true);
  std::atomic<bool> done{false};
  std::thread release([&] {
    // Only a safety net: the callers are to be done long before.
    testing_support::waitUntil([&] { return done.load(); }, std::chrono::seconds(60));
    setStall(false);
  });
  for (int i = 0; i < kLines; ++i) logLine("stall " + std::to_string(i));
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < kEstops; ++i)
        logLine("estop " + std::to_string(t) + " " + std::to_string(i));
    });
  for (std::thread& w : workers) w.join();
  const bool returnedWhileStalled = stalled();
  done = true;
  release.join();
  EXPECT_TRUE(returnedWhileStalled) << "the callers waited for the log's reader";

  // Once the reader reads again: every line whole and in its place, and
  // what is missing reported where it is missing.
  const std::regex report("log: ([0-9]+) lines? dropped");
  long kept = 0, reported = 0;
  size_t reports = 0;
  int lastStall = -1;
  long gapBeforeNext = 0;  // reported since the last "stall" line
  std::map<int, int> lastEstop;
  for (const std::string& line : linesWith("")) {
    std::smatch m;
    if (std::regex_match(line, m, report)) {
      EXPECT_GT(std::stol(m[1]), 0) << line;
      ++reports;
      reported += std::stol(m[1]);
      gapBeforeNext += std::stol(m[1]);
    } else if (line.rfind("stall ", 0) == 0) {
      const int i = std::stoi(line.substr(6));
      ASSERT_EQ(line, "stall " + std::to_string(i));
      ASSERT_EQ(i - lastStall - 1, gapBeforeNext) << line;
      lastStall = i;
      gapBeforeNext = 0;
      ++kept;
    } else if (line.rfind("estop ", 0) == 0) {
      std::istringstream in(line.substr(6));
      int t = -1, i = -1;
      ASSERT_TRUE(in >> t >> i) << line;
      ASSERT_EQ(line, "estop " + std::to_string(t) + " " + std::to_string(i));
      auto last = lastEstop.emplace(t, -1).first;
      ASSERT_GT(i, last->second) << line;
      last->second = i;
      ++kept;
    } else {
      ASSERT_EQ(line.find("stall"), std::string::npos) << line;
      ASSERT_EQ(line.find("estop"), std::string::npos) << line;
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_EQ(kept + reported, kLines + kWorkers * kEstops);

  // Lines are kept again, with nothing more to report.
  logLine("after the stall");
  EXPECT_EQ(linesWith("after the stall"), std::vector<std::string>{"after the stall"});
  EXPECT_EQ(linesWith("log: ").size(), reports);
}

// A write that fails (here ENOSPC) drops its lines, counted like a full
// queue's: the report stands before the first line written again.
TEST(LogTest, LinesWhoseWriteFailedAreReportedOnceWritesGetThrough) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  constexpr long kLost = 50;
  flushLog();
  const size_t before = linesWith("").size();
  const int pipe_end = dup(g_logFd);
  ASSERT_GE(pipe_end, 0);
  ASSERT_EQ(dup2(full, g_logFd), g_logFd);
  for (long i = 0; i < kLost; ++i) logLine("lost " + std::to_string(i));
  flushLog();
  // The writer retries the report meanwhile: each failed try counts again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(dup2(pipe_end, g_logFd), g_logFd);
  close(pipe_end);
  close(full);
  logLine("written again");

  std::vector<std::string> lines = linesWith("");
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  const std::regex report("log: ([0-9]+) lines? dropped");
  long reported = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("lost ", 0), 0u) << line;
    std::smatch m;
    if (std::regex_match(line, m, report)) reported += std::stol(m[1]);
  }
  EXPECT_EQ(reported, kLost);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "written again");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], report)) << lines[lines.size() - 2];
}

// Checks that `lines` are the numbered lines `text(0)`, `text(1)`... in
// order, each whole, with every gap reported by the report that stands
// right where it is; the lines kept and reported add up to `logged`.
// `*reported`: the lines reported.
void expectNumberedWithGapsReported(const std::vector<std::string>& lines,
                                    const std::function<std::string(int)>& text, int logged,
                                    long* reported) {
  const std::regex report("log: ([0-9]+) lines? dropped");
  long kept = 0;
  *reported = 0;
  int next = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, report)) {
      *reported += std::stol(m[1]);
      next += static_cast<int>(std::stol(m[1]));
      continue;
    }
    ASSERT_EQ(line, text(next)) << "a line cut or glued, or a report away from its gap";
    ++next;
    ++kept;
  }
  EXPECT_EQ(kept + *reported, logged);
}

// Standard output left non-blocking by the launcher (some supervisors and
// Node.js do that), its reader lagging: the writer waits for room instead
// of counting EAGAIN as a failure, and never leaves a line cut. A reader
// that stops for longer than the writer waits loses lines, and their
// report stands right after the last line written before them, ahead of
// the lines that were queued meanwhile.
TEST(LogTest, ANonBlockingOutputWhoseReaderLagsGetsWholeLines) {
  constexpr int kMaxLines = 1000000;  // a bound only: the pipe fills long before
  struct Case {
    const char* what;
    std::chrono::milliseconds stall;  // how long the reader stops once the pipe is full
  };
  // The writer waits 5 s for room.
  const Case cases[] = {{"reader lags", std::chrono::milliseconds(0)},
                        {"reader stops past the bound", std::chrono::milliseconds(8000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    flushLog();
    const size_t before = linesWith("").size();
    const int flags = fcntl(g_logFd, F_GETFL);
    ASSERT_EQ(fcntl(g_logFd, F_SETFL, flags | O_NONBLOCK), 0);
    setStall(true);
    auto text = [](int i) { return "nb " + std::to_string(i) + " " + std::string(i % 37, 'n'); };
    // Lines until the pipe is full: every one of its pages taken, so the
    // writer meets EAGAIN (a write of up to PIPE_BUF bytes that does not
    // fit the last page is refused whole). How many lines that takes
    // depends on how the writer batches them, and so on its speed: they are
    // logged until then, not counted out.
    int logged = 0;
    const bool full = testing_support::waitUntil(
        [&] {
      for (int k = 0; k < 100 && logged < kMaxLines; ++k) logLine(text(logged++));
      pollfd p{g_logFd, POLLOUT, 0};
      return poll(&p, 1, 0) == 0;
        },
        std::chrono::seconds(60));
    // More while it is full, which the writer waits to write; then the
    // reader resumes.
    for (int k = 0; k < 1000; ++k) logLine(text(logged++));
    const auto resume = std::chrono::steady_clock::now() + c.stall;
    while (std::chrono::steady_clock::now() < resume) {
      logLine(text(logged++));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setStall(false);
    std::vector<std::string> lines = linesWith("");
    fcntl(g_logFd, F_SETFL, flags);
    ASSERT_TRUE(full) << "the pipe never filled";
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    long reported = 0;
    expectNumberedWithGapsReported(lines, text, logged, &reported);
    if (c.stall.count() > 0) {
      EXPECT_GT(reported, 0) << "the writer never gave up waiting";
    }
  }
}

// Runs this program as "--log-child MODE LINES" with its standard output on
// a pipe; the parent reads the pipe only when `reading`.
bool startChild(testing_support::ChildProcess* child, const char* mode, int lines) {
  testing_support::Launch how;
  how.capture_out = true;
  return child->run({"/proc/self/exe", "--log-child", mode, std::to_string(lines)}, how);
}

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(LogTest, TheQueueIsWrittenAtTheEndButAStalledReaderHoldsItUpOnlySo) {
  struct Case {
    const char* mode;  // the child returns from main, or throws
    bool reading;
    int lines;  // fewer than the queue holds when reading; far more when not
  };
  const Case cases[] = {
      {"return", true, 2000},
      {"throw", true, 2000},
      {"return", false, 40000},
      {"throw", false, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.reading ? ", reading" : ", stalled reader"));
    testing_support::ChildProcess child;
    ASSERT_TRUE(startChild(&child, c.mode, c.lines));
    std::string out;
    if (c.reading) out = readAll(child.outputFd());
    // Generous: a stalled reader holds the end up by the bounded flush only.
    const bool ended = child.endWithin(std::chrono::seconds(60));
    const int status = child.status();
    if (!c.reading) {
      fcntl(child.outputFd(), F_SETFL, O_NONBLOCK);
      out = readAll(child.outputFd());
    }
    child.closeOutput();
    ASSERT_TRUE(ended) << "the child did not end";
    if (std::strcmp(c.mode, "throw") == 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The lines from the first on, in order: all of them when read. A
    // stalled pipe filled up in the middle of a write, which the end cut.
    if (!c.reading) out.erase(out.rfind('\n') + 1);
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) ASSERT_EQ(line, "end " + std::to_string(n));
    if (c.reading) EXPECT_EQ(n, c.lines);
    else EXPECT_GT(n, 0);
  }
}

// A write that stops part-way (a file-size limit, a full disk): the cut
// line is finished before anything else is written, and the report of the
// lines lost meanwhile stands on a line of its own.
TEST(LogTest, ALineCutByAFailedWriteIsFinishedFirst) {
  testing_support::TempDir dir("log_test");
  ASSERT_FALSE(dir.path().empty());
  testing_support::ChildProcess child;
  testing_support::Launch how;
  how.out_file = dir.path() + "/log";
  constexpr int kLines = 600;  // half of them while the limit holds
  ASSERT_TRUE(child.run({"/proc/self/exe", "--log-child", "limit", std::to_string(kLines)}, how));
  ASSERT_TRUE(child.endWithin(std::chrono::seconds(60))) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) << child.status();
  std::ifstream in(how.out_file);
  const std::regex report("log: ([0-9]+) lines? dropped");
  long kept = 0, reported = 0;
  int next = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, report)) {
      reported += std::stol(m[1]);
      next += static_cast<int>(std::stol(m[1]));
      continue;
    }
    ASSERT_EQ(line, "end " + std::to_string(next)) << "a line cut or glued";
    ++next;
    ++kept;
  }
  EXPECT_GT(reported, 0) << "no write failed";
  EXPECT_EQ(kept + reported, kLines);
}

// A signal ends the process while the queue is full and its reader
// stalled; the reader resumes a little later, within the bound of the end:
// the log ends on the report of every line dropped, none lost unreported.
TEST(LogTest, TheEndBySignalWritesTheDueReportLast) {
  testing_support::TempDir dir("log_test");
  ASSERT_FALSE(dir.path().empty());
  testing_support::ChildProcess child;
  testing_support::Launch how;
  how.capture_out = true;
  how.err_file = dir.path() + "/err";
  // Far more than the queue and a pipe hold.
  constexpr int kLines = 100000;
  ASSERT_TRUE(child.run({"/proc/self/exe", "--log-child", "signal", std::to_string(kLines)}, how));
  // The child says on standard error when it has logged its lines and
  // signals itself; the reader stays stalled until then and a little more.
  const bool logged = testing_support::waitUntil(
      [&] {
    std::ifstream in(how.err_file);
    std::string said;
    return std::getline(in, said) && said == "logged";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string out = child.readOutput(std::chrono::seconds(60));
  ASSERT_TRUE(logged) << "the child never logged its lines";
  ASSERT_TRUE(child.endWithin(std::chrono::seconds(60))) << "the child did not end";
  EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGTERM) << child.status();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // Lines at the end were dropped, unless the writer started so late that
  // the queue filled with the first lines and had room again for the last
  // (then their report stands ahead of them): either way the log does not
  // end on a line before the last one logged.
  if (lines.back() != "end " + std::to_string(kLines - 1)) {
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("log: [0-9]+ lines? dropped")))
        << lines.back();
  }
  long reported = 0;
  expectNumberedWithGapsReported(
      lines, [](int i) { return "end " + std::to_string(i); }, kLines, &reported);
  EXPECT_GT(reported, 0);
}

}  // namespace

// The child of TheQueueIsWrittenAtTheEnd...: logs `lines` lines on its
// standard output and then returns from main or throws. "limit": its
// standard output is a file that may not grow past kLimitBytes, which cuts
// a line, until half of the lines are written; then the limit is lifted.
// "signal": set up as the service, it says "logged" on standard error once
// it has logged its lines and then ends by SIGTERM, sent to itself.
int logChild(const std::string& mode, int lines) {
  if (mode == "signal") {
    handleEndingSignals();
    startLogWriter(STDOUT_FILENO);
    for (int i = 0; i < lines; ++i) logLine("end " + std::to_string(i));
    const char said[] = "logged\n";
    if (write(STDERR_FILENO, said, sizeof said - 1) < 0) return 1;
    kill(getpid(), SIGTERM);
    for (;;) pause();
  }
  if (mode == "limit") {
    constexpr rlim_t kLimitBytes = 1000;  // in the middle of line "end 138"
    setSignalDispositions();
    rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
    const rlimit lifted = lim;
    lim.rlim_cur = kLimitBytes;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
    startLogWriter(STDOUT_FILENO);
    for (int i = 0; i < lines / 2; ++i) logLine("end " + std::to_string(i));
    flushLog();  // every one of them tried
    if (setrlimit(RLIMIT_FSIZE, &lifted) != 0) return 1;
    for (int i = lines / 2; i < lines; ++i) logLine("end " + std::to_string(i));
    return 0;
  }
  startLogWriter(STDOUT_FILENO);
  for (int i = 0; i < lines; ++i) logLine("end " + std::to_string(i));
  if (mode == "throw") throw std::runtime_error("thrown at the end");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--log-child") == 0)
    return logChild(argv[2], std::atoi(argv[3]));
  int fds[2];
  if (pipe(fds) != 0) return 1;
  int realStdout = dup(1);
  g_collectFd = fds[0];
  std::thread(collect, fds[0], realStdout).detach();
  g_logFd = fds[1];
  startLogWriter(fds[1]);
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  linesWith("");  // passes the framework's last lines on
  return result;
}
