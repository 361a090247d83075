// Whole-text number readers. Each returns true and sets *out only when all
// of the text is one number of its form; on false *out is untouched.
//
// Two families: the C library's forms, for files and command lines that
// have always taken them (the NML configuration, the simulator's options),
// and plain decimal, for files people write by hand where "010" must not
// quietly mean 8 nor "0x10" 16 (the service's settings).
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

// What strtol reads with base 0: leading blanks, a sign, then decimal, 0x
// hexadecimal or 0 octal digits, and nothing after them. False for no
// digits, for anything after them, and for a number outside a long.
inline bool parseLong(const char* text, long* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// What strtod reads (leading blanks, a sign, a fraction, an exponent, 0x
// hexadecimal), nothing after it, finite. False also on a range error (a
// number too large or too small for a double).
inline bool parseDouble(const char* text, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

namespace number_detail {

// 1 to 10 digits, no leading zero ("0" alone is one), a '-' first only when
// `minus` allows it; nothing else, not even blanks. Ten digits hold every
// 32-bit number and never overflow a long long.
inline bool isPlainDecimal(const std::string& text, bool minus) {
  size_t i = minus && !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 10) return false;
  if (text[i] == '0' && text.size() - i > 1) return false;
  return text.find_first_not_of("0123456789", i) == std::string::npos;
}

}  // namespace number_detail

// Plain decimal from `min` to `max`: digits without a leading zero, no '+',
// a '-' only when `min` is below 0 (see isPlainDecimal).
inline bool parseDecimal(const std::string& text, int min, int max, int* out) {
  if (!number_detail::isPlainDecimal(text, min < 0)) return false;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// Plain decimal with an optional fraction: a whole part as parseDecimal's,
// without a sign, then optionally '.' and at least one digit: 30, 2.5, 0.25,
// 0.0; not .5, 5., 05, +5, 1e3, inf. The caller checks the range.
inline bool parseDecimalFraction(const std::string& text, double* out) {
  size_t dot = text.find('.');
  if (!number_detail::isPlainDecimal(text.substr(0, dot), false)) return false;
  bool bad_fraction = dot != std::string::npos &&
                      (dot + 1 == text.size() ||
                       text.find_first_not_of("0123456789", dot + 1) != std::string::npos);
  if (bad_fraction) return false;
  *out = std::strtod(text.c_str(), nullptr);
  return true;
}
