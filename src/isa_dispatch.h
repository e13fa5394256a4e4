// The instruction set the fast kernel runs: Highway's choice for this
// machine, capped by FDK_ANGLE_MAX_ISA.
#ifndef FDK_ANGLE_ISA_DISPATCH_H
#define FDK_ANGLE_ISA_DISPATCH_H

#include <cstddef>

namespace fdk_angle {

// The instruction sets FDK_ANGLE_MAX_ISA can cap the kernel at.
enum class isa_cap { none, avx512, avx2, sse4, ssse3, scalar };

// The cap a value of FDK_ANGLE_MAX_ISA names (any case); none for a null,
// empty or unknown value.
isa_cap parse_isa_cap(const char *name);

// The entry of a HWY_EXPORT table that the kernel runs.  Highway's own
// choice (the best target this machine runs, or the one a test forces) is
// lowered to the cap of FDK_ANGLE_MAX_ISA, which is read once.  The cap is
// applied here rather than through Highway's global target choice, which
// other libraries of the host process may share.
std::size_t dispatch_index();

}  // namespace fdk_angle

#endif
