// The vectorised kernel against the literal one, bit for bit, on every
// instruction set this machine can run, on teams of several sizes and view
// blocks of several lengths.
#include <gtest/gtest.h>
#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"
#include "hwy/highway.h"
#include "geometry.h"
#include "isa_dispatch.h"
#include "kernel_fast.h"
#include "view_block.h"

namespace {

using fdk_test::float_bits;
using fdk_test::row_layout;
using fdk_test::scan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A team size and the scratch bound of the fast kernel, which sets how many
// views one transposed block holds.
struct team_setting {
    int threads;
    int views_per_block;  // about this many views per block; 0: the default bound
};

fdk_angle::scratch_allocator allocator_for(const fbp_params &p, const team_setting &team) {
    fdk_angle::scratch_allocator allocator = fdk_angle::heap_allocator();
    if (team.views_per_block > 0) {
        fdk_angle::bp_setup sizes{};
        sizes.n_u = p.n_u;
        sizes.n_v = p.n_v;
        sizes.nz = p.nz;
        allocator.kernel_bytes =
            fdk_angle::scratch_bound_for_views(sizes, team.views_per_block, team.threads);
    }
    return allocator;
}

// Runs `kernel` over the whole volume of `s` and returns the voxels' bits.
std::vector<std::uint32_t> volume_bits(scan &s, fdk_angle::volume_kernel kernel,
                                       const team_setting &team) {
    omp_set_num_threads(team.threads);
    s.vol.fill(12345.0f);  // stale content must not survive
    fdk_angle::reconstruct(s.params, kernel, allocator_for(s.params, team));
    EXPECT_TRUE(s.vol.guards_intact());
    EXPECT_TRUE(s.proj.guards_intact());
    return s.vol.bits();
}

std::vector<std::uint32_t> reference_bits(scan &s) {
    return volume_bits(s, fdk_angle::backproject_volume_reference, {1, 0});
}

bool is_nan_bits(std::uint32_t bits) {
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0;
}

// Every voxel equal bit for bit, any NaN matching any NaN.  Returns the
// first differing voxel index or -1.
long first_difference(const std::vector<std::uint32_t> &expected,
                      const std::vector<std::uint32_t> &actual) {
    if (expected.size() != actual.size()) return 0;
    for (std::size_t n = 0; n < expected.size(); ++n) {
        if (expected[n] == actual[n]) continue;
        if (is_nan_bits(expected[n]) && is_nan_bits(actual[n])) continue;
        return static_cast<long>(n);
    }
    return -1;
}

std::string describe(const std::vector<std::uint32_t> &expected,
                     const std::vector<std::uint32_t> &actual, long n) {
    auto show = [](std::uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        char text[48];
        std::snprintf(text, sizeof text, "%.9g (0x%08x)", f, bits);
        return std::string(text);
    };
    return "voxel " + std::to_string(n) + ": reference " + show(expected[n]) +
           ", fast " + show(actual[n]);
}

// Runs `check` once per instruction set that the machine supports and the
// library was built for, with the dispatch restricted to that set.
template <typename Check>
void for_each_target(Check check) {
    // Back to the normal dispatch however the loop ends.
    struct restore_dispatch {
        ~restore_dispatch() { hwy::SetSupportedTargetsForTest(0); }
    } restore;
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        ASSERT_STREQ(fdk_angle::fast_kernel_target(), hwy::TargetName(target));
        check();
    }
}

void expect_same_bits(const std::vector<std::uint32_t> &expected,
                      const std::vector<std::uint32_t> &actual,
                      const team_setting &team) {
    const long n = first_difference(expected, actual);
    EXPECT_EQ(n, -1) << team.threads << " threads, blocks of about "
                     << team.views_per_block << " views, "
                     << (n >= 0 ? describe(expected, actual, n) : "");
}

// The fast kernel on every target and team given, against the reference
// with one thread.
void expect_same_as_reference(scan &s, const std::vector<team_setting> &teams) {
    const std::vector<std::uint32_t> expected = reference_bits(s);
    for_each_target([&] {
        for (const team_setting &team : teams) {
            expect_same_bits(expected,
                             volume_bits(s, fdk_angle::backproject_volume_fast, team),
                             team);
        }
    });
}

// Teams whose static blocks start inside z rows and y planes, and view
// blocks of the default size, of one view, and of a few views that do not
// divide n_views.
const std::vector<team_setting> kTeams = {{1, 0}, {3, 5}, {8, 0}, {13, 1}};

struct edge_case {
    const char *name;
    void (*adjust)(fbp_params &p);
    void (*fill)(scan &s);  // projection values; random when null
};

void fill_random(scan &s) {
    std::mt19937 rng(7);
    s.proj.fill_random(rng, -2.0f, 3.0f);
}

// A few samples of every kind of non-finite value among random ones.
void fill_with_non_finite(scan &s) {
    fill_random(s);
    const fbp_params &p = s.params;
    for (int a = 0; a < p.n_u; a += 3) {
        for (int b = a % 2; b < p.n_v; b += 4) {
            for (int l = (a + b) % 5; l < p.n_views; l += 7) {
                s.proj.at(a, b, l) = (l % 3 == 0) ? kNaN : (l % 3 == 1) ? kInf : -kInf;
            }
        }
    }
}

// A short scan as it reaches the library: a full turn of which only the
// first third was measured, the other views all zero (some -0).  With the
// teams' view blocks some blocks are all zero, some partly.  The last view
// has one nonzero sample, in a column that a thread other than the first
// transposes.
void fill_short_scan(scan &s) {
    fill_random(s);
    const fbp_params &p = s.params;
    for (int a = 0; a < p.n_u; ++a)
        for (int b = 0; b < p.n_v; ++b)
            for (int l = p.n_views / 3; l < p.n_views; ++l)
                s.proj.at(a, b, l) = (a + l) % 4 == 0 ? -0.0f : 0.0f;
    if (p.n_u > 0 && p.n_v > 0 && p.n_views > 0) {
        s.proj.at(std::min(p.n_u / 2 + 1, p.n_u - 1), p.n_v / 2, p.n_views - 1) = 1.5f;
    }
}

void fill_zero(scan &s) { s.proj.fill(0.0f); }

// Voxels on the rotation axis at height 0 of an odd grid without shifts: for
// every view their fan angle is 0 and their row height 0.
void centre_on_axis(fbp_params &p) {
    p.vol_shift_x = p.vol_shift_y = p.vol_shift_z = 0.0f;
    p.vol_offset_x = p.vol_offset_y = p.vol_offset_z = 0.0f;
    p.nx = p.ny = 7;
    p.nz = 5;
    p.grid_size = 7;
}

const edge_case kEdgeCases[] = {
    {"small record", [](fbp_params &) {}, nullptr},
    {"no views: every voxel NaN", [](fbp_params &p) { p.n_views = 0; }, nullptr},
    {"one view", [](fbp_params &p) { p.n_views = 1; }, nullptr},
    {"one column: nothing qualifies", [](fbp_params &p) { p.n_u = 1; }, nullptr},
    {"one row: nothing qualifies", [](fbp_params &p) { p.n_v = 1; }, nullptr},
    {"two by two detector", [](fbp_params &p) { p.n_u = p.n_v = 2; }, nullptr},
    {"negative angle step", [](fbp_params &p) { p.angle_step = -3; }, nullptr},
    {"zero angle step", [](fbp_params &p) { p.angle_step = 0; }, nullptr},
    {"detector beside the volume: no view qualifies",
     [](fbp_params &p) { p.det_offset_u = 40.0f; }, nullptr},
    {"detector above the volume: no row qualifies",
     [](fbp_params &p) { p.det_offset_v = -30.0f; }, nullptr},
    {"on a column and a row",
     [](fbp_params &p) {
         centre_on_axis(p);
         p.det_offset_u = 0.5f;  // centre_u = 8
         p.det_offset_v = 0.5f;  // centre_v = 6
     },
     nullptr},
    {"on the last column and the last row",
     [](fbp_params &p) {
         centre_on_axis(p);
         p.det_offset_u = 7.5f;  // centre_u = 15 = n_u - 1
         p.det_offset_v = 5.5f;  // centre_v = 11 = n_v - 1
     },
     nullptr},
    {"just below column and row 0",
     [](fbp_params &p) {
         centre_on_axis(p);
         p.det_offset_u = -7.75f;  // centre_u = -0.25
         p.det_offset_v = -5.75f;
     },
     nullptr},
    {"voxels in the plane of the source: depth 0",
     [](fbp_params &p) {
         // x = 40 = src_radius at k = 8 for the view at angle 0.
         centre_on_axis(p);
         p.angle_offset = 0.0f;
         p.fov_radius = 45.0f;
         p.grid_size = p.nx = p.ny = p.nz = 9;
         p.pitch_z = 10.0f;
     },
     nullptr},
    {"huge row positions: floors beyond 32 bits",
     [](fbp_params &p) { p.det_span_v = 1e-30f; }, nullptr},
    {"huge column positions", [](fbp_params &p) { p.det_span_u = 1e-30f; }, nullptr},
    {"row position of the order of 2^31",
     [](fbp_params &p) {
         p.det_span_v = 9.0f * 1e-9f;
         p.det_offset_v = -2147483520.0f;
     },
     nullptr},
    {"NaN and infinite samples", [](fbp_params &) {}, fill_with_non_finite},
    {"odd sizes, long z rows",
     [](fbp_params &p) {
         p.nx = 3;
         p.ny = 2;
         p.nz = 37;
         p.grid_size = 40;
         p.pitch_z = 0.3f;
     },
     nullptr},
    {"rows of several steps of vectors",
     [](fbp_params &p) {
         p.nx = 2;
         p.ny = 2;
         p.nz = 70;
         p.grid_size = 70;
         p.pitch_z = 0.15f;
     },
     nullptr},
    {"more views than one transposed block",
     [](fbp_params &p) {
         p.n_views = 77;
         p.n_u = 5;
         p.n_v = 3;
     },
     nullptr},
    {"short scan: views of zeros", [](fbp_params &) {}, fill_short_scan},
    {"short scan over several blocks", [](fbp_params &p) { p.n_views = 150; },
     fill_short_scan},
    {"every sample zero", [](fbp_params &) {}, fill_zero},
};

void PrintTo(const edge_case &c, std::ostream *out) { *out << c.name; }

class FastKernelEdgeCases : public ::testing::TestWithParam<edge_case> {};

TEST_P(FastKernelEdgeCases, MatchesReferenceBitForBit) {
    fbp_params p = fdk_test::small_record();
    GetParam().adjust(p);
    scan s(p, row_layout::scattered, 3);
    (GetParam().fill ? GetParam().fill : fill_random)(s);
    expect_same_as_reference(s, kTeams);
}

INSTANTIATE_TEST_SUITE_P(
    Records, FastKernelEdgeCases, ::testing::ValuesIn(kEdgeCases),
    [](const ::testing::TestParamInfo<edge_case> &info) {
        std::string name;
        for (const char *c = info.param.name; *c != '\0' && *c != ':'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
            else if (*c == ' ') name += '_';
        }
        return name;
    });

TEST(FastKernel, MatchesReferenceOnRandomRecords) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        const fbp_params p = fdk_test::random_record(rng);
        const row_layout layout =
            trial % 2 ? row_layout::scattered : row_layout::contiguous;
        scan s(p, layout, trial);
        if (trial % 10 == 0) {
            fill_with_non_finite(s);
        } else if (trial % 10 == 5) {
            fill_short_scan(s);
        } else {
            s.proj.fill_random(rng, -1.0f, 1.0f);
        }
        const team_setting team{1 + trial % 8, static_cast<int>(rng() % 12)};
        SCOPED_TRACE("trial " + std::to_string(trial));
        expect_same_as_reference(s, {team});
        if (HasFailure()) break;
    }
}

// Threads claim runs of tiles as they finish the ones before, so which
// thread adds a view block to which voxels changes from call to call; here
// more so with teams larger than the machine's cores, whose threads the
// system interrupts at random, and blocks of one or three views, whose
// claims start over 24 and 8 times a call.  Every call gives the literal
// kernel's bits.  The 37 x 29 columns leave partial tiles at two edges.
TEST(FastKernel, MatchesReferenceWhicheverThreadTakesEachTile) {
    fbp_params p = fdk_test::small_record();
    p.grid_size = p.nx = 37;
    p.ny = 29;
    p.nz = 20;
    p.n_u = 48;
    p.n_v = 24;
    scan s(p, row_layout::scattered, 11);
    fill_random(s);
    const std::vector<std::uint32_t> expected = reference_bits(s);
    for (const team_setting team : {team_setting{29, 1}, team_setting{16, 3}, team_setting{8, 0}}) {
        for (int call = 0; call < 4; ++call) {
            expect_same_bits(expected, volume_bits(s, fdk_angle::backproject_volume_fast, team),
                             team);
        }
    }
}

// The block holds as many views as the bound allows, up to the most a block
// takes, the most asked for and the views there are; a detector of which
// not one view fits gets none.
TEST(FastKernel, ViewBlocksAreTheLargestWithinTheScratchBound) {
    const struct {
        int n_u, n_v, n_views, threads;
        std::size_t bound;
        int most_views;
    } cases[] = {
        {16, 12, 1000, 1, fdk_angle::kFastScratchBytes, 2000},
        {16, 12, 1000, 1, fdk_angle::kFastScratchBytes, 64},
        {16, 12, 5, 1, fdk_angle::kFastScratchBytes, 64},
        {384, 256, 360, 8, fdk_angle::kFastScratchBytes, 512},
        {384, 256, 360, 1024, fdk_angle::kFastScratchBytes, 1024},
        {2048, 2048, 360, 4, fdk_angle::kFastScratchBytes, 256},
        {4096, 4096, 360, 1, fdk_angle::kFastScratchBytes, 64},
        {2147483647, 2147483647, 360, 1, fdk_angle::kFastScratchBytes, 64},
        {16, 12, 1000, 3, 5000, 1024},
        {16, 12, 1000, 3, 64, 1024},
        {1, 1, 1000, 1, fdk_angle::kFastScratchBytes, 1024},
    };
    for (const auto &c : cases) {
        fdk_angle::bp_setup setup{};
        setup.n_u = c.n_u;
        setup.n_v = c.n_v;
        setup.n_views = c.n_views;
        SCOPED_TRACE(testing::Message() << c.n_u << " x " << c.n_v << ", "
                                        << c.threads << " threads, " << c.bound << " bytes");
        const fdk_angle::view_block_plan plan =
            fdk_angle::plan_view_blocks(setup, c.threads, c.bound, c.most_views);
        const int most = std::min({c.n_views, fdk_angle::kMostViewsPerBlock, c.most_views});
        ASSERT_LE(plan.views, most);
        if (plan.views > 0) {
            EXPECT_LE(plan.bytes, c.bound);
            EXPECT_EQ(plan.bytes, fdk_angle::view_block_bytes(setup, plan.views, c.threads));
        }
        const std::size_t samples = static_cast<std::size_t>(c.n_u) * c.n_v;
        if (plan.views < most && samples < (std::size_t{1} << 40)) {
            EXPECT_GT(fdk_angle::view_block_bytes(setup, plan.views + 1, c.threads), c.bound);
        }
    }
}

// A detector of which not one view fits the scratch bound: the volume is
// computed by the reference kernel.  proj is never read here (no row
// position qualifies), so it can stay null.
TEST(FastKernel, DetectorTooLargeForScratchFallsBackToReference) {
    fbp_params p = fdk_test::small_record();
    p.det_offset_v = 1e6f;
    scan s(p);
    s.params.n_u = 4096;
    s.params.n_v = 4096;
    s.params.proj = nullptr;
    const std::vector<std::uint32_t> expected = reference_bits(s);
    for_each_target([&] {
        EXPECT_EQ(volume_bits(s, fdk_angle::backproject_volume_fast, {3, 0}), expected);
    });
}

// A view of zeros adds nothing to a voxel, except to one at its source,
// where dist is 0 and the zero sample gives 0 / 0.  The centre voxel is
// put exactly at the source of one view (its depth rounds to a tiny
// nonzero number, so the view qualifies there), and that view is all zero:
// the literal kernel's voxel is NaN, and so must the fast kernel's be.
TEST(FastKernel, ViewOfZerosThroughAVoxelAtItsSourceGivesNaN) {
    fbp_params p = fdk_test::small_record();
    centre_on_axis(p);
    std::vector<fdk_angle::float_pair> src_pos(p.n_views), view_dir(p.n_views);
    // The first view whose source, as a voxel, lies at a tiny nonzero depth
    // (at most radii it rounds to 0 for every view).
    int view = -1;
    for (float radius = 40.0f; view < 0 && radius < 41.0f; radius += 0.0625f) {
        p.src_radius = radius;
        const fdk_angle::derived_geometry g = fdk_angle::derive_geometry(p);
        fdk_angle::fill_view_tables(p, g, src_pos.data(), view_dir.data(), p.n_views);
        for (int t = 0; t < p.n_views && view < 0; ++t) {
            const float x = src_pos[t].x, y = src_pos[t].y;
            const float depth =
                std::fabs((view_dir[t].y * y + x * view_dir[t].x) - radius);
            if (depth != 0.0f) view = t;
        }
    }
    ASSERT_GE(view, 0);
    p.vol_shift_x = -src_pos[view].x;
    p.vol_shift_y = -src_pos[view].y;
    scan s(p, row_layout::scattered);
    fill_random(s);
    for (int a = 0; a < p.n_u; ++a)
        for (int b = 0; b < p.n_v; ++b) s.proj.at(a, b, view) = 0.0f;
    const int centre = p.nx / 2, middle = p.nz / 2;
    omp_set_num_threads(1);
    fdk_angle::reconstruct(s.params, fdk_angle::backproject_volume_reference,
                           fdk_angle::heap_allocator());
    ASSERT_TRUE(std::isnan(s.vol.at(centre, centre, middle))) << "the fixture misses the source";
    expect_same_as_reference(s, kTeams);
}

// FDK_ANGLE_MAX_ISA names an instruction set in any case; anything else
// leaves the dispatch alone.
TEST(InstructionSetCap, NamesAreReadInAnyCase) {
    using fdk_angle::isa_cap;
    const struct {
        const char *name;
        isa_cap cap;
    } cases[] = {{"avx512", isa_cap::avx512}, {"AVX512", isa_cap::avx512},
                 {"avx2", isa_cap::avx2},     {"Avx2", isa_cap::avx2},
                 {"sse4", isa_cap::sse4},     {"ssse3", isa_cap::ssse3},
                 {"scalar", isa_cap::scalar}, {"SCALAR", isa_cap::scalar},
                 {nullptr, isa_cap::none},    {"", isa_cap::none},
                 {"avx", isa_cap::none},      {"sse4.2", isa_cap::none},
                 {"avx2 ", isa_cap::none},    {"neon", isa_cap::none}};
    for (const auto &c : cases) {
        EXPECT_EQ(fdk_angle::parse_isa_cap(c.name), c.cap) << (c.name ? c.name : "null");
    }
}

// Run once as is and once per FDK_ANGLE_MAX_ISA value (tests/CMakeLists.txt):
// the kernel dispatches to the best instruction set the machine has within
// the cap, and the volume is the literal kernel's.
TEST(InstructionSetCap, TheEnvironmentCapsTheDispatchWithTheSameVolume) {
    const struct {
        const char *name;
        std::int64_t best_allowed;  // Highway's bit of the best set allowed
    } caps[] = {{"avx512", HWY_AVX3_DL}, {"avx2", HWY_AVX2}, {"sse4", HWY_SSE4},
                {"ssse3", HWY_SSSE3},    {"scalar", HWY_EMU128}};
    const char *const value = std::getenv("FDK_ANGLE_MAX_ISA");
    std::int64_t best_allowed = 0;
    for (const auto &cap : caps) {
        if (value != nullptr && strcasecmp(value, cap.name) == 0) best_allowed = cap.best_allowed;
    }
    // Highway lists the sets best first; lower bits are larger sets.
    const char *expected = nullptr;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        if (target >= best_allowed) {
            expected = hwy::TargetName(target);
            break;
        }
    }
    ASSERT_NE(expected, nullptr);
    EXPECT_STREQ(fdk_angle::fast_kernel_target(), expected) << (value ? value : "no cap");

    fbp_params p = fdk_test::small_record();
    p.n_views = 70;
    scan s(p, row_layout::scattered);
    fill_random(s);
    const std::vector<std::uint32_t> expected_bits = reference_bits(s);
    for (const team_setting &team : kTeams) {
        expect_same_bits(expected_bits,
                         volume_bits(s, fdk_angle::backproject_volume_fast, team), team);
    }
}

// The kernel computes its square roots in single precision; the literal
// kernel takes them in double and rounds.  Both agree for every float.
TEST(FastKernelNumerics, FloatSquareRootEqualsRoundedDoubleSquareRoot) {
    std::mt19937 rng(11);
    auto check = [](std::uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        const float single = std::sqrt(f);
        const float rounded = static_cast<float>(std::sqrt(static_cast<double>(f)));
        if (std::isnan(single) && std::isnan(rounded)) return true;
        return float_bits(single) == float_bits(rounded);
    };
    for (std::uint32_t bits : {0u, 0x80000000u, 1u, 0x7f7fffffu, 0x7f800000u,
                               0x00800000u, 0x007fffffu}) {
        ASSERT_TRUE(check(bits)) << bits;
    }
    for (int n = 0; n < (1 << 22); ++n) {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng()) & 0x7fffffffu;
        ASSERT_TRUE(check(bits)) << bits;
    }
}

// A height over a depth that falls exactly between two subnormal floats,
// then divided by a subnormal row pitch: one voxel on the rotation axis at
// height 147 * 2^-149 lies at depth 98 for every view, so its first quotient
// is 1.5 * 2^-149 and its row position 2 (1 if rounded the wrong way).  The
// kernel must divide here rather than multiply by reciprocals.
TEST(FastKernel, MatchesReferenceWhereTheRowQuotientIsSubnormal) {
    fbp_params p = fdk_test::small_record();
    centre_on_axis(p);
    p.src_radius = 98.0f;
    p.src_det_dist = 1.0f;
    p.pitch_z = 147 * 0x1p-149f;
    p.det_span_v = 12 * 0x1p-149f;  // one row per 2^-149
    p.det_offset_v = -5.5f;         // height 0 on row 0
    scan s(p);
    fill_random(s);
    expect_same_as_reference(s, {{1, 0}});
}

// Detectors finer than the grid: several rows and columns per voxel, so
// that one vector of z voxels spans from a dozen to about 170 rows and the
// kernel takes windows of two, four and eight vectors of rows and, beyond
// them, gathers.  The volume's depths from the source range from 0.81 to
// 1.19 times the source radius, so each density's spans run across a limit
// of the window widths (14 | 15, 30 | 31, 62 | 63, 126 | 127 rows for 8
// and 16 lanes), and near a limit the floors of one column's vectors give
// spans on both sides of it.  Where the kernel expects the narrowest
// window to hold every vector's rows, it takes a loop of its own: for every
// column at 1.0 row per voxel, for the columns far from the source at 1.6.  The detector holds only the middle four
// fifths of the volume's height, so vectors at both ends straddle its
// first and last rows, up to its last column of the last view.  The 10 x 10
// columns fill neither the 8 x 8 tiles nor the teams' blocks.  The tallest
// volume's 768 rows make the kernel take half as many views per pass, so
// passes end inside the blocks of 5 views too.
TEST(FastKernel, MatchesReferenceOnDetectorsFinerThanTheGrid) {
    const struct {
        float density;  // rows per voxel at the rotation axis
        int nz;
    } cases[] = {{1.0f, 40}, {1.6f, 40}, {2.2f, 40}, {4.6f, 40}, {9.0f, 40}, {4.0f, 240}};
    for (const auto &c : cases) {
        const float density = c.density;
        fbp_params p = fdk_test::small_record();
        p.grid_size = p.nx = p.ny = 10;
        p.nz = c.nz;
        p.pitch_z = 1.0f;
        p.n_u = 64;  // about three columns per voxel
        const float pitch_v = p.src_det_dist * p.pitch_z / (p.src_radius * density);
        p.n_v = static_cast<int>(0.8f * static_cast<float>(p.nz) * density);
        p.det_span_v = pitch_v * static_cast<float>(p.n_v);
        p.det_offset_v = 0.37f;
        // The depths of the volume's columns from the source, at most.
        const float half_diagonal = std::sqrt(2.0f) * p.fov_radius;
        const float span_near = 15.0f * density * p.src_radius / (p.src_radius - half_diagonal);
        const float span_far = 15.0f * density * p.src_radius / (p.src_radius + half_diagonal);
        SCOPED_TRACE(testing::Message() << density << " rows per voxel, " << p.n_v
                                        << " rows, 16 lanes span " << span_far << " to "
                                        << span_near << " rows");
        scan s(p, row_layout::scattered, 5);
        fill_random(s);
        expect_same_as_reference(s, kTeams);
    }
}

}  // namespace
