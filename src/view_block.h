// The team's transposed block of views: how many views one block holds, how
// the call's scratch memory is laid out, and the transposition itself.
//
// The projections arrive with the view index innermost (proj[a][b][l]); the
// vectorised kernel reads, for one view, runs of consecutive rows of one
// detector column.  The team therefore copies a block of views at a time
// into one image in which each view's columns are contiguous along the rows,
// the threads taking runs of the detector columns to copy, and then every
// thread reads the whole image.
#ifndef FDK_ANGLE_VIEW_BLOCK_H
#define FDK_ANGLE_VIEW_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "bp_setup.h"
#include "kernel_tuning.h"

namespace fdk_angle {

// Views in one transposed block, at most.  Larger blocks mean fewer team
// barriers, at each of which every thread waits for the slowest; the bound
// on the scratch memory usually allows fewer.
constexpr int kMostViewsPerBlock = 1024;

// Floats after the image, so that a window of rows (up to eight vectors of
// the widest target) starting at any row of any column can be loaded whole.
constexpr std::size_t kImagePaddingFloats = 128;

// Which views of a block have a sample other than +0 or -0: bit l % 64 of
// word l / 64 for view l of the block.
constexpr int kMaskWords = kMostViewsPerBlock / 64;
using view_mask = std::uint64_t[kMaskWords];

// Bytes between the per-thread view masks, a whole number of cache lines,
// so that no two threads write the same line.
constexpr std::size_t kMaskStrideBytes = sizeof(view_mask);
static_assert(kMaskStrideBytes % kCacheLineBytes == 0, "masks must fill whole cache lines");

// How one call's scratch memory is divided.
struct view_block_plan {
    int views;                 // views per block; 0 when not one view fits
    std::size_t image_floats;  // the image of `views` views and its padding
    std::size_t bytes;         // image, then one mask slot per thread
};

// Bytes of the scratch for blocks of `views` views and a team of `threads`
// (for counts whose product with the detector's samples fits in size_t).
std::size_t view_block_bytes(const bp_setup &setup, int views, int threads);

// The largest block of at most `most_views` views (and at most n_views and
// kMostViewsPerBlock) whose image and the masks of a team of `threads` fit
// in `most_bytes`.
view_block_plan plan_view_blocks(const bp_setup &setup, int threads, std::size_t most_bytes,
                                 int most_views);

// The per-thread view masks inside a scratch allocation laid out by `plan`.
view_mask *view_masks(void *scratch, const view_block_plan &plan);

// Copies detector columns [column_begin, column_end) of views
// [first_view, first_view + views) of proj into `image`, so that each
// view's column is contiguous along the rows:
//   image[(l * n_u + a) * n_v + b] = proj[a][b][first_view + l].
// Adds to `nonzero` the views that have, among these columns, a sample that
// is not +0 or -0.
void transpose_columns(const bp_setup &setup, int first_view, int views, int column_begin,
                       int column_end, float *image, view_mask &nonzero);

}  // namespace fdk_angle

#endif
