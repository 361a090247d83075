// Opening a file whose path comes from outside (settings, a client's INI
// file) so that what sits at the path cannot keep the caller waiting or
// redirect what it writes: only regular files, opened without waiting.
#pragma once

#include <string>

// Opens `path` with `flags` (O_CLOEXEC and O_NOCTTY added; with O_CREAT the
// mode is 0666 less the umask) only when it is a regular file: its type is
// learnt first through a descriptor that cannot read or write (O_PATH), so
// a FIFO, a device or a folder is never opened for I/O (which has effects
// of its own: a FIFO's writer released, a serial line's control lines, a
// watchdog armed), and then that same inode is opened (through
// /proc/self/fd) without waiting; the descriptor in *fd then waits on reads
// and writes as usual. A missing file is made (O_CREAT) exclusively. False,
// with the reason in *why ("not a regular file", "is a symbolic link" when
// the flags hold O_NOFOLLOW, or the system's words), when it cannot; errno
// is then the system's error (ENOENT: nothing there), or 0 when something
// other than a regular file is there.
bool openRegularFile(const char* path, int flags, int* fd, std::string* why);

// For writing a file the service makes: `path` opened write-only, created
// when missing and emptied, never through a symbolic link (which could point
// at any file the service may write), as openRegularFile does.
bool createRegularFile(const char* path, int* fd, std::string* why);
