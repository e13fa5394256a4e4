// Walking a block of the linear voxel index in the memory order of vol.
#ifndef FDK_ANGLE_VOXEL_WALK_H
#define FDK_ANGLE_VOXEL_WALK_H

#include <algorithm>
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

// The part of voxel row `row` (= k * ny + j) that the linear indices
// [begin, end) cover, which must overlap it.
inline row_segment segment_of_row(const bp_setup &setup, std::int64_t row, std::int64_t begin,
                                  std::int64_t end) {
    const std::int64_t row_start = row * setup.nz;
    return {static_cast<int>(row / setup.ny), static_cast<int>(row % setup.ny),
            static_cast<int>(std::max<std::int64_t>(begin - row_start, 0)),
            static_cast<int>(std::min<std::int64_t>(end - row_start, setup.nz))};
}

// Calls visit(segment) for the parts of the voxel rows covered by the linear
// indices [begin, end), in memory order (i, the z index, fastest).  A block
// may start and end anywhere inside a z row or a y plane: its first and last
// segments are then partial rows.
template <typename Visit>
void for_each_row_segment(const bp_setup &setup, std::int64_t begin, std::int64_t end,
                          Visit visit) {
    if (begin >= end) return;
    for (std::int64_t row = begin / setup.nz; row <= (end - 1) / setup.nz; ++row) {
        visit(segment_of_row(setup, row, begin, end));
    }
}

// The (x, y) columns of voxels, tile_x by tile_y at a time: calls
// visit(segments, count) once per tile that holds voxels with linear indices
// in [begin, end), with the tile's row segments among them (count at most
// tile_x * tile_y, in memory order within the tile).  Tiles run along y
// (j) within each band of tile_x x planes, which is the memory order of
// their first columns, or, with along_x, along x (k) within each band of
// tile_y y columns.  Every voxel of the block lies in exactly one segment of
// one tile.
template <int kTileX, int kTileY, typename Visit>
void for_each_column_tile(const bp_setup &setup, std::int64_t begin, std::int64_t end, bool along_x,
                          Visit visit) {
    if (begin >= end) return;
    const std::int64_t nz = setup.nz;
    const std::int64_t first_row = begin / nz;
    const std::int64_t last_row = (end - 1) / nz;
    const int k_first = static_cast<int>(first_row / setup.ny);
    const int k_last = static_cast<int>(last_row / setup.ny);
    row_segment segments[kTileX * kTileY];
    const auto tile = [&](int k0, int j0) {
        const int k1 = std::min(k0 + kTileX, k_last + 1);
        const int j1 = std::min(j0 + kTileY, setup.ny);
        int count = 0;
        for (int k = k0; k < k1; ++k) {
            for (int j = j0; j < j1; ++j) {
                const std::int64_t row = static_cast<std::int64_t>(k) * setup.ny + j;
                if (row < first_row || row > last_row) continue;
                segments[count++] = segment_of_row(setup, row, begin, end);
            }
        }
        if (count > 0) visit(segments, count);
    };
    if (along_x) {
        for (int j0 = 0; j0 < setup.ny; j0 += kTileY) {
            for (int k0 = k_first; k0 <= k_last; k0 += kTileX) tile(k0, j0);
        }
    } else {
        for (int k0 = k_first; k0 <= k_last; k0 += kTileX) {
            for (int j0 = 0; j0 < setup.ny; j0 += kTileY) tile(k0, j0);
        }
    }
}

// Calls visit(k, j, i) for the linear indices [begin, end), in memory order.
template <typename Visit>
void for_each_voxel(const bp_setup &setup, std::int64_t begin, std::int64_t end, Visit visit) {
    for_each_row_segment(setup, begin, end, [&visit](const row_segment &seg) {
        for (int i = seg.i_begin; i < seg.i_end; ++i) visit(seg.k, seg.j, i);
    });
}

}  // namespace fdk_angle

#endif
