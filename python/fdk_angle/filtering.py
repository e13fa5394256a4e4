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

from typing import Any

import numpy as np

from .errors import check_choice
from .geometry import Geometry
from .native.preparation import DONE, NON_FINITE_SAMPLES, BlockFilter

FILTERS = ("ram-lak", "shepp-logan", "cosine", "hann", "hamming")
# What prepare does with NaN and infinite samples: refuse the projections, or
# replace each by zero or by the mean of its nearest finite neighbours along
# the detector row.
NON_FINITE = ("refuse", "zero", "mean")


class NonFiniteSamplesError(ValueError):
    """Projections with NaN or infinite samples, refused."""

    def __init__(self, count: int, first: tuple[int, int, int]):
        self.count, self.first = count, first
        column, row, view = first
        super().__init__(f"{count} non-finite sample(s) (NaN or infinite) in the projections, the first at "
                         f"column {column}, row {row}, view {view}; to replace them, set non-finite to "
                         f"zero or mean")


class ReplacedSamplesWarning(UserWarning):
    """Non-finite samples were replaced, as asked."""


def check_filter(filter: str, cutoff: float = 1.0) -> None:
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
    check_filter(filter, cutoff)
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
    check_filter(filter, cutoff)
    size = fft_size(n_u)
    lags = ramp_kernel(n_u, alpha)
    padded = np.zeros(size)
    padded[:n_u] = lags
    padded[size - n_u + 1:] = lags[:0:-1]  # negative lags, wrapped around
    response = np.fft.rfft(padded).real
    return response * window(filter, np.fft.rfftfreq(size), cutoff)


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


def first_non_finite(proj: Any, by_views: bool = False) -> tuple[int, tuple[int, int, int] | None]:
    """How many samples of ``proj[column, row, view]`` (any array that
    slices) are NaN or infinite, and the first of them in index order
    (column, row, view); read about 16 MiB at a time, a few columns each
    time, or a few views (``by_views``: for samples stored as images, which
    a few columns would read a sample at a time)."""
    columns, rows, views = proj.shape
    count, first = 0, None
    along = views if by_views else columns
    step = max(1, (16 << 20) // max(4 * columns * rows * views // max(along, 1), 1))
    for start in range(0, along, step):
        part = proj[:, :, start:start + step] if by_views else proj[start:start + step]
        bad = ~np.isfinite(part)
        found = int(np.count_nonzero(bad))
        if found:
            column, row, view = (int(index) for index in np.argwhere(bad)[0])
            at = (column, row, view + start) if by_views else (column + start, row, view)
            first = at if first is None else min(first, at)
        count += found
    return count, first


def block_row_bytes(n_u: int) -> int:
    """Working memory per row of a block: a row zero-padded to the FFT
    length, in single precision."""
    return fft_size(n_u) * np.dtype(np.float32).itemsize


class NonFiniteFound(Exception):
    """A block met a non-finite sample, and the samples are refused: the
    caller names the first of the whole scan (:class:`NonFiniteSamplesError`)."""


def replaced_non_finite(samples: np.ndarray, non_finite: str) -> tuple[np.ndarray, int]:
    """``samples`` (float32) with their NaN and infinite samples replaced as
    ``non_finite`` says, and how many; raises :class:`NonFiniteFound` when
    there are some and they are refused."""
    bad = ~np.isfinite(samples)
    count = int(np.count_nonzero(bad))
    if not count:
        return samples, 0
    if non_finite == "refuse":
        raise NonFiniteFound
    # The mean of two float32 neighbours, rounded once.
    repaired = np.array(samples, dtype=np.float64)
    if non_finite == "zero":
        repaired[bad] = 0.0
    else:
        fill_from_row_neighbours(repaired, bad)
    return repaired.astype(np.float32), count


class BlockEngine:
    """The preparation of one block of samples (a band of detector rows by a
    range of views) by the native call (:mod:`.native.preparation`):
    resampled (for a scan), weighted by redundancy and by the cosine,
    filtered, weighted again and written in its place in the library's
    array; non-finite samples refused or replaced as ``non_finite`` says.
    Blocks may be prepared on several threads at once.

    Each row is filtered along the columns.  Two rows, views t and t + 1 of
    one detector row (t even from the block's first view), share one
    complex row, the first as its real part and the second as its
    imaginary part: the filter's kernel is real, so one complex transform
    each way filters both.  Blocks start at even views, so the pairs, and
    with them the results, do not depend on the blocks."""

    def __init__(self, geometry: Geometry, filter: str, cutoff: float, non_finite: str):
        check_choice("non_finite", non_finite, NON_FINITE)
        self.non_finite = non_finite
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

    def prepare_block(self, samples: np.ndarray, first_row: int, first_view: int, target: np.ndarray,
                      **taps: Any) -> int:
        """Prepares ``samples[column, row, view]`` into ``target`` (their
        place in the library's array: its rows from ``first_row``, views
        from ``first_view``), resampled by ``taps`` (see
        :meth:`BlockFilter.run`); returns how many non-finite samples were
        replaced (:class:`NonFiniteFound` when they are refused)."""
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


def overflow_error(samples: np.ndarray, target: np.ndarray, first_row: int, first_view: int) -> ValueError:
    """The error for prepared samples ``target`` (of ``samples``, the rows
    from ``first_row`` of the views from ``first_view``) that overflowed;
    samples resampled onto the target are named by their largest."""
    column, row, view = np.argwhere(~np.isfinite(target))[0]
    near = ("of the row", samples[:, row, view]) if samples.shape == target.shape else ("read", samples)
    return ValueError(f"the prepared projections overflow single precision (beyond 3.4e38) at column "
                      f"{column}, row {row + first_row}, view {view + first_view}, where the samples "
                      f"{near[0]} reach {np.abs(near[1]).max():.3g}")
