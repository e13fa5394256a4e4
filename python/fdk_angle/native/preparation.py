"""The native half of the preparation (``libfdk_angle_prepare.so``): one
call resamples, weights and filters a block of samples into its place in
the library's array.  ctypes releases the GIL for the call, so the
preparation's threads run it in parallel.

Each thread of the native code keeps its buffers from block to block, and
every row goes through the same FFTW plan of the same batch of rows, so a
row's bits depend neither on its block nor on its thread."""
from __future__ import annotations

import ctypes
import os
import weakref
from typing import Protocol

import numpy as np

from . import library as _native

DONE, NON_FINITE_SAMPLES, NON_FINITE_RESULT, INVALID, NO_MEMORY = 0, 1, 2, -1, -2

_FLOAT = np.dtype(np.float32)


class _Taps(ctypes.Structure):
    _fields_ = [("start", ctypes.c_void_p), ("weights", ctypes.c_void_p), ("taps", ctypes.c_int32)]


class _Block(ctypes.Structure):
    """``fdk_prep_block``: the samples ``[view][row][column]``, the taps
    along each axis, the weights and the target ``[u][row][view]``, strides
    in floats."""

    _fields_ = [("samples", ctypes.c_void_p),
                ("sample_views", ctypes.c_int64), ("sample_rows", ctypes.c_int64),
                ("sample_columns", ctypes.c_int64),
                ("sample_stride_view", ctypes.c_int64), ("sample_stride_row", ctypes.c_int64),
                ("sample_stride_column", ctypes.c_int64),
                ("views", ctypes.c_int32), ("rows", ctypes.c_int32),
                ("view_taps", _Taps), ("column_taps", _Taps), ("row_taps", _Taps),
                ("redundancy", ctypes.c_void_p), ("redundancy_stride", ctypes.c_int64),
                ("weight_before", ctypes.c_void_p), ("weight_after", ctypes.c_void_p),
                ("weight_stride", ctypes.c_int64),
                ("target", ctypes.c_void_p), ("target_stride_column", ctypes.c_int64),
                ("target_stride_row", ctypes.c_int64), ("target_stride_view", ctypes.c_int64)]


def _declare(library: ctypes.CDLL) -> None:
    library.fdk_prep_filter_create.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
    library.fdk_prep_filter_create.restype = ctypes.c_void_p
    library.fdk_prep_filter_destroy.argtypes = [ctypes.c_void_p]
    library.fdk_prep_filter_destroy.restype = None
    library.fdk_prep_run.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Block)]
    library.fdk_prep_run.restype = ctypes.c_int32
    library.fdk_prep_working_bytes.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64]
    library.fdk_prep_working_bytes.restype = ctypes.c_int64
    library.fdk_prep_read_runs.argtypes = [ctypes.c_int32, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64,
                                           ctypes.c_int64, ctypes.c_void_p]
    library.fdk_prep_read_runs.restype = ctypes.c_int32


def load() -> ctypes.CDLL:
    """The preparation's shared object, its functions declared."""
    return _native.load_preparation(_declare)


def read_runs(fd: int, offset: int, stride: int, out: np.ndarray) -> bool:
    """Fills ``out`` (contiguous) with ``len(out)`` runs of the file ``fd``,
    the first at byte ``offset`` and each ``stride`` bytes after the one
    before, in one native call (one release of the GIL, where a ``pread``
    a run would hand it over once a run); False when the file ends within
    a run.  A failed read raises ``OSError``."""
    library = load()
    ctypes.set_errno(0)
    if library.fdk_prep_read_runs(fd, offset, stride, out[0].nbytes if len(out) else 0, len(out),
                                  out.ctypes.data) == 0:
        return True
    error = ctypes.get_errno()
    if error:
        raise OSError(error, os.strerror(error))
    return False


class Taps(Protocol):
    """Taps along one axis (:class:`fdk_angle.detectors.Interpolation`)."""

    first: np.ndarray
    weights: np.ndarray
    identity: bool


def _floats(array: np.ndarray) -> np.ndarray:
    """``array`` as aligned native float32 (itself when it is)."""
    if array.dtype == _FLOAT and array.flags.aligned:
        return array
    return np.array(array, dtype=_FLOAT)


def _strides(array: np.ndarray) -> list[int]:
    return [stride // _FLOAT.itemsize for stride in array.strides]


class BlockFilter:
    """The ramp filter of rows of ``n_u`` samples, its response given for
    every frequency of the padded rows, with the inverse transform's 1 /
    size; and the weights before and after it, ``[n_u, rows]`` float32."""

    def __init__(self, response: np.ndarray, before: np.ndarray, after: np.ndarray):
        self.library = library = load()
        self.n_u = before.shape[0]
        response = np.ascontiguousarray(response, dtype=_FLOAT)
        # [row, u]: a row's weights are read along the columns.
        self.before = np.ascontiguousarray(before.T, dtype=_FLOAT)
        self.after = np.ascontiguousarray(after.T, dtype=_FLOAT)
        self.handle = library.fdk_prep_filter_create(self.n_u, response.size, response.ctypes.data)
        if not self.handle:
            raise MemoryError(f"cannot plan the filter of rows of {self.n_u} samples padded to {response.size}")
        weakref.finalize(self, library.fdk_prep_filter_destroy, self.handle)

    def working_bytes(self, sample_columns: int, rows_read: int = 1) -> int:
        """Bytes that a thread running blocks of this filter keeps, for
        samples of ``sample_columns`` columns whose library rows each read
        at most ``rows_read`` of their rows."""
        return self.library.fdk_prep_working_bytes(self.handle, sample_columns, rows_read)

    def run(self, samples: np.ndarray, first_row: int, target: np.ndarray, *, views: Taps | None = None,
            columns: Taps | None = None, rows: Taps | None = None, redundancy: np.ndarray | None = None) -> int:
        """Prepares ``samples[column, row, view]`` (float32) into ``target[u,
        row, view]``, the library's rows from ``first_row`` on; ``views``,
        ``columns`` and ``rows`` interpolate among the samples (None: they
        are the library's), ``redundancy[u, view]`` weights the views.
        Returns the native call's status (:data:`DONE` ...)."""
        n_u, n_rows, n_views = target.shape
        if (target.dtype != _FLOAT or not target.flags.aligned or not target.flags.writeable or n_u != self.n_u
                or not 0 <= first_row <= self.before.shape[0] - n_rows):
            raise ValueError(f"a target of shape {target.shape} from row {first_row} does not fit the filter's "
                             f"{self.before.shape[::-1]} weights, or is not writable aligned float32")
        samples = _floats(samples)
        keep = []

        def taps(interpolation: Taps | None, positions: tuple[int, ...]) -> _Taps:
            if interpolation is None or interpolation.identity:
                return _Taps(None, None, 1)
            try:  # taps the same along an axis may be given once for all
                first = np.broadcast_to(interpolation.first, positions)
                weights = np.broadcast_to(interpolation.weights, positions + interpolation.weights.shape[-1:])
            except ValueError:
                raise ValueError(f"taps at {interpolation.first.shape} positions where {positions} are "
                                 f"prepared") from None
            start = np.ascontiguousarray(first, dtype=np.int32)
            weights = np.ascontiguousarray(weights, dtype=_FLOAT)
            keep.extend((start, weights))
            return _Taps(start.ctypes.data, weights.ctypes.data, weights.shape[-1])

        block = _Block(samples.ctypes.data, *samples.shape[::-1], *_strides(samples)[::-1], n_views, n_rows,
                       taps(views, (n_views,)), taps(columns, (n_u,)), taps(rows, (n_u, n_rows)))
        if redundancy is not None:
            redundancy = np.ascontiguousarray(redundancy, dtype=_FLOAT)  # [u, view], views contiguous
            if redundancy.shape != (n_u, n_views):
                raise ValueError(f"redundancy weights {redundancy.shape} for a block of {(n_u, n_views)}")
            block.redundancy, block.redundancy_stride = redundancy.ctypes.data, redundancy.shape[1]
        block.weight_before = self.before[first_row:].ctypes.data
        block.weight_after = self.after[first_row:].ctypes.data
        block.weight_stride = self.n_u
        block.target = target.ctypes.data
        block.target_stride_column, block.target_stride_row, block.target_stride_view = _strides(target)
        status = self.library.fdk_prep_run(self.handle, ctypes.byref(block))
        if status == INVALID:
            raise ValueError("the native preparation refused a block that does not fit its arrays")
        if status == NO_MEMORY:
            raise MemoryError("the native preparation could not allocate its working memory")
        return status
