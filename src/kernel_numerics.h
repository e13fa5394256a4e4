// The steps of the per-voxel numerics that every backprojection kernel takes
// in exactly the same form: the sample index test and the final scale.
#ifndef FDK_ANGLE_KERNEL_NUMERICS_H
#define FDK_ANGLE_KERNEL_NUMERICS_H

#include <cmath>
#include <cstdint>

namespace fdk_angle {

// The final scale uses this decimal constant, not the double nearest to pi.
constexpr double kPi = 3.14159265358979;

// floor(position), taken in double on the widened float, as a 32-bit index,
// when it lies in [0, last]; false otherwise.  Infinite and NaN positions and
// floors outside the 32-bit range fail the comparison in double, so no
// out-of-range conversion to int ever happens.
inline bool sample_index(float position, std::int64_t last, int *index) {
    const double floored = std::floor(static_cast<double>(position));
    if (!(floored >= 0.0 && floored <= static_cast<double>(last))) return false;
    *index = static_cast<int>(floored);
    return true;
}

// The voxel's value from its sum over the views, in double and rounded once.
inline float scaled_voxel(float sum, float src_radius, int n_views) {
    return static_cast<float>(
        (static_cast<double>(sum) * (kPi * -static_cast<double>(src_radius))) /
        static_cast<double>(n_views));
}

}  // namespace fdk_angle

#endif
