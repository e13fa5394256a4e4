// The geometry tables: voxel coordinates, view angles and source positions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arrays.h"
#include "geometry.h"

namespace fdk_angle {
namespace {

// Builds the x table exactly as the library would, with the centre and pitch from derive_geometry
// and a length from coord_table_length, so the cases below check the whole table, not just its
// first nx entries.
std::vector<float> x_coordinates(const fbp_params &p) {
    const derived_geometry g = derive_geometry(p);
    std::vector<float> coord(coord_table_length(p.grid_size, p.nx));
    fill_coord_table(coord.data(), coord.size(), g.centre_x, g.pitch_xy,
                     p.vol_shift_x, p.vol_offset_x);
    return coord;
}

struct coord_case {
    const char *what;
    int nx;
    int grid_size;
    float shift;
    float offset;
    // The whole table, with one entry per index up to coord_table_length.
    std::vector<float> expected;
};

// Lets gtest name a failing case by its description instead of dumping its bytes.
void PrintTo(const coord_case &c, std::ostream *os) { *os << c.what; }

class XCoordinates : public ::testing::TestWithParam<coord_case> {};

TEST_P(XCoordinates, FollowPitchFromGridAndCentreFromAxis) {
    const coord_case &c = GetParam();
    fbp_params p = fdk_test::small_record();
    p.nx = c.nx;
    p.grid_size = c.grid_size;
    // With fov_radius 1 the cases give pitch 2 / grid_size. For 4 that is 0.5, and for -4 it is
    // -0.5, which reverses the order of the table.
    p.fov_radius = 1.0f;
    p.vol_shift_x = c.shift;
    p.vol_offset_x = c.offset;
    const std::vector<float> coord = x_coordinates(p);
    ASSERT_EQ(coord.size(), c.expected.size());
    for (std::size_t n = 0; n < coord.size(); ++n) {
        EXPECT_EQ(coord[n], c.expected[n]) << "index " << n;
    }
}

// Each expected value fits (n - (nx - 1) / 2) * pitch - shift - offset. For the full grid, n = 0
// gives (0 - 1.5) * 0.5 = -0.75. With shift 0.5 and offset 0.25 that becomes -1.5.
INSTANTIATE_TEST_SUITE_P(
    Examples, XCoordinates,
    ::testing::Values(
        coord_case{"full grid", 4, 4, 0.0f, 0.0f, {-0.75f, -0.25f, 0.25f, 0.75f}},
        // Only the first nx entries are used: centred on nx, pitched by grid.
        coord_case{"half the grid", 2, 4, 0.0f, 0.0f, {-0.25f, 0.25f, 0.75f, 1.25f}},
        coord_case{"both shifts subtract", 4, 4, 0.5f, 0.25f, {-1.5f, -1.0f, -0.5f, 0.0f}},
        // An axis longer than the grid gets a coordinate for every index,
        // continuing the same formula.
        coord_case{"axis beyond grid", 6, 4, 0.0f, 0.0f,
                   {-1.25f, -0.75f, -0.25f, 0.25f, 0.75f, 1.25f}},
        coord_case{"negative grid_size", 2, -4, 0.0f, 0.0f, {0.25f, -0.25f}},
        coord_case{"empty", 0, 0, 0.0f, 0.0f, {}}));

TEST(CoordinateTables, ZUsesItsOwnPitchAndCentre) {
    fbp_params p = fdk_test::small_record();
    p.nz = 3;
    p.grid_size = 5;
    p.pitch_z = 2.0f;
    p.vol_shift_z = 1.0f;
    p.vol_offset_z = -0.5f;
    const derived_geometry g = derive_geometry(p);
    std::vector<float> coord(coord_table_length(p.grid_size, p.nz));
    // Unlike x, the pitch is passed straight from p.pitch_z. The table has five entries, the
    // grid's length, though nz is 3. The centre is (3 - 1) / 2 = 1, so n = 0 gives (0 - 1) * 2 - 1
    // + 0.5 = -2.5.
    fill_coord_table(coord.data(), coord.size(), g.centre_z, p.pitch_z,
                     p.vol_shift_z, p.vol_offset_z);
    EXPECT_EQ(coord, (std::vector<float>{-2.5f, -0.5f, 1.5f, 3.5f, 5.5f}));
}

TEST(ViewTables, NegativeCountsMeanEmptyTables) {
    fbp_params p = fdk_test::small_record();
    p.n_views = -5;
    EXPECT_EQ(view_table_length(p), 0u);
    // A negative count adds no entries, and the other count still sets the length alone, as (-3,
    // 7) giving 7 shows.
    EXPECT_EQ(coord_table_length(-3, -2), 0u);
    EXPECT_EQ(coord_table_length(-3, 7), 7u);
}

struct view_tables {
    std::vector<float_pair> src_pos;
    std::vector<float_pair> view_dir;
};

// Sizes both tables by view_table_length before filling them, so fill_view_tables gets a count
// that matches both buffers.
view_tables views_of(const fbp_params &p) {
    view_tables t;
    t.src_pos.resize(view_table_length(p));
    t.view_dir.resize(view_table_length(p));
    fill_view_tables(p, derive_geometry(p), t.src_pos.data(),
                     t.view_dir.data(), t.src_pos.size());
    return t;
}

TEST(ViewTables, AngleStepZeroPutsEveryViewAtTheOffset) {
    fbp_params p = fdk_test::small_record();
    p.angle_step = 0;
    p.angle_offset = 3.0f;
    const view_tables t = views_of(p);
    // With a step of 0 every view uses theta = offset * increment. The expected values are the
    // double cosine and sine, rounded once to float.
    const float theta = 3.0f * derive_geometry(p).angle_increment;
    for (std::size_t l = 0; l < t.view_dir.size(); ++l) {
        EXPECT_EQ(t.view_dir[l].x, static_cast<float>(std::cos(double{theta})));
        EXPECT_EQ(t.view_dir[l].y, static_cast<float>(std::sin(double{theta})));
    }
}

TEST(ViewTables, NegativeAngleStepTurnsClockwise) {
    fbp_params p = fdk_test::small_record();
    p.angle_step = -1;
    p.angle_offset = 0.0f;
    p.n_views = 4;
    p.src_radius = 10.0f;
    const derived_geometry g = derive_geometry(p);
    EXPECT_EQ(view_angle(p, g, 0), 0.0f);
    // With four views the increment is a quarter turn, so view 1 sits at -pi/2 and the source at
    // (0, -10). EXPECT_NEAR allows for the cosine of the rounded angle not being exactly 0.
    EXPECT_EQ(view_angle(p, g, 1), -g.angle_increment);
    const view_tables t = views_of(p);
    EXPECT_EQ(t.src_pos[0].x, 10.0f);
    EXPECT_EQ(t.src_pos[0].y, 0.0f);
    // A quarter turn clockwise: the source moves to -y.
    EXPECT_NEAR(t.src_pos[1].x, 0.0f, 1e-5f);
    EXPECT_NEAR(t.src_pos[1].y, -10.0f, 1e-5f);
}

TEST(ViewTables, SourcePositionIsRoundedAfterTheProductInDouble) {
    fbp_params p = fdk_test::small_record();
    p.src_radius = 123.456f;
    const view_tables t = views_of(p);
    const derived_geometry g = derive_geometry(p);
    for (int l = 0; l < p.n_views; ++l) {
        const double theta = view_angle(p, g, l);
        // Each coordinate must equal the double product of the trigonometric value and the radius,
        // rounded once. Rounding the cosine to float first could differ in the last bit.
        EXPECT_EQ(t.src_pos[l].x,
                  static_cast<float>(std::cos(theta) * double{p.src_radius}));
        EXPECT_EQ(t.src_pos[l].y,
                  static_cast<float>(std::sin(theta) * double{p.src_radius}));
    }
}

TEST(ViewTables, AngleIndexProductWrapsInsteadOfOverflowing) {
    fbp_params p = fdk_test::small_record();
    p.angle_step = 0x40000000;  // times 2 leaves the 32-bit range
    p.angle_offset = 0.0f;
    const derived_geometry g = derive_geometry(p);
    // 2^30 * 2 = 2^31 wraps to -2^31 in 32 bits, so view 2 lands at -2147483648 increments.
    EXPECT_EQ(view_angle(p, g, 1), 1073741824.0f * g.angle_increment);
    EXPECT_EQ(view_angle(p, g, 2), -2147483648.0f * g.angle_increment);
}

TEST(DerivedGeometry, CentresAndPitches) {
    fbp_params p = fdk_test::small_record();
    p.n_u = 7;
    p.det_offset_u = 0.25f;
    p.n_v = 4;
    p.det_offset_v = -1.0f;
    p.det_span_u = 0.7f;
    p.n_views = 8;
    const derived_geometry g = derive_geometry(p);
    // The centres are (n - 1) / 2 plus the offset: (7 - 1) / 2 + 0.25 = 3.25 and (4 - 1) / 2 - 1 =
    // 0.5. The pitch is span / n_u.
    EXPECT_EQ(g.centre_u, 3.25f);
    EXPECT_EQ(g.centre_v, 0.5f);
    EXPECT_EQ(g.pitch_u, 0.7f / 7.0f);
    // The full turn is the decimal 6.28318530717958, not the double 2 pi.
    EXPECT_EQ(g.angle_increment, static_cast<float>(6.28318530717958 / 8.0));
}

}  // namespace
}  // namespace fdk_angle
