// The host's floating-point state (rounding mode, flush-to-zero and
// denormals-are-zero, unmasked exceptions) changes neither the volume nor the
// state the host gets back, on the calling thread or on the team's others.
#include <gtest/gtest.h>
#include <omp.h>
#include <xmmintrin.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrays.h"
#include "fp_environment.h"

namespace {

using fdk_angle::standard_fp_environment;
using fdk_test::scan;

// MXCSR fields.
constexpr unsigned kRoundDown = 0x2000;
constexpr unsigned kRoundUp = 0x4000;
constexpr unsigned kRoundTowardZero = 0x6000;
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kExceptionMasks = 0x1f80;
constexpr unsigned kOverflowFlag = 0x0008;

// Sets `mxcsr` on every thread of a team of `threads`, which the next
// parallel regions of that size reuse (libgomp keeps its threads and their
// state between regions), and on the calling thread.
void set_on_team(int threads, unsigned mxcsr) {
    omp_set_num_threads(threads);
#pragma omp parallel
    _mm_setcsr(mxcsr);
}

// The MXCSR of every thread of such a team.
std::vector<unsigned> read_on_team(int threads) {
    std::vector<unsigned> states(static_cast<std::size_t>(threads), 0u);
    omp_set_num_threads(threads);
#pragma omp parallel
    states[static_cast<std::size_t>(omp_get_thread_num())] = _mm_getcsr();
    return states;
}

// A scan whose terms are subnormal (samples of order 2^-120 divided by
// distances squared of order 10^3), so that flushing them changes the sums
// (and any other rounding mode changes them too), and whose grid puts
// voxels in the plane of a source (0 / 0 and division by zero) and reads a
// NaN sample, so that every exception is raised.
scan exceptional_scan() {
    fbp_params p = fdk_test::small_record();
    p.angle_offset = 0.0f;
    p.fov_radius = 45.0f;
    p.grid_size = p.nx = p.ny = 9;
    p.vol_shift_x = p.vol_shift_y = p.vol_offset_x = p.vol_offset_y = 0.0f;
    scan s(p, fdk_test::row_layout::scattered);
    std::mt19937 rng(17);
    s.proj.fill_random(rng, -0x1p-120f, 0x1p-120f);
    s.proj.at(p.n_u / 2, p.n_v / 2, 3) = std::numeric_limits<float>::quiet_NaN();
    return s;
}

std::vector<std::uint32_t> fbp_bits(scan &s) {
    s.vol.fill(7.0f);
    fbp(&s.params);
    return s.vol.bits();
}

struct host_state {
    const char *name;
    unsigned mxcsr;
};

const host_state kHostStates[] = {
    {"round down", kExceptionMasks | kRoundDown},
    {"round up", kExceptionMasks | kRoundUp},
    {"round toward zero", kExceptionMasks | kRoundTowardZero},
    {"flush to zero, denormals are zero", kExceptionMasks | kFlushToZero | kDenormalsAreZero},
    {"every exception unmasked", 0u},
    {"a flag already set, rounding up", kExceptionMasks | kRoundUp | kOverflowFlag},
};

TEST(HostFloatingPointState, NeitherChangesTheVolumeNorIsChangedByTheCall) {
    scan s = exceptional_scan();
    for (const int threads : {1, 3, 8}) {
        set_on_team(threads, standard_fp_environment::kStandard);
        const std::vector<std::uint32_t> expected = fbp_bits(s);
        for (const host_state &state : kHostStates) {
            SCOPED_TRACE(std::string(state.name) + ", " + std::to_string(threads) + " threads");
            set_on_team(threads, state.mxcsr);
            const std::vector<std::uint32_t> actual = fbp_bits(s);
            const std::vector<unsigned> after = read_on_team(threads);
            set_on_team(threads, standard_fp_environment::kStandard);
            EXPECT_EQ(actual, expected);
            for (const unsigned mxcsr : after) EXPECT_EQ(mxcsr, state.mxcsr);
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

TEST(HostFloatingPointState, TheGuardRestoresEveryFieldOfTheCallersState) {
    for (const host_state &state : kHostStates) {
        _mm_setcsr(state.mxcsr);
        {
            const standard_fp_environment guard;
            EXPECT_EQ(_mm_getcsr(), standard_fp_environment::kStandard);
            // Raise a flag inside; it must not leak out.
            volatile float zero = 0.0f;
            volatile float quotient = zero / zero;
            (void)quotient;
        }
        const unsigned after = _mm_getcsr();
        _mm_setcsr(standard_fp_environment::kStandard);
        EXPECT_EQ(after, state.mxcsr) << state.name;
    }
}

}  // namespace
