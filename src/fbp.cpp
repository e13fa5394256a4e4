// The entry point: reads the record, builds the geometry tables, sweeps the
// volume and releases the tables.
#include <cstdlib>

#include "bp_setup.h"
#include "fp_environment.h"
#include "geometry.h"

namespace fdk_angle {
namespace {

// The five scratch tables of one call, taken in this order and released in
// the same order.
struct scratch_tables {
    float_pair *src_pos = nullptr;
    float_pair *view_dir = nullptr;
    float *coord_x = nullptr;
    float *coord_y = nullptr;
    float *coord_z = nullptr;
};

template <typename T>
T *allocate_table(const scratch_allocator &allocator, std::size_t entries) {
    // At least one byte, so that an empty table is not mistaken for a
    // failed allocation.
    const std::size_t bytes = entries > 0 ? entries * sizeof(T) : 1;
    return static_cast<T *>(allocator.allocate(bytes));
}

// True when all five tables were allocated; stops at the first failure,
// leaving the rest null.
bool allocate_tables(const fbp_params &p, const scratch_allocator &allocator,
                     scratch_tables *tables) {
    const std::size_t views = view_table_length(p);
    return (tables->src_pos = allocate_table<float_pair>(allocator, views)) &&
           (tables->view_dir = allocate_table<float_pair>(allocator, views)) &&
           (tables->coord_x =
                allocate_table<float>(allocator, coord_table_length(p.grid_size, p.nx))) &&
           (tables->coord_y =
                allocate_table<float>(allocator, coord_table_length(p.grid_size, p.ny))) &&
           (tables->coord_z =
                allocate_table<float>(allocator, coord_table_length(p.grid_size, p.nz)));
}

void release_tables(const scratch_allocator &allocator, const scratch_tables &tables) {
    allocator.release(tables.src_pos);
    allocator.release(tables.view_dir);
    allocator.release(tables.coord_x);
    allocator.release(tables.coord_y);
    allocator.release(tables.coord_z);
}

}  // namespace

scratch_allocator heap_allocator() { return {std::malloc, std::free}; }

void reconstruct(const fbp_params &p, volume_kernel kernel, const scratch_allocator &allocator) {
    // The table set-up on this thread computes too (cos, sin, the
    // coordinates); the team members set their own environment.
    const standard_fp_environment fp_environment;
    const derived_geometry g = derive_geometry(p);

    bp_setup setup{};
    setup.params = &p;
    setup.src_radius = p.src_radius;
    setup.src_det_dist = p.src_det_dist;
    setup.pitch_u = g.pitch_u;
    setup.pitch_v = g.pitch_v;
    setup.centre_u = g.centre_u;
    setup.centre_v = g.centre_v;
    setup.n_u = p.n_u;
    setup.n_v = p.n_v;
    setup.n_views = p.n_views;
    setup.nx = p.nx;
    setup.ny = p.ny;
    setup.nz = p.nz;

    scratch_tables tables;
    if (!allocate_tables(p, allocator, &tables)) {
        // fbp cannot report the failure; a volume of NaN cannot pass for a
        // result.
        release_tables(allocator, tables);
        sweep_volume(setup, fill_block_nan);
        return;
    }

    fill_view_tables(p, g, tables.src_pos, tables.view_dir, view_table_length(p));
    fill_coord_table(tables.coord_x, coord_table_length(p.grid_size, p.nx), g.centre_x, g.pitch_xy,
                     p.vol_shift_x, p.vol_offset_x);
    fill_coord_table(tables.coord_y, coord_table_length(p.grid_size, p.ny), g.centre_y, g.pitch_xy,
                     p.vol_shift_y, p.vol_offset_y);
    fill_coord_table(tables.coord_z, coord_table_length(p.grid_size, p.nz), g.centre_z, p.pitch_z,
                     p.vol_shift_z, p.vol_offset_z);

    setup.src_pos = tables.src_pos;
    setup.view_dir = tables.view_dir;
    setup.coord_x = tables.coord_x;
    setup.coord_y = tables.coord_y;
    setup.coord_z = tables.coord_z;
    kernel(setup, allocator);

    release_tables(allocator, tables);
}

}  // namespace fdk_angle

extern "C" FDK_ANGLE_API void fbp(const fbp_params *params) {
    fdk_angle::reconstruct(*params, fdk_angle::backproject_volume_fast,
                           fdk_angle::heap_allocator());
}
