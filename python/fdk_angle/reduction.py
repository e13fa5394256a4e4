"""A scan reduced for a quick look: a range of its views, and its detector
binned N x N.

The views kept are ``range(first, last, step)`` of the scan's (``last``
excluded): a short scan cut from a full one, or every step-th view.  The
reduced scan's first view is the first kept, and its angle between views
``step`` times the scan's; it is weighted as any scan of that many views
(Parker's weights where it covers less than a turn).

Binning averages the samples over N x N pixels as they are read.  The
columns and rows that do not fill a bin are dropped evenly from both sides
(the odd one from the end), so that the binned detector keeps the scan's
centre within half a pixel; ``detector_offset`` is restated in binned
pixels for the same physical position.  Raw counts are binned as the line
integrals they become, after their logarithm.

The samples are never copied: :class:`ReducedSamples` reads the scan's
samples a selection at a time, as any other source of samples.
"""
from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from .errors import ArgumentError
from .formats.counts import contiguous_runs
from .formats.slicing import three_slices
from .scan import FULL_TURN_DEGREES, Scan


@dataclass(frozen=True)
class Reduction:
    """The scan's views kept (``views``, a range of its view numbers) and
    its detector's bins: ``binning`` pixels a side, starting at the
    ``first`` column and row.  ``given``: the options it was asked for
    with, as messages name them."""

    views: range
    binning: int
    first: tuple[int, int]
    given: tuple[str, ...] = ()

    @classmethod
    def of(cls, scan: Scan, views: slice | None = None, binning: int | None = None) -> "Reduction":
        """The reduction of ``scan`` to ``views`` (a slice of its view
        numbers, None: all) binned by ``binning`` (None: 1); refused, naming
        the option, where the scan has no such views or pixels."""
        kept = range(scan.n_views) if views is None else _view_range(views, scan.n_views)
        given = tuple(name for name, value in (("views", views), ("bin", binning)) if value is not None)
        binning = 1 if binning is None else binning
        if isinstance(binning, bool) or not isinstance(binning, (int, np.integer)) or binning < 1:
            raise ArgumentError(f"{{bin}} {binning!r}: must be a whole number of pixels, 1 or more", "bin")
        if binning > min(scan.detector_shape):
            raise ArgumentError(f"{{bin}} {binning}: larger than the detector, {scan.detector_shape[0]} x "
                                f"{scan.detector_shape[1]} pixels (columns x rows)", "bin")
        return cls(kept, int(binning), tuple((n % binning) // 2 for n in scan.detector_shape), given)

    def scan(self, scan: Scan) -> Scan:
        """``scan`` as the reduced samples describe it."""
        n = self.binning
        shape = tuple(size // n for size in scan.detector_shape)
        # The central ray's position in binned pixels: the binned detector's
        # centre stands (dropped at the end - dropped at the start) / 2 of
        # the scan's pixels from the scan's.
        offset = tuple((offset + (size - n * binned) / 2 - first) / n for offset, size, binned, first
                       in zip(scan.detector_offset, scan.detector_shape, shape, self.first))
        views = self.views
        fields = dict(n_views=len(views), angular_range=len(views) * views.step * scan.step,
                      start_angle=math.fmod(scan.start_angle + scan.rotation * views.start * scan.step,
                                            FULL_TURN_DEGREES),
                      detector_shape=shape, pixel_size=tuple(size * n for size in scan.pixel_size),
                      detector_offset=offset)
        shown = {"views": f"{views.start}:{views.stop}:{views.step}", "bin": str(n)}
        options = ", ".join(f"{{{name}}} {shown[name]}" for name in self.given)
        try:
            return dataclasses.replace(scan, **fields)
        except ArgumentError as error:
            raise ArgumentError(f"{options}: {error.template}", *self.given, *error.names) from None
        except ValueError as error:
            raise ArgumentError(f"{options}: {error}", *self.given) from None

    def samples(self, samples: Any) -> Any:
        """``samples[column, row, view]`` of the scan, reduced as they are
        read (the samples themselves where nothing is reduced)."""
        whole = self.binning == 1 and self.views == range(samples.shape[2])
        return samples if whole else ReducedSamples(samples, self)


def _view_range(views: slice, n_views: int) -> range:
    """The views of ``views`` (Python's slice, ``stop`` excluded), once
    they are some of the scan's ``n_views``."""
    first, last, step = (0 if views.start is None else views.start, n_views if views.stop is None else views.stop,
                         1 if views.step is None else views.step)
    shown = f"{first}:{last}:{step}"
    if not all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in (first, last, step)):
        raise ArgumentError(f"{{views}} {views!r}: FIRST, LAST and STEP must be whole numbers", "views")
    if step < 1:
        raise ArgumentError(f"{{views}} {shown}: STEP must be 1 or more", "views")
    if not 0 <= first < last <= n_views:
        raise ArgumentError(f"{{views}} {shown}: must be a range of views within the scan's 0:{n_views} "
                            f"(FIRST below LAST, LAST excluded)", "views")
    return range(first, last, step)


class ReducedSamples:
    """A scan's samples ``proj[column, row, view]`` (any array that slices)
    seen through a :class:`Reduction`: a selection of the reduced samples
    reads the scan's views it stands for, a contiguous run at a time, and
    averages their bins in double precision, rounded to float32 once."""

    def __init__(self, samples: Any, reduction: Reduction):
        self.samples, self.reduction = samples, reduction
        n = reduction.binning
        columns, rows, _ = samples.shape
        self.shape = (columns // n, rows // n, len(reduction.views))
        self.dtype = np.dtype(samples.dtype) if n == 1 else np.dtype(np.float32)
        # How the samples are best read, which the pipeline asks: whole
        # images where a read decodes them whole, a band of rows over all
        # views where a chunk holds them all.
        self.decodes_whole_images = getattr(samples, "decodes_whole_images", False)
        self.reads_all_views = getattr(samples, "reads_all_views", False)

    def __getitem__(self, selection: Any) -> np.ndarray:
        columns, rows, views = [range(*part.indices(size))
                                for part, size in zip(three_slices(selection), self.shape)]
        if not (columns and rows and views):
            return np.empty((len(columns), len(rows), len(views)), self.dtype)
        # The bins of the span of columns and rows asked, then those asked.
        spans = [range(min(part), max(part) + 1) for part in (columns, rows)]
        binned = self._binned(*spans, [self.reduction.views[view] for view in views])
        if columns.step == rows.step == 1:
            return binned
        return binned[np.asarray(columns) - spans[0].start][:, np.asarray(rows) - spans[1].start]

    def _binned(self, columns: range, rows: range, views: list[int]) -> np.ndarray:
        """Bins ``columns`` by ``rows`` of ``views`` (the scan's view
        numbers), read a run of consecutive views at a time."""
        n, (column0, row0) = self.reduction.binning, self.reduction.first
        cut = (slice(column0 + columns.start * n, column0 + columns.stop * n),
               slice(row0 + rows.start * n, row0 + rows.stop * n))
        parts = [np.asarray(self.samples[(*cut, slice(start, stop))]) for start, stop in contiguous_runs(views)]
        read = parts[0] if len(parts) == 1 else np.concatenate(parts, axis=2)
        if n == 1:
            return read
        bins = read.reshape(len(columns), n, len(rows), n, len(views)).astype(np.float64)
        return bins.mean(axis=(1, 3)).astype(np.float32)

    def report_read(self, state: bool = True) -> None:
        """Has the scan's samples state what became of what was read (raw
        counts clipped), where they do, or with ``state`` false forget it."""
        report = getattr(self.samples, "report_read", None)
        if report is not None:
            report(state)
