/*
 * Chooses how many lanes a padded filter row gets, and grows FFTW-allocated float buffers without
 * keeping their old contents.
 */
#include "lanes.h"

#include <fftw3.h>

namespace fdk_prep {

AlignedFloats::~AlignedFloats() { fftwf_free(data_); }

int lanes_for(int size) {
    int lanes = kMaxLanes;
    // Size 65536: 32 lanes need 8 MiB, over 4 MiB, so it halves to 16 lanes (4 MiB), which fit.
    while (lanes > kMinLanes &&
           static_cast<std::size_t>(lanes) * size * sizeof(float) > kTransformBytes)
        lanes /= 2;
    return lanes;
}

bool AlignedFloats::reserve(std::size_t count) {
    if (count <= capacity_) return true;
    float *grown = static_cast<float *>(fftwf_malloc(count * sizeof(float)));
    if (grown == nullptr) return false;
    fftwf_free(data_);
    data_ = grown;
    capacity_ = count;
    return true;
}

}  // namespace fdk_prep
