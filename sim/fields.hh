// Text forms of message fields for the simulator's command log: a line is
// "<type> <class> serial=<n>" and then " name=value" per decoded field.
// Numbers print in their shortest exact form (-10, 0.25, 1e-07); texts
// print in double quotes with \" \\ and \xHH escapes for anything not
// printable, cut at their first zero byte or at `length`.
#pragma once

#include <cstddef>
#include <string>

void appendField(std::string* out, const char* name, double value);
void appendField(std::string* out, const char* name, int value);
void appendText(std::string* out, const char* name, const char* text, size_t length);
std::string quoteText(const char* text, size_t length);
