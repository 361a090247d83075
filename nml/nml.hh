// Our stand-in for the controller platform's NML library: message headers,
// the CMS field coder, channels over inter-process buffers, and the few
// helpers the controller link uses (esleep, print destinations).
//
// Buffers live in shared memory and are described by an NML configuration
// file (format in README.md). The same classes serve both ends: the service
// writes commands and peeks status, the controller (or its simulator) reads
// commands and writes status and errors, each in its own process.
//
// A buffer may name at most one server process in the file (the controller,
// which owns its buffers). Then only the server's channel creates the
// buffer; another process's channel is valid only when the buffer exists
// and its server is attached and alive at construction, and its writes fail
// while the server is gone, so nothing waits for a controller that is down.
// A server attaching where none is alive (a restarted controller) never
// sees what others wrote before; what the previous server wrote stays. A
// buffer without a server: the first channel to open it creates it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int NMLTYPE;

// ---------------------------------------------------------------------------
// Message headers. Their layout is part of every controller message's layout
// (offsets checked in nml.cc). The user-declared constructors matter: they
// make the bases non-POD for layout, so a derived class's first small field
// reuses the tail padding of its base (e.g. a command's first int at 20).

struct NMLmsg {
  NMLmsg(NMLTYPE t, long s) : type(t), size(s) {}
  NMLTYPE type;  // message type number
  long size;     // size of the whole message in bytes
};

struct RCS_CMD_MSG : NMLmsg {
  RCS_CMD_MSG(NMLTYPE t, long s) : NMLmsg(t, s) {}
  int serial_number;  // set by RCS_CMD_CHANNEL::write
};

struct RCS_STAT_MSG : NMLmsg {
  RCS_STAT_MSG(NMLTYPE t, long s) : NMLmsg(t, s) {}
  NMLTYPE command_type;    // command the controller is working on
  int echo_serial_number;  // that command's serial number
  int status;              // an RCS_STATUS value
  int state;
  int line;
  int source_line;
  char source_file[64];
};

// ---------------------------------------------------------------------------
// The coder. One object either encodes fields into a byte area or decodes them
// out of it, one call per field, in call order; the encoded form is
// big-endian whatever the host. The overloads are virtual so that tests can
// record the calls a message's coder makes.

struct PM_CARTESIAN {
  double x, y, z;
};

enum CMS_DIRECTION { CMS_ENCODE, CMS_DECODE };

class CMS {
 public:
  // Codes into (encode) or out of (decode) data[0..capacity). A field that
  // does not fit marks the coder failed and is neither written nor read.
  CMS(CMS_DIRECTION direction, unsigned char* data, size_t capacity);
  virtual ~CMS();

  virtual void update(bool& x);
  virtual void update(unsigned char& x);
  virtual void update(int& x);
  virtual void update(unsigned int& x);
  virtual void update(double& x);
  virtual void update(PM_CARTESIAN& x);
  virtual void update(char* x, unsigned int length);
  virtual void update(int* x, unsigned int count);
  virtual void update(double* x, unsigned int count);

  CMS_DIRECTION direction() const { return direction_; }
  size_t used() const { return used_; }    // bytes coded so far
  bool failed() const { return failed_; }  // a field did not fit

 protected:
  CMS();  // a coder with no byte area, for recording subclasses

 private:
  unsigned char* take(size_t n);  // next n bytes, or null (and failed)

  CMS_DIRECTION direction_;
  unsigned char* data_;
  size_t capacity_;
  size_t used_;
  bool failed_;
};

// A format function codes the message of type `type` at `buffer` through
// `cms`: returns 1 when it knows the type (and coded it), 0 otherwise.
typedef int (*NML_FORMAT_PTR)(NMLTYPE type, void* buffer, CMS* cms);

// ---------------------------------------------------------------------------
// Channels. A constructor never throws and always yields an object; check
// valid(). Several threads may write on one channel at once; reading,
// peeking and the message area are for one thread at a time (the caller
// serialises). Different channels and processes may use a buffer at once.

class NmlBuffer;  // the shared-memory buffer behind a channel (nml/buffer.hh)

class NML {
 public:
  // Opens `buffer` for `process` as the configuration `file` describes.
  // The last two arguments are kept for the platform's signature; unused
  // (the file says which process serves a buffer).
  NML(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file,
      int set_to_server = 0, int set_to_master = 0);
  virtual ~NML();
  NML(const NML&) = delete;
  NML& operator=(const NML&) = delete;

  // Nonzero when the channel is usable. Fixed at construction: a channel
  // stays valid when a buffer's server goes away later.
  int valid();
  // Type of the newest (single-slot buffer) or oldest (queue) message,
  // copied into the message area; 0 when nothing arrived since this channel
  // last looked; -1 on error (among them: the buffer's lock held by another
  // process for longer than NmlBuffer::kLockWaitMs, a corrupt buffer, a
  // message that cannot be decoded or whose header disagrees with its
  // slot). peek leaves a queued message in the queue. Urgent messages
  // (write_urgent) come before ordinary ones.
  NMLTYPE peek();
  // As peek, and removes the message from a queue.
  NMLTYPE read();
  // Writes the message (msg->size bytes, or its coded form). 0 when written,
  // -1 when not (channel not valid, no write access, message too large or
  // not codable, queue full: a full queue never overwrites, the buffer's
  // lock was held by another process for longer than NmlBuffer::kLockWaitMs,
  // the buffer's state is corrupt, or the buffer's server is gone and this
  // is not the server).
  int write(NMLmsg& msg);
  int write(NMLmsg* msg);
  // As write, for a message that must not wait behind others (an E-stop).
  // On a queue it goes into slots that ordinary writes never take, and
  // every reader takes urgent messages before ordinary ones, oldest urgent
  // first. When the urgent slots are full too, the oldest unread urgent
  // message is replaced by this one (a newer E-stop supersedes an older),
  // so a full queue does not refuse it. On a single-slot buffer it is an
  // ordinary write. 0 when written; -1 for the reasons of write except a
  // full queue.
  int write_urgent(NMLmsg& msg);
  int write_urgent(NMLmsg* msg);
  // The channel's message area, fixed for the channel's life; at least as
  // large as the buffer's size.
  NMLmsg* get_address();

  // Nonzero when the segment this channel is attached to is no longer the
  // buffer's: its file was removed, or another segment was created at its
  // path (a restarted controller whose start-up removed the old one). Such
  // a channel never sees the new segment's messages: open a new one. 0
  // while it is the buffer's, and for a channel that is not valid. One
  // stat() call: for a connection check, not for every message.
  int replaced();
  // On a buffer with a server, for a channel that is not the server:
  // nonzero while the server is attached and alive, 0 once it has gone
  // (closed its channels or died). Any other valid channel: nonzero. 0 when
  // not valid. One fcntl() call asks the kernel.
  int server_alive();
  // The buffer's largest message in bytes (its configured size); 0 when
  // not valid.
  size_t max_message_size();

  // For simulating a stuck peer, in tests and the simulator (a controller
  // stopped while it holds a buffer's lock): takes the buffer's lock as any
  // call would and keeps it until release_held_lock() on the same thread,
  // so that every other channel's calls on the buffer fail meanwhile. Make
  // no other call on the buffer from that thread until then. 0 when held,
  // -1 when not valid or the lock could not be had.
  int hold_lock();
  // Lets go of that hold: 0. -1, leaving the lock alone, when this process
  // holds none on the channel: not valid, never held, already let go, or
  // held by the process this one was forked from (it still holds it).
  int release_held_lock();

  // Makes this channel's calls (and its deletion) wait at most
  // `milliseconds`, from 0 up to NmlBuffer::kLockWaitMs, for a lock another
  // process holds: for a program that must get back to other work sooner,
  // as the simulator serving its control socket. 0 when set, -1 when not
  // valid or out of range. Set it before other threads use the channel.
  int set_lock_wait(long milliseconds);

  // Which header the channel codes around the format function in coded
  // buffers: NMLmsg's, a command's or a status message's.
  enum HeaderKind { PLAIN_HEADER, COMMAND_HEADER, STATUS_HEADER };

 protected:
  NML(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file,
      HeaderKind header);
  // Writes and stores the buffer's number for this message in *serial.
  int write_numbered(NMLmsg& msg, int* serial, bool urgent = false);
  int* serial_field(NMLmsg& msg) const;  // a command's serial number, or null

 private:
  void open(const char* buffer, const char* process, const char* file);
  NMLTYPE look(bool consume);

  NML_FORMAT_PTR format_;
  HeaderKind header_;
  NmlBuffer* buffer_;  // null when not valid
  unsigned char* area_;
  uint64_t last_seen_;  // number of the last message this channel looked at
};

class RCS_CMD_CHANNEL : public NML {
 public:
  RCS_CMD_CHANNEL(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file,
                  int set_to_server = 0);
  // As NML::write; on success msg.serial_number holds the number the buffer
  // gave the message (increasing per buffer).
  int write(RCS_CMD_MSG& msg);
  int write(RCS_CMD_MSG* msg);
  // As NML::write_urgent, numbered as write.
  int write_urgent(RCS_CMD_MSG& msg);
  int write_urgent(RCS_CMD_MSG* msg);
  RCS_CMD_MSG* get_address();
};

class RCS_STAT_CHANNEL : public NML {
 public:
  RCS_STAT_CHANNEL(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file,
                   int set_to_server = 0);
  int write(RCS_STAT_MSG& msg);
  int write(RCS_STAT_MSG* msg);
  RCS_STAT_MSG* get_address();
};

// ---------------------------------------------------------------------------
// The library's own operator-interface messages (types 1 to 3) on an error
// buffer: header, then a 256-character text. The controller's own operator
// messages (11 to 13) belong to the message set, which also provides
// nmlErrorFormat, the error buffer's format function for all six types.

enum { NML_ERROR_TYPE = 1, NML_TEXT_TYPE = 2, NML_DISPLAY_TYPE = 3 };

struct NML_ERROR : NMLmsg {
  NML_ERROR() : NMLmsg(NML_ERROR_TYPE, sizeof(NML_ERROR)) {}
  void update(CMS* cms);
  char error[256];
};
struct NML_TEXT : NMLmsg {
  NML_TEXT() : NMLmsg(NML_TEXT_TYPE, sizeof(NML_TEXT)) {}
  void update(CMS* cms);
  char text[256];
};
struct NML_DISPLAY : NMLmsg {
  NML_DISPLAY() : NMLmsg(NML_DISPLAY_TYPE, sizeof(NML_DISPLAY)) {}
  void update(CMS* cms);
  char display[256];
};

// ---------------------------------------------------------------------------
// Helpers.

// Sleeps for `seconds` (nothing for 0 or less). Defined alone in esleep.cc so
// that a test can link its own clock in its place: a test executable that
// defines `void esleep(double)` itself gets that one, and the library's
// esleep.o is never pulled in (nml/esleep_test.cc does this).
void esleep(double seconds);

enum RCS_PRINT_DESTINATION_TYPE {
  RCS_PRINT_TO_STDOUT = 0,
  RCS_PRINT_TO_STDERR = 1,
  RCS_PRINT_TO_NULL = 2,
};
// Where the library's own diagnostics go from now on (process-wide).
void set_rcs_print_destination(RCS_PRINT_DESTINATION_TYPE destination);
RCS_PRINT_DESTINATION_TYPE get_rcs_print_destination();
// The library's diagnostics printer: printf-style, to the current destination.
int rcs_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
