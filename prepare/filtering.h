// The ramp filter along the columns of a filter's lanes of views at once.
#pragma once

#include <fftw3.h>

#include "lanes.h"

struct fdk_prep_filter {
    int n_u = 0;
    int size = 0;
    int lanes = 0;  // lanes_for(size): every call transforms this many views
    // The response at each float of a complex row: twice each frequency's.
    fdk_prep::AlignedFloats response;
    fftwf_plan forward = nullptr;
    fftwf_plan backward = nullptr;
};

namespace fdk_prep {

// Filters `weighted[k * filter.lanes + lane]`, k < size (the weighted
// samples in k < n_u, zero beyond), into `rows`: the pair of lanes 2p and
// 2p + 1 as complex row p, rows[(p * size + k) * 2] real and + 1 imaginary.
// The forward transform reads the lanes in place of a transposition, and
// every call of a filter runs the same plans on the same number of rows, so
// a view's result depends neither on its lane nor on the other lanes, nor
// on the blocks.
void filter_lanes(const fdk_prep_filter &filter, const float *weighted, float *rows);

// fdk_prep_filter_create and fdk_prep_filter_destroy (for a filter that is
// not NULL).
fdk_prep_filter *create_filter(int n_u, int size, const float *response);
void destroy_filter(fdk_prep_filter *filter);

}  // namespace fdk_prep
