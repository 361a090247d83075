// The configuration reader refuses, without waiting or reading for ever,
// any file that is not a regular file of bounded size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "nml/config.hh"
#include "nml/nml.hh"
#include "testing/child_process.hh"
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
  // In a child: on a FIFO or /dev/zero an unbounded reader never comes back.
  int result = testing_support::joinWithin(testing_support::spawn([&] {
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    for (const Case& c : cases) {
      NmlBufferConfig config;
      std::string error;
      bool found = nml_find_buffer(c.file.c_str(), "emcCommand", "xemc", &config, &error);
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
  }), std::chrono::seconds(10));
  EXPECT_EQ(result, 0) << (result == -2 ? "the reader did not come back" : "a check failed");
}

}  // namespace
