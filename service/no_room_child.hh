// For tests of the service's parts in-process on a full disk: a child
// process in which no file may grow, set up as the service sets itself up at
// start, so that a write past the limit fails (EFBIG) as on a full disk.
#pragma once

#include <functional>

#include "service/process.hh"
#include "testing/child_process.hh"

// Runs `body` in `child` with its standard output captured
// (ChildProcess::readOutput); false when it could not be started.
inline bool startWithoutRoom(testing_support::ChildProcess* child,
                             const std::function<int()>& body) {
  testing_support::Launch how;
  how.capture_out = true;
  how.no_room = true;
  return child->start(
      [&] {
    setSignalDispositions();
    return body();
      },
      how);
}
