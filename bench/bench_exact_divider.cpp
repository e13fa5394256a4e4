// Throughput of a loop bound by a square root and a division, the shape of
// the kernel's innermost step (term = sample / (dist * dist), dist =
// sqrt(t)), with the hardware instructions and with the sequences of
// exact_divider-inl.h, on every instruction set that has the sequences.
// Prints the median time per vector of each variant and its ratio to the
// hardware one, the variants timed in turn within each repetition.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#ifndef FDK_ANGLE_BENCH_EXACT_DIVIDER_SHARED
#define FDK_ANGLE_BENCH_EXACT_DIVIDER_SHARED
namespace fdk_angle_bench {
enum variant {
    kHardware,
    kSqrtSequence,
    kSqrtUnchecked,
    kDivSequence,
    kBothSequences,
    kVariants
};
}
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench_exact_divider.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "exact_divider-inl.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle_bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace ed = fdk_angle::HWY_NAMESPACE::exact_divider;

bool FusedSequences() { return ed::kFusedSequences; }

template <int sqrt_kind, bool div_sequence>
float Loop(const float *t, const float *sample, std::size_t floats, int repeats) {
    const hn::ScalableTag<float> d;
    const std::size_t lanes = hn::Lanes(d);
    // Four independent sums, so that the adds' latency does not bound the loop.
    auto sum0 = hn::Zero(d), sum1 = hn::Zero(d), sum2 = hn::Zero(d), sum3 = hn::Zero(d);
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t i = 0; i < floats; i += 4 * lanes) {
            auto term = [&](std::size_t at) {
                const auto tv = hn::LoadU(d, t + at);
                const auto dist = sqrt_kind == kSqrtSequence   ? ed::ExactSqrt(d, tv)
                                  : sqrt_kind == kSqrtUnchecked ? ed::SqrtInProvenRange(d, tv)
                                                                : hn::Sqrt(tv);
                const auto square = hn::Mul(dist, dist);
                const auto a = hn::LoadU(d, sample + at);
                return div_sequence ? ed::ExactDiv(d, a, square) : hn::Div(a, square);
            };
            sum0 = hn::Add(sum0, term(i));
            sum1 = hn::Add(sum1, term(i + lanes));
            sum2 = hn::Add(sum2, term(i + 2 * lanes));
            sum3 = hn::Add(sum3, term(i + 3 * lanes));
        }
    }
    return hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(sum0, sum1), hn::Add(sum2, sum3))));
}

// Seconds per vector of `variant`; the sum is returned so the work stays.
double TimeVariant(int which, const float *t, const float *sample,
                   std::size_t floats, int repeats, float *sum) {
    const auto start = std::chrono::steady_clock::now();
    switch (which) {
        case kHardware: *sum = Loop<kHardware, false>(t, sample, floats, repeats); break;
        case kSqrtSequence: *sum = Loop<kSqrtSequence, false>(t, sample, floats, repeats); break;
        case kSqrtUnchecked: *sum = Loop<kSqrtUnchecked, false>(t, sample, floats, repeats); break;
        case kDivSequence: *sum = Loop<kHardware, true>(t, sample, floats, repeats); break;
        default: *sum = Loop<kSqrtSequence, true>(t, sample, floats, repeats); break;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    const double vectors = static_cast<double>(floats) * repeats /
                           static_cast<double>(hn::Lanes(hn::ScalableTag<float>()));
    return seconds.count() / vectors;
}

}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle_bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace fdk_angle_bench {

HWY_EXPORT(FusedSequences);
HWY_EXPORT(TimeVariant);

int Main() {
    // Squared distances and samples as a scan gives them, in the first-level
    // cache.
    constexpr std::size_t kFloats = 4096;
    constexpr int kRepeats = 4000;
    constexpr int kRounds = 9;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> distance(100.0f, 1500.0f);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<float> t(kFloats), sample(kFloats);
    for (std::size_t i = 0; i < kFloats; ++i) {
        const float r = distance(rng);
        t[i] = r * r;
        sample[i] = value(rng);
    }
    const char *names[kVariants] = {"hardware sqrt + div", "sequence sqrt + hardware div",
                                    "  the same, range not checked",
                                    "hardware sqrt + sequence div", "sequence sqrt + div"};
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        if (!HWY_DYNAMIC_DISPATCH(FusedSequences)()) continue;
        std::vector<double> times[kVariants];
        float sums[kVariants] = {};
        for (int round = 0; round < kRounds; ++round) {
            for (int v = 0; v < kVariants; ++v) {
                times[v].push_back(HWY_DYNAMIC_DISPATCH(TimeVariant)(
                    v, t.data(), sample.data(), kFloats, kRepeats, &sums[v]));
            }
        }
        std::printf("%s:\n", hwy::TargetName(target));
        double medians[kVariants];
        for (int v = 0; v < kVariants; ++v) {
            std::sort(times[v].begin(), times[v].end());
            medians[v] = times[v][kRounds / 2];
        }
        for (int v = 0; v < kVariants; ++v) {
            std::printf("  %-30s %6.2f ns/vector  speed-up %.2f  (sum %.9g)\n", names[v],
                        medians[v] * 1e9, medians[kHardware] / medians[v],
                        static_cast<double>(sums[v]));
        }
    }
    hwy::SetSupportedTargetsForTest(0);
    return 0;
}

}  // namespace fdk_angle_bench

int main() { return fdk_angle_bench::Main(); }
#endif
