// The square root and division sequences of exact_divider-inl.h: the proof
// that they are exact for every estimate within the documented bounds, and
// their results against the hardware instructions over every float, on
// hard quotients and on vectors that mix proven and unproven lanes.
#ifndef FDK_ANGLE_TEST_EXACT_DIVIDER_SHARED
#define FDK_ANGLE_TEST_EXACT_DIVIDER_SHARED
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fdk_angle_test {

inline float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::uint32_t to_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline std::string show(float value) {
    char text[48];
    std::snprintf(text, sizeof text, "%a (0x%08x)", static_cast<double>(value),
                  to_bits(value));
    return text;
}

// Wrong results of a sweep and one of them.
struct sweep_result {
    std::uint64_t cases = 0;
    std::uint64_t failures = 0;
    float x = 0.0f;
    float y = 0.0f;
};

enum class estimate { fourteen_bit, twelve_bit };

// Sanitizer builds run every exhaustive sweep on every kStride-th case
// only: they are several times slower, and the Release build runs the
// sweeps whole.
#ifdef FDK_ANGLE_SAMPLED_SWEEPS
constexpr std::uint32_t kStride = FDK_ANGLE_SAMPLED_SWEEPS;
#else
constexpr std::uint32_t kStride = 1;
#endif

}  // namespace fdk_angle_test
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "test_exact_divider.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "exact_divider-inl.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle_test {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace ed = fdk_angle::HWY_NAMESPACE::exact_divider;

using float_tag = hn::ScalableTag<float>;
// 256-bit vectors: on AVX-512 they get the 12-bit estimates.
using half_width_tag = hn::CappedTag<float, 8>;

bool FusedSequences() { return ed::kFusedSequences; }

// ---------------------------------------------------------------- proof

// Runs `sequence(d, x, y)` for every float x in [first, end) and every float
// y with |y/inverse(x) - 1| <= bound, inverse(x) the exact 1/sqrt(x) or 1/x,
// and counts the results that differ from `exact(x)`.  The estimates come
// from an interval widened by 2^-20 of the bound, so that rounding in the
// interval's ends can only add estimates.
template <class Sequence>
sweep_result SweepEstimates(float first, float end, double bound,
                            double (*inverse)(double), float (*exact)(float),
                            Sequence sequence) {
    const float_tag df;
    const hn::RebindToSigned<float_tag> di;
    const std::int32_t lanes = static_cast<std::int32_t>(hn::Lanes(df));
    const auto lane_offsets = hn::Iota(di, 0);
    const auto step = hn::Set(di, lanes);
    const double wide_bound = bound * (1.0 + 0x1p-20);
    sweep_result total;
    std::uint64_t cases = 0;
    std::uint64_t failures = 0;
#pragma omp parallel for schedule(dynamic, 1024) reduction(+ : cases, failures)
    for (std::int64_t xb = to_bits(first); xb < to_bits(end); xb += kStride) {
        const float x = from_bits(static_cast<std::uint32_t>(xb));
        const double exact_inverse = inverse(x);
        float low = static_cast<float>(exact_inverse * (1.0 - wide_bound));
        if (low > exact_inverse * (1.0 - wide_bound)) low = std::nextafter(low, 0.0f);
        float high = static_cast<float>(exact_inverse * (1.0 + wide_bound));
        if (high < exact_inverse * (1.0 + wide_bound)) high = std::nextafter(high, HUGE_VALF);
        const std::int32_t y_first = static_cast<std::int32_t>(to_bits(low));
        const std::int32_t y_last = static_cast<std::int32_t>(to_bits(high));
        const auto xv = hn::Set(df, x);
        const auto want = hn::Set(di, static_cast<std::int32_t>(to_bits(exact(x))));
        const auto last = hn::Set(di, y_last);
        auto wrong_count = hn::Zero(di);
        auto y = hn::Add(lane_offsets, hn::Set(di, y_first));
        for (std::int32_t first_y = y_first; first_y <= y_last;
             first_y += lanes, y = hn::Add(y, step)) {
            const auto result = hn::BitCast(di, sequence(df, xv, hn::BitCast(df, y)));
            const auto wrong = hn::AndNot(hn::Gt(y, last), hn::Ne(result, want));
            wrong_count = hn::Sub(wrong_count, hn::VecFromMask(di, wrong));
        }
        cases += static_cast<std::uint64_t>(y_last - y_first + 1);
        const std::int32_t wrong_here = hn::GetLane(hn::SumOfLanes(di, wrong_count));
        if (wrong_here == 0) continue;
        failures += static_cast<std::uint64_t>(wrong_here);
        for (std::int32_t yb = y_first; yb <= y_last; ++yb) {
            const float yf = from_bits(static_cast<std::uint32_t>(yb));
            if (hn::GetLane(sequence(df, xv, hn::Set(df, yf))) != exact(x)) {
#pragma omp critical
                total.x = x, total.y = yf;
                break;
            }
        }
    }
    total.cases = cases;
    total.failures = failures;
    return total;
}

double InverseSqrt(double x) { return 1.0 / std::sqrt(x); }
double Inverse(double x) { return 1.0 / x; }
float CorrectSqrt(float x) { return std::sqrt(x); }
float CorrectInverse(float x) { return 1.0f / x; }

template <const ed::estimate_kind &kind>
sweep_result SweepSqrt() {
    return SweepEstimates(1.0f, 4.0f, kind.bound, InverseSqrt, CorrectSqrt,
                          [](auto d, auto t, auto y) {
                              return ed::SqrtFromEstimate<kind.sqrt_newton_steps>(d, t, y);
                          });
}

// b = 2 - 2^-23, the one b of the period with an all-ones significand,
// goes to the divider and is left out.
template <const ed::estimate_kind &kind>
sweep_result SweepReciprocal() {
    return SweepEstimates(1.0f, 0x1.fffffep0f, kind.bound, Inverse, CorrectInverse,
                          [](auto d, auto b, auto y) {
                              return ed::ReciprocalFromEstimate<kind.reciprocal_steps>(d, b, y);
                          });
}

sweep_result SweepSqrtEstimates(estimate kind) {
    return kind == estimate::fourteen_bit ? SweepSqrt<ed::kFourteenBitEstimate>()
                                          : SweepSqrt<ed::kTwelveBitEstimate>();
}

sweep_result SweepReciprocalEstimates(estimate kind) {
    return kind == estimate::fourteen_bit ? SweepReciprocal<ed::kFourteenBitEstimate>()
                                          : SweepReciprocal<ed::kTwelveBitEstimate>();
}

// ------------------------------------------- the hardware's own estimates

// The largest |y*sqrt(t) - 1| of this target's 1/sqrt estimate over t in
// [1, 4), or |y*b - 1| of its reciprocal estimate over b in [1, 2), and the
// bound its sequences assume; for whole and for 256-bit vectors.
template <class D>
std::pair<double, double> WorstEstimate(D d, bool reciprocal) {
    const std::uint32_t first = to_bits(1.0f);
    const std::uint32_t end = to_bits(reciprocal ? 2.0f : 4.0f);
    const std::size_t lanes = hn::Lanes(d);
    double worst = 0.0;
#pragma omp parallel for reduction(max : worst)
    for (std::int64_t start = first; start < end; start += 4096) {
        HWY_ALIGN float x[4096];
        HWY_ALIGN float y[4096];
        for (int n = 0; n < 4096; ++n) x[n] = from_bits(static_cast<std::uint32_t>(start + n));
        for (std::size_t n = 0; n < 4096; n += lanes) {
            const auto v = hn::Load(d, x + n);
            hn::Store(reciprocal ? hn::ApproximateReciprocal(v)
                                 : hn::ApproximateReciprocalSqrt(v),
                      d, y + n);
        }
        for (int n = 0; n < 4096; ++n) {
            const double exact = reciprocal ? static_cast<double>(x[n])
                                            : std::sqrt(static_cast<double>(x[n]));
            worst = std::max(worst, std::fabs(static_cast<double>(y[n]) * exact - 1.0));
        }
    }
    return {worst, ed::EstimateOf(d).bound};
}

std::pair<double, double> WorstEstimateError(bool reciprocal, bool half_width) {
    return half_width ? WorstEstimate(half_width_tag(), reciprocal)
                      : WorstEstimate(float_tag(), reciprocal);
}

// ------------------------------------------------- every float, vectorised

// Compares fast(d, v) with hardware(d, v) on the vectors of consecutive bit
// patterns that cover every float (every `stride`-th such vector).
template <class D, class Fast, class Hardware>
sweep_result CompareOverEveryFloat(D d, std::uint32_t stride, Fast fast,
                                   Hardware hardware) {
    const hn::RebindToSigned<D> di;
    const std::int64_t lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto lane_offsets = hn::Iota(di, 0);
    const std::int64_t vectors = (std::int64_t{1} << 32) / lanes;
    sweep_result total;
    std::uint64_t failures = 0;
#pragma omp parallel for schedule(dynamic, 4096) reduction(+ : failures)
    for (std::int64_t n = 0; n < vectors; n += stride) {
        const auto bits = hn::Add(lane_offsets,
                                  hn::Set(di, static_cast<std::int32_t>(
                                                  static_cast<std::uint32_t>(n * lanes))));
        const auto v = hn::BitCast(d, bits);
        const auto wrong = hn::Ne(hn::BitCast(di, fast(d, v)), hn::BitCast(di, hardware(d, v)));
        if (HWY_LIKELY(hn::AllFalse(di, wrong))) continue;
        failures += hn::CountTrue(di, wrong);
        const auto first = hn::FindFirstTrue(di, wrong);
        HWY_ALIGN float input[hn::MaxLanes(d)];
        HWY_ALIGN float result[hn::MaxLanes(d)];
        hn::Store(v, d, input);
        hn::Store(fast(d, v), d, result);
#pragma omp critical
        total.x = input[first], total.y = result[first];
    }
    total.cases = static_cast<std::uint64_t>((vectors + stride - 1) / stride * lanes);
    total.failures = failures;
    return total;
}

template <class D>
sweep_result SqrtOverEveryFloatOf(D d, std::uint32_t stride) {
    return CompareOverEveryFloat(
        d, stride, [](auto dd, auto t) { return ed::ExactSqrt(dd, t); },
        [](auto, auto t) { return hn::Sqrt(t); });
}

// ExactSqrt against the hardware over every float (y: the fast result).
sweep_result SqrtOverEveryFloat(bool half_width, std::uint32_t stride) {
    return half_width ? SqrtOverEveryFloatOf(half_width_tag(), stride)
                      : SqrtOverEveryFloatOf(float_tag(), stride);
}

// ExactDiv against the hardware for every float divisor under the dividend
// `other` (vary_divisor), or for every float dividend over the divisor
// `other`.
sweep_result DivOverEveryFloat(bool vary_divisor, float other, std::uint32_t stride) {
    const float_tag d;
    const auto fixed = hn::Set(d, other);
    if (vary_divisor) {
        return CompareOverEveryFloat(
            d, stride, [fixed](auto dd, auto b) { return ed::ExactDiv(dd, fixed, b); },
            [fixed](auto, auto b) { return hn::Div(fixed, b); });
    }
    return CompareOverEveryFloat(
        d, stride, [fixed](auto dd, auto a) { return ed::ExactDiv(dd, a, fixed); },
        [fixed](auto, auto a) { return hn::Div(a, fixed); });
}

// ------------------------------------------------------- given operands

std::size_t Lanes() { return hn::Lanes(float_tag()); }

// out[n] = ExactSqrt(t[n]) vector by vector; count a multiple of Lanes().
void ApplyExactSqrt(const float *t, float *out, std::size_t count) {
    const float_tag d;
    for (std::size_t n = 0; n < count; n += hn::Lanes(d)) {
        hn::StoreU(ed::ExactSqrt(d, hn::LoadU(d, t + n)), d, out + n);
    }
}

// out[n] = ExactDiv(a[n], b[n]) vector by vector; count a multiple of Lanes().
void ApplyExactDiv(const float *a, const float *b, float *out, std::size_t count) {
    const float_tag d;
#pragma omp parallel for schedule(static)
    for (std::int64_t n = 0; n < static_cast<std::int64_t>(count);
         n += static_cast<std::int64_t>(hn::Lanes(d))) {
        hn::StoreU(ed::ExactDiv(d, hn::LoadU(d, a + n), hn::LoadU(d, b + n)), d, out + n);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle_test
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace fdk_angle_test {

HWY_EXPORT(FusedSequences);
HWY_EXPORT(SweepSqrtEstimates);
HWY_EXPORT(SweepReciprocalEstimates);
HWY_EXPORT(WorstEstimateError);
HWY_EXPORT(SqrtOverEveryFloat);
HWY_EXPORT(DivOverEveryFloat);
HWY_EXPORT(Lanes);
HWY_EXPORT(ApplyExactSqrt);
HWY_EXPORT(ApplyExactDiv);

namespace {

// Runs `check(fused)` with the dispatch restricted to each target this
// machine supports, fused telling whether the target has the sequences;
// the normal dispatch is restored however the loop ends.
void for_each_target(const std::function<void(bool fused)> &check) {
    struct restore_dispatch {
        ~restore_dispatch() { hwy::SetSupportedTargetsForTest(0); }
    } restore;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        check(HWY_DYNAMIC_DISPATCH(FusedSequences)());
    }
}

// Restricts the dispatch to the best target with the sequences, if any,
// for the scope's lifetime.
class best_fused_target {
public:
    best_fused_target() {
        for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
            hwy::SetSupportedTargetsForTest(target);
            if (HWY_DYNAMIC_DISPATCH(FusedSequences)()) {
                found_ = true;
                return;
            }
        }
        hwy::SetSupportedTargetsForTest(0);
    }
    ~best_fused_target() { hwy::SetSupportedTargetsForTest(0); }
    bool found() const { return found_; }

private:
    bool found_ = false;
};

std::string describe(const sweep_result &r) {
    return std::to_string(r.failures) + " of " + std::to_string(r.cases) +
           " wrong, e.g. x = " + show(r.x) + ", y = " + show(r.y);
}

// The proof: for one period of the exponent, every float argument and
// every float estimate the documented bound allows (about 2.4e10 cases for
// the 14-bit estimates and 1.5e11 for the 12-bit ones of the square root,
// half as many for the reciprocal) gives the correctly rounded result.  The
// arithmetic is IEEE single precision, so any target with fused
// multiply-adds computes the same bits; the widest one runs it.
TEST(ExactDividerProof, SequencesAreExactForEveryEstimateWithinTheBound) {
    best_fused_target target;
    if (!target.found()) GTEST_SKIP() << "no target with fused multiply-add";
    struct proof_case {
        const char *name;
        sweep_result (*sweep)(estimate);
        estimate kind;
        std::uint64_t least_cases;  // so that a sweep that ran short fails
    };
    const proof_case kCases[] = {
        {"sqrt, 14-bit estimates (AVX-512)", HWY_DYNAMIC_DISPATCH(SweepSqrtEstimates),
         estimate::fourteen_bit, std::uint64_t{1} << 34},
        {"sqrt, 12-bit estimates (AVX2)", HWY_DYNAMIC_DISPATCH(SweepSqrtEstimates),
         estimate::twelve_bit, std::uint64_t{1} << 37},
        {"1/b, 14-bit estimates (AVX-512)", HWY_DYNAMIC_DISPATCH(SweepReciprocalEstimates),
         estimate::fourteen_bit, std::uint64_t{1} << 33},
        {"1/b, 12-bit estimates (AVX2)", HWY_DYNAMIC_DISPATCH(SweepReciprocalEstimates),
         estimate::twelve_bit, std::uint64_t{1} << 36}};
    for (const proof_case &c : kCases) {
        const sweep_result r = c.sweep(c.kind);
        EXPECT_EQ(r.failures, 0u) << c.name << ": " << describe(r);
        EXPECT_GT(r.cases, c.least_cases / kStride) << c.name;
    }
}

// The proof covers the estimates within the bound each vector width is
// given; this machine's estimates must lie within it.
TEST(ExactDivider, HardwareEstimatesLieWithinTheAssumedBound) {
    for_each_target([](bool fused) {
        if (!fused) return;
        for (const bool reciprocal : {false, true}) {
            for (const bool half_width : {false, true}) {
                const std::pair<double, double> worst =
                    HWY_DYNAMIC_DISPATCH(WorstEstimateError)(reciprocal, half_width);
                EXPECT_LE(worst.first, worst.second)
                    << (reciprocal ? "1/b" : "1/sqrt(t)")
                    << (half_width ? ", 256-bit vectors" : ", whole vectors");
            }
        }
    });
}

// Every float, both through the sequences and through the fallback; on
// targets without the sequences every 61st vector, which would show
// sequences computed with unfused multiply-adds.
TEST(ExactDivider, SqrtGivesTheHardwareBitsForEveryFloat) {
    for_each_target([](bool fused) {
        for (const bool half_width : {false, true}) {
            const sweep_result r =
                HWY_DYNAMIC_DISPATCH(SqrtOverEveryFloat)(half_width, kStride * (fused ? 1 : 61));
            EXPECT_EQ(r.failures, 0u) << (half_width ? "256-bit vectors: " : "")
                                      << "t = " << show(r.x) << " gives " << show(r.y);
        }
    });
}

// Every float as one operand: every dividend over a divisor of ordinary
// size and over the ends of the range (the largest and smallest quotients
// the sequence gives), every divisor under 1 (every reciprocal, all-ones
// significands included), under -0 and under the ends of the range.
TEST(ExactDivider, DivGivesTheHardwareBitsForEveryFloatAsEitherOperand) {
    struct sweep {
        bool vary_divisor;
        float other;
    };
    const sweep kSweeps[] = {{false, 3.0e7f}, {false, 0x1p62f}, {false, 0x1p-62f},
                             {true, 1.0f},    {true, -0.0f},    {true, -0x1p62f},
                             {true, 0x1p-62f}};
    for_each_target([&](bool fused) {
        for (const sweep &s : kSweeps) {
            const sweep_result r = HWY_DYNAMIC_DISPATCH(DivOverEveryFloat)(
                s.vary_divisor, s.other, kStride * (fused ? 1 : 61));
            EXPECT_EQ(r.failures, 0u)
                << (s.vary_divisor ? "a = " : "b = ") << show(s.other) << ", "
                << (s.vary_divisor ? "b = " : "a = ") << show(r.x) << " gives " << show(r.y);
        }
    });
}

// Vectors with one lane outside the proven range, at every position, among
// lanes inside it: the whole vector must give the hardware's bits.
TEST(ExactDivider, VectorsWithOneUnprovenLaneGiveTheHardwareBits) {
    enum class operand { sqrt_argument, divisor, dividend };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<operand, std::vector<float>> kOutside[] = {
        {operand::sqrt_argument,
         {0.0f, -0.0f, -4.0f, HUGE_VALF, nan, 0x1p-79f, 0x1.fffffep-79f, 0x1p-130f}},
        {operand::divisor,
         {0.0f, -2.0f, HUGE_VALF, nan, 0x1.fffffep-63f, 0x1.000002p62f, 0x1.fffffep3f,
          0x1p-130f}},
        {operand::dividend, {0x1.fffffep-63f, -0x1.000002p62f, HUGE_VALF, nan, -0x1p-130f}}};
    for_each_target([&](bool) {
        const std::size_t lanes = HWY_DYNAMIC_DISPATCH(Lanes)();
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> inside(0.5f, 4000.0f);
        std::vector<float> a(lanes), b(lanes), out(lanes);
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            for (const auto &[which, values] : kOutside) {
                for (const float value : values) {
                    for (std::size_t n = 0; n < lanes; ++n) a[n] = inside(rng), b[n] = inside(rng);
                    (which == operand::divisor ? b : a)[lane] = value;
                    const bool sqrt = which == operand::sqrt_argument;
                    if (sqrt) {
                        HWY_DYNAMIC_DISPATCH(ApplyExactSqrt)(a.data(), out.data(), lanes);
                    } else {
                        HWY_DYNAMIC_DISPATCH(ApplyExactDiv)(a.data(), b.data(), out.data(), lanes);
                    }
                    for (std::size_t n = 0; n < lanes; ++n) {
                        const float want = sqrt ? std::sqrt(a[n]) : a[n] / b[n];
                        EXPECT_EQ(to_bits(out[n]), to_bits(want))
                            << (sqrt ? "sqrt " : "") << show(a[n])
                            << (sqrt ? "" : " / " + show(b[n])) << ", lane " << lane
                            << " holds " << show(value);
                    }
                }
            }
        }
    });
}

// Runs ExactDiv on `count` operand pairs made by make(n, &a, &b) and
// compares each result with the hardware's a / b.
template <class Make>
void expect_div_exact(std::int64_t all_cases, Make make) {
    const std::int64_t count = all_cases / kStride;
    for_each_target([&](bool fused) {
        if (!fused) return;
        const std::int64_t lanes = static_cast<std::int64_t>(HWY_DYNAMIC_DISPATCH(Lanes)());
        const std::int64_t chunk = std::int64_t{1} << 20;
        std::vector<float> a(chunk), b(chunk), q(chunk);
        std::uint64_t failures = 0;
        std::int64_t example = -1;
        for (std::int64_t start = 0; start < count; start += chunk) {
            const std::int64_t size = std::min(chunk, count - start);
            const std::int64_t padded = (size + lanes - 1) / lanes * lanes;
#pragma omp parallel for
            for (std::int64_t n = 0; n < padded; ++n) {
                if (n < size) {
                    make((start + n) * kStride, &a[n], &b[n]);
                } else {
                    a[n] = b[n] = 1.0f;
                }
            }
            HWY_DYNAMIC_DISPATCH(ApplyExactDiv)(a.data(), b.data(), q.data(),
                                                static_cast<std::size_t>(padded));
            for (std::int64_t n = 0; n < size; ++n) {
                if (to_bits(q[n]) == to_bits(a[n] / b[n])) continue;
                if (failures++ == 0) example = start + n;
            }
        }
        if (failures > 0) {
            float a0, b0;
            make(example * kStride, &a0, &b0);
            ADD_FAILURE() << failures << " of " << count << " wrong, e.g. " << show(a0)
                          << " / " << show(b0);
        }
    });
}

// The significand (an integer in [2^23, 2^24)) of a float in [1, 2).
std::uint32_t significand(float x) { return (to_bits(x) & 0x7fffffu) | 0x800000u; }

// Inverse of an odd number modulo 2^32 (Newton's iteration on integers).
std::uint32_t odd_inverse(std::uint32_t odd) {
    std::uint32_t inverse = odd;
    for (int step = 0; step < 5; ++step) inverse *= 2u - odd * inverse;
    return inverse;
}

// A dividend a that puts a/b as close to a rounding midpoint m as the
// divisor b in [1, 2) allows: a = b*m - c*2^(k-47) for quotients in [1, 2)
// (m = M*2^-24) or a = b*m - c*2^(k-48) for quotients in [1/2, 1)
// (m = M*2^-25), with M odd in [2^24, 2^25), c odd and 2^k the largest
// power of two dividing b's significand B; `pick` chooses among the M that
// satisfy B*M = c*2^k modulo 2^24 (2^25).  Returns 0 when that a is no
// float.
float dividend_near_midpoint(float b, bool quotient_above_one, std::int32_t c,
                             std::uint32_t pick) {
    const std::uint32_t big = significand(b);
    int k = 0;
    while ((big >> k) % 2 == 0) ++k;
    const int bits = quotient_above_one ? 24 : 25;
    const std::uint64_t period = std::uint64_t{1} << (bits - k);
    const std::uint64_t m_low = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) *
                                 odd_inverse(big >> k)) % period;
    // M = m_low + j*period in [2^24, 2^25)
    const std::uint64_t low = std::uint64_t{1} << 24;
    const std::uint64_t j_first = m_low >= low ? 0 : (low - m_low + period - 1) / period;
    const std::uint64_t j_last = (2 * low - 1 - m_low) / period;
    if (j_last < j_first) return 0.0f;
    const std::uint64_t m = m_low + (j_first + pick % (j_last - j_first + 1)) * period;
    const std::int64_t scaled_a =  // a * 2^(23 + bits)
        static_cast<std::int64_t>(big * m) - c * (std::int64_t{1} << k);
    const double a = std::ldexp(static_cast<double>(scaled_a), -(23 + bits));
    return static_cast<double>(static_cast<float>(a)) == a ? static_cast<float>(a) : 0.0f;
}

// For every divisor in [1, 2): dividends whose quotients lie within a few
// units of 2^-47 of a midpoint, in both binades of the quotient, and the
// dividends next to b and at the ends of [1, 2); each pair scaled by
// pseudo-random powers of two and signs across the proven range.
TEST(ExactDivider, DivIsExactForHardQuotientsOfEveryDivisor) {
    constexpr int kPerDivisor = 12;
    const std::int64_t divisors = std::int64_t{1} << 23;
    expect_div_exact(divisors * kPerDivisor, [](std::int64_t n, float *a, float *b) {
        const float divisor = from_bits(to_bits(1.0f) + static_cast<std::uint32_t>(n / kPerDivisor));
        const int kind = static_cast<int>(n % kPerDivisor);
        float dividend = 0.0f;
        std::uint64_t mix = static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ull;
        mix ^= mix >> 29;
        if (kind < 8) {
            const std::int32_t c[] = {1, -1, 3, -3};
            dividend = dividend_near_midpoint(divisor, kind < 4, c[kind % 4],
                                              static_cast<std::uint32_t>(mix >> 32));
        } else {
            const float others[] = {divisor, std::nextafter(divisor, 0.0f),
                                    std::nextafter(divisor, 2.0f), 0x1.fffffep0f};
            dividend = others[kind - 8];
        }
        if (dividend == 0.0f) dividend = 1.0f;
        const int scale_a = static_cast<int>(mix % 121) - 60;
        const int scale_b = static_cast<int>((mix >> 8) % 121) - 60;
        *a = std::ldexp((mix >> 20) & 1 ? -dividend : dividend, scale_a);
        *b = std::ldexp(divisor, scale_b);
    });
}

// Every dividend in [1, 2) over the divisors whose reciprocals are worst
// rounded (|RN(1/b)*b - 1| largest, the eps of the argument in
// exact_divider-inl.h) and over the divisors just below 2, where its
// margin is smallest.
TEST(ExactDivider, DivIsExactForEveryDividendOfTheHardestDivisors) {
    constexpr int kWorst = 12;
    std::vector<std::pair<double, float>> worst(kWorst, {-1.0, 0.0f});  // largest first
    for (std::uint32_t bits = to_bits(1.0f); bits < to_bits(2.0f); ++bits) {
        const float b = from_bits(bits);
        const double error = std::fabs(static_cast<double>(1.0f / b) * b - 1.0);
        if (error <= worst.back().first) continue;
        worst.back() = {error, b};
        std::sort(worst.begin(), worst.end(),
                  [](const auto &x, const auto &y) { return x.first > y.first; });
    }
    std::vector<float> divisors;
    for (const auto &entry : worst) divisors.push_back(entry.second);
    for (int n = 1; n <= 5; ++n) divisors.push_back(2.0f - n * 0x1p-23f);
    constexpr std::int64_t kDividends = std::int64_t{1} << 23;
    expect_div_exact(kDividends * static_cast<std::int64_t>(divisors.size()),
                     [&divisors](std::int64_t n, float *a, float *b) {
                         *a = from_bits(to_bits(1.0f) + static_cast<std::uint32_t>(n % kDividends));
                         *b = divisors[static_cast<std::size_t>(n / kDividends)];
                     });
}

}  // namespace
}  // namespace fdk_angle_test
#endif
