// Fixture for the link's tests: NML configuration files with shared-memory
// keys unique to this process, a peer ("peer", the controller's side) on the
// same buffers, a clock that does not sleep, and a way to put the link back
// in its start state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/shcom.hh"
#include "testing/temp_dir.hh"

namespace linktest {

// The fake clock: every esleep() call is recorded here and then runs onSleep
// (if set) in place of sleeping.
extern std::vector<double> sleeps;
extern std::function<void()> onSleep;

// Which buffers a configuration file describes, and how the link may use
// the command buffer.
struct Buffers {
  bool command = true;
  bool status = true;
  bool error = true;
  const char* commandAccess = "RW";
  int statusSize = 16384;  // the status buffer's largest message
};

// A status record, zero apart from its header.
std::unique_ptr<EMC_STAT> blankStatus();

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the configuration file (same path each time, new keys only for a
  // new fixture) and points emc_nmlfile at it.
  std::string writeConfig(const Buffers& buffers = Buffers());
  // A file in this test's directory.
  std::string writeFile(const std::string& name, const std::string& content);
  // Puts a status record in the status buffer (the peer keeps its channel).
  void publishStatus(const EMC_STAT& status);
  // Puts a message on the error buffer.
  void publishError(NMLmsg& msg);
  // Closes the peer's channels: with the link's closed too (resetLink),
  // the buffers are gone and the next configuration may lay them out anew.
  void closePeers();
  // Removes the segment file of buffer `n` (0 command, 1 status, 2 error),
  // as a controller's start-up does with stale ones: channels attached keep
  // the old segment, the next channel opened makes a new one.
  void removeSegment(int n);
  // Every command message now queued, read by a peer in a child process,
  // byte for byte, oldest first.
  std::vector<std::vector<unsigned char>> drainCommands();

  std::string dir_;
  std::string config_;

 private:
  testing_support::TempDir tmp_{"link_test"};
  long keyBase_ = 0;
  std::unique_ptr<RCS_STAT_CHANNEL> statusPeer_;
  std::unique_ptr<NML> errorPeer_;
};

// Deletes the link's channels and puts its state back as at start (every jog
// polarity 0 again through an INI file that says so).
void resetLink(const std::string& dir);

// The link's channels and status record, read under the link lock (so not
// from where it is held; onSleep runs without it).
RCS_CMD_CHANNEL* commandChannel();
RCS_STAT_CHANNEL* statusChannel();
NML* errorChannel();
EMC_STAT* statusRecord();

}  // namespace linktest
