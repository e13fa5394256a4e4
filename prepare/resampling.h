// Resampling a block's samples onto the library's views, columns and rows,
// `width` views at a time (the filter's lanes), each step a weighted sum of
// a few samples.
#pragma once

#include <cstdint>

#include "fdk_angle_prepare.h"
#include "lanes.h"

namespace fdk_prep {

// Whether every position of `taps` (`positions` of them) reads samples
// within [0, extent); the identity reads samples [0, positions).
bool taps_within(const fdk_prep_taps &taps, int64_t positions, int64_t extent);

// Samples' row `row` of the block's views [first_view, first_view + used)
// (interpolated among the samples' views), transposed: out[c * width + j]
// for every sample column c, lanes from `used` to `width` zero.  False when
// a value is NaN or infinite.
bool gather_views(const fdk_prep_block &block, int first_view, int used, int width, int64_t row,
                  float *out);

// The library's n_u columns of a transposed row: out[u * width + j].
void resample_columns(const fdk_prep_taps &columns, int n_u, int width, const float *transposed,
                      float *out);

// lanes[j], j < width, = the sum over taps k, in order, of weights[k] times
// sample(k)[j], where sample(k) gives tap k's lanes.
template <typename Sample>
inline void sum_taps(const float *weights, int taps, int width, Sample sample, float *lanes) {
    const float *first = sample(0);
    for (int j = 0; j < width; ++j) lanes[j] = weights[0] * first[j];
    for (int k = 1; k < taps; ++k) {
        const float *next = sample(k);
        for (int j = 0; j < width; ++j) lanes[j] += weights[k] * next[j];
    }
}

// The library's row `row` from rows already resampled in columns:
// `resampled(d)` is the samples' row d, as resample_columns gives it.
// out[u * width + j], each column's lanes handed to `finish(u, lanes)`
// while they are at hand.
template <typename Resampled, typename Finish>
void resample_row(const fdk_prep_taps &rows, int row_count, int n_u, int width, int row,
                  Resampled resampled, Finish finish, float *out) {
    for (int u = 0; u < n_u; ++u) {
        float *lanes = out + static_cast<int64_t>(u) * width;
        const int64_t position = static_cast<int64_t>(u) * row_count + row;
        if (rows.start == nullptr) {
            const float *sample = resampled(row) + static_cast<int64_t>(u) * width;
            for (int j = 0; j < width; ++j) lanes[j] = sample[j];
        } else {
            const int first = rows.start[position];
            sum_taps(
                rows.weights + position * rows.taps, rows.taps, width,
                [&](int k) { return resampled(first + k) + static_cast<int64_t>(u) * width; },
                lanes);
        }
        finish(u, lanes);
    }
}

}  // namespace fdk_prep
