"""Backprojecting a volume one z-slab at a time.

A slab is a range ``[i0, i1)`` of the volume's z indices.  One library call
reconstructs it from a record that describes the slab alone, yet

- its voxels stand at the whole volume's heights: the slab's own ``nz``
  centres its z axis on the slab, so ``vol_shift_z`` moves it back by the
  distance between the two centres;
- it reads only the detector rows that the slab can project onto (its
  *band*): the record keeps the whole detector (``n_v``, ``det_span_v``,
  ``det_offset_v``), so every sample position is computed exactly as for
  the whole volume, and the rows outside the band point at one shared
  *guard row* instead of at data.  Cropping the detector in the record
  instead would move the row centre and change results by rounding.

The guard row holds NaN: a wrong band would show as NaN voxels instead of
passing silently.
"""
from __future__ import annotations

import dataclasses
import math
import os
from typing import Sequence

import numpy as np

from . import checks
from .geometry import Geometry
from .native import library as _native


def partition(nz: int, count: int) -> list[tuple[int, int]]:
    """``count`` slabs ``(i0, i1)`` covering ``0 .. nz`` in order, as even as
    possible: the first ``nz % count`` are one slice longer.  With more
    slabs than slices the last ones are empty."""
    if count < 1:
        raise ValueError(f"slab count = {count} must be at least 1")
    base, longer = divmod(nz, count)
    bounds, start = [], 0
    for index in range(count):
        stop = start + base + (index < longer)
        bounds.append((start, stop))
        start = stop
    return bounds


def slab_geometry(geometry: Geometry, i0: int, i1: int) -> Geometry:
    """The geometry of the slab ``[i0, i1)``: ``nz`` = its size and
    ``vol_shift_z`` lowered by the distance from the whole volume's z centre
    to the slab's, so that slab index ``i - i0`` stands at the whole
    volume's height of index ``i``."""
    if not 0 <= i0 < i1 <= geometry.nz:
        raise ValueError(f"slab [{i0}, {i1}) must be a non-empty part of [0, nz = {geometry.nz})")
    size = i1 - i0
    centre_offset = i0 + (size - 1) / 2 - (geometry.nz - 1) / 2
    shift = float(np.float32(geometry.vol_shift_z)) - centre_offset * float(np.float32(geometry.pitch_z))
    return dataclasses.replace(geometry, nz=size, vol_shift_z=shift)


def z_coordinates(geometry: Geometry) -> np.ndarray:
    """The voxel heights, float32, as the library computes them."""
    return geometry.axes()[2]


def heights_exact(geometry: Geometry, bounds: Sequence[tuple[int, int]]) -> bool:
    """Whether every slab's voxel heights equal the whole volume's bit for
    bit; the slabs then reproduce one whole-volume call exactly, otherwise
    to within float rounding of the heights.  Holds when every product of a
    centred index and ``pitch_z`` is exact in single precision (a dyadic
    ``pitch_z``, and ``vol_shift_z`` zero or dyadic)."""
    whole = z_coordinates(geometry).view(np.uint32)
    return all(np.array_equal(z_coordinates(slab_geometry(geometry, i0, i1)).view(np.uint32), whole[i0:i1])
               for i0, i1 in bounds if i1 > i0)


def detector_band(geometry: Geometry, i0: int, i1: int) -> tuple[int, int]:
    """The detector rows ``[b0, b1)`` that voxels of the slab ``[i0, i1)``
    can be sampled from, whatever the view.

    A voxel within radius r of the axis lies at a depth in [R - r, R + r]
    along any central ray (R = ``src_radius``), so heights z0 .. z1 land
    between D min(z0/(R-r), z0/(R+r)) and D max(z1/(R-r), z1/(R+r)) on the
    detector (D = ``src_det_dist``).  The band adds the bilinear neighbour
    below the last row and one row each side for the kernel's rounding.
    """
    heights = z_coordinates(geometry)[i0:i1].astype(np.float64)
    x, y, _ = (axis.astype(np.float64) for axis in geometry.axes())
    radius = math.sqrt(np.max(x * x, initial=0.0) + np.max(y * y, initial=0.0))
    near, far = geometry.src_radius - radius, geometry.src_radius + radius
    if near <= 0:
        return 0, geometry.n_v
    low, high = float(heights.min()), float(heights.max())
    lowest = geometry.src_det_dist * min(low / near, low / far)
    highest = geometry.src_det_dist * max(high / near, high / far)
    first = math.floor(lowest / geometry.pitch_v + geometry.centre_v) - 1
    last = math.floor(highest / geometry.pitch_v + geometry.centre_v) + 2
    return min(max(first, 0), geometry.n_v), min(max(last + 1, 0), geometry.n_v)


def band_pointers(band: np.ndarray, b0: int, n_v: int, guard: np.ndarray) -> _native.PointerTable:
    """The projection pointer array of the whole detector over the rows of
    one band: ``proj[a][b]`` is ``band[a, b - b0]`` for rows in the band and
    the shared ``guard`` row for every other row.  Nothing is copied."""
    n_u, rows, _ = band.shape
    if not 0 <= b0 <= b0 + rows <= n_v:
        raise ValueError(f"band rows [{b0}, {b0 + rows}) must lie in [0, n_v = {n_v})")
    table = np.full((n_u, n_v), guard.ctypes.data, dtype=np.uint64)
    if rows:
        table[:, b0:b0 + rows] = _native.row_addresses(band)
    return _native.PointerTable(table, band, guard)


def backproject_slab(band: np.ndarray, b0: int, geometry: Geometry, i0: int, i1: int, *,
                     out: np.ndarray | None = None, guard_value: float = math.nan,
                     library: str | os.PathLike | None = None) -> np.ndarray:
    """Backprojects the slab ``[i0, i1)`` of the volume of ``geometry`` from
    prepared projection rows ``band[n_u, rows, n_views]`` that start at
    detector row ``b0`` and must cover :func:`detector_band`.  Returns
    ``vol[nx, ny, i1 - i0]``, the whole volume's voxels ``[:, :, i0:i1]``.

    ``band`` is used in place when it is float32 with contiguous rows, else
    copied; ``out``, when given, must be such an array of the slab's shape.
    """
    slab = slab_geometry(geometry, i0, i1)
    band = checks.for_library(band)
    if band.shape[0] != geometry.n_u or band.shape[2] != geometry.n_views:
        raise ValueError(f"band shape {band.shape} must be (n_u = {geometry.n_u}, rows, "
                         f"n_views = {geometry.n_views})")
    out = checks.output_volume(out, slab.shape)
    guard = np.full(geometry.n_views, guard_value, dtype=np.float32)
    # Both tables stay referenced until the call returns: the record holds
    # only their addresses.
    proj_table = band_pointers(band, b0, geometry.n_v, guard)
    vol_table = _native.PointerTable.over(out)
    _native.call_fbp(_native.make_record(slab, proj_table, vol_table), library)
    return out
