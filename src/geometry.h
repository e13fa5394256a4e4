// Geometry set-up: the scalars derived from the record and the per-view and
// per-axis tables that the kernels read.
#ifndef FDK_ANGLE_GEOMETRY_H
#define FDK_ANGLE_GEOMETRY_H

#include <cstddef>

#include "bp_setup.h"

namespace fdk_angle {

struct derived_geometry {
    float centre_x;  // index of the x axis centre, (nx - 1) / 2
    float centre_y;
    float centre_z;
    float pitch_u;          // radians per column
    float pitch_v;          // length per row at the detector
    float centre_u;         // column position of fan angle 0
    float centre_v;         // row position of height 0
    float pitch_xy;         // x and y voxel pitch, from fov_radius and grid_size
    float angle_increment;  // radians per unit of the view angle index
};

derived_geometry derive_geometry(const fbp_params &params);

// Number of entries of the per-view tables (a negative count is none).
std::size_t view_table_length(const fbp_params &params);

// Number of entries of a coordinate table: grid_size, or the axis size where
// that is larger, so that every voxel index of the axis has a coordinate.
std::size_t coord_table_length(int grid_size, int axis_size);

// View angle of view t, in single precision.
float view_angle(const fbp_params &params, const derived_geometry &geometry, int t);

void fill_view_tables(const fbp_params &params, const derived_geometry &geometry,
                      float_pair *src_pos, float_pair *view_dir, std::size_t views);

// coord[n] = ((n - centre) * pitch - shift) - offset, in single precision.
void fill_coord_table(float *coord, std::size_t length, float centre, float pitch, float shift,
                      float offset);

}  // namespace fdk_angle

#endif
