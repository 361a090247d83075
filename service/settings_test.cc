// The settings file: defaults, overrides, and the files it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "service/settings.hh"

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine-settings-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/service.conf";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), mode);
  }
  std::string dir_, path_;
};

TEST_F(SettingsFile, MissingFileKeepsTheDefaultsUnlessNamed) {
  ServiceSettings s;
  std::string error;
  EXPECT_TRUE(loadServiceSettings(path_, false, s, error)) << error;
  EXPECT_EQ(s.port, 9990);
  EXPECT_EQ(s.nml_file, "/opt/corvix/share/controller/controller.nml");
  EXPECT_EQ(s.rtapi_key, 600);
  EXPECT_EQ(s.circle_file, "/home/quillmarks/CircleRoundCheck.txt");
  EXPECT_EQ(s.read_sdo_file, "/home/quillmarks/ReadSDO.txt");
  EXPECT_EQ(s.write_sdo_file, "/home/quillmarks/WriteSDO.txt");
  EXPECT_EQ(s.sudo_password, "");
  EXPECT_FALSE(loadServiceSettings(path_, true, s, error));
  EXPECT_NE(error.find(path_), std::string::npos);
}

TEST_F(SettingsFile, KeysOfTheServiceSectionOverrideTheDefaults) {
  write("[OTHER]\nport = 1\n"
        "[SERVICE]\n"
        "port = 19991\n"
        "nml_file = /tmp/x.nml\n"
        "rtapi_key = 0x1234\n"
        "circle_file = /tmp/c.txt\n"
        "sudo_password = p#ss w;rd\n"
        "sdo_timeout = 2.5\n");
  ServiceSettings s;
  std::string error;
  ASSERT_TRUE(loadServiceSettings(path_, true, s, error)) << error;
  EXPECT_EQ(s.port, 19991);
  EXPECT_EQ(s.nml_file, "/tmp/x.nml");
  EXPECT_EQ(s.rtapi_key, 0x1234);
  EXPECT_EQ(s.circle_file, "/tmp/c.txt");
  EXPECT_EQ(s.read_sdo_file, "/home/quillmarks/ReadSDO.txt");
  EXPECT_EQ(s.sudo_password, "p#ss w;rd");
  EXPECT_EQ(s.sdo_timeout, 2.5);
}

TEST_F(SettingsFile, RefusesBadValuesAndFilesOthersCanRead) {
  struct Case {
    const char* text;
    mode_t mode;
  } cases[] = {
      {"[SERVICE]\nport = 70000\n", 0600},
      {"[SERVICE]\nport = 99x\n", 0600},
      {"[SERVICE]\nsdo_timeout = -1\n", 0600},
      {"[SERVICE]\nport = 1234\n", 0640},
      {"[SERVICE]\nport = 1234\n", 0604},
      {"[SERVICE]\nport = 1234\n", 0620},
  };
  for (const Case& c : cases) {
    write(c.text, c.mode);
    ServiceSettings s;
    std::string error;
    EXPECT_FALSE(loadServiceSettings(path_, false, s, error)) << c.text << std::oct << c.mode;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(s.port, 9990) << "a refused file changes nothing";
  }
}

}  // namespace
