"""Ring suppression: the stripe each detector pixel adds to every view,
measured from the mean projection and taken out of the samples before they
are prepared.

A detector pixel whose gain is off (a flat field's noise, a pixel that
responds a few per cent high) adds the same offset to its line integral in
every view: a stripe down the sinogram, which backprojects into a ring
about the rotation axis through the pixel's fan angle.  The mean over all
views of each pixel's line integral, m[column, row], holds the object's
smooth mean projection plus these offsets; the object's part varies
smoothly from column to column, the offsets do not.  So the column-wise
high-pass c = m - median_w(m), the median of ``w`` neighbouring columns
along each row, is the stripe, and it is subtracted from every view (on
the scanner's own pixels, before any resampling, so that it stays one
pixel wide).  This is the smoothing-filter correction of M. Rivers,
"Tutorial introduction to X-ray computed microtomography data processing"
(1998), the idea of tomopy's ``remove_stripe_sf``.

What it does not remove: stripes that vary along the views (a pixel whose
gain drifts during the scan, or a non-linear pixel whose offset depends on
the attenuation in front of it) leave the part that differs from their
mean, and a stripe over only some of the views (a partial ring, an arc)
is spread as its mean over all views, so it is only partly taken out and
leaves a faint full ring where the arc was not.  Stripes wider than about
half the width are taken for the object and kept; a stripe weaker than
the mean projection's change from one column to the next (at an object's
edge, or across an object a few tens of columns wide) is not seen, as the
median of a slope is its middle sample.  Conversely, features of the mean
projection a few columns wide are taken for stripes and partly removed:
those of a thin shell centred on the axis (a skull, a tube's wall), whose
every view is alike there.

The mean is a first pass over the samples, a block at a time (memory: the
blocks in flight and one detector image in double precision); each pixel's
views are added in view order, so the correction does not depend on the
blocks, the threads or the band of rows it is measured over: a band of
rows is corrected as the whole detector's same rows are.
"""
from __future__ import annotations

from collections import deque
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Iterable, Iterator

import numpy as np

from .errors import ArgumentError

# Columns of the median: wider than a cluster of a few bad pixels, narrower
# than the object's features in the mean projection.
DEFAULT_WIDTH = 9
# Samples one block of the first pass reads at most.
_BLOCK_BYTES = 8 << 20
# Views per block where the samples are read by bands of rows.
_VIEWS_PER_BLOCK = 64

# Samples [column, row, view] of views and rows given as slices.
Reader = Callable[[slice, slice], np.ndarray]


def check_width(width: object, columns: int | None = None) -> int:
    """The median's width in columns: an odd whole number, at least 3 and,
    given the detector's ``columns``, at most as many."""
    if isinstance(width, (bool, np.bool_)) or not isinstance(width, (int, np.integer)) or width < 3 \
            or width % 2 == 0:
        raise ArgumentError(f"{{rings}} = {width!r}: the median's width must be an odd number of detector "
                            f"columns, 3 or more (default {DEFAULT_WIDTH})", "rings")
    if columns is not None and width > columns:
        raise ArgumentError(f"{{rings}} = {width!r}: the median's width must be at most the detector's "
                            f"{columns} columns", "rings")
    return int(width)


def describe(width: int) -> str:
    """The correction as progress lines name it."""
    return f"ring suppression (median of {width} columns)"


def measuring(views: int) -> str:
    """The progress line of the first pass."""
    return f"Measuring each detector pixel's stripe over {views} views"


def stripes(read: Reader, shape: tuple[int, int, int], width: int, *, threads: int = 1,
            whole_images: bool = False, band_by_band: bool = False,
            report: Callable[[int, int], None] | None = None) -> np.ndarray:
    """The stripe ``c[column, row]`` (float32) of samples ``[column, row,
    view]`` of ``shape``, read by ``read`` (see :data:`Reader`) on
    ``threads`` threads: the mean over the views of each pixel's finite
    samples less its median over ``width`` columns along its row.
    ``whole_images``: every read decodes whole images, so each block takes
    every row; ``band_by_band``: each band of rows is read over all views
    before the next.  ``report(done, total)`` hears of each block read."""
    from scipy.ndimage import median_filter

    mean = mean_projection(read, shape, _blocks(shape, whole_images, band_by_band), threads, report)
    # The median along the columns only, with the rows apart: each row's
    # correction is its own.
    return (mean - median_filter(mean, size=(1, width), mode="reflect")).T.astype(np.float32)


def mean_projection(read: Reader, shape: tuple[int, int, int], blocks: list[tuple[slice, slice]],
                    threads: int, report: Callable[[int, int], None] | None = None) -> np.ndarray:
    """The mean over the views of each pixel's finite samples, ``m[row,
    column]`` (0 where none is finite), from the samples of ``blocks``
    (rows, views), each band's views in order; ``report(done, total)``
    hears of each block added."""
    columns, rows, views = shape
    total = np.zeros((rows, columns))
    finite = np.full((rows, columns), views, dtype=np.int64)

    def images(block: tuple[slice, slice]) -> tuple[slice, np.ndarray, np.ndarray | None]:
        band, view_range = block
        # A copy, as [view, row, column]: a read may return a thread's
        # buffer, which its next read fills.
        stack = np.array(np.asarray(read(view_range, band)).transpose(2, 1, 0), dtype=np.float32, order="C")
        good = np.isfinite(stack)
        return band, stack, None if good.all() else good

    for done, (band, stack, good) in enumerate(_in_order(images, blocks, threads), 1):
        for view in range(stack.shape[0]):
            if good is None:
                np.add(total[band], stack[view], out=total[band])
            else:
                np.add(total[band], stack[view], out=total[band], where=good[view])
                finite[band] -= ~good[view]
        if report:
            report(done, len(blocks))
    return np.divide(total, finite, out=np.zeros_like(total), where=finite > 0)


def _blocks(shape: tuple[int, int, int], whole_images: bool, band_by_band: bool) -> list[tuple[slice, slice]]:
    """(rows, views) of the first pass's blocks, in the order they are read."""
    columns, rows, views = shape
    if whole_images:
        step = max(1, _BLOCK_BYTES // max(columns * rows * 4, 1))
        return [(slice(0, rows), slice(t0, min(t0 + step, views))) for t0 in range(0, views, step)]
    step = min(views, _VIEWS_PER_BLOCK)
    band = max(1, _BLOCK_BYTES // max(columns * step * 4, 1))
    blocks = [(slice(r0, min(r0 + band, rows)), slice(t0, min(t0 + step, views)))
              for t0 in range(0, views, step) for r0 in range(0, rows, band)]
    return sorted(blocks, key=lambda block: (block[0].start, block[1].start)) if band_by_band else blocks


def _in_order(function: Callable, items: Iterable, threads: int) -> Iterator:
    """``function`` of each item, in the items' order, computed on
    ``threads`` threads with at most twice as many in flight."""
    if threads <= 1:
        yield from map(function, items)
        return
    with ThreadPoolExecutor(threads, thread_name_prefix="fdk_angle-rings") as executor:
        pending: deque = deque()
        try:
            for item in items:
                pending.append(executor.submit(function, item))
                if len(pending) >= 2 * threads:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()
