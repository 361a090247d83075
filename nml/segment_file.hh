// Making, finding and replacing a buffer's segment file.
//
// A creator initialises the segment under a private name and then links it
// into place, so no process ever maps a half-built segment, and two
// creators racing both end up on the one linked first. A segment of other
// parameters left by processes that have all ended is replaced by whoever
// may create the buffer; replacers of one file take turns through a lock
// on its first byte, which openers checking the path hold shared, and only
// the one that finds the path still naming that file removes it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "nml/config.hh"

// Creates an initialised segment of `bytes` for `c` under a private name
// and links it to `path`. Returns the open descriptor (close-on-exec), -1
// with errno EEXIST when another process linked one first or ENOENT when
// the private file was removed meanwhile (a creator in another pid
// namespace that took this process for dead), or -1 on failure.
int createSegment(const std::string& path, const NmlBufferConfig& c, size_t bytes);

// What replaceOrphan did with the file open at `fd` (stat `st`) that is
// not a segment of the buffer's parameters.
enum class Replace {
  kRemoved,  // it was an orphan and is gone: look again
  kMoved,    // the path names something else now, or another replacer is at work: look again
  kInUse,    // a live process holds it, or it is not one of our segments
};
Replace replaceOrphan(int fd, const struct stat& st, const std::string& path);

// Whether `path` names the file of device `dev`, inode `ino`.
bool sameFile(const std::string& path, dev_t dev, ino_t ino);
