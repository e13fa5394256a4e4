// Runs of bytes read from a file into one buffer.
#pragma once

#include <cstdint>

namespace fdk_prep {

// fdk_prep_read_runs for arguments in range.
int32_t read_runs(int fd, int64_t offset, int64_t stride, int64_t run_bytes, int64_t count,
                  void *out);

}  // namespace fdk_prep
