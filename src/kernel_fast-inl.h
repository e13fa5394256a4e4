// The per-target part of the vectorised kernel, compiled by Highway once
// for each instruction set (see kernel_fast.cpp).  Each voxel gets bit for
// bit the value of the literal kernel (kernel_reference.cpp): the same
// operations, in the same precision and order, only computed once where they
// do not depend on z, and for a vector of z voxels at a time.
//
// One thread's share of one transposed block of views:
//   for every (x, y) column of the thread's voxels, the z-independent
//   quantities of each view are computed once (collect_column_views), then
//   the views are added to the sums of the column's voxels, vectorised over
//   z, in view order (add_segment_views).

// Include guard, toggled for each target by foreach_target.h.
#if defined(FDK_ANGLE_KERNEL_FAST_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FDK_ANGLE_KERNEL_FAST_INL_H_
#undef FDK_ANGLE_KERNEL_FAST_INL_H_
#else
#define FDK_ANGLE_KERNEL_FAST_INL_H_
#endif

#include <cmath>
#include <cstdint>

#include "bp_setup.h"
#include "hwy/highway.h"
#include "kernel_fast.h"
#include "view_block.h"
#include "voxel_walk.h"

HWY_BEFORE_NAMESPACE();
namespace fdk_angle {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using float_tag = hn::ScalableTag<float>;
using float_vec = hn::Vec<float_tag>;
using int_tag = hn::RebindToSigned<float_tag>;
using int_vec = hn::Vec<int_tag>;

// The scalars of the row position, broadcast once per thread and block.
struct row_constants {
    explicit row_constants(const bp_setup &s)
        : src_det_dist(hn::Set(float_tag(), s.src_det_dist)),
          pitch_v(hn::Set(float_tag(), s.pitch_v)),
          centre_v(hn::Set(float_tag(), s.centre_v)),
          inverse_pitch_v(1.0 / static_cast<double>(s.pitch_v)),
          row_limit(hn::Set(float_tag(), sample_limit(s.n_v))),
          rows(s.n_v) {}

    float_vec src_det_dist;
    float_vec pitch_v;
    float_vec centre_v;
    double inverse_pitch_v;
    float_vec row_limit;
    int rows;
};

// What one qualifying view contributes to one (x, y) column of voxels: the
// quantities that do not depend on z, computed once per column and view.
struct column_view {
    const float *column;   // transposed samples of column iu, then iu + 1
    double inverse_depth;  // 1 / depth, rounded to double
    // Smallest nonzero |height| for which the row position may be computed
    // with inverse_depth (see row_quotients); NaN when never.
    double least_height_for_products;
    float weight_u;        // weight of column iu
    float weight_u_next;   // weight of column iu + 1, 1 - weight_u
    float dist_xy_sq;      // dx^2 + dy^2 from the source
    float depth;           // distance along the central ray
};

// The four samples around each lane's position: pAB is the sample of
// column iu + A and row iv + B.
struct taps {
    float_vec p00, p01, p10, p11;
};

// Samples of rows `row` and row + 1 of the two transposed columns.
HWY_INLINE taps gather_taps(const float *column, const float *next_column,
                            int_vec row) {
    const float_tag df;
    return {hn::GatherIndex(df, column, row),
            hn::GatherIndex(df, column + 1, row),
            hn::GatherIndex(df, next_column, row),
            hn::GatherIndex(df, next_column + 1, row)};
}

#if HWY_TARGET <= HWY_AVX2
// Within one vector of z voxels the rows usually span less than two vectors'
// worth: then two contiguous loads per column and a lookup across the two
// loaded vectors per tap replace the gathers (hardware gathers are slow on
// the processors measured).  The transposed image is padded so that a
// window starting at any valid row stays inside it.
constexpr int kWindowRows = 2 * static_cast<int>(hn::MaxLanes(float_tag()));
static_assert(kWindowRows <= kImagePaddingFloats, "window leaves the image");

// window[index] for each lane, 0 <= index < kWindowRows.
HWY_INLINE float_vec window_lookup(const float *window, int_vec index) {
    const float_tag df;
    const float_vec low = hn::LoadU(df, window);
    const float_vec high = hn::LoadU(df, window + kWindowRows / 2);
#if HWY_TARGET <= HWY_AVX3
    // Highway 1.0.3 has no lookup across two vectors; AVX-512's two-table
    // permute is one instruction.
    return float_vec{_mm512_permutex2var_ps(low.raw, index.raw, high.raw)};
#else
    // One lookup within each half by the index's low three bits; the
    // half is chosen by whether the index is above 7.
    const int_tag di;
    const auto within_half = hn::IndicesFromVec(df, hn::And(index, hn::Set(di, 7)));
    const auto from_high = hn::RebindMask(df, hn::Gt(index, hn::Set(di, 7)));
    return hn::IfThenElse(from_high, hn::TableLookupLanes(high, within_half),
                          hn::TableLookupLanes(low, within_half));
#endif
}

HWY_INLINE taps fetch_taps(const float *column, const float *next_column,
                           int_vec row, hn::Mask<int_tag> inside) {
    const int_tag di;
    const int first = hn::GetLane(hn::MinOfLanes(
        di, hn::IfThenElse(inside, row, hn::Set(di, 0x7fffffff))));
    // Lanes outside the detector hold row 0 and so raise no maximum.
    const int last = hn::GetLane(hn::MaxOfLanes(di, row));
    if (last + 1 - first >= kWindowRows) {
        return gather_taps(column, next_column, row);
    }
    const int_vec index = hn::Sub(row, hn::Set(di, first));
    const int_vec index_next = hn::Add(index, hn::Set(di, 1));
    return {window_lookup(column + first, index),
            window_lookup(column + first, index_next),
            window_lookup(next_column + first, index),
            window_lookup(next_column + first, index_next)};
}
#else
HWY_INLINE taps fetch_taps(const float *column, const float *next_column,
                           int_vec row, hn::Mask<int_tag>) {
    return gather_taps(column, next_column, row);
}
#endif

// (height / depth) / pitch_v for a vector of heights, each quotient
// rounded to float as the literal kernel's two divisions round it.
//
// The divisions are replaced by products with double reciprocals where that
// is exact.  Let a and b be floats and a / b lie in the range of normal
// floats.  A rounding boundary of float is the midpoint of two adjacent
// floats, a number with 25 significant bits M * 2^e (M odd).  a / b is never
// such a midpoint (that would need a's 24-bit significand to be a multiple
// of the odd 25-bit M), so |A * 2^x - B * M| >= 1 for the integer
// significands A, B and a / b differs from every midpoint by more than
// 2^-49 of its value.  The double a * fl(1 / b) carries two roundings of at
// most 2^-53 each, a relative error below 2^-51, and so lies on the same
// side of every midpoint as a / b: rounded to float it is the quotient.  The
// overflow threshold, FLT_MAX plus half an ulp, is such a midpoint too.
// Zero, infinite and NaN operands give the same results both ways (a zero
// height over any depth, a height over a zero depth, a NaN anywhere).  Below
// the normal range the midpoints have fewer bits and a quotient can be one
// exactly, so products are used only when every nonzero height of the
// vector makes both quotients at least 2^-120 (see
// least_height_for_products); otherwise the divisions are done as written.
// Highway's scalar target rounds infinities to FLT_MAX when it demotes a
// double, so there the one lane is converted with plain casts.
struct row_quotients {
#if HWY_TARGET == HWY_SCALAR
    row_quotients(float_vec height, const row_constants &rc)
        : height(hn::GetLane(height)),
          least_height(this->height == 0.0f ? HUGE_VAL
                                            : std::fabs(static_cast<double>(this->height))),
          inverse_pitch_v(rc.inverse_pitch_v),
          pitch_v(hn::GetLane(rc.pitch_v)) {}

    HWY_INLINE float_vec row_position(const column_view &view,
                                      const row_constants &) const {
        if (!(least_height >= view.least_height_for_products)) {
            return float_vec((height / view.depth) / pitch_v);
        }
        const float quotient =
            static_cast<float>(static_cast<double>(height) * view.inverse_depth);
        return float_vec(static_cast<float>(static_cast<double>(quotient) *
                                            inverse_pitch_v));
    }

    float height;
    double least_height;
    double inverse_pitch_v;
    float pitch_v;
#elif HWY_TARGET == HWY_EMU128
    row_quotients(float_vec height, const row_constants &) : height(height) {}

    HWY_INLINE float_vec row_position(const column_view &view,
                                      const row_constants &rc) const {
        const float_tag df;
        return hn::Div(hn::Div(height, hn::Set(df, view.depth)), rc.pitch_v);
    }

    float_vec height;
#else
    using half_tag = hn::Half<float_tag>;
    using double_tag = hn::Repartition<double, float_tag>;

    row_quotients(float_vec height, const row_constants &rc)
        : height(height),
          height_low(hn::PromoteTo(double_tag(), hn::LowerHalf(half_tag(), height))),
          height_high(hn::PromoteTo(double_tag(), hn::UpperHalf(half_tag(), height))),
          inverse_pitch_v(hn::Set(double_tag(), rc.inverse_pitch_v)) {
        const float_tag df;
        const float_vec size = hn::Abs(height);
        least_height = static_cast<double>(hn::GetLane(hn::MinOfLanes(
            df, hn::IfThenElse(hn::Eq(size, hn::Zero(df)),
                               hn::Set(df, HUGE_VALF), size))));
    }

    HWY_INLINE float_vec row_position(const column_view &view,
                                      const row_constants &rc) const {
        const float_tag df;
        if (!(least_height >= view.least_height_for_products)) {
            return hn::Div(hn::Div(height, hn::Set(df, view.depth)),
                           rc.pitch_v);
        }
        const double_tag dd;
        const half_tag dh;
        const auto inverse_depth = hn::Set(dd, view.inverse_depth);
        const auto low = hn::DemoteTo(dh, hn::Mul(height_low, inverse_depth));
        const auto high = hn::DemoteTo(dh, hn::Mul(height_high, inverse_depth));
        return hn::Combine(
            df,
            hn::DemoteTo(dh, hn::Mul(hn::PromoteTo(dd, high), inverse_pitch_v)),
            hn::DemoteTo(dh, hn::Mul(hn::PromoteTo(dd, low), inverse_pitch_v)));
    }

    float_vec height;
    hn::Vec<double_tag> height_low;
    hn::Vec<double_tag> height_high;
    hn::Vec<double_tag> inverse_pitch_v;
    double least_height;  // smallest nonzero |height|; inf when none
#endif
};

// Row positions of one vector of z voxels for each view of a column that
// reaches at least one of them: the first of the two passes over the views.
// Splitting the views' work in two passes keeps the long chain from the row
// position through the taps to the sum out of the loop that adds to the sum.
struct row_positions {
    static constexpr std::size_t kLanes = hn::MaxLanes(float_tag());
    int count;  // views that reach a voxel, in view order
    int view[kMostViewsPerBlock];
    HWY_ALIGN std::int32_t row[kMostViewsPerBlock * kLanes];
    HWY_ALIGN std::int32_t inside[kMostViewsPerBlock * kLanes];  // all ones
    HWY_ALIGN float wv[kMostViewsPerBlock * kLanes];
};

HWY_INLINE void find_row_positions(float_vec z, const column_view *views,
                                   int count, const row_constants &rc,
                                   row_positions *out) {
    const float_tag df;
    const int_tag di;
    const std::size_t lanes = hn::Lanes(df);
    const float_vec zero = hn::Zero(df);
    const float_vec height = hn::Mul(rc.src_det_dist, z);
    const row_quotients quotients(height, rc);
    const int_vec one_index = hn::Set(di, 1);
    int found = 0;
    for (int n = 0; n < count; ++n) {
        const float_vec v =
            hn::Add(quotients.row_position(views[n], rc), rc.centre_v);
        // 0 <= floor(v) <= n_v - 2 exactly when 0 <= v < n_v - 1; NaN fails
        // both comparisons, infinities one.  For such v (even -0) truncation
        // is the floor, and v < 2^31 converts.
        const auto inside =
            hn::And(hn::Ge(v, zero), hn::Lt(v, rc.row_limit));
        // A view that reaches none of these voxels adds nothing to them.
        if (hn::AllFalse(df, inside)) continue;
        // Lanes outside the detector read row 0, which every column has.
        const int_vec row = hn::ConvertTo(di, hn::IfThenElseZero(inside, v));
        const float_vec wv =
            hn::Sub(hn::ConvertTo(df, hn::Add(row, one_index)), v);
        out->view[found] = n;
        hn::Store(row, di, out->row + found * lanes);
        hn::Store(hn::VecFromMask(di, hn::RebindMask(di, inside)), di,
                  out->inside + found * lanes);
        hn::Store(wv, df, out->wv + found * lanes);
        ++found;
    }
    out->count = found;
}

// Adds the views of one column to the sums of the voxels at heights z.
//
// dist: the literal kernel rounds the double square root of the widened
// float sum to float.  A correctly rounded double square root rounded again
// to float equals the correctly rounded float square root whenever the
// double has at least 2 * 24 + 2 significand bits (53 >= 50), so the float
// vector square root gives the same bits.
HWY_INLINE float_vec add_column_views(float_vec z, float_vec sum,
                                      const column_view *views, int count,
                                      const row_constants &rc,
                                      row_positions *positions) {
    const float_tag df;
    const int_tag di;
    const std::size_t lanes = hn::Lanes(df);
    const float_vec one = hn::Set(df, 1.0f);
    const float_vec z_sq = hn::Mul(z, z);
    find_row_positions(z, views, count, rc, positions);

    for (int n = 0; n < positions->count; ++n) {
        const column_view &view = views[positions->view[n]];
        const int_vec row = hn::Load(di, positions->row + n * lanes);
        const auto inside = hn::MaskFromVec(
            hn::BitCast(df, hn::Load(di, positions->inside + n * lanes)));
        const float_vec wv = hn::Load(df, positions->wv + n * lanes);
        const float_vec wv_next = hn::Sub(one, wv);
        const taps p = fetch_taps(view.column, view.column + rc.rows, row,
                                  hn::RebindMask(di, inside));
        const float_vec wu = hn::Set(df, view.weight_u);
        const float_vec wu_next = hn::Set(df, view.weight_u_next);

        const float_vec t1 = hn::Mul(hn::Mul(wu_next, p.p10), wv);
        const float_vec t2 = hn::Mul(wv_next, hn::Mul(p.p11, wu_next));
        const float_vec t3 = hn::Mul(hn::Mul(p.p00, wu), wv);
        const float_vec t4 = hn::Mul(wv_next, hn::Mul(p.p01, wu));
        const float_vec sample = hn::Add(hn::Add(hn::Add(t1, t2), t3), t4);
        const float_vec dist =
            hn::Sqrt(hn::Add(z_sq, hn::Set(df, view.dist_xy_sq)));
        const float_vec term = hn::Div(sample, hn::Mul(dist, dist));
        // A sum starts at +0 and so is never -0: adding +0 for a view that
        // does not qualify leaves it exactly as skipping the view would.
        sum = hn::Add(sum, hn::IfThenElseZero(inside, term));
    }
    return sum;
}

// Quotients at least this large are normal floats with room to spare.
constexpr double kLeastProductQuotient = 0x1p-120;

// The geometry of the views of one transposed block, as arrays padded to
// whole vectors.
struct block_views {
    static_assert(kMostViewsPerBlock % hn::MaxLanes(float_tag()) == 0,
                  "views per block must fill whole vectors");
    int count;
    std::uint64_t nonzero;
    HWY_ALIGN float src_x[kMostViewsPerBlock];
    HWY_ALIGN float src_y[kMostViewsPerBlock];
    HWY_ALIGN float cos_theta[kMostViewsPerBlock];
    HWY_ALIGN float sin_theta[kMostViewsPerBlock];

    block_views(const bp_setup &s, const transposed_views &block)
        : count(block.count), nonzero(block.nonzero) {
        for (int l = 0; l < kMostViewsPerBlock; ++l) {
            const bool real = l < block.count;
            const int view = block.first + l;
            src_x[l] = real ? s.src_pos[view].x : 0.0f;
            src_y[l] = real ? s.src_pos[view].y : 0.0f;
            cos_theta[l] = real ? s.view_dir[view].x : 0.0f;
            sin_theta[l] = real ? s.view_dir[view].y : 0.0f;
        }
    }

    // Whether view l of the block can change the sums of a voxel column at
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

// Fills `out` with the views of the block whose column position qualifies
// for the voxel column (k, j), in view order, and returns their count.
// `image` is the transposed block.  Everything but the arc tangent is
// computed for a vector of views at a time; lanes past the block's views
// compute on zeros and are never read.
int collect_column_views(const bp_setup &s, int k, int j, const float *image,
                         const block_views &block, column_view *out) {
    const float_tag df;
    const int_tag di;
    const int lanes = static_cast<int>(hn::Lanes(df));
    const float_vec x = hn::Set(df, s.coord_x[k]);
    const float_vec y = hn::Set(df, s.coord_y[j]);
    const float_vec radius = hn::Set(df, s.src_radius);
    HWY_ALIGN float fan_tangent[kMostViewsPerBlock];
    HWY_ALIGN float depth[kMostViewsPerBlock];
    HWY_ALIGN float dist_xy_sq[kMostViewsPerBlock];
    for (int l = 0; l < block.count; l += lanes) {
        const float_vec dx = hn::Sub(x, hn::Load(df, block.src_x + l));
        const float_vec dy = hn::Sub(y, hn::Load(df, block.src_y + l));
        const float_vec c = hn::Load(df, block.cos_theta + l);
        const float_vec sn = hn::Load(df, block.sin_theta + l);
        const float_vec d =
            hn::Abs(hn::Sub(hn::Add(hn::Mul(sn, y), hn::Mul(x, c)), radius));
        hn::Store(d, df, depth + l);
        hn::Store(hn::Div(hn::Sub(hn::Mul(sn, dx), hn::Mul(c, dy)), d), df,
                  fan_tangent + l);
        hn::Store(hn::Add(hn::Mul(dx, dx), hn::Mul(dy, dy)), df, dist_xy_sq + l);
    }
    // Views that cannot contribute get a NaN fan angle, which qualifies
    // for no column, and cost no arc tangent.
    HWY_ALIGN float gamma[kMostViewsPerBlock];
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
    HWY_ALIGN std::int32_t column[kMostViewsPerBlock];
    HWY_ALIGN std::int32_t qualifies[kMostViewsPerBlock];
    HWY_ALIGN float weight_u[kMostViewsPerBlock];
    for (int l = 0; l < block.count; l += lanes) {
        const float_vec u =
            hn::Add(hn::Div(hn::Load(df, gamma + l), pitch_u), centre_u);
        const auto inside =
            hn::And(hn::Ge(u, hn::Zero(df)), hn::Lt(u, column_limit));
        const int_vec iu = hn::ConvertTo(di, hn::IfThenElseZero(inside, u));
        hn::Store(iu, di, column + l);
        hn::Store(hn::VecFromMask(di, hn::RebindMask(di, inside)), di,
                  qualifies + l);
        hn::Store(hn::Sub(hn::ConvertTo(df, hn::Add(iu, hn::Set(di, 1))), u), df,
                  weight_u + l);
    }
    const std::size_t rows = static_cast<std::size_t>(s.n_v);
    const double pitch_v_size =
        std::fmax(1.0, std::fabs(static_cast<double>(s.pitch_v)));
    int count = 0;
    for (int l = 0; l < block.count; ++l) {
        if (qualifies[l] == 0) continue;
        const std::size_t image_column =
            static_cast<std::size_t>(l) * static_cast<std::size_t>(s.n_u) +
            static_cast<std::size_t>(column[l]);
        const double d = depth[l];
        out[count++] = {image + image_column * rows, 1.0 / d,
                        kLeastProductQuotient * d * pitch_v_size, weight_u[l],
                        1.0f - weight_u[l], dist_xy_sq[l], depth[l]};
    }
    return count;
}

// Adds the views of one column to the voxels of one row segment.  The last
// partial vector goes through a small buffer, so no load or store reaches
// past the segment: the voxels after it may belong to another thread.
void add_segment_views(const bp_setup &s, const row_segment &seg,
                       const column_view *views, int count,
                       const row_constants &rc) {
    const float_tag df;
    const int lanes = static_cast<int>(hn::Lanes(df));
    float *const row = s.params->vol[seg.k][seg.j];
    row_positions positions;
    int i = seg.i_begin;
    for (; i + lanes <= seg.i_end; i += lanes) {
        const float_vec z = hn::LoadU(df, s.coord_z + i);
        const float_vec sum = hn::LoadU(df, row + i);
        hn::StoreU(add_column_views(z, sum, views, count, rc, &positions), df,
                   row + i);
    }
    if (i == seg.i_end) return;
    HWY_ALIGN float z_tail[hn::MaxLanes(df)] = {};
    HWY_ALIGN float sum_tail[hn::MaxLanes(df)] = {};
    const int tail = seg.i_end - i;
    for (int t = 0; t < tail; ++t) {
        z_tail[t] = s.coord_z[i + t];
        sum_tail[t] = row[i + t];
    }
    const float_vec sum = add_column_views(hn::Load(df, z_tail),
                                           hn::Load(df, sum_tail), views,
                                           count, rc, &positions);
    hn::Store(sum, df, sum_tail);
    for (int t = 0; t < tail; ++t) row[i + t] = sum_tail[t];
}

// Adds the views of `block` to the running sums of the voxels with linear
// indices [begin, end), which the calling thread owns.
void AddViewBlock(const bp_setup &s, const transposed_views &block,
                  std::int64_t begin, std::int64_t end) {
    const row_constants rc(s);
    const block_views views(s, block);
    column_view qualifying[kMostViewsPerBlock];
    for_each_row_segment(s, begin, end, [&](const row_segment &seg) {
        const int count =
            collect_column_views(s, seg.k, seg.j, block.image, views, qualifying);
        if (count > 0) add_segment_views(s, seg, qualifying, count, rc);
    });
}

const char *TargetOfThisCode() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace fdk_angle
HWY_AFTER_NAMESPACE();

#endif  // include guard
