"""From a scan's samples to a volume, in one pass over the samples.

The samples are read a block at a time (a range of views by a band of the
library's detector rows), and each block is checked for non-finite samples,
resampled onto the library's detector, weighted for redundancy and filtered
on its own thread, straight into the array the library reads: there is no
intermediate copy of the whole scan.  A short scan's missing views are the
zeros that array starts with.  Then the library backprojects, and the
voxels the scan does not see are masked as the scan asks.

Every block is computed exactly as the whole scan would be: the views are
filtered in the same pairs (view blocks start at even views), and each
sample's weights and interpolation depend on its own position alone.  So
the result depends on neither the blocks nor the threads, and a band of
rows prepared for one slab of the volume (:mod:`.slabs`) is bit for bit
that band of the whole scan's.
"""
from __future__ import annotations

import contextlib
import math
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterator

import numpy as np

from . import checks, orders, slabs
from .backprojection import backproject, call_with_progress
from .checks import checked_geometry
from .detectors import Interpolation
from .errors import check_choice
from .formats.mapped import FileStack
from .filtering import (NON_FINITE, NonFiniteSamplesError, _Filter, _NonFiniteFound, _warn_replaced,
                        block_row_bytes, describe_filter, first_non_finite, prepare, worker_threads)
from .geometry import Geometry
from .progress import Progress
from .scan import Scan, field_of_view, redundancy_weights

# Views per block (even, so that the filter's pairs of views are the whole
# scan's), and the filter's working memory per block at most: with 8
# threads about 20 MB of samples are in flight, and the library's array is
# written in runs of 256 bytes.
VIEWS_PER_BLOCK = 64
_BLOCK_BYTES = 8 << 20
# Views of images decoded whole that are read into one buffer and then
# prepared together: the native preparation filters 32 views at once, and
# fewer leave its transforms' batches partly empty.
WHOLE_IMAGE_VIEWS = 32
_CACHE_LINE = 64  # bytes; the library's array starts on one (see library_array)
DETECTOR_NAMES = {"flat": "flat-panel", "cylindrical": "cylindrical", "equal-angle": "equal-angle"}
# A thread's working arrays by name and shape (see _Scratch).
Scratch = Callable[..., np.ndarray]


class ScanSamples:
    """A scan's samples ``proj[column, row, view]``, read a block at a time.

    A stack of projection images in a file (in view order, as RTK's and
    most scanners' files are), or a memory map of one, is read with
    ``pread`` through one descriptor instead of through a map, so that the
    file's pages do not stay in the process's memory once a block is
    prepared; any other array is sliced."""

    def __init__(self, proj: Any):
        self.proj = proj
        self.shape = tuple(proj.shape)
        self._file = FileStack.of(proj.transpose(2, 1, 0)) if isinstance(proj, np.memmap) else \
            getattr(proj, "view_images", None)
        self.whole_images = getattr(proj, "decodes_whole_images", False)
        self.band_by_band = getattr(proj, "reads_all_views", False)
        self.itemsize = np.dtype(proj.dtype).itemsize
        self.total_bytes = math.prod(self.shape) * self.itemsize
        self.bytes_read = 0
        self._counting = threading.Lock()

    def read(self, views: slice, rows: slice, scratch: Scratch) -> np.ndarray:
        """Samples ``[columns, rows, views]`` as float32 (the thread's own
        array, or a view of the caller's data)."""
        with self._counting:
            self.bytes_read += (views.stop - views.start) * (rows.stop - rows.start) * self.shape[0] * self.itemsize
        if self._file is None:
            return np.asarray(self.proj[:, rows, views], dtype=np.float32)
        shape = (views.stop - views.start, rows.stop - rows.start, self.shape[0])
        stack = self._file.read(views.start, rows, scratch("read", shape, self._file.dtype))
        if stack.dtype != np.float32:
            samples = scratch("samples", shape)
            np.copyto(samples, stack, casting="unsafe")
            stack = samples
        return stack.transpose(2, 1, 0)

    def report_read(self) -> None:
        """Has samples that state what became of what was read (raw counts
        clipped to the smallest transmission) state it."""
        report = getattr(self.proj, "report_read", None)
        if report is not None:
            report()


class _Scratch(threading.local):
    """A thread's working arrays, kept from block to block: fresh memory
    costs a page fault per page, and the threads would wait on each
    other's."""

    def __init__(self) -> None:
        self.buffers: dict[str, np.ndarray] = {}

    def __call__(self, name: str, shape: tuple[int, ...], dtype=np.float32) -> np.ndarray:
        nbytes = math.prod(shape) * np.dtype(dtype).itemsize
        buffer = self.buffers.get(name)
        if buffer is None or buffer.size < nbytes:
            buffer = self.buffers[name] = np.empty(nbytes, dtype=np.uint8)
        return buffer[:nbytes].view(dtype).reshape(shape)


class ScanPreparation:
    """A scan mapped onto the library's detector and full turn: what each
    block of samples becomes before the library reads it."""

    def __init__(self, scan: Scan, filter: str = "ram-lak", non_finite: str = "refuse", cutoff: float = 1.0):
        check_choice("non_finite", non_finite, NON_FINITE)
        self.scan, self.non_finite, self.filter, self.cutoff = scan, non_finite, filter, cutoff
        self.geometry = geometry = checked_geometry(scan.geometry())
        self.views = scan.turn().views
        detector = scan.detector_model()
        heights = (np.arange(geometry.n_v) - geometry.centre_v) * geometry.pitch_v
        fan_angles = geometry.fan_angles()
        columns, rows = scan.detector_shape
        self.columns = Interpolation.at(detector.column_at(fan_angles), columns)
        # [n_u, n_v], or [1, n_v] where every column has the same rows (a
        # flat panel's): the native call broadcasts them.
        self.rows = Interpolation.at(detector.row_at(fan_angles[:, None], heights[None, :]), rows)
        _, step, views = scan.turn()
        self.angles = None if step == scan.step else \
            Interpolation.at(np.arange(views) * step / scan.step, scan.n_views, "linear")
        redundancy = redundancy_weights(scan, geometry)
        self.redundancy = None if redundancy is None else redundancy.astype(np.float32)
        self.scratch = _Scratch()
        self.filtering = _Filter(None, None, geometry, filter, cutoff, non_finite, 1)
        # Library rows per block: the filter's buffer of a block within
        # _BLOCK_BYTES.
        self.rows_per_block = max(1, _BLOCK_BYTES // (block_row_bytes(geometry.n_u) * VIEWS_PER_BLOCK))

    def describe(self) -> str:
        """What the preparation does, for the progress line."""
        scan, geometry = self.scan, self.geometry
        columns, rows = scan.detector_shape
        steps = []
        if self.angles is not None:
            steps.append(f"interpolated onto steps of {scan.turn().step:.4g} degrees "
                         f"({scan.turn().views_per_turn} a turn)")
        detector = DETECTOR_NAMES[scan.detector]
        if self.columns.between_samples:
            steps.append(f"resampling {columns} x {rows} {detector} columns onto {geometry.n_u} fan angles")
        if self.rows.between_samples:
            steps.append(f"resampling {columns} x {rows} {detector} rows onto {geometry.n_v} heights")
        weighting = scan.weighting()
        if weighting == "parker":
            steps.append(f"Parker weights over {(self.views - 1) * scan.turn().step:.4g} degrees")
        elif weighting == "displaced":
            steps.append("displaced-detector weights")
        steps.append(f"{describe_filter(self.filter, self.cutoff)} filter")
        return f"Preparing {scan.n_views} views: " + ", ".join(steps)

    def blocks(self, b0: int, b1: int, whole_images: bool = False,
               band_by_band: bool = False) -> list[tuple[int, int, int, int]]:
        """(first row, end row, first view, end view) of the blocks of the
        library's rows ``[b0, b1)`` over the scan's views, in the order they
        are read.  ``whole_images``: the samples are decoded a whole image at
        a time whatever rows are read (compressed TIFF pages, one file a
        view, chunked HDF5), so each block takes every row of
        :data:`WHOLE_IMAGE_VIEWS` views, and every image is decoded once
        instead of once a band of rows (see :meth:`run`).
        ``band_by_band``: they are decoded a band of rows of every view at a
        time (a Zarr array chunked by rows), so each band of rows is read
        over all views before the next, while its chunks are kept."""
        if whole_images:
            return [(b0, b1, t0, min(t0 + WHOLE_IMAGE_VIEWS, self.views))
                    for t0 in range(0, self.views, WHOLE_IMAGE_VIEWS)]
        blocks = [(r0, min(r0 + self.rows_per_block, b1), t0, min(t0 + VIEWS_PER_BLOCK, self.views))
                  for t0 in range(0, self.views, VIEWS_PER_BLOCK)
                  for r0 in range(b0, b1, self.rows_per_block)]
        return sorted(blocks) if band_by_band else blocks

    def prepare_block(self, samples: ScanSamples, r0: int, r1: int, t0: int, t1: int, target: np.ndarray) -> int:
        """Prepares the library's rows ``[r0, r1)`` of views ``[t0, t1)``
        into ``target`` (their place in the library's array); returns how
        many non-finite samples were replaced (along the detector's rows,
        before resampling, so that one bad pixel does not spread)."""
        (d0, d1), (s0, s1) = self.rows.needs(r0, r1), self.views_needed(t0, t1)
        read = samples.read(slice(s0, s1), slice(d0, d1), self.scratch)
        return self._prepare_read(read, r0, r1, t0, t1, d0, s0, target)

    def views_needed(self, t0: int, t1: int) -> tuple[int, int]:
        """The scan's views ``[first, end)`` that views ``[t0, t1)`` of the
        turn are interpolated from."""
        return self.angles.needs(t0, t1) if self.angles is not None else (t0, t1)

    def _prepare_read(self, read: np.ndarray, r0: int, r1: int, t0: int, t1: int, d0: int, s0: int,
                      target: np.ndarray) -> int:
        """:meth:`prepare_block` of samples ``read[column, row, view]`` from
        the scan's row ``d0`` and view ``s0`` on."""
        return self.filtering.prepare_block(
            read, r0, t0, target, views=None if self.angles is None else self.angles.part(t0, t1, s0),
            columns=self.columns, rows=self.rows.part(r0, r1, d0),
            redundancy=None if self.redundancy is None else self.redundancy[:, t0:t1])

    def _prepare_images(self, samples: ScanSamples, block: tuple[int, int, int, int], out: np.ndarray, b0: int,
                        images: np.ndarray, on_threads: Callable) -> Iterator[int]:
        """A block of whole images: read two views at a time on the threads
        into ``images`` (memory that the blocks share, taken as ``[view, row,
        column]``), then prepared a band of rows at a time on the threads;
        the replaced counts of the bands."""
        r0, r1, t0, t1 = block
        (d0, d1), (s0, s1) = self.rows.needs(r0, r1), self.views_needed(t0, t1)
        images = images[:(s1 - s0) * (d1 - d0) * samples.shape[0]].reshape(s1 - s0, d1 - d0, -1)

        def read(view: int) -> None:
            views = slice(view, min(view + 2, s1))
            images[views.start - s0:views.stop - s0] = \
                samples.read(views, slice(d0, d1), self.scratch).transpose(2, 1, 0)

        def prepare(band: int) -> int:
            end = min(band + self.rows_per_block, r1)
            e0, e1 = self.rows.needs(band, end)
            return self._prepare_read(images[:, e0 - d0:e1 - d0].transpose(2, 1, 0), band, end, t0, t1, e0, s0,
                                      out[:, band - b0:end - b0, t0:t1])

        for _ in on_threads(read, range(s0, s1, 2)):
            pass
        return on_threads(prepare, range(r0, r1, self.rows_per_block))

    def run(self, samples: ScanSamples, out: np.ndarray, b0: int, b1: int, progress: bool = False) -> None:
        """Prepares the library's rows ``[b0, b1)`` of the scan's views into
        ``out[n_u, b1 - b0, n_views]``; the views beyond stay as they are."""
        blocks = self.blocks(b0, b1, samples.whole_images, samples.band_by_band)
        report = Progress(self.describe()) if progress else None
        bands = len(range(b0, b1, self.rows_per_block)) if samples.whole_images else 1
        threads = min(worker_threads(), len(blocks) * bands) or 1

        def work(block: tuple[int, int, int, int]) -> int:
            r0, r1, t0, t1 = block
            return self.prepare_block(samples, r0, r1, t0, t1, out[:, r0 - b0:r1 - b0, t0:t1])

        replaced = done = 0
        executor = ThreadPoolExecutor(threads, thread_name_prefix="fdk_angle-pipeline") if threads > 1 else None
        on_threads = executor.map if executor else map
        if samples.whole_images:
            # The most views a block reads, by every row the band needs.
            d0, d1 = self.rows.needs(b0, b1)
            views = max((end - first for first, end in (self.views_needed(t0, t1) for _, _, t0, t1 in blocks)),
                        default=0)
            images = np.empty(views * (d1 - d0) * samples.shape[0], dtype=np.float32)
            counts = (count for block in blocks
                      for count in self._prepare_images(samples, block, out, b0, images, on_threads))
        else:
            counts = on_threads(work, blocks)
        try:
            for count in counts:
                replaced += count
                done += 1
                if report:
                    report(done, len(blocks) * bands)
        except _NonFiniteFound:
            raise NonFiniteSamplesError(*first_non_finite(samples.proj)) from None
        finally:
            if executor:
                executor.shutdown(wait=True, cancel_futures=True)
        if replaced:
            _warn_replaced(replaced, self.non_finite)
        samples.report_read()

    def library_array(self, b0: int, b1: int) -> np.ndarray:
        """The array the library reads, for its detector rows ``[b0, b1)``:
        the views the scan lacks zero, the others for :meth:`run` to fill.
        (numpy's zeros would take pages the kernel zeroes one 4 KiB page at
        a time, which costs more than the filtering itself; an empty array
        this large gets huge pages.)  It starts on a cache line, so that
        runs of views that fill whole lines are streamed past the caches."""
        geometry = self.geometry
        shape = (geometry.n_u, b1 - b0, geometry.n_views)
        memory = np.empty(math.prod(shape) * 4 + _CACHE_LINE, dtype=np.uint8)
        start = -memory.ctypes.data % _CACHE_LINE
        array = memory[start:start + math.prod(shape) * 4].view(np.float32).reshape(shape)
        array[:, :, self.views:] = 0
        return array

    def mask(self, volume: np.ndarray, i0: int = 0) -> None:
        """Masks the voxels of ``volume`` (the whole volume's z slices from
        ``i0`` on) that not every view sees, as the scan's ``outside`` says."""
        if self.scan.outside == "keep":
            return
        seen = field_of_view(self.scan, self.geometry)[:, :, i0:i0 + volume.shape[2]]
        volume[~seen] = 0.0 if self.scan.outside == "zero" else np.nan


def check_record_run(geometry: Geometry, reads_file: bool, volume: bool = True) -> None:
    """Refuses, before any work, a record that reconstructs nothing
    (:meth:`Geometry.check_seen`) or whose reconstruction would not fit in
    memory: a file's projections read whole beside their prepared copy,
    then the prepared copy, the volume (``volume``: not the caller's own)
    and the library's scratch."""
    geometry.check_seen()
    parts = checks.run_memory(geometry, volume)
    if reads_file:
        prepared = parts["prepared projections"]
        checks.check_run_memory({"projections read": prepared, "prepared projections": prepared})
    checks.check_run_memory(parts)


def interpolation_bytes(scan: Scan, geometry: Geometry) -> int:
    """Memory a :class:`ScanPreparation` takes to make its interpolation
    tables, at the peak: the library's columns and views, and its rows, at
    every column too for a cylinder (whose rows fall on the library's
    heights differently at each fan angle)."""
    rows = geometry.n_v * (geometry.n_u if scan.detector == "cylindrical" else 1)
    return Interpolation.PEAK_BYTES * (geometry.n_u + rows + geometry.n_views)


def check_scan_run(scan: Scan, volume: bool = True) -> None:
    """Refuses, before any work, a scan whose whole reconstruction would
    not fit in memory: the interpolation tables, the library's array of
    the prepared scan, the volume (``volume``: not the caller's own) and
    the library's scratch."""
    geometry = checked_geometry(scan.geometry())
    checks.check_run_memory({"interpolation tables": interpolation_bytes(scan, geometry),
                             **checks.run_memory(geometry, volume)})


def check_samples(proj: Any, scan: Scan, order: str = "library") -> ScanSamples:
    """The scan's samples (the caller held them in ``order``), once their
    shape and type are the scan's."""
    if not isinstance(scan, Scan):
        raise TypeError(f"scan must be a fdk_angle.Scan, not {type(scan).__name__}")
    return ScanSamples(checks.check_scan_samples(proj, scan.proj_shape, order))


def reconstruct_record(proj: Any, geometry: Geometry, shape=None, *, filter: str = "ram-lak", cutoff: float = 1.0,
                       out: np.ndarray | None = None, library=None, non_finite: str = "refuse",
                       progress: bool = False, order: str = "library",
                       seconds: dict[str, float] | None = None) -> np.ndarray:
    """FDK reconstruction of line integrals ``proj[n_u, n_v, n_views]`` on
    the library's own detector: :func:`fdk_angle.prepare` then
    :func:`fdk_angle.backproject` (see both), the record checked, its
    scratch memory included, before any work.  ``proj`` may also be a
    projection file as :func:`fdk_angle.formats.open_projections` opens it
    (line integrals or raw counts), read here and released once prepared.
    ``order="numpy"`` takes ``proj[view, row, column]`` and returns
    ``vol[z, y, x]`` (``shape`` and ``out`` in that order too).
    ``seconds``, when given, receives the time of each step."""
    orders.check_order(order)
    checked = checked_geometry(geometry, None if shape is None else orders.shape_in_order(shape, order))
    reads_file = not isinstance(proj, np.ndarray) and callable(getattr(proj, "read", None))
    check_record_run(checked, reads_file, volume=out is None)
    if reads_file:
        with _timed(seconds, "read"):
            proj = proj.read(Progress(f"Reading {proj.path}") if progress else None)
    with _timed(seconds, "prepare"):
        prepared = prepare(proj, geometry, filter, cutoff=cutoff, non_finite=non_finite, progress=progress,
                           order=order)
        del proj  # the input's memory (or its mapped pages) is not needed again
    with _timed(seconds, "backproject"):
        return backproject(prepared, checked, out=out, library=library, progress=progress, order=order)


def reconstruct_scan(proj: Any, scan: Scan, *, filter: str = "ram-lak", cutoff: float = 1.0,
                     out: np.ndarray | None = None, library=None, non_finite: str = "refuse", progress: bool = False,
                     order: str = "library") -> np.ndarray:
    """FDK reconstruction of a scan's line integrals ``proj[column, row,
    view]`` (the detector's own numbering; any array that slices, a memory
    map too): the volume ``vol[x, y, z]`` (float32, into ``out`` when given)
    of the scan's grid.  Non-finite samples are refused or replaced as
    :func:`fdk_angle.prepare` says, before the detector is resampled, so
    that one bad pixel neither spreads to its neighbours nor is reported at
    a resampled position.  With ``order="numpy"``, ``proj[view, row,
    column]`` in and ``vol[z, y, x]`` out (views with reversed axes, no
    copy)."""
    orders.check_order(order)
    if order != "library":  # a memory map in the library's order stays one, read as a file
        proj = orders.projections_in_library_order(proj, order)
    samples = check_samples(proj, scan, order)
    out = None if out is None else checks.output_volume(out, scan.volume_shape, order)
    check_scan_run(scan, volume=out is None)
    preparation = ScanPreparation(scan, filter, non_finite, cutoff)
    geometry = preparation.geometry
    full_turn = preparation.library_array(0, geometry.n_v)
    preparation.run(samples, full_turn, 0, geometry.n_v, progress)
    if progress:
        views = f"{scan.n_views} views"
        if preparation.views != scan.n_views:
            views += f" as {preparation.views}"
        if preparation.views < geometry.n_views:
            views += f" of a turn of {geometry.n_views}"
        volume = call_with_progress(geometry, full_turn, checks.output_volume(out, geometry.shape), library, views)
    else:
        volume = backproject(full_turn, geometry, out=out, library=library)
    del full_turn
    preparation.mask(volume)
    return orders.in_order(volume, order)


class RecordSlabs:
    """Slabs of the volume of line integrals on the library's own detector
    (a projection file's, as :func:`fdk_angle.formats.open_projections`
    opens it), each from the detector rows it sees alone: those rows
    read, weighted and filtered, then backprojected (see :mod:`.slabs`)."""

    def __init__(self, source: Any, geometry: Geometry, *, filter: str = "ram-lak", cutoff: float = 1.0,
                 non_finite: str = "refuse", library=None):
        # What the slabs are read from, and how much of it is read.
        self.source = self.read_from = source
        self.geometry = checked_geometry(geometry)
        self.geometry.check_seen()
        self.filter, self.cutoff, self.non_finite, self.library = filter, cutoff, non_finite, library

    def slab(self, i0: int, i1: int, seconds: dict[str, float] | None = None) -> tuple[np.ndarray, tuple[int, int]]:
        """The slab ``[i0, i1)`` of the volume, and the detector rows it was
        computed from; ``seconds`` receives the time of each step."""
        geometry = self.geometry
        b0, b1, band = slabs.preparation_band(geometry, *slabs.detector_band(geometry, i0, i1))
        with _timed(seconds, "read"):
            rows = self.source.rows(b0, b1)
        with _timed(seconds, "prepare"):
            try:
                prepared = prepare(rows, band, self.filter, cutoff=self.cutoff, non_finite=self.non_finite)
            except NonFiniteSamplesError as error:
                raise error.from_row(b0) from None
            del rows  # freed before the slab's buffer is taken
        with _timed(seconds, "backproject"):
            volume = slabs.backproject_slab(prepared, b0, geometry, i0, i1, library=self.library)
        return volume, (b0, b1)


class ScanSlabs:
    """Slabs of a scan's volume from its samples ``proj[column, row, view]``
    (as :func:`reconstruct_scan` takes them), each from the library's
    detector rows it sees alone: only the samples those rows need are read
    and prepared."""

    def __init__(self, proj: Any, scan: Scan, *, filter: str = "ram-lak", cutoff: float = 1.0,
                 non_finite: str = "refuse", library=None):
        self.samples = self.read_from = check_samples(proj, scan)
        checks.check_run_memory({"interpolation tables": interpolation_bytes(scan, checked_geometry(scan.geometry()))})
        self.preparation = ScanPreparation(scan, filter, non_finite, cutoff)
        self.geometry, self.library = self.preparation.geometry, library

    def slab(self, i0: int, i1: int, seconds: dict[str, float] | None = None) -> tuple[np.ndarray, tuple[int, int]]:
        """The slab ``[i0, i1)`` of the scan's volume, bit for bit the whole
        volume's there when :func:`fdk_angle.slabs.heights_exact` holds, and
        the library's detector rows it was computed from; ``seconds``
        receives the time of each step."""
        preparation, geometry = self.preparation, self.geometry
        b0, b1 = slabs.detector_band(geometry, i0, i1)
        with _timed(seconds, "read and prepare"):
            band = preparation.library_array(b0, b1)
            preparation.run(self.samples, band, b0, b1)
        with _timed(seconds, "backproject"):
            volume = slabs.backproject_slab(band, b0, geometry, i0, i1, library=self.library)
            del band
            preparation.mask(volume, i0)
        return volume, (b0, b1)


@contextlib.contextmanager
def _timed(seconds: dict[str, float] | None, step: str) -> Iterator[None]:
    """Adds the time the block takes to ``seconds[step]``, when given."""
    started = time.perf_counter()
    yield
    if seconds is not None:
        seconds[step] = seconds.get(step, 0.0) + time.perf_counter() - started
