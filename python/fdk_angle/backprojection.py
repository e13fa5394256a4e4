"""Backprojection through the shared library, every input checked first."""
from __future__ import annotations

import dataclasses
import os
from typing import Sequence

import numpy as np

from . import _native, arrays
from .geometry import Geometry


def backproject(proj: np.ndarray, geometry: Geometry, shape: Sequence[int] | None = None, *,
                out: np.ndarray | None = None,
                library: str | os.PathLike | None = None) -> np.ndarray:
    """Backprojects prepared projections into a volume.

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
    reaches the library before every check has passed.  The call releases
    the GIL, so threads may backproject into different volumes at once.
    """
    if not isinstance(geometry, Geometry):
        raise TypeError(f"geometry must be a fdk_angle.Geometry, not {type(geometry).__name__}")
    geometry.check()
    if shape is not None:
        geometry = dataclasses.replace(geometry, **dict(zip(("nx", "ny", "nz"), arrays.volume_shape(shape))))
    proj = arrays.for_library(arrays.as_projections(proj, geometry))
    vol = arrays.output_volume(out, geometry.shape)
    proj_table = _native.PointerTable.over(proj)
    vol_table = _native.PointerTable.over(vol)
    _native.call_fbp(_native.make_record(geometry, proj_table, vol_table), library)
    return vol
