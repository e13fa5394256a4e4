"""Checks of the caller's arrays against a geometry, before anything reaches
the library."""
from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from . import _native
from .geometry import Geometry


def as_projections(proj: Any, geometry: Geometry) -> np.ndarray:
    """``proj`` as an array, once its dtype is real and its shape is
    ``(n_u, n_v, n_views)`` of ``geometry``."""
    proj = np.asarray(proj)
    if proj.dtype.kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    if proj.shape != geometry.proj_shape:
        raise ValueError(f"proj shape {proj.shape} must be (n_u, n_v, n_views) = {geometry.proj_shape}")
    return proj


def for_library(proj: np.ndarray) -> np.ndarray:
    """``proj`` itself when the library can read it in place, else an
    aligned float32 copy with contiguous rows (``np.ascontiguousarray``
    would hand back a contiguous but misaligned array unchanged)."""
    return proj if _native.usable_in_place(proj) else np.array(proj, dtype=np.float32, order="C")


def volume_shape(shape: Sequence[int]) -> tuple[int, int, int]:
    try:
        values = tuple(shape)
    except TypeError:
        raise ValueError(f"shape = {shape!r} must be (nx, ny, nz)") from None
    if len(values) != 3:
        raise ValueError(f"shape = {shape!r} must be (nx, ny, nz)")
    return values


def output_volume(out: np.ndarray | None, shape: tuple[int, int, int]) -> np.ndarray:
    """``out`` once it can take the volume in place, or a new array."""
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a numpy array, not {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out shape {out.shape} must be (nx, ny, nz) = {shape}")
    if not _native.usable_in_place(out):
        raise ValueError(f"out must be float32 with a contiguous last axis (dtype {out.dtype}, "
                         f"strides {out.strides}); it is written in place, never copied")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    return out
