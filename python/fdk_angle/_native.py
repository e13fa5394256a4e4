"""The shared library as a host sees it: finding it, the parameter record,
and the three-level pointer arrays over numpy memory."""
from __future__ import annotations

import ctypes
import dataclasses
import os
from pathlib import Path

import numpy as np

from .geometry import Geometry

LIBRARY_SONAME = "libinterface_fdk_angle.so.1"
LIBRARY_ENV = "FDK_ANGLE_LIBRARY"
# pip install builds the library and puts it here, beside the modules.
BUNDLED_LIBRARY = Path(__file__).with_name(LIBRARY_SONAME)

FLOAT_PTR3 = ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))


def _record_fields() -> list[tuple[str, type]]:
    scalars = [(f.name, ctypes.c_int32 if f.type == "int" else ctypes.c_float)
               for f in dataclasses.fields(Geometry)]
    return scalars + [("proj", FLOAT_PTR3), ("vol", FLOAT_PTR3)]


class FbpParams(ctypes.Structure):
    """``fbp_params``: 23 four-byte scalars in the order of
    :class:`Geometry`, then the projection and volume pointers (at offsets
    96 and 104 after alignment padding); 112 bytes in all."""

    _fields_ = _record_fields()


def library_candidates(path: str | os.PathLike | None = None) -> list[str]:
    """Where the library is looked for, in order: ``path`` alone when given;
    otherwise the copy installed inside this package, then the file the
    environment variable ``FDK_ANGLE_LIBRARY`` names or, when it is unset,
    ``libinterface_fdk_angle.so.1`` on the loader's search path (after
    ``cmake --install`` and ``ldconfig``).  A set ``FDK_ANGLE_LIBRARY`` that
    does not load is reported, not passed over for some other copy."""
    if path is not None:
        return [os.fspath(path)]
    bundled = [os.fspath(BUNDLED_LIBRARY)] if BUNDLED_LIBRARY.is_file() else []
    return bundled + [os.environ.get(LIBRARY_ENV) or LIBRARY_SONAME]


_loaded: dict[str, ctypes.CDLL] = {}


def load_library(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """The loaded library, with ``fbp`` declared (see
    :func:`library_candidates` for the search order).  ``ctypes.CDLL``
    releases the GIL for the duration of every call."""
    tried = []
    for candidate in library_candidates(path):
        if candidate in _loaded:
            return _loaded[candidate]
        try:
            library = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
            continue
        library.fbp.argtypes = [ctypes.POINTER(FbpParams)]
        library.fbp.restype = None
        _loaded[candidate] = library
        return library
    raise OSError(f"cannot load libinterface_fdk_angle.so; tried: {'; '.join(tried)}. Install the package "
                  f"with pip (pip install ./python builds the library into it) or set {LIBRARY_ENV} "
                  f"to the library's path")


def usable_in_place(array: np.ndarray) -> bool:
    """True when the library can read ``array`` through row pointers into
    its own memory: aligned native float32 with contiguous rows along the
    last axis (an empty array always qualifies)."""
    return (array.dtype == np.float32 and array.dtype.isnative and array.flags.aligned
            and (array.size == 0 or array.shape[2] == 1 or array.strides[2] == 4))


def row_addresses(array: np.ndarray) -> np.ndarray:
    """The address of every row ``array[a, b, :]`` of a 3-D array whose last
    axis is contiguous, as ``uint64[n0, n1]``."""
    if not usable_in_place(array):
        raise ValueError("a pointer array needs aligned native float32 with a contiguous last axis")
    n0, n1, _ = array.shape
    s0, s1, _ = array.strides
    starts = (array.ctypes.data + np.arange(n0, dtype=np.int64)[:, None] * s0
              + np.arange(n1, dtype=np.int64)[None, :] * s1)
    return np.ascontiguousarray(starts, dtype=np.uint64)


class PointerTable:
    """The library's three-level array over rows that live anywhere:
    ``rows[a, b]`` is the address of row (a, b).  ``keep`` holds the arrays
    the rows point into; keep this object alive as long as the library may
    use the pointer."""

    def __init__(self, rows: np.ndarray, *keep: np.ndarray):
        self.keep = keep
        self.rows = np.ascontiguousarray(rows, dtype=np.uint64)
        n0, n1 = self.rows.shape
        self.top = np.uint64(self.rows.ctypes.data) + np.arange(n0, dtype=np.uint64) * np.uint64(8 * n1)

    @classmethod
    def over(cls, array: np.ndarray) -> "PointerTable":
        """A table over a 3-D numpy array whose last axis is contiguous; no
        element is copied.  An empty array gets no pointers at all: the
        library dereferences neither array when any of its sizes is zero (no
        view, no sample pair, or no voxel), and an axis may still be huge."""
        if array.size == 0:
            return cls(np.zeros((0, 0), dtype=np.uint64), array)
        return cls(row_addresses(array), array)

    @property
    def pointer(self):
        return ctypes.cast(self.top.ctypes.data, FLOAT_PTR3)


def make_record(geometry: Geometry, proj: PointerTable, vol: PointerTable) -> FbpParams:
    record = FbpParams(**geometry.to_dict())
    record.proj = proj.pointer
    record.vol = vol.pointer
    return record


def call_fbp(record: FbpParams, library: str | os.PathLike | None = None) -> None:
    """The one native call; everything before it is checked in Python."""
    load_library(library).fbp(ctypes.byref(record))
