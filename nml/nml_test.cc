#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nml/buffer.hh"
#include "nml/config.hh"
#include "nml/nml.hh"
#include "nml/segment_lock.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"

namespace {

// A small message set of our own.
enum { TEST_CMD = 101, TEST_STAT = 199, BIG_STAT = 1999, WIDE_CMD = 102 };

struct TestCmd : RCS_CMD_MSG {
  TestCmd() : RCS_CMD_MSG(TEST_CMD, sizeof(TestCmd)) {}
  void update(CMS* cms) {
    cms->update(value);
    cms->update(x);
    cms->update(name, sizeof name);
  }
  int value = 0;
  double x = 0;
  char name[16] = {};
  int uncoded = 0;
};

struct TestStat : RCS_STAT_MSG {
  TestStat() : RCS_STAT_MSG(TEST_STAT, sizeof(TestStat)) {}
  void update(CMS* cms) {
    cms->update(counter);
    cms->update(pos, 3);
  }
  int counter = 0;
  double pos[3] = {};
  int uncoded = 0;
};

// The size of the controller's status record; travels byte for byte.
struct BigStat : RCS_STAT_MSG {
  BigStat() : RCS_STAT_MSG(BIG_STAT, sizeof(BigStat)) {}
  unsigned char bytes[12992 - sizeof(RCS_STAT_MSG)];
};
static_assert(sizeof(BigStat) == 12992, "status record size");

// A class larger than the "cmd" buffer, with a coded field at its end.
struct WideCmd : RCS_CMD_MSG {
  WideCmd() : RCS_CMD_MSG(WIDE_CMD, sizeof(WideCmd)) {}
  void update(CMS* cms) {
    cms->update(first);
    cms->update(last);
  }
  int first = 0;
  char gap[1000] = {};
  int last = 0;
};

int testFormat(NMLTYPE type, void* buffer, CMS* cms) {
  switch (type) {
    case TEST_CMD: static_cast<TestCmd*>(buffer)->update(cms); return 1;
    case TEST_STAT: static_cast<TestStat*>(buffer)->update(cms); return 1;
    case WIDE_CMD: static_cast<WideCmd*>(buffer)->update(cms); return 1;
    default: return 0;
  }
}

int testErrorFormat(NMLTYPE type, void* buffer, CMS* cms) {
  switch (type) {
    case NML_ERROR_TYPE: static_cast<NML_ERROR*>(buffer)->update(cms); return 1;
    case NML_TEXT_TYPE: static_cast<NML_TEXT*>(buffer)->update(cms); return 1;
    case NML_DISPLAY_TYPE: static_cast<NML_DISPLAY*>(buffer)->update(cms); return 1;
    default: return 0;
  }
}

using namespace testing_support;

// How long a peer's message may take to come, and how often to look.
constexpr std::chrono::seconds kWait(10);
constexpr std::chrono::microseconds kPoll(100);

void fillPattern(BigStat& s, int seed) {
  for (size_t i = 0; i < sizeof s.bytes; ++i) s.bytes[i] = static_cast<unsigned char>(i * 7 + seed);
}

bool hasPattern(const RCS_STAT_MSG* m, int seed) {
  BigStat want;
  fillPattern(want, seed);
  return m->type == BIG_STAT && m->size == 12992 &&
         std::memcmp(reinterpret_cast<const BigStat*>(m)->bytes, want.bytes, sizeof want.bytes) ==
             0;
}

class NmlTest : public ::testing::Test {
 protected:
  static constexpr int kBuffers = 9;

  void SetUp() override {
    static int run = 0;
    key_ = 1000000000L + getpid() * 100L + (run++) * 10;
    file_ = "/tmp/nml_test." + std::to_string(getpid()) + "." + std::to_string(run) + ".nml";
    std::ofstream out(file_);
    out << "# buffers of one test\n"
        << "B cmd   SHMEM localhost 256   1 0 1 8 " << key_ + 0 << " queue=4\n"
        << "B stat  SHMEM localhost 13000 0 0 2 8 " << key_ + 1 << "  # status, raw\n"
        << "B err   SHMEM localhost 512   1 0 3 8 " << key_ + 2 << " queue=8\n"
        << "B cstat SHMEM localhost 512   1 0 4 8 " << key_ + 3 << "\n"
        << "B tiny  SHMEM localhost 32    0 0 5 8 " << key_ + 4 << " queue=2\n"
        << "B pair  SHMEM localhost 64    0 0 6 2 " << key_ + 5 << "\n";
    for (const char* b : {"cmd", "stat", "err", "cstat", "tiny", "pair"}) {
      out << "P a " << b << " LOCAL localhost RW\n"
          << "P r " << b << " LOCAL localhost R 0 extra fields\n"
          << "P w " << b << " LOCAL localhost W\n";
    }
    // Buffers served by process "ctl", as the controller serves its own.
    out << "B scmd  SHMEM localhost 256   1 0 7 8 " << key_ + 6 << " queue=4\n"
        << "B sstat SHMEM localhost 13000 0 0 8 8 " << key_ + 7 << "\n"
        << "B serr  SHMEM localhost 512   1 0 9 8 " << key_ + 8 << " queue=8\n";
    for (const char* b : {"scmd", "sstat", "serr"}) {
      out << "P ctl " << b << " LOCAL localhost RW 1\n"
          << "P a " << b << " LOCAL localhost RW 0\n";
    }
  }

  void TearDown() override {
    std::remove(file_.c_str());
    // Every channel is gone, so no segment may be left behind.
    for (int i = 0; i < kBuffers; ++i) {
      EXPECT_NE(0, access(nmlSegmentPath(key_ + i).c_str(), F_OK)) << "segment " << i << " left";
    }
  }

  const char* file() const { return file_.c_str(); }

  long key_ = 0;
  std::string file_;
};

TEST_F(NmlTest, QueueKeepsEveryCommandInOrderAcrossProcesses) {
  // Two writers race to create the buffer, then write faster than the
  // reader reads, into a queue of four.
  constexpr int kEach = 150;
  // An opener may find the lock held past the lock wait by another one
  // that a loaded machine paused: it tries again, up to kWait.
  auto open = [&](std::unique_ptr<RCS_CMD_CHANNEL>* ch, const char* process) {
    return waitUntil(
        [&] {
      ch->reset();
      *ch = std::make_unique<RCS_CMD_CHANNEL>(testFormat, "cmd", process, file());
      return (*ch)->valid() != 0;
        },
        kWait, kPoll);
  };
  auto writer = [&](int id) {
    return spawn([&, id] {
      std::unique_ptr<RCS_CMD_CHANNEL> ch;
      if (!open(&ch, "w")) return 1;
      int last_serial = 0;
      for (int i = 0; i < kEach; ++i) {
        TestCmd c;
        c.value = id * 1000 + i;
        c.x = i / 4.0;
        std::snprintf(c.name, sizeof c.name, "w%d-%d", id, i);
        c.uncoded = 77;
        if (!waitUntil([&] { return ch->write(c) == 0; }, kWait, kPoll)) return 2;
        if (c.serial_number <= last_serial) return 3;
        last_serial = c.serial_number;
      }
      return 0;
    });
  };
  pid_t w1 = writer(1), w2 = writer(2);

  std::unique_ptr<RCS_CMD_CHANNEL> ch;
  ASSERT_TRUE(open(&ch, "r"));
  int next[3] = {0, 0, 0};
  int last_serial = 0;
  for (int n = 0; n < 2 * kEach; ++n) {
    ASSERT_EQ(waitForNonzero([&] { return ch->read(); }, kWait, kPoll), TEST_CMD)
        << "message " << n;
    auto* c = static_cast<TestCmd*>(ch->get_address());
    int id = c->value / 1000, i = c->value % 1000;
    ASSERT_TRUE(id == 1 || id == 2);
    ASSERT_EQ(i, next[id]++) << "writer " << id;
    char name[16];
    std::snprintf(name, sizeof name, "w%d-%d", id, i);
    EXPECT_STREQ(c->name, name);
    EXPECT_EQ(c->x, i / 4.0);
    EXPECT_EQ(c->uncoded, 0);  // not coded, so it reads as zero
    EXPECT_EQ(c->size, static_cast<long>(sizeof(TestCmd)));
    EXPECT_GT(c->serial_number, last_serial);
    last_serial = c->serial_number;
  }
  EXPECT_EQ(join(w1), 0);
  EXPECT_EQ(join(w2), 0);
  EXPECT_EQ(ch->read(), 0);
}

TEST_F(NmlTest, OneChannelWrittenFromManyThreadsDeliversEachMessageWithItsSerial) {
  // The service's workers share one command channel. Each message is coded
  // before the buffer is locked and gets its number under the lock: the
  // number the writer is told must be the one the reader finds.
  constexpr int kThreads = 8, kEach = 200;
  RCS_CMD_CHANNEL out(testFormat, "cmd", "w", file());
  RCS_CMD_CHANNEL in(testFormat, "cmd", "r", file());
  ASSERT_TRUE(out.valid() && in.valid());
  std::vector<std::vector<int>> told(kThreads);
  // A failed assertion below returns early: the writers then give up and
  // are joined instead of retrying on a queue nobody reads.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  struct JoinWriters {
    std::atomic<bool>& stop;
    std::vector<std::thread>& writers;
    ~JoinWriters() {
      stop = true;
      for (std::thread& w : writers)
        if (w.joinable()) w.join();
    }
  } join_writers{stop, writers};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TestCmd c;
        c.value = t * 1000 + i;
        c.x = t + i / 8.0;
        std::snprintf(c.name, sizeof c.name, "t%d-%d", t, i);
        while (out.write(c) != 0) {  // queue of four: full often
          if (stop) return;
          std::this_thread::yield();
        }
        told[t].push_back(c.serial_number);
      }
    });
  std::vector<int> next(kThreads, 0);
  std::vector<std::vector<int>> found(kThreads);
  for (int n = 0; n < kThreads * kEach; ++n) {
    ASSERT_EQ(waitForNonzero([&] { return in.read(); }, kWait, kPoll), TEST_CMD) << "message " << n;
    auto* c = static_cast<TestCmd*>(in.get_address());
    int t = c->value / 1000, i = c->value % 1000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << c->value;
    ASSERT_EQ(i, next[t]++);
    char name[16];
    std::snprintf(name, sizeof name, "t%d-%d", t, i);
    EXPECT_STREQ(c->name, name);
    EXPECT_EQ(c->x, t + i / 8.0);
    found[t].push_back(c->serial_number);
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(found, told);
  EXPECT_EQ(in.read(), 0);
}

TEST_F(NmlTest, FullQueueRefusesTheWriteAndKeepsWhatItHolds) {
  RCS_CMD_CHANNEL reader(testFormat, "cmd", "r", file());
  ASSERT_TRUE(reader.valid());
  pid_t child = spawn([&] {
    RCS_CMD_CHANNEL ch(testFormat, "cmd", "w", file());
    TestCmd c;
    for (int i = 0; i < 4; ++i) {
      c.value = i;
      if (ch.write(c) != 0) return 1;
    }
    int serial = c.serial_number;
    c.value = 99;
    if (ch.write(c) != -1) return 2;
    if (c.serial_number != serial) return 3;  // a refused write gets no number
    return 0;
  });
  ASSERT_EQ(join(child), 0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(reader.read(), TEST_CMD);
    EXPECT_EQ(static_cast<TestCmd*>(reader.get_address())->value, i);
  }
  EXPECT_EQ(reader.read(), 0);
}

// An E-stop must get through while ordinary commands fill the queue (a
// stopped consumer), and must not wait behind them.
TEST_F(NmlTest, UrgentMessagesPassAFullQueueAndAreReadFirst) {
  RCS_CMD_CHANNEL reader(testFormat, "cmd", "r", file());
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(join(spawn([&] {
              RCS_CMD_CHANNEL w(testFormat, "cmd", "w", file());
              TestCmd c;
              for (int i = 0; i < 4; ++i) {
                c.value = i;
                if (w.write(c) != 0) return 1;
              }
              c.value = 4;
              if (w.write(c) != -1) return 2;  // full for ordinary messages
              int last = c.serial_number;
              c.value = 100;
              if (w.write_urgent(c) != 0 || c.serial_number <= last) return 3;
              last = c.serial_number;
              c.value = 5;
              if (w.write(c) != -1) return 4;  // the urgent one took no ordinary place
              c.value = 101;
              if (w.write_urgent(&c) != 0 || c.serial_number <= last) return 5;
              return 0;
            })),
            0);
  std::vector<int> got;
  for (NMLTYPE t; (t = reader.read()) == TEST_CMD;)
    got.push_back(static_cast<TestCmd*>(reader.get_address())->value);
  EXPECT_EQ(got, (std::vector<int>{100, 101, 0, 1, 2, 3}));

  // More urgent messages than their slots hold: each is accepted, the
  // oldest unread ones give way, and the newest are read, oldest first.
  const int held = NmlBuffer::kUrgentSlots - 1;
  RCS_CMD_CHANNEL writer(testFormat, "cmd", "w", file());
  TestCmd c;
  c.value = 7;
  ASSERT_EQ(writer.write(c), 0);
  for (int i = 0; i < held + 3; ++i) {
    c.value = 200 + i;
    ASSERT_EQ(writer.write_urgent(c), 0) << i;
  }
  ASSERT_EQ(reader.peek(), TEST_CMD);  // a peek sees the urgent head too
  EXPECT_EQ(static_cast<TestCmd*>(reader.get_address())->value, 203);
  got.clear();
  for (NMLTYPE t; (t = reader.read()) == TEST_CMD;)
    got.push_back(static_cast<TestCmd*>(reader.get_address())->value);
  std::vector<int> want;
  for (int i = 3; i < held + 3; ++i) want.push_back(200 + i);
  want.push_back(7);
  EXPECT_EQ(got, want);

  // On a single slot an urgent write is an ordinary one: newest wins.
  RCS_STAT_CHANNEL stat(nullptr, "stat", "a", file());
  BigStat s;
  fillPattern(s, 1);
  ASSERT_EQ(stat.write(s), 0);
  fillPattern(s, 2);
  ASSERT_EQ(stat.write_urgent(s), 0);
  ASSERT_EQ(stat.peek(), BIG_STAT);
  EXPECT_TRUE(hasPattern(stat.get_address(), 2));
  EXPECT_EQ(stat.peek(), 0);
}

TEST_F(NmlTest, StatusSlotKeepsTheNewestAndLateChannelsSeeIt) {
  RCS_STAT_CHANNEL ch(nullptr, "stat", "r", file());
  ASSERT_TRUE(ch.valid());
  EXPECT_EQ(ch.peek(), 0);  // nothing written yet
  auto publish = [&](int from, int to) {
    return join(spawn([&] {
      RCS_STAT_CHANNEL w(nullptr, "stat", "w", file());
      BigStat s;
      for (int k = from; k <= to; ++k) {
        fillPattern(s, k);
        s.echo_serial_number = k;
        if (w.write(s) != 0) return 1;
      }
      return 0;
    }));
  };
  ASSERT_EQ(publish(1, 5), 0);
  RCS_STAT_MSG* area = ch.get_address();
  EXPECT_EQ(ch.peek(), BIG_STAT);
  EXPECT_TRUE(hasPattern(area, 5));
  EXPECT_EQ(area->echo_serial_number, 5);
  EXPECT_EQ(ch.peek(), 0);  // nothing new
  EXPECT_EQ(ch.read(), 0);
  EXPECT_TRUE(hasPattern(area, 5));

  ASSERT_EQ(publish(6, 6), 0);
  EXPECT_EQ(ch.read(), BIG_STAT);
  EXPECT_TRUE(hasPattern(area, 6));
  EXPECT_EQ(ch.get_address(), area);

  // A channel opened now, in another process, attaches to that record.
  EXPECT_EQ(join(spawn([&] {
              RCS_STAT_CHANNEL late(nullptr, "stat", "r", file());
              return late.peek() == BIG_STAT && hasPattern(late.get_address(), 6) ? 0 : 1;
            })),
            0);
}

TEST_F(NmlTest, CodedStatusCarriesItsHeader) {
  RCS_STAT_CHANNEL ch(testFormat, "cstat", "r", file());
  ASSERT_TRUE(ch.valid());
  ASSERT_EQ(join(spawn([&] {
              RCS_STAT_CHANNEL w(testFormat, "cstat", "w", file());
              TestStat s;
              s.command_type = TEST_CMD;
              s.echo_serial_number = 7;
              s.status = 2;
              s.state = 3;
              s.line = 4;
              s.source_line = 5;
              std::strcpy(s.source_file, "part.ngc");
              s.counter = 11;
              s.pos[0] = 1.5, s.pos[1] = -2.25, s.pos[2] = 1e-9;
              s.uncoded = 99;
              return w.write(s);
            })),
            0);
  ASSERT_EQ(ch.peek(), TEST_STAT);
  auto* s = static_cast<TestStat*>(ch.get_address());
  EXPECT_EQ(s->size, static_cast<long>(sizeof(TestStat)));
  EXPECT_EQ(s->command_type, TEST_CMD);
  EXPECT_EQ(s->echo_serial_number, 7);
  EXPECT_EQ(s->status, 2);
  EXPECT_EQ(s->state, 3);
  EXPECT_EQ(s->line, 4);
  EXPECT_EQ(s->source_line, 5);
  EXPECT_STREQ(s->source_file, "part.ngc");
  EXPECT_EQ(s->counter, 11);
  EXPECT_EQ(s->pos[1], -2.25);
  EXPECT_EQ(s->pos[2], 1e-9);
  EXPECT_EQ(s->uncoded, 0);
}

TEST_F(NmlTest, ErrorQueueDeliversEachMessageOnce) {
  NML a(testErrorFormat, "err", "r", file());
  NML b(testErrorFormat, "err", "r", file());
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_EQ(join(spawn([&] {
              NML w(testErrorFormat, "err", "w", file());
              NML_ERROR e;
              std::memset(e.error, 'e', sizeof e.error);  // no terminating zero
              NML_TEXT t;
              std::strcpy(t.text, "tool changed");
              NML_DISPLAY d;
              std::strcpy(d.display, "hello");
              return w.write(e) | w.write(&t) | w.write(d);
            })),
            0);
  EXPECT_EQ(a.peek(), NML_ERROR_TYPE);
  EXPECT_EQ(a.peek(), 0);  // seen, though still queued
  ASSERT_EQ(a.read(), NML_ERROR_TYPE);
  EXPECT_EQ(std::string(static_cast<NML_ERROR*>(a.get_address())->error, 256),
            std::string(256, 'e'));
  ASSERT_EQ(b.read(), NML_TEXT_TYPE);
  EXPECT_STREQ(static_cast<NML_TEXT*>(b.get_address())->text, "tool changed");
  ASSERT_EQ(a.read(), NML_DISPLAY_TYPE);
  EXPECT_STREQ(static_cast<NML_DISPLAY*>(a.get_address())->display, "hello");
  EXPECT_EQ(a.read(), 0);
  EXPECT_EQ(b.read(), 0);
}

TEST_F(NmlTest, WritesThatCannotBeDoneAreRefused) {
  RCS_CMD_CHANNEL rw(testFormat, "cmd", "a", file());
  RCS_CMD_CHANNEL ro(testFormat, "cmd", "r", file());
  RCS_CMD_CHANNEL wo(testFormat, "cmd", "w", file());
  NML tiny(nullptr, "tiny", "a", file());
  ASSERT_TRUE(rw.valid() && ro.valid() && wo.valid() && tiny.valid());

  TestCmd c;
  c.serial_number = -5;
  EXPECT_EQ(ro.write(c), -1);  // no write access
  EXPECT_EQ(wo.peek(), -1);    // no read access
  EXPECT_EQ(wo.read(), -1);
  c.type = 4242;  // the format function does not know it
  EXPECT_EQ(rw.write(c), -1);
  c.type = TEST_CMD;
  c.size = 257;  // larger than the buffer
  EXPECT_EQ(rw.write(&c), -1);
  c.size = 8;  // smaller than its header
  EXPECT_EQ(rw.write(c), -1);
  EXPECT_EQ(c.serial_number, -5);  // untouched by refused writes
  EXPECT_EQ(rw.write(static_cast<RCS_CMD_MSG*>(nullptr)), -1);
  EXPECT_EQ(rw.read(), 0);  // nothing got through

  TestCmd big;  // 56 bytes into a 32-byte raw buffer
  EXPECT_EQ(tiny.write(big), -1);
  RCS_CMD_MSG small(TEST_CMD, sizeof(RCS_CMD_MSG));
  EXPECT_EQ(tiny.write(small), 0);
  EXPECT_EQ(tiny.write(small), 0);
  EXPECT_EQ(tiny.write(small), -1);  // queue of two is full

  // A plain NML write on a command channel still numbers the message.
  c.size = sizeof(TestCmd);
  NMLmsg& base = c;
  EXPECT_EQ(static_cast<NML&>(rw).write(base), 0);
  EXPECT_GT(c.serial_number, 0);
}

// A peer can leave a coded message whose header claims a small size but
// whose type's class is larger than the reader's message area. Decoding it
// would write past the area: it is refused, and the queue goes on.
TEST_F(NmlTest, CodedMessageOfAClassLargerThanTheBufferIsRefused) {
  RCS_CMD_CHANNEL reader(testFormat, "cmd", "r", file());
  ASSERT_TRUE(reader.valid());
  NmlBufferConfig config;
  std::string error;
  ASSERT_TRUE(nmlFindBuffer(file(), "cmd", "w", &config, &error)) << error;
  std::unique_ptr<NmlBuffer> raw;
  ASSERT_TRUE(NmlBuffer::attach(config, &raw, &error)) << error;
  ASSERT_EQ(raw->write(WIDE_CMD,
                       [](uint64_t, unsigned char* slot) -> long {
                         WideCmd m;
                         m.size = sizeof(RCS_CMD_MSG);  // the lie
                         m.first = 1;
                         m.last = 2;
                         CMS enc(CMS_ENCODE, slot, 256);
                         int size = static_cast<int>(m.size);
                         enc.update(m.type);
                         enc.update(size);
                         enc.update(m.serial_number);
                         m.update(&enc);
                         return static_cast<long>(enc.used());
                       }),
            0);
  EXPECT_EQ(reader.read(), -1);

  RCS_CMD_CHANNEL writer(testFormat, "cmd", "w", file());
  TestCmd c;
  c.value = 5;
  ASSERT_EQ(writer.write(c), 0);
  ASSERT_EQ(reader.read(), TEST_CMD);
  EXPECT_EQ(static_cast<TestCmd*>(reader.get_address())->value, 5);
}

TEST_F(NmlTest, BufferOfOtherShapeOrFullTableIsRefused) {
  RCS_CMD_CHANNEL first(testFormat, "cmd", "a", file());
  ASSERT_TRUE(first.valid());
  std::string other = file_ + ".other";
  std::ofstream(other) << "B cmd SHMEM h 512 1 0 1 8 " << key_ << " queue=4\nP a cmd LOCAL h RW\n";
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  RCS_CMD_CHANNEL second(testFormat, "cmd", "a", other.c_str());
  EXPECT_FALSE(second.valid());
  std::remove(other.c_str());

  // "pair" admits two channels at once.
  NML p1(nullptr, "pair", "a", file()), p2(nullptr, "pair", "a", file());
  NML p3(nullptr, "pair", "a", file());
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  EXPECT_TRUE(p1.valid() && p2.valid());
  EXPECT_FALSE(p3.valid());
}

// A writer killed in the middle of its copy, lock held: the next user takes
// the lock over and never sees the half-written message, in the ordinary
// slots or the urgent ones.
TEST_F(NmlTest, APeerKilledHoldingTheLockDoesNotBlockTheOtherSide) {
  // A wedged lock fails the test instead of hanging it.
  struct Alarm {
    Alarm() { alarm(30); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  for (bool urgent : {false, true}) {
    SCOPED_TRACE(urgent ? "urgent" : "ordinary");
    RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
    ASSERT_TRUE(ch.valid());
    TestCmd before;
    before.value = 1;
    ASSERT_EQ(ch.write(before), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = spawn([&] {
      NmlBufferConfig config;
      std::string error;
      if (!nmlFindBuffer(file(), "cmd", "w", &config, &error)) return 1;
      std::unique_ptr<NmlBuffer> w;
      if (!NmlBuffer::attach(config, &w, &error)) return 2;
      w->write(
          TEST_CMD,
          [&](uint64_t, unsigned char* slot) -> long {
            std::memset(slot, 0x5a, 20);
            if (::write(fds[1], "x", 1) != 1) _exit(3);
            for (;;) pause();  // stopped mid-copy, lock held
          },
          urgent);
      return 4;
    });
    char byte;
    ASSERT_EQ(readWithin(fds[0], &byte, 1, std::chrono::seconds(30)), 1);
    kill(child, SIGKILL);
    EXPECT_EQ(join(child), 128 + SIGKILL);
    close(fds[0]);
    close(fds[1]);

    testing::internal::CaptureStdout();
    ASSERT_EQ(ch.read(), TEST_CMD);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("took over the lock"), std::string::npos);
    EXPECT_EQ(static_cast<TestCmd*>(ch.get_address())->value, 1);
    EXPECT_EQ(ch.read(), 0);  // the half-written message never shows
    TestCmd after;
    after.value = 2;
    ASSERT_EQ(ch.write(after), 0);
    EXPECT_GT(after.serial_number, before.serial_number);
    after.value = 3;
    ASSERT_EQ(ch.write_urgent(after), 0);
    ASSERT_EQ(ch.read(), TEST_CMD);
    EXPECT_EQ(static_cast<TestCmd*>(ch.get_address())->value, 3);
    ASSERT_EQ(ch.read(), TEST_CMD);
    EXPECT_EQ(static_cast<TestCmd*>(ch.get_address())->value, 2);
    EXPECT_EQ(ch.read(), 0);
  }
}

// A peer that stops while holding a buffer's lock (a controller stopped or
// hung): every call on the buffer fails after a short wait instead of
// hanging, and works again once the peer lets go.
TEST_F(NmlTest, APeerHoldingTheLockMakesCallsFailUntilItLetsGo) {
  struct Alarm {
    Alarm() { alarm(60); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  TestCmd cmd;
  BigStat stat;
  fillPattern(stat, 3);
  struct Case {
    const char* buffer;
    NML_FORMAT_PTR format;
    NMLmsg* msg;
    NMLTYPE type;
  } cases[] = {{"cmd", testFormat, &cmd, TEST_CMD}, {"stat", nullptr, &stat, BIG_STAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    auto open = [&] {
      return std::unique_ptr<NML>(
          c.format ? static_cast<NML*>(new RCS_CMD_CHANNEL(c.format, c.buffer, "a", file()))
                   : new RCS_STAT_CHANNEL(c.format, c.buffer, "a", file()));
    };
    std::unique_ptr<NML> ch = open(), closing = open();
    ASSERT_TRUE(ch->valid() && closing->valid());
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = spawn([&] {
      std::unique_ptr<NML> holder = open();
      if (holder->hold_lock() != 0) return 1;
      char byte;
      if (::write(held[1], "h", 1) != 1 || ::read(go[0], &byte, 1) != 1) return 2;
      holder->release_held_lock();
      return 0;
    });
    char byte;
    ASSERT_EQ(read(held[0], &byte, 1), 1);

    cmd.serial_number = 42;
    EXPECT_EQ(ch->write(*c.msg), -1);
    EXPECT_EQ(ch->write_urgent(*c.msg), -1);
    EXPECT_EQ(cmd.serial_number, 42);  // a refused write takes no number
    EXPECT_EQ(ch->peek(), -1);
    EXPECT_EQ(ch->read(), -1);
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    EXPECT_FALSE(open()->valid());
    set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
    closing.reset();  // returns; its table place is given back once the lock is free

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(join(child), 0);
    EXPECT_EQ(ch->write(*c.msg), 0);
    EXPECT_EQ(ch->read(), c.type);
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
    ch.reset();
    // `closing` left no place behind: the last close removed the file.
    EXPECT_NE(access(nmlSegmentPath(key_ + (c.format ? 0 : 1)).c_str(), F_OK), 0);
  }
}

// Where a segment keeps what the corruption tests overwrite; checked
// against a known state before it is used.
namespace layout {
constexpr size_t kDepth = 16, kReadPos = 80, kWritePos = 88, kCurrent = 128, kServerSince = 136,
                 kUrgent = 144;
constexpr size_t kLock = 64, kTable = 192;
constexpr size_t kSlots = 224;  // after the table of eight
constexpr size_t kSlotHeader = 24, kSlotLength = 12;
size_t slot(size_t size, size_t index) {
  return kSlots + index * (kSlotHeader + ((size + 7) & ~size_t{7}));
}
}  // namespace layout

// Reads or overwrites `width` bytes of the segment file at `offset`.
uint64_t segmentField(long key, size_t offset, size_t width) {
  uint64_t v = 0;
  int fd = open(nmlSegmentPath(key).c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, &v, width, static_cast<off_t>(offset)) != static_cast<ssize_t>(width))
    v = ~uint64_t{0};
  if (fd >= 0) close(fd);
  return v;
}
bool setSegmentField(long key, size_t offset, size_t width, uint64_t v) {
  int fd = open(nmlSegmentPath(key).c_str(), O_RDWR);
  bool ok =
      fd >= 0 && pwrite(fd, &v, width, static_cast<off_t>(offset)) == static_cast<ssize_t>(width);
  if (fd >= 0) close(fd);
  return ok;
}

// Another process (a faulty or hostile one) overwrites a segment's header:
// nothing in it may make a channel compute an address outside the segment
// or copy more than a slot holds. The call fails instead.
TEST_F(NmlTest, ACorruptedSegmentFailsTheCallWithoutACrash) {
  struct Field {
    size_t offset, width;
    uint64_t value;
  };
  struct Case {
    const char* what;
    bool queue;  // "cmd" (coded queue of 4, two queued) or "stat" (raw slot, one written)
    std::vector<Field> fields;
    int read;   // what a read returns after the failed peek
    int write;  // what a write returns then
  } cases[] = {
      {"queue positions further apart than the depth",
       true,
       {{layout::kWritePos, 8, 1000}},
       -1,
       -1},
      {"depth and positions overwritten",
       true,
       {{layout::kDepth, 4, 0xffffffff},
        {layout::kReadPos, 8, 1000000},
        {layout::kWritePos, 8, 1000001}},
       -1,
       -1},
      {"urgent positions further apart than the urgent slots",
       true,
       {{layout::kUrgent, 8, uint64_t{100} << 32}},
       -1,
       -1},
      // Read, and so removed: the queue goes on.
      {"queued slot's length beyond the buffer",
       true,
       {{layout::slot(256, 0) + layout::kSlotLength, 4, 0x7fffffff}},
       -1,
       0},
      {"slot choice out of range", false, {{layout::kCurrent, 4, 7}}, -1, -1},
      // Seen by the peek: nothing new for the read.
      {"slot's length beyond the buffer",
       false,
       {{layout::slot(13000, 1) + layout::kSlotLength, 4, 0xfffffff0}},
       0,
       0},
      {"slot shorter than a message header",
       false,
       {{layout::slot(13000, 1) + layout::kSlotLength, 4, 8}},
       0,
       0},
      {"message header's size differs from its slot",
       false,
       {{layout::slot(13000, 1) + layout::kSlotHeader + offsetof(NMLmsg, size), 8, 100}},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long key = key_ + (c.queue ? 0 : 1);
    RCS_CMD_CHANNEL cmd(testFormat, "cmd", "a", file());
    RCS_STAT_CHANNEL stat(nullptr, "stat", "a", file());
    NML& ch = c.queue ? static_cast<NML&>(cmd) : stat;
    TestCmd m;
    BigStat s;
    fillPattern(s, 1);
    NMLmsg& msg = c.queue ? static_cast<NMLmsg&>(m) : s;
    for (int i = 0; i < (c.queue ? 2 : 1); ++i) ASSERT_EQ(ch.write(msg), 0);
    // The layout the test assumes, in the state just made.
    ASSERT_EQ(segmentField(key, layout::kDepth, 4), c.queue ? 4u : 0u);
    if (c.queue) {
      ASSERT_EQ(segmentField(key, layout::kWritePos, 8), 2u);
      ASSERT_EQ(segmentField(key, layout::slot(256, 1) + layout::kSlotLength, 4),
                segmentField(key, layout::slot(256, 0) + layout::kSlotLength, 4));
    } else {
      ASSERT_EQ(segmentField(key, layout::kCurrent, 4), 1u);
      ASSERT_EQ(segmentField(key, layout::slot(13000, 1) + layout::kSlotLength, 4),
                sizeof(BigStat));
    }
    for (const Field& f : c.fields) ASSERT_TRUE(setSegmentField(key, f.offset, f.width, f.value));

    testing::internal::CaptureStdout();
    EXPECT_EQ(ch.peek(), -1);
    EXPECT_EQ(ch.read(), c.read);
    EXPECT_EQ(ch.write(msg), c.write);
    testing::internal::GetCapturedStdout();
  }
}

// The id of a thread that has ended (a child process's, reaped).
pid_t deadThreadId() {
  pid_t pid = spawn([] { return 0; });
  join(pid);
  return pid;
}

// Runs `body` in a child whose standard output goes to `out_file`; its
// exit code (128 + a signal that ended it), -1 when it did not end in 30 s.
int inChild(const std::string& out_file, const std::function<int()>& body) {
  Launch how;
  how.out_file = out_file;
  return joinWithin(forkChild(how, body, nullptr), std::chrono::seconds(30)).value_or(-1);
}

// Overwrites `length` bytes of the segment file of `key` from `offset`
// (length 0: to its end) with bytes of rand() seeded with `seed`.
bool scribble(long key, size_t offset, size_t length, unsigned seed) {
  const std::string path = nmlSegmentPath(key);
  const auto size =
      static_cast<size_t>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg());
  if (offset >= size) return false;
  if (length == 0 || offset + length > size) length = size - offset;
  std::vector<unsigned char> bytes(length);
  srand(seed);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rand());
  int fd = ::open(path.c_str(), O_RDWR);
  const bool ok = fd >= 0 && pwrite(fd, bytes.data(), length, static_cast<off_t>(offset)) ==
                                 static_cast<ssize_t>(length);
  if (fd >= 0) close(fd);
  return ok;
}

// Random bytes over a served buffer's segment, written by a peer while the
// server has two buffers open: the server's calls fail or go on, and it
// closes both buffers and ends normally, whatever the bytes. Rows: the
// whole segment, the lock's cache line, and the line after it (where a
// server's liveness used to be kept).
TEST_F(NmlTest, ARandomlyOverwrittenServedSegmentNeverCrashesItsServer) {
  const std::string out = file_ + ".out";
  struct Row {
    const char* what;
    size_t offset, length;
  } rows[] = {{"whole segment", 0, 0}, {"lock line", 64, 64}, {"third line", 128, 64}};
  for (const Row& row : rows) {
    for (unsigned seed = 21; seed <= 40; ++seed) {
      SCOPED_TRACE(std::string(row.what) + " seed " + std::to_string(seed));
      EXPECT_EQ(inChild(
                    out,
                    [&] {
        auto cmd = std::make_unique<RCS_CMD_CHANNEL>(testFormat, "scmd", "ctl", file());
        auto err = std::make_unique<NML>(testErrorFormat, "serr", "ctl", file());
        NML_ERROR e;
        if (!cmd->valid() || !err->valid() || err->write(e) != 0) return 1;
        if (!scribble(key_ + 6, row.offset, row.length, seed)) return 2;
        TestCmd m;
        cmd->peek();
        cmd->read();
        cmd->write(m);
        RCS_CMD_CHANNEL(testFormat, "scmd", "a", file());
        cmd.reset();
        err.reset();
        return 0;
                    }),
                0);
      for (int i : {6, 8}) unlink(nmlSegmentPath(key_ + i).c_str());
    }
  }
  std::remove(out.c_str());
}

// Runs `calls` in a child process on a channel it opens with `open` (lock
// wait 20 ms, nothing printed), while `peer` runs on a thread of this
// process from when the channel is open until the child has ended (the
// child is forked before that thread starts). The child's exit code, or
// 128 + the signal that ended it; no value when it could not be started
// or ran on past 60 s (it is then killed). A failure to start it, or to
// open its channel, is the test's.
std::optional<int> callsBesideAPeer(const std::function<std::unique_ptr<NML>()>& open,
                                    const std::function<void(NML&)>& calls,
                                    const std::function<void(const std::atomic<bool>&)>& peer) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    ADD_FAILURE() << "no pipe for the child";
    return std::nullopt;
  }
  const pid_t child = spawn([&] {
    std::unique_ptr<NML> ch = open();
    char byte;
    if (!ch->valid() || ch->set_lock_wait(20) != 0 || ::write(ready[1], "r", 1) != 1 ||
        ::read(go[0], &byte, 1) != 1)
      return 1;
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    calls(*ch);
    return 0;
  });
  char byte;
  const bool opened = readWithin(ready[0], &byte, 1, std::chrono::seconds(30)) == 1;
  EXPECT_TRUE(opened) << "the child never opened its channel";
  std::atomic<bool> stop{false};
  std::thread peer_thread([&] {
    if (opened) peer(stop);
  });
  EXPECT_EQ(write(go[1], "g", 1), 1);
  const std::optional<int> r = joinWithin(child, std::chrono::seconds(60));
  stop = true;
  peer_thread.join();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  return r;
}

// A peer keeps rewriting the words of a buffer's lock line (a lock type
// the C library asserts on with a dead thread's id, random words, a word
// naming a place of the table or none) while another process writes and
// reads: that process neither aborts nor hangs, and its calls fail or
// succeed.
TEST_F(NmlTest, APeerRewritingTheLockWordsNeverAbortsOrHangsAWriter) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_t pi;
  ASSERT_EQ(pthread_mutex_init(&pi, &attr), 0);
  pthread_mutexattr_destroy(&attr);
  const uint32_t pi_kind = static_cast<uint32_t>(pi.__data.__kind);
  pthread_mutex_destroy(&pi);
  const uint32_t dead = static_cast<uint32_t>(deadThreadId());
  RCS_CMD_CHANNEL keep(testFormat, "cmd", "a", file());  // keeps the segment for the peer
  ASSERT_TRUE(keep.valid());
  const uint32_t ours = static_cast<uint32_t>(segmentField(key_, layout::kLock + 16, 4));
  // (offset in the lock line, value), written in turn: a dead thread's id
  // in the word while the type word changes under it, then words naming a
  // live place (this process's), a free one and none.
  const std::vector<std::pair<size_t, uint32_t>> writes = {
      {16, ours},    {0, dead},        {16, pi_kind}, {0, dead}, {16, ours}, {0, dead},
      {16, pi_kind}, {0, 0x80000001u}, {0, 3},        {0, 9},    {0, 0},
  };
  const std::optional<int> r = callsBesideAPeer(
      [&] { return std::make_unique<RCS_CMD_CHANNEL>(testFormat, "cmd", "a", file()); },
      [](NML& ch) {
    TestCmd m;
    for (int i = 0; i < 1000; ++i) {
      ch.write(m);
      ch.read();
    }
      },
      [&](const std::atomic<bool>& stop) {
    int fd = ::open(nmlSegmentPath(key_).c_str(), O_RDWR);
    if (fd < 0) return;
    unsigned seed = 7;
    for (size_t n = 0; !stop; ++n) {
      const auto& w = writes[n % writes.size()];
      const uint32_t v = n % 50 == 49 ? static_cast<uint32_t>(rand_r(&seed)) : w.second;
      pwrite(fd, &v, sizeof v, static_cast<off_t>(layout::kLock + w.first));
    }
    close(fd);
  });
  EXPECT_EQ(r, std::optional<int>(0)) << "the writer's end: 128 + a signal, none when hung";
}

// Recovery from a holder that died says so only after letting go: a
// process whose standard output is a full pipe blocks in that print, and
// the buffer must not stay locked with it.
TEST_F(NmlTest, RecoveryPrintsAfterLettingGoOfTheLock) {
  struct Alarm {
    Alarm() { alarm(30); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
  ASSERT_TRUE(ch.valid());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = spawn([&] {
    NmlBufferConfig config;
    std::string error;
    std::unique_ptr<NmlBuffer> w;
    if (!nmlFindBuffer(file(), "cmd", "w", &config, &error) ||
        !NmlBuffer::attach(config, &w, &error))
      return 1;
    w->write(TEST_CMD, [&](uint64_t, unsigned char*) -> long {
      if (::write(fds[1], "x", 1) != 1) _exit(3);
      for (;;) pause();  // stopped holding the lock
    });
    return 4;
  });
  char byte;
  ASSERT_EQ(readWithin(fds[0], &byte, 1, std::chrono::seconds(30)), 1);
  kill(writer, SIGKILL);
  EXPECT_EQ(join(writer), 128 + SIGKILL);
  close(fds[0]);
  close(fds[1]);

  // Its standard output: a pipe filled up, read only at the end.
  int out[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  std::vector<char> fill(4096, 'f');
  while (::write(out[1], fill.data(), fill.size()) > 0) {
  }
  for (int fd : out) ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  pid_t recovering = forkChild(
      Launch(),
      [&] {
    set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
    return RCS_CMD_CHANNEL(testFormat, "cmd", "a", file()).valid() ? 0 : 1;
      },
      out);
  close(out[1]);
  // Taken over and let go: the lock word no longer names the dead writer.
  EXPECT_TRUE(waitUntil([&] { return segmentField(key_, layout::kLock, 4) == 0; }, kWait));
  TestCmd m;
  EXPECT_EQ(ch.write(m), 0);  // while the other process is blocked printing
  std::string printed;
  for (ssize_t n; (n = read(out[0], fill.data(), fill.size())) > 0;)
    printed.append(fill.data(), static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(join(recovering), 0);
  EXPECT_NE(printed.find("took over the lock"), std::string::npos);
}

// The inodes of this process's mappings of the segment file of `key`, from
// /proc/self/maps: under its name, removed or not, or under the private
// name its creator mapped it by.
std::vector<unsigned long> mappedInodes(long key) {
  const std::string name = nmlSegmentPath(key);
  std::vector<unsigned long> inodes;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(name);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + name.size());
    if (!rest.empty() && rest != " (deleted)" && rest.compare(0, 5, ".new.") != 0)
      continue;  // another key's name that starts so
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long inode = 0;
    fields >> range >> perms >> offset >> dev >> inode;
    inodes.push_back(inode);
  }
  return inodes;
}

// Processes open a buffer at once and find a segment of another size left
// by processes that ended: one replaces it, and the others, having lost
// that race, open the new one. They must end on one segment (the same
// inode), not merely each on a valid one: messages written on a split one
// are never read.
TEST_F(NmlTest, OpenersRacingToReplaceAnOrphanAllOpenTheSameSegment) {
  struct Alarm {  // 20 s under ThreadSanitizer on a machine whose cores are busy
    Alarm() { alarm(300); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  const std::string other = file_ + ".other";
  std::ofstream(other) << "B cmd SHMEM h 512 1 0 1 8 " << key_ << " queue=4\nP a cmd LOCAL h RW\n";
  constexpr int kRounds = 100, kRacers = 3;
  int splits = 0, invalid = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(join(spawn([&] {
                auto* left = new NML(testFormat, "cmd", "a", other.c_str());  // never closed
                return left->valid() ? 0 : 1;
              })),
              0);
    int go[2], result[2], end[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(end), 0);
    pid_t racers[kRacers];
    for (pid_t& racer : racers) {
      racer = spawn([&] {
        close(go[1]);
        close(result[0]);
        close(end[1]);
        set_rcs_print_destination(RCS_PRINT_TO_NULL);
        char byte;
        if (::read(go[0], &byte, 1) != 1) return 1;
        RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
        std::vector<unsigned long> inodes = mappedInodes(key_);
        unsigned long inode = ch.valid() && inodes.size() == 1 ? inodes[0] : 0;
        if (::write(result[1], &inode, sizeof inode) != sizeof inode) return 2;
        ::read(end[0], &byte, 1);  // open until all have tried
        return 0;
      });
    }
    close(go[0]);
    close(result[1]);
    close(end[0]);
    ASSERT_EQ(write(go[1], "ggg", kRacers), kRacers);
    unsigned long inodes[kRacers] = {};
    for (unsigned long& inode : inodes)
      ASSERT_EQ(read(result[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
    for (unsigned long inode : inodes) {
      invalid += inode == 0;
      splits += inode != inodes[0];
    }
    for (int fd : {go[1], result[0], end[1]}) close(fd);
    for (pid_t racer : racers) EXPECT_EQ(join(racer), 0);
  }
  EXPECT_EQ(invalid, 0);
  EXPECT_EQ(splits, 0);
  std::remove(other.c_str());
}

// A creator killed between making its private segment file and linking it
// leaves that file; the next creator of the buffer removes it.
TEST_F(NmlTest, ACreatorRemovesPrivateFilesOfCreatorsThatEnded) {
  const std::string base = nmlSegmentPath(key_);
  const std::string dead = base + ".new." + std::to_string(deadThreadId()) + ".0";
  const std::string live = base + ".new." + std::to_string(getpid()) + ".999";
  std::ofstream(dead) << "x";
  std::ofstream(live) << "x";
  EXPECT_TRUE(RCS_CMD_CHANNEL(testFormat, "cmd", "a", file()).valid());
  EXPECT_NE(access(dead.c_str(), F_OK), 0);
  EXPECT_EQ(access(live.c_str(), F_OK), 0);  // its creator may still link it
  unlink(dead.c_str());
  unlink(live.c_str());
}

// A channel belongs to the process that opened it: a child that deletes
// its copy (inherited across fork()) leaves the parent's place in the
// process table and its segment alone.
TEST_F(NmlTest, AChannelDeletedInAForkedChildOnlyUnmaps) {
  auto ch = std::make_unique<RCS_CMD_CHANNEL>(testFormat, "cmd", "a", file());
  ASSERT_TRUE(ch->valid());
  TestCmd m;
  ASSERT_EQ(ch->write(m), 0);
  EXPECT_EQ(join(spawn([&] {
              ch.reset();
              return 0;
            })),
            0);
  EXPECT_EQ(segmentField(key_, layout::kTable, 4), static_cast<uint64_t>(getpid()));
  EXPECT_EQ(ch->read(), TEST_CMD);
  ch.reset();  // the segment goes with the parent's last channel (TearDown)
}

// A process playing the buffers' server ("ctl") in a child: `body` runs
// with its channels open and says when it is ready through a pipe.
struct Server {
  Server(const char* file,
         const std::function<int(RCS_CMD_CHANNEL&, NML&, RCS_STAT_CHANNEL&, int ready)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = spawn([&] {
      close(fds[0]);
      RCS_CMD_CHANNEL cmd(testFormat, "scmd", "ctl", file);
      NML err(testErrorFormat, "serr", "ctl", file);
      RCS_STAT_CHANNEL stat(nullptr, "sstat", "ctl", file);
      if (!cmd.valid() || !err.valid() || !stat.valid()) return 10;
      return body(cmd, err, stat, fds[1]);
    });
    close(fds[1]);
    char byte;
    ready = readWithin(fds[0], &byte, 1, std::chrono::seconds(30)) == 1;
    close(fds[0]);
  }
  pid_t pid = -1;
  bool ready = false;
};

int signalReady(int fd) { return write(fd, "r", 1) == 1 ? 0 : 11; }

// A server body that publishes one status record of `pattern`, then waits
// to be killed.
std::function<int(RCS_CMD_CHANNEL&, NML&, RCS_STAT_CHANNEL&, int)> publishes(int pattern) {
  return [pattern](RCS_CMD_CHANNEL&, NML&, RCS_STAT_CHANNEL& stat, int ready) {
    BigStat s;
    fillPattern(s, pattern);
    if (stat.write(s) != 0 || signalReady(ready) != 0) return 12;
    for (;;) pause();
  };
}

// A server closes channels while another process holds the buffer's lock
// (a client stopped mid-write; the controller ends or reconnects): the
// closes cannot take the lock and must still let go of exactly what they
// held. Clients then see the server gone when it closed its last channel
// of the buffer (nothing is queued for it), and still serving while it
// keeps another open; and a new server starts on the same buffers.
TEST_F(NmlTest, AServerClosingChannelsUnderAHeldLockLetsGoOfExactlyThose) {
  struct Alarm {
    Alarm() { alarm(60); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  struct Row {
    const char* what;
    bool second_on_scmd;  // its second channel: on the same buffer, or on "serr"
    bool serves;          // after closing the first (and, on "serr", the second)
  } rows[] = {
      {"its only channel of the buffer, then another buffer's", false, false},
      {"one of its two channels of the buffer", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t server = spawn([&] {
      close(ready[0]);
      close(go[1]);
      auto first = std::make_unique<RCS_CMD_CHANNEL>(testFormat, "scmd", "ctl", file());
      std::unique_ptr<NML> second(
          row.second_on_scmd
              ? static_cast<NML*>(new RCS_CMD_CHANNEL(testFormat, "scmd", "ctl", file()))
              : new NML(testErrorFormat, "serr", "ctl", file()));
      RCS_STAT_CHANNEL stat(nullptr, "sstat", "ctl", file());
      char byte;
      if (!first->valid() || !second->valid() || !stat.valid()) return 1;
      if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) return 2;
      first.reset();  // its lock held by the test
      if (!row.serves) second.reset();
      if (::write(ready[1], "c", 1) != 1) return 3;
      if (!row.serves) {
        ::read(go[0], &byte, 1);  // lives on until told
        return 0;
      }
      if (waitForNonzero([&] { return second->read(); }, kWait, kPoll) != TEST_CMD) return 4;
      return static_cast<TestCmd*>(second->get_address())->value == 9 ? 0 : 5;
    });
    close(ready[1]);
    close(go[0]);
    char byte;
    ASSERT_EQ(readWithin(ready[0], &byte, 1, std::chrono::seconds(30)), 1);
    auto client = std::make_unique<RCS_CMD_CHANNEL>(testFormat, "scmd", "a", file());
    ASSERT_TRUE(client->valid());
    ASSERT_EQ(client->hold_lock(), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(readWithin(ready[0], &byte, 1, std::chrono::seconds(30)), 1);  // closed
    client->release_held_lock();
    EXPECT_EQ(client->server_alive() != 0, row.serves);
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    EXPECT_EQ(RCS_CMD_CHANNEL(testFormat, "scmd", "a", file()).valid() != 0, row.serves);
    set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
    TestCmd c;
    c.value = 9;
    EXPECT_EQ(client->write(c), row.serves ? 0 : -1);
    close(go[1]);
    close(ready[0]);
    EXPECT_EQ(join(server), 0);
  }

  Server next(file(), publishes(5));
  EXPECT_TRUE(next.ready);
  kill(next.pid, SIGKILL);
  EXPECT_EQ(join(next.pid), 128 + SIGKILL);
  for (int i : {6, 7, 8}) unlink(nmlSegmentPath(key_ + i).c_str());  // a killed server's
}

// A server that opens and closes two channels of a buffer again and again
// (a controller reconnecting) keeps no mapping of the segment once they
// are closed.
TEST_F(NmlTest, ReopenedServerChannelsLeaveNoMappingBehind) {
  for (int i = 0; i < 1000; ++i) {
    RCS_CMD_CHANNEL a(testFormat, "scmd", "ctl", file());
    RCS_CMD_CHANNEL b(testFormat, "scmd", "ctl", file());
    ASSERT_TRUE(a.valid() && b.valid()) << i;
    ASSERT_EQ(mappedInodes(key_ + 6).size(), 2u) << i;
  }
  EXPECT_EQ(mappedInodes(key_ + 6).size(), 0u);
}

// A peer scribbles over one of a server's buffers, then the server is
// killed: its clients on the other buffers see it gone (their writes are
// refused, new clients not valid), and a new server starts on the same
// buffers.
TEST_F(NmlTest, AKilledServerIsSeenGoneAfterAPeerWroteIntoAnotherOfItsBuffers) {
  Server first(file(), publishes(1));
  ASSERT_TRUE(first.ready);
  RCS_CMD_CHANNEL cmd(testFormat, "scmd", "a", file());
  ASSERT_TRUE(cmd.valid());
  ASSERT_NE(cmd.server_alive(), 0);
  // Past its parameters, so that the buffer stays one of ours.
  ASSERT_TRUE(scribble(key_ + 8, 32, 0, 5));
  kill(first.pid, SIGKILL);
  ASSERT_EQ(join(first.pid), 128 + SIGKILL);
  EXPECT_EQ(cmd.server_alive(), 0);
  TestCmd c;
  EXPECT_EQ(cmd.write(c), -1);
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  EXPECT_FALSE(RCS_CMD_CHANNEL(testFormat, "scmd", "a", file()).valid());
  Server second(file(), publishes(2));
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  ASSERT_TRUE(second.ready);
  EXPECT_NE(cmd.server_alive(), 0);
  EXPECT_EQ(cmd.write(c), 0);
  kill(second.pid, SIGKILL);
  EXPECT_EQ(join(second.pid), 128 + SIGKILL);
  for (int i : {6, 7, 8}) unlink(nmlSegmentPath(key_ + i).c_str());  // a killed server's
}

TEST_F(NmlTest, ServedBufferNeedsItsServerAndANewServerIgnoresOldCommands) {
  // Before the server exists another process's channel is not valid and
  // creates nothing.
  {
    RCS_CMD_CHANNEL early(testFormat, "scmd", "a", file());
    EXPECT_FALSE(early.valid());
    EXPECT_NE(0, access(nmlSegmentPath(key_ + 6).c_str(), F_OK));
  }

  Server first(file(), [](RCS_CMD_CHANNEL&, NML& err, RCS_STAT_CHANNEL& stat, int ready) {
    NML_ERROR e;
    std::strcpy(e.error, "from the first server");
    BigStat s;
    fillPattern(s, 1);
    if (err.write(e) != 0 || stat.write(s) != 0) return 12;
    if (signalReady(ready) != 0) return 13;
    for (;;) pause();
  });
  ASSERT_TRUE(first.ready);
  RCS_CMD_CHANNEL cmd(testFormat, "scmd", "a", file());
  NML err(testErrorFormat, "serr", "a", file());
  RCS_STAT_CHANNEL stat(nullptr, "sstat", "a", file());
  ASSERT_TRUE(cmd.valid() && err.valid() && stat.valid());
  // One live server at a time.
  EXPECT_FALSE(RCS_CMD_CHANNEL(testFormat, "scmd", "ctl", file()).valid());
  TestCmd c;
  c.value = 1;
  ASSERT_EQ(cmd.write(c), 0);  // queued for the first server, never read
  c.value = 11;
  ASSERT_EQ(cmd.write_urgent(c), 0);  // and an urgent one

  kill(first.pid, SIGKILL);
  ASSERT_EQ(join(first.pid), 128 + SIGKILL);
  // A write may go by the kernel's last answer for a moment; once that has
  // run out it asks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * NmlBuffer::kServerAnswerKeptMs));
  int serial = c.serial_number;
  c.value = 2;
  EXPECT_EQ(cmd.write(c), -1);
  EXPECT_EQ(c.serial_number, serial);
  EXPECT_FALSE(RCS_CMD_CHANNEL(testFormat, "scmd", "a", file()).valid());
  // What the server published stays readable.
  ASSERT_EQ(stat.peek(), BIG_STAT);
  EXPECT_TRUE(hasPattern(stat.get_address(), 1));

  Server second(file(), [](RCS_CMD_CHANNEL& cmd, NML&, RCS_STAT_CHANNEL&, int ready) {
    if (cmd.read() != 0) return 14;  // the first server's commands are gone
    if (signalReady(ready) != 0) return 15;
    if (waitForNonzero([&] { return cmd.read(); }, kWait, kPoll) != TEST_CMD) return 16;
    return static_cast<TestCmd*>(cmd.get_address())->value == 3 ? 0 : 17;
  });
  ASSERT_TRUE(second.ready);
  c.value = 3;
  EXPECT_EQ(cmd.write(c), 0);
  EXPECT_GT(c.serial_number, serial);
  EXPECT_EQ(join(second.pid), 0);
  // The first server's error message was not dropped with its commands.
  ASSERT_EQ(err.read(), NML_ERROR_TYPE);
  EXPECT_STREQ(static_cast<NML_ERROR*>(err.get_address())->error, "from the first server");
  EXPECT_EQ(err.read(), 0);
  // The second server closed its channels: nobody serves any more, and once
  // that has been asked a write knows it at once.
  EXPECT_EQ(cmd.server_alive(), 0);
  EXPECT_EQ(cmd.write(c), -1);
}

// A server forks a child that lives on (a helper program it starts), then
// is killed: the child inherited the server's descriptors and mappings,
// and must not keep the dead server looking alive to its clients. (The
// child lets go of them as it comes out of fork(), so the server is killed
// only once the child runs.)
TEST_F(NmlTest, AChildForkedByAServerDoesNotKeepItAliveOnceItDied) {
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  Server first(file(), [&](RCS_CMD_CHANNEL&, NML&, RCS_STAT_CHANNEL&, int ready) {
    int forked[2];
    if (pipe(forked) != 0) return 13;
    if (fork() == 0) {  // not through spawn(): it must outlive the server
      alarm(30);
      close(hold[1]);
      char byte;
      if (::write(forked[1], "f", 1) != 1) _exit(1);
      ::read(hold[0], &byte, 1);  // until the test ends
      _exit(0);
    }
    char byte;
    if (readWithin(forked[0], &byte, 1, std::chrono::seconds(30)) != 1) return 14;
    if (signalReady(ready) != 0) return 12;
    for (;;) pause();
  });
  ASSERT_TRUE(first.ready);
  RCS_CMD_CHANNEL cmd(testFormat, "scmd", "a", file());
  ASSERT_TRUE(cmd.valid());
  kill(first.pid, SIGKILL);
  ASSERT_EQ(join(first.pid), 128 + SIGKILL);
  EXPECT_EQ(cmd.server_alive(), 0);
  TestCmd c;
  EXPECT_EQ(cmd.write(c), -1);
  Server second(file(), publishes(2));
  EXPECT_TRUE(second.ready);
  kill(second.pid, SIGKILL);
  EXPECT_EQ(join(second.pid), 128 + SIGKILL);
  close(hold[0]);
  close(hold[1]);                                                    // the child ends
  for (int i : {6, 7, 8}) unlink(nmlSegmentPath(key_ + i).c_str());  // a killed server's
}

// A controller restart whose start-up removes the old segments: a channel
// still mapping the old one must be able to tell.
TEST_F(NmlTest, AChannelTellsWhenItsSegmentWasReplacedOrItsServerWent) {
  std::string path = nmlSegmentPath(key_ + 7);
  Server first(file(), publishes(1));
  ASSERT_TRUE(first.ready);
  auto orphan = std::make_unique<RCS_STAT_CHANNEL>(nullptr, "sstat", "a", file());
  RCS_STAT_CHANNEL& stat = *orphan;
  RCS_CMD_CHANNEL own(testFormat, "cmd", "a", file());  // a buffer without a server
  NML invalid(nullptr, "nope", "a", file());
  ASSERT_TRUE(stat.valid() && own.valid());
  EXPECT_EQ(stat.replaced(), 0);
  EXPECT_NE(stat.server_alive(), 0);
  EXPECT_NE(own.server_alive(), 0);
  EXPECT_EQ(invalid.replaced(), 0);
  EXPECT_EQ(invalid.server_alive(), 0);
  EXPECT_EQ(stat.max_message_size(), 13000u);
  EXPECT_EQ(own.max_message_size(), 256u);
  EXPECT_EQ(invalid.max_message_size(), 0u);

  kill(first.pid, SIGKILL);
  ASSERT_EQ(join(first.pid), 128 + SIGKILL);
  EXPECT_EQ(stat.server_alive(), 0);
  EXPECT_EQ(stat.replaced(), 0);  // gone, but its segment is still the buffer's

  ASSERT_EQ(unlink(path.c_str()), 0);  // the start-up script's wipe
  EXPECT_NE(stat.replaced(), 0);
  Server second(file(), publishes(2));
  ASSERT_TRUE(second.ready);
  EXPECT_NE(stat.replaced(), 0);  // another segment at the path now
  EXPECT_EQ(stat.server_alive(), 0);
  ASSERT_EQ(stat.peek(), BIG_STAT);
  EXPECT_TRUE(hasPattern(stat.get_address(), 1));  // the orphan's record, all it sees
  {
    RCS_STAT_CHANNEL fresh(nullptr, "sstat", "a", file());
    ASSERT_TRUE(fresh.valid());
    EXPECT_EQ(fresh.replaced(), 0);
    EXPECT_NE(fresh.server_alive(), 0);
    ASSERT_EQ(fresh.peek(), BIG_STAT);
    EXPECT_TRUE(hasPattern(fresh.get_address(), 2));
  }
  // The orphan's last channel removes the orphan, not the file now at its path.
  orphan.reset();
  EXPECT_TRUE(RCS_STAT_CHANNEL(nullptr, "sstat", "a", file()).valid());
  kill(second.pid, SIGKILL);
  EXPECT_EQ(join(second.pid), 128 + SIGKILL);
  for (int i : {6, 7, 8}) unlink(nmlSegmentPath(key_ + i).c_str());  // a killed server's
}

// A controller restarted with other buffer parameters finds the segments
// its previous run left (the service was stopped after it): it replaces
// them, unless a live process still holds one.
TEST_F(NmlTest, AServerReplacesAnOrphanedSegmentOfOtherParameters) {
  std::string other = file_ + ".other";
  const std::string k = std::to_string(key_ + 7);
  struct Case {
    const char* what;
    std::string old_buffer;  // the earlier run's line for the buffer; empty: a foreign file
    bool holder_lives;
    bool replaced;
  } cases[] = {
      {"another size, its holders gone", "B sstat SHMEM h 6000 0 0 8 8 " + k + "\n", false, true},
      {"same size, other parameters, holders gone", "B sstat SHMEM h 13000 1 0 8 8 " + k + "\n",
       false, true},
      {"another size, a holder alive", "B sstat SHMEM h 6000 0 0 8 8 " + k + "\n", true, false},
      {"not a segment of ours", "", false, false},
  };
  const std::string path = nmlSegmentPath(key_ + 7);
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = -1;
    if (c.old_buffer.empty()) {
      std::ofstream(path) << std::string(20000, 'x');
    } else {
      std::ofstream(other) << c.old_buffer << "P emc sstat LOCAL h RW\n";
      holder = spawn([&] {
        auto* ch = new NML(testFormat, "sstat", "emc", other.c_str());
        if (!ch->valid() || ::write(fds[1], "r", 1) != 1) return 1;
        if (c.holder_lives) pause();
        return 0;  // ends without closing it, as a killed process would
      });
      char byte;
      ASSERT_EQ(readWithin(fds[0], &byte, 1, std::chrono::seconds(30)), 1);
      if (!c.holder_lives) {
        EXPECT_EQ(join(holder), 0);
      }
    }
    {
      RCS_STAT_CHANNEL server(nullptr, "sstat", "ctl", file());
      EXPECT_EQ(server.valid() != 0, c.replaced);
      if (c.replaced) {
        RCS_STAT_CHANNEL client(nullptr, "sstat", "a", file());
        BigStat s;
        fillPattern(s, 4);
        ASSERT_EQ(server.write(s), 0);
        ASSERT_EQ(client.peek(), BIG_STAT);
        EXPECT_TRUE(hasPattern(client.get_address(), 4));
      }
    }
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, !c.replaced);  // the refused one is left alone
    if (c.holder_lives) {
      kill(holder, SIGKILL);
      EXPECT_EQ(join(holder), 128 + SIGKILL);
    }
    unlink(path.c_str());
    close(fds[0]);
    close(fds[1]);
  }
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  std::remove(other.c_str());
}

// /dev/shm is every user's: a FIFO made at a buffer's path, a writer
// waiting on it for a reader, is never opened (which would release the
// writer), neither by the channel that may create the buffer nor by one
// that may not, and is left where it is.
TEST_F(NmlTest, AFifoAtTheSegmentPathIsNeverOpened) {
  struct Case {
    const char* buffer;
    const char* process;
    long key;
  } cases[] = {{"sstat", "ctl", key_ + 7}, {"sstat", "a", key_ + 7}, {"stat", "a", key_ + 1}};
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.buffer) + " opened by " + c.process);
    const std::string path = nmlSegmentPath(c.key);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ChildProcess writer;
    ASSERT_TRUE(writer.start([&] { return ::open(path.c_str(), O_WRONLY) >= 0 ? 0 : 1; }));
    EXPECT_TRUE(waitUntil([&] { return waitsOnFifoOpen(writer.pid()); }, kWait, kPoll))
        << "the writer never waited on the FIFO";
    EXPECT_FALSE(NML(nullptr, c.buffer, c.process, file()).valid());
    EXPECT_FALSE(writer.waitFor(std::chrono::milliseconds(300)))
        << "the channel released the writer";
    EXPECT_TRUE(waitsOnFifoOpen(writer.pid()));
    struct stat st;
    EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was removed";
    unlink(path.c_str());
  }
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
}

// A spawned parent process that opens a channel, then forks a child that
// may outlive it (so not through spawn(): an alarm ends it); each runs its
// body with the channel, reading what the test tells it from `in` and
// answering on `out`, a pipe both share.
class ParentAndChild {
 public:
  using Body = std::function<int(std::unique_ptr<NML>& ch, int in, int out)>;
  ParentAndChild() { ok_ = pipe(to_parent_) == 0 && pipe(to_child_) == 0 && pipe(back_) == 0; }
  ~ParentAndChild() {
    for (int* p : {to_parent_, to_child_, back_})
      for (int i : {0, 1})
        if (p[i] >= 0) close(p[i]);
  }
  ParentAndChild(const ParentAndChild&) = delete;
  ParentAndChild& operator=(const ParentAndChild&) = delete;

  // False when it could not be started.
  bool start(const std::function<std::unique_ptr<NML>()>& open, const Body& parent,
             const Body& child) {
    if (!ok_) return false;
    parent_ = spawn([&] {
      close(to_parent_[1]);
      close(to_child_[1]);
      close(back_[0]);
      std::unique_ptr<NML> ch = open();
      if (!ch->valid()) return 1;
      const pid_t forked = fork();
      if (forked < 0) return 2;
      if (forked == 0) {
        alarm(60);
        _exit(child(ch, to_child_[0], back_[1]));
      }
      return parent(ch, to_parent_[0], back_[1]);
    });
    for (int* fd : {&to_parent_[0], &to_child_[0], &back_[1]}) {
      close(*fd);
      *fd = -1;
    }
    return parent_ > 0;
  }
  pid_t parent() const { return parent_; }
  bool tellParent(char c) { return write(to_parent_[1], &c, 1) == 1; }
  bool tellChild(char c) { return write(to_child_[1], &c, 1) == 1; }
  // The next `size` bytes either of them answered; false when they did
  // not come within 30 s.
  bool hear(void* buf, size_t size) {
    return readWithin(back_[0], buf, size, std::chrono::seconds(30)) == static_cast<ssize_t>(size);
  }
  // The next byte answered; '?' when none came.
  char hear() {
    char c;
    return hear(&c, 1) ? c : '?';
  }

 private:
  int to_parent_[2] = {-1, -1}, to_child_[2] = {-1, -1}, back_[2] = {-1, -1};
  bool ok_ = false;
  pid_t parent_ = -1;
};

int tell(int out, char c) { return write(out, &c, 1) == 1 ? 0 : 9; }
char told(int in) {
  char c;
  return readWithin(in, &c, 1, std::chrono::seconds(60)) == 1 ? c : '?';
}

// A channel opened before fork() and used in the child (a daemon that
// opens its channels, forks and lets the parent go): the child enters the
// lock under a place and tag of its own, so no other process enters with
// it and the parent's channel is never taken for it. The child writes,
// then holds the lock while the row's event happens.
TEST_F(NmlTest, AForkedChildUsesItsInheritedChannelUnderAPlaceOfItsOwn) {
  struct Alarm {
    Alarm() { alarm(120); }
    ~Alarm() { alarm(0); }
  } alarm_guard;
  enum class Event {
    kParentEndedBefore,
    kParentEnds,
    kParentClosesAndItsPlaceIsTaken,
    kChildKilled
  };
  struct Row {
    const char* what;
    Event event;
  } rows[] = {
      {"the parent ended before the child's first call", Event::kParentEndedBefore},
      {"the parent ends while the child holds the lock", Event::kParentEnds},
      {"the parent closes its channel and a new one takes its place",
       Event::kParentClosesAndItsPlaceIsTaken},
      {"the child is killed holding the lock", Event::kChildKilled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RCS_CMD_CHANNEL other(testFormat, "cmd", "a", file());
    ASSERT_TRUE(other.valid());
    ParentAndChild pair;
    ASSERT_TRUE(pair.start(
        [&] { return std::make_unique<RCS_CMD_CHANNEL>(testFormat, "cmd", "a", file()); },
        [&](std::unique_ptr<NML>& ch, int in, int out) {
      if (row.event == Event::kParentEndedBefore) return 0;
      for (char command; (command = told(in)) == 'c' || command == 'w';) {
        if (command == 'w') {  // the child was killed
          while (waitpid(-1, nullptr, 0) < 0 && errno == EINTR) {
          }
          TestCmd m;
          command = ch->write(m) == 0 && ch->read() == TEST_CMD ? 'k' : 'f';
        }
        ch.reset();
        if (tell(out, command) != 0) return 3;
      }
      return 0;
        },
        [&](std::unique_ptr<NML>& ch, int in, int out) {
      TestCmd m;
      m.value = 7;
      const pid_t me = getpid();
      if (told(in) != 'g') return 1;
      if (ch->write(m) != 0 || ch->hold_lock() != 0) return 2;
      if (write(out, &me, sizeof me) != sizeof me || told(in) != 'r') return 3;
      ch->release_held_lock();
      ch.reset();
      return tell(out, 'd');
    }));
    if (row.event == Event::kParentEndedBefore) {
      EXPECT_EQ(join(pair.parent()), 0);
    }
    ASSERT_TRUE(pair.tellChild('g'));
    pid_t child = -1;
    ASSERT_TRUE(pair.hear(&child, sizeof child));
    TestCmd m;
    if (row.event == Event::kChildKilled) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      EXPECT_TRUE(pair.tellParent('w'));
      EXPECT_EQ(pair.hear(), 'k') << "the parent's write and read";
      EXPECT_EQ(other.write(m), 0);
      EXPECT_TRUE(RCS_CMD_CHANNEL(testFormat, "cmd", "a", file()).valid());
    } else {
      if (row.event == Event::kParentEnds) {
        EXPECT_TRUE(pair.tellParent('x'));
        EXPECT_EQ(join(pair.parent()), 0);
      }
      set_rcs_print_destination(RCS_PRINT_TO_NULL);
      if (row.event == Event::kParentClosesAndItsPlaceIsTaken) {
        EXPECT_TRUE(pair.tellParent('c'));
        EXPECT_EQ(pair.hear(), 'c');
        EXPECT_FALSE(RCS_CMD_CHANNEL(testFormat, "cmd", "a", file()).valid())
            << "a new channel took the lock from the child";
      }
      EXPECT_EQ(other.write(m), -1) << "another process entered the lock with the child";
      set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
      EXPECT_TRUE(pair.tellChild('r'));
      EXPECT_EQ(pair.hear(), 'd');
      ASSERT_EQ(other.read(), TEST_CMD);
      EXPECT_EQ(static_cast<TestCmd*>(other.get_address())->value, 7) << "the child's write";
      EXPECT_EQ(other.write(m), 0);
    }
    if (row.event == Event::kParentClosesAndItsPlaceIsTaken || row.event == Event::kChildKilled) {
      EXPECT_TRUE(pair.tellParent('x'));
      EXPECT_EQ(join(pair.parent()), 0);
    }
  }
}

// A server that daemonizes: its channels, inherited by the child, do not
// serve from the child while the parent lives, and do once it has gone.
TEST_F(NmlTest, AForkedChildServesWithInheritedServerChannelsOnceTheParentIsGone) {
  ParentAndChild pair;
  ASSERT_TRUE(pair.start(
      [&] { return std::make_unique<RCS_CMD_CHANNEL>(testFormat, "scmd", "ctl", file()); },
      [](std::unique_ptr<NML>&, int in, int) { return told(in) == 'x' ? 0 : 3; },
      [](std::unique_ptr<NML>& cmd, int in, int out) {
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    if (tell(out, cmd->read() == -1 ? 'p' : 'P') != 0 || told(in) != 'g') return 1;
    const int got = waitForNonzero([&] { return cmd->read(); }, kWait, kPoll);
    const bool four = got == TEST_CMD && static_cast<TestCmd*>(cmd->get_address())->value == 4;
    cmd.reset();
    return tell(out, four ? 'r' : 'R');
      }));
  EXPECT_EQ(pair.hear(), 'p') << "the child served beside its live parent";
  RCS_CMD_CHANNEL client(testFormat, "scmd", "a", file());
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(pair.tellParent('x'));
  EXPECT_EQ(join(pair.parent()), 0);
  // Its server lock went with the parent: nobody serves until the child's
  // next call takes it (known once the kernel's last answer has run out).
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * NmlBuffer::kServerAnswerKeptMs));
  TestCmd m;
  m.value = 4;
  EXPECT_EQ(client.write(m), -1);
  ASSERT_TRUE(pair.tellChild('g'));
  EXPECT_TRUE(waitUntil([&] { return client.write(m) == 0; }, kWait, kPoll))
      << "the child never served";
  EXPECT_EQ(pair.hear(), 'r') << "the child's read";
}

// A child with two threads: one makes the child's first call on an
// inherited channel and waits inside it for the lock, which this process
// holds; the other forks meanwhile. The grandchild's own first call
// returns within the lock's wait (refused: the lock is still held), and
// its next call, once the lock is free, is delivered.
TEST_F(NmlTest, AGrandchildForkedDuringItsParentsFirstCallUsesTheChannel) {
  RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
  ASSERT_TRUE(ch.valid());
  int back[2], go[2];
  ASSERT_EQ(pipe(back), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(ch.hold_lock(), 0);
  const pid_t child = spawn([&] {
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    std::thread first_call([&] {
      TestCmd m;
      ch.write(m);
    });
    // Inside its first call once it has marked the lock word.
    const bool waits = waitUntil(
        [&] { return (segmentField(key_, layout::kLock, 4) & 0x80000000u) != 0; }, kWait, kPoll);
    const pid_t grandchild = waits ? fork() : -1;
    if (grandchild == 0) {
      alarm(60);
      const pid_t me = getpid();
      TestCmd m;
      m.value = 5;
      char byte;
      if (write(back[1], &me, sizeof me) != sizeof me) _exit(1);
      if (tell(back[1], ch.write(m) == -1 ? 'r' : 'R') != 0) _exit(2);
      if (readWithin(go[0], &byte, 1, std::chrono::seconds(60)) != 1) _exit(3);
      _exit(tell(back[1], ch.write(m) == 0 ? 'w' : 'W'));
    }
    first_call.join();
    int status = -1;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) return 1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
  });
  pid_t grandchild = -1;
  char answer = '?';
  ASSERT_EQ(readWithin(back[0], &grandchild, sizeof grandchild, std::chrono::seconds(30)),
            static_cast<ssize_t>(sizeof grandchild));
  const bool returned = readWithin(back[0], &answer, 1, std::chrono::seconds(10)) == 1;
  EXPECT_EQ(ch.release_held_lock(), 0);
  if (!returned) {
    kill(grandchild, SIGKILL);
    join(child);
    for (int fd : {back[0], back[1], go[0], go[1]}) close(fd);
    FAIL() << "the grandchild's first call never returned";
  }
  EXPECT_EQ(answer, 'r') << "its first call was not refused while the lock was held";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(readWithin(back[0], &answer, 1, std::chrono::seconds(30)), 1);
  EXPECT_EQ(answer, 'w') << "the grandchild's write once the lock was free";
  // The child reaps it, so that its place is gone before this one closes.
  EXPECT_EQ(join(child), 0) << "1: the child never saw its first call wait";
  ASSERT_EQ(waitForNonzero([&] { return ch.read(); }, kWait, kPoll), TEST_CMD);
  EXPECT_EQ(static_cast<TestCmd*>(ch.get_address())->value, 5);
  for (int fd : {back[0], back[1], go[0], go[1]}) close(fd);
}

// Threads of a forked child making their first calls on an inherited
// channel at once: one makes it the child's own while the others wait for
// it, so every call goes through and the child holds one place.
TEST_F(NmlTest, ThreadsOfAForkedChildCallingFirstAtOnceShareOnePlace) {
  RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
  ASSERT_TRUE(ch.valid());
  constexpr int kThreads = 4;  // the queue's depth
  const pid_t child = spawn([&] {
    std::atomic<int> ready{0}, written{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        TestCmd m;
        if (ch.write(m) == 0) written.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    int places = 0;
    for (size_t i = 0; i < 8; ++i)
      places += segmentField(key_, layout::kTable + 4 * i, 4) == static_cast<uint64_t>(getpid());
    return written.load() == kThreads && places == 1 ? 0 : 1;
  });
  EXPECT_EQ(join(child), 0) << "a write refused, or the child holds other than one place";
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ch.read(), TEST_CMD);
}

// release_held_lock() lets go only of a hold taken in this process: in a
// child on an inherited channel while the parent holds the lock, and on a
// channel that never held it, it returns -1 and leaves the lock alone.
TEST_F(NmlTest, ReleasingALockLetsGoOnlyOfAHoldTakenInThisProcess) {
  RCS_CMD_CHANNEL third(testFormat, "cmd", "a", file());
  ASSERT_TRUE(third.valid());
  EXPECT_EQ(third.release_held_lock(), -1) << "a channel that never held the lock";
  ParentAndChild pair;
  ASSERT_TRUE(pair.start(
      [&] { return std::make_unique<RCS_CMD_CHANNEL>(testFormat, "cmd", "a", file()); },
      [](std::unique_ptr<NML>& ch, int in, int out) {
    if (told(in) != 'h' || ch->hold_lock() != 0 || tell(out, 'h') != 0) return 1;
    if (told(in) != 'r') return 2;
    return tell(out, ch->release_held_lock() == 0 ? 'r' : 'R');
      },
      [](std::unique_ptr<NML>& ch, int in, int out) {
    if (told(in) != 'u') return 1;
    return tell(out, ch->release_held_lock() == -1 ? 'u' : 'U');
  }));
  ASSERT_TRUE(pair.tellParent('h'));
  ASSERT_EQ(pair.hear(), 'h');
  ASSERT_TRUE(pair.tellChild('u'));
  EXPECT_EQ(pair.hear(), 'u') << "the child's release of its parent's hold";
  TestCmd m;
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  EXPECT_EQ(third.write(m), -1) << "a third process entered the lock the parent holds";
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  ASSERT_TRUE(pair.tellParent('r'));
  EXPECT_EQ(pair.hear(), 'r');
  EXPECT_EQ(third.write(m), 0);
  EXPECT_EQ(join(pair.parent()), 0);
}

// Two threads of one process take turns holding the lock, each letting go
// on its own thread of the hold it took: no turn may leave the lock held,
// so a third process's write gets through while the channel stays open.
TEST_F(NmlTest, TwoThreadsTakingTurnsOnAHoldNeverLeaveTheLockHeld) {
  RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
  ASSERT_TRUE(ch.valid());
  std::atomic<int> holds{0}, failures{0};
  auto turns = [&] {
    for (int i = 0; i < 500000 && failures.load() == 0; ++i) {
      if (ch.hold_lock() != 0) {
        failures.fetch_add(1);
      } else {
        holds.fetch_add(1);
        if (ch.release_held_lock() != 0) failures.fetch_add(1);
      }
    }
  };
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  std::thread a(turns), b(turns);
  a.join();
  b.join();
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  EXPECT_EQ(failures.load(), 0) << "after " << holds.load() << " holds";
  EXPECT_EQ(join(spawn([&] {
              RCS_CMD_CHANNEL third(testFormat, "cmd", "a", file());
              TestCmd m;
              return third.valid() && third.write(m) == 0 ? 0 : 1;
            })),
            0)
      << "a third process's write: the lock was left held";
  EXPECT_EQ(ch.read(), TEST_CMD);
}

// A process killed holding a buffer's lock leaves the word naming its
// place and tag. A channel that then takes that place under the same tag
// must not take the word for its own and wait on itself. Tags are drawn
// from the pid and a count (newLockTag), so one process can arrange it:
// A, forked from this one, draws until its next tag is C's first.
TEST_F(NmlTest, AChannelTakingTheDeadHoldersPlaceNeverUsesItsTag) {
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  ChildProcess c;
  ASSERT_TRUE(c.start([&] {
    char byte;
    if (::read(go[0], &byte, 1) != 1) return 1;
    RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
    TestCmd m;
    return ch.valid() && ch.write(m) == 0 ? 0 : 2;
  }));
  const pid_t c_pid = c.pid();
  pid_t a = spawn([&] {
    const long draws = ((c_pid - getpid()) % 0x7fff + 0x7fff) % 0x7fff;
    for (long i = 0; i < draws; ++i) newLockTag();
    RCS_CMD_CHANNEL ch(testFormat, "cmd", "a", file());
    if (!ch.valid() || ch.hold_lock() != 0 || ::write(held[1], "h", 1) != 1) return 1;
    for (;;) pause();
  });
  char byte;
  ASSERT_EQ(readWithin(held[0], &byte, 1, std::chrono::seconds(30)), 1);
  kill(a, SIGKILL);
  EXPECT_EQ(join(a), 128 + SIGKILL);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  const std::optional<int> status = c.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitCode(*status), 0) << "1: never told; 2: its channel not valid or its write refused";
  for (int fd : {go[0], go[1], held[0], held[1]}) close(fd);
}

// A client's write that checked the server, then waited for the lock
// while that server was killed (and, in one row, a new server attached)
// is refused: nothing is delivered to a server other than the one it
// checked, and nothing is accepted for a server that died during the
// wait. The writer is stopped once it waits, so that the new server
// attaches before the writer gets the lock.
TEST_F(NmlTest, AWriteWaitingForTheLockIsRefusedOnceItsServerDied) {
  for (bool new_server : {false, true}) {
    SCOPED_TRACE(new_server ? "a new server attached meanwhile" : "no server");
    Server first(file(), [](RCS_CMD_CHANNEL&, NML&, RCS_STAT_CHANNEL&, int ready) {
      if (signalReady(ready) != 0) return 12;
      for (;;) pause();
    });
    ASSERT_TRUE(first.ready);
    RCS_CMD_CHANNEL holder(testFormat, "scmd", "a", file()), cmd(testFormat, "scmd", "a", file());
    ASSERT_TRUE(holder.valid() && cmd.valid());
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ChildProcess writer;
    ASSERT_TRUE(writer.start([&] {
      RCS_CMD_CHANNEL ch(testFormat, "scmd", "a", file());
      char byte;
      if (!ch.valid() || ::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) return 1;
      TestCmd c;
      c.value = 1;
      return ch.write(c) == -1 ? 0 : 2;
    }));
    char byte;
    ASSERT_EQ(readWithin(ready[0], &byte, 1, std::chrono::seconds(30)), 1);
    ASSERT_EQ(holder.hold_lock(), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    // It checked the server and sleeps on the lock once it has marked the
    // lock word.
    EXPECT_TRUE(
        waitUntil([&] { return (segmentField(key_ + 6, layout::kLock, 4) & 0x80000000u) != 0; },
                  kWait, kPoll))
        << "the writer never waited for the lock";
    kill(first.pid, SIGKILL);
    ASSERT_EQ(join(first.pid), 128 + SIGKILL);
    // A write goes by the kernel's answer for a moment; the writer's has
    // run out by the time it holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * NmlBuffer::kServerAnswerKeptMs));
    ASSERT_TRUE(writer.signal(SIGSTOP));
    int status = 0;
    ASSERT_TRUE(waitUntil(
        [&] { return waitpid(writer.pid(), &status, WUNTRACED | WNOHANG) == writer.pid(); }, kWait,
        kPoll));
    ChildProcess second;
    int second_ready[2];
    ASSERT_EQ(pipe(second_ready), 0);
    if (new_server) {
      ASSERT_TRUE(second.start([&] {
        RCS_CMD_CHANNEL ch(testFormat, "scmd", "ctl", file());
        if (!ch.valid() || ::write(second_ready[1], "r", 1) != 1) return 1;
        if (waitForNonzero([&] { return ch.read(); }, kWait, kPoll) != TEST_CMD) return 2;
        return static_cast<TestCmd*>(ch.get_address())->value == 2 ? 0 : 3;
      }));
    }
    holder.release_held_lock();
    if (new_server) {
      ASSERT_EQ(readWithin(second_ready[0], &byte, 1, std::chrono::seconds(30)), 1);
    }
    ASSERT_TRUE(writer.signal(SIGCONT));
    const std::optional<int> written = writer.wait();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(exitCode(*written), 0) << "2: the write was accepted after its server died";
    TestCmd c;
    c.value = 2;
    EXPECT_EQ(cmd.write(c), new_server ? 0 : -1);
    if (new_server) {
      const std::optional<int> served = second.wait();
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(exitCode(*served), 0) << "3: the new server got the write that checked the old";
    }
    for (int fd : {ready[0], ready[1], go[0], go[1], second_ready[0], second_ready[1]}) close(fd);
    for (int i : {7, 8}) unlink(nmlSegmentPath(key_ + i).c_str());  // the killed server's
  }
}

// A peer rewrites a word of a buffer's segment again and again, between a
// value the channel accepts and one it must refuse, while another process
// calls it: that process's calls may fail, but it neither crashes nor
// runs on. The channel must check the very value it uses.
TEST_F(NmlTest, APeerChangingAWordBetweenItsCheckAndItsUseNeverCrashesOrStallsACall) {
  using Poke = void (*)(unsigned char* seg, uint64_t step);
  struct Row {
    const char* what;
    const char* buffer;
    int key_offset;
    bool writes;  // the caller writes as well as reads
    Poke prepare, step;
  } rows[] =
      {
          {"a single slot's index flipped far out of range", "pair", 5, true,
           [](unsigned char*, uint64_t) {},
           [](unsigned char* seg, uint64_t step) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(seg + layout::kCurrent),
                     step % 2 ? 0x40000000u : 0u, __ATOMIC_RELAXED);
           }},
          // Every slot holds a message from before the server attached; the
          // write position jumps from one past the read position to 2^40.
          {"a queue's write position moved far ahead over stale slots", "cmd", 0, false,
           [](unsigned char* seg, uint64_t) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(seg + layout::kServerSince), uint64_t{1} << 62,
                     __ATOMIC_RELAXED);
    for (size_t i = 0; i < 4; ++i)
      __atomic_store_n(reinterpret_cast<uint64_t*>(seg + layout::slot(256, i)), uint64_t{1},
                       __ATOMIC_RELAXED);
           },
           [](unsigned char* seg, uint64_t step) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(seg + layout::kWritePos),
                     step % 2 ? uint64_t{1} << 40 : 1, __ATOMIC_RELAXED);
          }},
      };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NML keep(testFormat, row.buffer, "a", file());  // makes the segment, and keeps it
    ASSERT_TRUE(keep.valid());
    const std::string path = nmlSegmentPath(key_ + row.key_offset);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const auto bytes = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* seg = static_cast<unsigned char*>(map);
    row.prepare(seg, 0);
    const std::optional<int> r =
        callsBesideAPeer([&] { return std::make_unique<NML>(testFormat, row.buffer, "a", file()); },
                         [&](NML& ch) {
      TestCmd m;
      for (int i = 0; i < 100000; ++i) {
        if (row.writes) ch.write(m);
        ch.peek();
        ch.read();
      }
        },
                         [&](const std::atomic<bool>& stop) {
      for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) row.step(seg, n);
        });
    munmap(map, bytes);
    EXPECT_EQ(r, std::optional<int>(0)) << "the caller's end: 128 + a signal, none when it ran on";
  }
}

TEST(Esleep, SleepsTheGivenTime) {
  auto t0 = std::chrono::steady_clock::now();
  esleep(0.02);
  auto t1 = std::chrono::steady_clock::now();
  esleep(0);
  esleep(-1);
  esleep(NAN);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(20));
  EXPECT_LT(t2 - t1, std::chrono::seconds(1));
}

}  // namespace
