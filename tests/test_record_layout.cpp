// The record is filled by hosts by its layout, so offsets and size are the
// interface.
#include <gtest/gtest.h>

#include <cstddef>

#include "interface_fdk_angle.h"

namespace {

// Holds a field's name with its offset as compiled and the offset hosts write it at, so a failing
// check names the field.
struct field_offset {
    const char *name;
    std::size_t actual;
    std::size_t expected;
};

#define FIELD(name, offset) field_offset{#name, offsetof(fbp_params, name), offset}

TEST(RecordLayout, FieldsStandAtTheirAbiOffsets) {
    // Fields step by 4 bytes up to nz at 88; the 4 bytes after it are padding, putting the two
    // pointers at 96 and 104, multiples of 8.
    const field_offset fields[] = {
        FIELD(src_radius, 0),    FIELD(det_span_u, 4),    FIELD(angle_offset, 8),
        FIELD(angle_step, 12),   FIELD(det_span_v, 16),   FIELD(n_u, 20),
        FIELD(n_v, 24),          FIELD(det_offset_u, 28), FIELD(det_offset_v, 32),
        FIELD(vol_shift_x, 36),  FIELD(vol_shift_y, 40),  FIELD(vol_shift_z, 44),
        FIELD(vol_offset_x, 48), FIELD(vol_offset_y, 52), FIELD(vol_offset_z, 56),
        FIELD(n_views, 60),      FIELD(src_det_dist, 64), FIELD(fov_radius, 68),
        FIELD(grid_size, 72),    FIELD(pitch_z, 76),      FIELD(nx, 80),
        FIELD(ny, 84),           FIELD(nz, 88),           FIELD(proj, 96),
        FIELD(vol, 104),
    };
    for (const field_offset &f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
    // 112 is vol's 8 bytes ending the record; adding or widening any field changes it.
    EXPECT_EQ(sizeof(fbp_params), 112u);
    EXPECT_EQ(alignof(fbp_params), 8u);
}

}  // namespace
