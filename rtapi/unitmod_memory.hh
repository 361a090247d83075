// Layout of the real-time shared-memory block (RTAPI key 600, 32072 bytes,
// module "getpinmod"): two sample rings, X and Y machine positions, that the
// real-time component fills while the recording flag is 1, and the service
// drains. Both sides map the same bytes, so the layout is a binary format:
// host byte order, natural alignment, offsets checked below.
//
// Ring protocol (no lock; the two sides are different processes):
// - the producer stores sample k of X in scopecom[0] and of Y in scopecom[1]
//   at the same index, advances scopecom[0].writeindex and only then
//   scopecom[1].writeindex (modulo kScopeRingSize), and never lets a write
//   index catch up with the consumer's read index (it drops the sample);
// - the consumer takes the samples from readindex up to, not including,
//   scopecom[1].writeindex, and advances both read indices in step.
// The ring is empty when the two indices are equal.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kScopeRingSize = 2000;
constexpr int kUnitmodKey = 600;
constexpr int kUnitmodSize = 32072;
constexpr const char* kUnitmodModuleName = "getpinmod";

struct SCOPEMEMORY {
  int16_t hal_datatype;  // producer's own; the service leaves it alone
  int64_t haloffset;     // producer's own
  int16_t typeflag;      // producer's own
  int16_t readflag;      // producer's own
  int32_t readindex;     // written by the consumer only, 0 to 1999
  int32_t writeindex;    // written by the producer only, 0 to 1999
  union {
    int64_t tmpi_data[kScopeRingSize];
    double tmpd_data[kScopeRingSize];  // the samples as the service reads them
  } data;
};

struct UNITMOD_MOMERY {
  SCOPEMEMORY scopecom[2];  // [0] X, [1] Y
  int32_t scopereadFlag;    // 1 while a recording is wanted; set by the service
};

static_assert(offsetof(SCOPEMEMORY, haloffset) == 8, "haloffset");
static_assert(offsetof(SCOPEMEMORY, typeflag) == 16, "typeflag");
static_assert(offsetof(SCOPEMEMORY, readflag) == 18, "readflag");
static_assert(offsetof(SCOPEMEMORY, readindex) == 20, "readindex");
static_assert(offsetof(SCOPEMEMORY, writeindex) == 24, "writeindex");
static_assert(offsetof(SCOPEMEMORY, data) == 32, "data");
static_assert(sizeof(SCOPEMEMORY) == 16032, "SCOPEMEMORY size");
static_assert(offsetof(UNITMOD_MOMERY, scopecom) + sizeof(SCOPEMEMORY) == 16032, "second channel");
static_assert(offsetof(UNITMOD_MOMERY, scopereadFlag) == 32064, "scopereadFlag");
static_assert(sizeof(UNITMOD_MOMERY) == kUnitmodSize, "UNITMOD_MOMERY size");
