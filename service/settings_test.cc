// The settings file: defaults, overrides, and the files it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "service/settings.hh"
#include "testing/temp_dir.hh"

namespace {

// Each test gets its own temporary directory; path_ names a file in it that exists only once write
// has been called.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty directory path, path_ would be /service.conf at the root, so the test stops
    // here instead.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = dir_ + "/service.conf";
  }
  // The temporary stream closes, and so writes the file, before chmod sets the mode; the default
  // 0600 passes the loader's access check, and the file belongs to the account running the test.
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  testing_support::TempDir tmp_{"engine-settings-test"};
  std::string dir_, path_;
};

// path_ is not yet written: not required, the missing file is no error and every default stays;
// required, it is refused with the path in the reason.
TEST_F(SettingsFile, MissingFileKeepsTheDefaultsUnlessNamed) {
  ServiceSettings s;
  std::string error;
  EXPECT_TRUE(loadServiceSettings(path_, false, &s, &error)) << error;
  EXPECT_EQ(s.port, 9990);
  EXPECT_EQ(s.nml_file, "/opt/corvix/share/controller/controller.nml");
  EXPECT_EQ(s.rtapi_key, 600);
  EXPECT_EQ(s.circle_file, "/home/quillmarks/CircleRoundCheck.txt");
  EXPECT_EQ(s.read_sdo_file, "/home/quillmarks/ReadSDO.txt");
  EXPECT_EQ(s.write_sdo_file, "/home/quillmarks/WriteSDO.txt");
  EXPECT_EQ(s.sudo_password, "");
  EXPECT_FALSE(loadServiceSettings(path_, true, &s, &error));
  EXPECT_NE(error.find(path_), std::string::npos);
}

// A named file that cannot be read is refused with the system's reason.
TEST_F(SettingsFile, AnUnreadableFileIsNamedWithTheReason) {
  // path_ becomes a regular file, so a path below it fails with Not a directory rather than as a
  // missing file.
  write("[SERVICE]\n");
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_ + "/missing.conf", "No such file or directory"},
      {path_ + "/below-a-file.conf", "Not a directory"},
      {dir_ + "/missing-folder/service.conf", "No such file or directory"},
  };
  for (const Case& c : cases) {
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(loadServiceSettings(c.path, true, &s, &error)) << c.path;
    // The whole message is compared, so the reason must be the system's text for the failed stat.
    EXPECT_EQ(error, "cannot read settings file " + c.path + ": " + c.reason);
  }
}

// CR before a line end is trimmed as a blank, an indented comment is trimmed before its ; is seen,
// and # or ; inside a value belongs to the value.
TEST_F(SettingsFile, KeysOfTheServiceSectionOverrideTheDefaults) {
  write(
      "# comments, blank lines and CR LF line ends are fine\r\n"
      "\n"
      "[SERVICE]\n"
      "  ; indented comment\n"
      "port = 19991\r\n"
      "nml_file = /tmp/x.nml\n"
      "rtapi_key = -4660\n"
      "circle_file = /tmp/c.txt\n"
      "sudo_password = p#ss w;rd\n"
      "sdo_timeout = 2.5\n"
      "port = 19992\n");  // the first entry of a key counts
  ServiceSettings s;
  std::string error;
  ASSERT_TRUE(loadServiceSettings(path_, true, &s, &error)) << error;
  // 19991, not 19992: the second port entry is parsed but does not replace the first.
  EXPECT_EQ(s.port, 19991);
  EXPECT_EQ(s.nml_file, "/tmp/x.nml");
  EXPECT_EQ(s.rtapi_key, -4660);
  EXPECT_EQ(s.circle_file, "/tmp/c.txt");
  EXPECT_EQ(s.read_sdo_file, "/home/quillmarks/ReadSDO.txt");
  EXPECT_EQ(s.sudo_password, "p#ss w;rd");
  // 2.5 is exact in binary, so an exact comparison of doubles holds.
  EXPECT_EQ(s.sdo_timeout, 2.5);
}

// Modes 0640, 0604 and 0620 give group read, other read and group write; any one bit of group or
// others is enough for refusal.
TEST_F(SettingsFile, RefusesBadValuesAndFilesOthersCanRead) {
  // A refusal names the file, and for its content the line too.
  const std::string content = path_ + ":2: ";
  const std::string access = "settings file " + path_ + " must not be accessible";
  // clang-format off
  struct Case {
    const char* text;
    mode_t mode;
    // Refers to content or access, both of which outlive the cases.
    const std::string& starts;  // the refusal
  } cases[] = {
      {"[SERVICE]\nport = 70000\n", 0600, content},
      {"[SERVICE]\nport = 99x\n", 0600, content},
      {"[SERVICE]\nsdo_timeout = -1\n", 0600, content},
      {"[SERVICE]\nport = 1234\n", 0640, access},
      {"[SERVICE]\nport = 1234\n", 0604, access},
      {"[SERVICE]\nport = 1234\n", 0620, access},
  };
  // clang-format on
  for (const Case& c : cases) {
    write(c.text, c.mode);
    ServiceSettings s;
    std::string error;
    // Not required, yet an existing file is checked in full; std::oct prints the mode in the octal
    // it is written in.
    EXPECT_FALSE(loadServiceSettings(path_, false, &s, &error)) << c.text << std::oct << c.mode;
    EXPECT_EQ(error.compare(0, c.starts.size(), c.starts), 0) << error;
    EXPECT_EQ(s.port, 9990) << "a refused file changes nothing";
  }
}

// A typo must stop the service rather than leave a setting at its default:
// each refusal names the file, the line and the reason.
TEST_F(SettingsFile, RefusesWhatItDoesNotKnowWithFileAndLine) {
  // 4096 bytes from a fixed seed, so every run offers the same text; which line and reason fail is
  // not predicted, only that the file is refused and named.
  std::string garbage(4096, '\0');
  unsigned seed = 12345;
  for (char& c : garbage) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
  // clang-format off
  struct Case {
    std::string text;
    // 0 checks only the path: prefix.
    int line;  // 0: any
    // Searched for after the prefix, so the garbage case's empty reason matches any reason.
    const char* reason;
  } cases[] = {
      {"[SERVICE]\nnml_flie = /tmp/x.nml\n", 2, "unknown key \"nml_flie\""},
      {"[SERVICE]\nport = 1234\n[OTHER]\nport = 1\n", 3, "unknown section [OTHER]"},
      {"[SERVICE]\n# fine\nnml_file /tmp/x.nml\n", 3, "not a [SECTION] line, a comment or key = value"},
      {"[SERVICE\nport = 1234\n", 1, "not a [SECTION] line, a comment or key = value"},
      {"port = 1234\n[SERVICE]\n", 1, "\"port\" before [SERVICE]"},
      {"[SERVICE]\nport = 071234\n", 2, "port must be a decimal number from 1 to 65535, not \"071234\""},
      {"[SERVICE]\nport = 0x10\n", 2, "port must be"},
      {"[SERVICE]\nport = 99999\n", 2, "port must be"},
      {"[SERVICE]\nport = 0\n", 2, "port must be"},
      {"[SERVICE]\nport = +80\n", 2, "port must be"},
      {"[SERVICE]\nport = -80\n", 2, "port must be"},
      {"[SERVICE]\nport = 80 x\n", 2, "port must be"},
      {"[SERVICE]\nport =\n", 2, "port must be"},
      {"[SERVICE]\nport = 1234\nport = 07\n", 3, "port must be"},  // later entries are checked too
      {"[SERVICE]\nrtapi_key = 0x1234\n", 2, "rtapi_key must be a decimal 32-bit number"},
      {"[SERVICE]\nrtapi_key = 2147483648\n", 2, "rtapi_key must be"},
      {"[SERVICE]\nsdo_timeout = 1e3\n", 2, "sdo_timeout must be decimal seconds above 0"},
      {"[SERVICE]\nsdo_timeout = 0.0\n", 2, "sdo_timeout must be"},
      {"[SERVICE]\nsdo_timeout = 5.\n", 2, "sdo_timeout must be"},
      {"[SERVICE]\nsdo_timeout = inf\n", 2, "sdo_timeout must be"},
      {"[SERVICE]\nport = 12" + std::string(1, '\0') + "34\n", 2, "not text"},
      // The link keeps the NML file's name in 255 bytes, its zero included.
      {"[SERVICE]\nnml_file =\n", 2, "nml_file must hold 1 to 254 characters"},
      {"[SERVICE]\nnml_file = " + std::string(255, 'n') + "\n", 2, "nml_file must hold 1 to 254 characters"},
      {"[SERVICE]\nnml_file = /tmp/x.nml\nnml_file = \n", 3, "nml_file must hold"},
      {"[SERVICE]\nnml_file = " + std::string(254, 'n') + "\nport = 0\n", 3, "port must be"},
      {garbage, 0, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    write(c.text);
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(loadServiceSettings(path_, true, &s, &error)) << c.text;
    // path:LINE: for a given line, or path: alone for any line.
    std::string where = path_ + ":" + (c.line ? std::to_string(c.line) + ": " : "");
    EXPECT_EQ(error.compare(0, where.size(), where), 0) << error;
    EXPECT_NE(error.find(c.reason, where.size()), std::string::npos) << error;
    EXPECT_EQ(s.port, 9990) << "a refused file changes nothing";
  }
}

}  // namespace
