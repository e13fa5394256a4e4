// Where a voxel lands on the detector and what it samples there.  One voxel
// on the rotation axis and one view at angle 0 project exactly onto the
// detector centre (centre_u, centre_v), so the detector offsets place the
// sample position exactly where a case needs it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arrays.h"
#include "bp_setup.h"

namespace fdk_angle {
namespace {

constexpr float kRadius = 2.0f;

// One view at angle 0, one voxel at the origin, a detector of n_u x n_v
// whose centre sits at column position `u` and row position `v`.
fbp_params axis_voxel_record(int n_u, int n_v, float u, float v) {
    fbp_params p = fdk_test::small_record();
    p.src_radius = kRadius;
    p.src_det_dist = 3.0f;
    p.n_views = 1;
    p.angle_step = 0;
    p.angle_offset = 0.0f;
    p.n_u = n_u;
    p.n_v = n_v;
    p.det_offset_u = u - 0.5f * static_cast<float>(n_u - 1);
    p.det_offset_v = v - 0.5f * static_cast<float>(n_v - 1);
    p.nx = p.ny = p.nz = 1;
    p.grid_size = 1;
    p.vol_shift_x = p.vol_shift_y = p.vol_shift_z = 0.0f;
    p.vol_offset_x = p.vol_offset_y = p.vol_offset_z = 0.0f;
    return p;
}

// Projection value of column a, row b: distinct for every sample, so any
// weight given to the wrong neighbour shows.
float sample_value(int a, int b) { return 1.0f + a + 16.0f * b; }

float reconstruct_one(const fbp_params &record) {
    fdk_test::scan s(record);
    for (int a = 0; a < record.n_u; ++a)
        for (int b = 0; b < record.n_v; ++b)
            for (int l = 0; l < record.n_views; ++l) s.proj.at(a, b, l) = sample_value(a, b);
    s.vol.fill(12345.0f);
    reconstruct(s.params, backproject_volume_reference, heap_allocator());
    EXPECT_TRUE(s.vol.guards_intact());
    return s.vol.at(0, 0, 0);
}

// The value a voxel gets from a single view that samples `value` at
// distance kRadius: value / R^2 scaled by -pi R / 1.
float single_view_result(float value) {
    return static_cast<float>(static_cast<double>(value / (kRadius * kRadius)) *
                              (3.14159265358979 * -double{kRadius}));
}

struct sampling_case {
    const char *what;
    int n_u, n_v;
    float u, v;
    int column, row;  // the sample that gets weight 1; -1 when none qualifies
};

void PrintTo(const sampling_case &c, std::ostream *os) { *os << c.what; }

class Sampling : public ::testing::TestWithParam<sampling_case> {};

TEST_P(Sampling, TakesExactlyTheExpectedSample) {
    const sampling_case &c = GetParam();
    const float got = reconstruct_one(axis_voxel_record(c.n_u, c.n_v, c.u, c.v));
    if (c.column < 0) {
        // Nothing added: the empty sum times the negative scale.
        EXPECT_EQ(fdk_test::float_bits(got), fdk_test::float_bits(-0.0f)) << got;
    } else {
        EXPECT_EQ(got, single_view_result(sample_value(c.column, c.row)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Sampling,
    ::testing::Values(
        sampling_case{"first column and row", 5, 4, 0.0f, 0.0f, 0, 0},
        sampling_case{"inner column and row", 5, 4, 2.0f, 1.0f, 2, 1},
        sampling_case{"last column but one", 5, 4, 3.0f, 2.0f, 3, 2},
        sampling_case{"on the last column", 5, 4, 4.0f, 1.0f, -1, -1},
        sampling_case{"on the last row", 5, 4, 1.0f, 3.0f, -1, -1},
        sampling_case{"just left of column 0", 5, 4, -0.5f, 1.0f, -1, -1},
        sampling_case{"just below row 0", 5, 4, 1.0f, -0.25f, -1, -1},
        sampling_case{"single column", 1, 4, 0.0f, 1.0f, -1, -1},
        sampling_case{"single row", 5, 1, 1.0f, 0.0f, -1, -1}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Sampling, BetweenSamplesInterpolatesBilinearly) {
    const float got = reconstruct_one(axis_voxel_record(5, 4, 1.25f, 2.5f));
    // 0.75 of column 1 and 0.25 of column 2, half of rows 2 and 3.
    const float expected_sample = 0.75f * 0.5f * (sample_value(1, 2) + sample_value(1, 3)) +
                                  0.25f * 0.5f * (sample_value(2, 2) + sample_value(2, 3));
    EXPECT_NEAR(got, single_view_result(expected_sample), 1e-5f * std::fabs(got));
}

TEST(Sampling, NoViewsMakesEveryVoxelNaN) {
    fbp_params p = axis_voxel_record(5, 4, 1.0f, 1.0f);
    p.n_views = 0;
    EXPECT_TRUE(std::isnan(reconstruct_one(p)));
}

// Positions that are not finite numbers or whose floor is far outside the
// 32-bit range must be skipped, without undefined conversions (the
// sanitizer build checks float-to-int casts).
TEST(Sampling, NonFiniteAndHugePositionsAddNothing) {
    struct {
        const char *what;
        void (*change)(fbp_params &);
    } cases[] = {
        // The voxel in the plane of the source: depth 0, v = 0/0.
        {"zero depth", [](fbp_params &p) { p.vol_shift_x = -kRadius; }},
        // Off-axis voxel with a column pitch so small that u is ~1e30.
        {"huge column position", [](fbp_params &p) { p.det_span_u = 1e-30f; p.vol_shift_y = 0.5f; }},
        {"huge row position", [](fbp_params &p) { p.det_span_v = 1e-30f; p.vol_shift_z = 0.5f; }},
        {"NaN column position", [](fbp_params &p) { p.det_offset_u = std::numeric_limits<float>::quiet_NaN(); }},
        {"infinite row position", [](fbp_params &p) { p.det_offset_v = -std::numeric_limits<float>::infinity(); }},
    };
    for (const auto &c : cases) {
        fbp_params p = axis_voxel_record(5, 4, 1.0f, 1.0f);
        c.change(p);
        const float got = reconstruct_one(p);
        EXPECT_EQ(fdk_test::float_bits(got), fdk_test::float_bits(-0.0f)) << c.what << ": " << got;
    }
}

TEST(Sampling, UniformProjectionsGiveMinusPiOverRadiusAtTheCentre) {
    fbp_params p = axis_voxel_record(4, 4, 1.5f, 1.5f);
    p.angle_step = 1;
    p.n_views = 90;
    p.src_radius = 50.0f;
    fdk_test::scan s(p);
    s.proj.fill(1.0f);
    reconstruct(s.params, backproject_volume_reference, heap_allocator());
    const double expected = -3.14159265358979 / 50.0;
    EXPECT_NEAR(s.vol.at(0, 0, 0), expected, 1e-6 * std::fabs(expected));
}

}  // namespace
}  // namespace fdk_angle
