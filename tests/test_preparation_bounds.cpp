// The Python package's native preparation at the edges of the arrays it is
// given: every array allocated to its exact size, so that the sanitizer
// build catches a read or a write beyond one; and the blocks it refuses or
// reports.  (Its numerics are tested from Python against float64.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "fdk_angle_prepare.h"

namespace {

constexpr int kNu = 7, kRows = 3, kViews = 35;                  // prepared
constexpr int kSampleViews = 37, kSampleRows = 5, kColumns = 6;  // read
constexpr int kTaps = 2;

// A filter of `size` frequencies whose response is the inverse
// transform's 1 / size alone: it gives back the weighted samples.  Rows
// padded to 2^18 are transformed 4 views at a time instead of 32.
struct Filter {
  explicit Filter(int size = 16) {
    std::vector<float> response(size, 1.0f / size);
    filter = fdk_prep_filter_create(kNu, size, response.data());
  }
  ~Filter() { fdk_prep_filter_destroy(filter); }
  fdk_prep_filter* filter;
};

// Samples of ones whose taps (weights 1/2 each) reach the last samples
// along every axis: the prepared values are all 1.
struct Block {
  Block()
      : samples(kSampleViews * kSampleRows * kColumns, 1.0f), target(kNu * kRows * kViews, 0.0f),
        weights(kNu * kRows, 1.0f), redundancy(kNu * kViews, 1.0f),
        view_start(kViews, kSampleViews - kTaps), column_start(kNu, kColumns - kTaps),
        row_start(kNu * kRows, kSampleRows - kTaps), view_weights(kViews * kTaps, 0.5f),
        column_weights(kNu * kTaps, 0.5f), row_weights(kNu * kRows * kTaps, 0.5f) {
    view_start[0] = column_start[0] = row_start[0] = 0;
    block.samples = samples.data();
    block.sample_views = kSampleViews;
    block.sample_rows = kSampleRows;
    block.sample_columns = kColumns;
    block.sample_stride_view = kSampleRows * kColumns;
    block.sample_stride_row = kColumns;
    block.sample_stride_column = 1;
    block.views = kViews;
    block.rows = kRows;
    block.view_taps = {view_start.data(), view_weights.data(), kTaps};
    block.column_taps = {column_start.data(), column_weights.data(), kTaps};
    block.row_taps = {row_start.data(), row_weights.data(), kTaps};
    block.redundancy = redundancy.data();
    block.redundancy_stride = kViews;
    block.weight_before = block.weight_after = weights.data();
    block.weight_stride = kNu;
    block.target = target.data();
    block.target_stride_column = kRows * kViews;
    block.target_stride_row = kViews;
    block.target_stride_view = 1;
  }
  std::vector<float> samples, target, weights, redundancy;
  std::vector<int32_t> view_start, column_start, row_start;
  std::vector<float> view_weights, column_weights, row_weights;
  fdk_prep_block block{};
};

TEST(NativePreparation, TapsAtTheLastSamplesStayWithinTheArrays) {
  for (int size : {16, 1 << 18}) {
    Filter filter(size);
    Block block;
    ASSERT_EQ(fdk_prep_run(filter.filter, &block.block), FDK_PREP_DONE) << size;
    for (float value : block.target) EXPECT_NEAR(value, 1.0f, 1e-5f) << size;
    // The identity in views and rows reads the first samples alone.
    block.block.view_taps.start = block.block.row_taps.start = nullptr;
    block.block.redundancy = nullptr;
    ASSERT_EQ(fdk_prep_run(filter.filter, &block.block), FDK_PREP_DONE) << size;
    for (float value : block.target) EXPECT_NEAR(value, 1.0f, 1e-5f) << size;
  }
}

TEST(NativePreparation, RefusesBlocksBeyondTheirArrays) {
  Filter filter;
  const std::vector<std::function<void(Block&)>> changes = {
      [](Block& b) { b.column_start[kNu - 1] += 1; },
      [](Block& b) { b.view_start[kViews - 1] += 1; },
      [](Block& b) { b.row_start[kNu * kRows - 1] += 1; },
      [](Block& b) { b.row_start[1] = -1; },
      [](Block& b) { b.block.column_taps.taps = kColumns + 1; },
      [](Block& b) { b.block.sample_columns = kNu - 1, b.block.column_taps.start = nullptr; },
      [](Block& b) { b.block.views = -1; },
      [](Block& b) { b.block.target = nullptr; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Block block;
    changes[i](block);
    EXPECT_EQ(fdk_prep_run(filter.filter, &block.block), FDK_PREP_INVALID) << "change " << i;
  }
  Block block;
  EXPECT_EQ(fdk_prep_run(nullptr, &block.block), FDK_PREP_INVALID);
  EXPECT_EQ(fdk_prep_filter_create(kNu, kNu - 1, block.weights.data()), nullptr);
  EXPECT_EQ(fdk_prep_working_bytes(nullptr, kColumns, 1), -1);
  EXPECT_EQ(fdk_prep_working_bytes(filter.filter, -1, 1), -1);
  EXPECT_EQ(fdk_prep_working_bytes(filter.filter, kColumns, 0), -1);
  // Four buffers of rows of 32 lanes; of 4 lanes for rows padded to 2^18.
  EXPECT_EQ(fdk_prep_working_bytes(filter.filter, kColumns, kTaps), 4 * 32 * (kColumns + kTaps * kNu + 2 * 16));
  EXPECT_EQ(fdk_prep_working_bytes(Filter(1 << 18).filter, kColumns, 1), 4 * 4 * (kColumns + kNu + (2 << 18)));
}

TEST(NativePreparation, ReportsNonFiniteSamplesAndResults) {
  Filter filter;
  Block with_nan;
  with_nan.samples.back() = NAN;  // read by the last view's taps alone
  EXPECT_EQ(fdk_prep_run(filter.filter, &with_nan.block), FDK_PREP_NON_FINITE_SAMPLES);
  Block overflowing;
  overflowing.weights.back() = 3e38f;
  overflowing.samples.assign(overflowing.samples.size(), 3e38f);
  EXPECT_EQ(fdk_prep_run(filter.filter, &overflowing.block), FDK_PREP_NON_FINITE_RESULT);
}

TEST(NativePreparation, ReadsRefuseImpossibleRuns) {
  char out[4];
  EXPECT_EQ(fdk_prep_read_runs(-1, 0, 1, 4, 1, out), -1);
  EXPECT_EQ(fdk_prep_read_runs(0, -1, 1, 4, 1, out), -1);
  EXPECT_EQ(fdk_prep_read_runs(0, 0, 1, 4, 1, nullptr), -1);
}

}  // namespace
