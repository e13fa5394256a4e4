/*
 * Builds the fixtures the tests hand to fbp. A three_level_array owns its rows, either cut from
 * one block or allocated one at a time in shuffled order. Every row is first filled with a quiet
 * NaN sentinel. `top_` points into `rows_`, giving the float*** shape a host passes, and
 * `guards_intact` later checks the sentinels on both sides of each row. `small_record` and
 * `random_record` supply parameter records, and `scan` allocates the proj and vol arrays a record
 * describes and stores their pointers in its own copy of that record.
 */
#include "arrays.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace fdk_test {
namespace {

// A quiet NaN with a payload no computation produces (quiet, so that no
// copy through a register can alter it).
constexpr std::uint32_t kSentinelBits = 0x7fe5a5a5u;

float sentinel() {
    float value;
    std::memcpy(&value, &kSentinelBits, sizeof value);
    return value;
}

}  // namespace

std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

three_level_array::three_level_array(int n0, int n1, int n2, row_layout layout,
                                     std::uint32_t seed)
    : n0_(std::max(n0, 0)), n1_(std::max(n1, 0)), n2_(std::max(n2, 0)) {
    // Each row slot holds its floats plus kGuard sentinels on each side; for n2 = 6 that is 22
    // floats, with the row at offsets 8 to 13.
    const std::size_t row_count = static_cast<std::size_t>(n0_) * n1_;
    const std::size_t stride = static_cast<std::size_t>(n2_) + 2 * kGuard;
    rows_.resize(row_count);
    guard_starts_.resize(row_count);

    std::vector<std::size_t> order(row_count);
    std::iota(order.begin(), order.end(), 0);
    if (layout == row_layout::contiguous) {
        blocks_.emplace_back(new float[row_count * stride + 1]);
        for (std::size_t r = 0; r < row_count; ++r) {
            guard_starts_[r] = blocks_.back().get() + r * stride;
        }
    } else {
        // The shuffle makes the rows' addresses follow no index order, while `guard_starts_` stays
        // indexed by row, and the seed makes the layout reproducible.
        std::mt19937 rng(seed);
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t r : order) {
            blocks_.emplace_back(new float[stride]);
            guard_starts_[r] = blocks_.back().get();
        }
    }
    // The whole slot, row included, is set to the sentinel, so any element not yet filled reads as
    // that NaN.
    const float guard = sentinel();
    for (std::size_t r = 0; r < row_count; ++r) {
        std::fill(guard_starts_[r], guard_starts_[r] + stride, guard);
        rows_[r] = guard_starts_[r] + kGuard;
    }
    // The extra entry keeps the vector non-empty, so `data()` points into it even when n0 is 0;
    // `top_[n0]` stays null.
    top_.resize(static_cast<std::size_t>(n0_) + 1);  // never empty
    for (int a = 0; a < n0_; ++a) top_[a] = rows_.data() + row_index(a, 0);
}

void three_level_array::fill(float value) {
    for (float *row : rows_) std::fill(row, row + n2_, value);
}

void three_level_array::fill_random(std::mt19937 &rng, float low,
                                    float high) {
    std::uniform_real_distribution<float> dist(low, high);
    for (float *row : rows_) {
        for (int c = 0; c < n2_; ++c) row[c] = dist(rng);
    }
}

// Gives n0 * n1 * n2 words, rows in index order.
std::vector<std::uint32_t> three_level_array::bits() const {
    std::vector<std::uint32_t> out;
    out.reserve(rows_.size() * n2_);
    for (const float *row : rows_) {
        for (int c = 0; c < n2_; ++c) out.push_back(float_bits(row[c]));
    }
    return out;
}

// Guards are compared as bit patterns, since the sentinel is a NaN and compares unequal to itself
// as a float.
bool three_level_array::guards_intact() const {
    for (const float *start : guard_starts_) {
        for (int g = 0; g < kGuard; ++g) {
            if (float_bits(start[g]) != kSentinelBits ||
                float_bits(start[kGuard + n2_ + g]) != kSentinelBits) {
                return false;
            }
        }
    }
    return true;
}

fbp_params small_record() {
    fbp_params p{};
    p.src_radius = 40.0f;
    p.det_span_u = 0.6f;
    p.angle_offset = 0.25f;
    p.angle_step = 1;
    p.det_span_v = 9.0f;
    p.n_u = 16;
    p.n_v = 12;
    p.det_offset_u = 0.3f;
    p.det_offset_v = -0.2f;
    p.vol_shift_x = 0.1f;
    p.vol_shift_y = -0.05f;
    p.vol_shift_z = 0.02f;
    p.vol_offset_x = 0.03f;
    p.vol_offset_y = 0.0f;
    p.vol_offset_z = -0.01f;
    p.n_views = 24;
    p.src_det_dist = 70.0f;
    p.fov_radius = 6.0f;
    p.grid_size = 8;
    p.pitch_z = 1.1f;
    p.nx = 8;
    p.ny = 8;
    p.nz = 6;
    return p;
}

// Each lambda draws from `rng` in statement order, so one seed always gives the same record. nx,
// ny and nz may be 0 and n_views may be 0, so empty volumes and scans are among the cases.
fbp_params random_record(std::mt19937 &rng) {
    auto uniform = [&rng](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(rng);
    };
    auto integer = [&rng](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    fbp_params p{};
    p.src_radius = uniform(20.0f, 100.0f);
    p.src_det_dist = p.src_radius * uniform(1.2f, 2.5f);
    p.det_span_u = uniform(0.2f, 1.2f);
    p.det_span_v = uniform(5.0f, 60.0f);
    p.n_u = integer(1, 24);
    p.n_v = integer(1, 20);
    p.n_views = integer(0, 40);
    p.angle_step = integer(-3, 3);
    p.angle_offset = uniform(-5.0f, 5.0f);
    p.det_offset_u = uniform(-3.0f, 3.0f);
    p.det_offset_v = uniform(-3.0f, 3.0f);
    p.grid_size = integer(1, 12);
    p.nx = integer(0, p.grid_size);
    p.ny = integer(0, p.grid_size);
    p.nz = integer(0, p.grid_size);
    p.fov_radius = p.src_radius * uniform(0.05f, 0.5f);
    p.pitch_z = uniform(0.1f, 3.0f);
    p.vol_shift_x = uniform(-2.0f, 2.0f);
    p.vol_shift_y = uniform(-2.0f, 2.0f);
    p.vol_shift_z = uniform(-2.0f, 2.0f);
    p.vol_offset_x = uniform(-1.0f, 1.0f);
    p.vol_offset_y = uniform(-1.0f, 1.0f);
    p.vol_offset_z = uniform(-1.0f, 1.0f);
    return p;
}

// Members are built in declaration order (params, proj, vol) before the body runs. proj is n_u x
// n_v x n_views to match proj[a][b][view]. vol uses seed + 1 so its scattered order differs from
// proj's.
scan::scan(fbp_params record, row_layout layout, std::uint32_t seed)
    : params(record),
      proj(record.n_u, record.n_v, record.n_views, layout, seed),
      vol(record.nx, record.ny, record.nz, layout, seed + 1) {
    params.proj = proj.data();
    params.vol = vol.data();
}

}  // namespace fdk_test
