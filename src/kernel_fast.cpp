// The vectorised backprojection kernel: the team driver, compiled once, and
// the dispatch to the per-target code of kernel_fast-inl.h.
//
// One call runs one OpenMP team, and every voxel's sum takes its views in
// the same order whatever the team's size and whichever thread adds a block
// to it:
//   1. each thread sets the voxels of its static block of the linear voxel
//      index to +0;
//   2. for each block of consecutive views, the team transposes the views
//      into one shared image, the threads taking runs of detector columns
//      until none is left; after a barrier the threads take runs of tiles of
//      voxel columns until none is left and add the block to them
//      (item_runs, OpenMP's dynamic schedule); a second barrier keeps the
//      next transposition from overwriting the image while another thread
//      still reads it;
//   3. each thread scales the sums of its static block.
// The sums live in vol between view blocks; storing a float is exact.
#include "kernel_fast.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bp_setup.h"
#include "fp_environment.h"
#include "isa_dispatch.h"
#include "kernel_numerics.h"
#include "kernel_tuning.h"
#include "view_block.h"
#include "voxel_walk.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernel_fast.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "kernel_fast-inl.h"

#if HWY_ONCE
namespace fdk_angle {

HWY_EXPORT(AddViewBlock);
HWY_EXPORT(TargetOfThisCode);

namespace {

// The view blocks of a call whose scratch, besides the blocks' own memory,
// takes other_bytes, within most_bytes.
view_block_plan plan_call(const bp_setup &s, std::size_t most_bytes, std::size_t other_bytes) {
    // No team is larger than this (OpenMP's nthreads-var).
    const int threads = omp_get_max_threads();
    const int most_views = kViewsPerThread * std::min(threads, kMostViewsPerBlock);
    const auto plan_within = [&](std::size_t bytes) {
        return bytes > other_bytes ? plan_view_blocks(s, threads, bytes - other_bytes, most_views)
                                   : view_block_plan{0, 0, 0};
    };
    const view_block_plan reused = plan_within(std::min(most_bytes, kReusedScratchBytes));
    if (reused.views >= std::min(s.n_views, kFewViews)) return reused;
    return plan_within(most_bytes);
}

void set_sums_to_zero(const bp_setup &s, const index_block &voxels) {
    float ***const vol = s.params->vol;
    for_each_row_segment(s, voxels.begin, voxels.end, [vol](const row_segment &seg) {
        float *const row = vol[seg.k][seg.j];
        std::fill(row + seg.i_begin, row + seg.i_end, 0.0f);
    });
}

void scale_sums(const bp_setup &s, const index_block &voxels) {
    float ***const vol = s.params->vol;
    for_each_row_segment(s, voxels.begin, voxels.end, [&s, vol](const row_segment &seg) {
        float *const row = vol[seg.k][seg.j];
        for (int i = seg.i_begin; i < seg.i_end; ++i) {
            row[i] = scaled_voxel(row[i], s.src_radius, s.n_views);
        }
    });
}

}  // namespace

const char *fast_kernel_target() {
    return HWY_DISPATCH_TABLE(TargetOfThisCode)[dispatch_index()]();
}

namespace {
// Entries of each z table: nz and the padding, rounded up to whole
// alignments so that each table starts aligned.
std::size_t z_table_entries(int nz) {
    return (static_cast<std::size_t>(nz) + 2 * kZTablePadding - 1) / kZTablePadding *
           kZTablePadding;
}
}  // namespace

std::size_t z_table_bytes(int nz) { return z_table_entries(nz) * 2 * sizeof(float); }

z_tables fill_z_tables(const bp_setup &s, void *memory) {
    const std::size_t entries = z_table_entries(s.nz);
    float *const height = static_cast<float *>(memory);
    float *const z_sq = height + entries;
    for (std::size_t i = 0; i < entries; ++i) {
        const float z = i < static_cast<std::size_t>(s.nz) ? s.coord_z[i] : 0.0f;
        height[i] = s.src_det_dist * z;
        z_sq[i] = z * z;
    }
    return {height, z_sq};
}

std::size_t scratch_bound_for_views(const bp_setup &s, int views, int threads) {
    return view_block_bytes(s, views, threads) + kMaskStrideBytes + z_table_bytes(s.nz) +
           kCacheLineBytes;
}

float sample_limit(int samples) {
    const std::int64_t limit = static_cast<std::int64_t>(samples) - 1;
    float rounded = static_cast<float>(limit);
    if (static_cast<double>(rounded) < static_cast<double>(limit)) {
        rounded = std::nextafter(rounded, HUGE_VALF);
    }
    return rounded;
}

void backproject_volume_fast(const bp_setup &s, const scratch_allocator &allocator) {
    const std::int64_t total = voxel_count(s);
    if (total == 0) return;
    const auto add_view_block = HWY_DISPATCH_TABLE(AddViewBlock)[dispatch_index()];
    // With no view, or fewer than two columns or rows, no view qualifies
    // anywhere and every sum stays +0.
    const bool views_can_qualify = s.n_views > 0 && s.n_u >= 2 && s.n_v >= 2;

    view_block_plan plan{0, 0, 0};
    void *scratch = nullptr;
    char *aligned = nullptr;
    z_tables zt{};
    if (views_can_qualify) {
        // The z tables, and the slack to start the scratch on a cache line.
        const std::size_t other_bytes = z_table_bytes(s.nz) + kCacheLineBytes;
        plan = plan_call(s, allocator.kernel_bytes, other_bytes);
        if (plan.views > 0) scratch = allocator.allocate(plan.bytes + other_bytes);
        if (scratch == nullptr) {
            // A detector too large for even one view, or no memory: the same
            // results, only slower.  The decision is the whole team's, taken
            // before it starts, so no thread waits at a barrier for another
            // that went a different way.
            backproject_volume_reference(s, allocator);
            return;
        }
        aligned = static_cast<char *>(scratch) +
                  (kCacheLineBytes - reinterpret_cast<std::uintptr_t>(scratch) % kCacheLineBytes) %
                      kCacheLineBytes;
        float *const padding =
            reinterpret_cast<float *>(aligned) + plan.image_floats - kImagePaddingFloats;
        std::fill(padding, padding + kImagePaddingFloats, 0.0f);
        zt = fill_z_tables(s, aligned + plan.bytes);
    }
    float *const image = reinterpret_cast<float *>(aligned);
    view_mask *const masks = aligned ? view_masks(aligned, plan) : nullptr;

    // Runs of tiles: about kTileRunsPerThread per thread and block, so that
    // the last runs even out the threads' speeds, each long enough that
    // its consecutive tiles share their bands of detector columns; the
    // detector columns that the team transposes, in runs the same way.
    const auto runs_of = [](std::int64_t items) {
        return item_runs{items,
                         std::max<std::int64_t>(1, items / (kTileRunsPerThread * omp_get_max_threads()))};
    };
    const item_runs tile_runs = runs_of(column_tiles<kTileColumns, kTileColumns>(s, false).count());
    const item_runs column_runs = runs_of(s.n_u);

#pragma omp parallel default(none) \
    shared(s, total, add_view_block, views_can_qualify, plan, image, masks, zt, tile_runs, \
               column_runs)
    {
        const standard_fp_environment fp_environment;
        const int threads = omp_get_num_threads();
        const int thread = omp_get_thread_num();
        const index_block voxels = static_block(total, threads, thread);
        set_sums_to_zero(s, voxels);
        if (views_can_qualify) {
            for (int first = 0; first < s.n_views; first += plan.views) {
                const int count = std::min(plan.views, s.n_views - first);
                std::fill(masks[thread], masks[thread] + kMaskWords, std::uint64_t{0});
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t r = 0; r < column_runs.count(); ++r) {
                    transpose_columns(s, first, count, static_cast<int>(column_runs.first(r)),
                                      static_cast<int>(column_runs.end(r)), image, masks[thread]);
                }
                // (the loop's barrier: the image and every mask are whole)
                view_mask nonzero = {};
                for (int t = 0; t < threads; ++t) {
                    for (int w = 0; w < kMaskWords; ++w) nonzero[w] |= masks[t][w];
                }
                // Ends at its loop's barrier: no thread transposes the next
                // block while another still reads this one.
                add_view_block(s, zt, transposed_views{image, first, count, nonzero}, tile_runs);
            }
        }
        scale_sums(s, voxels);
    }
    allocator.release(scratch);
}

}  // namespace fdk_angle
#endif  // HWY_ONCE
