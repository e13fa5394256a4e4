// The cap on the kernel's instruction set that FDK_ANGLE_MAX_ISA sets, and
// the dispatch to the per-target code within it.
#include "isa_dispatch.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "hwy/highway.h"

namespace fdk_angle {

isa_cap parse_isa_cap(const char *name) {
    if (name == nullptr) return isa_cap::none;
    const struct {
        const char *name;
        isa_cap cap;
    } caps[] = {{"avx512", isa_cap::avx512},
                {"avx2", isa_cap::avx2},
                {"sse4", isa_cap::sse4},
                {"ssse3", isa_cap::ssse3},
                {"scalar", isa_cap::scalar}};
    for (const auto &c : caps) {
        if (strcasecmp(name, c.name) == 0) return c.cap;
    }
    return isa_cap::none;
}

namespace {

// Highway's targets (its bit per instruction set, lower bits for larger
// sets) that a cap leaves.
std::int64_t targets_within(isa_cap cap) {
    const auto from = [](std::int64_t best) { return ~(best - 1); };
    switch (cap) {
        case isa_cap::none:
            return ~std::int64_t{0};
        case isa_cap::avx512:
            return from(HWY_AVX3_DL);
        case isa_cap::avx2:
            return from(HWY_AVX2);
        case isa_cap::sse4:
            return from(HWY_SSE4);
        case isa_cap::ssse3:
            return from(HWY_SSSE3);
        case isa_cap::scalar:
            return HWY_SCALAR | HWY_EMU128;
    }
    return ~std::int64_t{0};
}

}  // namespace

std::size_t dispatch_index() {
    static const isa_cap cap = parse_isa_cap(std::getenv("FDK_ANGLE_MAX_ISA"));
    if (!hwy::GetChosenTarget().IsInitialized()) {
        // What Highway's first dispatch would do: detect the machine.
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    }
    const std::size_t chosen = hwy::GetChosenTarget().GetIndex();
    // Table entries run from the best instruction set to the fallback; the
    // x86 sets nest, so every entry after the chosen one runs too.
    const std::size_t lowest_allowed = hwy::Num0BitsBelowLS1Bit_Nonzero64(
        static_cast<std::uint64_t>((HWY_CHOSEN_TARGET_SHIFT(targets_within(cap) & HWY_TARGETS) |
                                    HWY_CHOSEN_TARGET_MASK_SCALAR) &
                                   HWY_CHOSEN_TARGET_MASK_TARGETS));
    return std::max(chosen, lowest_allowed);
}

}  // namespace fdk_angle
