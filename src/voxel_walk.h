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

// The (x, y) columns of the whole volume in tiles of at most kTileX x
// kTileY columns, numbered one after another along y (j) within each band of
// kTileX x planes, which is the memory order of their first columns, or,
// with along_x, along x (k) within each band of kTileY y columns.  A tile's
// voxels are whole z rows.
template <int kTileX, int kTileY>
class column_tiles {
  public:
    column_tiles(const bp_setup &setup, bool along_x)
        : setup_(setup),
          along_x_(along_x),
          tiles_x_((setup.nx + kTileX - 1) / kTileX),
          tiles_y_((setup.ny + kTileY - 1) / kTileY) {}

    std::int64_t count() const { return std::int64_t{tiles_x_} * tiles_y_; }

    // Calls visit(segments, count) with the row segments of tile `tile`
    // (count at most kTileX * kTileY, in memory order), tile < count().
    template <typename Visit>
    void visit(std::int64_t tile, Visit visit) const {
        const int along = static_cast<int>(tile % (along_x_ ? tiles_x_ : tiles_y_));
        const int across = static_cast<int>(tile / (along_x_ ? tiles_x_ : tiles_y_));
        const int k0 = (along_x_ ? along : across) * kTileX;
        const int j0 = (along_x_ ? across : along) * kTileY;
        const int k1 = std::min(k0 + kTileX, setup_.nx);
        const int j1 = std::min(j0 + kTileY, setup_.ny);
        row_segment segments[kTileX * kTileY];
        int count = 0;
        for (int k = k0; k < k1; ++k) {
            for (int j = j0; j < j1; ++j) segments[count++] = {k, j, 0, setup_.nz};
        }
        visit(segments, count);
    }

  private:
    const bp_setup &setup_;
    bool along_x_;
    int tiles_x_;
    int tiles_y_;
};

// Calls visit(k, j, i) for the linear indices [begin, end), in memory order.
template <typename Visit>
void for_each_voxel(const bp_setup &setup, std::int64_t begin, std::int64_t end, Visit visit) {
    for_each_row_segment(setup, begin, end, [&visit](const row_segment &seg) {
        for (int i = seg.i_begin; i < seg.i_end; ++i) visit(seg.k, seg.j, i);
    });
}

}  // namespace fdk_angle

#endif
