// The per-target part of the vectorised kernel, compiled by Highway once
// for each instruction set (see kernel_fast.cpp).  Each voxel gets bit for
// bit the value of the literal kernel (kernel_reference.cpp): the same
// operations, in the same precision and order, only computed once where they
// do not depend on z, and for a vector of z voxels at a time.
//
// One thread's share of one transposed block of views, one tile of
// kTileColumns x kTileColumns (x, y) columns of its voxels at a time (the
// tiles following the rays of the block's middle view), and in a tile a
// pass of up to kViewsPerPass views at a time: for every
// column, the z-independent quantities of each view are computed once
// (collect_column_views), then the views are added to the sums of the
// column's voxels, kVectorsPerStep vectors of z voxels at a time, in view
// order (add_segment_views): first the row positions of every view
// (find_rows), then the samples, their weighting and the sums (add_rows).
// The samples come from windows of consecutive rows as wide as the rows a
// vector of voxels spans (fetch_taps, in row_windows-inl.h with every raw
// intrinsic), or from gathers beyond the widest;
// a column whose views' rows are all expected to fit the narrowest window
// takes a loop that tries that window alone (rows_fit_narrow_window).

// Include guard, toggled for each target by foreach_target.h.
#if defined(FDK_ANGLE_KERNEL_FAST_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FDK_ANGLE_KERNEL_FAST_INL_H_
#undef FDK_ANGLE_KERNEL_FAST_INL_H_
#else
#define FDK_ANGLE_KERNEL_FAST_INL_H_
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bp_setup.h"
#include "exact_divider-inl.h"
#include "hwy/highway.h"
#include "kernel_fast.h"
#include "kernel_tuning.h"
#include "row_windows-inl.h"
#include "view_block.h"
#include "voxel_walk.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The least depth from the source at which the rows of one vector of z
// voxels span at most 2 * lanes - 2 rows, what the narrowest window holds.
// Between its first and last voxel a vector rises by at most (lanes - 1)
// times the greatest rise of a voxel, which at depth d and row pitch p_v is
// that over d * p_v rows; the floors of its rows span one more at most, and
// one row less again leaves a margin for the rounding of the positions.  A
// guide to the speed only, whatever its value (NaN or infinite where the
// rises or the pitch are not finite or the pitch is 0): each vector's rows
// are checked where they are read.
inline float narrow_window_depth(const bp_setup &s, const z_tables &zt) {
    const int lanes = static_cast<int>(hn::Lanes(float_tag()));
    double rise = 0.0;
    for (int i = 0; i + 1 < s.nz; ++i) {
        rise = std::max(rise, std::fabs(static_cast<double>(zt.height[i + 1]) - zt.height[i]));
    }
    return static_cast<float>((lanes - 1) * rise /
                              (static_cast<double>(s.pitch_v) * (2 * lanes - 4)));
}

// The scalars of the row position, broadcast once per thread and block.
struct row_constants {
    row_constants(const bp_setup &s, const z_tables &zt)
        : pitch_v(hn::Set(float_tag(), s.pitch_v)),
          centre_v(hn::Set(float_tag(), s.centre_v)),
          row_limit(hn::Set(float_tag(), sample_limit(s.n_v))),
          rows(s.n_v),
          narrow_depth(narrow_window_depth(s, zt)) {}

    float_vec pitch_v;
    float_vec centre_v;
    float_vec row_limit;
    int rows;
    float narrow_depth;
};

// What one qualifying view contributes to one (x, y) column of voxels: the
// quantities that do not depend on z, computed once per column and view.
struct column_view {
    const float *column;  // transposed samples of column iu, then iu + 1
    float weight_u;       // weight of column iu
    float weight_u_next;  // weight of column iu + 1, 1 - weight_u
    float dist_xy_sq;     // dx^2 + dy^2 from the source
    float depth;          // distance along the central ray
};

// The z-dependent quantities of one vector of voxels, from the z tables.
struct z_vector {
    z_vector() = default;
    HWY_INLINE z_vector(const z_tables &zt, std::size_t i)
        : height(hn::Load(float_tag(), zt.height + i)), z_sq(hn::Load(float_tag(), zt.z_sq + i)) {}

    float_vec height;  // src_det_dist * z
    float_vec z_sq;
};

// The row position's quotient (height / depth) / pitch_v, both divisions
// as written.  (Products with double reciprocals give the same bits for
// normal quotients, but their conversions cost more than the divisions on
// the processors measured.)
HWY_INLINE float_vec row_quotient(const z_vector &zv, const column_view &view,
                                  const row_constants &rc) {
    return hn::Div(hn::Div(zv.height, hn::Set(float_tag(), view.depth)), rc.pitch_v);
}

// The distance from the source to each voxel: the literal kernel rounds the
// double square root of the widened float sum of squares to float.  A
// correctly rounded double square root rounded again to float equals the
// correctly rounded float square root whenever the double has at least
// 2 * 24 + 2 significand bits (53 >= 50), so the float vector square root
// gives the same bits.  Built with FDK_ANGLE_DIVIDER_SEQUENCES, the square
// root and the division below take the multiply-add sequences of
// exact_divider-inl.h, whose bits are proven to be the hardware's.
HWY_INLINE float_vec source_distance(float_vec sum_of_squares) {
#if defined(FDK_ANGLE_DIVIDER_SEQUENCES)
    return exact_divider::ExactSqrt(float_tag(), sum_of_squares);
#else
    return hn::Sqrt(sum_of_squares);
#endif
}

// A sample weighted by the inverse square of the distance, as the literal
// kernel divides it.
HWY_INLINE float_vec distance_weighted(float_vec sample, float_vec dist) {
#if defined(FDK_ANGLE_DIVIDER_SEQUENCES)
    return exact_divider::ExactDiv(float_tag(), sample, hn::Mul(dist, dist));
#else
    return hn::Div(sample, hn::Mul(dist, dist));
#endif
}

inline int views_per_pass(const bp_setup &s) {
    const std::size_t column_bytes =
        2 * kViewsPerPass * static_cast<std::size_t>(s.n_v) * sizeof(float);
    return column_bytes <= kPassColumnBytes ? kViewsPerPass : kViewsPerPass / 2;
}

// Vectors of z voxels worked through together: the views' loads and
// broadcasts are shared, and the vectors' chains of dependent operations
// overlap (on one thread, 13 % faster with AVX-512 at 128^3, 2 % with AVX2,
// 5 % with SSE4 at 96^3).  The scalar and emulated fallbacks keep one.
#if HWY_TARGET <= HWY_SSSE3
constexpr int kVectorsPerStep = 2;
#else
constexpr int kVectorsPerStep = 1;
#endif

// Where the first pass keeps the masks of the lanes inside the detector:
// AVX-512 stores its mask registers as they are, the other targets the
// masks' vectors.
#if HWY_TARGET <= HWY_AVX3
struct inside_masks {
    HWY_INLINE void store(hn::Mask<float_tag> inside, int n) { bits[n] = inside.raw; }
    HWY_INLINE hn::Mask<float_tag> load(int n) const { return {bits[n]}; }
    decltype(hn::Mask<float_tag>().raw) bits[kViewsPerPass * kVectorsPerStep];
};
#else
struct inside_masks {
    static constexpr std::size_t kLanes = hn::MaxLanes(float_tag());
    HWY_INLINE void store(hn::Mask<float_tag> inside, int n) {
        const float_tag df;
        hn::Store(hn::VecFromMask(df, inside), df, lanes + n * hn::Lanes(df));
    }
    HWY_INLINE hn::Mask<float_tag> load(int n) const {
        const float_tag df;
        return hn::MaskFromVec(hn::Load(df, lanes + n * hn::Lanes(df)));
    }
    HWY_ALIGN float lanes[kViewsPerPass * kVectorsPerStep * kLanes];  // all bits set inside
};
#endif

// What the first pass leaves for the second: for the n-th view found and
// the k-th vector of the step, entry n * kVectorsPerStep + k.
struct step_rows {
    static constexpr std::size_t kLanes = hn::MaxLanes(float_tag());
    static constexpr int kEntries = kViewsPerPass * kVectorsPerStep;
    int count;  // views that reach a voxel of the step, in view order
    const column_view *view[kViewsPerPass];
    HWY_ALIGN std::int32_t row[kEntries * kLanes];
    HWY_ALIGN float wv[kEntries * kLanes];
    inside_masks inside;
};

// First pass: the row positions of the views that reach a voxel of the
// step.
HWY_INLINE void find_rows(const z_vector *zv, const column_view *views, int count,
                          const row_constants &rc, step_rows *out) {
    const float_tag df;
    const int_tag di;
    const std::size_t lanes = hn::Lanes(df);
    int found = 0;
    for (int n = 0; n < count; ++n) {
        float_vec v[kVectorsPerStep];
        hn::Mask<float_tag> inside[kVectorsPerStep];
        bool reached = false;
        for (int k = 0; k < kVectorsPerStep; ++k) {
            v[k] = hn::Add(row_quotient(zv[k], views[n], rc), rc.centre_v);
            // 0 <= floor(v) <= n_v - 2 exactly when 0 <= v < n_v - 1; NaN
            // fails both comparisons, infinities one.
            inside[k] = hn::And(hn::Ge(v[k], hn::Zero(df)), hn::Lt(v[k], rc.row_limit));
            reached = reached || !hn::AllFalse(df, inside[k]);
        }
        // A view that reaches none of these voxels adds nothing to them.
        if (!reached) continue;
        out->view[found] = views + n;
        for (int k = 0; k < kVectorsPerStep; ++k) {
            const int entry = found * kVectorsPerStep + k;
            // Lanes outside the detector read row 0, which every column has.
            const int_vec row = inside_floor(v[k], inside[k]);
            const float_vec wv = hn::Sub(hn::ConvertTo(df, hn::Add(row, hn::Set(di, 1))), v[k]);
            hn::Store(row, di, out->row + entry * lanes);
            hn::Store(wv, df, out->wv + entry * lanes);
            out->inside.store(inside[k], entry);
        }
        ++found;
    }
    out->count = found;
}

// Second pass: the views found by the first added to the sums of the
// step's vectors, in view order.
template <bool kNarrow>
HWY_INLINE void add_rows(const z_vector *zv, const step_rows &sr, const row_constants &rc,
                         float_vec *sum) {
    const float_tag df;
    const int_tag di;
    const std::size_t lanes = hn::Lanes(df);
    const float_vec one = hn::Set(df, 1.0f);
    for (int n = 0; n < sr.count; ++n) {
        const column_view &view = *sr.view[n];
        const float_vec wu = hn::Set(df, view.weight_u);
        const float_vec wu_next = hn::Set(df, view.weight_u_next);
        const float_vec dist_xy_sq = hn::Set(df, view.dist_xy_sq);
        for (int k = 0; k < kVectorsPerStep; ++k) {
            const int entry = n * kVectorsPerStep + k;
            const int_vec row = hn::Load(di, sr.row + entry * lanes);
            const auto inside = hn::RebindMask(di, sr.inside.load(entry));
            const float_vec wv = hn::Load(df, sr.wv + entry * lanes);
            const float_vec wv_next = hn::Sub(one, wv);
            const taps p = fetch_taps<kNarrow>(view.column, view.column + rc.rows, row, inside);
            const float_vec t1 = hn::Mul(hn::Mul(wu_next, p.p10), wv);
            const float_vec t2 = hn::Mul(wv_next, hn::Mul(p.p11, wu_next));
            const float_vec t3 = hn::Mul(hn::Mul(p.p00, wu), wv);
            const float_vec t4 = hn::Mul(wv_next, hn::Mul(p.p01, wu));
            const float_vec sample = hn::Add(hn::Add(hn::Add(t1, t2), t3), t4);
            const float_vec dist = source_distance(hn::Add(zv[k].z_sq, dist_xy_sq));
            const float_vec term = distance_weighted(sample, dist);
            // A sum starts at +0 and so is never -0: adding +0 for a lane
            // that does not qualify leaves it exactly as skipping the view
            // would.
            sum[k] = hn::Add(sum[k], hn::IfThenElseZero(hn::RebindMask(df, inside), term));
        }
    }
}

// The geometry of the views of one pass (up to `views` consecutive views of
// a transposed block, at most kViewsPerPass), as arrays padded to whole
// vectors.
struct pass_views {
    static_assert(kViewsPerPass % hn::MaxLanes(float_tag()) == 0,
                  "views per pass must fill whole vectors");
    static_assert(64 % kViewsPerPass == 0, "a pass's views must share a mask word");
    int first;  // index of the pass's first view in the block
    int count;
    std::uint64_t nonzero;  // bit l: view first + l has a nonzero sample
    HWY_ALIGN float src_x[kViewsPerPass];
    HWY_ALIGN float src_y[kViewsPerPass];
    HWY_ALIGN float cos_theta[kViewsPerPass];
    HWY_ALIGN float sin_theta[kViewsPerPass];

    pass_views(const bp_setup &s, const transposed_views &block, int first_in_block, int views)
        : first(first_in_block),
          count(std::min(views, block.count - first_in_block)),
          // A pass starts at a multiple of its length, so its views' bits
          // lie in one word.
          nonzero(block.nonzero[first_in_block / 64] >> (first_in_block % 64)) {
        for (int l = 0; l < kViewsPerPass; ++l) {
            const bool real = l < count;
            const int view = block.first + first + l;
            src_x[l] = real ? s.src_pos[view].x : 0.0f;
            src_y[l] = real ? s.src_pos[view].y : 0.0f;
            cos_theta[l] = real ? s.view_dir[view].x : 0.0f;
            sin_theta[l] = real ? s.view_dir[view].y : 0.0f;
        }
    }

    // Whether view l of the pass can change the sums of a voxel column at
    // squared distance dist_xy_sq from its source in x-y.
    //
    // A view whose samples are all +0 or -0 cannot, except at the source.
    // Where such a view qualifies, its four terms are a zero sample times
    // finite weights, so the sample is +-0, and the term sample / dist^2 is
    // +-0 whenever dist^2 is neither 0 nor NaN.  Adding +-0 leaves every
    // sum as it is: a sum starts at +0 and under round-to-nearest x + y is
    // -0 only when both are -0, so a sum is never -0.  dist^2 is
    // fl(dist * dist) with dist = fl(sqrt(fl(z^2 + dist_xy_sq))), and
    // rounding is monotonic, so dist_xy_sq >= 2^-126 gives dist >= 2^-63
    // and dist^2 >= 2^-126 for every z: not 0.  A NaN dist^2 needs a NaN z,
    // and a NaN z gives a NaN row position, which never qualifies.  Columns
    // closer to the source than that (or with a NaN distance) keep the
    // zero view, so that a voxel at the source gets the 0 / 0 of the
    // literal kernel.
    bool may_contribute(int l, float dist_xy_sq) const {
        return ((nonzero >> l) & 1) != 0 || !(dist_xy_sq >= 0x1p-126f);
    }
};

// Fills `out` with the views of the pass whose column position qualifies
// for the voxel column (k, j), in view order, and returns their count.
// `image` is the transposed block.  Everything but the arc tangent is
// computed for a vector of views at a time; lanes past the pass's views
// compute on zeros and are never read.
int collect_column_views(const bp_setup &s, int k, int j, const float *image,
                         const pass_views &block, column_view *out) {
    const float_tag df;
    const int_tag di;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const float_vec x = hn::Set(df, s.coord_x[k]);
    const float_vec y = hn::Set(df, s.coord_y[j]);
    const float_vec radius = hn::Set(df, s.src_radius);
    HWY_ALIGN float fan_tangent[kViewsPerPass];
    HWY_ALIGN float depth[kViewsPerPass];
    HWY_ALIGN float dist_xy_sq[kViewsPerPass];
    for (int l = 0; l < block.count; l += lanes) {
        const float_vec dx = hn::Sub(x, hn::Load(df, block.src_x + l));
        const float_vec dy = hn::Sub(y, hn::Load(df, block.src_y + l));
        const float_vec c = hn::Load(df, block.cos_theta + l);
        const float_vec sn = hn::Load(df, block.sin_theta + l);
        const float_vec d = hn::Abs(hn::Sub(hn::Add(hn::Mul(sn, y), hn::Mul(x, c)), radius));
        hn::Store(d, df, depth + l);
        hn::Store(hn::Div(hn::Sub(hn::Mul(sn, dx), hn::Mul(c, dy)), d), df, fan_tangent + l);
        hn::Store(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), df, dist_xy_sq + l);
    }
    // Views that cannot contribute get a NaN fan angle, which qualifies
    // for no column, and cost no arc tangent.
    HWY_ALIGN float gamma[kViewsPerPass];
    for (int l = 0; l < block.count; ++l) {
        gamma[l] = block.may_contribute(l, dist_xy_sq[l])
                       ? static_cast<float>(std::atan(static_cast<double>(fan_tangent[l])))
                       : NAN;
    }
    // 0 <= floor(u) <= n_u - 2 exactly when 0 <= u < n_u - 1 (see
    // sample_limit); truncation is the floor there.
    const float_vec pitch_u = hn::Set(df, s.pitch_u);
    const float_vec centre_u = hn::Set(df, s.centre_u);
    const float_vec column_limit = hn::Set(df, sample_limit(s.n_u));
    HWY_ALIGN std::int32_t column[kViewsPerPass];
    HWY_ALIGN std::int32_t qualifies[kViewsPerPass];
    HWY_ALIGN float weight_u[kViewsPerPass];
    for (int l = 0; l < block.count; l += lanes) {
        const float_vec u = hn::Add(hn::Div(hn::Load(df, gamma + l), pitch_u), centre_u);
        const auto inside = hn::And(hn::Ge(u, hn::Zero(df)), hn::Lt(u, column_limit));
        const int_vec iu = hn::ConvertTo(di, hn::IfThenElseZero(inside, u));
        hn::Store(iu, di, column + l);
        hn::Store(hn::VecFromMask(di, hn::RebindMask(di, inside)), di, qualifies + l);
        hn::Store(hn::Sub(hn::ConvertTo(df, hn::Add(iu, hn::Set(di, 1))), u), df, weight_u + l);
    }
    const std::size_t rows = static_cast<std::size_t>(s.n_v);
    int count = 0;
    for (int l = 0; l < block.count; ++l) {
        if (qualifies[l] == 0) continue;
        const std::size_t image_column =
            static_cast<std::size_t>(block.first + l) * static_cast<std::size_t>(s.n_u) +
            static_cast<std::size_t>(column[l]);
        out[count++] = {image + image_column * rows, weight_u[l], 1.0f - weight_u[l], dist_xy_sq[l],
                        depth[l]};
    }
    return count;
}

// Adds the views of one column to the voxels of one row segment, a step of
// kVectorsPerStep vectors of z voxels at a time.  Steps start at multiples of
// their length, so that the z tables are read aligned; the lanes outside the
// segment compute on the neighbouring voxels' z (or the tables' padding) and
// are never written back, since the voxels beyond the segment may belong to
// another thread.  kNarrow: as in fetch_taps.
template <bool kNarrow>
void add_segment_views(const bp_setup &s, const z_tables &zt, const row_segment &seg,
                       const column_view *views, int count, const row_constants &rc) {
    const float_tag df;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const int step = kVectorsPerStep * lanes;
    float *const row = s.params->vol[seg.k][seg.j];
    step_rows rows;
    for (int i = seg.i_begin / step * step; i < seg.i_end; i += step) {
        z_vector zv[kVectorsPerStep];
        for (int k = 0; k < kVectorsPerStep; ++k) {
            zv[k] = z_vector(zt, static_cast<std::size_t>(i + k * lanes));
        }
        find_rows(zv, views, count, rc, &rows);
        if (rows.count == 0) continue;
        float_vec sum[kVectorsPerStep];
        const int first = std::max(seg.i_begin, i);
        const int last = std::min(seg.i_end, i + step);
        if (first == i && last == i + step) {
            for (int k = 0; k < kVectorsPerStep; ++k) sum[k] = hn::LoadU(df, row + i + k * lanes);
            add_rows<kNarrow>(zv, rows, rc, sum);
            for (int k = 0; k < kVectorsPerStep; ++k) hn::StoreU(sum[k], df, row + i + k * lanes);
        } else {
            HWY_ALIGN float sums[kVectorsPerStep * hn::MaxLanes(df)] = {};
            std::copy(row + first, row + last, sums + (first - i));
            for (int k = 0; k < kVectorsPerStep; ++k) sum[k] = hn::Load(df, sums + k * lanes);
            add_rows<kNarrow>(zv, rows, rc, sum);
            for (int k = 0; k < kVectorsPerStep; ++k) hn::Store(sum[k], df, sums + k * lanes);
            std::copy(sums + (first - i), sums + (last - i), row + first);
        }
    }
}

// Whether every view's rows are expected to fit the narrowest window.  NaN
// depths fail.
bool rows_fit_narrow_window(const column_view *views, int count, const row_constants &rc) {
    for (int n = 0; n < count; ++n) {
        if (!(views[n].depth >= rc.narrow_depth)) return false;
    }
    return true;
}

// Adds the views of `block` to the running sums of the voxels of the tiles
// of the runs the calling thread takes (`runs` divides the tiles; every
// thread of the team calls this, and it ends at the team's barrier).  Every
// voxel still takes the views in order.
void AddViewBlock(const bp_setup &s, const z_tables &zt, const transposed_views &block,
                  const item_runs &runs) {
    const row_constants rc(s, zt);
    column_view qualifying[kViewsPerPass];
    const int pass_length = views_per_pass(s);
    // Consecutive tiles along the rays of the block's middle view share
    // most of their bands of detector columns, which the next tile then
    // finds in the second-level cache; across the rays they share none.
    // (Side by side against tiles always along y: 1.06 to 1.15 times as
    // fast with detectors of two to six columns per voxel, 1.00 with one.)
    const float_pair middle = s.view_dir[block.first + block.count / 2];
    const column_tiles<kTileColumns, kTileColumns> tiles(
        s, std::fabs(middle.x) >= std::fabs(middle.y));
    const auto add_to_tile = [&](const row_segment *segments, int segment_count) {
        for (int first = 0; first < block.count; first += pass_length) {
            const pass_views views(s, block, first, pass_length);
            for (int n = 0; n < segment_count; ++n) {
                const row_segment &seg = segments[n];
                const int count =
                    collect_column_views(s, seg.k, seg.j, block.image, views, qualifying);
                if (count == 0) continue;
                if (kRowWindows && rows_fit_narrow_window(qualifying, count, rc)) {
                    add_segment_views<true>(s, zt, seg, qualifying, count, rc);
                } else {
                    add_segment_views<false>(s, zt, seg, qualifying, count, rc);
                }
            }
        }
    };
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t r = 0; r < runs.count(); ++r) {
        for (std::int64_t tile = runs.first(r); tile < runs.end(r); ++tile) tiles.visit(tile, add_to_tile);
    }
}

const char *TargetOfThisCode() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle
HWY_AFTER_NAMESPACE();

#endif  // include guard
