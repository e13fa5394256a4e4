// Test fixtures: three-level float arrays as hosts build them, with guard
// values around every row, and records describing small scans.
#ifndef FDK_ANGLE_TEST_ARRAYS_H
#define FDK_ANGLE_TEST_ARRAYS_H

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "interface_fdk_angle.h"

namespace fdk_test {

enum class row_layout {
    contiguous,  // all rows carved from one block, in index order
    scattered,   // every row its own allocation, allocated in shuffled order
};

// An array [n0][n1][n2] reached through n0 pointers to n1 row pointers, each
// row of n2 floats guarded by sentinels on both sides.
class three_level_array {
public:
    three_level_array(int n0, int n1, int n2,
                      row_layout layout = row_layout::contiguous,
                      std::uint32_t seed = 1);

    float ***data() { return top_.data(); }
    float &at(int a, int b, int c) { return rows_[row_index(a, b)][c]; }
    float at(int a, int b, int c) const { return rows_[row_index(a, b)][c]; }
    int size0() const { return n0_; }
    int size1() const { return n1_; }
    int size2() const { return n2_; }

    void fill(float value);
    void fill_random(std::mt19937 &rng, float low, float high);
    // Bit patterns of every element in index order (so -0.0 and NaN
    // payloads compare as they are).
    std::vector<std::uint32_t> bits() const;
    // True when no sentinel around any row has changed.
    bool guards_intact() const;

    static constexpr int kGuard = 8;

private:
    std::size_t row_index(int a, int b) const {
        return static_cast<std::size_t>(a) * n1_ + b;
    }

    int n0_, n1_, n2_;
    std::vector<std::unique_ptr<float[]>> blocks_;  // owned storage
    std::vector<float *> rows_;                     // n0 * n1 row starts
    std::vector<float **> top_;                     // n0 pointers into rows_
    std::vector<float *> guard_starts_;             // guard before each row
};

std::uint32_t float_bits(float value);

// A scan and grid that every test can start from: 24 views, a 16 x 12
// detector, an 8 x 8 x 6 volume, nothing centred exactly.
fbp_params small_record();

// A random, valid record (sizes, geometry, offsets and angle_step drawn
// within the documented limits); proj and vol are left null.
fbp_params random_record(std::mt19937 &rng);

// The arrays a record describes, bound to it.
struct scan {
    scan(fbp_params record, row_layout layout = row_layout::contiguous,
         std::uint32_t seed = 1);
    fbp_params params;
    three_level_array proj;
    three_level_array vol;
};

}  // namespace fdk_test

#endif
