// The parallel voxel sweep: one OpenMP thread team per call, the collapsed
// voxel index divided into one contiguous static block per thread.
#include <omp.h>

#include <cstdint>

#include "bp_setup.h"
#include "fp_environment.h"

namespace fdk_angle {

std::int64_t voxel_count(const bp_setup &s) {
    if (s.nx <= 0 || s.ny <= 0 || s.nz <= 0) return 0;
    return static_cast<std::int64_t>(s.nx) * s.ny * s.nz;
}

index_block static_block(std::int64_t total, int threads, int thread) {
    std::int64_t length = total / threads;
    const std::int64_t longer = total % threads;
    std::int64_t begin;
    if (thread < longer) {
        ++length;
        begin = length * thread;
    } else {
        begin = length * thread + longer;
    }
    return {begin, begin + length};
}

void sweep_volume(const bp_setup &setup, block_kernel kernel) {
    const std::int64_t total = voxel_count(setup);
    if (total == 0) return;
#pragma omp parallel default(none) shared(setup, kernel, total)
    {
        // The partition is fixed when the region starts and no block moves
        // at run time; each voxel's value depends only on its index, so the
        // result is the same for every team size.  The end of the region is
        // the only synchronisation.
        const standard_fp_environment fp_environment;
        const index_block block = static_block(total, omp_get_num_threads(), omp_get_thread_num());
        if (block.begin < block.end) kernel(setup, block.begin, block.end);
    }
}

}  // namespace fdk_angle
