// What hosts do that a single call does not show: calling fbp from several
// threads at once, calling it again and again, sweeping more voxels than a
// 32-bit index counts, and stepping view angles up to the 32-bit limit.
// Leaks show up in the sanitizer build, whose LeakSanitizer checks every
// test process at exit.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"
#include "geometry.h"
#include "voxel_walk.h"

namespace {

using fdk_test::row_layout;
using fdk_test::three_level_array;

// Geometry variants that share the projection sizes of small_record but
// differ in everything a call derives from the record.
fbp_params record_variant(int n) {
    fbp_params p = fdk_test::small_record();
    p.angle_offset += 0.37f * n;
    p.vol_shift_x += 0.21f * n;
    p.fov_radius += 0.5f * n;
    p.grid_size += n;
    p.nx = 5 + n;
    p.ny = 8 - n;
    p.nz = 3 + 2 * n;
    return p;
}

std::vector<std::uint32_t> volume_of(fbp_params p, three_level_array *vol) {
    p.vol = vol->data();
    fbp(&p);
    EXPECT_TRUE(vol->guards_intact());
    return vol->bits();
}

TEST(Concurrency, HostThreadsCallingAtOnceGetTheSequentialVolumes) {
    constexpr int kHostThreads = 4;
    constexpr int kRounds = 12;
    const fbp_params base = fdk_test::small_record();
    three_level_array proj(base.n_u, base.n_v, base.n_views, row_layout::scattered);
    std::mt19937 rng(5);
    proj.fill_random(rng, -1.0f, 1.0f);
    const std::vector<std::uint32_t> proj_before = proj.bits();

    std::vector<fbp_params> records;
    std::vector<std::vector<std::uint32_t>> sequential;
    for (int n = 0; n < kHostThreads; ++n) {
        records.push_back(record_variant(n));
        records.back().proj = proj.data();
        three_level_array vol(records.back().nx, records.back().ny, records.back().nz);
        sequential.push_back(volume_of(records.back(), &vol));
    }

    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<three_level_array>> vols;
        for (const fbp_params &p : records) {
            vols.emplace_back(new three_level_array(p.nx, p.ny, p.nz, row_layout::scattered, round));
            vols.back()->fill(static_cast<float>(round));
        }
        // The threads wait for each other so that the calls overlap.
        std::atomic<int> waiting{kHostThreads};
        std::vector<std::thread> hosts;
        for (int n = 0; n < kHostThreads; ++n) {
            hosts.emplace_back([&, n] {
                fbp_params p = records[n];
                p.vol = vols[n]->data();
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                fbp(&p);
            });
        }
        for (std::thread &host : hosts) host.join();
        for (int n = 0; n < kHostThreads; ++n) {
            ASSERT_TRUE(vols[n]->guards_intact()) << "round " << round << " thread " << n;
            ASSERT_EQ(vols[n]->bits(), sequential[n]) << "round " << round << " thread " << n;
        }
    }
    EXPECT_EQ(proj.bits(), proj_before);
}

TEST(Concurrency, HundredsOfCallsGiveTheSameVolumeWhateverItHeldBefore) {
    fdk_test::scan s(fdk_test::small_record(), row_layout::scattered);
    std::mt19937 rng(9);
    s.proj.fill_random(rng, -1.0f, 1.0f);
    fbp(&s.params);
    const std::vector<std::uint32_t> first = s.vol.bits();
    for (int call = 1; call < 200; ++call) {
        s.vol.fill(call % 2 ? std::nanf("") : static_cast<float>(call));
        fbp(&s.params);
        ASSERT_EQ(s.vol.bits(), first) << "call " << call;
    }
    EXPECT_TRUE(s.vol.guards_intact());
}

// A block kernel that checks, voxel by voxel, that the walk of its block
// names voxel n at linear index n, and records the blocks it was given.
struct sweep_log {
    std::mutex lock;
    std::vector<fdk_angle::index_block> blocks;
    std::atomic<bool> walked_right{true};
    bool walk = false;
};
sweep_log *active_log = nullptr;

void logging_kernel(const fdk_angle::bp_setup &s, std::int64_t begin, std::int64_t end) {
    if (active_log->walk) {
        std::int64_t n = begin;
        bool right = true;
        fdk_angle::for_each_voxel(s, begin, end, [&](int k, int j, int i) {
            const bool inside = k >= 0 && k < s.nx && j >= 0 && j < s.ny && i >= 0 && i < s.nz;
            right = right && inside &&
                    (static_cast<std::int64_t>(k) * s.ny + j) * s.nz + i == n;
            ++n;
        });
        if (!right) active_log->walked_right = false;
    }
    std::lock_guard<std::mutex> guard(active_log->lock);
    active_log->blocks.push_back({begin, end});
}

// A team of three, so that blocks start inside z rows and y planes.
TEST(LargeVolumes, SweepBeyondThe32BitIndexVisitsEveryVoxelOnce) {
    struct volume {
        int nx, ny, nz;
        bool walk;  // walk every voxel, or only check the partition
    };
    const volume volumes[] = {
        {1031, 1033, 2017, true},    // just over 2^31 voxels
        {2048, 2048, 2048, false},   // 2^33 voxels: 0 in a 32-bit product
    };
    const int default_team = omp_get_max_threads();
    for (const volume &v : volumes) {
        SCOPED_TRACE(testing::Message() << v.nx << " x " << v.ny << " x " << v.nz);
        fdk_angle::bp_setup setup{};
        setup.nx = v.nx;
        setup.ny = v.ny;
        setup.nz = v.nz;
        const std::int64_t total = static_cast<std::int64_t>(v.nx) * v.ny * v.nz;
        ASSERT_EQ(fdk_angle::voxel_count(setup), total);

        sweep_log log;
        log.walk = v.walk;
        active_log = &log;
        omp_set_num_threads(3);
        fdk_angle::sweep_volume(setup, logging_kernel);
        omp_set_num_threads(default_team);
        active_log = nullptr;

        std::sort(log.blocks.begin(), log.blocks.end(),
                  [](const fdk_angle::index_block &a, const fdk_angle::index_block &b) {
                      return a.begin < b.begin;
                  });
        std::int64_t covered = 0;
        for (const fdk_angle::index_block &block : log.blocks) {
            EXPECT_EQ(block.begin, covered);
            EXPECT_LT(block.begin, block.end);
            covered = block.end;
        }
        EXPECT_EQ(covered, total);
        EXPECT_TRUE(log.walked_right.load());
    }
}

// The product angle_step * t is an exact 32-bit integer, rounded to single
// only once: near the limit, a product taken in single from the rounded
// angle_step would put the last views hundreds of increments away.
TEST(AngleStep, ProductsAtThe32BitLimitAreExactBeforeRounding) {
    struct record_case {
        int n_views;
        int angle_step;
    };
    const record_case cases[] = {
        {64, INT_MAX / 63}, {64, INT_MIN / 63}, {2, INT_MAX}, {2, INT_MIN},
    };
    for (const record_case &c : cases) {
        fbp_params p = fdk_test::small_record();
        p.n_views = c.n_views;
        p.angle_step = c.angle_step;
        const fdk_angle::derived_geometry g = fdk_angle::derive_geometry(p);
        for (int t = 0; t < c.n_views; ++t) {
            const std::int64_t product = static_cast<std::int64_t>(c.angle_step) * t;
            EXPECT_EQ(fdk_angle::view_angle(p, g, t),
                      (static_cast<float>(product) + p.angle_offset) * g.angle_increment)
                << "angle_step " << c.angle_step << ", view " << t;
        }
    }
}

}  // namespace
