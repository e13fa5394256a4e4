// The floating-point state the library computes in.  Results are defined
// under round-to-nearest with subnormal numbers kept, but the state belongs
// to each thread and a host may have changed it: fesetround, flush-to-zero
// and denormals-are-zero (which programs built for fast, relaxed math set
// at start-up), or unmasked exceptions.  Every thread that computes for a
// call, the calling thread and each member of the team, holds this guard
// for as long as it works on the call.
#ifndef FDK_ANGLE_FP_ENVIRONMENT_H
#define FDK_ANGLE_FP_ENVIRONMENT_H

#if !defined(__x86_64__)
#error "the floating-point state is set through the x86-64 MXCSR register"
#endif

#include <xmmintrin.h>

#include <atomic>

namespace fdk_angle {

// Sets the thread's SSE control and status register to its power-on value
// for the scope and restores the caller's value, exception flags included,
// when the scope ends.  The x87 unit's state is left alone: the library and
// the double-precision math functions it calls compute in SSE registers.
class standard_fp_environment {
  public:
    standard_fp_environment() : saved_(_mm_getcsr()) {
        _mm_setcsr(kStandard);
        // No load of an operand may be moved above the switch.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~standard_fp_environment() {
        // No computed result may be stored after the switch back.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        _mm_setcsr(saved_);
    }
    standard_fp_environment(const standard_fp_environment &) = delete;
    standard_fp_environment &operator=(const standard_fp_environment &) = delete;

    // Round to nearest, flush-to-zero and denormals-are-zero off, every
    // exception masked (so that 0/0 and the like give their IEEE results
    // instead of trapping), no exception flag set.
    static constexpr unsigned kStandard = 0x1f80;

  private:
    unsigned saved_;
};

}  // namespace fdk_angle

#endif
