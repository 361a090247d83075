// Reading a whole text file whose name or contents may come from outside
// (a client's INI file, a configured NML file): such a file must never keep
// the reader waiting or reading without end.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Reads the file at `path` into *text when it is a regular file of at most
// `maxBytes`. It is opened without blocking (a FIFO never stalls the open),
// and never more than maxBytes + 1 bytes are read, since /proc files report
// a size of 0 and some never end. False, with *text empty and the reason in
// *why ("not a regular file", "larger than N bytes", the system's words,
// "out of memory"), when it cannot.
bool readRegularFile(const char* path, size_t maxBytes, std::string* text, std::string* why);

// The same for an open stream, from where it stands to its end.
bool readStream(FILE* fp, size_t maxBytes, std::string* text, std::string* why);
