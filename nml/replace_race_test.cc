// Two openers replacing one orphaned segment, with the interleaving that
// once split them made to happen every time: one is paused just before it
// removes the orphan, while the other replaces it.
//
// This executable links its own unlink() and nanosleep() in place of the C
// library's (the NML library's calls bind to them, as nml_esleep_test does
// with esleep): in the opener playing "paused", the first unlink of the
// segment's path says so and waits to be let go (resumed, it may yet find
// and replace another opener's segment, linked and not yet entered, as it
// should); in the opener playing "other", the first nanosleep() (an opener
// waiting for another replacer) says so. Everywhere else they do what the
// C library's do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nml/buffer.hh"
#include "nml/nml.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"

namespace {

enum class Role { kNone, kPaused, kOther };
Role role = Role::kNone;
std::string paused_path;  // the path whose unlink pauses
int events_fd = -1;       // where the roles say what they reached
int resume_fd = -1;       // the paused opener waits for a byte here

void say(char what) {
  if (events_fd >= 0 && ::write(events_fd, &what, 1) != 1) _exit(120);
}

}  // namespace

extern "C" int unlink(const char* path) {
  if (role == Role::kPaused && path == paused_path) {
    say('u');
    char byte;
    if (::read(resume_fd, &byte, 1) != 1) _exit(121);
    role = Role::kNone;  // once
  }
  return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (role == Role::kOther) {
    say('w');
    role = Role::kNone;  // once
  }
  return clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
}

namespace {

using namespace testing_support;

int format(NMLTYPE, void*, CMS*) { return 0; }

// Waits up to 10 s for a byte on `fd`; 0 when none came.
char nextByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (poll(&p, 1, 10000) != 1 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

// The inode this process maps the segment `path` by (also under its
// creator's private name), 0 when none or several.
unsigned long mappedInode(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  unsigned long found = 0;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(path);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + path.size());
    if (!rest.empty() && rest != " (deleted)" && rest.compare(0, 5, ".new.") != 0) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    fields >> range >> perms >> offset >> dev >> found;
    ++count;
  }
  return count == 1 ? found : 0;
}

TEST(ReplaceRace, AnOpenerPausedBeforeRemovingTheOrphanEndsOnTheSegmentTheOtherMade) {
  const long key = 1500000000L + getpid() % 100000 * 10;
  const std::string file = "/tmp/nml_replace_race." + std::to_string(getpid()) + ".nml";
  const std::string old_file = file + ".old";
  std::ofstream(file) << "B cmd SHMEM h 256 0 0 1 8 " << key << " queue=4\nP a cmd LOCAL h RW\n";
  std::ofstream(old_file) << "B cmd SHMEM h 512 0 0 1 8 " << key
                          << " queue=4\nP a cmd LOCAL h RW\n";
  const std::string path = nmlSegmentPath(key);
  // The orphan: a segment of other parameters whose holder ended.
  ASSERT_EQ(
      join(spawn([&] { return (new NML(format, "cmd", "a", old_file.c_str()))->valid() ? 0 : 1; })),
      0);
  int events[2], resume[2], results[2], end[2];
  for (int* p : {events, resume, results, end}) ASSERT_EQ(pipe(p), 0);
  auto opener = [&](Role as) {
    return spawn([&, as] {
      close(end[1]);  // so that the parent's close ends the wait below
      role = as;
      paused_path = path;
      events_fd = events[1];
      resume_fd = resume[0];
      set_rcs_print_destination(RCS_PRINT_TO_NULL);
      NML ch(format, "cmd", "a", file.c_str());
      const unsigned long inode = ch.valid() ? mappedInode(path) : 0;
      role = Role::kNone;
      if (::write(results[1], &inode, sizeof inode) != sizeof inode) return 1;
      char byte;
      ::read(end[0], &byte, 1);  // open until both have reported
      return 0;
    });
  };
  pid_t paused = opener(Role::kPaused);
  ASSERT_EQ(nextByte(events[0]), 'u') << "the first opener reaching the orphan's removal";
  pid_t other = opener(Role::kOther);
  // The other opener either gets through (it replaced the orphan itself)
  // or waits for the paused one: either way the paused one goes on then.
  pollfd wait_for[2] = {{events[0], POLLIN, 0}, {results[0], POLLIN, 0}};
  EXPECT_GT(poll(wait_for, 2, 10000), 0) << "the other opener getting through or waiting";
  ASSERT_EQ(::write(resume[1], "g", 1), 1);
  unsigned long inodes[2] = {};
  for (unsigned long& inode : inodes) {
    pollfd p{results[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "an opener's inode";
    ASSERT_EQ(::read(results[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
  }
  close(end[1]);
  EXPECT_EQ(join(paused), 0);
  EXPECT_EQ(join(other), 0);
  EXPECT_NE(inodes[0], 0u);
  EXPECT_EQ(inodes[0], inodes[1]) << "the openers split onto two segments";
  for (int* p : {events, resume, results, end}) {
    close(p[0]);
    if (p != end) close(p[1]);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // both closed: nothing left
  syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
  std::remove(file.c_str());
  std::remove(old_file.c_str());
}

// A parent closing the buffer's last channel is paused just before it
// removes the file, holding the segment's lock, while the child it forked
// makes its first call on the inherited channel: the child opens the file,
// takes a place and waits for the lock; the file goes once the parent goes
// on. The child's write must then be refused, or readable by a new channel:
// accepted into a segment no path names, it would never be read.
TEST(ReplaceRace, AForkedChildsFirstWriteAfterItsParentRemovedTheFileIsRefused) {
  const long key = 1500000000L + getpid() % 100000 * 10 + 1;
  const std::string file = "/tmp/nml_replace_race." + std::to_string(getpid()) + ".fork.nml";
  std::ofstream(file) << "B cmd SHMEM h 256 0 0 1 8 " << key << " queue=4\nP a cmd LOCAL h RW\n";
  const std::string path = nmlSegmentPath(key);
  int events[2], resume[2], go[2], results[2];
  for (int* p : {events, resume, go, results}) ASSERT_EQ(pipe(p), 0);
  const pid_t parent = spawn([&] {
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    auto ch = std::make_unique<NML>(format, "cmd", "a", file.c_str());
    if (!ch->valid()) return 1;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      alarm(60);
      NMLmsg m(7, sizeof(NMLmsg));
      if (nextByte(go[0]) != 'g') _exit(1);
      const char written = ch->write(m) == 0 ? 'w' : 'r';
      if (::write(results[1], &written, 1) != 1 || nextByte(go[0]) != 'x') _exit(2);
      _exit(0);
    }
    role = Role::kPaused;
    paused_path = path;
    events_fd = events[1];
    resume_fd = resume[0];
    ch.reset();
    role = Role::kNone;
    int status = -1;
    return waitpid(child, &status, 0) == child && status == 0 ? 0 : 3;
  });
  ASSERT_EQ(nextByte(events[0]), 'u') << "the parent reaching the file's removal";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // The child sleeps on the lock once it has marked the lock word.
  auto lockWord = [&] {
    uint32_t word = 0;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0 && pread(fd, &word, sizeof word, 64) != sizeof word) word = 0;
    if (fd >= 0) close(fd);
    return word;
  };
  EXPECT_TRUE(waitUntil([&] { return (lockWord() & 0x80000000u) != 0; }, std::chrono::seconds(10),
                        std::chrono::microseconds(100)))
      << "the child never waited for the lock";
  ASSERT_EQ(::write(resume[1], "g", 1), 1);
  const char written = nextByte(results[0]);
  EXPECT_TRUE(written == 'r' || written == 'w') << "the child's answer";
  if (written == 'w') {
    NML fresh(format, "cmd", "a", file.c_str());
    EXPECT_TRUE(fresh.valid() && fresh.read() == 7) << "a write accepted into a removed segment";
  }
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(join(parent), 0);
  for (int* p : {events, resume, go, results}) {
    close(p[0]);
    close(p[1]);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // all closed: nothing left
  syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
  std::remove(file.c_str());
}

// A replacer is paused between finding a segment orphaned and removing it,
// while another process makes its first write on the orphan: a fresh opener
// of the orphan's parameters, or a child that the orphan's last holder
// forked before it died. The replacer goes on once the writer has answered,
// or once the writer waits for it (its first nanosleep()). The write must
// be refused, or be readable by a channel opened once the replacer has
// gone on: accepted into the file the replacer then removes, it would
// never be read.
TEST(ReplaceRace, AFirstWriteBesideAReplacerRemovingTheOrphanIsRefusedOrKept) {
  struct Case {
    const char* writer;
    bool forked;
    bool resume_while_waiting;
  };
  int n = 0;
  for (const Case& c : {Case{"a fresh opener", false, false}, Case{"a forked child", true, false},
                        Case{"a fresh opener", false, true}, Case{"a forked child", true, true}}) {
    SCOPED_TRACE(std::string(c.writer) +
                 (c.resume_while_waiting ? ", resumed while it waits" : ""));
    const long key = 1500000000L + getpid() % 100000 * 10 + 2 + n++;
    const std::string file =
        "/tmp/nml_replace_race." + std::to_string(getpid()) + "." + std::to_string(key) + ".nml";
    const std::string old_file = file + ".old";
    std::ofstream(file) << "B cmd SHMEM h 256 0 0 1 8 " << key << " queue=4\nP a cmd LOCAL h RW\n";
    std::ofstream(old_file) << "B cmd SHMEM h 512 0 0 1 8 " << key
                            << " queue=4\nP a cmd LOCAL h RW\n";
    const std::string path = nmlSegmentPath(key);
    int events[2], resume[2], go[2], results[2];
    for (int* p : {events, resume, go, results}) ASSERT_EQ(pipe(p), 0);
    // Writes once told to, on `inherited` or else on a channel it opens
    // then, says how it went, and keeps its channel until told to end.
    auto write = [&](NML* inherited) {
      if (nextByte(go[0]) != 'g') return 1;
      role = Role::kOther;
      events_fd = events[1];
      std::unique_ptr<NML> opened;
      if (!inherited) opened = std::make_unique<NML>(format, "cmd", "a", old_file.c_str());
      NML* ch = inherited ? inherited : opened.get();
      NMLmsg m(7, sizeof(NMLmsg));
      const char written = ch->valid() && ch->write(m) == 0 ? 'w' : 'r';
      if (::write(results[1], &written, 1) != 1 || nextByte(go[0]) != 'x') return 2;
      return 0;
    };
    // The orphan: its holder ends without closing it, after forking the
    // writer when it is the child.
    ASSERT_EQ(join(spawn([&] {
                set_rcs_print_destination(RCS_PRINT_TO_NULL);
                auto* ch = new NML(format, "cmd", "a", old_file.c_str());
                if (!ch->valid()) return 1;
                if (c.forked) {
                  const pid_t child = fork();
                  if (child < 0) return 2;
                  if (child == 0) {
                    alarm(60);
                    // Until it has run, its copy of the holder's descriptor
                    // (closed by the fork handler) keeps the orphan in use.
                    if (::write(events[1], "c", 1) != 1) _exit(3);
                    _exit(write(ch));
                  }
                }
                _exit(0);
              })),
              0);
    if (c.forked) {
      ASSERT_EQ(nextByte(events[0]), 'c') << "the forked writer running";
    }
    const pid_t replacer = spawn([&] {
      role = Role::kPaused;
      paused_path = path;
      events_fd = events[1];
      resume_fd = resume[0];
      set_rcs_print_destination(RCS_PRINT_TO_NULL);
      NML ch(format, "cmd", "a", file.c_str());
      role = Role::kNone;
      return 0;
    });
    ASSERT_EQ(nextByte(events[0]), 'u') << "the replacer reaching the orphan's removal";
    const pid_t opener = c.forked ? -1 : spawn([&] {
      set_rcs_print_destination(RCS_PRINT_TO_NULL);
      return write(nullptr);
    });
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    if (c.resume_while_waiting) {
      pollfd wait_for[2] = {{events[0], POLLIN, 0}, {results[0], POLLIN, 0}};
      EXPECT_GT(poll(wait_for, 2, 10000), 0) << "the writer answering or waiting";
      ASSERT_EQ(::write(resume[1], "g", 1), 1);
    }
    const char written = nextByte(results[0]);
    EXPECT_TRUE(written == 'r' || written == 'w') << "the writer's answer";
    if (!c.resume_while_waiting) {
      ASSERT_EQ(::write(resume[1], "g", 1), 1);
    }
    EXPECT_EQ(join(replacer), 0);
    if (written == 'w') {
      set_rcs_print_destination(RCS_PRINT_TO_NULL);
      NML fresh(format, "cmd", "a", old_file.c_str());
      set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
      EXPECT_TRUE(fresh.valid() && fresh.read() == 7) << "a write accepted into a removed segment";
    }
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    if (opener > 0) {
      EXPECT_EQ(join(opener), 0);
    }
    for (int* p : {events, resume, go, results}) {
      close(p[0]);
      close(p[1]);
    }
    // The forked writer is not this process's child: it closes on its own.
    EXPECT_TRUE(waitUntil([&] { return access(path.c_str(), F_OK) != 0; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(1)))
        << "a segment left";
    syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
    std::remove(file.c_str());
    std::remove(old_file.c_str());
  }
}

}  // namespace
