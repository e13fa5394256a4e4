// The vectorised backprojection kernel: the per-target code in
// kernel_fast.cpp and the scalar helpers it shares across targets.
#ifndef FDK_ANGLE_KERNEL_FAST_H
#define FDK_ANGLE_KERNEL_FAST_H

#include <cstddef>
#include <cstdint>

#include "bp_setup.h"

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
    // with inverse_depth (see row_position_quotients in kernel_fast.cpp);
    // NaN when never.
    double least_height_for_products;
    float weight_u;        // weight of column iu
    float weight_u_next;   // weight of column iu + 1, 1 - weight_u
    float dist_xy_sq;      // dx^2 + dy^2 from the source
    float depth;           // distance along the central ray
};

// A contiguous run [i_begin, i_end) of z indices of the voxel row (k, j).
struct row_segment {
    int k;
    int j;
    int i_begin;
    int i_end;
};

// Calls visit(segment) for the parts of the voxel rows covered by the
// linear indices [begin, end), in memory order.
template <typename Visit>
void for_each_row_segment(const bp_setup &setup, std::int64_t begin,
                          std::int64_t end, Visit visit) {
    std::int64_t n = begin;
    while (n < end) {
        const std::int64_t row = n / setup.nz;
        const int i = static_cast<int>(n % setup.nz);
        const std::int64_t left = end - n;
        const int i_end =
            left < setup.nz - i ? i + static_cast<int>(left) : setup.nz;
        visit(row_segment{static_cast<int>(row / setup.ny % setup.nx),
                          static_cast<int>(row % setup.ny), i, i_end});
        n += i_end - i;
    }
}

// Bytes of one thread's scratch for blocks of `views` views: the column
// list and the padded transposed image.
std::size_t fast_scratch_bytes(const bp_setup &setup, int views);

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
