// The vectorised backprojection kernel: the per-target code in
// kernel_fast.cpp and the scalar helpers it shares across targets.
#ifndef FDK_ANGLE_KERNEL_FAST_H
#define FDK_ANGLE_KERNEL_FAST_H

#include <cstddef>
#include <cstdint>

#include "bp_setup.h"
#include "voxel_walk.h"

namespace fdk_angle {

// Upper bound of the scratch memory the fast kernel takes for one call,
// summed over all threads of the team.
constexpr std::size_t kFastScratchBytes = std::size_t{64} << 20;

// Floats after a thread's transposed image, so that a window of rows
// starting at any valid row can be loaded whole.
constexpr std::size_t kImagePaddingFloats = 32;

// Views transposed at a time, at most.  Blocks of 16 views use whole cache
// lines of every proj row; larger blocks make the samples one column of
// voxels reads outgrow the second-level cache (32 views ran 2.5 times
// slower with a 384 x 256 detector).
constexpr int kMostViewsPerBlock = 16;

// What one qualifying view contributes to one (x, y) column of voxels: the
// quantities that do not depend on z, computed once per column and view.
struct column_view {
    const float *column;   // transposed samples of column iu, then iu + 1
    double inverse_depth;  // 1 / depth, rounded to double
    // Smallest nonzero |height| for which the row position may be computed
    // with inverse_depth (see row_quotients in kernel_fast.cpp);
    // NaN when never.
    double least_height_for_products;
    float weight_u;        // weight of column iu
    float weight_u_next;   // weight of column iu + 1, 1 - weight_u
    float dist_xy_sq;      // dx^2 + dy^2 from the source
    float depth;           // distance along the central ray
};

// Bytes of one thread's scratch for blocks of `views` views: the column
// list and the padded transposed image.
std::size_t fast_scratch_bytes(const bp_setup &setup, int views);

// The smallest float not below samples - 1.  No float lies between
// samples - 1 and it, so a float position p is below it exactly when
// p < samples - 1, that is when floor(p) <= samples - 2: the test that a
// position has a sample and its neighbour, for NaN and infinities too.
float sample_limit(int samples);

// Views whose samples one thread transposes at a time; 0 when not even one
// view of the detector fits the thread's share of kFastScratchBytes.
int views_per_block(const bp_setup &setup, int threads);

// Copies views [first_view, first_view + views) of proj into `image` so that
// each view's column is contiguous along the rows:
// image[(view * n_u + column) * n_v + row].
void transpose_views(const bp_setup &setup, int first_view, int views,
                     float *image);

// Name of the instruction set the fast kernel dispatches to on this machine.
const char *fast_kernel_target();

}  // namespace fdk_angle

#endif
