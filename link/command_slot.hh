// Keeps a command channel alive while a sender writes on it outside the
// link lock (shcom.hh, Locking: channel lifetime). Internal to the link.
#pragma once

#include <atomic>

#include "link/shcom.hh"
#include "nml/nml.hh"

// The calling thread's hazard slot for one send. Construct it before
// taking the link lock (the first use on a thread registers the slot);
// hold() it under the link lock, right after reading emcCommandBuffer; the
// destructor clears it once the write is done.
class CommandSlot {
 public:
  CommandSlot();
  ~CommandSlot() { slot_.store(nullptr, std::memory_order_release); }
  CommandSlot(const CommandSlot&) = delete;
  CommandSlot& operator=(const CommandSlot&) = delete;

  void hold(RCS_CMD_CHANNEL* channel) REQUIRES(linkMutex()) {
    slot_.store(channel, std::memory_order_relaxed);
  }

 private:
  std::atomic<RCS_CMD_CHANNEL*>& slot_;
};

// Deletes `old` (null: nothing) once no thread's slot holds it. The caller
// has already taken it out of emcCommandBuffer under the link lock, and
// holds no link lock now.
void retireCommandChannel(RCS_CMD_CHANNEL* old) EXCLUDES(linkMutex());
