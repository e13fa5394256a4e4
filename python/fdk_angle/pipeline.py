"""From a scan's samples to a volume, in one pass over the samples.

The samples are read a block at a time and each block is prepared on its
own thread, straight into the array the library reads (see
:mod:`.preparation`): a record's line integrals weighted and filtered, a
scan's also resampled onto the library's detector and full turn and
weighted for redundancy.  A short scan's missing views are the zeros that
array starts with.  Then the library backprojects, and the voxels the scan
does not see are masked as the scan asks.

A file is never read whole: its blocks are read as they are prepared, so
the run holds the prepared array, the volume and a few blocks.  A slab of
the volume (:class:`Slabs`) reads and prepares only the library's
detector rows it sees, bit for bit those rows of the whole scan's.
"""
from __future__ import annotations

import contextlib
import time
from typing import Any, Iterator

import numpy as np

from . import checks, orders, slabs
from .backprojection import backproject, call_with_progress
from .checks import checked_geometry
from .detectors import Interpolation
from .geometry import Geometry
from .preparation import Preparation, RecordPreparation, ScanPreparation, ScanSamples, reading_bytes
from .scan import Scan


def check_record_run(geometry: Geometry, reads_file: bool, volume: bool = True) -> None:
    """Refuses, before any work, a record that reconstructs nothing
    (:meth:`Geometry.check_seen`) or whose reconstruction would not fit in
    memory: the prepared projections, the volume (``volume``: not the
    caller's own), the library's scratch and, for a file (``reads_file``),
    the blocks being read (a file is read a block at a time as it is
    prepared, never whole)."""
    geometry.check_seen()
    parts = checks.run_memory(geometry, volume)
    if reads_file:
        parts["projections being read"] = reading_bytes(geometry)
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


def reconstruct(samples: ScanSamples, preparation: Preparation, *, out: np.ndarray | None = None, library=None,
                progress: bool = False, seconds: dict[str, float] | None = None) -> np.ndarray:
    """The volume ``vol[x, y, z]`` (float32, into ``out`` when given, an
    array the library writes in place) of ``samples`` prepared by
    ``preparation``, masked as it says.  ``seconds``, when given, receives
    the time of each step."""
    geometry = preparation.geometry
    with _timed(seconds, "prepare"):
        prepared = preparation.library_array(0, geometry.n_v)
        preparation.run(samples, prepared, 0, geometry.n_v, progress)
    with _timed(seconds, "backproject"):
        volume = checks.output_volume(out, geometry.shape)
        if progress:
            call_with_progress(geometry, prepared, volume, library, preparation.describe_views())
        else:
            backproject(prepared, geometry, out=volume, library=library)
        del prepared
        preparation.mask(volume)
    return volume


def record_samples(proj: Any, geometry: Geometry, order: str = "library") -> ScanSamples:
    """A record's samples: a projection source's (see
    :func:`fdk_angle.formats.open_projections`), read lazily a block at a
    time, or line integrals ``proj`` held in ``order``."""
    if is_source(proj):
        return ScanSamples(checks.check_scan_samples(proj.samples(), geometry.proj_shape))
    return ScanSamples(checks.as_projections(proj, geometry, order))


def is_source(proj: Any) -> bool:
    """Whether ``proj`` is a projection file opened as a source, not an array."""
    return not isinstance(proj, np.ndarray) and callable(getattr(proj, "samples", None))


def reconstruct_record(proj: Any, geometry: Geometry, shape=None, *, filter: str = "ram-lak", cutoff: float = 1.0,
                       out: np.ndarray | None = None, library=None, non_finite: str = "refuse",
                       rings: int | None = None, progress: bool = False, order: str = "library",
                       seconds: dict[str, float] | None = None) -> np.ndarray:
    """FDK reconstruction of line integrals ``proj[n_u, n_v, n_views]`` on
    the library's own detector: :func:`fdk_angle.prepare` then
    :func:`fdk_angle.backproject` (see both), the record checked, its
    scratch memory included, before any work.  ``proj`` may also be a
    projection file as :func:`fdk_angle.formats.open_projections` opens it
    (line integrals or raw counts), read a block at a time as it is
    prepared.  ``order="numpy"`` takes ``proj[view, row, column]`` and
    returns ``vol[z, y, x]`` (``shape`` and ``out`` in that order too).
    ``rings`` (a median's width in columns) suppresses rings (see
    :mod:`fdk_angle.rings`).  ``seconds``, when given, receives the time of
    each step."""
    orders.check_order(order)
    checked = checked_geometry(geometry, None if shape is None else orders.shape_in_order(shape, order))
    check_record_run(checked, is_source(proj), volume=out is None)
    samples = record_samples(proj, checked, order)
    out = None if out is None else checks.output_volume(out, checked.shape, order)
    preparation = RecordPreparation(checked, filter, non_finite, cutoff, rings)
    volume = reconstruct(samples, preparation, out=out, library=library, progress=progress, seconds=seconds)
    return orders.in_order(volume, order)


def reconstruct_scan(proj: Any, scan: Scan, *, filter: str = "ram-lak", cutoff: float = 1.0,
                     out: np.ndarray | None = None, library=None, non_finite: str = "refuse",
                     rings: int | None = None, progress: bool = False, order: str = "library") -> np.ndarray:
    """FDK reconstruction of a scan's line integrals ``proj[column, row,
    view]`` (the detector's own numbering; any array that slices, a memory
    map too): the volume ``vol[x, y, z]`` (float32, into ``out`` when given)
    of the scan's grid.  Non-finite samples are refused or replaced as
    :func:`fdk_angle.prepare` says, before the detector is resampled, so
    that one bad pixel neither spreads to its neighbours nor is reported at
    a resampled position.  ``rings`` (a median's width in columns)
    subtracts each detector pixel's stripe, measured on the scan's own
    detector in a first pass over the samples (see :mod:`fdk_angle.rings`).
    With ``order="numpy"``, ``proj[view, row, column]`` in and ``vol[z,
    y, x]`` out (views with reversed axes, no copy)."""
    orders.check_order(order)
    if order != "library":  # a memory map in the library's order stays one, read as a file
        proj = orders.projections_in_library_order(proj, order)
    samples = check_samples(proj, scan, order)
    out = None if out is None else checks.output_volume(out, scan.volume_shape, order)
    check_scan_run(scan, volume=out is None)
    preparation = ScanPreparation(scan, filter, non_finite, cutoff, rings)
    volume = reconstruct(samples, preparation, out=out, library=library, progress=progress)
    return orders.in_order(volume, order)


class Slabs:
    """Slabs of the volume of ``samples`` prepared by ``preparation``, each
    from the library's detector rows it sees alone: only the samples those
    rows need are read and prepared, then backprojected (see
    :mod:`.slabs`)."""

    def __init__(self, samples: ScanSamples, preparation: Preparation, library=None):
        # What the slabs are read from, and how much of it is read.
        self.samples = samples
        self.preparation, self.geometry, self.library = preparation, preparation.geometry, library

    def slab(self, i0: int, i1: int, seconds: dict[str, float] | None = None) -> tuple[np.ndarray, tuple[int, int]]:
        """The slab ``[i0, i1)`` of the volume, bit for bit the whole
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
