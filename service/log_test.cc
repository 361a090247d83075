// The log writer, as the service runs it: started once for the process, on a
// pipe read by a collector thread that also passes everything on to the
// real standard output (so the test framework's own lines still show).
#include "service/log.hh"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::mutex g_mutex;
std::string g_collected;  // guarded by g_mutex
bool g_stall = false;     // the collector stops reading while set (guarded by g_mutex)

void collect(int from, int to) {
  char buf[65536];
  for (;;) {
    for (;;) {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_stall) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_collected.append(buf, static_cast<size_t>(n));
    if (write(to, buf, static_cast<size_t>(n)) < 0) {
    }
  }
}

// The collected lines that start with `prefix`, once everything logged so
// far has been written and read.
std::vector<std::string> linesWith(const std::string& prefix) {
  flushLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the collector's last read
  std::lock_guard<std::mutex> lock(g_mutex);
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
      for (int i = 0; i < kLines; ++i)
        logLine("conc " + std::to_string(t) + " " + std::to_string(i) + (i % 7 == 0 ? " " + tail : ""));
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

TEST(LogTest, AReaderThatStopsReadingLosesNothing) {
  // Far more than the queue holds while nobody reads: callers wait for room.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stall = true;
  }
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stall = false;
  });
  constexpr int kLines = 40000;
  for (int i = 0; i < kLines; ++i) logLine("stall " + std::to_string(i));
  release.join();
  std::vector<std::string> lines = linesWith("stall ");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], "stall " + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  int realStdout = dup(1);
  std::thread(collect, fds[0], realStdout).detach();
  startLogWriter(fds[1]);
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  linesWith("");  // passes the framework's last lines on
  return result;
}
