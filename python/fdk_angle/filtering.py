"""FDK preparation of the projections for this detector: weighting and ramp
filtering, so that backprojecting the result gives the attenuation.

A sample at fan angle gamma and row height h (at ``src_det_dist`` along the
central ray) belongs to the ray of direction (1, tan gamma, kappa) in the
frame of the central ray, kappa = h / src_det_dist.  A detector row (fixed
kappa) therefore lies in one plane through the source, tilted by kappa, and
is filtered as a fan-beam projection in that plane:

1. weight by the cosine of the ray to the central ray,
   1 / sqrt(1 + tan^2 gamma + kappa^2);
2. convolve along the row with the equal-angle ramp kernel
   k(0) = 1 / (4 alpha^2), k(even n) = 0, k(odd n) = -1 / (pi^2 sin^2(n alpha)),
   alpha = the column pitch, times alpha (the integral over the fan angle);
3. weight by 1 + kappa^2 cos^2 gamma, the ratio of the squared 3-D distance
   from the source, by which the library divides, to the squared distance
   within the tilted plane that fan-beam reconstruction divides by;
4. negate, since the library scales its sum by -pi src_radius / n_views.

For an object that does not change along z every step is exact: the weight
of step 1 turns each tilted row into the same fan-beam projection, so the
reconstruction is exact at every height.
"""
from __future__ import annotations

import os
import warnings
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any

import numpy as np

from .checks import as_projections, check_choice, in_order
from .geometry import Geometry
from .native_preparation import DONE, NON_FINITE_SAMPLES, BlockFilter
from .progress import Progress

FILTERS = ("ram-lak", "shepp-logan", "cosine", "hann", "hamming")
# What prepare does with NaN and infinite samples: refuse the projections, or
# replace each by zero or by the mean of its nearest finite neighbours along
# the detector row.
NON_FINITE = ("refuse", "zero", "mean")

# Working memory of the filtering beyond its output, on all threads
# together: one block of samples in flight per thread (a float32 copy, for
# samples of another type) and the native code's buffers (a few padded rows
# of its lanes of views).  Rows so long that one thread's share passes it
# (about 2^19 columns) are prepared on one thread, which then takes more.
_WORKING_BYTES = 64 << 20
# A thread's block at most: a few milliseconds of native work, against the
# GIL hand-overs of each block's call.
_THREAD_BYTES = 8 << 20


class NonFiniteSamplesError(ValueError):
    """Projections with NaN or infinite samples, refused."""

    def __init__(self, count: int, first: tuple[int, int, int]):
        self.count, self.first = count, first
        column, row, view = first
        super().__init__(f"{count} non-finite sample(s) (NaN or infinite) in the projections, the first at "
                         f"column {column}, row {row}, view {view}; to replace them, set non-finite to "
                         f"zero or mean")

    def from_row(self, first_row: int) -> "NonFiniteSamplesError":
        """The same error for projections that are the rows from
        ``first_row`` on of a larger detector."""
        column, row, view = self.first
        return NonFiniteSamplesError(self.count, (column, row + first_row, view))


class ReplacedSamplesWarning(UserWarning):
    """Non-finite samples were replaced, as asked."""


def _check_filter(filter: str, cutoff: float = 1.0) -> None:
    check_choice("filter", filter, FILTERS)
    if isinstance(cutoff, (bool, np.bool_)) or not isinstance(cutoff, (int, float, np.integer, np.floating)) \
            or not 0 < cutoff <= 1:
        raise ValueError(f"cutoff = {cutoff!r} must be a fraction of the Nyquist frequency in (0, 1]")


def describe_filter(filter: str, cutoff: float = 1.0) -> str:
    """The filter as progress lines and slab records name it."""
    return filter if cutoff == 1 else f"{filter}, cut-off {cutoff:g} of Nyquist"


def window(filter: str, frequency: np.ndarray, cutoff: float = 1.0) -> np.ndarray:
    """The window of the ramp at ``frequency`` [cycles per sample, 0 to
    1/2], stretched so that its end falls at ``cutoff`` times the Nyquist
    frequency, and 0 above it.  With x = frequency / (cutoff / 2):
    ram-lak 1, shepp-logan sin(pi x / 2) / (pi x / 2), cosine cos(pi x / 2),
    hann (1 + cos(pi x)) / 2, hamming 0.54 + 0.46 cos(pi x)."""
    _check_filter(filter, cutoff)
    x = np.asarray(frequency, dtype=np.float64) / (0.5 * cutoff)
    shape = {
        "ram-lak": np.ones_like(x),
        "shepp-logan": np.sinc(x / 2),
        "cosine": np.cos(np.pi * x / 2),
        "hann": 0.5 * (1.0 + np.cos(np.pi * x)),
        "hamming": 0.54 + 0.46 * np.cos(np.pi * x),
    }[filter]
    return np.where(x <= 1.0, shape, 0.0)


def ramp_kernel(n_u: int, alpha: float) -> np.ndarray:
    """The equal-angle ramp kernel k(n) for lags n = 0 .. n_u - 1."""
    n = np.arange(n_u)
    kernel = np.zeros(n_u)
    kernel[0] = 1.0 / (4.0 * alpha * alpha)
    odd = n[1::2]
    kernel[1::2] = -1.0 / (np.pi ** 2 * np.sin(odd * alpha) ** 2)
    return kernel


def fft_size(n_u: int) -> int:
    """Length of the zero-padded rows: the smallest 2^a 3^b 5^c that holds
    the linear convolution of n_u samples with lags -(n_u - 1) .. n_u - 1."""
    size = max(2 * n_u - 1, 1)
    while True:
        remainder = size
        for factor in (2, 3, 5):
            while remainder % factor == 0:
                remainder //= factor
        if remainder == 1:
            return size
        size += 1


def filter_response(n_u: int, alpha: float, filter: str = "ram-lak", cutoff: float = 1.0) -> np.ndarray:
    """Real frequency response (rfft bins) of the windowed ramp kernel, for
    rows of ``n_u`` samples zero-padded to ``fft_size(n_u)`` (see
    :func:`window`)."""
    _check_filter(filter, cutoff)
    size = fft_size(n_u)
    lags = ramp_kernel(n_u, alpha)
    padded = np.zeros(size)
    padded[:n_u] = lags
    padded[size - n_u + 1:] = lags[:0:-1]  # negative lags, wrapped around
    response = np.fft.rfft(padded).real
    return response * window(filter, np.fft.rfftfreq(size), cutoff)


def worker_threads() -> int:
    """Threads the preparation uses: ``OMP_NUM_THREADS`` when set (as for
    the library), else every core this process may run on."""
    setting = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    return len(os.sched_getaffinity(0))


def fill_from_row_neighbours(values: np.ndarray, bad: np.ndarray) -> None:
    """Replaces ``values`` where ``bad`` by the mean of the nearest good
    values before and after along the first axis (the detector row), or by
    the one there is, or by 0 in a row without any."""
    n = values.shape[0]
    index = np.arange(n).reshape((n,) + (1,) * (values.ndim - 1))
    before = np.maximum.accumulate(np.where(bad, -1, index), axis=0)
    after = np.minimum.accumulate(np.where(bad, n, index)[::-1], axis=0)[::-1]
    has_before, has_after = before >= 0, after < n
    value_before = np.take_along_axis(values, np.clip(before, 0, n - 1), axis=0)
    value_after = np.take_along_axis(values, np.clip(after, 0, n - 1), axis=0)
    fill = np.where(has_before & has_after, 0.5 * value_before + 0.5 * value_after,
                    np.where(has_before, value_before, np.where(has_after, value_after, 0.0)))
    values[bad] = fill[bad]


def first_non_finite(proj: np.ndarray) -> tuple[int, tuple[int, int, int] | None]:
    """How many samples of ``proj`` are NaN or infinite, and the first of
    them in index order (column, row, view); read a few columns at a time."""
    count, first = 0, None
    step = max(1, (16 << 20) // max(proj[:1].size, 1))
    for start in range(0, proj.shape[0], step):
        bad = ~np.isfinite(proj[start:start + step])
        found = int(np.count_nonzero(bad))
        if found and first is None:
            column, row, view = np.argwhere(bad)[0]
            first = (int(column) + start, int(row), int(view))
        count += found
    return count, first


def _warn_replaced(count: int, non_finite: str) -> None:
    how = "zero" if non_finite == "zero" else "the mean of their finite neighbours along the detector row"
    warnings.warn(f"{count} non-finite sample(s) replaced by {how}", ReplacedSamplesWarning, stacklevel=3)


def block_row_bytes(n_u: int) -> int:
    """Working memory per row of a block: a row zero-padded to the FFT
    length, in single precision."""
    return fft_size(n_u) * np.dtype(np.float32).itemsize


class _NonFiniteFound(Exception):
    """A block met a non-finite sample, and the samples are refused."""


def replaced_non_finite(samples: np.ndarray, non_finite: str) -> tuple[np.ndarray, int]:
    """``samples`` (float32) with their NaN and infinite samples replaced as
    ``non_finite`` says, and how many; raises :class:`_NonFiniteFound` when
    there are some and they are refused."""
    bad = ~np.isfinite(samples)
    count = int(np.count_nonzero(bad))
    if not count:
        return samples, 0
    if non_finite == "refuse":
        raise _NonFiniteFound
    # The mean of two float32 neighbours, rounded once.
    repaired = np.array(samples, dtype=np.float64)
    if non_finite == "zero":
        repaired[bad] = 0.0
    else:
        fill_from_row_neighbours(repaired, bad)
    return repaired.astype(np.float32), count


class _Filter:
    """The preparation of one set of projections, a block of rows (a band of
    detector rows by a range of views) at a time on each thread, by the
    native call (:mod:`.native_preparation`): resampled (for a scan), weighted
    by redundancy and by the cosine, filtered, weighted again and written in
    the library's layout.

    Each row is filtered along the columns.  Two rows, views t and t + 1 of
    one detector row (t even from the block's first view), share one
    complex row, the first as its real part and the second as its
    imaginary part: the filter's kernel is real, so one complex transform
    each way filters both.  Blocks start at even views, so the pairs, and
    with them the results, do not depend on the blocks."""

    def __init__(self, proj: np.ndarray, out: np.ndarray, geometry: Geometry, filter: str, cutoff: float,
                 non_finite: str, threads: int):
        self.proj, self.out, self.non_finite = proj, out, non_finite
        self.n_u = geometry.n_u
        size = fft_size(geometry.n_u)
        # Computed in double, applied in single precision; the response over
        # the whole complex spectrum is even (bin size - k is bin k), and
        # carries the inverse transform's 1 / size.
        half = filter_response(geometry.n_u, geometry.pitch_u, filter, cutoff)
        whole = np.concatenate([half, half[1:(size + 1) // 2][::-1]]) / size
        tan_gamma_sq = np.tan(geometry.fan_angles())[:, None] ** 2
        kappa_sq = geometry.row_slopes()[None, :] ** 2
        before = 1.0 / np.sqrt(1.0 + tan_gamma_sq + kappa_sq)
        after = -geometry.pitch_u * (1.0 + kappa_sq / (1.0 + tan_gamma_sq))
        self.native = BlockFilter(whole, before, after)
        # Each thread holds the native buffers and a block of at least two
        # rows (one view pair); as many threads as fit the working memory.
        self.thread_bytes = self.native.working_bytes(self.n_u)
        self.threads = max(1, min(threads, _WORKING_BYTES // (self.thread_bytes + 2 * block_row_bytes(self.n_u))))

    def blocks(self) -> list[tuple[slice, slice]]:
        """(detector rows, views) of every block: as many rows as each
        thread's buffer takes, an even number of views from an even view on,
        whole view ranges of a band of detector rows where it can (the
        longest contiguous runs of the library's layout)."""
        _, n_v, n_views = self.proj.shape
        budget = min(_THREAD_BYTES, _WORKING_BYTES // self.threads - self.thread_bytes)
        rows = max(2, budget // block_row_bytes(self.n_u))
        views = min(n_views, rows - rows % 2)
        band = max(1, rows // views)
        return [(slice(b0, min(b0 + band, n_v)), slice(t0, min(t0 + views, n_views)))
                for b0 in range(0, n_v, band) for t0 in range(0, n_views, views)]

    def prepare_block(self, samples: np.ndarray, first_row: int, first_view: int, target: np.ndarray,
                      **taps: Any) -> int:
        """Prepares ``samples[column, row, view]`` into ``target`` (their
        place in the library's array: its rows from ``first_row``, views
        from ``first_view``), resampled by ``taps`` (see
        :meth:`BlockFilter.run`); returns how many non-finite samples were
        replaced."""
        samples = np.asarray(samples, dtype=np.float32)
        status = self.native.run(samples, first_row, target, **taps)
        replaced = 0
        if status == NON_FINITE_SAMPLES:
            samples, replaced = replaced_non_finite(samples, self.non_finite)
            if not replaced:
                raise ValueError(f"the samples overflow single precision (beyond 3.4e38) when resampled: "
                                 f"they reach {np.abs(samples).max():.3g}")
            status = self.native.run(samples, first_row, target, **taps)
        if status != DONE:
            raise overflow_error(samples, target, first_row, first_view)
        return replaced

    def __call__(self, rows: slice, views: slice) -> int:
        """Prepares one block; returns how many samples it replaced."""
        return self.prepare_block(self.proj[:, rows, views], rows.start, views.start, self.out[:, rows, views])


def overflow_error(samples: np.ndarray, target: np.ndarray, first_row: int, first_view: int) -> ValueError:
    """The error for prepared samples ``target`` (of ``samples``, the rows
    from ``first_row`` of the views from ``first_view``) that overflowed;
    samples resampled onto the target are named by their largest."""
    column, row, view = np.argwhere(~np.isfinite(target))[0]
    near = ("of the row", samples[:, row, view]) if samples.shape == target.shape else ("read", samples)
    return ValueError(f"the prepared projections overflow single precision (beyond 3.4e38) at column "
                      f"{column}, row {row + first_row}, view {view + first_view}, where the samples "
                      f"{near[0]} reach {np.abs(near[1]).max():.3g}")


def prepare(proj: Any, geometry: Geometry, filter: str = "ram-lak", *, cutoff: float = 1.0,
            non_finite: str = "refuse", progress: bool = False, order: str = "library") -> np.ndarray:
    """Weights and filters projections ``proj[n_u, n_v, n_views]`` (line
    integrals of the attenuation) for :func:`fdk_angle.backproject`; with
    ``order="numpy"``, ``proj[n_views, n_v, n_u]`` in and out (the same
    memory seen with its axes reversed, no copy).

    ``filter`` windows the ramp: ``"ram-lak"`` (none, sharpest),
    ``"shepp-logan"``, ``"cosine"``, ``"hamming"`` or ``"hann"``
    (smoothest), and ``cutoff`` (in (0, 1], a fraction of the Nyquist
    frequency) stretches the window to end there and zeroes the ramp above
    it (see :func:`window`).  Returns a new
    float32 array of the same shape, ready for the library; ``proj`` is not
    changed, nor copied whole: any real array in this order serves, a
    read-only memory map or a transposed view of a stack of images too.
    The weights and the filter's response are computed in double
    precision and applied, with single-precision transforms (FFTW, in the
    native preparation), to blocks of rows on :func:`worker_threads`
    threads, each block at most 8 MiB: at most 64 MiB beside the output
    (rows of 2^19 columns and more: one thread, and about 100 bytes a
    column).
    The result does not depend on the blocks or the threads.

    NaN and infinite samples are refused by default (``ValueError`` giving
    their count and the first one's column, row and view);
    ``non_finite="zero"`` replaces each by 0, ``"mean"`` by the mean of its
    nearest finite neighbours along the detector row, and a
    :class:`ReplacedSamplesWarning` says how many.  Samples so large that
    the result overflows single precision are refused too.

    ``progress=True`` reports the percentage done and the time left on
    standard error.
    """
    proj = as_projections(proj, geometry, order)
    _check_filter(filter, cutoff)
    check_choice("non_finite", non_finite, NON_FINITE)
    out = np.empty(proj.shape, dtype=np.float32)
    if proj.size == 0:
        return in_order(out, order)
    work = _Filter(proj, out, geometry, filter, cutoff, non_finite, worker_threads())
    blocks = work.blocks()
    report = Progress(f"Weighting and filtering ({describe_filter(filter, cutoff)})") if progress else None
    done = replaced = 0
    refused = False
    workers = min(work.threads, len(blocks))
    # One block or one thread: this thread, spared starting another.
    executor = ThreadPoolExecutor(workers, thread_name_prefix="fdk_angle-prepare") if workers > 1 else None
    try:
        if executor:
            pending = {executor.submit(work, rows, views): (rows, views) for rows, views in blocks}
            finished = ((pending[future], future.result()) for future in as_completed(pending))
        else:
            finished = (((rows, views), work(rows, views)) for rows, views in blocks)
        for (rows, views), block_replaced in finished:
            replaced += block_replaced
            done += (rows.stop - rows.start) * (views.stop - views.start)
            if report:
                report(done, geometry.n_v * geometry.n_views)
    except _NonFiniteFound:
        refused = True
    finally:
        if executor:
            # Blocks not yet started are dropped; a running one takes
            # milliseconds.
            executor.shutdown(wait=True, cancel_futures=True)
    if refused:
        raise NonFiniteSamplesError(*first_non_finite(proj))
    if replaced:
        _warn_replaced(replaced, non_finite)
    return in_order(out, order)
