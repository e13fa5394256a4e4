// Memory shared by the preparation's steps: rows of lanes, and the
// aligned buffers that hold them.
#pragma once

#include <cstddef>

// The loops over lanes compiled for AVX2 as well as the baseline, one
// chosen when the object is loaded: the same operations in the same order
// (no contraction), so the same bits, on vectors twice as wide.
#if defined(__x86_64__) && defined(__GNUC__)
#define FDK_PREP_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define FDK_PREP_WIDE_VECTORS
#endif

namespace fdk_prep {

// Views prepared together: every step works on rows of this many floats,
// one per view, which the compiler vectorises, and the filter transforms
// them as kLanes / 2 complex rows (two views, one as the real part and one
// as the imaginary part, since the ramp's kernel is real).
constexpr int kLanes = 32;

// Floats in FFTW's allocation: its transforms need the alignment of the
// arrays they were planned on, which every fftwf_malloc gives.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  ~AlignedFloats();
  // At least `count` floats, keeping the memory from call to call; false
  // when it cannot be had.
  bool reserve(std::size_t count);
  float* data() const { return data_; }

 private:
  float* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace fdk_prep
