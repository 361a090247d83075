#include "base/fd_io.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A pipe whose ends close with it.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // Everything until the write end is closed.
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

// Bytes that differ from place to place, so that a lost or repeated piece
// shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

extern "C" void onSignal(int) {}

// A text larger than the pipe holds arrives whole, in order, through the
// short writes a pipe makes, also when signals without SA_RESTART keep
// interrupting the blocked writer.
TEST(WriteAllTest, WritesEverythingThroughShortWritesAndInterruptions) {
  struct sigaction action {
  }, old{};
  action.sa_handler = onSignal;  // no SA_RESTART: write(2) fails with EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "plain");
    const std::string text = pattern(4 << 20);
    Pipe p;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
      ok = writeAll(p.fds[1], text);
      p.closeWrite();
      done = true;
    });
    if (interrupted) {
      // The pipe is full long before the text is written: the writer is
      // blocked in write(2) when most of these come.
      pthread_t id = writer.native_handle();
      std::thread signaller([&] {
        for (int i = 0; i < 200 && !done; ++i) {
          pthread_kill(id, SIGUSR1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string got = p.readAll();
      signaller.join();
      writer.join();
      EXPECT_TRUE(ok);
      EXPECT_TRUE(got == text) << "got " << got.size() << " of " << text.size() << " bytes";
    } else {
      std::string got = p.readAll();
      writer.join();
      EXPECT_TRUE(ok);
      EXPECT_TRUE(got == text) << "got " << got.size() << " of " << text.size() << " bytes";
    }
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteAllTest, NothingToWriteSucceeds) {
  Pipe p;
  EXPECT_TRUE(writeAll(p.fds[1], std::string()));
  p.closeWrite();
  EXPECT_EQ(p.readAll(), "");
}

// A failure other than an interruption ends the write: it never spins or
// waits for room that a non-blocking descriptor will not wait for.
TEST(WriteAllTest, StopsAtAFailure) {
  {
    SCOPED_TRACE("no reader");
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    Pipe p;
    p.closeRead();
    errno = 0;
    EXPECT_FALSE(writeAll(p.fds[1], std::string("lost")));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &old, nullptr);
  }
  {
    SCOPED_TRACE("full non-blocking pipe");
    Pipe p;
    ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string text = pattern(4 << 20);  // more than a pipe holds
    errno = 0;
    EXPECT_FALSE(writeAll(p.fds[1], text));
    EXPECT_EQ(errno, EAGAIN);
    // What was written stays written: a prefix of the text.
    p.closeWrite();
    std::string got = p.readAll();
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), text.size());
    EXPECT_TRUE(got == text.substr(0, got.size()));
  }
  {
    SCOPED_TRACE("bad descriptor");
    errno = 0;
    EXPECT_FALSE(writeAll(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
  }
}

// Given a stall bound, a non-blocking descriptor without room is waited
// for: everything arrives once the reader resumes, and a reader that does
// not resume within the bound makes it fail with EAGAIN.
TEST(WriteAllTest, WaitsForRoomOnANonBlockingDescriptorWithinTheStallBound) {
  const std::string text = pattern(1 << 20);  // more than a pipe holds
  {
    SCOPED_TRACE("reader resumes");
    Pipe p;
    ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] {
      // Only once the pipe is full (or 10 s have passed: the writer failed).
      const int capacity = fcntl(p.fds[1], F_GETPIPE_SZ);
      int queued = 0;
      for (int i = 0; i < 10000 && ioctl(p.fds[0], FIONREAD, &queued) == 0 && queued < capacity;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got = p.readAll();
    });
    size_t written = 0;
    const bool ok =
        writeAll(p.fds[1], text.data(), text.size(), &written, std::chrono::seconds(30));
    p.closeWrite();
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, text.size());
    EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size();
  }
  {
    SCOPED_TRACE("reader does not resume");
    Pipe p;
    ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    size_t written = 0;
    errno = 0;
    EXPECT_FALSE(
        writeAll(p.fds[1], text.data(), text.size(), &written, std::chrono::milliseconds(50)));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, text.size());
  }
}

}  // namespace
