"""Every host-side check of what reaches the library, before anything does:
the record (its fields, which a :class:`Geometry` checks as it is made, and
its scratch memory) and the caller's arrays against it, in either order
(:mod:`.orders`).  Errors name the argument or field as the Python functions
call it; the command line names its own options where they differ.
"""
from __future__ import annotations

import dataclasses
from typing import Any, Sequence

import numpy as np

from .formats.projections import sliced_through_file
from .geometry import Geometry
from .line_integrals import check_line_integrals, check_not_counts
from .native import library as _native
from .orders import check_order, in_order, shape_error, shape_in_order, volume_shape


def checked_geometry(geometry: Geometry, shape: Sequence[int] | None = None) -> Geometry:
    """``geometry`` with ``shape`` as its volume, once the library could
    take the record: every field in range and its scratch memory available
    (``ValueError`` or :class:`fdk_angle.native.library.ScratchMemoryError`
    otherwise)."""
    if not isinstance(geometry, Geometry):
        raise TypeError(f"geometry must be a fdk_angle.Geometry, not {type(geometry).__name__}")
    geometry.check()
    if shape is not None:
        geometry = dataclasses.replace(geometry, **dict(zip(("nx", "ny", "nz"), volume_shape(shape))))
    _native.check_scratch(geometry)
    return geometry


def run_memory(geometry: Geometry, volume: bool = True) -> dict[str, int]:
    """Bytes of what a whole reconstruction of ``geometry`` holds at once
    as the library runs, by what they hold: the prepared projections, the
    volume (unless ``volume`` is False: the caller's own array) and the
    library's scratch memory."""
    return {"prepared projections": 4 * _native.count_product(*geometry.proj_shape),
            "volume": 4 * _native.count_product(*geometry.shape) if volume else 0,
            "library scratch": _native.scratch_bytes(geometry)}


def check_run_memory(parts: dict[str, int]) -> None:
    """Refuses, before any work, a run whose arrays (``parts``: their bytes
    by what they hold) would not fit together in the memory available
    (:class:`fdk_angle.native.library.NotEnoughMemoryError`)."""
    listed = ", ".join(f"{what} {size / _native.MiB:.1f} MiB" for what, size in parts.items() if size)
    _native.check_available(sum(parts.values()), f"the reconstruction ({listed})")


def check_scan_samples(proj: Any, proj_shape: tuple[int, int, int], order: str = "library") -> Any:
    """A scan's samples ``proj[column, row, view]`` (any array that
    slices; the caller held them in ``order``), once their shape is the
    scan's ``proj_shape`` and their type real."""
    if not hasattr(proj, "shape") or not hasattr(proj, "dtype"):
        proj = np.asarray(proj)
    if tuple(proj.shape) != proj_shape:
        raise shape_error("proj", shape_in_order(tuple(proj.shape), order), proj_shape, ("columns", "rows", "views"),
                          order, " (the Scan's detector_shape and n_views)")
    if np.dtype(proj.dtype).kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    if isinstance(proj, np.ndarray):
        check_line_integrals("proj", _middle_row(proj))
    else:  # read lazily: its values are not looked at ahead of the work
        check_not_counts("proj", proj.dtype)
    return proj


def _middle_row(proj: np.ndarray) -> np.ndarray:
    """The detector's middle row of ``proj[column, row, view]``, as
    ``[column, 1, view]``: under a memory map, read from its file as the
    samples are (:mod:`.formats.mapped`), never through the map."""
    middle = proj.shape[1] // 2
    return sliced_through_file(proj)[:, middle:middle + 1, :]


def as_projections(proj: Any, geometry: Geometry, order: str = "library", line_integrals: bool = True) -> np.ndarray:
    """``proj`` (held in ``order``) as an array ``[n_u, n_v, n_views]``,
    once its dtype is real and its shape is that of ``geometry``, and
    unless they are prepared projections (``line_integrals`` False), once
    they are not detector counts."""
    check_order(order)
    # A memory map stays one, to be read through its file.
    proj = proj if isinstance(proj, np.memmap) else np.asarray(proj)
    if proj.dtype.kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    if proj.shape != shape_in_order(geometry.proj_shape, order):
        raise shape_error("proj", proj.shape, geometry.proj_shape, ("n_u", "n_v", "n_views"), order)
    proj = in_order(proj, order)
    if line_integrals:
        check_line_integrals("proj", _middle_row(proj))
    return proj


def for_library(proj: np.ndarray) -> np.ndarray:
    """``proj`` itself when the library can read it in place, else an
    aligned float32 copy with contiguous rows (``np.ascontiguousarray``
    would hand back a contiguous but misaligned array unchanged)."""
    return proj if _native.usable_in_place(proj) else np.array(proj, dtype=np.float32, order="C")


def output_volume(out: np.ndarray | None, shape: tuple[int, int, int], order: str = "library") -> np.ndarray:
    """``out`` (held in ``order``) as ``vol[x, y, z]`` once it can take the
    volume ``shape`` in place, or a new array."""
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a numpy array, not {type(out).__name__}")
    if out.shape != shape_in_order(shape, order):
        raise shape_error("out", out.shape, shape, ("nx", "ny", "nz"), order)
    out = in_order(out, order)
    if not _native.usable_in_place(out):
        axis = "last" if order == "library" else "first"
        raise ValueError(f"out must be float32 with a contiguous {axis} axis (dtype {out.dtype}, "
                         f"strides {in_order(out, order).strides}); it is written in place, never copied")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    return out
