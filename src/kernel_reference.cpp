// The literal backprojection kernel: one voxel at a time, every view in
// order, each operation in the precision and order that define the result.
#include <cmath>
#include <cstdint>
#include <limits>

#include "bp_setup.h"
#include "kernel_numerics.h"
#include "voxel_walk.h"

namespace fdk_angle {
namespace {

// floor(position), taken in double on the widened float, as a 32-bit index,
// when it lies in [0, last]; false otherwise.  Infinite and NaN positions and
// floors outside the 32-bit range fail the comparison in double, so no
// out-of-range conversion to int ever happens.
bool sample_index(float position, std::int64_t last, int *index) {
    const double floored = std::floor(static_cast<double>(position));
    if (!(floored >= 0.0 && floored <= static_cast<double>(last))) return false;
    *index = static_cast<int>(floored);
    return true;
}

}  // namespace

void backproject_voxel(const bp_setup &s, int k, int j, int i) {
    float ***const proj = s.params->proj;
    const float x = s.coord_x[k];
    const float y = s.coord_y[j];
    const float z = s.coord_z[i];
    const std::int64_t last_u = static_cast<std::int64_t>(s.n_u) - 2;
    const std::int64_t last_v = static_cast<std::int64_t>(s.n_v) - 2;

    // The running sum; holding it in a register instead of in the voxel
    // itself changes nothing, since storing a float is exact.
    float sum = 0.0f;
    for (int l = 0; l < s.n_views; ++l) {
        const float sx = s.src_pos[l].x;
        const float sy = s.src_pos[l].y;
        const float c = s.view_dir[l].x;
        const float sn = s.view_dir[l].y;

        const float dx = x - sx;
        const float dy = y - sy;
        // Distance from the source (at height 0) to the voxel.
        const float dist =
            static_cast<float>(std::sqrt(static_cast<double>(z * z + (dx * dx + dy * dy))));
        // Distance from the source to the voxel along the central ray.
        const float depth = std::fabs((sn * y + x * c) - s.src_radius);
        // Fan angle of the ray through the voxel.
        const float gamma =
            static_cast<float>(std::atan(static_cast<double>((sn * dx - c * dy) / depth)));
        const float v = ((s.src_det_dist * z) / depth) / s.pitch_v + s.centre_v;
        const float u = gamma / s.pitch_u + s.centre_u;

        int iu;
        int iv;
        if (!sample_index(u, last_u, &iu) || !sample_index(v, last_v, &iv)) {
            continue;
        }
        // Weight of column iu (and of row iv); the neighbour gets 1 - w.
        const float wu = static_cast<float>(iu + 1) - u;
        const float wv = static_cast<float>(iv + 1) - v;

        const float t1 = ((1.0f - wu) * proj[iu + 1][iv][l]) * wv;
        const float t2 = (1.0f - wv) * (proj[iu + 1][iv + 1][l] * (1.0f - wu));
        const float t3 = (proj[iu][iv][l] * wu) * wv;
        const float t4 = (1.0f - wv) * (proj[iu][iv + 1][l] * wu);
        const float sample = ((t1 + t2) + t3) + t4;
        sum = sum + sample / (dist * dist);
    }
    s.params->vol[k][j][i] = scaled_voxel(sum, s.src_radius, s.n_views);
}

void backproject_block_reference(const bp_setup &setup, std::int64_t begin, std::int64_t end) {
    for_each_voxel(setup, begin, end,
                   [&setup](int k, int j, int i) { backproject_voxel(setup, k, j, i); });
}

void backproject_volume_reference(const bp_setup &setup, const scratch_allocator &) {
    sweep_volume(setup, backproject_block_reference);
}

void fill_block_nan(const bp_setup &setup, std::int64_t begin, std::int64_t end) {
    float ***const vol = setup.params->vol;
    for_each_voxel(setup, begin, end, [vol](int k, int j, int i) {
        vol[k][j][i] = std::numeric_limits<float>::quiet_NaN();
    });
}

}  // namespace fdk_angle
