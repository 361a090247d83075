// The SDO result handling over arbitrary text: the hex value of an upload's
// line, removing the sudo prompt from a string and from a result file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/check.hh"
#include "service/sdo.hh"

namespace {

// hex2dec computed another way: the digits from the third character to the
// first blank, tab or newline, all hex, their last eight kept.
int32_t expectedHex(const std::string& s) {
  if (s.size() < 3) return 0;
  uint32_t v = 0;
  for (size_t i = 2; i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n'; ++i) {
    int d = c2i(s[i]);
    if (d < 0) return 0;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(v);
}

bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(hex2dec(text) == expectedHex(text));

  // Input "main\0pattern": afterwards no occurrence is left.
  size_t cut = text.find('\0');
  std::string mainStr = text.substr(0, cut);
  std::string pattern = cut == std::string::npos ? "ab" : text.substr(cut + 1, 40);
  std::string erased = mainStr;
  eraseAllSubStr(erased, pattern);
  FUZZ_CHECK(pattern.empty() ? erased == mainStr : erased.find(pattern) == std::string::npos);
  FUZZ_CHECK(erased.size() <= mainStr.size());

  // The file version: the prompt goes from every line; a file with an
  // over-long line is left as it was.
  static const std::string path = "/tmp/sdo-result-fuzz-" + std::to_string(getpid()) + ".txt";
  const std::string prompt = "[sudo] password for quillmarks: ";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << mainStr;
  }
  int r = removeSubStr(path, prompt);
  std::string after;
  FUZZ_CHECK(readFile(path, &after));
  if (r == 0) {
    FUZZ_CHECK(after.find(prompt) == std::string::npos);
    FUZZ_CHECK(after.size() <= mainStr.size());
  } else {
    FUZZ_CHECK(r == -1 && after == mainStr);
  }
  std::remove(path.c_str());
  return 0;
}
