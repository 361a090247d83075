// The configuration file: what the reader refuses (without waiting or
// reading for ever, any file that is not a regular file of bounded size;
// lines it cannot take), and the configuration tests write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "nml/buffer.hh"
#include "nml/config.hh"
#include "nml/nml.hh"
#include "testing/child_process.hh"
#include "testing/nml_config.hh"
#include "testing/temp_dir.hh"

namespace {

TEST(NmlConfig, OnlyASmallRegularFileIsRead) {
  testing_support::TempDir dir("nml-config-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string lines =
      "B emcCommand SHMEM localhost 4096 1 0 1 16 1001 queue=64\n"
      "P xemc emcCommand LOCAL localhost RW 0\n";
  const std::string fifo = dir.path() + "/fifo.nml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.path() + "/huge.nml";  // sparse, past the cap
  std::ofstream(huge) << lines;
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kNmlConfigMaxBytes + 1)), 0);
  const std::string good = dir.path() + "/good.nml";  // at the cap, read
  std::ofstream(good) << lines << std::string(kNmlConfigMaxBytes - 2 * lines.size(), '#') << lines;

  // clang-format off
  struct Case {
    std::string file;
    const char* reason;  // null: the buffer is found
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {huge, "larger than 1048576 bytes"},
      {"/proc/self/pagemap", ""},  // size 0, reads as hundreds of GiB: any reason
      {dir.path() + "/missing.nml", "No such file or directory"},
      {good, nullptr},
  };
  // clang-format on
  // In a child: on a FIFO or /dev/zero an unbounded reader never comes back.
  std::optional<int> result = testing_support::joinWithin(
      testing_support::spawn([&] {
        set_rcs_print_destination(RCS_PRINT_TO_NULL);
        for (const Case& c : cases) {
          NmlBufferConfig config;
          std::string error;
          bool found = nmlFindBuffer(c.file.c_str(), "emcCommand", "xemc", &config, &error);
          EXPECT_EQ(found, c.reason == nullptr) << c.file;
          if (c.reason) {
            EXPECT_NE(error.find("cannot read " + c.file + ": " + c.reason), std::string::npos)
                << c.file << ": " << error;
            NML channel(nullptr, "emcCommand", "xemc", c.file.c_str(), 0, 0);
            EXPECT_FALSE(channel.valid()) << c.file;
          } else {
            EXPECT_EQ(config.key, 1001) << c.file;
          }
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      }),
      std::chrono::seconds(10));
  EXPECT_EQ(result, 0) << (!result ? "the reader did not come back" : "a check failed");
}

// A channel of a configuration it cannot use is not valid, and every call
// on it fails; no segment is made.
class NmlConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    key_ = 1000000000L + getpid() * 100L + 99;
  }

  // A coded channel needs a format function; none of these ever codes.
  static int anyFormat(NMLTYPE, void*, CMS*) { return 0; }
  static constexpr NMLTYPE kAnyType = 101;

  testing_support::TempDir dir_{"nml-config-test"};
  long key_ = 0;
};

TEST_F(NmlConfigFile, InvalidConfigurationsGiveInvalidChannels) {
  std::string other = dir_.path() + "/other.nml";
  // clang-format off
  struct Case {
    const char* what;
    std::string text;  // written to `other`; empty: no file at all
    const char* buffer;
    const char* process;
  } cases[] = {
      {"missing file", "", "cmd", "a"},
      {"unknown buffer", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\n", "nope", "a"},
      {"unknown process", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\n", "cmd", "b"},
      {"process not on buffer", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a stat LOCAL h RW\n", "cmd", "a"},
      {"bad size", "B cmd SHMEM h 6x4 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\n", "cmd", "a"},
      {"other transport", "B cmd TCP h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\n", "cmd", "a"},
      {"bad access", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h X\n", "cmd", "a"},
      {"bad queue", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + " queue=0\nP a cmd LOCAL h RW\n", "cmd", "a"},
      {"coded without format", "B cmd SHMEM h 64 1 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\n", "cmd", "a"},
      {"bad server field", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW 2\n", "cmd", "a"},
      {"two servers", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW 1\nP b cmd LOCAL h R 1\n", "cmd", "a"},
      {"server's line malformed", "B cmd SHMEM h 64 0 0 1 4 " + std::to_string(key_) + "\nP a cmd LOCAL h RW\nP b cmd LOCAL h R yes\n", "cmd", "a"},
      {"null names", "", nullptr, nullptr},
  };
  // clang-format on
  set_rcs_print_destination(RCS_PRINT_TO_NULL);
  for (const Case& c : cases) {
    std::remove(other.c_str());
    if (!c.text.empty()) std::ofstream(other) << c.text;
    std::vector<NML*> channels = {
        new RCS_CMD_CHANNEL(std::string(c.what) == "coded without format" ? nullptr : anyFormat,
                            c.buffer, c.process, other.c_str()),
        new RCS_STAT_CHANNEL(nullptr, c.buffer, c.process, other.c_str()),
        new NML(nullptr, c.buffer, c.process, other.c_str(), 0, 0),
    };
    if (std::string(c.what) == "coded without format") {
      delete channels[0];
      channels.erase(channels.begin());
    }
    for (NML* ch : channels) {
      EXPECT_FALSE(ch->valid()) << c.what;
      EXPECT_EQ(ch->peek(), -1) << c.what;
      EXPECT_EQ(ch->read(), -1) << c.what;
      RCS_CMD_MSG m(kAnyType, sizeof m);
      EXPECT_EQ(ch->write(m), -1) << c.what;
      EXPECT_EQ(ch->get_address(), nullptr) << c.what;
      delete ch;
    }
    EXPECT_NE(0, access(nmlSegmentPath(key_).c_str(), F_OK)) << c.what;
  }
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
  std::remove(other.c_str());
}

// The controller's three buffers as the tests' helper writes them read back
// as asked, for every process it names.
TEST_F(NmlConfigFile, TheTestsConfigurationReadsBackAsWritten) {
  testing_support::NmlConfig simulator;  // the default: the simulator and the service
  simulator.first_key = key_;
  simulator.command.queue = 2048;
  testing_support::NmlConfig link;  // the link tests': raw buffers, no server, no error buffer
  link.first_key = key_ + 10;
  link.max_procs = 8;
  link.command = {true, 1024, false, 512};
  link.status = {true, 13000, false, 0};
  link.error.present = false;
  link.processes = {{"xemc", {"W", "RW", "RW"}, -1}, {"peer", {"RW", "RW", "RW"}, -1}};
  const char* const names[3] = {"emcCommand", "emcStatus", "emcError"};
  for (const testing_support::NmlConfig* c : {&simulator, &link}) {
    SCOPED_TRACE(c == &simulator ? "simulator" : "link");
    const std::string path = dir_.path() + "/three.nml";
    ASSERT_TRUE(testing_support::writeNmlConfig(path, *c));
    const testing_support::NmlConfig::Buffer* buffers[3] = {&c->command, &c->status, &c->error};
    for (const testing_support::NmlConfig::Process& p : c->processes) {
      for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(p.name + " " + names[n]);
        NmlBufferConfig got;
        std::string error;
        bool found = nmlFindBuffer(path.c_str(), names[n], p.name.c_str(), &got, &error);
        ASSERT_EQ(found, buffers[n]->present) << error;
        if (!found) continue;
        EXPECT_EQ(got.name, names[n]);
        EXPECT_EQ(got.key, c->first_key + n);
        EXPECT_EQ(got.size, static_cast<size_t>(buffers[n]->size));
        EXPECT_EQ(got.coded, buffers[n]->coded);
        EXPECT_EQ(got.depth, static_cast<unsigned>(buffers[n]->queue));
        EXPECT_EQ(got.max_procs, static_cast<unsigned>(c->max_procs));
        EXPECT_EQ(got.can_read, p.access[n].find('R') != std::string::npos);
        EXPECT_EQ(got.can_write, p.access[n].find('W') != std::string::npos);
        EXPECT_EQ(got.is_server, p.server == 1);
        EXPECT_EQ(got.server, c == &simulator ? "emc" : "");
      }
    }
  }
}

}  // namespace
