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
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any

import numpy as np
import scipy.fft

from .checks import as_projections, check_choice, in_order
from .geometry import Geometry
from .progress import Progress

FILTERS = ("ram-lak", "shepp-logan", "cosine", "hann", "hamming")
# What prepare does with NaN and infinite samples: refuse the projections, or
# replace each by zero or by the mean of its nearest finite neighbours along
# the detector row.
NON_FINITE = ("refuse", "zero", "mean")

# Working memory of the filtering beyond its output, on all threads
# together: one buffer of rows in flight per thread.
_WORKING_BYTES = 64 << 20
# A thread's buffer at most.  Every numpy or scipy call of a block takes the
# GIL twice; with smaller blocks eight threads spend their time handing it
# over (at 1 MiB they were slower than four).
_THREAD_BYTES = 8 << 20
# The transforms and the weighting work in single precision: half the memory
# traffic of double, and the output is single anyway.
_FLOAT = np.float32
_COMPLEX = np.complex64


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
    """Working memory per row of a block: half a complex row of the FFT
    length (two rows share one)."""
    return fft_size(n_u) * np.dtype(_COMPLEX).itemsize // 2


class _NonFiniteFound(Exception):
    """A block met a non-finite sample, and the projections are refused."""


class _Filter:
    """The preparation of one set of projections, a block of rows (a band of
    detector rows by a range of views) at a time on each thread.

    Each row is filtered along the first axis, where the columns are, in
    the memory layout it arrives in: nothing is transposed.  Two rows, views
    t and t + 1 of one detector row (t even), share one complex row, the
    first as its real part and the second as its imaginary part: the
    filter's kernel is real, so one complex transform each way filters both,
    in place in a buffer each thread keeps, and no block allocates memory.
    The pairs do not depend on the blocks, so neither do the results."""

    def __init__(self, proj: np.ndarray, out: np.ndarray, geometry: Geometry, filter: str, cutoff: float,
                 non_finite: str, threads: int):
        self.proj, self.out, self.non_finite = proj, out, non_finite
        self.n_u = geometry.n_u
        self.size = fft_size(geometry.n_u)
        # Computed in double, applied in single precision; the response over
        # the whole complex spectrum is even: bin size - k is bin k.
        half = filter_response(geometry.n_u, geometry.pitch_u, filter, cutoff)
        whole = np.concatenate([half, half[1:(self.size + 1) // 2][::-1]])
        self.response = whole.astype(_FLOAT)[:, None, None]
        self.tan_gamma = np.tan(geometry.fan_angles())[:, None]
        self.kappa = geometry.row_slopes()[None, :]
        self.pitch_u = geometry.pitch_u
        self.threads = threads
        self.buffers = threading.local()

    def blocks(self) -> list[tuple[slice, slice]]:
        """(detector rows, views) of every block: as many rows as each
        thread's buffer takes, an even number of views from an even view on,
        whole view ranges of a band of detector rows where it can (the
        longest contiguous runs of the library's layout)."""
        _, n_v, n_views = self.proj.shape
        budget = min(_THREAD_BYTES, _WORKING_BYTES // self.threads)
        rows = max(2, budget // block_row_bytes(self.n_u))
        views = min(n_views, rows - rows % 2)
        band = max(1, rows // views)
        return [(slice(b0, min(b0 + band, n_v)), slice(t0, min(t0 + views, n_views)))
                for b0 in range(0, n_v, band) for t0 in range(0, n_views, views)]

    def weights(self, rows: slice) -> tuple[np.ndarray, np.ndarray]:
        """The weights before and after filtering of the detector rows
        ``rows``, as ``[n_u, rows, 1]``."""
        tan_gamma_sq, kappa_sq = self.tan_gamma ** 2, self.kappa[:, rows] ** 2
        before = 1.0 / np.sqrt(1.0 + tan_gamma_sq + kappa_sq)
        after = -self.pitch_u * (1.0 + kappa_sq / (1.0 + tan_gamma_sq))
        return before.astype(_FLOAT)[:, :, None], after.astype(_FLOAT)[:, :, None]

    def _buffer(self, band: int, pairs: int) -> np.ndarray:
        """This thread's complex rows for a block, ``[size, band, pairs]``."""
        buffer = getattr(self.buffers, "rows", None)
        if buffer is None or buffer.shape[1] < band or buffer.shape[2] < pairs:
            # A transform's samples a multiple of 4 KiB apart share a few
            # cache sets, and take twice as long: one spare pair avoids it.
            spare = int(band * pairs * np.dtype(_COMPLEX).itemsize % 4096 == 0)
            buffer = self.buffers.rows = np.empty((self.size, band, pairs + spare), dtype=_COMPLEX)
        return buffer[:, :band, :pairs]

    def prepare_block(self, samples: np.ndarray, rows: slice, target: np.ndarray) -> bool:
        """Weights, filters and weights again the samples of one block, the
        detector rows ``rows`` of a range of views, into ``target`` (of the
        samples' shape); True when every result is finite (a NaN or an
        infinity anywhere in a row spreads over the whole filtered row, and
        one sum finds it)."""
        band, count = samples.shape[1:]
        complex_rows = self._buffer(band, (count + 1) // 2)
        # The same memory as single floats: view t of the block at t, so
        # that views t and t + 1 (t even) are one complex number.
        as_floats = complex_rows.view(_FLOAT)
        before, after = self.weights(rows)
        complex_rows[self.n_u:] = 0
        np.multiply(samples, before, out=as_floats[:self.n_u, :, :count])
        as_floats[:self.n_u, :, count:] = 0
        scipy.fft.fft(complex_rows, axis=0, overwrite_x=True)
        complex_rows *= self.response
        scipy.fft.ifft(complex_rows, axis=0, overwrite_x=True)
        np.multiply(as_floats[:self.n_u, :, :count], after, out=target)
        return bool(np.isfinite(np.add.reduce(target, axis=None)))

    def __call__(self, rows: slice, views: slice) -> int:
        """Prepares one block; returns how many samples it replaced."""
        samples, target = self.proj[:, rows, views], self.out[:, rows, views]
        with np.errstate(all="ignore"):
            if self.prepare_block(samples, rows, target):
                return 0
            bad = ~np.isfinite(samples)
            replaced = int(np.count_nonzero(bad))
            if replaced:
                if self.non_finite == "refuse":
                    raise _NonFiniteFound
                samples = np.array(samples, dtype=np.float64)
                if self.non_finite == "zero":
                    samples[bad] = 0.0
                else:
                    fill_from_row_neighbours(samples, bad)
                if self.prepare_block(samples, rows, target):
                    return replaced
        raise overflow_error(samples, target, rows.start, views.start)


def overflow_error(samples: np.ndarray, target: np.ndarray, first_row: int, first_view: int) -> ValueError:
    """The error for prepared samples ``target`` (of ``samples``, the rows
    from ``first_row`` of the views from ``first_view``) that overflowed."""
    column, row, view = np.argwhere(~np.isfinite(target))[0]
    return ValueError(f"the prepared projections overflow single precision (beyond 3.4e38) at column "
                      f"{column}, row {row + first_row}, view {view + first_view}, where the samples "
                      f"of the row reach {np.abs(samples[:, row, view]).max():.3g}")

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
    precision and applied, with single-precision transforms, to blocks of
    rows on :func:`worker_threads` threads, each block in a buffer of at
    most 8 MiB that its thread keeps: at most 64 MiB beside the output.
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
    threads = worker_threads()
    work = _Filter(proj, out, geometry, filter, cutoff, non_finite, threads)
    blocks = work.blocks()
    report = Progress(f"Weighting and filtering ({describe_filter(filter, cutoff)})") if progress else None
    done = replaced = 0
    refused = False
    workers = min(threads, len(blocks))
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
