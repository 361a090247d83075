// The CMS coder: fields in call order, big-endian, no padding.
#include <cstring>

#include "nml/nml.hh"

namespace {

void putBigEndian(unsigned char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

uint64_t getBigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t doubleBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

double bitsDouble(uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

}  // namespace

CMS::CMS(CMS_DIRECTION direction, unsigned char* data, size_t capacity)
    : direction_(direction),
      data_(data),
      capacity_(data ? capacity : 0),
      used_(0),
      failed_(false) {}

CMS::CMS() : direction_(CMS_ENCODE), data_(nullptr), capacity_(0), used_(0), failed_(false) {}

CMS::~CMS() = default;

// Once a field has failed, later fields fail too: decoding past a gap would
// read the wrong bytes into the wrong fields.
unsigned char* CMS::take(size_t n) {
  if (failed_ || n > capacity_ - used_) {
    failed_ = true;
    return nullptr;
  }
  unsigned char* p = data_ + used_;
  used_ += n;
  return p;
}

void CMS::update(bool& x) {
  if (unsigned char* p = take(1)) {
    if (direction_ == CMS_ENCODE) *p = x ? 1 : 0;
    else x = *p != 0;
  }
}

void CMS::update(unsigned char& x) {
  if (unsigned char* p = take(1)) {
    if (direction_ == CMS_ENCODE) *p = x;
    else x = *p;
  }
}

void CMS::update(int& x) {
  if (unsigned char* p = take(4)) {
    if (direction_ == CMS_ENCODE) putBigEndian(p, static_cast<uint32_t>(x), 4);
    else x = static_cast<int>(static_cast<uint32_t>(getBigEndian(p, 4)));
  }
}

void CMS::update(unsigned int& x) {
  if (unsigned char* p = take(4)) {
    if (direction_ == CMS_ENCODE) putBigEndian(p, x, 4);
    else x = static_cast<unsigned int>(getBigEndian(p, 4));
  }
}

void CMS::update(double& x) {
  if (unsigned char* p = take(8)) {
    if (direction_ == CMS_ENCODE) putBigEndian(p, doubleBits(x), 8);
    else x = bitsDouble(getBigEndian(p, 8));
  }
}

void CMS::update(PM_CARTESIAN& x) {
  // All or nothing, so a half-decoded point never appears.
  if (unsigned char* p = take(24)) {
    double* f[3] = {&x.x, &x.y, &x.z};
    for (int i = 0; i < 3; ++i) {
      if (direction_ == CMS_ENCODE) putBigEndian(p + 8 * i, doubleBits(*f[i]), 8);
      else *f[i] = bitsDouble(getBigEndian(p + 8 * i, 8));
    }
  }
}

// Text travels as exactly `length` bytes; on encoding the bytes after the
// terminating zero go out as zeros, so no stale memory crosses processes.
void CMS::update(char* x, unsigned int length) {
  if (unsigned char* p = take(length)) {
    if (direction_ == CMS_ENCODE) {
      size_t n = strnlen(x, length);
      std::memcpy(p, x, n);
      std::memset(p + n, 0, length - n);
    } else {
      std::memcpy(x, p, length);
    }
  }
}

void CMS::update(int* x, unsigned int count) {
  if (unsigned char* p = take(size_t{4} * count)) {
    for (unsigned int i = 0; i < count; ++i, p += 4) {
      if (direction_ == CMS_ENCODE) putBigEndian(p, static_cast<uint32_t>(x[i]), 4);
      else x[i] = static_cast<int>(static_cast<uint32_t>(getBigEndian(p, 4)));
    }
  }
}

void CMS::update(double* x, unsigned int count) {
  if (unsigned char* p = take(size_t{8} * count)) {
    for (unsigned int i = 0; i < count; ++i, p += 8) {
      if (direction_ == CMS_ENCODE) putBigEndian(p, doubleBits(x[i]), 8);
      else x[i] = bitsDouble(getBigEndian(p, 8));
    }
  }
}
