"""Projection files, read a band of detector rows at a time.

Two element orders are understood:

- ``"detector"``: the library's order, column-major stack ``[n_u][n_v][n_views]``
  (the view index fastest);
- ``"views"``: a stack of projection images ``[n_views][n_v][n_u]`` (the
  column index fastest), as most scanners and tools write them.

The detector row is the second axis in both orders, so a band of rows is the
same slice of either.
"""
from __future__ import annotations

import collections
import threading
from concurrent.futures import Future
from pathlib import Path
from typing import Any, Callable, NamedTuple

import numpy as np

from ..orders import check_order, in_order
from ..geometry import Geometry
from ..line_integrals import check_not_counts
from .mapped import FileStack
from .slicing import three_slices

LAYOUTS = ("detector", "views")
# Bands of chunk rows a lazily read Zarr array keeps decoded: enough for
# the pipeline's threads, which read blocks of one band of rows (two chunk
# rows where it straddles them) at a time.
KEPT_BANDS = 4


class StackShape(NamedTuple):
    """The size of a stack of projections that no library record describes
    (those of a scan's own detector), as the readers take it in place of
    one; and, where known, the angle of its first view and the signed angle
    from view to view [degrees], which a file's recorded angles must
    follow."""

    n_u: int
    n_v: int
    n_views: int
    first_angle: float | None = None
    view_step: float | None = None

    @property
    def proj_shape(self) -> tuple[int, int, int]:
        return (self.n_u, self.n_v, self.n_views)


def stated_detector(geometry: Geometry | StackShape) -> str:
    """The detector's size as the author of ``geometry`` wrote it, for
    messages: a Scan's ``detector_shape`` (columns, rows), or the record's
    ``n_u`` and ``n_v``."""
    if isinstance(geometry, StackShape):
        return f"the Scan's detector_shape is ({geometry.n_u}, {geometry.n_v}) (columns, rows)"
    return f"the geometry's n_u, n_v are {geometry.n_u}, {geometry.n_v}"


def detector_fix(geometry: Geometry | StackShape, columns: int, rows: int) -> str:
    """What to set in ``geometry`` for a detector of ``columns`` by
    ``rows`` pixels, in its author's names."""
    if isinstance(geometry, StackShape):
        return f"set detector_shape to ({columns}, {rows})"
    return f"set n_u to {columns} and n_v to {rows}"


def stated_views(geometry: Geometry | StackShape) -> str:
    return f"the {'Scan' if isinstance(geometry, StackShape) else 'geometry'}'s n_views is {geometry.n_views}"


def views_fix(geometry: Geometry | StackShape, views: int) -> str:
    """What to set in ``geometry`` for a file of ``views`` projections. A
    Scan's angular_range stays as written when only n_views changes, which
    would spread fewer views (a part of the turn, most likely) over the
    whole range: both fields are named."""
    fix = f"set n_views to {views}"
    if isinstance(geometry, StackShape) and geometry.view_step is not None and views < geometry.n_views:
        step = abs(geometry.view_step)
        fix += f", and angular_range to {views * step:g} if the views are still {step:g}° apart"
    return fix


def check_layout(layout: str) -> None:
    if layout not in LAYOUTS:
        raise ValueError(f"layout = {layout!r} must be one of {', '.join(LAYOUTS)}")


def file_shape(geometry: Geometry, layout: str) -> tuple[int, int, int]:
    """Shape of the stored array for ``layout``."""
    check_layout(layout)
    return geometry.proj_shape if layout == "detector" else geometry.proj_shape[::-1]


def in_detector_order(data: np.ndarray, layout: str) -> np.ndarray:
    """``data`` stored in ``layout`` order, seen as [n_u][n_v][n_views]
    (and the other way round: the reordering is its own inverse)."""
    check_layout(layout)
    return data if layout == "detector" else data.transpose(2, 1, 0)


class ProjectionSource:
    """Projections stored in a file as ``data`` (an array in file order that
    slices: a memory map or a Zarr array), chunked by ``rows_per_chunk``
    detector rows.  A memory map's file is read through one descriptor,
    opened here (see :class:`.mapped.FileStack`): what becomes of its name
    or its length while it is read is never read as projections."""

    def __init__(self, path: Path, data: Any, geometry: Geometry, layout: str, rows_per_chunk: int = 1):
        expected = file_shape(geometry, layout)
        if tuple(data.shape) != expected:
            raise ValueError(f"{path}: array shape {tuple(data.shape)} must be {expected} for layout {layout!r}: "
                             f"{stated_detector(geometry)} and {stated_views(geometry)}")
        if np.dtype(data.dtype).kind not in "fiu":
            raise ValueError(f"{path}: array dtype {data.dtype} must be real")
        check_not_counts(str(path), data.dtype)
        self.path, self.data, self.layout = path, data, layout
        # What the samples are read from, in which order.
        self.stored, self.stored_layout = _read_from(path, data, layout)
        self.rows_per_chunk = rows_per_chunk
        self.bytes_read = 0

    def array(self, progress: Callable[[int, int], None] | None = None, order: str = "library") -> np.ndarray:
        """All projections as ``proj[n_u, n_v, n_views]`` (``order="numpy"``:
        ``proj[n_views, n_v, n_u]``, the same array with reversed axes): the
        memory map itself seen in that order where there is one (nothing is
        read until used), else :meth:`read`."""
        check_order(order)
        if isinstance(self.data, np.ndarray):
            self.bytes_read = self.total_bytes
            return in_order(in_detector_order(self.data, self.layout), order)
        return in_order(self.read(progress), order)

    def read(self, progress: Callable[[int, int], None] | None = None) -> np.ndarray:
        """All projections as float32 ``proj[n_u, n_v, n_views]``: read
        into one array a band of chunks at a time, calling ``progress(rows
        read, rows)`` after each band (data in memory, or a map whose file
        is not known, as they are)."""
        if isinstance(self.stored, np.ndarray):
            self.bytes_read = self.total_bytes
            return np.asarray(in_detector_order(self.stored, self.stored_layout), dtype=np.float32)
        n_v = self.data.shape[1]
        shape = tuple(self.stored.shape)
        proj = np.empty(shape if self.stored_layout == "detector" else shape[::-1], dtype=np.float32)
        # Bands of whole chunks, about 16 MiB each.
        band = max(1, (16 << 20) // max(shape[0] * shape[2] * self.rows_per_chunk * 4, 1))
        band *= self.rows_per_chunk
        for b0 in range(0, n_v, band):
            b1 = min(b0 + band, n_v)
            proj[:, b0:b1, :] = self.rows(b0, b1)
            if progress:
                progress(b1, n_v)
        return proj

    def rows(self, b0: int, b1: int) -> np.ndarray:
        """Rows ``[b0, b1)`` as float32 ``[n_u, b1 - b0, n_views]``."""
        rows = in_detector_order(np.asarray(self.stored[:, b0:b1, :]), self.stored_layout)
        first = b0 // self.rows_per_chunk * self.rows_per_chunk
        last = -(-b1 // self.rows_per_chunk) * self.rows_per_chunk
        touched = min(last, self.data.shape[1]) - first if b1 > b0 else 0
        self.bytes_read += touched * self.data.shape[0] * self.data.shape[2] * self.itemsize
        return np.ascontiguousarray(rows, dtype=np.float32)

    def samples(self) -> Any:
        """The projections as ``proj[n_u, n_v, n_views]`` that slices
        lazily, reading only the rows and views asked: the file's stack or
        the Zarr array seen in that order (a memory map whose file is not
        known: the map itself)."""
        if isinstance(self.stored, np.ndarray):
            return in_detector_order(self.stored, self.stored_layout)
        if isinstance(self.stored, FileStack):
            return InDetectorOrder(self.stored, self.stored_layout)
        return _ChunkedInDetectorOrder(self.stored, self.stored_layout)

    @property
    def itemsize(self) -> int:
        return np.dtype(self.data.dtype).itemsize

    @property
    def total_bytes(self) -> int:
        return int(np.prod(self.data.shape)) * self.itemsize


def _read_from(path: Path, data: Any, layout: str) -> tuple[Any, str]:
    """What ``data`` (stored in ``layout`` order) is read from, and in
    which order: a memory map's file stack, its order reversed where the
    map is of a file in Fortran order; else ``data`` itself."""
    if not isinstance(data, np.memmap):
        return data, layout
    if data.flags.c_contiguous:
        stack = FileStack.of(data, path)
    else:
        stack, layout = FileStack.of(data.T, path), LAYOUTS[1 - LAYOUTS.index(layout)]
    return (data, layout) if stack is None else (stack, layout)


def sliced_through_file(array: Any) -> Any:
    """``array[column, row, view]`` sliced through its file, where it is a
    read-only memory map of one (a stack of images in view order, or an
    array in its own order): a file cut short is then an error naming it,
    where reading through the map would kill the process (SIGBUS); else
    ``array`` itself."""
    stored, layout = _read_from(None, array, "detector")
    return InDetectorOrder(stored, layout) if isinstance(stored, FileStack) else array


class InDetectorOrder:
    """An array stored in ``layout`` order that slices lazily, seen as
    ``[n_u][n_v][n_views]``.  ``view_images``: the stack of images
    ``[view][row][column]`` a file stores in view order, which the pipeline
    reads straight into its own buffers."""

    def __init__(self, data: Any, layout: str):
        self.data, self.layout, self.dtype = data, layout, np.dtype(data.dtype)
        self.shape = tuple(data.shape) if layout == "detector" else tuple(data.shape)[::-1]
        self.view_images = data if layout == "views" and isinstance(data, FileStack) else None
        # Every view of a sample is read in one run.
        self.views_contiguous = layout == "detector"

    def __getitem__(self, selection: Any) -> np.ndarray:
        return self._read(three_slices(selection))

    def _read(self, selection: tuple[slice, slice, slice]) -> np.ndarray:
        stored = selection if self.layout == "detector" else selection[::-1]
        return in_detector_order(np.asarray(self.data[stored]), self.layout)


class _ChunkedInDetectorOrder(InDetectorOrder):
    """A Zarr array (``chunks`` its chunk shape) seen in detector order.
    Where a chunk holds every view of its rows (as a file chunked by
    detector rows is), a selection reads the chunks of its rows whole,
    once: they are kept while selections of their rows come
    (``reads_all_views``, which the pipeline answers by reading a band of
    rows over all views before the next band), at most :data:`KEPT_BANDS`
    at a time."""

    def __init__(self, data: Any, layout: str):
        super().__init__(data, layout)
        chunks = tuple(data.chunks) if layout == "detector" else tuple(data.chunks)[::-1]
        self.rows_per_chunk = chunks[1]
        self.reads_all_views = chunks[2] >= self.shape[2]
        self._lock = threading.Lock()
        self._bands: collections.OrderedDict[int, Future] = collections.OrderedDict()

    def __getitem__(self, selection: Any) -> np.ndarray:
        columns, rows, views = three_slices(selection)
        if not self.reads_all_views:
            return self._read((columns, rows, views))
        first, last, step = rows.indices(self.shape[1])
        if step != 1 or last <= first:
            return self._read((columns, rows, views))
        chunk_rows = self.rows_per_chunk
        bands = [self._band(k) for k in range(first // chunk_rows, (last - 1) // chunk_rows + 1)]
        rows_read = bands[0] if len(bands) == 1 else np.concatenate(bands, axis=1)
        start = first // chunk_rows * chunk_rows
        return rows_read[columns, first - start:last - start, views]

    def _band(self, index: int) -> np.ndarray:
        """The rows of chunk row ``index``, every view, decoded once while
        kept (a thread that asks for rows being decoded waits for them)."""
        with self._lock:
            band = self._bands.get(index)
            mine = band is None
            if mine:
                band = self._bands[index] = Future()
                while len(self._bands) > KEPT_BANDS:
                    self._bands.popitem(last=False)
            else:
                self._bands.move_to_end(index)
        if mine:
            rows = slice(index * self.rows_per_chunk, (index + 1) * self.rows_per_chunk)
            try:
                band.set_result(self._read((slice(None), rows, slice(None))))
            except BaseException as error:
                with self._lock:
                    self._bands.pop(index, None)
                band.set_exception(error)
        return band.result()
