// The team's transposed block of views: how many views one block holds, how
// the call's scratch memory is laid out, and the transposition itself.
//
// The projections arrive with the view index innermost (proj[a][b][l]); the
// vectorised kernel reads, for one view, runs of consecutive rows of one
// detector column.  The team therefore copies a block of views at a time
// into one image in which each view's columns are contiguous along the rows,
// every thread copying its own share of the detector columns, and then
// every thread reads the whole image.
#ifndef FDK_ANGLE_VIEW_BLOCK_H
#define FDK_ANGLE_VIEW_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "bp_setup.h"

namespace fdk_angle {

// Views in one transposed block, at most: the views a block holds are
// marked in one 64-bit mask.  Larger blocks mean fewer team barriers and
// more views over which each column's set-up is shared.
constexpr int kMostViewsPerBlock = 64;

// Floats after the image, so that a window of rows starting at any row of
// any column can be loaded whole.
constexpr std::size_t kImagePaddingFloats = 32;

// Bytes between the per-thread masks of non-zero views, so that no two
// threads write the same cache line.
constexpr std::size_t kMaskStrideBytes = 64;

// How one call's scratch memory is divided.
struct view_block_plan {
    int views;                  // views per block; 0 when not one view fits
    std::size_t image_floats;   // the image of `views` views and its padding
    std::size_t bytes;          // image, then one mask slot per thread
};

// Bytes of the scratch for blocks of `views` views and a team of `threads`
// (for counts whose product with the detector's samples fits in size_t).
std::size_t view_block_bytes(const bp_setup &setup, int views, int threads);

// The largest block (at most kMostViewsPerBlock views, at most n_views) whose
// image and the masks of a team of `threads` fit in `most_bytes`.
view_block_plan plan_view_blocks(const bp_setup &setup, int threads,
                                 std::size_t most_bytes);

// The per-thread mask slots inside a scratch allocation laid out by `plan`.
std::uint64_t *view_masks(void *scratch, const view_block_plan &plan);
inline std::uint64_t &view_mask_of(std::uint64_t *masks, int thread) {
    return masks[static_cast<std::size_t>(thread) * (kMaskStrideBytes / sizeof(std::uint64_t))];
}

// Copies detector columns [column_begin, column_end) of views
// [first_view, first_view + views) of proj into `image`, so that each
// view's column is contiguous along the rows:
//   image[(l * n_u + a) * n_v + b] = proj[a][b][first_view + l].
// Returns a mask with bit l set when view first_view + l has, among these
// columns, a sample that is not +0 or -0.
std::uint64_t transpose_columns(const bp_setup &setup, int first_view,
                                int views, int column_begin, int column_end,
                                float *image);

}  // namespace fdk_angle

#endif
