/*
 * Appends named values to a log line, each as " name=value" with a leading space so calls chain.
 * Doubles use `to_chars`, and texts go through `quoteText`.
 */
#include "sim/fields.hh"

#include <charconv>
#include <cstdio>

void appendField(std::string* out, const char* name, double value) {
  char buf[64];
  // `to_chars` with no format gives the shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  *out += ' ';
  *out += name;
  *out += '=';
  out->append(buf, r.ptr);
}

void appendField(std::string* out, const char* name, int value) {
  *out += ' ';
  *out += name;
  *out += '=';
  *out += std::to_string(value);
}

std::string quoteText(const char* text, size_t length) {
  std::string q = "\"";
  // Stops at `length` or the first zero byte, whichever comes first, so an unterminated array is
  // never read past `length`.
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

void appendText(std::string* out, const char* name, const char* text, size_t length) {
  *out += ' ';
  *out += name;
  *out += '=';
  *out += quoteText(text, length);
}
