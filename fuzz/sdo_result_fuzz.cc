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

// parseHex computed another way: the digits from the third character to the
// first blank, tab or newline, all hex (else false), their last eight kept.
bool expectedHex(const std::string& s, int32_t* value) {
  uint32_t v = 0;
  for (size_t i = 2; i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n'; ++i) {
    int d = 0;
    if (!hexDigit(s[i], &d)) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// eraseAllSubStr the plain way: erase the first occurrence, search again
// from the start.
std::string expectedErased(std::string s, const std::string& pattern) {
  if (pattern.empty()) return s;
  for (size_t pos = s.find(pattern); pos != std::string::npos; pos = s.find(pattern))
    s.erase(pos, pattern.size());
  return s;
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
  int32_t got = 0, want = 0;
  bool parsed = parseHex(text, &got);
  FUZZ_CHECK(parsed == expectedHex(text, &want));
  FUZZ_CHECK(!parsed || got == want);

  // Input "main\0pattern": afterwards no occurrence is left.
  size_t cut = text.find('\0');
  std::string mainStr = text.substr(0, cut);
  std::string pattern = cut == std::string::npos ? "ab" : text.substr(cut + 1, 40);
  std::string erased = mainStr;
  eraseAllSubStr(&erased, pattern);
  FUZZ_CHECK(pattern.empty() ? erased == mainStr : erased.find(pattern) == std::string::npos);
  FUZZ_CHECK(erased == expectedErased(mainStr, pattern));

  // The file version: the prompt goes from every line; a file with an
  // over-long line is left as it was.
  static const std::string path = "/tmp/sdo-result-fuzz-" + std::to_string(getpid()) + ".txt";
  const std::string prompt = "[sudo] password for quillmarks: ";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << mainStr;
  }
  bool rewritten = removeSubStr(path, prompt);
  std::string after;
  FUZZ_CHECK(readFile(path, &after));
  if (rewritten) {
    FUZZ_CHECK(after.find(prompt) == std::string::npos);
    FUZZ_CHECK(after.size() <= mainStr.size());
  } else {
    FUZZ_CHECK(after == mainStr);
  }
  std::remove(path.c_str());
  return 0;
}
