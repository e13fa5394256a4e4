// The vectorised backprojection kernel: the interface between the team
// driver (kernel_fast.cpp), which is compiled once, and the per-target code
// (kernel_fast-inl.h), which Highway compiles once per instruction set.
#ifndef FDK_ANGLE_KERNEL_FAST_H
#define FDK_ANGLE_KERNEL_FAST_H

#include <algorithm>
#include <cstdint>

#include "bp_setup.h"
#include "view_block.h"

namespace fdk_angle {

// One block of views after the team has transposed it.
struct transposed_views {
    const float *image;  // image[(l * n_u + a) * n_v + b]: view first + l
    int first;           // first view of the block
    int count;           // views in the block
    // The views with a sample other than +0 or -0 (see view_mask).
    const std::uint64_t *nonzero;
};

// Items (tiles of voxel columns, detector columns) divided into runs that
// the team's threads take one at a time as each asks for more, under
// OpenMP's dynamic schedule: a thread on a slower core, or one whose tiles
// see fewer views, takes fewer runs, and the team meets at the block's
// barrier together.  A voxel's sum does not depend on which thread adds a
// block to it, since every block is added whole, in view order, between the
// barriers.
struct item_runs {
    std::int64_t items;
    std::int64_t run;  // items a run, at least 1

    std::int64_t count() const { return (items + run - 1) / run; }
    std::int64_t first(std::int64_t r) const { return r * run; }
    std::int64_t end(std::int64_t r) const { return std::min(first(r) + run, items); }
};

// Tables over the z index i < nz that every thread of a call reads, aligned
// to and padded with zeros to whole vectors of the widest target, so that a
// vector of voxels can be read whole wherever its row segment ends.
struct z_tables {
    const float *height;  // src_det_dist * z, z = coord_z[i]
    const float *z_sq;    // z * z
};

// Entries past nz in each z table (two vectors of the widest target), and
// the alignment of the tables in entries.
constexpr std::size_t kZTablePadding = 32;

// Bytes of the z tables of a volume of nz voxels along z.
std::size_t z_table_bytes(int nz);

// Fills the z tables in `memory` (z_table_bytes(nz) bytes, aligned to 64).
z_tables fill_z_tables(const bp_setup &setup, void *memory);

// A scratch bound under which the fast kernel takes blocks of about `views`
// views (at least that many, and at most kMostViewsPerBlock) for a team of
// `threads`: the tests and the fuzzer force several blocks with it.
std::size_t scratch_bound_for_views(const bp_setup &setup, int views, int threads);

// The smallest float not below samples - 1.  No float lies between
// samples - 1 and it, so a float position p is below it exactly when
// p < samples - 1, that is when floor(p) <= samples - 2: the test that a
// position has a sample and its neighbour, for NaN and infinities too.
float sample_limit(int samples);

// Name of the instruction set the fast kernel dispatches to on this
// machine, within the cap that FDK_ANGLE_MAX_ISA set when it was first read.
const char *fast_kernel_target();

}  // namespace fdk_angle

#endif
