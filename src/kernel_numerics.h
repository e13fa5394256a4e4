// The step of the per-voxel numerics that every backprojection kernel takes
// in exactly the same form: the final scale of the sum over the views.
#ifndef FDK_ANGLE_KERNEL_NUMERICS_H
#define FDK_ANGLE_KERNEL_NUMERICS_H

namespace fdk_angle {

// The final scale uses this decimal constant, not the double nearest to pi.
constexpr double kPi = 3.14159265358979;

// The voxel's value from its sum over the views, in double and rounded once.
inline float scaled_voxel(float sum, float src_radius, int n_views) {
    return static_cast<float>(
        (static_cast<double>(sum) * (kPi * -static_cast<double>(src_radius))) /
        static_cast<double>(n_views));
}

}  // namespace fdk_angle

#endif
