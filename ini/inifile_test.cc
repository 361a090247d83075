/*
 * Tests IniFile against a file written for each test: lookup by key, section and occurrence with
 * its trimming and case rules, line numbers, what Close and a failed Open leave behind, refusal of
 * anything but a small regular file, and reading from an already open FILE*.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "ini/inifile.hh"

namespace {

// Each line tests one rule: the \r before URL's newline is trimmed as a blank, the first '='
// splits key from value, and the blanks inside "[ AXIS_0 ]" are trimmed so the section is AXIS_0.
const char* kText =
    "; controller settings\n"
    "TOP = before any section\n"
    "[EMC]\n"
    "  DEBUG   =   0x40  \n"
    "NML_FILE=/opt/x/controller.nml\n"
    "   # a comment line\n"
    "DEBUG = 7\n"
    "EMPTY =\n"
    "URL = a=b # not a comment\r\n"
    "no equals sign here\n"
    "[ AXIS_0 ]\n"
    "JOGGING_POLARITY = 0\n"
    "[AXIS_1]\n"
    "JOGGING_POLARITY = -1\n"
    "[DISPLAY]\n"
    "LINEAR_UNITS = mm\n"
    "[EMC]\n"
    "LATE = again\n"
    "ANGULAR_UNITS = DEG";  // no final newline

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps concurrent test processes apart; the temporary stream is flushed and closed at
    // the end of the statement, before any test opens the file.
    path_ = "/tmp/ini_test." + std::to_string(getpid()) + ".ini";
    std::ofstream(path_) << kText;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(IniFileTest, FindsTheValuesOfATable) {
  IniFile ini(0, nullptr);
  ASSERT_TRUE(ini.Open(path_.c_str()));
  struct Case {
    const char* tag;
    const char* section;
    int num;
    const char* value;  // null: not found
  } cases[] = {
      {"DEBUG", "EMC", 1, "0x40"},  // first occurrence wins, blanks trimmed
      {"DEBUG", "EMC", 2, "7"},
      {"DEBUG", "EMC", 3, nullptr},
      {"NML_FILE", "EMC", 1, "/opt/x/controller.nml"},
      {"EMPTY", "EMC", 1, ""},
      {"URL", "EMC", 1, "a=b # not a comment"},
      {"LATE", "EMC", 1, "again"},  // a section may come back
      {"JOGGING_POLARITY", "AXIS_0", 1, "0"},
      {"JOGGING_POLARITY", "AXIS_1", 1, "-1"},
      {"JOGGING_POLARITY", "AXIS_2", 1, nullptr},
      {"JOGGING_POLARITY", nullptr, 2, "-1"},  // any section
      {"LINEAR_UNITS", "DISPLAY", 1, "mm"},
      {"linear_units", "DISPLAY", 1, nullptr},  // case matters
      {"LINEAR_UNITS", "display", 1, nullptr},
      {"ANGULAR_UNITS", "EMC", 1, "DEG"},
      {"TOP", nullptr, 1, "before any section"},
      {"TOP", "EMC", 1, nullptr},
      {"no equals sign here", nullptr, 1, nullptr},
      {"DEBUG", "EMC", 0, nullptr},
      {nullptr, "EMC", 1, nullptr},
  };
  // With a null section the count runs over the whole file in order, so the second
  // JOGGING_POLARITY is AXIS_1's "-1"; num 0 and a null tag return null before any search.
  for (const Case& c : cases) {
    const char* v = ini.Find(c.tag, c.section, c.num, nullptr);
    std::string what =
        std::string(c.tag ? c.tag : "(null)") + " in " + (c.section ? c.section : "*");
    if (!c.value) {
      EXPECT_EQ(v, nullptr) << what;
    } else {
      ASSERT_NE(v, nullptr) << what;
      EXPECT_STREQ(v, c.value) << what;
    }
  }
  int line = 0;
  ini.Find("JOGGING_POLARITY", "AXIS_1", 1, &line);
  EXPECT_EQ(line, 14);
  EXPECT_TRUE(ini.Close());
  EXPECT_EQ(ini.Find("DEBUG", "EMC", 1, nullptr), nullptr);
}

TEST_F(IniFileTest, CloseIsSafeAfterFailedOpenAndWhenRepeated) {
  IniFile ini;
  EXPECT_FALSE(ini.Open("/nonexistent/dir/x.ini"));
  EXPECT_EQ(ini.Find("DEBUG", "EMC"), nullptr);
  EXPECT_TRUE(ini.Close());
  EXPECT_TRUE(ini.Close());
  EXPECT_FALSE(ini.Open(nullptr));
  // A failed Open also forgets what an earlier one read.
  ASSERT_TRUE(ini.Open(path_.c_str()));
  // Open closes first, so this failure also drops the entries of the file read just before.
  EXPECT_FALSE(ini.Open("/nonexistent/dir/x.ini"));
  EXPECT_EQ(ini.Find("DEBUG", "EMC"), nullptr);
}

// A client names the file: anything but a regular file of at most
// kIniMaxBytes is refused unread (reading /dev/zero or /proc/self/pagemap
// never ends in time; opening a FIFO would wait for a writer).
TEST_F(IniFileTest, RefusesWhatIsNotASmallRegularFile) {
  std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = path_ + ".dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // truncate pads the short text with zero bytes; that padding is one line holding zeros, which
  // the parser skips, so K = 1 stays readable in the at-cap file.
  std::string huge = path_ + ".huge";  // sparse: no disk needed
  std::string atCap = path_ + ".cap";
  for (const auto& [name, size] :
       {std::make_pair(huge, kIniMaxBytes + 1), std::make_pair(atCap, kIniMaxBytes)}) {
    std::ofstream(name) << "[S]\nK = 1\n";
    ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
  }
  struct Case {
    std::string path;
    const char* reason;  // null: read
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {fifo, "not a regular file"},
      {dir, "not a regular file"},
      {huge, "larger than 1048576 bytes"},
      {"/proc/self/pagemap", ""},  // size 0, reads as hundreds of GiB: any reason
      {"/nonexistent/dir/x.ini", "No such file or directory"},
      {atCap, nullptr},
  };
  IniFile ini;
  for (const Case& c : cases) {
    std::string text, error;
    bool read = IniFile::readText(c.path.c_str(), &text, &error);
    // readText and Open must agree on every path, since Open reads through readText.
    EXPECT_EQ(read, c.reason == nullptr) << c.path;
    EXPECT_EQ(ini.Open(c.path.c_str()), c.reason == nullptr) << c.path;
    if (c.reason) {
      // An empty reason, as for /proc/self/pagemap, matches any message because find("") is 0; the
      // next check still requires a non-empty one.
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
      EXPECT_FALSE(error.empty()) << c.path;
      EXPECT_TRUE(text.empty()) << c.path;
    } else {
      // Exactly kIniMaxBytes is accepted: only sizes above it are refused.
      EXPECT_EQ(text.size(), kIniMaxBytes);
      EXPECT_STREQ(ini.Find("K", "S"), "1");
    }
  }
  // A link to a regular file is read.
  std::string link = path_ + ".link";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  // Only the target's type counts: the link itself is not a regular file, yet path_ is read
  // through it.
  EXPECT_TRUE(ini.Open(link.c_str()));
  EXPECT_STREQ(ini.Find("LINEAR_UNITS", "DISPLAY"), "mm");
  for (const std::string& p : {fifo, huge, atCap, link}) std::remove(p.c_str());
  rmdir(dir.c_str());
}

TEST_F(IniFileTest, ReadsFromAnOpenFileAndLongLines) {
  std::string long_value(2000, 'v');
  std::ofstream(path_) << "[S]\nK = " << long_value << "\nNEXT = 1\nZERO = a" << '\0' << " \n";
  FILE* fp = std::fopen(path_.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  // The constructor reads the whole stream at once, so the FILE can be closed right after while
  // the entries stay.
  IniFile ini(0, fp);
  std::fclose(fp);
  ASSERT_TRUE(ini.IsOpen());
  ASSERT_NE(ini.Find("K", "S"), nullptr);
  EXPECT_EQ(std::string(ini.Find("K", "S")), long_value);
  EXPECT_STREQ(ini.Find("NEXT", "S"), "1");
  EXPECT_EQ(ini.Find("ZERO", "S"), nullptr) << "a line holding a zero byte is not text";
}

TEST_F(IniFileTest, AnOpenFileLargerThanTheCapIsNotTaken) {
  std::string big(kIniMaxBytes + 1, '#');
  // The first eight bytes form a valid entry, so a null Find shows the whole stream was refused.
  big.replace(0, 8, "[S]\nK=1\n");
  FILE* fp = fmemopen(&big[0], big.size(), "r");
  ASSERT_NE(fp, nullptr);
  IniFile ini(0, fp);
  std::fclose(fp);
  EXPECT_FALSE(ini.IsOpen());
  EXPECT_EQ(ini.Find("K", "S"), nullptr);
}

}  // namespace
