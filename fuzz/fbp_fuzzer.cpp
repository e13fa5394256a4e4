// libFuzzer target: decodes its input into a small record and its arrays,
// calls the exported fbp, and checks that nothing escaped the arrays and that
// the result equals the literal kernel's, bit for bit.
//
// Input layout (missing bytes read as zero, so every input decodes):
//   7 count bytes   n_u, n_v, n_views, grid_size, nx, ny, nz
//   1 byte          OpenMP team size of the call (low two bits) and the
//                   views per transposed block of the fast kernel (the next
//                   three: 0 is fbp itself with its own scratch bound, 1 to
//                   7 a bound that fits about that many views)
//   1 byte          instruction set the fast kernel dispatches to
//   4 bytes         angle_step, folded into the documented product limit
//   per float field a mode byte, then the bytes that mode reads
//   1 byte          projection mode; the rest feeds the projection samples
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "arrays.h"
#include "bp_setup.h"
#include "hwy/targets.h"
#include "interface_fdk_angle.h"
#include "kernel_fast.h"

namespace {

// The volume is pre-filled with this quiet NaN so that an unwritten voxel
// can be told from a written one.  No input float carries its payload (see
// from_bits), and arithmetic only propagates input payloads or makes
// the default NaN, so no result carries it either.
constexpr std::uint32_t kUnwrittenBits = 0x7fc0beefu;
constexpr std::uint32_t kPayloadMask = 0x003fffffu;

bool is_nan_bits(std::uint32_t bits) {
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0;
}

float from_bits(std::uint32_t bits) {
    if (is_nan_bits(bits) && (bits & kPayloadMask) == (kUnwrittenBits & kPayloadMask)) {
        bits = 0x7fc00000u;
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class byte_reader {
public:
    byte_reader(const std::uint8_t *data, std::size_t size)
        : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int b = 0; b < 4; ++b) w |= static_cast<std::uint32_t>(byte()) << (8 * b);
        return w;
    }

    int count(int low, int high) { return low + byte() % (high - low + 1); }

    // The unread rest of the input.
    const std::uint8_t *rest() const { return data_ + pos_; }
    std::size_t rest_size() const { return size_ - pos_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

const float kSpecialValues[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f,
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::min(), -std::numeric_limits<float>::min(),
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::epsilon(), 1e-30f, 1e30f, -1e30f,
    16777216.0f, 2147483648.0f, -2147483648.0f, 3.14159265f,
};
constexpr int kSpecialCount = sizeof kSpecialValues / sizeof kSpecialValues[0];

// A float field: kept from a sensible record, a special value, the sensible
// value scaled, or any bit pattern at all.
float decode_float(byte_reader &in, float sensible) {
    switch (in.byte() % 4) {
        case 0:
            return sensible;
        case 1:
            return kSpecialValues[in.byte() % kSpecialCount];
        case 2:
            return sensible * (static_cast<float>(static_cast<std::int8_t>(in.byte())) / 32.0f);
        default:
            return from_bits(in.word());
    }
}

// angle_step as given when its product with every view index t < n_views
// stays within the 32-bit signed range, else folded into that range.
int decode_angle_step(std::uint32_t raw, int n_views) {
    const std::int64_t value = static_cast<std::int32_t>(raw);
    if (n_views <= 2) return static_cast<int>(value);
    const std::int64_t last = n_views - 1;
    const std::int64_t low = std::numeric_limits<std::int32_t>::min() / last;
    const std::int64_t high = std::numeric_limits<std::int32_t>::max() / last;
    if (value >= low && value <= high) return static_cast<int>(value);
    const std::int64_t span = high - low + 1;
    return static_cast<int>(low + ((value - low) % span + span) % span);
}

// Voxels times views per call.  Boundaries, not bulk, find faults; the
// budget keeps an execution under a millisecond or so.
constexpr int kWorkBudget = 4096;

fbp_params decode_record(byte_reader &in) {
    fbp_params p = fdk_test::small_record();
    p.n_u = in.count(-2, 16);
    // Up to 160 rows, so that one vector of z voxels can span the kernel's
    // widest windows of rows and beyond; the last of these counts stands
    // for a tall detector of 768 to 1278 rows instead, where the kernel
    // takes half as many views per pass.
    p.n_v = in.count(-2, 160);
    if (p.n_v == 160) p.n_v = in.count(768, 1278);
    p.n_views = in.count(-2, 64);
    p.grid_size = in.count(-2, 16);
    p.nx = in.count(-2, 18);
    p.ny = in.count(-2, 18);
    // nz takes what the budget leaves; a large nx * ny * n_views makes the
    // volume empty along z, itself a case worth running.
    const int plane_work = std::max(p.nx, 1) * std::max(p.ny, 1) * std::max(p.n_views, 1);
    p.nz = in.count(-2, std::min(18, kWorkBudget / plane_work));
    return p;
}

void decode_floats(byte_reader &in, fbp_params *p) {
    float *const fields[] = {
        &p->src_radius,   &p->det_span_u,   &p->angle_offset, &p->det_span_v,
        &p->det_offset_u, &p->det_offset_v, &p->vol_shift_x,  &p->vol_shift_y,
        &p->vol_shift_z,  &p->vol_offset_x, &p->vol_offset_y, &p->vol_offset_z,
        &p->src_det_dist, &p->fov_radius,   &p->pitch_z,
    };
    for (float *field : fields) *field = decode_float(in, *field);
}

// Projection samples cycle through the rest of the input: as raw floats, or
// as small multiples of 1/16 that keep sums finite.
void fill_projections(byte_reader &in, fdk_test::three_level_array *proj) {
    const bool raw = in.byte() % 2 != 0;
    const std::uint8_t *rest = in.rest();
    const std::size_t rest_size = in.rest_size();
    std::size_t pos = 0;
    auto next_byte = [&]() -> std::uint8_t {
        if (rest_size == 0) return 16;
        const std::uint8_t b = rest[pos];
        pos = (pos + 1) % rest_size;
        return b;
    };
    for (int a = 0; a < proj->size0(); ++a) {
        for (int b = 0; b < proj->size1(); ++b) {
            for (int l = 0; l < proj->size2(); ++l) {
                float sample;
                if (raw) {
                    std::uint32_t bits = 0;
                    for (int k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(next_byte()) << (8 * k);
                    sample = from_bits(bits);
                } else {
                    sample = static_cast<float>(static_cast<std::int8_t>(next_byte())) / 16.0f;
                }
                proj->at(a, b, l) = sample;
            }
        }
    }
}

[[noreturn]] void fail(const char *what, const fbp_params &p) {
    std::fprintf(stderr,
                 "fbp fuzz finding: %s\n"
                 "  n_u=%d n_v=%d n_views=%d grid_size=%d nx=%d ny=%d nz=%d angle_step=%d\n",
                 what, p.n_u, p.n_v, p.n_views, p.grid_size, p.nx, p.ny, p.nz,
                 p.angle_step);
    std::abort();
}

bool same_voxel(std::uint32_t a, std::uint32_t b) {
    return a == b || (is_nan_bits(a) && is_nan_bits(b));
}

// Runs `call` on a fresh volume pre-filled with the unwritten mark and
// returns the volume's bits, after checking its guards and that it was
// written exactly where it should have been.
template <typename Call>
std::vector<std::uint32_t> run_into_fresh_volume(fbp_params p, Call call) {
    fdk_test::three_level_array vol(p.nx, p.ny, p.nz, fdk_test::row_layout::scattered);
    // Not from_bits, which keeps this payload out of the inputs.
    float mark;
    std::memcpy(&mark, &kUnwrittenBits, sizeof mark);
    vol.fill(mark);
    p.vol = vol.data();
    call(p);
    if (!vol.guards_intact()) fail("write outside the volume's rows", p);
    std::vector<std::uint32_t> bits = vol.bits();
    for (std::uint32_t voxel : bits) {
        if (voxel == kUnwrittenBits) fail("voxel left unwritten", p);
    }
    return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    byte_reader in(data, size);
    fbp_params p = decode_record(in);
    const std::uint8_t team_byte = in.byte();
    const int threads = 1 + team_byte % 4;
    const int views_per_block = (team_byte >> 2) % 8;
    // Every instruction set this machine runs, not only the best one.
    static const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    const std::int64_t target = targets[in.byte() % targets.size()];
    p.angle_step = decode_angle_step(in.word(), p.n_views);
    decode_floats(in, &p);

    fdk_test::three_level_array proj(p.n_u, p.n_v, p.n_views, fdk_test::row_layout::scattered);
    fill_projections(in, &proj);
    p.proj = proj.data();
    const std::vector<std::uint32_t> proj_before = proj.bits();

    omp_set_num_threads(threads);
    hwy::SetSupportedTargetsForTest(target);
    const std::vector<std::uint32_t> result = run_into_fresh_volume(p, [&](const fbp_params &record) {
        if (views_per_block == 0) {
            fbp(&record);
            return;
        }
        // The fast kernel with a scratch bound that leaves room for about
        // views_per_block views, so that calls take several view blocks.
        fdk_angle::scratch_allocator allocator = fdk_angle::heap_allocator();
        fdk_angle::bp_setup sizes{};
        sizes.n_u = std::max(record.n_u, 0);
        sizes.n_v = std::max(record.n_v, 0);
        sizes.nz = std::max(record.nz, 0);
        allocator.kernel_bytes =
            fdk_angle::scratch_bound_for_views(sizes, views_per_block, threads);
        fdk_angle::reconstruct(record, fdk_angle::backproject_volume_fast, allocator);
    });
    hwy::SetSupportedTargetsForTest(0);
    omp_set_num_threads(1);
    const std::vector<std::uint32_t> expected = run_into_fresh_volume(p, [](const fbp_params &record) {
        fdk_angle::reconstruct(record, fdk_angle::backproject_volume_reference,
                               fdk_angle::heap_allocator());
    });

    if (!proj.guards_intact()) fail("write outside the projection rows", p);
    if (proj.bits() != proj_before) fail("projections changed", p);
    if (!std::equal(result.begin(), result.end(), expected.begin(), same_voxel)) {
        fail("fbp differs from the literal kernel", p);
    }
    return 0;
}
