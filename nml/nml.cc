// Channels over shared-memory buffers, and the library's own messages.
#include "nml/nml.hh"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nml/buffer.hh"
#include "nml/config.hh"
#include "nml/field_visitor.hh"

static_assert(offsetof(NMLmsg, type) == 0 && offsetof(NMLmsg, size) == 8, "NMLmsg layout");
static_assert(sizeof(NMLmsg) == 16, "NMLmsg size");
static_assert(offsetof(RCS_CMD_MSG, serial_number) == 16 && sizeof(RCS_CMD_MSG) == 24,
              "RCS_CMD_MSG layout");
static_assert(offsetof(RCS_STAT_MSG, command_type) == 16 &&
                  offsetof(RCS_STAT_MSG, echo_serial_number) == 20 &&
                  offsetof(RCS_STAT_MSG, status) == 24 && offsetof(RCS_STAT_MSG, state) == 28 &&
                  offsetof(RCS_STAT_MSG, line) == 32 && offsetof(RCS_STAT_MSG, source_line) == 36 &&
                  offsetof(RCS_STAT_MSG, source_file) == 40,
              "RCS_STAT_MSG layout");
static_assert(sizeof(RCS_STAT_MSG) == 104, "RCS_STAT_MSG size");
static_assert(sizeof(PM_CARTESIAN) == 24, "PM_CARTESIAN size");
static_assert(offsetof(NML_ERROR, error) == 16 && sizeof(NML_ERROR) == 272, "NML_ERROR layout");
static_assert(offsetof(NML_TEXT, text) == 16 && sizeof(NML_TEXT) == 272, "NML_TEXT layout");
static_assert(offsetof(NML_DISPLAY, display) == 16 && sizeof(NML_DISPLAY) == 272,
              "NML_DISPLAY layout");

void NML_ERROR::update(CMS* cms) { cms->update(error, sizeof error); }
void NML_TEXT::update(CMS* cms) { cms->update(text, sizeof text); }
void NML_DISPLAY::update(CMS* cms) { cms->update(display, sizeof display); }

namespace {

constexpr std::align_val_t kAreaAlign{16};

// The message area holds the largest message of the buffer, and at least a
// status header so a header decode never runs past it.
size_t areaSize(size_t buffer_size) {
  size_t n = buffer_size < sizeof(RCS_STAT_MSG) ? sizeof(RCS_STAT_MSG) : buffer_size;
  return (n + 15) & ~size_t{15};
}

size_t headerSize(NML::HeaderKind kind) {
  switch (kind) {
    case NML::COMMAND_HEADER: return sizeof(RCS_CMD_MSG);
    case NML::STATUS_HEADER: return sizeof(RCS_STAT_MSG);
    case NML::PLAIN_HEADER: break;
  }
  return sizeof(NMLmsg);
}

// Codes the header fields the channel carries around the format function.
// `serial_at`, when given, receives where a command's serial number is coded.
void codeHeader(CMS& cms, NMLmsg& m, NML::HeaderKind kind, size_t* serial_at = nullptr) {
  cms.update(m.type);
  int size = static_cast<int>(m.size);
  cms.update(size);
  if (cms.direction() == CMS_DECODE) m.size = size;
  if (kind == NML::COMMAND_HEADER) {
    if (serial_at) *serial_at = cms.used();
    cms.update(static_cast<RCS_CMD_MSG&>(m).serial_number);
  } else if (kind == NML::STATUS_HEADER) {
    auto& s = static_cast<RCS_STAT_MSG&>(m);
    cms.update(s.command_type);
    cms.update(s.echo_serial_number);
    cms.update(s.status);
    cms.update(s.state);
    cms.update(s.line);
    cms.update(s.source_line);
    cms.update(s.source_file, sizeof s.source_file);
  }
}

// Measures how far past `base` a format function's fields reach, without
// touching them: the format function decodes into the class of the type it
// is given, whatever size the message's header claims.
class ExtentProbe : public CmsFieldVisitor {
 public:
  explicit ExtentProbe(const void* base) : base_(reinterpret_cast<uintptr_t>(base)) {}
  size_t extent() const { return end_ - base_; }
  bool below() const { return below_; }

 private:
  void visit(const CmsField& field) override {
    uintptr_t a = reinterpret_cast<uintptr_t>(field.data);
    if (a < base_) below_ = true;
    else if (a + field.bytes() > end_) end_ = a + field.bytes();
  }
  uintptr_t base_;
  uintptr_t end_ = base_;
  bool below_ = false;
};

// True when every field the format function codes for `type` lies inside
// area[0..size).
bool fieldsFit(NML_FORMAT_PTR format, NMLTYPE type, unsigned char* area, size_t size) {
  ExtentProbe probe(area);
  return format(type, area, &probe) == 1 && !probe.below() && probe.extent() <= size;
}

// The buffer's numbers are 64-bit; a serial number stays positive.
int serialOf(uint64_t number) { return static_cast<int>((number - 1) % INT_MAX) + 1; }

}  // namespace

NML::NML(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file, int, int)
    : NML(format, buffer, process, file, PLAIN_HEADER) {}

NML::NML(NML_FORMAT_PTR format, const char* buffer, const char* process, const char* file,
         HeaderKind header)
    : format_(format), header_(header), buffer_(nullptr), area_(nullptr), last_seen_(0) {
  try {
    open(buffer, process, file);
  } catch (...) {  // out of memory while reading the file: not valid
    delete buffer_;
    buffer_ = nullptr;
    rcs_print("nml: buffer %s: out of memory\n", buffer);
  }
}

void NML::open(const char* buffer, const char* process, const char* file) {
  NmlBufferConfig config;
  std::string error;
  if (!nmlFindBuffer(file, buffer, process, &config, &error)) {
    rcs_print("nml: %s\n", error.c_str());
    return;
  }
  if (config.coded && !format_) {
    rcs_print("nml: buffer %s is coded but the channel has no format function\n", buffer);
    return;
  }
  area_ =
      static_cast<unsigned char*>(::operator new(areaSize(config.size), kAreaAlign, std::nothrow));
  if (!area_) {
    rcs_print("nml: buffer %s: out of memory\n", buffer);
    return;
  }
  std::memset(area_, 0, areaSize(config.size));
  std::unique_ptr<NmlBuffer> attached;
  if (NmlBuffer::attach(config, &attached, &error)) buffer_ = attached.release();
  else rcs_print("nml: %s\n", error.c_str());
}

NML::~NML() {
  delete buffer_;
  ::operator delete(area_, kAreaAlign);
}

int NML::valid() { return buffer_ != nullptr; }

NMLmsg* NML::get_address() { return buffer_ ? reinterpret_cast<NMLmsg*>(area_) : nullptr; }

NMLTYPE NML::peek() { return look(false); }

NMLTYPE NML::read() { return look(true); }

NMLTYPE NML::look(bool consume) {
  if (!buffer_ || !buffer_->config().can_read) return -1;
  const NmlBufferConfig& c = buffer_->config();
  size_t area = areaSize(c.size);
  return buffer_->look(consume, &last_seen_,
                       [&](int type, const unsigned char* data, size_t length) {
    if (!c.coded) {
      // The message's own header must agree with its slot: a shorter or
      // differing one is torn or forged, and the reader would trust it.
      // The slot is a peer's to rewrite meanwhile: the header checked is
      // the one the reader gets.
      NMLTYPE own_type;
      long own_size;
      if (length < sizeof(NMLmsg)) return -1;
      std::memcpy(&own_type, data + offsetof(NMLmsg, type), sizeof own_type);
      std::memcpy(&own_size, data + offsetof(NMLmsg, size), sizeof own_size);
      if (own_type != type || own_size != static_cast<long>(length)) return -1;
      std::memset(area_, 0, area);
      std::memcpy(area_, data, length);
      std::memcpy(area_ + offsetof(NMLmsg, type), &own_type, sizeof own_type);
      std::memcpy(area_ + offsetof(NMLmsg, size), &own_size, sizeof own_size);
      return type;
    }
    std::memset(area_, 0, area);
    // The format function only reads the slot; fields it does not code
    // read as zero.
    auto* msg = reinterpret_cast<NMLmsg*>(area_);
    CMS cms(CMS_DECODE, const_cast<unsigned char*>(data), length);
    codeHeader(cms, *msg, header_);
    if (cms.failed() || msg->type != type || msg->size < static_cast<long>(headerSize(header_)) ||
        static_cast<size_t>(msg->size) > area || !fieldsFit(format_, type, area_, area) ||
        format_(type, area_, &cms) != 1 || cms.failed()) {
      rcs_print("nml: buffer %s: cannot decode a message of type %d\n", c.name.c_str(), type);
      return -1;
    }
    return type;
  });
}

int* NML::serial_field(NMLmsg& msg) const {
  return header_ == COMMAND_HEADER && msg.size >= static_cast<long>(sizeof(RCS_CMD_MSG))
             ? &static_cast<RCS_CMD_MSG&>(msg).serial_number
             : nullptr;
}

int NML::write(NMLmsg& msg) { return write_numbered(msg, serial_field(msg)); }

int NML::write(NMLmsg* msg) { return msg ? write(*msg) : -1; }

int NML::write_urgent(NMLmsg& msg) { return write_numbered(msg, serial_field(msg), true); }

int NML::write_urgent(NMLmsg* msg) { return msg ? write_urgent(*msg) : -1; }

int NML::replaced() { return buffer_ && buffer_->replaced() ? 1 : 0; }

int NML::server_alive() { return buffer_ && buffer_->serverAlive() ? 1 : 0; }

size_t NML::max_message_size() { return buffer_ ? buffer_->config().size : 0; }

int NML::hold_lock() { return buffer_ && buffer_->holdLock() ? 0 : -1; }

int NML::release_held_lock() { return buffer_ && buffer_->releaseLock() ? 0 : -1; }

int NML::set_lock_wait(long milliseconds) {
  return buffer_ && buffer_->setLockWaitMs(milliseconds) ? 0 : -1;
}

int NML::write_numbered(NMLmsg& msg, int* serial, bool urgent) {
  if (!buffer_ || !buffer_->config().can_write) return -1;
  const NmlBufferConfig& c = buffer_->config();
  // A message larger than the buffer would not fit a reader's message area.
  if (msg.size < static_cast<long>(headerSize(header_)) || static_cast<size_t>(msg.size) > c.size)
    return -1;
  const int old_serial = serial ? *serial : 0;
  if (!c.coded) {
    int r = buffer_->write(
        msg.type,
        [&](uint64_t number, unsigned char* slot) -> long {
          if (serial) *serial = serialOf(number);
          std::memcpy(slot, &msg, static_cast<size_t>(msg.size));
          return msg.size;
        },
        urgent);
    if (r != 0 && serial) *serial = old_serial;
    return r;
  }
  // Encoded before the buffer is locked, so that the lock is held only for
  // the copy; the number, known only under the lock, is patched in then.
  thread_local std::vector<unsigned char> coded;
  if (coded.size() < c.size) coded.resize(c.size);
  if (serial) *serial = 0;
  CMS cms(CMS_ENCODE, coded.data(), c.size);
  size_t serial_at = 0;
  codeHeader(cms, msg, header_, &serial_at);
  if (format_(msg.type, &msg, &cms) != 1 || cms.failed()) {
    if (serial) *serial = old_serial;
    return -1;
  }
  const size_t length = cms.used();
  int r = buffer_->write(
      msg.type,
      [&](uint64_t number, unsigned char* slot) -> long {
        std::memcpy(slot, coded.data(), length);
        if (serial) {
          *serial = serialOf(number);
          CMS patch(CMS_ENCODE, slot + serial_at, length - serial_at);
          patch.update(*serial);
        }
        return static_cast<long>(length);
      },
      urgent);
  if (r != 0 && serial) *serial = old_serial;
  return r;
}

RCS_CMD_CHANNEL::RCS_CMD_CHANNEL(NML_FORMAT_PTR format, const char* buffer, const char* process,
                                 const char* file, int)
    : NML(format, buffer, process, file, COMMAND_HEADER) {}

int RCS_CMD_CHANNEL::write(RCS_CMD_MSG& msg) { return write_numbered(msg, &msg.serial_number); }
int RCS_CMD_CHANNEL::write(RCS_CMD_MSG* msg) { return msg ? write(*msg) : -1; }
int RCS_CMD_CHANNEL::write_urgent(RCS_CMD_MSG& msg) {
  return write_numbered(msg, &msg.serial_number, true);
}
int RCS_CMD_CHANNEL::write_urgent(RCS_CMD_MSG* msg) { return msg ? write_urgent(*msg) : -1; }
RCS_CMD_MSG* RCS_CMD_CHANNEL::get_address() {
  return static_cast<RCS_CMD_MSG*>(NML::get_address());
}

RCS_STAT_CHANNEL::RCS_STAT_CHANNEL(NML_FORMAT_PTR format, const char* buffer, const char* process,
                                   const char* file, int)
    : NML(format, buffer, process, file, STATUS_HEADER) {}

int RCS_STAT_CHANNEL::write(RCS_STAT_MSG& msg) { return NML::write(msg); }
int RCS_STAT_CHANNEL::write(RCS_STAT_MSG* msg) { return msg ? write(*msg) : -1; }
RCS_STAT_MSG* RCS_STAT_CHANNEL::get_address() {
  return static_cast<RCS_STAT_MSG*>(NML::get_address());
}
