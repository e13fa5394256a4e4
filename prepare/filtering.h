// The ramp filter along the columns of kLanes views at once.
#pragma once

#include <fftw3.h>

#include "lanes.h"

struct fdk_prep_filter {
  int n_u = 0;
  int size = 0;
  // The response at each float of a complex row: twice each frequency's.
  fdk_prep::AlignedFloats response;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;
};

namespace fdk_prep {

// Complex rows the filter transforms at once, two views each.
constexpr int kPairs = kLanes / 2;

// Filters `weighted[k * kLanes + lane]`, k < size (the weighted samples in
// k < n_u, zero beyond), into `rows`: the pair of lanes 2p and 2p + 1 as
// complex row p, rows[(p * size + k) * 2] real and + 1 imaginary.  The
// forward transform reads the lanes in place of a transposition, and every
// call runs the same plans on the same number of rows, so a view's result
// depends neither on its lane nor on the other lanes.
void filter_lanes(const fdk_prep_filter& filter, const float* weighted, float* rows);

}  // namespace fdk_prep
