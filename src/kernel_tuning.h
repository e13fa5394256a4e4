// The tuning constants of the fast kernel that every instruction set
// shares: how views are grouped into blocks and passes, how voxel columns
// are grouped into tiles, and how the views are transposed.  None of them
// changes a result's bits, only how fast it comes; each note says what was
// measured.
#ifndef FDK_ANGLE_KERNEL_TUNING_H
#define FDK_ANGLE_KERNEL_TUNING_H

#include <cstddef>

namespace fdk_angle {

// The processors' cache line: the scratch and the transposed rows are
// aligned to it.
constexpr std::size_t kCacheLineBytes = 64;

// Views of one column handled together over a step of voxels.  Their work
// is split in two passes: the row positions of all of them first, then the
// taps, samples and sums, so that the long chain from a row position to the
// sum does not hold up the loop that adds to the sum.  Their detector
// columns stay in the first-level cache while the column's steps, and the
// next columns, are worked through.  At most kViewsPerPass views; half as
// many for detectors of many rows (see views_per_pass).
constexpr int kViewsPerPass = 16;

// The bytes of detector columns a voxel column reads in one pass (two per
// view, n_v rows each) above which a pass takes half the views.  A tile's
// columns then read half the band of the detector per pass, which stays in
// the second-level cache for the tile's next columns and the next tile.
// Side by side on eight threads: 1.05 to 1.09 times as fast with
// 1024 x 768 at 256^3 and at 512^3, 0.99 to 1.01 with 384 x 768 and
// 2048 x 1536; below the bound, halving lost (0.95 with 1536 x 256) or
// changed nothing (768 x 512, 384 x 256).
constexpr std::size_t kPassColumnBytes = std::size_t{64} << 10;

// Columns of voxels in one tile: the views of a whole block are added to a
// tile's voxels, one pass of views after another, before the next tile.
// For a view, the columns of a tile read a band of detector columns whose
// width grows with the tile's and with the detector's columns per voxel;
// the tile's columns along each ray read the same detector columns, so the
// band of a pass's views comes into the caches once per tile and serves
// its other columns from there, and the tile's running sums stay cached
// from pass to pass.  (8 threads, 256^3 x 360: 1.3 to 1.4 times as fast as
// the columns in memory order with 1536 x 256 and 1024 x 768 detectors,
// measured side by side; 4 x 4 and 16 x 16 tiles were no better.)
constexpr int kTileColumns = 8;

// Runs of consecutive tiles per thread of the team into which each view
// block's tiles are divided; threads take them one at a time.
constexpr int kTileRunsPerThread = 8;

// How large a block of views is: large enough that the team meets at its
// barriers, where every thread waits for the slowest, only a few times per
// call, small enough that the memory a call writes first is little.  Fresh
// memory is faulted in page by page as the transposition first writes it,
// at a cost (about a tenth of a one-thread 128^3 call whose block holds all
// its 180 views, on the virtual machine measured) that larger blocks pay
// and a team of one gains nothing for.  So a block holds at most
// kViewsPerThread views per thread of the team.
constexpr int kViewsPerThread = 64;

// glibc's malloc maps an allocation above 32 MiB afresh on every call (below
// that, memory freed by one call serves the next), and the page faults of a
// fresh mapping cost more than the barriers that larger blocks save: 8
// threads, 256^3 x 360, 384 x 256 ran 4 to 9 % slower with 64-MiB blocks of
// 170 views than with 25-MiB blocks of 64.  So a call's scratch stays within
// this unless that leaves fewer than kFewViews views per block, as with the
// largest detectors, whose calls last long enough for the faults not to
// matter.
constexpr std::size_t kReusedScratchBytes = std::size_t{32} << 20;
constexpr int kFewViews = 16;

// Rows copied together: each view's part of them fills one cache line of
// the image, and their samples of one view block stay in the first-level
// cache while the block's views are written out one after another.
constexpr int kRowTile = 16;

}  // namespace fdk_angle

#endif
