/* interface_fdk_angle.h -- cone-beam FDK backprojection for a circular orbit
 * and an equal-angle (curved) detector.
 *
 * The library computes one thing: the backprojection stage of the
 * Feldkamp-Davis-Kress reconstruction.  A host fills one fbp_params record
 * with the scan geometry, the reconstruction grid and pointers to its own
 * projection array and output volume, and calls fbp(), which overwrites every
 * voxel of the volume and returns.  The library reads no files, prints
 * nothing, keeps no state between calls and does no filtering or weighting of
 * the projections: whatever must happen before backprojection (cosine
 * weighting, ramp filtering, sign) is the host's job.
 *
 * The result is exact by contract: every voxel is the same bit pattern for
 * the same record, whatever the number of threads and whatever instruction
 * set the machine has.
 *
 *
 * FRAME OF REFERENCE
 *
 *   z is the rotation axis; x and y span the plane of the source orbit (z = 0).
 *   View t stands at the angle
 *
 *       theta_t = (angle_step * t + angle_offset) * angle_increment,
 *       angle_increment = 6.28318530717958 / n_views        (radians)
 *
 *   with its source at (src_radius cos theta, src_radius sin theta, 0).  The
 *   central ray runs from the source through the rotation axis.
 *
 *   Top view of a view at theta = 0 (z points toward the reader):
 *
 *                          y
 *          detector arc     ^
 *          (               |
 *   columns (              |
 *   count    (-------------+------------------------*  source
 *   along   (        rotation axis                     (src_radius, 0, 0)
 *   -y     (               |<------ src_radius ------>|
 *          |<------------- src_det_dist -------------->|
 *
 *   In general columns count along (sin theta, -cos theta) and rows along +z.
 *   A voxel at fan angle gamma from the central ray lands on column position
 *   gamma / (det_span_u / n_u) + det_offset_u + (n_u - 1)/2; a voxel at
 *   height z and depth d along the central ray lands on the flat row height
 *   src_det_dist * z / d.
 *
 *   Detector columns are spaced at equal fan angles (det_span_u / n_u
 *   radians each); detector rows are spaced evenly in height at the
 *   detector (det_span_v / n_v length units each).
 *
 *
 * UNITS
 *
 *   Angles are in radians.  src_radius, src_det_dist, det_span_v,
 *   fov_radius, pitch_z and the six volume shifts share one length unit of
 *   the host's choice.  Detector offsets are in column and row index units.
 *
 *
 * ARRAY LAYOUTS
 *
 *   Both data arrays are three-level pointer arrays, not flat blocks:
 *
 *   proj  points to n_u pointers (columns); each points to n_v pointers
 *         (rows); each points to n_views contiguous floats.
 *         proj[a][b][l] is the sample of view l at column a and row b.
 *         The view index is the innermost, contiguous one.
 *
 *   vol   points to nx pointers; each points to ny pointers; each points to
 *         nz contiguous floats.  vol[k][j][i] is the voxel with x index k,
 *         y index j and z index i.
 *
 *   The rows of either array may lie anywhere in memory; only the pointer
 *   structure is relied on.  proj is only read.  Every vol[k][j][i] with
 *   k < nx, j < ny, i < nz is overwritten and its previous content ignored;
 *   nothing outside those elements is read or written.
 *
 *
 * VOXEL GRID
 *
 *   Voxel (k, j, i) stands at
 *
 *       x = ((k - (nx - 1)/2) * pitch_xy - vol_shift_x) - vol_offset_x
 *       y = ((j - (ny - 1)/2) * pitch_xy - vol_shift_y) - vol_offset_y
 *       z = ((i - (nz - 1)/2) * pitch_z  - vol_shift_z) - vol_offset_z
 *
 *   with pitch_xy = 2 fov_radius / grid_size: the x-y pitch follows
 *   grid_size while the centre of each axis follows its own size.
 *
 *
 * RESULT
 *
 *   vol[k][j][i] = -(pi * src_radius / n_views)
 *                  * sum over views l of  bilinear(proj_l, u_l, v_l) / |r - s_l|^2
 *
 *   where r is the voxel position, s_l the source of view l, and (u_l, v_l)
 *   the voxel's projection on the detector in column and row positions.  A
 *   view adds nothing when u_l or v_l falls outside [0, n_u - 1) or
 *   [0, n_v - 1), or is not a finite number.  Note the negative sign.
 *
 *
 * LIMITS THE HOST MUST RESPECT
 *
 *   fbp() validates nothing and reports nothing; it has no way to.  Wrappers
 *   (such as the Python package) check these before calling.
 *
 *   - proj provides n_u x n_v x n_views readable floats and vol provides
 *     nx x ny x nz writable floats in the layouts above.
 *   - angle_step * t stays within the 32-bit signed range for every view
 *     t < n_views (outside it the product wraps around).
 *   - nx, ny and nz should not exceed grid_size: the grid is defined by
 *     grid_size.  (An axis larger than grid_size is still safe: its extra
 *     voxels continue the same grid formula.)
 *   - The record and both arrays stay in place and unchanged, by this and
 *     every other thread, until fbp() returns.
 *
 *   Counts of zero are no fault: with n_u or n_v below 2 every voxel becomes
 *   zero (negative zero for positive src_radius and n_views); with n_views
 *   of 0 every voxel becomes not-a-number; a negative n_views or grid_size
 *   counts as zero entries.  With nx, ny or nz of 0 (or below) vol is not
 *   touched.
 *
 *   If the library cannot allocate its scratch tables (a few tables of
 *   n_views and grid_size entries), it fills every voxel of vol with a quiet
 *   NaN, so that no stale content passes for a result.  Besides these it
 *   takes at most 64 MiB (the team's transposed block of views); if that
 *   cannot be had, the volume is computed without it, with the same result,
 *   only more slowly.
 *
 *
 * THREADS AND FLOATING-POINT STATE
 *
 *   Each call runs its voxels on one OpenMP thread team of the runtime's
 *   default size (OMP_NUM_THREADS, or omp_set_num_threads() in the calling
 *   thread), joined before fbp() returns.  The library keeps no state, so
 *   calls on different volumes may run concurrently from different host
 *   threads.
 *
 *   Inside fbp() every thread that computes, the calling thread and each
 *   member of the team, runs with round-to-nearest, with subnormal numbers
 *   neither flushed to zero nor read as zero, and with every floating-point
 *   exception masked.  Each thread's own state (the SSE control and status
 *   register: rounding mode, flush-to-zero, denormals-are-zero, exception
 *   masks and flags) is restored before fbp() returns.  So a host may call
 *   fbp() under any rounding mode, from a -ffast-math program or with
 *   exceptions unmasked, and gets the same volume and no trap, and finds its
 *   state, flags included, as it left it.
 *
 *
 * INSTRUCTION SET
 *
 *   The library is compiled for several x86-64 instruction sets and runs the
 *   best one the processor has.  The environment variable FDK_ANGLE_MAX_ISA
 *   caps that choice at avx512, avx2, sse4, ssse3 or scalar (in any case),
 *   for instance to measure one shared object on a lower set; any other value
 *   is ignored.  It is read once, at the first call.  Every instruction set
 *   gives the same volume.
 */
#ifndef INTERFACE_FDK_ANGLE_H
#define INTERFACE_FDK_ANGLE_H

/* The version of this header and of the library built with it.  Hosts can
 * test FDK_ANGLE_VERNUM at compile time, as 0xMMmmpp (major, minor,
 * patch). */
#define FDK_ANGLE_VERSION "1.1.0"
#define FDK_ANGLE_VERSION_MAJOR 1
#define FDK_ANGLE_VERSION_MINOR 1
#define FDK_ANGLE_VERSION_PATCH 0
#define FDK_ANGLE_VERNUM 0x010100

#if defined(_WIN32)
#  define FDK_ANGLE_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define FDK_ANGLE_API __attribute__((visibility("default")))
#else
#  define FDK_ANGLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The parameter record.  The field order and widths are the interface
 * (System V AMD64 layout): 23 four-byte scalars at offsets 0..88, then the two
 * pointers at offsets 96 and 104; sizeof(fbp_params) is 112.  "float" is IEEE
 * single precision, "int" a 32-bit signed integer. */
typedef struct fbp_params {
    /* Radius of the source orbit: distance from the rotation axis to the
     * source [length]. */
    float src_radius;
    /* Fan-angle extent of the detector [radians]; one column spans
     * det_span_u / n_u. */
    float det_span_u;
    /* Offset of the view angles, in units of the angular increment
     * 2 pi / n_views [views].  Adding n_views turns every source by one full
     * turn. */
    float angle_offset;
    /* Integer multiplier of the view index: view t lies at
     * (angle_step * t + angle_offset) * angle_increment.  A negative value
     * makes the angles decrease with t; 0 puts every view at the same angle. */
    int angle_step;
    /* Extent of the detector along its rows' axis, at the detector
     * [length]; one row spans det_span_v / n_v. */
    float det_span_v;
    /* Number of detector columns; first index of proj. */
    int n_u;
    /* Number of detector rows; second index of proj. */
    int n_v;
    /* Shift of the detector centre along u [columns]: fan angle 0 falls on
     * column position det_offset_u + (n_u - 1)/2. */
    float det_offset_u;
    /* Shift of the detector centre along v [rows]: height 0 falls on row
     * position det_offset_v + (n_v - 1)/2. */
    float det_offset_v;
    /* Subtracted from every voxel x, y and z coordinate [length] (first of
     * the two shifts). */
    float vol_shift_x;
    float vol_shift_y;
    float vol_shift_z;
    /* Subtracted from every voxel x, y and z coordinate after vol_shift_*
     * [length]. */
    float vol_offset_x;
    float vol_offset_y;
    float vol_offset_z;
    /* Number of projections (views): third index of proj.  The angular
     * increment is a full turn divided by n_views, and the sum over views is
     * divided by n_views. */
    int n_views;
    /* Source-to-detector distance along the central ray [length]. */
    float src_det_dist;
    /* Half the width of the reconstructed x-y field [length]: the x and y
     * voxel pitch is 2 fov_radius / grid_size. */
    float fov_radius;
    /* Divisor of the x-y pitch: the number of voxels across 2 fov_radius.
     * nx and ny (and nz) are normally at most grid_size. */
    int grid_size;
    /* Voxel pitch along z [length]. */
    float pitch_z;
    /* Volume size along x, y and z: first, second and third (innermost,
     * contiguous) index of vol. */
    int nx;
    int ny;
    int nz;
    /* Projection data, read only: proj[column][row][view]. */
    float ***proj;
    /* Output volume, overwritten: vol[x][y][z]. */
    float ***vol;
} fbp_params;

/* Backprojects the projections named by *params into the volume it names.
 * Synchronous: when it returns, every voxel holds its final value and no
 * thread of the library still runs.  *params is only read. */
FDK_ANGLE_API void fbp(const fbp_params *params);

#ifdef __cplusplus
}
#endif

#endif /* INTERFACE_FDK_ANGLE_H */
