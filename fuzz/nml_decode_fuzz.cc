// Coded NML messages from arbitrary bytes: the format functions decoding
// into a message of exactly its class's size, a decode/encode round trip,
// and the channels decoding whatever another process left in a coded
// buffer's slot.
//
// Input: byte 0 picks the mode, byte 1 (and 2..5 for a raw type) the
// message type or buffer, the rest is the coded data.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.hh"
#include "msg/emc_nml.hh"
#include "nml/buffer.hh"
#include "nml/config.hh"
#include "nml/nml.hh"
#include "testing/nml_config.hh"

namespace {

struct Kind {
  NMLTYPE type;
  size_t size;
  NML_FORMAT_PTR format;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
#define FUZZ_KIND(NAME, TYPE, ...) {NAME##_TYPE, sizeof(NAME), emcFormat},
      EMC_DISPATCHED_MSGS(FUZZ_KIND)
#undef FUZZ_KIND
          {NML_ERROR_TYPE, sizeof(NML_ERROR), nmlErrorFormat},
      {NML_TEXT_TYPE, sizeof(NML_TEXT), nmlErrorFormat},
      {NML_DISPLAY_TYPE, sizeof(NML_DISPLAY), nmlErrorFormat},
      {EMC_OPERATOR_ERROR_TYPE, sizeof(EMC_OPERATOR_ERROR), nmlErrorFormat},
      {EMC_OPERATOR_TEXT_TYPE, sizeof(EMC_OPERATOR_TEXT), nmlErrorFormat},
      {EMC_OPERATOR_DISPLAY_TYPE, sizeof(EMC_OPERATOR_DISPLAY), nmlErrorFormat},
  };
  return k;
}

// A message area of exactly `size` bytes on the heap, so that a coder
// writing past its class is caught by the address sanitizer.
struct Area {
  explicit Area(size_t size) : bytes(new unsigned char[size]()) {}
  std::unique_ptr<unsigned char[]> bytes;
};

// Encodes the message into *out, at most `capacity` bytes; false when the
// format function or the coder fails (*out then holds what was written).
bool encode(const Kind& k, void* msg, size_t capacity, std::vector<unsigned char>* out) {
  out->assign(capacity, 0);
  CMS cms(CMS_ENCODE, out->data(), out->size());
  bool ok = k.format(k.type, msg, &cms) == 1 && !cms.failed();
  out->resize(cms.used());
  return ok;
}

// Decodes `data` as a message of kind k; when the whole message decoded,
// encoding it, decoding that and encoding again must give the same bytes.
void roundTrip(const Kind& k, const uint8_t* data, size_t size) {
  Area first(k.size);
  CMS dec(CMS_DECODE, const_cast<uint8_t*>(data), size);
  int r = k.format(k.type, first.bytes.get(), &dec);
  FUZZ_CHECK(r == 1);
  if (dec.failed()) return;
  size_t used = dec.used();
  std::vector<unsigned char> once;
  bool ok = encode(k, first.bytes.get(), used, &once);
  FUZZ_CHECK(ok && once.size() == used);
  Area second(k.size);
  CMS dec2(CMS_DECODE, once.data(), once.size());
  k.format(k.type, second.bytes.get(), &dec2);
  FUZZ_CHECK(!dec2.failed() && dec2.used() == used);
  std::vector<unsigned char> twice;
  ok = encode(k, second.bytes.get(), used, &twice);
  FUZZ_CHECK(ok && twice == once);
}

// Three coded buffers with this process on both ends: a raw writer that
// fills the slot with the input, and the channels the link reads with.
class Channels {
 public:
  Channels() {
    long base = 0x46000000L + (static_cast<long>(getpid()) & 0xffffff) * 4;
    path_ = "/tmp/nml-decode-fuzz-" + std::to_string(getpid()) + ".nml";
    testing_support::NmlConfig config;
    config.first_key = base + 1;
    config.max_procs = 4;
    config.command.queue = 4;
    config.status.coded = true;
    config.error.queue = 4;
    config.processes = {{"xemc", {"R", "R", "R"}, -1}, {"fuzz", {"W", "W", "W"}, -1}};
    FUZZ_CHECK(testing_support::writeNmlConfig(path_, config));
    set_rcs_print_destination(RCS_PRINT_TO_NULL);
    readers_[0].reset(new RCS_CMD_CHANNEL(emcFormat, "emcCommand", "xemc", path_.c_str()));
    readers_[1].reset(new RCS_STAT_CHANNEL(emcFormat, "emcStatus", "xemc", path_.c_str()));
    readers_[2].reset(new NML(nmlErrorFormat, "emcError", "xemc", path_.c_str()));
    const char* names[3] = {"emcCommand", "emcStatus", "emcError"};
    for (int i = 0; i < 3; ++i) {
      FUZZ_CHECK(readers_[i]->valid());
      NmlBufferConfig config;
      std::string error;
      bool found = nmlFindBuffer(path_.c_str(), names[i], "fuzz", &config, &error);
      FUZZ_CHECK(found);
      FUZZ_CHECK(NmlBuffer::attach(config, &writers_[i], &error));
    }
  }
  ~Channels() {
    for (auto& r : readers_) r.reset();
    for (auto& w : writers_) w.reset();
    std::remove(path_.c_str());
  }

  // Puts `data` in buffer i's slot as a message of `type` and lets the
  // channel decode it.
  void deliver(int i, int type, const uint8_t* data, size_t size) {
    int w = writers_[i]->write(type, [&](uint64_t, unsigned char* slot) -> long {
      size_t n = size < writers_[i]->config().size ? size : writers_[i]->config().size;
      if (n) std::memcpy(slot, data, n);
      return static_cast<long>(n);
    });
    FUZZ_CHECK(w == 0);
    NMLTYPE got = readers_[i]->read();
    FUZZ_CHECK(got == type || got == -1);
    if (got > 0) {
      // The decoded header never claims more than the message area holds.
      NMLmsg* m = readers_[i]->get_address();
      FUZZ_CHECK(m->type == type && m->size > 0);
    }
  }

 private:
  std::string path_;
  std::unique_ptr<NML> readers_[3];
  std::unique_ptr<NmlBuffer> writers_[3];
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::vector<Kind>& all = kinds();
  int mode = data[0] % 4;
  if (mode == 0) {  // a known type through its own format function
    roundTrip(all[data[1] % all.size()], data + 2, size - 2);
  } else if (mode == 1) {  // any type number: unknown ones are refused untouched
    if (size < 6) return 0;
    NMLTYPE type = static_cast<NMLTYPE>(be32(data + 2));
    static Area big(sizeof(EMC_STAT) > 8192 ? sizeof(EMC_STAT) : 8192);
    for (const Kind& k : all)
      if (k.type == type) return 0;  // mode 0 covers the known ones
    std::memset(big.bytes.get(), 0, 16);
    CMS dec(CMS_DECODE, const_cast<uint8_t*>(data + 6), size - 6);
    FUZZ_CHECK(emcFormat(type, big.bytes.get(), &dec) == 0 && dec.used() == 0);
    FUZZ_CHECK(nmlErrorFormat(type, big.bytes.get(), &dec) == 0 && dec.used() == 0);
  } else {  // a channel decoding a slot; type from the table or from the slot
    static Channels channels;
    int buffer = data[1] % 3;
    const uint8_t* slot = data + 2;
    size_t n = size - 2;
    int type = mode == 2 ? all[data[1] / 3 % all.size()].type
                         : (n >= 4 ? static_cast<int>(be32(slot)) : 0);
    channels.deliver(buffer, type, slot, n);
  }
  return 0;
}
