/*
 * Checks each whole-text reader of base/number.hh against a table of texts. Each row sets the
 * output to a sentinel, calls the reader, and compares both the returned flag and the output: the
 * expected value on success, the untouched sentinel on refusal. The tables mix accepted forms,
 * values at the edge of the target type, and near misses such as a trailing blank, a stray sign or
 * a leading zero. SCOPED_TRACE names the failing text, so one loop covers every row.
 */
#include "base/number.hh"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// A value no case reads, to see that a refusal leaves the output alone.
constexpr long kUntouchedLong = 12345;
// 123.25 is exact in binary, so EXPECT_EQ can compare it with no rounding doubt.
constexpr double kUntouchedDouble = 123.25;
constexpr int kUntouchedInt = 4321;

// With base 0 a leading 0 means octal. "010" reads as 8, while "08" stops after the "0" at the
// '8', leaving text after the number, so it is refused. "0x" likewise stops at the 'x'.
TEST(ParseLong, ReadsWhatStrtolBaseZeroReads) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; refused rows leave 0 here unused.
    long value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"+42", true, 42},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"010", true, 8},  // octal
      {" 12", true, 12},
      {"\t-7", true, -7},
      {"9223372036854775807", true, LONG_MAX},
      {"-9223372036854775808", true, LONG_MIN},
      {"", false, 0},
      {" ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"12 ", false, 0},
      {"12x", false, 0},
      {"0x", false, 0},
      {"08", false, 0},  // not an octal digit
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Starting from the sentinel is what shows a refusal wrote nothing: a reader that stored
    // before failing would leave another value.
    long out = kUntouchedLong;
    EXPECT_EQ(parseLong(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : kUntouchedLong);
  }
}

// "inf" and "nan" are read whole but fail the finiteness test. "1e-400" is finite, yet strtod
// reports a range error, so the errno check refuses it.
TEST(ParseDouble, ReadsWhatStrtodReadsWhenFinite) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"0", true, 0.0},     {"2.5", true, 2.5},    {"-2.5", true, -2.5},
      {"+1", true, 1.0},    {"1e3", true, 1000.0}, {"1E-3", true, 0.001},
      {".5", true, 0.5},    {"5.", true, 5.0},     {" 7", true, 7.0},
      {"0x10", true, 16.0}, {"", false, 0},        {" ", false, 0},
      {"abc", false, 0},    {"1.5x", false, 0},    {"1.5 ", false, 0},
      {"1,5", false, 0},    {"inf", false, 0},     {"-inf", false, 0},
      {"nan", false, 0},    {"1e400", false, 0},  // too large
      {"1e-400", false, 0},                       // too small: a range error too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    double out = kUntouchedDouble;
    EXPECT_EQ(parseDouble(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : kUntouchedDouble);
  }
}

// "-0" passes because the '-' is skipped and "0" alone is allowed. "9999999999" has ten digits, so
// it passes the form check and fails only the range. The three-byte text with an embedded '\0' is
// refused by the digit scan, though strtoll on c_str() would stop at the '\0' and read 1.
TEST(ParseDecimal, ReadsPlainDecimalInRange) {
  struct Case {
    std::string text;
    int min, max;
    bool ok;
    int value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"7", 0, 10, true, 7},
      {"10", 0, 10, true, 10},
      {"1", 1, 65535, true, 1},
      {"65535", 1, 65535, true, 65535},
      {"-4660", INT_MIN, INT_MAX, true, -4660},
      {"-0", INT_MIN, INT_MAX, true, 0},
      {"2147483647", INT_MIN, INT_MAX, true, INT_MAX},
      {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
      // Out of range.
      {"0", 1, 65535, false, 0},
      {"65536", 1, 65535, false, 0},
      {"11", 0, 10, false, 0},
      {"2147483648", INT_MIN, INT_MAX, false, 0},
      {"-2147483649", INT_MIN, INT_MAX, false, 0},
      {"9999999999", INT_MIN, INT_MAX, false, 0},
      {"12345678901", INT_MIN, INT_MAX, false, 0},  // more than ten digits
      // Not plain decimal.
      {"", 0, 10, false, 0},
      {"-", INT_MIN, INT_MAX, false, 0},
      {"+8", 0, 10, false, 0},
      {"-8", 1, 65535, false, 0},  // no sign where the range has no negatives
      {"-08", INT_MIN, INT_MAX, false, 0},
      {"08", 0, 10, false, 0},
      {"00", 0, 10, false, 0},
      {"071234", 1, 65535, false, 0},
      {"0x10", 1, 65535, false, 0},
      {" 8", 0, 10, false, 0},
      {"8 ", 0, 10, false, 0},
      {"9x", 0, 10, false, 0},
      {"1.0", 0, 10, false, 0},
      {"1e1", 0, 100, false, 0},
      {std::string("1\0"
                   "2",
                   3),
       0, 100, false, 0},
  };
  // The trace adds the range, since the same text passes under one range and fails under another.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.min) + ".." + std::to_string(c.max));
    int out = kUntouchedInt;
    EXPECT_EQ(parseDecimal(c.text, c.min, c.max, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : kUntouchedInt);
  }
}

// The whole part is the text before the first '.', so ".5" leaves it empty and fails. "1.2.3"
// fails because its fraction "2.3" holds a '.'. 1234567890.125 is exact in a double, so the
// comparison is exact.
TEST(ParseDecimalFraction, ReadsPlainDecimalWithAnOptionalFraction) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  } cases[] = {
      {"30", true, 30.0},
      {"2.5", true, 2.5},
      {"0.25", true, 0.25},
      {"0.0", true, 0.0},
      {"0", true, 0.0},
      {"1234567890.125", true, 1234567890.125},
      {"", false, 0},
      {".", false, 0},
      {".5", false, 0},
      {"5.", false, 0},
      {"05", false, 0},
      {"05.5", false, 0},
      {"+5", false, 0},
      {"-1", false, 0},
      {"1e3", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"0x10", false, 0},
      {"1.2.3", false, 0},
      {"1..2", false, 0},
      {"1.x", false, 0},
      {"1.5 ", false, 0},
      {" 1.5", false, 0},
      {"12345678901", false, 0},  // more than ten digits before the point
      {std::string("1.\0"
                   "5",
                   4),
       false, 0},
  };
  // As in the other loops, the sentinel shows that a refusal leaves the output alone.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    double out = kUntouchedDouble;
    EXPECT_EQ(parseDecimalFraction(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : kUntouchedDouble);
  }
}

}  // namespace
