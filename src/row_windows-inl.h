// The four samples of the bilinear sum for a vector of z voxels, fetched
// from one view's two transposed detector columns: by windows of
// consecutive rows and lookups where the instruction set has them (AVX2,
// AVX-512), by gathers elsewhere and beyond the widest window.  Every raw
// intrinsic of the kernel is here; the kernel (kernel_fast-inl.h) sees
// vectors of taps only.  Compiled by Highway once per instruction set.

// Include guard, toggled for each target by foreach_target.h.
#if defined(FDK_ANGLE_ROW_WINDOWS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FDK_ANGLE_ROW_WINDOWS_INL_H_
#undef FDK_ANGLE_ROW_WINDOWS_INL_H_
#else
#define FDK_ANGLE_ROW_WINDOWS_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "view_block.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The vectors the kernel works in: z voxels of float, and their rows.
using float_tag = hn::ScalableTag<float>;
using float_vec = hn::Vec<float_tag>;
using int_tag = hn::RebindToSigned<float_tag>;
using int_vec = hn::Vec<int_tag>;

// The four samples around each lane's position: pAB is the sample of
// column iu + A and row iv + B.
struct taps {
    float_vec p00, p01, p10, p11;
};

// floor(v) in the lanes inside the detector (where 0 <= v < 2^31, so that
// truncation is the floor), 0 in the others.  Highway's ConvertTo also
// corrects lanes beyond the int range, which these never reach.
HWY_INLINE int_vec inside_floor(float_vec v, hn::Mask<float_tag> inside) {
#if HWY_TARGET <= HWY_AVX3
    return int_vec{_mm512_maskz_cvttps_epi32(inside.raw, v.raw)};
#elif HWY_TARGET <= HWY_AVX2
    return int_vec{_mm256_cvttps_epi32(hn::IfThenElseZero(inside, v).raw)};
#elif HWY_TARGET <= HWY_SSSE3
    return int_vec{_mm_cvttps_epi32(hn::IfThenElseZero(inside, v).raw)};
#else
    return hn::ConvertTo(int_tag(), hn::IfThenElseZero(inside, v));
#endif
}

// Samples of rows `row` and row + 1 of the two transposed columns.
HWY_INLINE taps gather_taps(const float *column, const float *next_column, int_vec row) {
    const float_tag df;
    return {hn::GatherIndex(df, column, row), hn::GatherIndex(df, column + 1, row),
            hn::GatherIndex(df, next_column, row), hn::GatherIndex(df, next_column + 1, row)};
}

#if HWY_TARGET <= HWY_AVX2
// Within one vector of z voxels the rows span about (lanes - 1) times the
// rows per voxel: less than two vectors' worth when the detector has about
// one row per voxel, up to eight vectors' worth when it has several.  A
// window of 2, 4 or 8 vectors of consecutive rows, loaded whole from each of
// the two columns, then gives every tap by lookups within the vectors and a
// choice among them by the index's higher bits; this replaces the hardware
// gathers, which are slow on the processors measured.  The window is chosen
// for each vector and view by the span its rows actually have, so that a
// column crossing from one width to the next within its z voxels takes the
// narrowest that holds each vector.  The transposed image is padded so that
// the widest window starting at any valid row stays inside it.
constexpr int kLanes = static_cast<int>(hn::MaxLanes(float_tag()));
constexpr bool kRowWindows = true;
constexpr int kWidestWindowVectors = 8;
// The greatest span of the rows of a vector that the two-vector window
// holds: row first + index + 1 must lie in it too.
constexpr int kNarrowSpan = 2 * kLanes - 2;
static_assert(kWidestWindowVectors * kLanes <= kImagePaddingFloats, "window leaves the image");

// Entries one lookup instruction chooses among: AVX-512's two-table permute
// takes two vectors, AVX2's permute one.
#if HWY_TARGET <= HWY_AVX3
constexpr int kLookupEntries = 2 * kLanes;
#else
constexpr int kLookupEntries = kLanes;
#endif

// kVectors vectors of consecutive rows of one transposed column.
template <int kVectors>
struct row_window {
    HWY_INLINE explicit row_window(const float *first_row) {
        for (int v = 0; v < kVectors; ++v) part[v] = hn::LoadU(float_tag(), first_row + v * kLanes);
    }

    // The window's entry `index` in each lane, 0 <= index < kVectors * kLanes.
    HWY_INLINE float_vec lookup(int_vec index) const {
        const float_tag df;
        const int_tag di;
        constexpr int kTables = kVectors * kLanes / kLookupEntries;
        float_vec choice[kTables];
#if HWY_TARGET <= HWY_AVX3
        // Highway 1.0.3 has no lookup across two vectors; the permute reads
        // the index's low five bits.
        for (int t = 0; t < kTables; ++t) {
            choice[t] =
                float_vec{_mm512_permutex2var_ps(part[2 * t].raw, index.raw, part[2 * t + 1].raw)};
        }
#else
        const auto within = hn::IndicesFromVec(df, hn::And(index, hn::Set(di, kLanes - 1)));
        for (int t = 0; t < kTables; ++t) choice[t] = hn::TableLookupLanes(part[t], within);
#endif
        // Halving the candidates by one higher bit of the index at a time;
        // the highest is set exactly where the index reaches its value,
        // which one comparison tells.
        int bit = kLookupEntries;
        for (int n = kTables; n > 1; n /= 2, bit *= 2) {
            const auto upper = hn::RebindMask(df, n == 2 ? hn::Gt(index, hn::Set(di, bit - 1))
                                                         : hn::TestBit(index, hn::Set(di, bit)));
            for (int t = 0; t < n / 2; ++t) {
                choice[t] = hn::IfThenElse(upper, choice[2 * t + 1], choice[2 * t]);
            }
        }
        return choice[0];
    }

    float_vec part[kVectors];
};

// The taps of rows first + index and first + index + 1 from windows of
// kVectors vectors starting at row `first` of the two columns.
template <int kVectors>
HWY_INLINE taps window_taps(const float *column, const float *next_column, std::size_t first,
                            int_vec index) {
    const int_vec index_next = hn::Add(index, hn::Set(int_tag(), 1));
    const row_window<kVectors> here(column + first);
    const row_window<kVectors> next(next_column + first);
    return {here.lookup(index), here.lookup(index_next), next.lookup(index),
            next.lookup(index_next)};
}

// Whether row - lowest lies in [0, span] in every lane inside, span < 2^31 - 1.
HWY_INLINE bool rows_within(int_vec row, int lowest, int span, hn::Mask<int_tag> inside) {
    const int_tag di;
    const hn::RebindToUnsigned<int_tag> du;
    const auto fits = hn::Lt(hn::BitCast(du, hn::Sub(row, hn::Set(di, lowest))),
                             hn::Set(du, static_cast<std::uint32_t>(span) + 1));
    return hn::AllFalse(di, hn::AndNot(hn::RebindMask(di, fits), inside));
}

// The taps for rows of any span: the narrowest window that holds the lanes'
// rows, or gathers beyond the widest.
HWY_INLINE taps fetch_taps_of_any_span(const float *column, const float *next_column, int_vec row,
                                       hn::Mask<int_tag> inside) {
    const int_tag di;
    // The row position moves monotonically with z, so when the first and
    // the last lane are inside, their rows are the lowest and the highest;
    // that is checked all the same, and otherwise (a vector at the edge of
    // the detector, where the lanes outside read row 0, or NaN positions)
    // the lanes inside are searched.  Rows are never negative.
    const int_vec reversed = hn::Reverse(di, row);
    int lowest = hn::GetLane(hn::Min(row, reversed));
    int span = hn::GetLane(hn::Max(row, reversed)) - lowest;
    constexpr int kWidestSpan = kWidestWindowVectors * kLanes - 2;
    if (HWY_UNLIKELY(span > kWidestSpan || !rows_within(row, lowest, span, inside))) {
        const int highest = hn::GetLane(hn::MaxOfLanes(di, hn::IfThenElseZero(inside, row)));
        lowest = hn::GetLane(hn::MinOfLanes(di, hn::IfThenElse(inside, row, hn::Set(di, highest))));
        span = highest - lowest;
    }
    // Widened without a sign.
    const std::size_t first = static_cast<std::uint32_t>(lowest);
    const int_vec index = hn::Sub(row, hn::Set(di, lowest));
    // Row first + index + 1 must lie in the window too.
    if (HWY_LIKELY(span <= kNarrowSpan)) return window_taps<2>(column, next_column, first, index);
    if (span <= 4 * kLanes - 2) return window_taps<4>(column, next_column, first, index);
    if (span <= kWidestSpan)
        return window_taps<kWidestWindowVectors>(column, next_column, first, index);
    return gather_taps(column, next_column, row);
}

// kNarrow: the views' rows are expected to span at most kNarrowSpan rows in
// a vector (see row_constants::narrow_depth), so the narrowest window is
// tried alone: its lowest row is the first or the last lane's, or else
// (vectors at the detector's edges) the lowest of the lanes inside, and the
// rare vectors it does not hold take gathers.  Keeping the wider windows
// out of this loop keeps its constants in registers.  Either way every tap
// is the sample of its row.
template <bool kNarrow>
HWY_INLINE taps fetch_taps(const float *column, const float *next_column, int_vec row,
                           hn::Mask<int_tag> inside) {
    if constexpr (kNarrow) {
        const int_tag di;
        int lowest = hn::GetLane(hn::Min(row, hn::Reverse(di, row)));
        if (HWY_UNLIKELY(!rows_within(row, lowest, kNarrowSpan, inside))) {
            lowest = hn::GetLane(
                hn::MinOfLanes(di, hn::IfThenElse(inside, row, hn::Set(di, 0x7fffffff))));
            if (!rows_within(row, lowest, kNarrowSpan, inside)) {
                return gather_taps(column, next_column, row);
            }
        }
        return window_taps<2>(column, next_column, static_cast<std::uint32_t>(lowest),
                              hn::Sub(row, hn::Set(di, lowest)));
    } else {
        return fetch_taps_of_any_span(column, next_column, row, inside);
    }
}
#else
constexpr bool kRowWindows = false;

template <bool kNarrow>
HWY_INLINE taps fetch_taps(const float *column, const float *next_column, int_vec row,
                           hn::Mask<int_tag>) {
    return gather_taps(column, next_column, row);
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle
HWY_AFTER_NAMESPACE();

#endif  // include guard
