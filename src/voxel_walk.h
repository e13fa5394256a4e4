// Walking a block of the linear voxel index in the memory order of vol.
#ifndef FDK_ANGLE_VOXEL_WALK_H
#define FDK_ANGLE_VOXEL_WALK_H

#include <cstdint>

#include "bp_setup.h"

namespace fdk_angle {

// Calls visit(k, j, i) for the linear indices [begin, end), i (z) fastest.
// The start is decomposed once; after that the indices are stepped and
// wrapped at nz and ny, so a block may start anywhere inside a z row or a
// y plane.
template <typename Visit>
void for_each_voxel(const bp_setup &setup, std::int64_t begin,
                    std::int64_t end, Visit visit) {
    if (begin >= end) return;
    const std::int64_t row = begin / setup.nz;
    int i = static_cast<int>(begin % setup.nz);
    int j = static_cast<int>(row % setup.ny);
    int k = static_cast<int>((row / setup.ny) % setup.nx);
    for (std::int64_t n = begin; n < end; ++n) {
        visit(k, j, i);
        if (++i == setup.nz) {
            i = 0;
            if (++j == setup.ny) {
                j = 0;
                ++k;
            }
        }
    }
}

}  // namespace fdk_angle

#endif
