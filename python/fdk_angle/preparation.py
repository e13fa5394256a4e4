"""The preparation of a scan's samples, a block at a time, into the array
the library reads.

A block is a band of the library's detector rows by a range of its views.
Each is read on its own (:class:`ScanSamples`), prepared by the filtering's
:class:`~fdk_angle.filtering.BlockEngine` straight into its place in the
library's array, on the worker threads (:func:`run_blocks`): there is no
intermediate copy of the whole scan.

Two preparations share this: a record's (:class:`RecordPreparation`: the
samples are on the library's own detector and turn) and a scan's
(:class:`ScanPreparation`: resampled onto them, weighted for redundancy,
and masked).  Every block is computed exactly as the whole scan would be:
the views are filtered in the same pairs (view blocks start at even
views), and each sample's weights and interpolation depend on its own
position alone.  So the result depends on neither the blocks nor the
threads, and a band of rows prepared for one slab of the volume is bit for
bit that band of the whole scan's.
"""
from __future__ import annotations

import math
import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable, Iterator

import numpy as np

from .checks import as_projections, checked_geometry
from .detectors import Interpolation
from .errors import check_choice
from .filtering import (NON_FINITE, BlockEngine, NonFiniteFound, NonFiniteSamplesError, ReplacedSamplesWarning,
                        block_row_bytes, check_filter, describe_filter, first_non_finite)
from .formats.projections import sliced_through_file
from .geometry import Geometry
from .orders import in_order
from .progress import Progress
from .rings import check_width, describe as describe_rings, measuring, stripes as measure_stripes
from .scan import Scan, field_of_view, redundancy_weights

# Working memory of the blocks in flight, on all threads together: one
# block's samples per thread (a float32 copy, for samples of another type;
# the native code's own buffers are a few rows).
WORKING_BYTES = 64 << 20
# A thread's block at most: a few milliseconds of native work, against the
# GIL hand-overs of each block's call.
THREAD_BYTES = 8 << 20
# Views per block where the samples store each view apart (even, so that
# the filter's pairs of views are the whole scan's): with 8 threads about
# 20 MB of samples are in flight, and the library's array is written in
# runs of 256 bytes.
VIEWS_PER_BLOCK = 64
# Views of images decoded whole that are read into one buffer and then
# prepared together: the native preparation filters 32 views at once, and
# fewer leave its transforms' batches partly empty.
WHOLE_IMAGE_VIEWS = 32
_CACHE_LINE = 64  # bytes; the library's array starts on one (see library_array)
DETECTOR_NAMES = {"flat": "flat-panel", "cylindrical": "cylindrical", "equal-angle": "equal-angle"}
# A block: (first row, end row, first view, end view) of the library's array.
Block = tuple[int, int, int, int]
# A thread's working arrays by name and shape (see _Scratch).
Scratch = Callable[..., np.ndarray]


def worker_threads() -> int:
    """Threads the preparation uses: ``OMP_NUM_THREADS`` when set (as for
    the library), else every core this process may run on."""
    setting = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    return len(os.sched_getaffinity(0))


def reading_bytes(geometry: Geometry) -> int:
    """Memory a preparation holds beside the library's array at most while
    it reads a file: each thread's block as read (up to 8 bytes a sample,
    raw counts made line integrals in double precision) and as float32, and
    the buffer of images decoded whole."""
    return 3 * WORKING_BYTES + 4 * WHOLE_IMAGE_VIEWS * geometry.n_v * geometry.n_u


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
        # A memory map is read through its file (a file cut short is then an
        # error naming it, not SIGBUS); a stack of images in view order
        # straight into the thread's buffers.
        self._sliced = sliced_through_file(proj)
        self._file = getattr(self._sliced, "view_images", None)
        self.whole_images = getattr(proj, "decodes_whole_images", False)
        self.band_by_band = getattr(proj, "reads_all_views", False)
        # Whether a view's samples lie apart from the next view's (images)
        # or every view of a sample is read in one run (the library's order).
        self.views_contiguous = getattr(self._sliced, "views_contiguous", None)
        if self.views_contiguous is None:
            self.views_contiguous = self._file is None and isinstance(proj, np.ndarray) and \
                proj.strides[2] == proj.itemsize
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
            return np.asarray(self._sliced[:, rows, views], dtype=np.float32)
        shape = (views.stop - views.start, rows.stop - rows.start, self.shape[0])
        stack = self._file.read(views.start, rows, scratch("read", shape, self._file.dtype))
        if stack.dtype != np.float32:
            samples = scratch("samples", shape)
            np.copyto(samples, stack, casting="unsafe")
            stack = samples
        return stack.transpose(2, 1, 0)

    def report_read(self, state: bool = True) -> None:
        """Has samples that state what became of what was read (raw counts
        clipped to the smallest transmission) state it, or, with ``state``
        false, forget it: samples read twice are stated once."""
        report = getattr(self.proj, "report_read", None)
        if report is not None:
            report(state)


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


def run_blocks(tasks: int, counts: Callable[[Callable], Iterable[int]], samples: ScanSamples, non_finite: str,
               description: str | None = None, threads: int | None = None) -> None:
    """Runs ``tasks`` tasks of a preparation on the worker threads:
    ``counts(on_threads)`` maps its tasks with ``on_threads`` (as ``map``
    does) and yields how many samples each replaced.  Shows the share done
    under ``description``, when given; refuses non-finite samples by naming
    the first of the whole scan, or warns of those replaced; then has the
    samples state what became of what was read."""
    report = Progress(description) if description else None
    threads = min(threads or worker_threads(), tasks) or 1
    # One task or one thread: this thread, spared starting another.
    executor = ThreadPoolExecutor(threads, thread_name_prefix="fdk_angle-prepare") if threads > 1 else None
    replaced = done = 0
    try:
        for count in counts(executor.map if executor else map):
            replaced += count
            done += 1
            if report:
                report(done, tasks)
    except NonFiniteFound:
        raise NonFiniteSamplesError(*first_non_finite(samples.proj, by_views=not samples.views_contiguous)) \
            from None
    finally:
        if executor:
            # Tasks not yet started are dropped; a running one takes
            # milliseconds.
            executor.shutdown(wait=True, cancel_futures=True)
    if replaced:
        how = "zero" if non_finite == "zero" else "the mean of their finite neighbours along the detector row"
        warnings.warn(f"{replaced} non-finite sample(s) replaced by {how}", ReplacedSamplesWarning, stacklevel=3)
    samples.report_read()


class Stripes:
    """The stripe each detector pixel adds to every view (see
    :mod:`.rings`), over the samples' rows from ``first_row`` on."""

    def __init__(self, values: np.ndarray, first_row: int):
        self.values, self.first_row = values, first_row

    def taken_from(self, read: np.ndarray, d0: int, scratch: Scratch) -> np.ndarray:
        """Samples ``read[column, row, view]`` from the samples' row ``d0``
        on, less their pixels' stripes: a thread's own array, laid out as
        ``read`` is (images stay images for the native call)."""
        rows = slice(d0 - self.first_row, d0 - self.first_row + read.shape[1])
        if read.transpose(2, 1, 0).flags.c_contiguous:
            out = scratch("less stripes", read.shape[::-1]).transpose(2, 1, 0)
        else:
            out = scratch("less stripes", read.shape)
        return np.subtract(read, self.values[:, rows, None], out=out)


class Preparation:
    """What each block of samples becomes before the library reads it, on
    ``geometry`` (the library's record) from the samples of ``views`` of its
    views; subclasses map the library's rows and views onto the samples
    (:meth:`rows_needed`, :meth:`views_needed`) and prepare what was read
    (:meth:`_prepare_read`).  ``rings``, a median's width in the samples'
    columns, subtracts each pixel's stripe from the samples first (see
    :mod:`.rings`), measured by each :meth:`run` over the rows it reads."""

    def __init__(self, geometry: Geometry, views: int, filter: str, cutoff: float, non_finite: str,
                 columns: int, rings: int | None):
        self.geometry, self.views = geometry, views
        self.filter, self.cutoff, self.non_finite = filter, cutoff, non_finite
        self.rings = None if rings is None else check_width(rings, columns)
        self.engine = BlockEngine(geometry, filter, cutoff, non_finite)
        self.scratch = _Scratch()
        # Each thread keeps the native filter's buffers beside a block of at
        # least two rows (one pair of views): as many threads as fit the
        # working memory (rows of about 2^19 columns and more: one).
        self.thread_bytes = self.engine.native.working_bytes(geometry.n_u)
        self.threads = max(1, min(worker_threads(),
                                  WORKING_BYTES // (self.thread_bytes + 2 * block_row_bytes(geometry.n_u))))

    def describe(self) -> str:
        """What the preparation does, for the progress line."""
        raise NotImplementedError

    def describe_views(self) -> str:
        """The views backprojected, for the progress line."""
        return f"{self.geometry.n_views} views"

    def _ring_steps(self) -> list[str]:
        """The ring suppression, as the progress line's first step."""
        return [] if self.rings is None else [describe_rings(self.rings)]

    def rows_needed(self, r0: int, r1: int) -> tuple[int, int]:
        """The samples' rows ``[first, end)`` that the library's rows
        ``[r0, r1)`` are prepared from."""
        return r0, r1

    def views_needed(self, t0: int, t1: int) -> tuple[int, int]:
        """The samples' views ``[first, end)`` that the library's views
        ``[t0, t1)`` are prepared from."""
        return t0, t1

    def _prepare_read(self, read: np.ndarray, r0: int, r1: int, t0: int, t1: int, d0: int, s0: int,
                      target: np.ndarray) -> int:
        """:meth:`prepare_block` of samples ``read[column, row, view]`` from
        the samples' row ``d0`` and view ``s0`` on."""
        raise NotImplementedError

    def blocks(self, b0: int, b1: int, samples: ScanSamples) -> list[Block]:
        """The blocks of the library's rows ``[b0, b1)`` over the views of
        the samples, in the order they are read.  Samples decoded a whole
        image at a time whatever rows are read (compressed TIFF pages, one
        file a view, chunked HDF5) take every row of
        :data:`WHOLE_IMAGE_VIEWS` views a block, and every image is decoded
        once instead of once a band of rows (see :meth:`run`).  Samples in
        the library's order take as many views a block as the working
        memory allows, images :data:`VIEWS_PER_BLOCK`.  Samples decoded a
        band of rows of every view at a time (a Zarr array chunked by rows)
        are read a band of rows over all views before the next, while its
        chunks are kept."""
        if samples.whole_images:
            return [(b0, b1, t0, min(t0 + WHOLE_IMAGE_VIEWS, self.views))
                    for t0 in range(0, self.views, WHOLE_IMAGE_VIEWS)]
        rows, views = self._block_shape(self.views if samples.views_contiguous else VIEWS_PER_BLOCK)
        blocks = [(r0, min(r0 + rows, b1), t0, min(t0 + views, self.views))
                  for t0 in range(0, self.views, views) for r0 in range(b0, b1, rows)]
        return sorted(blocks) if samples.band_by_band else blocks

    def _block_shape(self, views: int) -> tuple[int, int]:
        """Rows and views of a block of at most ``views`` views, within each
        thread's share of the working memory."""
        budget = min(THREAD_BYTES, WORKING_BYTES // self.threads - self.thread_bytes)
        rows = max(2, budget // block_row_bytes(self.geometry.n_u))
        views = max(1, min(views, rows - rows % 2))
        return max(1, rows // views), views

    def stripes(self, samples: ScanSamples, b0: int, b1: int, progress: bool = False) -> Stripes | None:
        """Each pixel's stripe over the samples' rows that the library's
        rows ``[b0, b1)`` are prepared from, measured in a first pass over
        every view of them (on the worker threads, a block at a time); None
        without ring suppression.  A row's stripe does not depend on the
        other rows measured, so a slab's band is corrected as the whole
        detector's same rows are."""
        d0, d1 = self.rows_needed(b0, b1)
        if self.rings is None or d1 <= d0:
            return None
        columns, _, views = samples.shape
        values = measure_stripes(
            lambda view_range, rows: samples.read(view_range, slice(d0 + rows.start, d0 + rows.stop), self.scratch),
            (columns, d1 - d0, views), self.rings, threads=worker_threads(), whole_images=samples.whole_images,
            band_by_band=samples.band_by_band, report=Progress(measuring(views)) if progress else None)
        samples.report_read(state=False)  # read again by the preparation, which states it
        return Stripes(values, d0)

    def _less_stripes(self, read: np.ndarray, d0: int, stripes: Stripes | None) -> np.ndarray:
        return read if stripes is None else stripes.taken_from(read, d0, self.scratch)

    def prepare_block(self, samples: ScanSamples, block: Block, target: np.ndarray,
                      stripes: Stripes | None = None) -> int:
        """Prepares ``block`` into ``target`` (its place in the library's
        array), less ``stripes`` when given; returns how many non-finite
        samples were replaced (along the samples' rows, before resampling,
        so that one bad pixel does not spread)."""
        r0, r1, t0, t1 = block
        (d0, d1), (s0, s1) = self.rows_needed(r0, r1), self.views_needed(t0, t1)
        read = samples.read(slice(s0, s1), slice(d0, d1), self.scratch)
        return self._prepare_read(self._less_stripes(read, d0, stripes), r0, r1, t0, t1, d0, s0, target)

    def _prepare_images(self, samples: ScanSamples, block: Block, out: np.ndarray, b0: int, images: np.ndarray,
                        rows: int, stripes: Stripes | None, on_threads: Callable) -> Iterator[int]:
        """A block of whole images: read two views at a time on the threads
        into ``images`` (memory that the blocks share, taken as ``[view, row,
        column]``), then prepared ``rows`` library rows at a time on the
        threads; the replaced counts of the bands."""
        r0, r1, t0, t1 = block
        (d0, d1), (s0, s1) = self.rows_needed(r0, r1), self.views_needed(t0, t1)
        images = images[:(s1 - s0) * (d1 - d0) * samples.shape[0]].reshape(s1 - s0, d1 - d0, -1)

        def read(view: int) -> None:
            views = slice(view, min(view + 2, s1))
            images[views.start - s0:views.stop - s0] = \
                samples.read(views, slice(d0, d1), self.scratch).transpose(2, 1, 0)

        def prepare(band: int) -> int:
            end = min(band + rows, r1)
            e0, e1 = self.rows_needed(band, end)
            read = self._less_stripes(images[:, e0 - d0:e1 - d0].transpose(2, 1, 0), e0, stripes)
            return self._prepare_read(read, band, end, t0, t1, e0, s0, out[:, band - b0:end - b0, t0:t1])

        for _ in on_threads(read, range(s0, s1, 2)):
            pass
        return on_threads(prepare, range(r0, r1, rows))

    def run(self, samples: ScanSamples, out: np.ndarray, b0: int, b1: int, progress: bool = False) -> None:
        """Prepares the library's rows ``[b0, b1)`` of the samples' views
        into ``out[n_u, b1 - b0, n_views]``; the views beyond stay as they
        are."""
        stripes = self.stripes(samples, b0, b1, progress)
        blocks = self.blocks(b0, b1, samples)
        description = self.describe() if progress else None
        if not samples.whole_images:
            run_blocks(len(blocks), lambda on_threads: on_threads(
                lambda block: self.prepare_block(samples, block, out[:, block[0] - b0:block[1] - b0,
                                                                     block[2]:block[3]], stripes), blocks),
                samples, self.non_finite, description, self.threads)
            return
        # The most views a block reads, by every row the band needs.
        d0, d1 = self.rows_needed(b0, b1)
        views = max((end - first for first, end in (self.views_needed(t0, t1) for _, _, t0, t1 in blocks)),
                    default=0)
        images = np.empty(views * (d1 - d0) * samples.shape[0], dtype=np.float32)
        rows, _ = self._block_shape(VIEWS_PER_BLOCK)
        bands = len(range(b0, b1, rows))
        run_blocks(len(blocks) * bands, lambda on_threads: (
            count for block in blocks
            for count in self._prepare_images(samples, block, out, b0, images, rows, stripes, on_threads)),
            samples, self.non_finite, description, self.threads)

    def library_array(self, b0: int, b1: int) -> np.ndarray:
        """The array the library reads, for its detector rows ``[b0, b1)``:
        the views the samples lack zero, the others for :meth:`run` to fill.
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
        ``i0`` on) that the samples ask to mask: none unless a subclass
        says."""


class RecordPreparation(Preparation):
    """Line integrals on the library's own detector and turn (a record's):
    each block weighted and filtered, as read."""

    def __init__(self, geometry: Geometry, filter: str = "ram-lak", non_finite: str = "refuse", cutoff: float = 1.0,
                 rings: int | None = None):
        super().__init__(geometry, geometry.n_views, filter, cutoff, non_finite, geometry.n_u, rings)

    def describe(self) -> str:
        return " after ".join([f"Weighting and filtering ({describe_filter(self.filter, self.cutoff)})",
                               *self._ring_steps()])

    def _prepare_read(self, read: np.ndarray, r0: int, r1: int, t0: int, t1: int, d0: int, s0: int,
                      target: np.ndarray) -> int:
        return self.engine.prepare_block(read, r0, t0, target)


class ScanPreparation(Preparation):
    """A scan mapped onto the library's detector and full turn: resampled
    in views, columns and rows, weighted for redundancy, and masked where
    the scan asks."""

    def __init__(self, scan: Scan, filter: str = "ram-lak", non_finite: str = "refuse", cutoff: float = 1.0,
                 rings: int | None = None):
        self.scan = scan
        geometry = checked_geometry(scan.geometry())
        super().__init__(geometry, scan.turn().views, filter, cutoff, non_finite, scan.detector_shape[0], rings)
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

    def describe(self) -> str:
        scan, geometry = self.scan, self.geometry
        columns, rows = scan.detector_shape
        steps = self._ring_steps()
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

    def describe_views(self) -> str:
        views = f"{self.scan.n_views} views"
        if self.views != self.scan.n_views:
            views += f" as {self.views}"
        if self.views < self.geometry.n_views:
            views += f" of a turn of {self.geometry.n_views}"
        return views

    def rows_needed(self, r0: int, r1: int) -> tuple[int, int]:
        return self.rows.needs(r0, r1)

    def views_needed(self, t0: int, t1: int) -> tuple[int, int]:
        return self.angles.needs(t0, t1) if self.angles is not None else (t0, t1)

    def _prepare_read(self, read: np.ndarray, r0: int, r1: int, t0: int, t1: int, d0: int, s0: int,
                      target: np.ndarray) -> int:
        return self.engine.prepare_block(
            read, r0, t0, target, views=None if self.angles is None else self.angles.part(t0, t1, s0),
            columns=self.columns, rows=self.rows.part(r0, r1, d0),
            redundancy=None if self.redundancy is None else self.redundancy[:, t0:t1])

    def mask(self, volume: np.ndarray, i0: int = 0) -> None:
        """Masks the voxels of ``volume`` (the whole volume's z slices from
        ``i0`` on) that not every view sees, as the scan's ``outside`` says."""
        if self.scan.outside == "keep":
            return
        seen = field_of_view(self.scan, self.geometry)[:, :, i0:i0 + volume.shape[2]]
        volume[~seen] = 0.0 if self.scan.outside == "zero" else np.nan


def prepare(proj: Any, geometry: Geometry, filter: str = "ram-lak", *, cutoff: float = 1.0,
            non_finite: str = "refuse", rings: int | None = None, progress: bool = False,
            order: str = "library") -> np.ndarray:
    """Weights and filters projections ``proj[n_u, n_v, n_views]`` (line
    integrals of the attenuation) for :func:`fdk_angle.backproject`; with
    ``order="numpy"``, ``proj[n_views, n_v, n_u]`` in and out (the same
    memory seen with its axes reversed, no copy).

    ``filter`` windows the ramp: ``"ram-lak"`` (none, sharpest),
    ``"shepp-logan"``, ``"cosine"``, ``"hamming"`` or ``"hann"``
    (smoothest), and ``cutoff`` (in (0, 1], a fraction of the Nyquist
    frequency) stretches the window to end there and zeroes the ramp above
    it (see :func:`fdk_angle.filtering.window`).  Returns a new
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
    :class:`~fdk_angle.filtering.ReplacedSamplesWarning` says how many.
    Samples so large that the result overflows single precision are
    refused too.

    ``rings``, the width in columns of a median (odd, 3 or more; 9 is
    :data:`fdk_angle.rings.DEFAULT_WIDTH`), suppresses rings: first the
    stripe each detector pixel adds to every view is measured from the
    mean of the views, then subtracted from every view (see
    :mod:`fdk_angle.rings`).

    ``progress=True`` reports the percentage done and the time left on
    standard error.
    """
    proj = as_projections(proj, geometry, order)
    check_filter(filter, cutoff)
    check_choice("non_finite", non_finite, NON_FINITE)
    if not proj.size:
        return in_order(np.empty(proj.shape, dtype=np.float32), order)
    preparation = RecordPreparation(geometry, filter, non_finite, cutoff, rings)
    out = preparation.library_array(0, geometry.n_v)
    preparation.run(ScanSamples(proj), out, 0, geometry.n_v, progress)
    return in_order(out, order)
