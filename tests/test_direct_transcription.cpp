// An independent check of the numerics: every voxel recomputed straight
// from the record, one formula after another, with no tables and none of the
// library's code, and compared bit for bit with what fbp writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "arrays.h"

namespace {

// Parentheses and casts fix every rounding step, each in float or in double, so the result has one
// exact bit pattern. For instance, with fov_radius 6 and grid_size 8 the in-plane pitch is 1.5,
// and voxel k = 0 of nx = 8 lies at -3.5 * 1.5 before the shifts.
float direct_voxel(const fbp_params &p, int k, int j, int i) {
    const float pitch_xy = (p.fov_radius + p.fov_radius) / static_cast<float>(p.grid_size);
    const float x = ((static_cast<float>(k) - static_cast<float>((p.nx - 1) * 0.5)) * pitch_xy -
                     p.vol_shift_x) - p.vol_offset_x;
    const float y = ((static_cast<float>(j) - static_cast<float>((p.ny - 1) * 0.5)) * pitch_xy -
                     p.vol_shift_y) - p.vol_offset_y;
    const float z = ((static_cast<float>(i) - static_cast<float>((p.nz - 1) * 0.5)) * p.pitch_z -
                     p.vol_shift_z) - p.vol_offset_z;
    const float du = p.det_span_u / static_cast<float>(p.n_u);
    const float dv = p.det_span_v / static_cast<float>(p.n_v);
    // The detector centre in samples: n_u = 16 with det_offset_u 0.3 gives 7.5 + 0.3 = 7.8.
    const float u0 = static_cast<float>(double{p.det_offset_u} + (p.n_u - 1) * 0.5);
    const float v0 = static_cast<float>(double{p.det_offset_v} + (p.n_v - 1) * 0.5);
    const float step = static_cast<float>(6.28318530717958 / p.n_views);

    float total = 0.0f;
    for (int view = 0; view < p.n_views; ++view) {
        // A zero or negative angle_step repeats or reverses the angles; the product is rounded in
        // float before it widens to double.
        const double angle = (static_cast<float>(p.angle_step * view) + p.angle_offset) * step;
        const float source_x = static_cast<float>(std::cos(angle) * p.src_radius);
        const float source_y = static_cast<float>(std::sin(angle) * p.src_radius);
        const float cos_a = static_cast<float>(std::cos(angle));
        const float sin_a = static_cast<float>(std::sin(angle));

        const float rx = x - source_x;
        const float ry = y - source_y;
        const float r2 = z * z + (rx * rx + ry * ry);
        const float r = static_cast<float>(std::sqrt(double{r2}));
        // `along` is the voxel's depth from the source along the central ray, `fan` the angle of
        // the ray off that axis, and `row` the magnified height in rows from v0.
        const float along = std::fabs((sin_a * y + x * cos_a) - p.src_radius);
        const float fan = static_cast<float>(std::atan(double{(sin_a * rx - cos_a * ry) / along}));
        const float row = ((p.src_det_dist * z) / along) / dv + v0;
        const float col = fan / du + u0;
        const double col_floor = std::floor(double{col});
        const double row_floor = std::floor(double{row});
        // Bilinear interpolation needs sample a + 1, so col must floor into [0, n_u - 2]. A NaN
        // fails both comparisons and skips the view, and n_u = 1 skips every view, leaving total 0
        // and the voxel 0 times a negative factor, -0.0.
        if (!(col_floor >= 0 && col_floor <= p.n_u - 2)) continue;
        if (!(row_floor >= 0 && row_floor <= p.n_v - 2)) continue;
        const int a = static_cast<int>(col_floor);
        const int b = static_cast<int>(row_floor);
        // `wa` weights column a: col 7.25 gives a = 7, wa = 0.75 on column 7 and 0.25 on column 8.
        const float wa = static_cast<float>(a + 1) - col;
        const float wb = static_cast<float>(b + 1) - row;
        float ***q = p.proj;
        const float value = ((((1.0f - wa) * q[a + 1][b][view]) * wb +
                              (1.0f - wb) * (q[a + 1][b + 1][view] * (1.0f - wa))) +
                             (q[a][b][view] * wa) * wb) +
                            (1.0f - wb) * (q[a][b + 1][view] * wa);
        // The weight uses r rounded to float and squared in float, not r2.
        total = total + value / (r * r);
    }
    // With n_views = 0 the loop is skipped and 0 / 0 gives NaN, the case the comparison below
    // accepts as any NaN.
    return static_cast<float>(total * (3.14159265358979 * -double{p.src_radius}) / p.n_views);
}

void expect_matches_direct(const fdk_test::scan &s) {
    const fbp_params &p = s.params;
    for (int k = 0; k < p.nx; ++k)
        for (int j = 0; j < p.ny; ++j)
            for (int i = 0; i < p.nz; ++i) {
                const float expected = direct_voxel(p, k, j, i);
                const float got = s.vol.at(k, j, i);
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(got)) << k << "," << j << "," << i;
                } else {
                    ASSERT_EQ(fdk_test::float_bits(got), fdk_test::float_bits(expected))
                        << "voxel " << k << "," << j << "," << i << ": " << got << " vs "
                        << expected;
                }
            }
}

TEST(DirectTranscription, WorkedExampleByHand) {
    // Source at (2, 0, 0), one view at angle 0, the voxel at the origin:
    // distance and depth 2, fan angle 0, height 0, so the voxel samples the
    // detector centre, placed exactly on column 1, row 2, where the value is
    // 3.  The voxel is 3 / 2^2 * (3.14159265358979 * -2) / 1 rounded to
    // single: -4.71238898... = 0xc096cbe4.
    fbp_params p{};
    p.src_radius = 2.0f;
    p.src_det_dist = 5.0f;
    p.det_span_u = 0.4f;
    p.det_span_v = 4.0f;
    p.n_u = 3;
    p.n_v = 4;
    p.det_offset_v = 0.5f;  // centre row (4 - 1) / 2 + 0.5 = 2
    p.n_views = 1;
    p.fov_radius = 1.0f;
    p.grid_size = 1;
    p.pitch_z = 1.0f;
    p.nx = p.ny = p.nz = 1;
    fdk_test::scan s(p);
    s.proj.fill(100.0f);
    s.proj.at(1, 2, 0) = 3.0f;
    fbp(&s.params);
    EXPECT_EQ(fdk_test::float_bits(s.vol.at(0, 0, 0)), 0xc096cbe4u);
}

TEST(DirectTranscription, SmallRecordMatchesBitForBit) {
    fdk_test::scan s(fdk_test::small_record(), fdk_test::row_layout::scattered);
    std::mt19937 rng(11);
    s.proj.fill_random(rng, -1.0f, 3.0f);
    fbp(&s.params);
    expect_matches_direct(s);
}

// Trial numbers seed each scan's shuffle. The guard check finds writes beyond vol's rows, and
// `HasFatalFailure` ends the loop after the first record that failed an ASSERT.
TEST(DirectTranscription, RandomRecordsMatchBitForBit) {
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        fdk_test::scan s(fdk_test::random_record(rng), fdk_test::row_layout::scattered,
                         static_cast<std::uint32_t>(trial));
        s.proj.fill_random(rng, -2.0f, 2.0f);
        fbp(&s.params);
        expect_matches_direct(s);
        EXPECT_TRUE(s.vol.guards_intact());
        if (HasFatalFailure()) return;
    }
}

}  // namespace
