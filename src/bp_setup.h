// Internal interface between the entry point, the voxel sweep and the
// backprojection kernels.  Nothing here is exported from the shared object.
#ifndef FDK_ANGLE_BP_SETUP_H
#define FDK_ANGLE_BP_SETUP_H

#include <cstddef>
#include <cstdint>

#include "interface_fdk_angle.h"

namespace fdk_angle {

// One (x, y) pair per view: the source position or the direction cosines.
struct float_pair {
    float x;
    float y;
};

// Everything the sweep and the kernels read, fixed before the first voxel
// and unchanged until the last one is written.
struct bp_setup {
    // proj and vol are reached through the caller's record, not copied.
    const fbp_params *params;

    const float_pair *src_pos;   // n_views entries: source (x, y) of each view
    const float_pair *view_dir;  // n_views entries: (cos theta, sin theta)
    const float *coord_x;        // voxel x coordinate of index k
    const float *coord_y;        // voxel y coordinate of index j
    const float *coord_z;        // voxel z coordinate of index i

    float src_radius;
    float src_det_dist;
    float pitch_u;   // fan angle per column [radians]
    float pitch_v;   // height per row at the detector [length]
    float centre_u;  // column position of fan angle 0
    float centre_v;  // row position of height 0
    int n_u;
    int n_v;
    int n_views;
    int nx;
    int ny;
    int nz;
};

// Number of voxels nx * ny * nz as a 64-bit count; 0 when any axis is not
// positive.
std::int64_t voxel_count(const bp_setup &setup);

// Computes the voxels with linear indices [begin, end): the index runs over
// (k, j, i) with i (z) fastest and k (x) slowest, the memory order of vol.
using block_kernel = void (*)(const bp_setup &setup, std::int64_t begin, std::int64_t end);

// The literal per-voxel kernel: the readable statement of the numerics and
// the oracle every faster kernel is tested against bit for bit.
void backproject_voxel(const bp_setup &setup, int k, int j, int i);
void backproject_block_reference(const bp_setup &setup, std::int64_t begin, std::int64_t end);
// Fills the voxels of a block with a quiet NaN (the result when scratch
// memory could not be had).
void fill_block_nan(const bp_setup &setup, std::int64_t begin, std::int64_t end);

// Applies `kernel` to every voxel exactly once, on one OpenMP thread team of
// the runtime's default size, each thread taking one contiguous block of the
// linear voxel index.  Returns after the team has joined.
void sweep_volume(const bp_setup &setup, block_kernel kernel);

// The contiguous block [begin, end) of `total` indices that thread `thread`
// of a team of `threads` receives under OpenMP's static schedule without a
// chunk size: blocks of equal length, the first total % threads one longer.
struct index_block {
    std::int64_t begin;
    std::int64_t end;
};
index_block static_block(std::int64_t total, int threads, int thread);

// Upper bound of the scratch memory the fast kernel takes for one call.
constexpr std::size_t kFastScratchBytes = std::size_t{64} << 20;

// Where a call takes its scratch memory from, and how much of it the fast
// kernel may take; the tests substitute an allocator that fails on demand,
// or a smaller bound.
struct scratch_allocator {
    void *(*allocate)(std::size_t bytes);
    void (*release)(void *memory);
    std::size_t kernel_bytes = kFastScratchBytes;
};
scratch_allocator heap_allocator();

// Computes every voxel of the volume on one OpenMP thread team, taking any
// scratch memory of its own from `allocator`, and returns after the team has
// joined.
using volume_kernel = void (*)(const bp_setup &setup, const scratch_allocator &allocator);

// The literal kernel applied by sweep_volume.
void backproject_volume_reference(const bp_setup &setup, const scratch_allocator &allocator);
// The vectorised kernel (kernel_fast.cpp): the same bits as the literal one,
// on the best instruction set the machine has.
void backproject_volume_fast(const bp_setup &setup, const scratch_allocator &allocator);

// The whole call: geometry set-up, tables, the voxels by `kernel`, release,
// all in the standard floating-point environment (fp_environment.h).
void reconstruct(const fbp_params &params, volume_kernel kernel,
                 const scratch_allocator &allocator);

}  // namespace fdk_angle

#endif
