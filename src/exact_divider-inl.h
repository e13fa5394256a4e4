// Square root and division with the bits of the hardware instructions,
// computed on the multiply-add units instead of the one divider that the
// square root and the division otherwise share.
//
//   ExactSqrt(d, t)    == hn::Sqrt(t)    bit for bit, in every lane, for every t
//   ExactDiv(d, a, b)  == hn::Div(a, b)  bit for bit, in every lane, for every a, b
//
// On targets whose MulAdd rounds once (AVX2, AVX-512) a vector whose lanes
// all lie in the proven range takes a sequence that starts from the
// processor's estimate of 1/sqrt(t) or 1/b; every other vector, and every
// vector on the other targets, takes the hardware instruction.  All
// arithmetic is single precision, rounded to nearest (RN) as the processor
// does by default.  Within the proven ranges no operand or intermediate is
// subnormal, so flush-to-zero and denormals-are-zero modes change nothing.
//
// Square root.  From an estimate y of 1/sqrt(t), s = t*y and h = y/2
// approximate sqrt(t) and 1/(2 sqrt(t)).  One coupled step
//     r = 1/2 - s*h,  s += s*r,  h += h*r
// squares their relative errors, and the correction
//     d = t - s*s,  result = s + d*h
// rounds once from a value on the same side of every rounding boundary as
// sqrt(t).  A 12-bit estimate first takes one Newton step y += y*(1/2 -
// t*y*y/2) with s and h recomputed from the new y: repeating the coupled
// step instead leaves errors in s and h that cancel in s*h, so r no longer
// sees them and the final rounding goes wrong near some boundaries.
//
// Reciprocal.  Newton steps e = 1 - b*y, y += e*y take the estimate of 1/b
// to y = RN(1/b), except when b's significand is all ones: 1/b then lies
// 2^-49 (relative) above a midpoint, each step's exact value lies below
// 1/b by more than that, and the steps stop on the midpoint, which rounds
// down.  Such b go to the divider.
//
// Quotient.  With y = RN(1/b), q0 = RN(a*y) and two corrections
//     r = b*q - a,  q = q - r*y
// give RN(a/b).  Scale a and b into [1, 2) (nothing below depends on their
// exponents or signs); w = a/b, u = the spacing of floats at w (2^-23 for
// w >= 1, 2^-24 below), eps = b*y - 1.  For b in (1, 2), |y - 1/b| <=
// 2^-25, so |eps| <= b*2^-25 < 2^-24 (b = 1 gives y = 1, eps = 0).
//  * q0 lies within a*2^-25 + u/2 < 3u/2 of w.  The first correction's
//    exact value is q0 + r*y = w + (w - q0)*eps, and rounding r adds at most
//    2^-24*|r|*y: it lies within 4u*2^-24 of w, far nearer than u/2, so q1
//    is one of the two floats around w (w itself when w is a float).
//  * a and b*q1 are multiples of 2^-46 (w >= 1) or 2^-47 (w < 1) and
//    |a - b*q1| < b*u < 2^24 of those units: the second r is exact, and
//    q1 - r*y = w + (w - q1)*eps before the final rounding.
//  * Let m be the midpoint of the floats around w and delta = w - m.  m's
//    significand is odd with 25 bits, so b*m has an odd part of at least
//    25 bits and is no float: a - b*m is a nonzero multiple of 2^-47
//    (w >= 1; 2^-48 for w < 1), and |delta| >= 2^-47/b (2^-48/b).  The
//    final value lies on the same side of m as w when (u/2 + |delta|)*|eps|
//    < |delta|, i.e. when (u/2)*|eps| < |delta|*(1 - |eps|); with the bounds
//    above that is b^2 < 4*(1 - 2^-24), true for every float b < 2.  So
//    q = RN(w).  (The first correction alone would not do: q0 need not be
//    one of the floats around w when w < 1, and then its remainder may not
//    be exact.)
//  * A zero a gives q = a with its sign: q0 = a*y is a, and each
//    remainder b*q - a is +0, so q - r*y = a - (+0) keeps a.
//
// Why one period of the exponent is enough: t -> 4^k*t (b -> 2^j*b,
// a -> 2^i*a) multiplies every intermediate by a power of two, and every
// operation rounds the same way, as long as no intermediate leaves the
// normal range.  So the sequences are exact for every argument whose
// intermediates stay normal once they are exact over [1, 4) (square root)
// or [1, 2) (reciprocal) for every estimate the processors may give, that
// is every float y with |y*x - 1| within the estimate's documented bound
// (x the exact 1/sqrt(t) or 1/b).  tests/test_exact_divider.cpp proves
// that by trying every such (t, y) and (b, y); the quotient's corrections
// rest on the argument above.  The ranges:
//  * square root: for t in [1, 4) and s >= 1/2, d = t - s*s is a multiple
//    of 2^-48, so a nonzero |d| is at least 2^-48, and 4^k times that is
//    normal for 4^k >= 2^-78; s ~ sqrt(t) and h ~ 1/sqrt(t) are normal for
//    every finite t.  Range [2^-78, FLT_MAX].
//  * division: y ~ 2^-j, the quotients ~ 2^(i-j) and the remainders,
//    nonzero multiples of 2^(i-47), must be normal: |a| and b in
//    [2^-62, 2^62] keep them all inside, with a margin.  Zero a is exact.
#if defined(FDK_ANGLE_EXACT_DIVIDER_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FDK_ANGLE_EXACT_DIVIDER_INL_H_
#undef FDK_ANGLE_EXACT_DIVIDER_INL_H_
#else
#define FDK_ANGLE_EXACT_DIVIDER_INL_H_
#endif

#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle {
namespace HWY_NAMESPACE {
namespace exact_divider {
namespace hn = hwy::HWY_NAMESPACE;

// The sequences need MulAdd to round once.  Highway emulates it on SSE4,
// SSSE3 and the portable targets, and on AVX2 too when built with
// HWY_DISABLE_BMI2_FMA.  FDK_ANGLE_HARDWARE_SQRT_DIV sends every call to
// the hardware instructions (for the build that checks that nothing else
// in the library fuses a multiply and an add).
#if (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL) && \
    !defined(HWY_DISABLE_BMI2_FMA) && !defined(FDK_ANGLE_HARDWARE_SQRT_DIV)
constexpr bool kFusedSequences = true;
#else
constexpr bool kFusedSequences = false;
#endif

// A kind of hardware estimate: its documented bound on |y*x - 1| (y the
// estimate, x the exact 1/sqrt(t) or 1/b) and the steps that make it exact.
struct estimate_kind {
    double bound;
    int sqrt_newton_steps;
    int reciprocal_steps;
};

// vrsqrt14ps, vrcp14ps (AVX-512): relative error below 2^-14.
constexpr estimate_kind kFourteenBitEstimate{0x1p-14, 0, 2};
// vrsqrtps, vrcpps (SSE, AVX): relative error at most 1.5 * 2^-12.
constexpr estimate_kind kTwelveBitEstimate{1.5 * 0x1p-12, 1, 3};

// Highway 1.0.3 uses the 14-bit instructions for whole 512-bit vectors
// only; narrower vectors get the 12-bit ones even on AVX-512.
template <class D>
constexpr estimate_kind EstimateOf(D d) {
    return (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL) &&
                   hn::MaxLanes(d) * sizeof(hn::TFromD<D>) == 64
               ? kFourteenBitEstimate
               : kTwelveBitEstimate;
}

// The proven ranges as bit patterns (see the top of this file).
constexpr std::uint32_t kLeastSqrtBits = 0x18800000u;     // 2^-78
constexpr std::uint32_t kGreatestSqrtBits = 0x7f7fffffu;  // FLT_MAX
constexpr std::uint32_t kLeastDivBits = 0x20800000u;      // 2^-62
constexpr std::uint32_t kGreatestDivBits = 0x5e800000u;   // 2^62
constexpr std::uint32_t kSignificandBits = 0x007fffffu;

// Lanes whose bit patterns, read unsigned, lie in [least, greatest]: for
// positive floats, the numbers between those two; negative numbers and
// NaNs lie above every finite positive float, zero below every nonzero one.
// One comparison: bits - least, unsigned, is at most greatest - least;
// adding 2^31 to both sides makes that the signed comparison every target
// has.
template <class D, class V = hn::Vec<D>>
HWY_INLINE hn::Mask<D> BitsWithin(D d, V v, std::uint32_t least, std::uint32_t greatest) {
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const auto biased = hn::Add(hn::BitCast(du, v), hn::Set(du, 0x80000000u - least));
    const auto limit = hn::Set(du, greatest - least + 1u + 0x80000000u);
    return hn::RebindMask(d, hn::Lt(hn::BitCast(di, biased), hn::BitCast(di, limit)));
}

// sqrt(t) from an estimate y of 1/sqrt(t): `newton_steps` Newton steps on
// y, the coupled step and the correction.  Exact for every y within the
// bound of an estimate kind with these sqrt_newton_steps, t in range.
template <int newton_steps, class D, class V = hn::Vec<D>>
HWY_INLINE V SqrtFromEstimate(D d, V t, V y) {
    const V half = hn::Set(d, 0.5f);
    for (int step = 0; step < newton_steps; ++step) {
        y = hn::MulAdd(y, hn::NegMulAdd(hn::Mul(t, y), hn::Mul(half, y), half), y);
    }
    V s = hn::Mul(t, y);
    V h = hn::Mul(half, y);
    const V r = hn::NegMulAdd(s, h, half);
    s = hn::MulAdd(s, r, s);
    h = hn::MulAdd(h, r, h);
    return hn::MulAdd(hn::NegMulAdd(s, s, t), h, s);
}

// RN(1/b) from an estimate y of 1/b: `steps` Newton steps.  Exact for every
// y within the bound of an estimate kind with these reciprocal_steps, b in
// range and its significand not all ones.
template <int steps, class D, class V = hn::Vec<D>>
HWY_INLINE V ReciprocalFromEstimate(D d, V b, V y) {
    const V one = hn::Set(d, 1.0f);
    for (int step = 0; step < steps; ++step) {
        y = hn::MulAdd(hn::NegMulAdd(b, y, one), y, y);
    }
    return y;
}

// RN(a/b) from y = RN(1/b), a and b in range.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V QuotientFromReciprocal(D, V a, V b, V y) {
    const V q = hn::Mul(a, y);
    const V closer = hn::NegMulAdd(hn::MulSub(b, q, a), y, q);
    return hn::NegMulAdd(hn::MulSub(b, closer, a), y, closer);
}

// sqrt(t) on a target with fused sequences, every lane of t in
// [2^-78, FLT_MAX]; for callers that have established the range.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V SqrtInProvenRange(D d, V t) {
    return SqrtFromEstimate<EstimateOf(D()).sqrt_newton_steps>(d, t,
                                                               hn::ApproximateReciprocalSqrt(t));
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V ExactSqrt(D d, V t) {
    if (kFusedSequences &&
        HWY_LIKELY(hn::AllTrue(d, BitsWithin(d, t, kLeastSqrtBits, kGreatestSqrtBits)))) {
        return SqrtInProvenRange(d, t);
    }
    return hn::Sqrt(t);
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE V ExactDiv(D d, V a, V b) {
    if (kFusedSequences) {
        const hn::RebindToUnsigned<D> du;
        const auto significand = hn::Set(du, kSignificandBits);
        const auto proven = hn::And(
            hn::And(
                BitsWithin(d, b, kLeastDivBits, kGreatestDivBits),
                hn::RebindMask(d, hn::Ne(hn::And(hn::BitCast(du, b), significand), significand))),
            hn::Or(BitsWithin(d, hn::Abs(a), kLeastDivBits, kGreatestDivBits),
                   hn::Eq(a, hn::Zero(d))));
        if (HWY_LIKELY(hn::AllTrue(d, proven))) {
            const V y = ReciprocalFromEstimate<EstimateOf(D()).reciprocal_steps>(
                d, b, hn::ApproximateReciprocal(b));
            return QuotientFromReciprocal(d, a, b, y);
        }
    }
    return hn::Div(a, b);
}

}  // namespace exact_divider
}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle
HWY_AFTER_NAMESPACE();

#endif  // FDK_ANGLE_EXACT_DIVIDER_INL_H_ toggled per target
