// Scratch memory: what a call does when a table or the fast kernel's view
// block cannot be allocated, and that everything taken is given back.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"

namespace fdk_angle {
namespace {

// An allocator that fails its n-th request and records what is live.
struct failing_heap {
    static inline int calls = 0;
    static inline int fail_at = -1;
    static inline std::set<void *> live;
    static inline int releases_of_unknown = 0;

    static void reset(int fail_on_call) {
        calls = 0;
        fail_at = fail_on_call;
        live.clear();
        releases_of_unknown = 0;
    }
    static void *allocate(std::size_t bytes) {
        EXPECT_GT(bytes, 0u);
        if (calls++ == fail_at) return nullptr;
        void *memory = std::malloc(bytes);
        live.insert(memory);
        return memory;
    }
    static void release(void *memory) {
        if (memory == nullptr) return;
        if (live.erase(memory) == 0) ++releases_of_unknown;
        std::free(memory);
    }
};

constexpr int kTables = 5;

// The two kernels and the allocations a successful call makes with each:
// the fast kernel takes one more, for the team's transposed view block.
const struct {
    const char *name;
    volume_kernel kernel;
    int allocations;
} kKernels[] = {{"reference", backproject_volume_reference, kTables},
                {"fast", backproject_volume_fast, kTables + 1}};

TEST(ScratchMemory, EveryAllocationIsReleasedAfterASuccessfulCall) {
    for (const auto &k : kKernels) {
        fdk_test::scan s(fdk_test::small_record());
        failing_heap::reset(-1);
        reconstruct(s.params, k.kernel, {failing_heap::allocate, failing_heap::release});
        EXPECT_EQ(failing_heap::calls, k.allocations) << k.name;
        EXPECT_TRUE(failing_heap::live.empty()) << k.name;
        EXPECT_EQ(failing_heap::releases_of_unknown, 0) << k.name;
    }
}

TEST(ScratchMemory, AFailedTableLeavesEveryVoxelNaNAndLeaksNothing) {
    for (const auto &k : kKernels) {
        for (int failing = 0; failing < kTables; ++failing) {
            SCOPED_TRACE(testing::Message() << k.name << " kernel, allocation " << failing);
            fdk_test::scan s(fdk_test::small_record(), fdk_test::row_layout::scattered);
            std::mt19937 rng(failing);
            s.proj.fill_random(rng, 0.0f, 1.0f);
            s.vol.fill(1.0f);
            failing_heap::reset(failing);
            reconstruct(s.params, k.kernel, {failing_heap::allocate, failing_heap::release});
            EXPECT_EQ(failing_heap::calls, failing + 1) << "stops at the first failure";
            EXPECT_TRUE(failing_heap::live.empty());
            EXPECT_EQ(failing_heap::releases_of_unknown, 0);
            for (int k = 0; k < s.params.nx; ++k)
                for (int j = 0; j < s.params.ny; ++j)
                    for (int i = 0; i < s.params.nz; ++i)
                        ASSERT_TRUE(std::isnan(s.vol.at(k, j, i)));
            EXPECT_TRUE(s.vol.guards_intact());
        }
    }
}

// Without its view block the fast kernel's team computes the volume with
// the literal kernel: the same bits, on any team size, and nothing leaks.
TEST(ScratchMemory, TheFastKernelWithoutItsViewBlockGivesTheSameVolume) {
    fdk_test::scan s(fdk_test::small_record(), fdk_test::row_layout::scattered);
    std::mt19937 rng(3);
    s.proj.fill_random(rng, -1.0f, 1.0f);
    omp_set_num_threads(1);
    reconstruct(s.params, backproject_volume_reference, heap_allocator());
    const std::vector<std::uint32_t> expected = s.vol.bits();
    for (const int threads : {1, 4}) {
        s.vol.fill(1.0f);
        omp_set_num_threads(threads);
        failing_heap::reset(kTables);
        reconstruct(s.params, backproject_volume_fast,
                    {failing_heap::allocate, failing_heap::release});
        EXPECT_EQ(failing_heap::calls, kTables + 1);
        EXPECT_TRUE(failing_heap::live.empty());
        EXPECT_EQ(s.vol.bits(), expected) << threads << " threads";
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(ScratchMemory, EmptyTablesAreNotFailures) {
    // No views, no grid and no voxels: every table is empty, yet taken and
    // released like any other.
    fbp_params record = fdk_test::small_record();
    record.n_views = 0;
    record.grid_size = 0;
    record.nx = record.ny = record.nz = 0;
    fdk_test::scan s(record);
    failing_heap::reset(-1);
    reconstruct(s.params, backproject_volume_reference,
                {failing_heap::allocate, failing_heap::release});
    EXPECT_EQ(failing_heap::calls, kTables);
    EXPECT_TRUE(failing_heap::live.empty());
}

}  // namespace
}  // namespace fdk_angle
