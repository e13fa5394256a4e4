// Whole calls: which voxels are written, with what, on any layout and any
// number of threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"
#include "kernel_fast.h"
#include "voxel_walk.h"

namespace fdk_angle {
namespace {

using fdk_test::row_layout;
using fdk_test::scan;

// A scan of small_record() with random projections.
scan random_scan(const fbp_params &record, row_layout layout = row_layout::contiguous,
                 std::uint32_t seed = 7) {
    scan s(record, layout, seed);
    std::mt19937 rng(seed);
    s.proj.fill_random(rng, -1.0f, 2.0f);
    return s;
}

std::vector<std::uint32_t> volume_bits(const fbp_params &record, row_layout layout,
                                       int threads) {
    scan s = random_scan(record, layout);
    s.vol.fill(std::nanf("1"));
    omp_set_num_threads(threads);
    fbp(&s.params);
    EXPECT_TRUE(s.vol.guards_intact());
    return s.vol.bits();
}

class ThreadCount : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

TEST_P(ThreadCount, GivesTheSameBitsAsOneThread) {
    const int threads = GetParam();
    fbp_params record = fdk_test::small_record();
    EXPECT_EQ(volume_bits(record, row_layout::contiguous, threads),
              volume_bits(record, row_layout::contiguous, 1));
    // Fewer x planes than threads still spreads over every thread.
    record.nx = 1;
    EXPECT_EQ(volume_bits(record, row_layout::contiguous, threads),
              volume_bits(record, row_layout::contiguous, 1));
}

INSTANTIATE_TEST_SUITE_P(Teams, ThreadCount, ::testing::Values(2, 3, 8, 13, 64));

TEST(Volume, ScatteredRowsGiveTheSameBitsAsOneBlock) {
    const fbp_params record = fdk_test::small_record();
    EXPECT_EQ(volume_bits(record, row_layout::scattered, 4),
              volume_bits(record, row_layout::contiguous, 4));
}

TEST(Volume, EveryVoxelIsOverwrittenAndNothingAround) {
    const fbp_params record = fdk_test::small_record();
    scan garbage = random_scan(record, row_layout::scattered);
    std::mt19937 rng(3);
    garbage.vol.fill_random(rng, -1e30f, 1e30f);
    fbp(&garbage.params);
    scan clean = random_scan(record, row_layout::scattered);
    clean.vol.fill(0.0f);
    fbp(&clean.params);
    EXPECT_EQ(garbage.vol.bits(), clean.vol.bits());
    EXPECT_TRUE(garbage.vol.guards_intact());
    EXPECT_TRUE(garbage.proj.guards_intact());
}

TEST(Volume, AnEmptyAxisLeavesTheVolumeUntouched) {
    const int shapes[][3] = {{0, 3, 3}, {3, 0, 3}, {3, 3, 0}, {-1, 3, 3}, {3, 3, -2}, {0, 0, 0}};
    for (const auto &shape : shapes) {
        fbp_params record = fdk_test::small_record();
        scan s = random_scan(record);
        // The arrays hold 3 x 3 x 3 voxels; the record names none of them.
        fdk_test::three_level_array vol(3, 3, 3, row_layout::scattered);
        vol.fill(42.0f);
        const std::vector<std::uint32_t> before = vol.bits();
        s.params.vol = vol.data();
        s.params.nx = shape[0];
        s.params.ny = shape[1];
        s.params.nz = shape[2];
        fbp(&s.params);
        EXPECT_EQ(vol.bits(), before) << shape[0] << " x " << shape[1] << " x " << shape[2];
        EXPECT_TRUE(vol.guards_intact());
    }
}

TEST(Volume, AFullTurnOfAngleOffsetGivesTheSameVolumeUpToRounding) {
    fbp_params record = fdk_test::small_record();
    scan a = random_scan(record);
    fbp(&a.params);
    record.angle_offset += static_cast<float>(record.n_views);
    scan b = random_scan(record);
    fbp(&b.params);
    for (int k = 0; k < record.nx; ++k)
        for (int j = 0; j < record.ny; ++j)
            for (int i = 0; i < record.nz; ++i)
                EXPECT_NEAR(a.vol.at(k, j, i), b.vol.at(k, j, i),
                            1e-3f * (std::fabs(a.vol.at(k, j, i)) + 1e-3f));
}

TEST(Volume, AnAxisBeyondTheGridContinuesTheGrid) {
    // grid 4 with fov 1 and grid 8 with fov 2 have the same pitch, 0.5, so
    // an 8-voxel axis has the same coordinates under both.
    fbp_params beyond = fdk_test::small_record();
    beyond.nx = beyond.ny = beyond.nz = 8;
    beyond.grid_size = 4;
    beyond.fov_radius = 1.0f;
    fbp_params within = beyond;
    within.grid_size = 8;
    within.fov_radius = 2.0f;
    EXPECT_EQ(volume_bits(beyond, row_layout::scattered, 3),
              volume_bits(within, row_layout::scattered, 3));
}

TEST(Volume, NegativeCountsAreEmptyTables) {
    fbp_params record = fdk_test::small_record();
    record.n_views = -3;  // no view adds anything; the scale divides by -3
    for (std::uint32_t bits : volume_bits(record, row_layout::scattered, 2)) {
        EXPECT_EQ(bits, fdk_test::float_bits(0.0f));
    }
    record = fdk_test::small_record();
    record.grid_size = -8;  // a negative pitch: the grid is mirrored
    scan s = random_scan(record, row_layout::scattered);
    fbp(&s.params);
    for (int k = 0; k < record.nx; ++k)
        for (int j = 0; j < record.ny; ++j)
            for (int i = 0; i < record.nz; ++i) EXPECT_TRUE(std::isfinite(s.vol.at(k, j, i)));
    EXPECT_TRUE(s.vol.guards_intact());
}

// Blocks may start and end anywhere, inside a z row or a y plane: splitting
// the index range at any points gives the same voxels as one block.
TEST(Sweep, BlocksResumeAndWrapAnywhere) {
    fbp_params record = fdk_test::small_record();
    record.nx = 3;
    record.ny = 4;
    record.nz = 5;
    scan whole = random_scan(record);
    scan pieces = random_scan(record);
    // One thread, whose block is then split at awkward points.
    omp_set_num_threads(1);
    reconstruct(whole.params, backproject_volume_reference, heap_allocator());
    reconstruct(pieces.params,
                [](const bp_setup &setup, const scratch_allocator &) {
                    sweep_volume(setup, [](const bp_setup &s, std::int64_t begin,
                                           std::int64_t end) {
                        const std::int64_t cuts[] = {begin, 2, 4, 7, 19, 20, 33, 47, end};
                        for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
                            backproject_block_reference(s, cuts[c], cuts[c + 1]);
                        }
                    });
                },
                heap_allocator());
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(whole.vol.bits(), pieces.vol.bits());
}

// The tiles of the fast kernel hold every voxel once, in tiles of at most
// 8 x 8 whole columns, numbered one after the next along the axis asked
// for; the axes are not multiples of the tile.
TEST(Sweep, ColumnTilesCoverTheVolumeOnce) {
    bp_setup s{};
    s.nx = 19;
    s.ny = 10;
    s.nz = 7;
    const std::int64_t total = voxel_count(s);
    for (const bool along_x : {false, true}) {
        std::vector<int> visits(static_cast<std::size_t>(total), 0);
        // Each tile's place (along x, along y) in the grid of tiles.
        std::vector<std::pair<int, int>> cells;
        const column_tiles<8, 8> tiles(s, along_x);
        EXPECT_EQ(tiles.count(), 3 * 2);
        for (std::int64_t tile = 0; tile < tiles.count(); ++tile) {
            tiles.visit(tile, [&](const row_segment *segments, int count) {
                cells.emplace_back(segments[0].k / 8, segments[0].j / 8);
                ASSERT_GT(count, 0);
                ASSERT_LE(count, 64);
                for (int n = 0; n < count; ++n) {
                    const row_segment &seg = segments[n];
                    EXPECT_EQ(seg.k / 8, segments[0].k / 8);
                    EXPECT_EQ(seg.j / 8, segments[0].j / 8);
                    ASSERT_EQ(seg.i_begin, 0);
                    ASSERT_EQ(seg.i_end, s.nz);
                    for (int i = seg.i_begin; i < seg.i_end; ++i) {
                        ++visits[(static_cast<std::size_t>(seg.k) * s.ny + seg.j) * s.nz + i];
                    }
                }
            });
        }
        for (std::int64_t n = 0; n < total; ++n) EXPECT_EQ(visits[n], 1) << "voxel " << n;
        // Consecutive tiles step along x (k) first when asked to, else
        // along y (j).
        auto order = cells;
        std::sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
            if (!along_x) return a < b;
            return std::make_pair(a.second, a.first) < std::make_pair(b.second, b.first);
        });
        EXPECT_EQ(cells, order) << (along_x ? "along x" : "along y");
    }
}

// Threads taking runs of tiles at random moments under the dynamic
// schedule: every tile is taken exactly once, whatever the interleaving,
// and the runs cover the tiles whether or not the run divides them.
TEST(Sweep, TileRunsHandEachTileOutOnce) {
    for (const std::int64_t run : {1, 3, 64}) {
        for (int round = 0; round < 3; ++round) {
            constexpr std::int64_t kTiles = 1000;
            const item_runs runs{kTiles, run};
            std::vector<std::atomic<int>> taken(kTiles);
#pragma omp parallel num_threads(8)
            {
                std::mt19937 random(static_cast<unsigned>(omp_get_thread_num() * 7 + round));
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t r = 0; r < runs.count(); ++r) {
                    for (std::int64_t t = runs.first(r); t < runs.end(r); ++t) taken[t].fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
                }
            }
            for (std::int64_t t = 0; t < kTiles; ++t) {
                EXPECT_EQ(taken[t].load(), 1) << "tile " << t << ", runs of " << run;
            }
        }
    }
}

TEST(Sweep, StaticBlocksCoverTheIndexRangeOnceInOrder) {
    const std::int64_t beyond_32_bits = (std::int64_t{1} << 33) + 5;
    const std::int64_t totals[] = {0, 1, 7, 64, 1000003, beyond_32_bits};
    const int teams[] = {1, 2, 3, 8, 13};
    for (std::int64_t total : totals) {
        for (int threads : teams) {
            std::int64_t next = 0;
            for (int t = 0; t < threads; ++t) {
                const index_block b = static_block(total, threads, t);
                EXPECT_EQ(b.begin, next);
                EXPECT_GE(b.end, b.begin);
                const std::int64_t length = b.end - b.begin;
                EXPECT_TRUE(length == total / threads || length == total / threads + 1);
                next = b.end;
            }
            EXPECT_EQ(next, total) << total << " over " << threads;
        }
    }
}

}  // namespace
}  // namespace fdk_angle
