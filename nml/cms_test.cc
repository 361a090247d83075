#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "nml/nml.hh"

namespace {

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

  unsigned char bytes[kCodedSize + 8];
  CMS enc(CMS_ENCODE, bytes, sizeof bytes);
  code(enc, in);
  ASSERT_FALSE(enc.failed());
  ASSERT_EQ(enc.used(), kCodedSize);

  const unsigned char head[] = {1, 0xfe, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xfe,
                                0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, head, sizeof head));

  Fields out;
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
  EXPECT_TRUE(std::signbit(out.p.x) && out.p.x == 0.0);
  EXPECT_EQ(out.p.y, in.p.y);
  EXPECT_EQ(out.p.z, in.p.z);
  EXPECT_EQ(0, std::memcmp(out.text, in.text, 10));
  EXPECT_EQ(0, std::memcmp(out.ia, in.ia, sizeof in.ia));
  EXPECT_EQ(out.da[0], 2.5);
  EXPECT_TRUE(std::isnan(out.da[1]));
}

TEST(Cms, TextAfterItsZeroTravelsAsZeros) {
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
      bool in_field = i >= offsetof(Guarded, f) && i < offsetof(Guarded, f) + k.len;
      EXPECT_EQ(raw[i], in_field ? 0x11 : 0xee) << k.name << " byte " << i;
    }
  }
}

TEST(Cms, AFieldThatDoesNotFitFailsAndLaterFieldsToo) {
  unsigned char bytes[12] = {0, 0, 0, 7, 1, 2, 3, 4, 5, 6, 7, 8};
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
  CMS enc(CMS_ENCODE, out, 5);
  PM_CARTESIAN p{1, 2, 3};
  enc.update(p);
  EXPECT_TRUE(enc.failed());
  for (unsigned char b : out) EXPECT_EQ(b, 0xcc);
}

// Records what a coder hands to CMS, through the coder-less constructor.
class Recorder : public CMS {
 public:
  std::vector<unsigned int> text_lengths;
  int other_calls = 0;
  void update(bool&) override { ++other_calls; }
  void update(unsigned char&) override { ++other_calls; }
  void update(int&) override { ++other_calls; }
  void update(unsigned int&) override { ++other_calls; }
  void update(double&) override { ++other_calls; }
  void update(PM_CARTESIAN&) override { ++other_calls; }
  void update(char*, unsigned int length) override { text_lengths.push_back(length); }
  void update(int*, unsigned int) override { ++other_calls; }
  void update(double*, unsigned int) override { ++other_calls; }
};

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
