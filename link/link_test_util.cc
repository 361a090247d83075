/*
 * Test support for the controller link: esleep is replaced so no test waits, resetLink returns the
 * link's globals and channels to a fresh state, and the LinkTest fixture writes an NML
 * configuration with keys of its own and plays the controller's side through peer channels and a
 * child process that drains queued commands.
 */
#include "link/link_test_util.hh"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fd_io.hh"
#include "msg/clear_message.hh"
#include "nml/buffer.hh"
#include "testing/child_process.hh"
#include "testing/nml_config.hh"

// Replaces the NML library's esleep: tests never wait.
void esleep(double seconds) {
  // Each requested sleep is recorded in order; onSleep lets a test act where the link would wait.
  linktest::sleeps.push_back(seconds);
  if (linktest::onSleep) linktest::onSleep();
}

namespace linktest {

std::vector<double> sleeps;
std::function<void()> onSleep;

namespace {

int fixtures = 0;  // per process, so keys differ between fixtures

}  // namespace

std::unique_ptr<EMC_STAT> blankStatus() {
  auto status = std::make_unique<EMC_STAT>();
  clearMessage(status.get());
  return status;
}

// Deletes the three channels, clears the message strings, then loads an INI file giving nine axes
// JOGGING_POLARITY 0, with the locks released.
void resetLink(const std::string& dir) {
  {
    // The link's lock order; no send is in flight between tests.
    StatusLock status;
    ErrorLock error;
    LinkLock lock;
    delete emcCommandBuffer;
    delete emcStatusBuffer;
    delete emcErrorBuffer;
    emcCommandBuffer = nullptr;
    emcStatusBuffer = nullptr;
    emcErrorBuffer = nullptr;
    emcStatus = nullptr;
    emcCommandSerialNumber = 0;
    std::memset(error_string, 0, sizeof error_string);
    std::memset(operator_text_string, 0, sizeof operator_text_string);
    std::memset(operator_display_string, 0, sizeof operator_display_string);
  }
  std::string ini = dir + "/reset.ini";
  {
    std::ofstream out(ini);
    for (int n = 0; n < 9; n++) out << "[AXIS_" << n << "]\nJOGGING_POLARITY = 0\n";
  }
  iniLoad(ini.c_str());  // takes the link lock itself
  std::remove(ini.c_str());
  // The remaining defaults are set only after iniLoad has returned.
  LinkLock lock;
  emc_debug = 0;
  std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s", EMC_DEFAULT_NMLFILE);
  linearUnitConversion = LINEAR_UNIT_CONVERSION(0);
  angularUnitConversion = ANGULAR_UNIT_CONVERSION(0);
}

// Only the pointer is read under the lock; the object is not protected afterwards.
RCS_CMD_CHANNEL* commandChannel() {
  LinkLock lock;
  return emcCommandBuffer;
}

RCS_STAT_CHANNEL* statusChannel() {
  LinkLock lock;
  return emcStatusBuffer;
}

NML* errorChannel() {
  LinkLock lock;
  return emcErrorBuffer;
}

EMC_STAT* statusRecord() {
  LinkLock lock;
  return emcStatus;
}

void LinkTest::SetUp() {
  ASSERT_FALSE(tmp_.path().empty());
  dir_ = tmp_.path();
  config_ = dir_ + "/test.nml";
  // Each fixture gets four keys above pid << 10: pid 1000, third fixture gives 1024000 + 8 =
  // 1024008; the modulo keeps the offset at most 1020, below the next pid's base.
  keyBase_ = (static_cast<long>(getpid()) << 10) + 4 * (fixtures++ % 256);
  sleeps.clear();
  onSleep = nullptr;
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
}

void LinkTest::TearDown() {
  // Cleared first, so no sleep during the reset runs a finished test's callback.
  onSleep = nullptr;
  resetLink(dir_);
  statusPeer_.reset();
  errorPeer_.reset();
}

std::string LinkTest::writeConfig(const Buffers& b) {
  testing_support::NmlConfig c;
  c.first_key = keyBase_;
  c.max_procs = 8;
  c.command = {b.command, 1024, false, 512};
  c.status = {b.status, b.statusSize, false, 0};
  c.error = {b.error, 1024, false, 16};
  // xemc gets the test's chosen access to the command buffer; peer may read and write all three.
  c.processes = {{"xemc", {b.commandAccess, "RW", "RW"}, -1}, {"peer", {"RW", "RW", "RW"}, -1}};
  testing_support::writeNmlConfig(config_, c);
  std::snprintf(emc_nmlfile, sizeof emc_nmlfile, "%s", config_.c_str());
  return config_;
}

std::string LinkTest::writeFile(const std::string& name, const std::string& content) {
  std::string path = dir_ + "/" + name;
  std::ofstream(path) << content;
  return path;
}

void LinkTest::publishStatus(const EMC_STAT& status) {
  if (!statusPeer_) {
    statusPeer_ =
        std::make_unique<RCS_STAT_CHANNEL>(emcFormat, "emcStatus", "peer", config_.c_str());
  }
  ASSERT_TRUE(statusPeer_->valid());
  EMC_STAT copy = status;
  ASSERT_EQ(statusPeer_->write(copy), 0);
}

void LinkTest::closePeers() {
  statusPeer_.reset();
  errorPeer_.reset();
}

void LinkTest::removeSegment(int n) {
  ASSERT_EQ(::unlink(nmlSegmentPath(keyBase_ + n).c_str()), 0);
}

void LinkTest::publishError(NMLmsg& msg) {
  if (!errorPeer_) {
    errorPeer_ = std::make_unique<NML>(nmlErrorFormat, "emcError", "peer", config_.c_str());
  }
  ASSERT_TRUE(errorPeer_->valid());
  ASSERT_EQ(errorPeer_->write(msg), 0);
}

std::vector<std::vector<unsigned char>> LinkTest::drainCommands() {
  std::vector<std::vector<unsigned char>> messages;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return messages;
  }
  // The child sends each message as a four-byte host-order length plus msg->size bytes; it exits 2
  // on an invalid channel, 3 on a read error and 4 on a failed pipe write.
  pid_t pid = testing_support::spawn([&] {
    // The controller's side: read every queued command, send its bytes up.
    ::close(fds[0]);
    int rc = 0;
    {
      NML peer(emcFormat, "emcCommand", "peer", config_.c_str());
      if (!peer.valid()) rc = 2;
      while (rc == 0) {
        NMLTYPE type = peer.read();
        // Type 0 means no queued message is left, which ends the drain.
        if (type == 0) break;
        if (type < 0) rc = 3;
        if (rc != 0) break;
        NMLmsg* msg = peer.get_address();
        uint32_t n = static_cast<uint32_t>(msg->size);
        if (!writeAll(fds[1], &n, sizeof n) || !writeAll(fds[1], msg, n)) rc = 4;
      }
    }
    ::close(fds[1]);
    return rc;
  });
  ::close(fds[1]);
  std::vector<unsigned char> bytes;
  unsigned char chunk[4096];
  // read returns 0 only once every write end is closed: the parent's just above, and the child's
  // after its last message.
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fds[0]);
  std::optional<int> result = testing_support::join(pid);
  EXPECT_EQ(result, 0) << "peer's result";
  // A length of 24 followed by 24 bytes yields one message; a length running past the bytes
  // received is reported and ends the split.
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t n;
    std::memcpy(&n, &bytes[at], 4);
    at += 4;
    if (at + n > bytes.size()) {
      ADD_FAILURE() << "short message from peer";
      break;
    }
    messages.emplace_back(bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(at + n));
    at += n;
  }
  return messages;
}

}  // namespace linktest
