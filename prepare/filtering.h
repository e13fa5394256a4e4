// The ramp filter along the columns of kLanes views at once.
#pragma once

#include <fftw3.h>

#include "lanes.h"

struct fdk_prep_filter {
  int n_u = 0;
  int size = 0;
  fdk_prep::AlignedFloats response;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;
};

namespace fdk_prep {

// Filters `spectrum[k * kLanes + lane]`, k < size, in place: the columns
// k < n_u hold the weighted samples, the others zero.  Every call runs
// the same plan on the same number of rows, so a view's result depends
// neither on its lane nor on the other lanes.
void filter_lanes(const fdk_prep_filter& filter, float* spectrum);

}  // namespace fdk_prep
