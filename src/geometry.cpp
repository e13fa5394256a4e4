#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fdk_angle {
namespace {

// The angular increment is this decimal constant over n_views, not the
// double nearest to 2 pi: results are pinned to it.
constexpr double kFullTurn = 6.28318530717958;

// (size - 1) * 0.5 taken in double and rounded once to single.  The
// difference is formed in 64 bits so that no size overflows it.
float axis_centre(int size) {
    return static_cast<float>(static_cast<double>(static_cast<std::int64_t>(size) - 1) * 0.5);
}

// offset + (size - 1) * 0.5 in double, rounded once to single.
float detector_centre(float offset, int size) {
    return static_cast<float>(static_cast<double>(offset) +
                              static_cast<double>(static_cast<std::int64_t>(size) - 1) * 0.5);
}

// angle_step * t as a 32-bit product.  The host keeps it within range; a
// product outside wraps around like the two's complement hardware product,
// without undefined behaviour.
std::int32_t view_index_product(int angle_step, int t) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(angle_step) *
                                     static_cast<std::uint32_t>(t));
}

std::size_t non_negative(int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

}  // namespace

derived_geometry derive_geometry(const fbp_params &p) {
    derived_geometry g;
    g.centre_x = axis_centre(p.nx);
    g.centre_y = axis_centre(p.ny);
    g.centre_z = axis_centre(p.nz);
    g.pitch_u = p.det_span_u / static_cast<float>(p.n_u);
    g.pitch_v = p.det_span_v / static_cast<float>(p.n_v);
    g.centre_u = detector_centre(p.det_offset_u, p.n_u);
    g.centre_v = detector_centre(p.det_offset_v, p.n_v);
    g.pitch_xy = (p.fov_radius + p.fov_radius) / static_cast<float>(p.grid_size);
    g.angle_increment = static_cast<float>(kFullTurn / static_cast<double>(p.n_views));
    return g;
}

std::size_t view_table_length(const fbp_params &p) { return non_negative(p.n_views); }

std::size_t coord_table_length(int grid_size, int axis_size) {
    return std::max(non_negative(grid_size), non_negative(axis_size));
}

float view_angle(const fbp_params &p, const derived_geometry &g, int t) {
    return (static_cast<float>(view_index_product(p.angle_step, t)) + p.angle_offset) *
           g.angle_increment;
}

void fill_view_tables(const fbp_params &p, const derived_geometry &g, float_pair *src_pos,
                      float_pair *view_dir, std::size_t views) {
    const double radius = p.src_radius;
    for (std::size_t t = 0; t < views; ++t) {
        const double theta = view_angle(p, g, static_cast<int>(t));
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        // The source position is rounded after the product in double.
        src_pos[t] = {static_cast<float>(c * radius), static_cast<float>(s * radius)};
        view_dir[t] = {static_cast<float>(c), static_cast<float>(s)};
    }
}

void fill_coord_table(float *coord, std::size_t length, float centre, float pitch, float shift,
                      float offset) {
    for (std::size_t n = 0; n < length; ++n) {
        coord[n] = ((static_cast<float>(n) - centre) * pitch - shift) - offset;
    }
}

}  // namespace fdk_angle
