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
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable

import numpy as np
import scipy.fft

from .arrays import as_projections
from .geometry import Geometry
from .progress import Progress

FILTERS = ("ram-lak", "shepp-logan", "cosine", "hann")
# What prepare does with NaN and infinite samples: refuse the projections, or
# replace each by zero or by the mean of its nearest finite neighbours along
# the detector row.
NON_FINITE = ("refuse", "zero", "mean")

# Working memory of the filtering beyond its output: the one block of rows in
# flight, zero-padded, its spectrum and its filtered rows.
_WORKING_BYTES = 32 << 20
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


def _check_choice(name: str, value: str, choices: tuple[str, ...]) -> None:
    if value not in choices:
        raise ValueError(f"{name} = {value!r} must be one of {', '.join(choices)}")


def _check_filter(filter: str) -> None:
    _check_choice("filter", filter, FILTERS)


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


def filter_response(n_u: int, alpha: float, filter: str = "ram-lak") -> np.ndarray:
    """Real frequency response (rfft bins) of the windowed ramp kernel, for
    rows of ``n_u`` samples zero-padded to ``fft_size(n_u)``."""
    _check_filter(filter)
    size = fft_size(n_u)
    lags = ramp_kernel(n_u, alpha)
    padded = np.zeros(size)
    padded[:n_u] = lags
    padded[size - n_u + 1:] = lags[:0:-1]  # negative lags, wrapped around
    response = np.fft.rfft(padded).real
    # Frequency in cycles per sample, 0 .. 1/2.
    f = np.fft.rfftfreq(size)
    window = {
        "ram-lak": np.ones_like(f),
        "shepp-logan": np.sinc(f),
        "cosine": np.cos(np.pi * f),
        "hann": 0.5 * (1.0 + np.cos(2.0 * np.pi * f)),
    }[filter]
    return response * window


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


def block_row_bytes(n_u: int) -> int:
    """Working memory per row of a block: the row zero-padded to the FFT
    length, its spectrum and the filtered row."""
    size = fft_size(n_u)
    return 2 * size * np.dtype(_FLOAT).itemsize + (size // 2 + 1) * np.dtype(_COMPLEX).itemsize


class _NonFiniteFound(Exception):
    """A block met a non-finite sample, and the projections are refused."""


class _Filter:
    """The preparation of one set of projections, a block of rows (detector
    rows by views) at a time.  Each row is weighted and filtered on its own,
    along the first axis, where the columns are, in the memory layout it
    arrives in: nothing is transposed.  The transforms of a block run on
    all threads inside scipy's FFT; the weighting, the filter's response
    and the check of the result are split by columns (by frequencies) over
    ``pool``, whose threads allocate nothing, each step a pass at the speed
    of memory."""

    def __init__(self, proj: np.ndarray, out: np.ndarray, geometry: Geometry, filter: str, non_finite: str,
                 pool: ThreadPoolExecutor, threads: int):
        self.proj, self.out, self.non_finite = proj, out, non_finite
        self.pool, self.threads = pool, threads
        self.n_u = geometry.n_u
        self.size = fft_size(geometry.n_u)
        # Computed in double, applied in single precision.
        self.response = filter_response(geometry.n_u, geometry.pitch_u, filter).astype(_FLOAT)[:, None, None]
        self.tan_gamma = np.tan(geometry.fan_angles())[:, None]
        self.kappa = geometry.row_slopes()[None, :]
        self.pitch_u = geometry.pitch_u
        self.columns = self._split(self.n_u)
        self.padded: np.ndarray | None = None
        self.frequencies = self._split(self.size // 2 + 1)

    def _split(self, count: int) -> list[slice]:
        step = -(-count // self.threads)
        return [slice(start, min(start + step, count)) for start in range(0, count, step)]

    def blocks(self) -> list[tuple[slice, slice]]:
        """(detector rows, views) of every block, as many rows as the
        working memory allows: whole view ranges of a band of detector rows
        where it can, the longest contiguous runs of the library's layout."""
        _, n_v, n_views = self.proj.shape
        rows = max(1, _WORKING_BYTES // block_row_bytes(self.n_u))
        views = min(n_views, rows)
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

    def _in_parallel(self, step: Callable[[slice], Any], parts: list[slice]) -> list[Any]:
        def quietly(part: slice) -> Any:
            # Non-finite values are found by the check of each block, not
            # warned about (numpy's error state is per thread).
            with np.errstate(all="ignore"):
                return step(part)
        return list(self.pool.map(quietly, parts))

    def _prepare_block(self, samples: np.ndarray, rows: slice, views: slice) -> bool:
        """Weights, filters and weights again the samples of one block into
        the output; True when every result is finite (one sum per column
        range tells: a NaN or an infinity anywhere in a row spreads over
        the whole filtered row)."""
        shape = (self.size,) + samples.shape[1:]
        if self.padded is None or self.padded.shape[1] < shape[1] or self.padded.shape[2] < shape[2]:
            # One buffer for every block: its padding stays zero.
            self.padded = np.zeros(shape, dtype=_FLOAT)
        padded = self.padded[:, :shape[1], :shape[2]]
        before, after = self.weights(rows)
        self._in_parallel(lambda c: np.multiply(samples[c], before[c], out=padded[c]), self.columns)
        spectrum = scipy.fft.rfft(padded, axis=0, workers=self.threads)
        self._in_parallel(lambda f: np.multiply(spectrum[f], self.response[f], out=spectrum[f]), self.frequencies)
        filtered = scipy.fft.irfft(spectrum, n=self.size, axis=0, overwrite_x=True, workers=self.threads)
        del spectrum
        target = self.out[:, rows, views]
        sums = self._in_parallel(lambda c: np.add.reduce(
            np.multiply(filtered[c], after[c], out=target[c]), axis=None), self.columns)
        return bool(np.isfinite(sums).all())

    def __call__(self, rows: slice, views: slice) -> int:
        """Prepares one block; returns how many samples it replaced."""
        samples = self.proj[:, rows, views]
        with np.errstate(all="ignore"):
            if self._prepare_block(samples, rows, views):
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
                if self._prepare_block(samples, rows, views):
                    return replaced
            overflow = ~np.isfinite(self.out[:, rows, views])
        column, row, view = np.argwhere(overflow)[0]
        raise ValueError(f"the prepared projections overflow single precision (beyond 3.4e38) at column "
                         f"{column}, row {row + rows.start}, view {view + views.start}, where the samples "
                         f"of the row reach {np.abs(samples[:, row, view]).max():.3g}")

def prepare(proj: Any, geometry: Geometry, filter: str = "ram-lak", *, non_finite: str = "refuse",
            progress: bool = False) -> np.ndarray:
    """Weights and filters projections ``proj[n_u, n_v, n_views]`` (line
    integrals of the attenuation) for :func:`fdk_angle.backproject`.

    ``filter`` windows the ramp: ``"ram-lak"`` (none, sharpest),
    ``"shepp-logan"``, ``"cosine"`` or ``"hann"`` (smoothest).  Returns a new
    float32 array of the same shape, ready for the library; ``proj`` is not
    changed, nor copied whole: any real array in this order serves, a
    read-only memory map or a transposed view of a stack of images too.
    The weights and the filter's response are computed in double
    precision and applied, with single-precision transforms, to blocks of
    rows on :func:`worker_threads` threads; the block in flight takes at
    most 32 MiB beside the output.  Each row's result is the same whatever
    the blocks and the threads.

    NaN and infinite samples are refused by default (``ValueError`` giving
    their count and the first one's column, row and view);
    ``non_finite="zero"`` replaces each by 0, ``"mean"`` by the mean of its
    nearest finite neighbours along the detector row, and a
    :class:`ReplacedSamplesWarning` says how many.  Samples so large that
    the result overflows single precision are refused too.

    ``progress=True`` reports the percentage done and the time left on
    standard error.
    """
    proj = as_projections(proj, geometry)
    _check_filter(filter)
    _check_choice("non_finite", non_finite, NON_FINITE)
    out = np.empty(proj.shape, dtype=np.float32)
    if proj.size == 0:
        return out
    threads = worker_threads()
    report = Progress(f"Weighting and filtering ({filter})") if progress else None
    done = replaced = 0
    refused = False
    with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="fdk_angle-prepare") as pool:
        work = _Filter(proj, out, geometry, filter, non_finite, pool, threads)
        try:
            for rows, views in work.blocks():
                replaced += work(rows, views)
                done += (rows.stop - rows.start) * (views.stop - views.start)
                if report:
                    report(done, geometry.n_v * geometry.n_views)
        except _NonFiniteFound:
            refused = True
    if refused:
        raise NonFiniteSamplesError(*first_non_finite(proj))
    if replaced:
        how = "zero" if non_finite == "zero" else "the mean of their finite neighbours along the detector row"
        warnings.warn(f"{replaced} non-finite sample(s) replaced by {how}", ReplacedSamplesWarning, stacklevel=2)
    return out
