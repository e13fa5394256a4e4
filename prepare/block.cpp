// Preparing one block: its checks, and its steps in order, for each run of
// the filter's lanes of views and each library row: the samples' rows it needs resampled
// in views and columns (each once, kept in a window of rows), resampled in
// rows, weighted, filtered, weighted again and written.
#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "block.h"
#include "fdk_angle_prepare.h"
#include "filtering.h"
#include "resampling.h"

namespace fdk_prep {
namespace {

// A full run of `width` lanes into the target.  The library's array is far
// larger than the caches and is read only after every block is written:
// where the run fills whole cache lines, the stores bypass the caches
// instead of reading each line in first.
void store_lanes(const float *values, int width, float *target) {
#if defined(__SSE__)
    if (reinterpret_cast<uintptr_t>(target) % 64 == 0 && width % 16 == 0) {
        for (int j = 0; j < width; j += 4) _mm_stream_ps(target + j, _mm_loadu_ps(values + j));
        return;
    }
#endif
    for (int j = 0; j < width; ++j) target[j] = values[j];
}

// Floats of each buffer a thread keeps, for blocks of `sample_columns`
// columns whose library rows read at most `slots` samples' rows each: all
// in rows of the filter's lanes, so that wide rows get few lanes.
struct BufferFloats {
    std::size_t transposed, window, weighted, filtered;
    std::size_t total() const { return transposed + window + weighted + filtered; }
};

BufferFloats buffer_floats(const fdk_prep_filter &filter, int64_t sample_columns, int64_t slots) {
    const auto lanes = static_cast<std::size_t>(filter.lanes);
    const auto padded = static_cast<std::size_t>(filter.size) * lanes;
    return {static_cast<std::size_t>(sample_columns) * lanes,
            static_cast<std::size_t>(slots) * static_cast<std::size_t>(filter.n_u) * lanes, padded,
            padded};
}

// A thread's working memory, kept from block to block.
struct Workspace {
    AlignedFloats transposed;  // [sample column][lane]
    AlignedFloats window;      // [slot][u][lane]: samples' rows resampled in columns
    AlignedFloats weighted;    // [column][lane], zero-padded to the filter's size
    AlignedFloats filtered;    // [pair][column] complex
    // The memory and the floats [from, to) of weighted last zeroed as the
    // padding; rows write only the floats before it.
    const float *padded = nullptr;
    std::size_t padding_from = 0, padding_to = 0;
    std::vector<int64_t> slot_row;             // the samples' row each slot holds, or -1
    std::vector<int64_t> lowest_row, end_row;  // samples' rows each library row reads
};

thread_local Workspace workspace;

}  // namespace

bool block_fits(const fdk_prep_filter &filter, const fdk_prep_block &block) {
    if (block.views < 0 || block.rows < 0 || block.sample_views < 0 || block.sample_rows < 0 ||
        block.sample_columns < 0) {
        return false;
    }
    if (block.samples == nullptr || block.target == nullptr || block.weight_before == nullptr ||
        block.weight_after == nullptr) {
        return false;
    }
    const fdk_prep_taps &rows = block.row_taps;
    return taps_within(block.view_taps, block.views, block.sample_views) &&
           taps_within(block.column_taps, filter.n_u, block.sample_columns) &&
           taps_within(rows, rows.start == nullptr ? block.rows : int64_t{filter.n_u} * block.rows,
                       block.sample_rows);
}

namespace {

// The samples' rows [lowest, end) that each library row reads; returns the
// widest such range.
int64_t rows_read(const fdk_prep_block &block, int n_u, Workspace &work) {
    const fdk_prep_taps &rows = block.row_taps;
    work.lowest_row.resize(block.rows);
    work.end_row.resize(block.rows);
    int64_t widest = 1;
    for (int r = 0; r < block.rows; ++r) {
        int64_t lowest = r, end = r + 1;
        if (rows.start != nullptr) {
            lowest = rows.start[r];
            end = lowest;
            for (int u = 0; u < n_u; ++u) {
                const int64_t first = rows.start[static_cast<int64_t>(u) * block.rows + r];
                lowest = std::min(lowest, first);
                end = std::max(end, first + rows.taps);
            }
        }
        work.lowest_row[r] = lowest;
        work.end_row[r] = end;
        widest = std::max(widest, end - lowest);
    }
    return widest;
}

// Redundancy weights of the views, then the weight before filtering, on
// the lanes of column u.
void weigh_before(const fdk_prep_block &block, int u, int first_view, int lanes, int width, int row,
                  float *values) {
    if (block.redundancy != nullptr) {
        const float *redundancy = block.redundancy + u * block.redundancy_stride + first_view;
        for (int j = 0; j < lanes; ++j) values[j] *= redundancy[j];
    }
    const float weight = block.weight_before[row * block.weight_stride + u];
    for (int j = 0; j < width; ++j) values[j] *= weight;
}

// The weight after filtering, into the target; false when a value there is
// NaN or infinite.
bool write_weighted(const fdk_prep_filter &filter, const fdk_prep_block &block, int first_view,
                    int lanes, int row, const float *filtered) {
    const int n_u = filter.n_u, size = filter.size, width = filter.lanes;
    float probe[kMaxLanes] = {};
    const int64_t step = block.target_stride_view;
    for (int u = 0; u < n_u; ++u) {
        const float weight = block.weight_after[row * block.weight_stride + u];
        float values[kMaxLanes];
        for (int p = 0; p < width / 2; ++p) {
            const float *pair = filtered + (int64_t{p} * size + u) * 2;
            values[2 * p] = pair[0] * weight;
            values[2 * p + 1] = pair[1] * weight;
        }
        for (int j = 0; j < width; ++j) probe[j] += values[j] * 0.0f;
        float *target = block.target + u * block.target_stride_column +
                        row * block.target_stride_row + first_view * step;
        if (step == 1 && lanes == width) {
            store_lanes(values, width, target);
        } else {
            for (int j = 0; j < lanes; ++j) target[j * step] = values[j];
        }
    }
    return std::all_of(probe, probe + width, [](float value) { return value == 0.0f; });
}

FDK_PREP_WIDE_VECTORS int32_t run(const fdk_prep_filter &filter, const fdk_prep_block &block) {
    const int n_u = filter.n_u, width = filter.lanes;
    Workspace &work = workspace;
    const int64_t slots = rows_read(block, n_u, work);
    const int64_t row_floats = int64_t{n_u} * width;
    const BufferFloats floats = buffer_floats(filter, block.sample_columns, slots);
    if (!work.transposed.reserve(floats.transposed) || !work.window.reserve(floats.window) ||
        !work.weighted.reserve(floats.weighted) || !work.filtered.reserve(floats.filtered)) {
        return FDK_PREP_NO_MEMORY;
    }
    const std::size_t weighted_floats = floats.weighted;
    float *weighted = work.weighted.data();
    // The padding, zeroed once for blocks of the same sizes: each row writes
    // its n_u columns alone.
    const auto padding_from = static_cast<std::size_t>(row_floats);
    if (work.padded != weighted || work.padding_from != padding_from ||
        work.padding_to != weighted_floats) {
        std::fill(weighted + padding_from, weighted + weighted_floats, 0.0f);
        work.padded = weighted;
        work.padding_from = padding_from;
        work.padding_to = weighted_floats;
    }
    auto resampled = [&](int64_t sample_row) {
        return work.window.data() + (sample_row % slots) * row_floats;
    };
    for (int first_view = 0; first_view < block.views; first_view += width) {
        const int lanes = std::min(width, block.views - first_view);
        work.slot_row.assign(slots, -1);
        for (int r = 0; r < block.rows; ++r) {
            for (int64_t d = work.lowest_row[r]; d < work.end_row[r]; ++d) {
                if (work.slot_row[d % slots] == d) continue;
                if (!gather_views(block, first_view, lanes, width, d, work.transposed.data())) {
                    return FDK_PREP_NON_FINITE_SAMPLES;
                }
                resample_columns(block.column_taps, n_u, width, work.transposed.data(),
                                 resampled(d));
                work.slot_row[d % slots] = d;
            }
            resample_row(
                block.row_taps, block.rows, n_u, width, r, resampled,
                [&](int u, float *values) {
                    weigh_before(block, u, first_view, lanes, width, r, values);
                },
                weighted);
            filter_lanes(filter, weighted, work.filtered.data());
            if (!write_weighted(filter, block, first_view, lanes, r, work.filtered.data())) {
                return FDK_PREP_NON_FINITE_RESULT;
            }
        }
    }
    return FDK_PREP_DONE;
}

}  // namespace

int32_t prepare_block(const fdk_prep_filter &filter, const fdk_prep_block &block) {
    const int32_t status = run(filter, block);
#if defined(__SSE__)
    _mm_sfence();  // the streamed stores before whatever reads the target next
#endif
    return status;
}

int64_t working_bytes(const fdk_prep_filter &filter, int64_t sample_columns, int64_t rows_read) {
    return static_cast<int64_t>(buffer_floats(filter, sample_columns, rows_read).total() *
                                sizeof(float));
}

}  // namespace fdk_prep
