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

// Views prepared together: every step works on rows of `lanes` floats, one
// per view, which the compiler vectorises, and the filter transforms them
// as lanes / 2 complex rows (two views, one as the real part and one as the
// imaginary part, since the ramp's kernel is real).  At most kMaxLanes.
constexpr int kMaxLanes = 32;

// The lanes of a filter whose rows are zero-padded to `size`: as many as
// keep one transform's rows within kTransformBytes, from kMinLanes (two
// complex rows) to kMaxLanes, a power of two.  A thread's buffers hold
// about four such rows of lanes, so rows of 2^20 samples take tens of MiB
// instead of the gigabyte that 32 lanes would; detectors up to 16384
// columns keep 32 lanes.
constexpr std::size_t kTransformBytes = std::size_t{4} << 20;
constexpr int kMinLanes = 4;
int lanes_for(int size);

// Floats in FFTW's allocation: its transforms need the alignment of the
// arrays they were planned on, which every fftwf_malloc gives.
class AlignedFloats {
  public:
    AlignedFloats() = default;
    AlignedFloats(const AlignedFloats &) = delete;
    AlignedFloats &operator=(const AlignedFloats &) = delete;
    ~AlignedFloats();
    // At least `count` floats, keeping the memory from call to call; false
    // when it cannot be had.
    bool reserve(std::size_t count);
    float *data() const { return data_; }

  private:
    float *data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace fdk_prep
