// Circle-check recording: while switched on, a recorder thread drains the X/Y
// sample rings of the shared-memory block into the circle-check file.
#pragma once

#include <cstdint>
#include <string>

#include "service/log.hh"

// The handler's Th_sendCircleCheck: 1 switches recording on (and starts the
// recorder unless one is still running), any other value switches it off.
// A recorder is started only when none runs: an enable while one still runs
// or drains only sets the flag, and that recorder goes on writing its file,
// `file` (the settings' circle_file), which is opened (emptied) before the
// call returns.
// The file is opened without waiting and only as a regular file, never
// through a symbolic link. A recorder that cannot write the file ends the
// recording. A switch-off waits, at most 5 s, until the recorder has
// drained the rings and closed the file, so that it can tell whether the
// recording lost lines; a recording it stopped waiting for (too slow, or
// switched on again meanwhile) is reported by the next switch-off.
// 0 on success; -1 when the shared-memory block is not attached, or the
// circle-check file cannot be opened or the recorder not started (the flag
// is then cleared; `note` gets the lines saying which and why), or (a value
// other than 1) a recording lost lines (its file could not be written or
// closed). A recorder hands `note` the line that says why it lost them.
int32_t sendCircleCheck(int32_t enable, const std::string& file, LineSink note);

// True while a recorder thread runs: from the enable that started it until
// it has drained the rings after a switch-off and closed the file.
bool circleRecorderActive();

// Lets go of the block ALLMOMERY points to, so that it can be unmapped: no
// enable reaches it any more (ALLMOMERY is null afterwards), and a recorder
// on it is switched off and waited for (up to 5 s) while it drains the
// rings. True when no recorder runs; false when one still did.
bool releaseCircleBlock();
