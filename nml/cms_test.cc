/*
 * Checks the CMS coder and the field visitor. One shared code() sequence runs a Fields record
 * through an encoder, a decoder and a FieldLog, so the byte layout, the round trip and the
 * visitor's view of each field all follow the same call order. Other tests check four things:
 * decoding writes only a field's own bytes, one failed field stops every later field, text past
 * its zero goes out as zeros, and the library's three text messages code only their text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "nml/field_visitor.hh"
#include "nml/nml.hh"

namespace {

// One member for each update overload; code() visits them in declaration order, and that order
// fixes where each one lies in the coded bytes.
struct Fields {
  bool b;
  unsigned char uc;
  int i;
  unsigned int u;
  double d;
  PM_CARTESIAN p;
  char text[10];
  int ia[3];
  double da[2];
};

void code(CMS& cms, Fields& f) {
  cms.update(f.b);
  cms.update(f.uc);
  cms.update(f.i);
  cms.update(f.u);
  cms.update(f.d);
  cms.update(f.p);
  cms.update(f.text, sizeof f.text);
  cms.update(f.ia, 3);
  cms.update(f.da, 2);
}

// Bytes code() takes, in call order: bool 1, uchar 1, int 4, uint 4, double 8, point 3×8, text 10,
// three ints 12, two doubles 16, 80 in all.
constexpr size_t kCodedSize = 1 + 1 + 4 + 4 + 8 + 24 + 10 + 12 + 16;

TEST(Cms, EveryOverloadRoundTripsBigEndian) {
  Fields in{};
  in.b = true;
  in.uc = 0xfe;
  in.i = -2;
  in.u = UINT_MAX - 1;
  in.d = 1.0;
  in.p = {-0.0, 1e300, -INFINITY};
  std::memcpy(in.text, "0123456789", 10);  // no terminating zero
  in.ia[0] = INT_MIN, in.ia[1] = 0, in.ia[2] = INT_MAX;
  in.da[0] = 2.5, in.da[1] = NAN;

  // Eight spare bytes show that the encoder stops at 80 rather than filling its capacity.
  unsigned char bytes[kCodedSize + 8];
  CMS enc(CMS_ENCODE, bytes, sizeof bytes);
  code(enc, in);
  ASSERT_FALSE(enc.failed());
  ASSERT_EQ(enc.used(), kCodedSize);

  // The first 18 bytes, highest byte first: true as 1, then 0xfe, then -2 as ff ff ff fe, then
  // UINT_MAX-1 also as ff ff ff fe, then the IEEE bits of 1.0, 3ff0000000000000.
  const unsigned char head[] = {1,    0xfe, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff,
                                0xfe, 0x3f, 0xf0, 0,    0,    0,    0,    0,    0};
  EXPECT_EQ(0, std::memcmp(bytes, head, sizeof head));

  Fields out;
  // Filled with 0x5a so that any field the decoder skipped would show.
  std::memset(&out, 0x5a, sizeof out);
  CMS dec(CMS_DECODE, bytes, kCodedSize);
  code(dec, out);
  ASSERT_FALSE(dec.failed());
  EXPECT_EQ(dec.used(), kCodedSize);
  EXPECT_EQ(out.b, in.b);
  EXPECT_EQ(out.uc, in.uc);
  EXPECT_EQ(out.i, in.i);
  EXPECT_EQ(out.u, in.u);
  EXPECT_EQ(out.d, in.d);
  // -0.0 compares equal to 0.0, so the sign bit is checked on its own to show the bits arrive
  // unchanged.
  EXPECT_TRUE(std::signbit(out.p.x) && out.p.x == 0.0);
  EXPECT_EQ(out.p.y, in.p.y);
  EXPECT_EQ(out.p.z, in.p.z);
  EXPECT_EQ(0, std::memcmp(out.text, in.text, 10));
  EXPECT_EQ(0, std::memcmp(out.ia, in.ia, sizeof in.ia));
  EXPECT_EQ(out.da[0], 2.5);
  EXPECT_TRUE(std::isnan(out.da[1]));
}

TEST(Cms, TextAfterItsZeroTravelsAsZeros) {
  // The bytes after the zero are nonzero so that their replacement by zeros is visible.
  char text[8] = {'a', 'b', 0, 'x', 'y', 'z', 'w', 'v'};
  unsigned char bytes[8];
  CMS enc(CMS_ENCODE, bytes, sizeof bytes);
  enc.update(text, 8);
  const unsigned char want[8] = {'a', 'b', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, want, 8));
}

// A decoded field is surrounded by guard bytes that must stay untouched.
struct Guarded {
  unsigned char before[8];
  union {
    char text[12];
    int ints[3];
    double doubles[3];
  } f;
  unsigned char after[8];
};

TEST(Cms, DecodingWritesExactlyTheField) {
  // Every source byte is 0x11 and every guard byte starts as 0xee, so a byte reads 0x11 only if
  // the decoder wrote it.
  std::vector<unsigned char> bytes(64, 0x11);
  struct Case {
    const char* name;
    size_t len;
    void (*decode)(CMS&, Guarded&);
  } cases[] = {
      {"char[5]", 5, [](CMS& c, Guarded& g) { c.update(g.f.text, 5); }},
      {"int[2]", 8, [](CMS& c, Guarded& g) { c.update(g.f.ints, 2); }},
      {"double[1]", 8, [](CMS& c, Guarded& g) { c.update(g.f.doubles, 1); }},
      {"int", 4, [](CMS& c, Guarded& g) { c.update(g.f.ints[0]); }},
  };
  for (const Case& k : cases) {
    Guarded g;
    std::memset(&g, 0xee, sizeof g);
    CMS dec(CMS_DECODE, bytes.data(), bytes.size());
    k.decode(dec, g);
    EXPECT_EQ(dec.used(), k.len) << k.name;
    const auto* raw = reinterpret_cast<const unsigned char*>(&g);
    for (size_t i = 0; i < sizeof g; ++i) {
      // Inside the field means the len bytes starting at the union; each case's len is its element
      // size times its count, e.g. int[2] is 8.
      bool in_field = i >= offsetof(Guarded, f) && i < offsetof(Guarded, f) + k.len;
      EXPECT_EQ(raw[i], in_field ? 0x11 : 0xee) << k.name << " byte " << i;
    }
  }
}

TEST(Cms, AFieldThatDoesNotFitFailsAndLaterFieldsToo) {
  unsigned char bytes[12] = {0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
  // The int takes bytes 0..3 and decodes to 7. The double then needs 8 bytes with only 6 left, so
  // take fails and d keeps 42.0.
  CMS dec(CMS_DECODE, bytes, 10);  // an int, then 6 of a double's 8 bytes
  int i = 0;
  double d = 42.0;
  unsigned char c = 9;
  dec.update(i);
  EXPECT_FALSE(dec.failed());
  dec.update(d);
  EXPECT_TRUE(dec.failed());
  EXPECT_EQ(d, 42.0);
  dec.update(c);  // would fit, but the stream is already out of step
  EXPECT_EQ(c, 9);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(dec.used(), 4u);

  unsigned char out[6];
  std::memset(out, 0xcc, sizeof out);
  // A point needs 24 bytes and only 5 are offered, so it is refused whole and none of the six
  // bytes changes.
  CMS enc(CMS_ENCODE, out, 5);
  PM_CARTESIAN p{1, 2, 3};
  enc.update(p);
  EXPECT_TRUE(enc.failed());
  for (unsigned char b : out) EXPECT_EQ(b, 0xcc);
}

// Records what a coder hands to CMS: texts' lengths, and how many other fields.
class Recorder : public CmsFieldVisitor {
 public:
  std::vector<unsigned int> text_lengths;
  int other_calls = 0;

 private:
  void visit(const CmsField& f) override {
    // A text's count is its length; any other kind only adds to other_calls.
    if (f.kind == CmsField::kChar) text_lengths.push_back(f.count);
    else ++other_calls;
  }
};

// Keeps every field a visitor is handed.
class FieldLog : public CmsFieldVisitor {
 public:
  std::vector<CmsField> fields;

 private:
  void visit(const CmsField& f) override { fields.push_back(f); }
};

// code() runs on a visitor rather than a coder, so the same nine calls yield fields that can be
// matched member by member against Fields.
TEST(CmsFieldVisitor, EachOverloadHandsOverKindPlaceSizeAndCount) {
  Fields f;
  FieldLog log;
  code(log, f);
  struct Want {
    CmsField::Kind kind;
    const void* data;
    size_t element_size;
    unsigned int count;
    bool array;
  } const want[] = {
      {CmsField::kBool, &f.b, 1, 1, false},   {CmsField::kUchar, &f.uc, 1, 1, false},
      {CmsField::kInt, &f.i, 4, 1, false},    {CmsField::kUint, &f.u, 4, 1, false},
      {CmsField::kDouble, &f.d, 8, 1, false}, {CmsField::kCartesian, &f.p, 24, 1, false},
      {CmsField::kChar, f.text, 1, 10, true}, {CmsField::kInt, f.ia, 4, 3, true},
      {CmsField::kDouble, f.da, 8, 2, true},
  };
  ASSERT_EQ(log.fields.size(), std::size(want));
  size_t total = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const CmsField& got = log.fields[i];
    EXPECT_EQ(got.kind, want[i].kind) << "field " << i;
    EXPECT_EQ(got.data, want[i].data) << "field " << i;
    EXPECT_EQ(got.element_size, want[i].element_size) << "field " << i;
    EXPECT_EQ(got.count, want[i].count) << "field " << i;
    EXPECT_EQ(got.array, want[i].array) << "field " << i;
    EXPECT_EQ(got.bytes(), want[i].element_size * want[i].count) << "field " << i;
    total += got.bytes();
  }
  EXPECT_EQ(total, kCodedSize);  // the bytes a real coder would take
  // An array of one is still an array; nothing is coded.
  int one = 0;
  log.update(&one, 1);
  EXPECT_TRUE(log.fields.back().array);
  EXPECT_EQ(log.fields.back().count, 1u);
  EXPECT_EQ(log.used(), 0u);
  EXPECT_FALSE(log.failed());
}

// Each library message hands update() nothing but its 256-byte text. The error message's size of
// 272 is its 16-byte header plus that text.
TEST(Cms, LibraryMessagesCodeOnlyTheirText) {
  NML_ERROR e;
  NML_TEXT t;
  NML_DISPLAY d;
  Recorder r;
  e.update(&r);
  t.update(&r);
  d.update(&r);
  EXPECT_EQ(r.text_lengths, (std::vector<unsigned int>{256, 256, 256}));
  EXPECT_EQ(r.other_calls, 0);
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(t.type, 2);
  EXPECT_EQ(d.type, 3);
  EXPECT_EQ(e.size, 272);
}

}  // namespace
