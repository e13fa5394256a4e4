"""Backprojection through the shared library, every input checked first."""
from __future__ import annotations

import dataclasses
import os
import time
from typing import Sequence

import numpy as np

from . import checks, orders
from .checks import checked_geometry
from .geometry import Geometry
from .native import library as _native
from .progress import estimated

# Share of the views in the first of the two calls that time a scan before
# the whole call; the second takes three times as many.  (A view costs
# less in a longer call: from 4 and 12 of 720 views the estimate came out
# 25 % above the whole call, from 7 and 21 no closer, at twice the cost.)
CALIBRATION_SHARE = 0.005


def _call(geometry: Geometry, proj: np.ndarray, vol: np.ndarray, library: str | os.PathLike | None) -> float:
    """Backprojects; returns the seconds the call took."""
    proj_table = _native.PointerTable.over(proj)
    vol_table = _native.PointerTable.over(vol)
    started = time.perf_counter()
    _native.call_fbp(_native.make_record(geometry, proj_table, vol_table), library)
    return time.perf_counter() - started


def estimate_seconds(proj: np.ndarray, geometry: Geometry, vol: np.ndarray,
                     library: str | os.PathLike | None = None) -> float:
    """Seconds the library will take for ``geometry``, timed on the same
    scan and volume with the first 0.5 % of the views and with three times as
    many.  A call costs a part of its own, whatever its views (the team,
    the passes over the volume, its scratch), and a part per view; the two
    calls give both.  The whole call takes no more than the larger one
    scaled by the views (which counts its own part again for every further
    share of views): the estimate stays below, and is that bound when a
    busy machine made the larger call no slower.  Both calls write ``vol``,
    which the whole call then overwrites.

    A one-view call comes first, untimed: the first call to write a fresh
    volume faults its pages in (for huge pages the kernel may first have
    to compact memory: 0.3 s for 512^3 voxels measured), which would
    otherwise count as a part of every call and leave the estimate a
    quarter of the whole call; the whole call is spared those faults."""
    if geometry.n_views == 0 or vol.size == 0:
        return 0.0
    _call(dataclasses.replace(geometry, n_views=1), proj, vol, library)
    few = max(1, round(CALIBRATION_SHARE * geometry.n_views))
    more = min(3 * few, geometry.n_views)
    few_seconds, more_seconds = (_call(dataclasses.replace(geometry, n_views=views), proj, vol, library)
                                 for views in (few, more))
    scaled = more_seconds * geometry.n_views / more
    if more == few or more_seconds <= few_seconds:
        return scaled
    per_view = (more_seconds - few_seconds) / (more - few)
    return min(few_seconds + per_view * (geometry.n_views - few), scaled)


def backproject(proj: np.ndarray, geometry: Geometry, shape: Sequence[int] | None = None, *,
                out: np.ndarray | None = None, library: str | os.PathLike | None = None,
                progress: bool = False, order: str = "library") -> np.ndarray:
    """Backprojects prepared projections into a volume.

    ``order="numpy"`` reverses every array's axes: ``proj[view, row,
    column]``, ``shape`` ``(nz, ny, nx)`` and ``vol[z, y, x]`` (views of
    the library's arrays, no copy; ``out`` is then the transpose of an
    array the library can write, such as an earlier result).

    ``proj`` has shape ``(n_u, n_v, n_views)``: ``proj[a, b, t]`` is column
    ``a``, row ``b`` of view ``t``.  It is used in place when it is float32
    with its last axis contiguous (any strides on the first two axes); any
    other real array is copied to float32 first.

    ``shape`` is ``(nx, ny, nz)``, by default the geometry's; a different
    shape replaces the geometry's (the x-y pitch still follows
    ``grid_size``, and each axis stays centred on its own size).

    Returns the volume ``vol[x, y, z]``, float32, written into ``out`` when
    given: ``out`` must then be a writable float32 array of that shape whose
    last axis is contiguous; it is filled in place, never copied.

    The library computes ``-(pi src_radius / n_views)`` times the sum over
    views of the bilinearly sampled projection over the squared distance
    from source to voxel; :func:`fdk_angle.prepare` makes projections for
    which that sum is the attenuation.

    Raises ``ValueError`` naming the field or argument and its allowed range
    for any input the library would not handle as documented; nothing
    reaches the library before every check has passed.  A record whose
    scratch memory (the library's tables and its kernel's 64 MiB) is not
    available, or is out of all proportion to the volume and projections,
    is refused the same way; so is the volume of NaN by which the library
    answers an allocation that failed all the same
    (:class:`fdk_angle.native.library.ScratchMemoryError`, also a ``MemoryError``).

    The call releases the GIL, so threads may backproject into different
    volumes at once.  It runs in a thread of its own: ``KeyboardInterrupt``
    (Ctrl-C) reaches the caller at once, while the library, which cannot
    be stopped, runs on to the end of its call, keeping ``proj`` and the
    volume (``out``) alive and writing the volume until then.

    ``progress=True`` first times the library on a few of the views (see
    :func:`estimate_seconds`), then shows the share done and the time left
    while the whole call runs, on standard error.
    """
    orders.check_order(order)
    geometry = checked_geometry(geometry, None if shape is None else orders.shape_in_order(shape, order))
    proj = checks.for_library(checks.as_projections(proj, geometry, order, line_integrals=False))
    vol = checks.output_volume(out, geometry.shape, order)
    _check_apart(proj, vol)
    if not progress:
        _call(geometry, proj, vol, library)
    else:
        call_with_progress(geometry, proj, vol, library, f"{geometry.n_views} views")
    return orders.in_order(vol, order)


# Work numpy may spend telling whether two arrays share memory (their
# bounds overlap, but strided views may still interleave without touching).
_OVERLAP_WORK = 1 << 16
_TOO_HARD = getattr(np, "exceptions", np).TooHardError  # numpy 1.25 moved it


def _check_apart(proj: np.ndarray, vol: np.ndarray) -> None:
    """Refuses a volume written over the projections the library reads
    while it writes it: views would see samples overwritten by voxels."""
    if not np.may_share_memory(proj, vol):
        return
    try:
        shared = np.shares_memory(proj, vol, max_work=_OVERLAP_WORK)
    except _TOO_HARD:
        shared = True  # not told apart cheaply: refused as if shared
    if shared:
        raise ValueError("out shares memory with proj: the volume would overwrite the projections while they "
                         "are read; give an out of its own")


def call_with_progress(geometry: Geometry, proj: np.ndarray, vol: np.ndarray, library: str | os.PathLike | None,
                       views: str) -> np.ndarray:
    """Backprojects checked arrays as :func:`backproject` does with
    ``progress``, the line naming the projections as ``views`` says."""
    seconds = estimate_seconds(proj, geometry, vol, library)
    with estimated(f"Backprojecting {geometry.nx}x{geometry.ny}x{geometry.nz} voxels from {views}", seconds):
        _call(geometry, proj, vol, library)
    return vol
