// The C interface of fdk_angle_prepare.h: every exported function, each
// checking its arguments and keeping C++ exceptions from crossing into C.
#include <cerrno>
#include <cstdint>
#include <new>

#include "block.h"
#include "fdk_angle_prepare.h"
#include "filtering.h"
#include "reading.h"

// C linkage and default visibility keep each exported name unmangled and visible in the shared
// object.
#define FDK_PREP_EXPORT extern "C" __attribute__((visibility("default")))

FDK_PREP_EXPORT fdk_prep_filter *fdk_prep_filter_create(int32_t n_u, int32_t size,
                                                        const float *response) {
    return fdk_prep::create_filter(n_u, size, response);
}

FDK_PREP_EXPORT void fdk_prep_filter_destroy(fdk_prep_filter *filter) {
    // destroy_filter needs a filter that is not NULL, so a NULL filter is a no-op here.
    if (filter) fdk_prep::destroy_filter(filter);
}

FDK_PREP_EXPORT int32_t fdk_prep_run(const fdk_prep_filter *filter, const fdk_prep_block *block) {
    // prepare_block assumes a block whose taps and sizes lie within its arrays, so every block is
    // checked first.
    if (filter == nullptr || block == nullptr || !fdk_prep::block_fits(*filter, *block))
        return FDK_PREP_INVALID;
    // An empty block has nothing to write and succeeds before the thread's buffers are sized.
    if (block->views == 0 || block->rows == 0) return FDK_PREP_DONE;
    try {
        return fdk_prep::prepare_block(*filter, *block);
    } catch (const std::bad_alloc &) {  // a thread's row lists; nothing may leave through C
        return FDK_PREP_NO_MEMORY;
    }
}

FDK_PREP_EXPORT int64_t fdk_prep_working_bytes(const fdk_prep_filter *filter,
                                               int64_t sample_columns, int64_t rows_read) {
    // Each library row reads at least one samples' row, so rows_read below 1 is out of range.
    if (filter == nullptr || sample_columns < 0 || rows_read < 1) return -1;
    return fdk_prep::working_bytes(*filter, sample_columns, rows_read);
}

FDK_PREP_EXPORT int32_t fdk_prep_read_runs(int32_t fd, int64_t offset, int64_t stride,
                                           int64_t run_bytes, int64_t count, void *out) {
    // Bad arguments fail as a read does, -1 with errno set; a count of zero accepts a NULL out.
    if (fd < 0 || offset < 0 || run_bytes < 0 || count < 0 || (count > 0 && out == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    return fdk_prep::read_runs(fd, offset, stride, run_bytes, count, out);
}
