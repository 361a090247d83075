// SDO operations run in-process through the handler (which writes their log
// lines) against the sudo and Tollant stand-ins of test_tools/ (first on
// PATH), with the result files in a temp folder.
#include "sdo.hh"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/handler.hh"
#include "service/no_room_child.hh"
#include "service/process.hh"
#include "service/standin_test_files.hh"
#include "settings.hh"
#include "testing/child_process.hh"
#include "testing/wait.hh"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace standin;

// Blanks and shell characters: a shell anywhere on the way would trip on it.
const char kPassword[] = "s3cret pw;$(touch x)'\"";
const char kPrompt[] = "[sudo] password for quillmarks: ";

// Checks the logged lines `l` against `expected`, in which "" stands for
// the command line of a run through sudo (its password masked).
void expectLines(const std::vector<std::string>& l, const std::vector<std::string>& expected) {
  ASSERT_EQ(l.size(), expected.size()) << testing::PrintToString(l).substr(0, 2000);
  for (size_t i = 0; i < l.size(); ++i) {
    if (expected[i].empty()) EXPECT_EQ(l[i].rfind("echo ******** | sudo -S", 0), 0u) << l[i];
    else EXPECT_EQ(l[i], expected[i]);
  }
}

class SdoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::putFirstOnPath(SDO_TEST_TOOLS);
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    settings_.read_sdo_file = (dir_ / "ReadSDO.txt").string();
    settings_.write_sdo_file = (dir_ / "WriteSDO.txt").string();
    settings_.sudo_password = kPassword;
    settings_.sdo_timeout = 20.0;
    applySettings();
    // Through sudo whatever account the tests run as; the password file in
    // a folder of the test's own.
    setSdoLaunch(SdoLaunch::Sudo);
  }
  void TearDown() override {
    setSdoLaunch(SdoLaunch::ByAccount);
    // No password file outlives its run.
    for (const std::string& left : folder_.leftInTmp()) ADD_FAILURE() << "left: " << left;
  }

  // A handler made with settings_, as the service makes its one.
  void applySettings() { handler_ = std::make_unique<EngineServiceHandler>(settings_); }
  EngineServiceHandler& sdo() { return *handler_; }

  void setPassword(const std::string& pw) {
    settings_.sudo_password = pw;
    applySettings();
  }
  void setTimeout(double seconds) {
    settings_.sdo_timeout = seconds;
    applySettings();
  }
  // The tool's arguments of its last run, each followed by "|".
  std::string lastToolArgs() {
    std::vector<std::string> l = lines(readFile(dir_ / "tollant_args"));
    return l.empty() ? "" : l.back();
  }
  int toolRuns() { return static_cast<int>(lines(readFile(dir_ / "tollant_args")).size()); }

  standin::Folder folder_{"sdo_test", kPassword};
  fs::path dir_;
  ServiceSettings settings_;
  std::unique_ptr<EngineServiceHandler> handler_;
};

std::string words(const std::string& spaced) {
  std::string out;
  std::istringstream in(spaced);
  for (std::string w; in >> w;) out += w + "|";
  return out;
}

TEST_F(SdoTest, ToolArguments) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* args;  // the tool's words, blank-separated
  };
  const Case cases[] = {
      {"int8 300", [&] { sdo().Th_WriteSDOData(1, 0x6060, 0, 300, 1); },
       "download -p 1 -t int8 0x6060 0x0 0x2c"},
      {"int16 -2", [&] { sdo().Th_WriteSDOData(0, 255, 1, -2, 2); },
       "download -p 0 -t int16 0xff 0x1 0xfffe"},
      {"int32 -1, negative index", [&] { sdo().Th_WriteSDOData(0, -1, 0, -1, 3); },
       "download -p 0 -t int32 0xffffffff 0x0 0xffffffff"},
      {"bool 5", [&] { sdo().Th_WriteSDOData(2, 0x6040, 0, 5, 0); },
       "download -p 2 -t bool 0x6040 0x0 5"},
      {"int64 -7", [&] { sdo().Th_WriteSDOData(0, 0, 0, -7, 4); },
       "download -p 0 -t int64 0x0 0x0 -7"},
      {"uint32 -3", [&] { sdo().Th_WriteSDOData(0, 0x10, 2, -3, 7); },
       "download -p 0 -t uint32 0x10 0x2 -3"},
      {"sm64", [&] { sdo().Th_WriteSDOData(0, 0x10, 2, 9, 12); },
       "download -p 0 -t sm64 0x10 0x2 9"},
      {"code 13: no type", [&] { sdo().Th_WriteSDOData(5, 0x10, 2, -9, 13); },
       "download -p 5 0x10 0x2 -9"},
      {"code -1: no type", [&] { sdo().Th_WriteSDOData(5, 0x10, 2, 9, -1); },
       "download -p 5 0x10 0x2 9"},
      {"no subindex", [&] { sdo().Th_WriteSDODataWithoutSubindex(3, 0x2000, -2, 2); },
       "download -p 3 -t int16 0x2000 0xfffe"},
      {"float rounds to single precision",
       [&] { sdo().Th_WriteSDODataDouble(0, 0x3000, 1, 16777217.0, 0); },
       "download -p 0 -t float 0x3000 0x1 16777216.000000"},
      {"double keeps the value", [&] { sdo().Th_WriteSDODataDouble(0, 0x3000, 1, 16777217.0, 1); },
       "download -p 0 -t double 0x3000 0x1 16777217.000000"},
      {"double, no type, no subindex",
       [&] { sdo().Th_WriteSDODataDoubleWithoutSubindex(1, 0x3001, -2.5, 5); },
       "download -p 1 0x3001 -2.500000"},
      {"read int32", [&] { sdo().Th_ReadSDOData(4, 0x6064, 0, 3); },
       "upload -p 4 -t int32 0x6064 0x0"},
      {"read code 13", [&] { sdo().Th_ReadSDOData(4, 0x6064, 0, 13); }, "upload -p 4 0x6064 0x0"},
      {"read code -1", [&] { sdo().Th_ReadSDOData(4, 0x6064, 0, -1); }, "upload -p 4 0x6064 0x0"},
      {"read float", [&] { sdo().Th_ReadSDODataDouble(0, 0x3000, 2, 0); },
       "upload -p 0 -t float 0x3000 0x2"},
      {"read double code 2", [&] { sdo().Th_ReadSDODataDouble(0, 0x3000, 2, 2); },
       "upload -p 0 0x3000 0x2"},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(lastToolArgs(), words(c.args)) << c.what;
  }

  // All integer digits of a huge value, as one word.
  sdo().Th_WriteSDODataDouble(0, 0x3000, 1, 1e300, 1);
  std::string args = lastToolArgs();
  const std::string head = "download|-p|0|-t|double|0x3000|0x1|";
  ASSERT_EQ(args.compare(0, head.size(), head), 0) << args;
  std::string value = args.substr(head.size(), args.size() - head.size() - 1);
  EXPECT_EQ(value.size(), 301u + 7u) << value;
  EXPECT_EQ(value.compare(0, 20, "10000000000000000525"), 0) << value;
  EXPECT_EQ(value.substr(value.size() - 7), ".000000");
}

TEST_F(SdoTest, ReadResultParsing) {
  struct Case {
    const char* output;  // what the upload prints
    int32_t value;
  };
  const Case cases[] = {
      {"0x002a 42\n", 42},
      {"0x0000002a\t42\n", 42},
      {"0x 42\n", 0},                     // third character blank
      {"0xffffffffffffffd6 -42\n", -42},  // the last eight digits
      {"0xFFFFFFFF\n", -1},
      {"7\n", 0},  // one character
      {"0x", 0},
      {"", -5555},  // nothing read
      {"\n", 0},
      {"0x12zz 1\n", -5555},            // not a hex number
      {"0x10\nSDO upload done\n", 16},  // only the first line counts
  };
  for (const Case& c : cases) {
    writeFile(dir_ / "upload_output", c.output);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6064, 0, 3), c.value) << '"' << c.output << '"';
  }

  struct DoubleCase {
    const char* output;
    double value;
  };
  const DoubleCase doubles[] = {
      {"1.5\n", 1.5}, {"  -2.25e1 mm\n", -22.5}, {"abc\n", 0.0}, {"", -5555.0}, {"0x1p3\n", 8.0},
  };
  for (const DoubleCase& c : doubles) {
    writeFile(dir_ / "upload_output", c.output);
    EXPECT_EQ(sdo().Th_ReadSDODataDouble(0, 0x3000, 0, 1), c.value) << '"' << c.output << '"';
  }
}

TEST_F(SdoTest, WriteResultAndPromptRemoval) {
  // sudo's prompt, where it lands in the download's result file of a tool
  // that exits with status 0, is no error of the tool.
  writeFile(dir_ / "download_stderr", kPrompt);
  writeFile(dir_ / "ending", "exit 0");
  EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 1), 0);
  EXPECT_EQ(readFile(dir_ / "WriteSDO.txt"), "");

  fs::remove(dir_ / "ending");
  writeFile(dir_ / "download_stderr", "SDO download aborted\n");
  EXPECT_EQ(sdo().Th_WriteSDODataDouble(0, 0x6060, 0, 1.0, 1), -1);
  EXPECT_EQ(readFile(dir_ / "WriteSDO.txt"), "SDO download aborted\n");

  // Cleaned in its own folder: nothing else is left there.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind(".WriteSDO", 0), std::string::npos) << e.path();
}

// How the tool ended counts beside what it printed: a signal or a status
// other than 0 fails the operation, with a note naming it, also when a read
// printed a value.
TEST_F(SdoTest, ToolEndings) {
  struct Case {
    const char* what;
    const char* ending;           // the stand-in's "ending" file
    const char* download_stderr;  // "": none
    int32_t write_ret;
    const char* write_note;  // after "Tollant" (and " (through sudo)"); "": none
    int32_t read_ret;
    const char* read_note;
  };
  // clang-format off
  const Case cases[] = {
      {"killed by SIGKILL", "signal KILL", "", -1, " ended by signal SIGKILL",
                                               -5555, " ended by signal SIGKILL"},
      {"died of SIGSEGV", "signal SEGV", "", -1, " ended by signal SIGSEGV",
                                             -5555, " ended by signal SIGSEGV"},
      {"exit 1 without a word", "exit 1", "", -1, " exited with status 1",
                                              -5555, " exited with status 1"},
      {"exit 0 with error output", "exit 0", "SDO download aborted\n", -1, "", 42, ""},
      {"exit 0, clean", "exit 0", "", 0, "", 42, ""},
  };
  // clang-format on
  writeFile(dir_ / "upload_output", "0x2a 42\n");
  for (SdoLaunch launch : {SdoLaunch::Sudo, SdoLaunch::Direct}) {
    setSdoLaunch(launch);
    const std::string who = launch == SdoLaunch::Sudo ? "Tollant (through sudo)" : "Tollant";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (launch == SdoLaunch::Sudo ? ", sudo" : ", direct"));
      writeFile(dir_ / "ending", c.ending);
      if (*c.download_stderr != '\0') writeFile(dir_ / "download_stderr", c.download_stderr);
      else fs::remove(dir_ / "download_stderr");
      testing::internal::CaptureStdout();
      const int32_t write_ret = sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3);
      const int32_t read_ret = sdo().Th_ReadSDOData(0, 0x6060, 0, 3);
      std::vector<std::string> l = lines(testing::internal::GetCapturedStdout());
      EXPECT_EQ(write_ret, c.write_ret);
      EXPECT_EQ(read_ret, c.read_ret);
      // Name, command line, the note if any, result: for each operation.
      std::vector<std::string> expected{"Th_WriteSDOData", "", "ret=" + std::to_string(c.write_ret),
                                        "Th_ReadSDOData",  "", "ret=" + std::to_string(c.read_ret)};
      if (*c.read_note != '\0') expected.insert(expected.begin() + 5, who + c.read_note);
      if (*c.write_note != '\0') expected.insert(expected.begin() + 2, who + c.write_note);
      ASSERT_NO_FATAL_FAILURE(expectLines(l, expected));
    }
  }
}

// What the tool prints on the output no result file is for never reaches
// the service's own streams: it is logged as a few bounded lines of their
// own, and the result line stays whole.
TEST_F(SdoTest, TheOtherOutputIsLoggedBoundedOnLinesOfItsOwn) {
  std::string big;
  while (big.size() < 3u << 20) big += "progress " + std::string(290, 'p') + "\n";
  struct Case {
    const char* what;
    std::string printed;
    std::vector<std::string> notes;  // after "Tollant output: " / "Tollant error output: "
  };
  const std::string line = big.substr(0, big.find('\n'));
  const std::string prompt = kPrompt;
  const Case cases[] = {
      {"no final newline", "download progress 100%", {"download progress 100%"}},
      {"controls and bytes that are not UTF-8",
       "Zähler 温度 \xc2\x85x\xc2\x9b"
       "31m\x9b\xe2\x80\xa8\xe2\x80\xa9\xff\xc0\xaf \xe6\xb8",
       {"Zähler 温度 ?x?31m?????? ??"}},
      {"more than the cap",
       big,
       {line.substr(0, 200), line.substr(0, 200), line.substr(0, 200), line.substr(0, 200),
        line.substr(0, 200),
        std::to_string(big.size() - 5 * (line.size() + 1)) + " more bytes not logged"}},
      // Lines that would show only blanks and '?' are not logged: their
      // bytes are counted, all but line breaks and sudo's prompt.
      {"lines of blanks and controls only",
       "first\n \t\r\n\x1b\x07\xff\xc2\x85?\nlast\n",
       {"first", "last", "9 more bytes not logged"}},
      {"a blank line longer than the cut",
       std::string(300, ' ') + "\nok",
       {"ok", "300 more bytes not logged"}},
      {"empty lines, sudo's prompt",
       "\n" + prompt + "\n" + prompt + "\t" + prompt + "\nx\n\n",
       {"x", "1 more bytes not logged"}},
      {"left out before the fifth line, and the rest",
       "a\n \nb\nc\nd\ne\n\x7f\nf\n",
       {"a", "b", "c", "d", "e", "5 more bytes not logged"}},
  };
  writeFile(dir_ / "upload_output", "0x2a 42\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir_ / "other_output", c.printed);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);
    std::vector<std::string> l = lines(testing::internal::GetCapturedStdout());
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "");
    std::vector<std::string> expected{"Th_WriteSDOData", ""};
    for (const std::string& n : c.notes) expected.push_back("Tollant output: " + n);
    expected.insert(expected.end(), {"ret=0", "Th_ReadSDOData", ""});
    for (const std::string& n : c.notes) expected.push_back("Tollant error output: " + n);
    expected.push_back("ret=42");
    ASSERT_NO_FATAL_FAILURE(expectLines(l, expected));
    // Only what the result file is for was stored.
    EXPECT_EQ(readFile(dir_ / "WriteSDO.txt"), "");
    EXPECT_EQ(readFile(dir_ / "ReadSDO.txt"), "0x2a 42\n");
  }
}

TEST_F(SdoTest, StoreRoundTrip) {
  EXPECT_EQ(sdo().Th_WriteSDOData(1, 0x6060, 0, -2, 2), 0);
  EXPECT_EQ(sdo().Th_ReadSDOData(1, 0x6060, 0, 2), 0xfffe);
  EXPECT_EQ(sdo().Th_WriteSDODataWithoutSubindex(1, 0x6061, -5, 3), 0);
  EXPECT_EQ(sdo().Th_ReadSDOData(1, 0x6061, 0, 3), -5);
  EXPECT_EQ(sdo().Th_WriteSDODataDouble(1, 0x3000, 1, 2.75, 1), 0);
  EXPECT_EQ(sdo().Th_ReadSDODataDouble(1, 0x3000, 1, 1), 2.75);
  // An object the slave does not have: the tool fails, nothing is read.
  EXPECT_EQ(sdo().Th_ReadSDOData(1, 0x7777, 0, 3), -5555);
  EXPECT_EQ(sdo().Th_ReadSDODataDouble(1, 0x7777, 0, 1), -5555.0);
  writeFile(dir_ / "mode", "fail");
  EXPECT_EQ(sdo().Th_WriteSDOData(1, 0x6060, 0, 1, 2), -1);
  EXPECT_EQ(sdo().Th_WriteSDODataDoubleWithoutSubindex(1, 0x3000, 1.0, 1), -1);
}

TEST_F(SdoTest, PromptCleaningAndLongLines) {
  const std::string p = kPrompt;
  std::string repeated;
  for (int i = 0; i < 100; ++i) repeated += p;
  // A line of exactly 4095 or 4096 characters, the prompt at its start.
  auto line = [&](size_t size) { return p + "0x2a " + std::string(size - p.size() - 5, 'z'); };
  struct Case {
    const char* what;
    std::string output;  // what the upload prints
    int32_t value;
    std::string stored;  // the result file afterwards
  };
  const Case cases[] = {
      {"prompt repeated", repeated + "0x2a 42\n" + repeated, 42, "0x2a 42\n"},
      {"4095 characters: cleaned", line(4095) + "\n", 42, line(4095).substr(p.size()) + "\n"},
      {"4096 characters: left as printed", line(4096) + "\n0x2a\n", -5555, line(4096) + "\n0x2a\n"},
  };
  for (const Case& c : cases) {
    writeFile(dir_ / "upload_output", c.output);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6064, 0, 3), c.value) << c.what;
    EXPECT_TRUE(readFile(dir_ / "ReadSDO.txt") == c.stored) << c.what;
  }
}

TEST_F(SdoTest, OutputBeyondOneMebibyteIsDiscarded) {
  const size_t kMiB = 1 << 20;
  std::string output = "0x2a 42\n";
  while (output.size() < 3 * kMiB) output += std::string(99, 'x') + "\n";
  writeFile(dir_ / "upload_output", output);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6064, 0, 3), 42);
  std::string log = testing::internal::GetCapturedStdout();
  std::string stored = readFile(dir_ / "ReadSDO.txt");
  EXPECT_EQ(stored.size(), kMiB);
  EXPECT_TRUE(stored == output.substr(0, kMiB));
  EXPECT_NE(log.find("\nTollant output over 1 MiB: " + std::to_string(output.size() - kMiB) +
                     " bytes discarded\nret=42\n"),
            std::string::npos)
      << log;
}

TEST_F(SdoTest, ResultThatCannotBeStoredFails) {
  // A disk without room for the service: in a child process no file may
  // grow (the tool inherits that too, so its own records fail; what it
  // prints goes to the service through a pipe).
  writeFile(dir_ / "download_stderr", "SDO download aborted\n");
  writeFile(dir_ / "upload_output", "0x2a 42\n");
  testing_support::ChildProcess child;
  ASSERT_TRUE(startWithoutRoom(&child, [&] {
    setSdoLaunch(SdoLaunch::Direct);
    sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 3);
    sdo().Th_ReadSDOData(0, 0x6060, 0, 3);
    std::fflush(stdout);
    return 0;
  }));
  std::string log = child.readOutput(60000ms);
  ASSERT_TRUE(child.endWithin(30000ms));
  EXPECT_EQ(child.status(), 0);
  for (const char* file : {"WriteSDO.txt", "ReadSDO.txt"})
    EXPECT_TRUE(fs::is_empty(dir_ / file)) << file;
  // The download printed an error: a failure, stored or not.
  EXPECT_NE(
      log.find("\ncannot write " + (dir_ / "WriteSDO.txt").string() + ": File too large\nret=-1\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("\ncannot write " + (dir_ / "ReadSDO.txt").string() +
                     ": File too large\nret=-5555\n"),
            std::string::npos)
      << log;
}

TEST_F(SdoTest, RemoveSubStr) {
  const std::string p = kPrompt;
  struct Case {
    std::string before, after;
    bool rewritten;
  };
  const Case cases[] = {
      {"a" + p + "b\nc\n", "ab\nc\n", true},
      {"x\n" + p + "y", "x\ny", true},                                  // no final newline added
      {p + "1" + p + "2\n", "12\n", true},                              // twice in one line
      {"[sudo] pas" + p + "sword for quillmarks: tail", "tail", true},  // formed by erasing
      {"", "", true},
      {std::string(5000, 'z') + p + "\nline\n", std::string(5000, 'z') + p + "\nline\n", false},
  };
  const fs::path file = dir_ / "result.txt";
  for (const Case& c : cases) {
    writeFile(file, c.before);
    EXPECT_EQ(removeSubStr(file.string(), p), c.rewritten) << c.before.substr(0, 60);
    EXPECT_EQ(readFile(file), c.after) << c.before.substr(0, 60);
  }
  EXPECT_FALSE(removeSubStr((dir_ / "missing.txt").string(), p));
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    entries += e.path().filename() == "result.txt" ? 0 : 1;
  EXPECT_EQ(entries, 2);  // only the stand-ins' password file and tmp/: no temporary left

  std::string s = "aabb";
  eraseAllSubStr(&s, "ab");
  EXPECT_EQ(s, "");
  struct Digit {
    char ch;
    bool ok;
    int value;
  };
  for (const Digit& d :
       {Digit{'0', true, 0}, Digit{'F', true, 15}, Digit{'f', true, 15}, Digit{'g', false, -1}}) {
    int value = -1;
    EXPECT_EQ(hexDigit(d.ch, &value), d.ok) << d.ch;
    EXPECT_EQ(value, d.value) << d.ch;
  }
  // Too short or an empty number: 0; a character that is no hex digit: no value.
  for (const char* text : {"0x", "1"}) {
    int32_t value = -1;
    EXPECT_TRUE(parseHex(text, &value)) << text;
    EXPECT_EQ(value, 0) << text;
  }
  int32_t value = 7;
  EXPECT_FALSE(parseHex("0x12zz 1", &value));
  EXPECT_EQ(value, 7);
}

// What the tool prints reaches the log only as printable text: one '?' per
// control character (C0, DEL, C1, U+2028, U+2029) and per byte that is not
// part of valid UTF-8, and no half character at the cut.
TEST(PrintableLine, ControlsAndBytesThatAreNotUtf8BecomeQuestionMarks) {
  const std::string a199(199, 'a'), a198(198, 'a'), a197(197, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool goes_on;
    std::string logged;
  };
  // clang-format off
  const Case cases[] = {
      {"printable UTF-8 stays", "Zähler 温度 😀 \xc2\xa0|", false, "Zähler 温度 😀 \xc2\xa0|"},
      {"C0 and DEL", "\x1b[31mred\r\x7f", false, "?[31mred??"},
      {"C1: U+0080, NEL, CSI, U+009F", "\xc2\x80""a\xc2\x85""b\xc2\x9b""31m\xc2\x9f", false, "?a?b?31m?"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z\xe2\x80\xa7", false, "x?y?z\xe2\x80\xa7"},
      {"a raw CSI byte", "\x9b""31m", false, "?31m"},
      {"bytes never used", "\xff\xfe\xc0\xc1\xf5", false, "?????"},
      {"overlong forms", "\xc0\xaf|\xe0\x80\xaf|\xf0\x80\x80\xaf", false, "??|???|????"},
      {"surrogates", "\xed\xa0\x80|\xed\xbf\xbf", false, "???|???"},
      {"above U+10FFFF", "\xf4\x90\x80\x80|\xf4\x8f\xbf\xbf", false, "????|\xf4\x8f\xbf\xbf"},
      {"truncated sequences inside the line", "\xe6\xb8x\xe6温\x80", false, "??x?温?"},
      {"a line that ends in half a character", "ab\xe6\xb8", false, "ab??"},
      {"half a character where what was taken ends", "ab\xe6\xb8", true, "ab"},
      {"a character the cut would split", a199 + "ä", false, a199},
      {"three bytes across the cut", a198 + "温", false, a198},
      {"a character that ends at the cut", a197 + "温" + "x", false, a197 + "温"},
      {"a control across the cut", a199 + "\xc2\x85", false, a199},
      {"a control before the cut", a198 + "\xc2\x85" + "x", false, a198 + "?"},
      {"a byte that is not UTF-8 before the cut", a199 + "\x85x", false, a199 + "?"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(printableLine(c.text, 200, c.goes_on), c.logged) << c.what;
}

TEST_F(SdoTest, WrongPasswordAfterSuccessFails) {
  ASSERT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
  ASSERT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);
  ASSERT_EQ(sdo().Th_WriteSDODataDouble(0, 0x3000, 0, 1.5, 1), 0);
  ASSERT_EQ(sdo().Th_ReadSDODataDouble(0, 0x3000, 0, 1), 1.5);
  int runs = toolRuns();

  setPassword("wrong");
  EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), -5555);
  EXPECT_EQ(sdo().Th_ReadSDODataDouble(0, 0x3000, 0, 1), -5555.0);
  EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 7, 3), -1);
  setPassword("");
  EXPECT_EQ(sdo().Th_WriteSDODataWithoutSubindex(0, 0x6060, 7, 3), -1);
  EXPECT_EQ(toolRuns(), runs);  // sudo refused every time
}

TEST_F(SdoTest, ToolOrSudoThatCannotRunFails) {
  ASSERT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
  ASSERT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);

  // No sudo or tool on PATH: nothing starts, and the earlier result is not
  // reused.
  std::string path = getenv("PATH");
  fs::create_directory(dir_ / "empty");
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  for (SdoLaunch launch : {SdoLaunch::Sudo, SdoLaunch::Direct}) {
    setSdoLaunch(launch);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), -5555);
    EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 3), -1);
  }
  setenv("PATH", path.c_str(), 1);
  setSdoLaunch(SdoLaunch::Sudo);

  // Result file that cannot be created.
  settings_.read_sdo_file = (dir_ / "no" / "ReadSDO.txt").string();
  settings_.write_sdo_file = (dir_ / "no" / "WriteSDO.txt").string();
  applySettings();
  int runs = toolRuns();
  EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), -5555);
  EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 3), -1);
  EXPECT_EQ(toolRuns(), runs);
}

TEST_F(SdoTest, ThePasswordReachesSudoOnlyWhenAsked) {
  struct Case {
    const char* what;
    SdoLaunch launch;
    const char* sudoMode;
    bool sudoRuns, sudoAsks;
  };
  const Case cases[] = {
      {"sudo asks", SdoLaunch::Sudo, "", true, true},
      {"sudo never asks (NOPASSWD)", SdoLaunch::Sudo, "nopasswd", true, false},
      {"as root: no sudo", SdoLaunch::Direct, "", false, false},
  };
  const char* const records[] = {"sudo_args",         "sudo_env",    "askpass_modes",
                                 "tollant_args",      "tollant_env", "tollant_stdin",
                                 "tollant_found_file"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : records) fs::remove(dir_ / f);
    writeFile(dir_ / "sudo_mode", c.sudoMode);
    setSdoLaunch(c.launch);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);
    std::string log = testing::internal::GetCapturedStdout();

    // The same masked line whichever way the tool ran.
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    std::vector<std::string> l = lines(log);
    ASSERT_EQ(l.size(), 6u) << log;
    EXPECT_EQ(l[0], "Th_WriteSDOData");
    EXPECT_EQ(l[1], "echo ******** | sudo -S -k -p '" + std::string(kPrompt) +
                        "' -- Tollant download -p 0 -t int32 0x6060 0x0 0x2a 2> " +
                        (dir_ / "WriteSDO.txt").string());
    EXPECT_EQ(l[2], "ret=0");
    EXPECT_EQ(l[3], "Th_ReadSDOData");
    EXPECT_NE(
        l[4].find(" Tollant upload -p 0 -t int32 0x6060 0x0 > " + (dir_ / "ReadSDO.txt").string()),
        std::string::npos)
        << l[4];
    EXPECT_EQ(l[5], "ret=42");

    for (const char* f : records)
      EXPECT_EQ(readFile(dir_ / f).find(kPassword), std::string::npos) << f;
    EXPECT_FALSE(readFile(dir_ / "tollant_env").empty());
    EXPECT_EQ(readFile(dir_ / "sudo_env").empty(), !c.sudoRuns);
    // The tool read nothing: its standard input is /dev/null.
    EXPECT_TRUE(fs::exists(dir_ / "tollant_stdin"));
    EXPECT_EQ(readFile(dir_ / "tollant_stdin"), "");
    EXPECT_EQ(readFile(dir_ / "tollant_stdin_is"), "/dev/null\n");
    ASSERT_EQ(fs::exists(dir_ / "sudo_args"), c.sudoRuns);
    if (c.sudoRuns) {
      EXPECT_EQ(lines(readFile(dir_ / "sudo_args"))[0].rfind("-A|", 0), 0u);
    }
    // Asked, sudo found the password file private to the service's account,
    // and the helper had removed it before the tool ran.
    EXPECT_EQ(readFile(dir_ / "askpass_modes"), c.sudoAsks ? "600\n700\n" : "");
    if (c.sudoAsks) {
      EXPECT_EQ(readFile(dir_ / "tollant_found_file"), "no\n");
    }
  }
}

TEST_F(SdoTest, TheAccountChoosesTheWay) {
  setSdoLaunch(SdoLaunch::ByAccount);
  EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
  EXPECT_EQ(readFile(dir_ / "tollant_stdin"), "");
  if (geteuid() == 0) {
    EXPECT_FALSE(fs::exists(dir_ / "sudo_args")) << "root ran the tool through sudo";
  } else {
    ASSERT_TRUE(fs::exists(dir_ / "sudo_args"));
    EXPECT_EQ(lines(readFile(dir_ / "sudo_args"))[0].rfind("-A|", 0), 0u);
  }
}

TEST_F(SdoTest, HungToolTimesOut) {
  ASSERT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
  ASSERT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);
  // Long enough for the tool to start and record its pid on a loaded machine.
  setTimeout(3.0);
  writeFile(dir_ / "mode", "hang");
  for (int op = 0; op < 4; ++op) {
    setSdoLaunch(op < 2 ? SdoLaunch::Sudo : SdoLaunch::Direct);
    fs::remove(dir_ / "tollant_pid");
    if (op % 2 == 0) EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), -5555);
    else EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 3), -1);
    std::istringstream in(readFile(dir_ / "tollant_pid"));
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the tool did not start";
    // Stopped and reaped, not left running.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// The settings take up to ten digits of seconds, more than a deadline on
// the monotonic clock can hold in nanoseconds: such a timeout stops nothing.
TEST_F(SdoTest, ALargeTimeoutLetsAQuickToolFinish) {
  writeFile(dir_ / "upload_output", "0x2a 42\n");
  for (double seconds : {9223372036.0, 9999999999.0}) {
    SCOPED_TRACE(seconds);
    setTimeout(seconds);
    EXPECT_EQ(sdo().Th_WriteSDOData(0, 0x6060, 0, 42, 3), 0);
    EXPECT_EQ(sdo().Th_ReadSDOData(0, 0x6060, 0, 3), 42);
  }
}

// A process ended by a signal while a tool that ignores SIGTERM runs
// through sudo, as the service's signal thread ends it: the password file
// and its folder are gone before the process is, whether sudo asked for the
// password (the helper removed the file) or not (it is still there).
TEST_F(SdoTest, EndingBySignalLeavesNoPassword) {
  writeFile(dir_ / "mode", "stubborn");
  for (const char* sudo_mode : {"", "nopasswd"}) {
    SCOPED_TRACE(std::string("sudo mode '") + sudo_mode + "'");
    fs::remove(dir_ / "tollant_pid");
    writeFile(dir_ / "sudo_mode", sudo_mode);
    testing_support::ChildProcess child;
    ASSERT_TRUE(child.start([&] {
      // Set up as the service sets itself up: its operation's log lines
      // wait for the end once the signal thread has begun it.
      handleEndingSignals();
      startLogWriter();
      sdo().Th_WriteSDOData(0, 0x6060, 0, 1, 3);
      return 0;  // the signal ends it before
    }));
    pid_t tool = 0;
    testing_support::waitUntil(
        [&] {
      std::istringstream in(readFile(dir_ / "tollant_pid"));
      return static_cast<bool>(in >> tool);
        },
        30000ms, 10ms);
    ASSERT_GT(tool, 0) << "the tool did not start";
    ASSERT_TRUE(child.signal(SIGTERM));
    ASSERT_TRUE(child.endWithin(30000ms)) << "the process did not end";
    EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGTERM)
        << child.status();
    for (const std::string& left : folder_.leftInTmp()) ADD_FAILURE() << "left: " << left;
    EXPECT_TRUE(testing_support::waitUntil([&] { return ended(tool); }, 30000ms))
        << "the tool outlived the process";
    if (!ended(tool)) kill(tool, SIGKILL);
  }
}

// A service that is not root, whose tool runs as root through sudo: what
// it cannot end is logged, after an operation and at the end of the
// process. A child that drops to an ordinary account plays the service; its
// "Tollant" (run directly, first on PATH) plays sudo: it starts the setuid
// copy of unsignallable_tool, which runs as root and ignores SIGTERM, and
// leaves it behind (slave 1) or, ignoring SIGTERM as sudo passes it on,
// waits for it (slave 2).
TEST_F(SdoTest, WhatTheServiceCannotEndIsLogged) {
  standin::SetuidRootTool tool(UNSIGNALLABLE_TOOL);
  if (!tool.unusable().empty()) GTEST_SKIP() << tool.unusable();
  const fs::path files = tool.folder(), bin = files / "bin";
  ASSERT_TRUE(fs::create_directory(bin));
  writeFile(bin / "Tollant",
            "#!/bin/sh\n"
            "tool='" +
                tool.path() + "' files='" + files.string() +
                "'\n"
                "case $3 in\n"
                "  1) \"$tool\" \"$files/left.pid\" >/dev/null 2>&1 &\n"
                "     i=0; while [ ! -s \"$files/left.pid\" ] && [ $i -lt 3000 ]; do\n"
                "       sleep 0.01; i=$((i+1)); done ;;\n"
                "  2) trap '' TERM; \"$tool\" \"$files/stubborn.pid\" >/dev/null 2>&1 ;;\n"
                "esac\n"
                "exit 0\n");
  ASSERT_EQ(chmod((bin / "Tollant").c_str(), 0755), 0);
  settings_.read_sdo_file = (files / "ReadSDO.txt").string();
  settings_.write_sdo_file = (files / "WriteSDO.txt").string();
  applySettings();
  const std::string path = bin.string() + ":" + getenv("PATH");

  testing_support::ChildProcess child;
  ASSERT_TRUE(standin::startAsNobody(&child, [&] {
    handleEndingSignals();
    startLogWriter();
    setenv("PATH", path.c_str(), 1);
    setSdoLaunch(SdoLaunch::Direct);
    sdo().Th_WriteSDOData(1, 0x6060, 0, 1, 3);
    sdo().Th_WriteSDOData(2, 0x6060, 0, 1, 3);
    return 0;  // the signal ends it before
  }));
  pid_t stubborn = 0;
  testing_support::waitUntil([&] { return (stubborn = pidIn(files / "stubborn.pid")) > 0; },
                             30000ms);
  ASSERT_GT(stubborn, 0) << "the second tool did not start";
  ASSERT_TRUE(child.signal(SIGTERM));
  std::vector<std::string> l = lines(child.readOutput(30000ms));
  ASSERT_TRUE(child.endWithin(30000ms)) << "the process did not end";
  // The operation that waited for sudo may or may not log sudo's end before
  // the process ends; nothing else of it is written.
  const auto sudo_end = std::find(l.begin() + std::min<size_t>(l.size(), 6), l.end(),
                                  "Tollant ended by signal SIGKILL");
  if (sudo_end != l.end()) l.erase(sudo_end);
  EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGTERM) << child.status();

  // Both still run as root, in the groups the lines name.
  auto cannotEnd = [&](const char* pid_file) {
    const pid_t pid = pidIn(files / pid_file);
    EXPECT_FALSE(ended(pid)) << pid_file << ": ended";
    return "Tollant: cannot end process group " + std::to_string(groupOf(pid)) +
           ": Operation not permitted";
  };
  const std::vector<std::string> expected{"Th_WriteSDOData", "", cannotEnd("left.pid"),    "ret=0",
                                          "Th_WriteSDOData", "", cannotEnd("stubborn.pid")};
  ASSERT_NO_FATAL_FAILURE(expectLines(l, expected));
  EXPECT_TRUE(tool.endAll()) << "a program that runs as root did not end";
}

TEST_F(SdoTest, ConcurrentReadsGetTheirOwnValues) {
  ASSERT_EQ(sdo().Th_WriteSDOData(1, 0x6064, 0, 111, 3), 0);
  ASSERT_EQ(sdo().Th_WriteSDOData(2, 0x6064, 0, 222, 3), 0);
  ASSERT_EQ(sdo().Th_WriteSDODataDouble(3, 0x3000, 0, 3.25, 1), 0);
  writeFile(dir_ / "mode", "slow");  // each run overlaps the others without the lock
  std::vector<int32_t> a, b;
  std::vector<double> c;
  std::thread ta([&] {
    for (int i = 0; i < 3; ++i) a.push_back(sdo().Th_ReadSDOData(1, 0x6064, 0, 3));
  });
  std::thread tb([&] {
    for (int i = 0; i < 3; ++i) b.push_back(sdo().Th_ReadSDOData(2, 0x6064, 0, 3));
  });
  std::thread tc([&] {
    for (int i = 0; i < 2; ++i) c.push_back(sdo().Th_ReadSDODataDouble(3, 0x3000, 0, 1));
  });
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(a, std::vector<int32_t>(3, 111));
  EXPECT_EQ(b, std::vector<int32_t>(3, 222));
  EXPECT_EQ(c, std::vector<double>(2, 3.25));
}

}  // namespace
