"""Every host-side check of what reaches the library, before anything does:
the record (its fields, which a :class:`Geometry` checks as it is made, and
its scratch memory), the caller's arrays against it, and the choices the
functions take.  Errors name the argument or field as the Python functions
call it; the command line names its own options where they differ.
"""
from __future__ import annotations

import dataclasses
from typing import Any, Callable, Sequence

import numpy as np

from . import _native
from .geometry import Geometry


# How a caller's arrays are indexed: the library's order, projections
# proj[column, row, view] and volumes vol[x, y, z]; or numpy's habit,
# proj[view, row, column] and vol[z, y, x].  Each is the other reversed.
ORDERS = ("library", "numpy")


class ArgumentError(ValueError):
    """A ``ValueError`` about arguments the caller gave, named as the Python
    functions call them, or as :meth:`naming` says (the command line's
    options): ``template`` holds ``{name}`` where each of ``names`` goes."""

    def __init__(self, template: str, *names: str):
        self.template, self.names = template, names
        super().__init__(self.naming(lambda name: name))

    def naming(self, option: Callable[[str], str]) -> str:
        message = self.template
        for name in self.names:
            message = message.replace("{" + name + "}", option(name))
        return message


def check_choice(name: str, value: str, choices: tuple[str, ...]) -> None:
    if value not in choices:
        raise ValueError(f"{name} = {value!r} must be one of {', '.join(choices)}")


def check_order(order: str) -> None:
    check_choice("order", order, ORDERS)


def checked_geometry(geometry: Geometry, shape: Sequence[int] | None = None) -> Geometry:
    """``geometry`` with ``shape`` as its volume, once the library could
    take the record: every field in range and its scratch memory available
    (``ValueError`` or :class:`fdk_angle._native.ScratchMemoryError`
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
    (:class:`fdk_angle._native.NotEnoughMemoryError`)."""
    listed = ", ".join(f"{what} {size / _native.MiB:.1f} MiB" for what, size in parts.items() if size)
    _native.check_available(sum(parts.values()), f"the reconstruction ({listed})")


def check_scan_samples(proj: Any, scan: Any) -> Any:
    """A scan's samples ``proj[column, row, view]`` (any array that
    slices), once their shape and type are the scan's."""
    from .scan import Scan  # which checks its own fields with this module
    if not isinstance(scan, Scan):
        raise TypeError(f"scan must be a fdk_angle.Scan, not {type(scan).__name__}")
    if not hasattr(proj, "shape") or not hasattr(proj, "dtype"):
        proj = np.asarray(proj)
    if tuple(proj.shape) != scan.proj_shape:
        raise ValueError(f"proj shape {tuple(proj.shape)} must be (columns, rows, views) = {scan.proj_shape}")
    if np.dtype(proj.dtype).kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    return proj


def in_order(array: Any, order: str) -> Any:
    """``array`` (a projection stack or a volume) held in ``order`` seen in
    the other order: the same array for ``"library"``, its reversed axes
    (a view, never a copy) for ``"numpy"``.  The reversal is its own
    inverse, so the same call turns a result back to the caller's order."""
    check_order(order)
    return array if order == "library" else array.transpose(2, 1, 0)


def projections_in_library_order(proj: Any, order: str) -> np.ndarray:
    """The caller's projections as ``proj[column, row, view]``."""
    check_order(order)
    proj = np.asarray(proj)
    if proj.ndim != 3:
        raise ValueError(f"proj must have 3 axes, not {proj.ndim}")
    return in_order(proj, order)


def shape_in_order(shape: tuple[int, int, int], order: str) -> tuple[int, int, int]:
    """A library-order shape as a caller in ``order`` holds it."""
    check_order(order)
    return shape if order == "library" else volume_shape(shape)[::-1]


def as_projections(proj: Any, geometry: Geometry, order: str = "library") -> np.ndarray:
    """``proj`` (held in ``order``) as an array ``[n_u, n_v, n_views]``,
    once its dtype is real and its shape is that of ``geometry``."""
    check_order(order)
    proj = np.asarray(proj)
    if proj.dtype.kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    if proj.shape != shape_in_order(geometry.proj_shape, order):
        names = "(n_u, n_v, n_views)" if order == "library" else "(n_views, n_v, n_u)"
        raise ValueError(f"proj shape {proj.shape} must be {names} = {shape_in_order(geometry.proj_shape, order)}")
    return in_order(proj, order)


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


def output_volume(out: np.ndarray | None, shape: tuple[int, int, int], order: str = "library") -> np.ndarray:
    """``out`` (held in ``order``) as ``vol[x, y, z]`` once it can take the
    volume ``shape`` in place, or a new array."""
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a numpy array, not {type(out).__name__}")
    if out.shape != shape_in_order(shape, order):
        names = "(nx, ny, nz)" if order == "library" else "(nz, ny, nx)"
        raise ValueError(f"out shape {out.shape} must be {names} = {shape_in_order(shape, order)}")
    out = in_order(out, order)
    if not _native.usable_in_place(out):
        axis = "last" if order == "library" else "first"
        raise ValueError(f"out must be float32 with a contiguous {axis} axis (dtype {out.dtype}, "
                         f"strides {in_order(out, order).strides}); it is written in place, never copied")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    return out
