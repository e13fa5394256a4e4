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

_FLOAT_PTR3 = ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))


def _record_fields() -> list[tuple[str, type]]:
    scalars = [(f.name, ctypes.c_int32 if f.type == "int" else ctypes.c_float)
               for f in dataclasses.fields(Geometry)]
    return scalars + [("proj", _FLOAT_PTR3), ("vol", _FLOAT_PTR3)]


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


class PointerArray:
    """A three-level pointer array over a 3-D numpy array whose last axis is
    contiguous.  No element is copied: the rows are the array's own memory.
    Keep this object alive as long as the library may use the pointer."""

    def __init__(self, array: np.ndarray):
        if not usable_in_place(array):
            raise ValueError("a pointer array needs float32 with a contiguous last axis")
        self.array = array
        if array.size == 0:
            # The library dereferences neither array when any of its sizes
            # is zero (no view, no sample pair, or no voxel), and an axis
            # may still be huge: build no pointers at all.
            self.rows = np.zeros((0, 0), dtype=np.uint64)
            self.top = np.zeros(1, dtype=np.uint64)
            return
        n0, n1, _ = array.shape
        s0, s1, _ = array.strides
        starts = (array.ctypes.data + np.arange(n0, dtype=np.int64)[:, None] * s0
                  + np.arange(n1, dtype=np.int64)[None, :] * s1)
        self.rows = np.ascontiguousarray(starts, dtype=np.uint64)
        self.top = np.uint64(self.rows.ctypes.data) + np.arange(n0, dtype=np.uint64) * np.uint64(8 * n1)

    @property
    def pointer(self):
        return ctypes.cast(self.top.ctypes.data, _FLOAT_PTR3)


def make_record(geometry: Geometry, proj: PointerArray, vol: PointerArray) -> FbpParams:
    record = FbpParams(**geometry.to_dict())
    record.proj = proj.pointer
    record.vol = vol.pointer
    return record


def call_fbp(record: FbpParams, library: str | os.PathLike | None = None) -> None:
    """The one native call; everything before it is checked in Python."""
    load_library(library).fbp(ctypes.byref(record))
