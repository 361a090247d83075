// This process's own record of each segment file it has channels on, and
// the file locks through which the kernel tells other processes what this
// one holds.
//
// A record is kept per file (device and inode) in this process's memory and
// never read back from the segment. It owns one descriptor of the file, its
// own open file description (opened close-on-exec, never mapped), on which
// it holds:
// - a lock on the process-table entry of each channel of this process
//   attached to the segment (claimEntry); a waiter on the segment's lock
//   asks the kernel whether the holder's entry is still locked;
// - while this process has server channels on the buffer, the server lock
//   (takeServer): the first of them takes it, the last lets go. Clients ask
//   the kernel whether someone holds it (serverAlive).
// The kernel drops these locks when the descriptor's last copy closes, so
// when the process ends, however it ends. A child forked from this process
// would inherit the descriptor and keep the locks alive after this process
// died: a fork handler closes every record's descriptor in the child, and
// bumps the fork generation, by which an inherited channel learns that it
// must make a place of its own before it is used (NmlBuffer).
//
// Thread-safe. Lock order: a segment's lock, then the records' mutex.
#pragma once

#include <sys/types.h>

#include <string>

struct SegmentRecord;

// Joins this process's record of the segment file of device `dev`, inode
// `ino` (at `path`), making it when there is none: then it opens the file
// anew, for a description of its own that is never mapped (a mapping keeps
// its description, and so its locks, for as long as it lasts, also in a
// forked child). Null when `path` no longer names that file (*moved set)
// or it cannot be opened or memory is short.
SegmentRecord* joinRecord(const std::string& path, dev_t dev, ino_t ino, bool* moved);
// Bumped in a child as it comes out of fork(): a channel that got its
// place under another generation got it in another process. A load, no
// system call.
uint32_t forkGeneration();

// One channel fewer on the record; the last one closes its descriptor,
// which lets go of every lock it still holds.
void leaveRecord(SegmentRecord* r);

// Takes a free place among the first `max_procs` of the segment's process
// table (one no open file description locks) into *entry; false when every
// place is taken. Needs no segment lock: the kernel arbitrates.
bool claimEntry(SegmentRecord* r, unsigned max_procs, int* entry);
void releaseEntry(SegmentRecord* r, int entry);
// Whether the place `entry` is held: by a channel of this process, or by
// one whose file lock the kernel still holds. A place the kernel cannot be
// asked about counts as held, so that nobody takes over from a live holder.
bool entryHeld(SegmentRecord* r, int entry);
// Whether a place other than `entry` (this channel's; -1: none) is held.
bool othersAttached(SegmentRecord* r, int entry);

// A server channel of this process opens: the first takes the server lock
// (then *first is set). False when another process holds it (a live server
// elsewhere).
bool takeServer(SegmentRecord* r, bool* first);
// A server channel of this process closes: the last lets go of the lock.
void releaseServer(SegmentRecord* r);
// Whether the buffer's server lives: this process has server channels on
// it, or another process holds the server lock. One fcntl() call.
bool serverAlive(SegmentRecord* r);
// The same for a write's check: an answer "alive" the kernel gave within
// the last NmlBuffer::kServerAnswerKeptMs (to any thread of this process)
// stands without asking again; an answer "dead" from serverAlive() ends
// it. So a server that died less than that long ago may still be taken
// for alive, as one that dies right after the check is: what is written
// for it is never read, and a successor finds it stale. Lock-free while
// the answer stands, so that the many writers of a command queue do not
// each make a system call.
bool serverAliveOfLate(SegmentRecord* r);

// Keeps replacers of the file (replaceOrphan(), segment_file.hh) from
// removing it until allowReplacers(): a shared lock on the byte they lock,
// had only while none is between its check that no place is held and its
// removal. Waits at most `wait_ms` for one at work; false when it is still
// at work then. Under the segment's lock (two channels of this process on
// the file share the lock, so they must not interleave).
bool holdOffReplacers(SegmentRecord* r, long wait_ms);
void allowReplacers(SegmentRecord* r);

// Whether any process holds a place in the segment file open at `fd`
// (whatever its record). For telling an orphan of this layout.
bool anyEntryHeld(int fd);
