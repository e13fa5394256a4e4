/* The scan preparation of the fdk_angle Python package, one block of
 * samples at a time: resampling onto the library's detector, redundancy
 * weights, and the weighted ramp filter, written in the library's layout.
 * A plain C interface for ctypes; every call is independent of the others
 * and may run on any thread. */
#ifndef FDK_ANGLE_PREPARE_H
#define FDK_ANGLE_PREPARE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interpolation along one axis: position i is the sum over k < taps of
 * weights[i * taps + k] times sample start[i] + k.  start NULL: position i
 * is sample i itself (weights unused). */
typedef struct {
    const int32_t *start;
    const float *weights;
    int32_t taps;
} fdk_prep_taps;

/* One block: `views` views by `rows` library rows, all `n_u` columns. */
typedef struct {
    /* samples[view][row][column] as read, strides in floats */
    const float *samples;
    int64_t sample_views, sample_rows, sample_columns;
    int64_t sample_stride_view, sample_stride_row, sample_stride_column;
    int32_t views;
    int32_t rows;
    fdk_prep_taps view_taps;   /* [views] among the samples' views */
    fdk_prep_taps column_taps; /* [n_u] among the samples' columns */
    fdk_prep_taps row_taps;    /* [n_u][rows] among the samples' rows */
    /* redundancy[u * redundancy_stride + t] for the block's views t, or NULL */
    const float *redundancy;
    int64_t redundancy_stride;
    /* weight_before/after[r * weight_stride + u] for the block's rows r */
    const float *weight_before;
    const float *weight_after;
    int64_t weight_stride;
    /* target[u][r][t], strides in floats */
    float *target;
    int64_t target_stride_column, target_stride_row, target_stride_view;
} fdk_prep_block;

typedef struct fdk_prep_filter fdk_prep_filter;

/* The ramp filter of rows of n_u samples zero-padded to `size`: response[k]
 * multiplies frequency k of the unnormalised forward transform before the
 * unnormalised inverse one (so it carries the 1 / size).  NULL when the
 * sizes are not positive, size < n_u, or memory runs out. */
fdk_prep_filter *fdk_prep_filter_create(int32_t n_u, int32_t size, const float *response);
void fdk_prep_filter_destroy(fdk_prep_filter *filter);

/* Bytes of working memory that a thread keeps after running blocks of
 * `filter` with `sample_columns` columns whose library rows each read at
 * most `rows_read` of the samples' rows (1 when the rows are not
 * resampled).  It grows with the filter's padded row length but not with
 * the block: rows of many samples are transformed a few views at a time.
 * -1 for a NULL filter or counts out of range. */
int64_t fdk_prep_working_bytes(const fdk_prep_filter *filter, int64_t sample_columns,
                               int64_t rows_read);

enum {
    FDK_PREP_DONE = 0,
    FDK_PREP_NON_FINITE_SAMPLES = 1, /* a sample read (or its resampled value) is NaN or infinite */
    FDK_PREP_NON_FINITE_RESULT = 2,  /* the prepared values overflow single precision */
    FDK_PREP_INVALID = -1,           /* an index or size outside the arrays described */
    FDK_PREP_NO_MEMORY = -2
};

/* Prepares one block into its target.  Views are paired (0, 1), (2, 3)...
 * from the block's first view, so that blocks starting at even views of a
 * scan pair them as the whole scan does; a view's result depends on nothing
 * else of the block. */
int32_t fdk_prep_run(const fdk_prep_filter *filter, const fdk_prep_block *block);

/* Reads `count` runs of `run_bytes` bytes from file descriptor `fd`, the
 * first at byte `offset` and each `stride` bytes after the one before, one
 * after the other into `out`.  0, or -1 when a read fails (errno says why)
 * or the file ends within a run. */
int32_t fdk_prep_read_runs(int32_t fd, int64_t offset, int64_t stride, int64_t run_bytes,
                           int64_t count, void *out);

#ifdef __cplusplus
}
#endif

#endif
