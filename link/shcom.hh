// The controller link: NML channels to the controller's command, status and
// error buffers, connecting with retry, the status record and the error and
// operator texts, the INI settings it needs, unit conversion, and one send
// function per controller command.
//
// Status codes. Every function returning int returns 0 for success and -1
// for failure, except where its comment says otherwise. A send function
// returns:
//    0  the message was written on the command channel; its serial number is
//       now in emcCommandSerialNumber. It does not mean the controller
//       accepted or carried out the command: nothing here waits for that.
//   -1  nothing was sent: an axis outside 0..8 (where the function checks
//       it), no command channel, no status record (the four functions that
//       read it), a text of more than 254 characters, an argument that has
//       no value in the message's field (sendAxisDefaultAcc/Dec), or the
//       write failed (emcCommandSerialNumber then keeps its value).
//
// Locking. Up to 15 service threads call the link at once. No lock of the
// link is held while a buffer's own lock is waited for, except the one of
// that buffer's channel, so a controller stuck holding one buffer delays
// only the callers of that buffer: commands never wait for the status or
// error buffer, status and errors never wait for the command buffer.
//   - linkMutex() (LinkLock takes it) guards the channel pointers, the
//     status record (emcStatus and what it points to), the INI settings
//     and the NML print destination. It is held only for work in this
//     process's memory. The send functions build their message under it
//     and write after releasing it; the status snapshot copies the record
//     under it: { updateStatus(); LinkLock lock; copy *emcStatus; }. It is
//     not recursive: a function that needs it held is named ...Locked (or
//     says so) and is annotated REQUIRES(linkMutex()), and no link call
//     that takes it may be made while holding it.
//   - statusMutex() guards the use of the status channel (its peek and its
//     message area); only updateStatus callers wait on it. A refresh that
//     finds a whole EMC_STAT copies it into the record under the link lock.
//   - errorMutex() (ErrorLock takes it; not recursive) guards the use of
//     the error channel and the three texts. The error snapshot holds it
//     around { updateErrorLocked(); copy and clear the three texts; }, so
//     each message reaches one caller once.
//   - tryNml lets one caller connect at a time (see there); channels are
//     opened and replaced by one opener at a time.
// Order: tryNml's, the openers', then the status lock or the error lock
// (never both), then the link lock. So never call updateStatus,
// updateError, emcTaskNmlGet, emcErrorNmlGet or tryNml while holding
// LinkLock. Clang builds check these rules (base/thread_annotations.hh),
// all but the order among the status, error and link locks, the two
// channels read under either lock (below), and emc_debug and emc_nmlfile,
// which msg/ declares without a lock of its own (the link lock guards
// them).
//
// Channel lifetime. The status and error channels are used only under their
// own lock, and emcStatusBuffer and emcErrorBuffer change only while both
// that lock and the link lock are held (read them under either): an opener
// that replaces one (its buffer was removed or replaced) takes its lock, so
// no reader is using the old channel when it is deleted. The command channel
// is written without any link lock: a sender takes emcCommandBuffer under
// the link lock and, still under it, announces it in its thread's own
// hazard slot, which it clears after the write. An opener that replaces the
// command channel swaps the pointer under the link lock, then waits until
// no thread's slot holds the old channel (each write is bounded by the
// buffer's lock wait) and deletes it. The hot path costs two stores to the
// thread's own slot; no shared counter is touched.
#pragma once

#include <atomic>
#include <cstring>

#include "base/mutex.hh"
#include "base/thread_annotations.hh"
#include "msg/emc.hh"
#include "msg/emc_nml.hh"
#include "msg/emcglb.hh"
#include "nml/nml.hh"
#include "nml/spin.hh"

// ---------------------------------------------------------------------------
// Locks

Mutex& linkMutex();
// The status channel's lock (see Locking); taken by updateStatus.
Mutex& statusMutex();
// The error channel's and the three texts' lock (see Locking).
Mutex& errorMutex();

// Holds linkMutex() for its scope. Commands hold it briefly, so a waiter
// spins a little before it sleeps.
class SCOPED_CAPABILITY LinkLock {
 public:
  LinkLock() ACQUIRE(linkMutex()) : mu_(linkMutex()) {
    if (!spinTryLock(mutexWord(mu_.nativeHandle()),
                     [this]() NO_THREAD_SAFETY_ANALYSIS { return mu_.tryLock(); }))
      mu_.lock();
  }
  ~LinkLock() RELEASE() { mu_.unlock(); }
  LinkLock(const LinkLock&) = delete;
  LinkLock& operator=(const LinkLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds errorMutex() for its scope.
class SCOPED_CAPABILITY ErrorLock {
 public:
  ErrorLock() ACQUIRE(errorMutex()) { errorMutex().lock(); }
  ~ErrorLock() RELEASE() { errorMutex().unlock(); }
  ErrorLock(const ErrorLock&) = delete;
  ErrorLock& operator=(const ErrorLock&) = delete;
};

// Holds statusMutex() for its scope.
class SCOPED_CAPABILITY StatusLock {
 public:
  StatusLock() ACQUIRE(statusMutex()) { statusMutex().lock(); }
  ~StatusLock() RELEASE() { statusMutex().unlock(); }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
};

// ---------------------------------------------------------------------------
// Process-wide state, guarded by linkMutex() unless said otherwise (see
// Locking). All null or zero at start.

// Command channel ("emcCommand"); null while not open. Once open it stays
// until an opener finds its buffer removed or replaced and puts a new one
// in its place.
extern RCS_CMD_CHANNEL* emcCommandBuffer GUARDED_BY(linkMutex());
// Status channel ("emcStatus"); null while not open. Changed under the
// status lock and the link lock, so either keeps it still: read it under
// the link lock, or under the status lock through statusChannelLocked().
extern RCS_STAT_CHANNEL* emcStatusBuffer GUARDED_BY(linkMutex());
// The controller's status record: the link's own copy of the last whole
// EMC_STAT (type 1999, size sizeof(EMC_STAT)) read from the status channel.
// Set only while the status channel is open and held such a record when it
// was opened; may be set while the command channel is missing. A refresh
// that finds anything else leaves it as it was.
extern EMC_STAT* emcStatus GUARDED_BY(linkMutex()) PT_GUARDED_BY(linkMutex());
// Error channel ("emcError"); null while not open. Changed under the error
// lock and the link lock, so either keeps it still: read it under the link
// lock, or under the error lock through errorChannelLocked().
extern NML* emcErrorBuffer GUARDED_BY(linkMutex());
// Serial number of the newest command whose write succeeded; 0 until then.
// Written by the send functions outside the link lock, hence atomic.
extern std::atomic<int> emcCommandSerialNumber;

// Last error, operator text and operator display text taken off the error
// channel by updateError; zero-terminated, zero after the text. Guarded by
// the error lock; the reader may clear them (under it).
extern char error_string[256] GUARDED_BY(errorMutex());
extern char operator_text_string[256] GUARDED_BY(errorMutex());
extern char operator_display_string[256] GUARDED_BY(errorMutex());

enum LINEAR_UNIT_CONVERSION {
  LINEAR_UNITS_CUSTOM = 1,
  LINEAR_UNITS_AUTO,
  LINEAR_UNITS_MM,
  LINEAR_UNITS_INCH,
  LINEAR_UNITS_CM
};
enum ANGULAR_UNIT_CONVERSION {
  ANGULAR_UNITS_CUSTOM = 1,
  ANGULAR_UNITS_AUTO,
  ANGULAR_UNITS_DEG,
  ANGULAR_UNITS_RAD,
  ANGULAR_UNITS_GRAD
};
// Display units chosen by the INI file; 0 (none of the above) until set.
extern LINEAR_UNIT_CONVERSION linearUnitConversion GUARDED_BY(linkMutex());
extern ANGULAR_UNIT_CONVERSION angularUnitConversion GUARDED_BY(linkMutex());

// Jog polarity of an axis 0..8 as the last INI file set it: nonzero keeps the
// sign of jog speeds, 0 (every axis until an INI file is loaded) inverts it.
// -1 for an axis outside 0..8.
int jogPolarity(int axis) EXCLUDES(linkMutex());
int jogPolarityLocked(int axis) REQUIRES(linkMutex());

// The status and error channels for a holder of their own lock alone (see
// emcStatusBuffer, emcErrorBuffer).
RCS_STAT_CHANNEL* statusChannelLocked() REQUIRES(statusMutex());
NML* errorChannelLocked() REQUIRES(errorMutex());

// The 32-bit value of an enumeration field of the status record, whatever
// the controller put there (a value outside the enumeration included).
template <class E>
int enumValue(const E& field) {
  static_assert(sizeof(E) == sizeof(int), "enumerations travel as 32 bits");
  int v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

// Whether command serial number `a` is newer than `b`. Serials run
// 1..INT_MAX and wrap; commands written about the same time are close, so
// `a` is newer when it is ahead of `b` on the shorter way round. Anything is
// newer than 0 (nothing written yet).
bool newerSerial(int a, int b);

// ---------------------------------------------------------------------------
// Channels, status and errors

// Opens whichever of the command and status channels is not open, or whose
// buffer was removed or replaced since it was opened (the old channel is
// retired once the new one is in place; see Locking), with emc_nmlfile as it
// is now. A status channel is kept only when it is valid, its buffer holds
// a whole EMC_STAT (its largest message no smaller) and it holds one; the
// record is then copied into emcStatus.
// 0 both open on their current buffers and served; -1 otherwise.
int emcTaskNmlGet() EXCLUDES(linkMutex(), statusMutex());
// Opens the error channel if it is not open or its buffer was removed or
// replaced. 0 open on its current buffer and served afterwards; -1 not.
int emcErrorNmlGet() EXCLUDES(linkMutex(), errorMutex());
// Connects in two phases, command and status channels first, then the error
// channel; each phase tries at once and after each failed try sleeps
// retry_interval seconds, until retry_time is used up. Channels already open
// on their current buffers are kept. Unless bit 0x40 of emc_debug is set,
// the NML library's diagnostics go nowhere while a phase is trying.
// 0 all three channels open; -1 a phase ran out of time (what was opened
// stays open). One caller connects at a time: a call that arrives while
// another is connecting waits for that attempt and returns its result,
// whatever its own arguments. Never holds the link lock while it sleeps, so
// other threads' commands (E-stop above all) get through meanwhile.
int tryNml(double retry_time, double retry_interval)
    EXCLUDES(linkMutex(), statusMutex(), errorMutex());
// Callers of tryNml now waiting for another caller's attempt.
int tryNmlWaiting();
// Refreshes the status record from the status channel: only a whole
// EMC_STAT replaces it. 0 the record is current; -1 no status record or
// channel, the refresh failed, or the newest message in the buffer is not
// a whole EMC_STAT (the record then keeps the last whole one). A buffer
// removed or replaced under the channel is not looked for here (that is a
// system call): checkStatus says so. A call that has waited for another caller's
// refresh begun after it came takes that refresh's result.
int updateStatus() EXCLUDES(linkMutex(), statusMutex());
// Takes at most one message off the error channel into the text buffer of its
// kind (under the error lock). 0 no new message, or it was stored; -1 no
// error channel, a read failure, or a message of unknown type
// ("unrecognized error N" is then put in error_string).
int updateError() EXCLUDES(linkMutex(), errorMutex());
// As updateError, for a caller that holds the error lock (ErrorLock).
int updateErrorLocked() REQUIRES(errorMutex()) EXCLUDES(linkMutex());
// 1 when a status record is attached (emcStatus set) and the status buffer
// it comes from is still the one in place, else 0.
int checkStatus() EXCLUDES(linkMutex());

// ---------------------------------------------------------------------------
// INI settings and unit conversion

// Loads emc_debug, emc_nmlfile, the jog polarities and the display units from
// an INI file. 0 the file was read; -1 it could not be read: missing, not a
// regular file, or larger than kIniMaxBytes, or `filename` is null (nothing
// changed). A missing or
// unparsable key takes its default; an NML_FILE of more than 254 characters
// leaves emc_nmlfile as it was. The file is read before the link lock is
// taken, so other threads' calls never wait for it.
int iniLoad(const char* filename) EXCLUDES(linkMutex());
// A length in machine units converted to the display unit; u unchanged
// without a status record or without a linear unit setting.
double convertLinearUnits(double u) EXCLUDES(linkMutex());
// u unchanged, whatever the angular setting.
double convertAngularUnits(double u);

// ---------------------------------------------------------------------------
// Send functions: one controller message per call (results: see the top).
// Those sharing a shape are declared from send_table.hh; the rest follow.

#define SEND_NONE(fn, CLASS) int fn() EXCLUDES(linkMutex());
#define SEND_CONST(fn, CLASS, field, value) int fn() EXCLUDES(linkMutex());
#define SEND_VALUE(fn, CLASS, Type, field) int fn(Type field) EXCLUDES(linkMutex());
#define SEND_TEXT(fn, CLASS, field) int fn(const char* field) EXCLUDES(linkMutex());
#define SEND_AXIS(fn, CLASS) int fn(int axis) EXCLUDES(linkMutex());
#define SEND_AXIS_VALUE(fn, CLASS, Type, field) int fn(int axis, Type field) EXCLUDES(linkMutex());
#define SEND_CHECKED_AXIS(fn, CLASS) int fn(int axis) EXCLUDES(linkMutex());
#define SEND_CHECKED_AXIS_VALUE(fn, CLASS, Type, field) \
  int fn(int axis, Type field) EXCLUDES(linkMutex());
#include "link/send_table.hh"

// EMC_TASK_SET_STATE with EMC_TASK_STATE_ESTOP, written as an urgent
// message: a full command queue does not refuse it, and the controller
// reads it before every ordinary command still queued.
int sendEstop() EXCLUDES(linkMutex());
// EMC_SPINDLE_ON with speed |S| (forward) or -|S| (reverse), S being the
// status record's task.activeSettings[2]; 500 when S is 0. Needs the record.
int sendSpindleForward() EXCLUDES(linkMutex());
int sendSpindleReverse() EXCLUDES(linkMutex());
// Scale factors (1.0 = 100 %). Feed and spindle: below 0 sent as 0. Rapid:
// limited to 0..1.
int sendFeedOverride(double override) EXCLUDES(linkMutex());
int sendSpindleOverride(double override) EXCLUDES(linkMutex());
int sendRapidOverride(double override) EXCLUDES(linkMutex());
// EMC_TOOL_SET_OFFSET; the seven-argument form is called by no operation.
int sendToolSetOffset(int toolno, double zoffset, double diameter) EXCLUDES(linkMutex());
int sendToolSetOffset(int toolno, double zoffset, double xoffset, double diameter,
                      double frontangle, double backangle, int orientation) EXCLUDES(linkMutex());
// EMC_TRAJ_PROBE to pos.tran (x, y, z); every other field 0.
int sendProbe(double x, double y, double z) EXCLUDES(linkMutex());
int sendLookBack(int mode, double lookback_vel) EXCLUDES(linkMutex());

// Jogging, axis 0..8. Speeds arrive per minute and are sent per second, with
// the sign inverted where the axis's jog polarity is 0. sendJogStop and
// sendJogCont read the status record (needed): in teleoperation
// (motion.traj.mode 3) they send a teleop vector instead, stop as all zeros,
// continuous jog as speed/60 in the axis's component (x y z a b c for axes
// 0..5; axes 6..8 send all zeros), without polarity.
int sendJogStop(int axis) EXCLUDES(linkMutex());
int sendJogCont(int axis, double speed) EXCLUDES(linkMutex());
int sendJogIncr(int axis, double speed, double incr) EXCLUDES(linkMutex());
int sendJogAbs(int axis, double speed, double pos) EXCLUDES(linkMutex());

// EMC_AXIS_ENABLE when val is nonzero, else EMC_AXIS_DISABLE; any axis.
int sendAxisEnable(int axis, int val) EXCLUDES(linkMutex());
// Axis 0..8; the value truncated toward zero into a 32-bit field. NaN and
// values whose truncation does not fit 32 bits are refused with -1.
int sendAxisDefaultAcc(int axis, double acc) EXCLUDES(linkMutex());
int sendAxisDefaultDec(int axis, double dec) EXCLUDES(linkMutex());
// Axis 0..8; every argument into the field of its name.
int sendAxisHomingParams(int axis, double home, double offset, double home_final_vel,
                         double search_vel, double latch_vel, int use_index, int ignore_limits,
                         int home_signal, int is_shared, int home_absolute_encoder,
                         int home_sequence, int volatile_home, int locking_indexer,
                         int high_level_trigger) EXCLUDES(linkMutex());
// Any axis passed on.
int sendAxisGantryParams(int axis, int enable_gantry, int direction_gantry, double ferror_gantry)
    EXCLUDES(linkMutex());
int sendAxisLoadComp(int axis, const char* file, int type) EXCLUDES(linkMutex());
