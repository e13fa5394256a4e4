// One block of samples prepared into its place in the library's array.
#pragma once

#include <cstdint>

#include "fdk_angle_prepare.h"

namespace fdk_prep {

// Whether every tap and size of `block` lies within the arrays it describes.
bool block_fits(const fdk_prep_filter &filter, const fdk_prep_block &block);

// fdk_prep_run on a block that fits; the calling thread's buffers grow to
// what the block needs and stay for its next blocks (std::bad_alloc when a
// list of rows cannot be had).
int32_t prepare_block(const fdk_prep_filter &filter, const fdk_prep_block &block);

// fdk_prep_working_bytes for counts in range.
int64_t working_bytes(const fdk_prep_filter &filter, int64_t sample_columns, int64_t rows_read);

}  // namespace fdk_prep
