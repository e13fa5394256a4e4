// Walking a block of the linear voxel index in the memory order of vol.
#ifndef FDK_ANGLE_VOXEL_WALK_H
#define FDK_ANGLE_VOXEL_WALK_H

#include <cstdint>

#include "bp_setup.h"

namespace fdk_angle {

// A contiguous run [i_begin, i_end) of z indices of the voxel row (k, j).
struct row_segment {
    int k;
    int j;
    int i_begin;
    int i_end;
};

// Calls visit(segment) for the parts of the voxel rows covered by the linear
// indices [begin, end), in memory order (i, the z index, fastest).  A block
// may start and end anywhere inside a z row or a y plane: its first and last
// segments are then partial rows, and (k, j) wraps at ny and nx.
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

// Calls visit(k, j, i) for the linear indices [begin, end), in memory order.
template <typename Visit>
void for_each_voxel(const bp_setup &setup, std::int64_t begin,
                    std::int64_t end, Visit visit) {
    for_each_row_segment(setup, begin, end, [&visit](const row_segment &seg) {
        for (int i = seg.i_begin; i < seg.i_end; ++i) visit(seg.k, seg.j, i);
    });
}

}  // namespace fdk_angle

#endif
