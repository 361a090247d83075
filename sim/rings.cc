#include "sim/rings.hh"

#include <cmath>

namespace {

int32_t loadIndex(const int32_t* p) {
  int32_t v = __atomic_load_n(p, __ATOMIC_ACQUIRE);
  return v >= 0 && v < kScopeRingSize ? v : 0;
}

}  // namespace

SampleWrite writeCircleSample(UNITMOD_MOMERY* block, const CircleParams& circle, double t) {
  if (__atomic_load_n(&block->scopereadFlag, __ATOMIC_ACQUIRE) != 1)
    return SampleWrite::kNotRecording;
  SCOPEMEMORY& x = block->scopecom[0];
  SCOPEMEMORY& y = block->scopecom[1];
  // The consumer reads at the Y ring's write index and advances both read
  // indices in step; stay one slot short of either so "full" never looks
  // like "empty".
  int32_t w = loadIndex(&y.writeindex);
  int32_t next = (w + 1) % kScopeRingSize;
  if (next == loadIndex(&x.readindex) || next == loadIndex(&y.readindex))
    return SampleWrite::kRingFull;
  double angle = 2.0 * M_PI * circle.rate_hz * t;
  x.data.tmpd_data[w] = circle.center_x + circle.radius * std::cos(angle);
  y.data.tmpd_data[w] = circle.center_y + circle.radius * std::sin(angle);
  // Publish the samples before the index that makes them visible; the Y
  // ring's index last, since that is the one the consumer watches.
  __atomic_store_n(&x.writeindex, next, __ATOMIC_RELEASE);
  __atomic_store_n(&y.writeindex, next, __ATOMIC_RELEASE);
  return SampleWrite::kStored;
}
