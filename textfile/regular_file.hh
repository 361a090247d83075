// Opening a file whose path comes from outside (settings, a client's INI
// file) so that what sits at the path cannot keep the caller waiting or
// redirect what it writes: only regular files, opened without waiting.
#pragma once

#include <string>

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY added; with O_CREAT the
// mode is 0666 less the umask) without waiting, since opening a FIFO would
// wait for its other end, and keeps it only when it is a regular file; the
// descriptor in *fd then waits on reads and writes as usual. False, with
// the reason in *why ("not a regular file", "is a symbolic link" when the
// flags hold O_NOFOLLOW, or the system's words), when it cannot.
bool openRegularFile(const char* path, int flags, int* fd, std::string* why);

// For writing a file the service makes: `path` opened write-only, created
// when missing and emptied, never through a symbolic link (which could point
// at any file the service may write), as openRegularFile does.
bool createRegularFile(const char* path, int* fd, std::string* why);
