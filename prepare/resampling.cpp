/*
 * Checks that tap tables stay within their samples, and resamples a block's row for the filter in
 * two passes. gather_views interpolates among views and transposes the row, so each sample column
 * holds `width` consecutive lanes. resample_columns then weighs neighbouring columns into the
 * library's n_u columns. Both treat a null start table as the identity. gather_views also reports
 * whether any value it wrote is NaN or infinite.
 */
#include "resampling.h"

#include <algorithm>

namespace fdk_prep {

bool taps_within(const fdk_prep_taps &taps, int64_t positions, int64_t extent) {
    // With no taps, position i reads sample i, so only the count matters.
    if (taps.start == nullptr) return positions <= extent;
    if (taps.weights == nullptr || taps.taps < 1 || taps.taps > extent) return false;
    for (int64_t i = 0; i < positions; ++i) {
        // A start of at most extent - taps keeps the last tap, start + taps - 1, below extent.
        if (taps.start[i] < 0 || taps.start[i] > extent - taps.taps) return false;
    }
    return true;
}

FDK_PREP_WIDE_VECTORS bool gather_views(const fdk_prep_block &block, int first_view, int used,
                                        int width, int64_t row, float *out) {
    const int64_t columns = block.sample_columns;
    const fdk_prep_taps &views = block.view_taps;
    const float *samples = block.samples + row * block.sample_stride_row;
    const int64_t step = block.sample_stride_column;
    // A tile of columns at a time, so that the transposed rows it writes
    // stay in the first-level cache.
    constexpr int64_t kTile = 16;
    for (int64_t c0 = 0; c0 < columns; c0 += kTile) {
        // The last tile can be short: 40 columns give tiles of 16, 16 and 8.
        const int64_t tile = std::min(kTile, columns - c0);
        float *tile_out = out + c0 * width;
        for (int j = 0; j < used; ++j) {
            const int view = first_view + j;
            if (views.start == nullptr) {
                const float *sample =
                    samples + int64_t{view} * block.sample_stride_view + c0 * step;
                for (int64_t c = 0; c < tile; ++c) tile_out[c * width + j] = sample[c * step];
                continue;
            }
            const float *weights = views.weights + int64_t{view} * views.taps;
            for (int k = 0; k < views.taps; ++k) {
                const float *sample =
                    samples + (views.start[view] + k) * block.sample_stride_view + c0 * step;
                // The first tap stores and the others add, so no zeroing pass is needed and the
                // sum runs in tap order.
                if (k == 0) {
                    for (int64_t c = 0; c < tile; ++c)
                        tile_out[c * width + j] = weights[k] * sample[c * step];
                } else {
                    for (int64_t c = 0; c < tile; ++c)
                        tile_out[c * width + j] += weights[k] * sample[c * step];
                }
            }
        }
    }
    // Zero times a value is 0 for every finite value and NaN for the others.
    float probe[kMaxLanes] = {};
    for (int64_t c = 0; c < columns; ++c) {
        float *lane = out + c * width;
        for (int j = used; j < width; ++j) lane[j] = 0.0f;
        // Padding lanes are zeroed first; each lane's sum of x*0 stays zero unless some column
        // held a NaN or infinity there, whose product is NaN.
        for (int j = 0; j < width; ++j) probe[j] += lane[j] * 0.0f;
    }
    return std::all_of(probe, probe + width, [](float value) { return value == 0.0f; });
}

FDK_PREP_WIDE_VECTORS void resample_columns(const fdk_prep_taps &columns, int n_u, int width,
                                            const float *transposed, float *out) {
    for (int u = 0; u < n_u; ++u) {
        float *lanes = out + static_cast<int64_t>(u) * width;
        if (columns.start == nullptr) {
            const float *sample = transposed + static_cast<int64_t>(u) * width;
            for (int j = 0; j < width; ++j) lanes[j] = sample[j];
            continue;
        }
        // Tap k's lanes start k times `width` floats further on, since the transposed row stores
        // each column's lanes together.
        const float *first = transposed + static_cast<int64_t>(columns.start[u]) * width;
        sum_taps(
            columns.weights + static_cast<int64_t>(u) * columns.taps, columns.taps, width,
            [first, width](int k) { return first + static_cast<int64_t>(k) * width; }, lanes);
    }
}

}  // namespace fdk_prep
