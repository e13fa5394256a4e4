"""The shared library as a host sees it: finding it, the parameter record,
and the three-level pointer arrays over numpy memory."""
from __future__ import annotations

import ctypes
import dataclasses
import math
import os
import queue
import resource
import threading
from pathlib import Path
from typing import Callable

import numpy as np

from ..geometry import Geometry

LIBRARY_SONAME = "libinterface_fdk_angle.so.1"
LIBRARY_ENV = "FDK_ANGLE_LIBRARY"
# pip install builds the library and puts it in the package's folder, above
# this one.
PACKAGE_FOLDER = Path(__file__).parent.parent
BUNDLED_LIBRARY = PACKAGE_FOLDER / LIBRARY_SONAME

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


# The scan preparation's own shared object (resampling and filtering),
# built and installed beside the library.
PREPARATION_SONAME = "libfdk_angle_prepare.so.1"
BUNDLED_PREPARATION = PACKAGE_FOLDER / PREPARATION_SONAME


def preparation_candidates() -> list[str]:
    """Where the preparation's shared object is looked for, in order: the
    copy installed inside this package; else the folder of the library file
    ``FDK_ANGLE_LIBRARY`` names, when set (a build tree); else
    ``libfdk_angle_prepare.so.1`` on the loader's search path."""
    if BUNDLED_PREPARATION.is_file():
        return [os.fspath(BUNDLED_PREPARATION)]
    library = os.environ.get(LIBRARY_ENV)
    if library:
        return [os.path.join(os.path.dirname(os.path.abspath(library)), PREPARATION_SONAME)]
    return [PREPARATION_SONAME]


_loaded: dict[str, ctypes.CDLL] = {}


def _load_first(candidates: list[str], declare: Callable[[ctypes.CDLL], None],
                use_errno: bool = False) -> tuple[ctypes.CDLL | None, str]:
    """The first of ``candidates`` that loads, its functions declared, and
    (when none does) what each attempt answered."""
    tried = []
    for candidate in candidates:
        if candidate in _loaded:
            return _loaded[candidate], ""
        try:
            library = ctypes.CDLL(candidate, use_errno=use_errno)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
            continue
        try:
            declare(library)
        except AttributeError as error:
            # Found and loaded, but not the build these modules call: it is
            # reported, not passed over for some other copy.
            symbol = str(error).rpartition(": ")[2]
            raise OSError(f"{loaded_file(library)}: has no function {symbol}, so it is from another build "
                          f"than this package: install the package again (pip install ./python), or "
                          f"build the library and its preparation object together") from None
        _loaded[candidate] = library
        return library, ""
    return None, "; ".join(tried)


def loaded_file(library: ctypes.CDLL) -> str:
    """The file the loader mapped for ``library``, wherever it found it."""
    stem = os.path.basename(library._name).partition(".so")[0]
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        mapped = next((word for word in maps.read().split() if os.path.basename(word).startswith(stem + ".so")),
                      library._name)
    return os.path.realpath(mapped)


def _declare_fbp(library: ctypes.CDLL) -> None:
    library.fbp.argtypes = [ctypes.POINTER(FbpParams)]
    library.fbp.restype = None


def load_library(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """The loaded library, with ``fbp`` declared (see
    :func:`library_candidates` for the search order).  ``ctypes.CDLL``
    releases the GIL for the duration of every call."""
    library, tried = _load_first(library_candidates(path), _declare_fbp)
    if library is None:
        raise OSError(f"cannot load libinterface_fdk_angle.so; tried: {tried}. Install the package "
                      f"with pip (pip install ./python builds the library into it) or set {LIBRARY_ENV} "
                      f"to the library's path")
    return library


def load_preparation(declare: Callable[[ctypes.CDLL], None]) -> ctypes.CDLL:
    """The loaded preparation object (see :func:`preparation_candidates`),
    its functions declared by ``declare`` when it is first loaded."""
    library, tried = _load_first(preparation_candidates(), declare, use_errno=True)
    if library is None:
        raise OSError(f"cannot load libfdk_angle_prepare.so; tried: {tried}. Install the package with pip "
                      f"(pip install ./python builds it into it) or set {LIBRARY_ENV} to the path of a "
                      f"library built beside it")
    return library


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
    ``rows[a, b]`` is the address of row (a, b).  ``array`` is the data the
    rows point into and ``keep`` every array they point into (``array`` and,
    say, a shared guard row); keep this object alive as long as the library
    may use the pointer."""

    def __init__(self, rows: np.ndarray, array: np.ndarray, *more: np.ndarray):
        self.array = array
        self.keep = (array, *more)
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
    """The record of one call over the two tables.  The record keeps the
    tables (and so the arrays) alive for as long as it lives itself."""
    record = FbpParams(**geometry.to_dict())
    record.proj = proj.pointer
    record.vol = vol.pointer
    record.tables = (proj, vol)
    return record


# The scratch memory of one call.  The library takes five tables, src_pos and
# view_dir (n_views pairs of floats each) and coord_x, coord_y and coord_z
# (max(grid_size, axis) floats each), and the fast kernel at most
# FAST_KERNEL_SCRATCH more whenever a view can reach a voxel.
FAST_KERNEL_SCRATCH = 64 << 20
# Tables beyond this, and beyond the size of the volume and projections
# together, mean a record whose grid_size or n_views is out of proportion to
# the data it describes.
TABLE_ALLOWANCE = 64 << 20

MiB = 1 << 20


def _count(value: int) -> int:
    """A count of the record as the library takes it: none when negative."""
    return max(int(value), 0)


def count_product(*counts: int) -> int:
    return math.prod(_count(value) for value in counts)


def table_bytes(record) -> int:
    """Bytes of the five scratch tables for ``record`` (an :class:`FbpParams`
    or a :class:`Geometry`)."""
    coordinates = sum(max(_count(record.grid_size), _count(axis)) for axis in (record.nx, record.ny, record.nz))
    return 2 * 8 * _count(record.n_views) + 4 * coordinates


def scratch_bytes(record) -> int:
    """Scratch memory of one call: the tables and, when any view can reach
    a voxel, the fast kernel's share."""
    voxels = count_product(record.nx, record.ny, record.nz)
    kernel = record.n_views > 0 and record.n_u >= 2 and record.n_v >= 2 and voxels > 0
    return table_bytes(record) + (FAST_KERNEL_SCRATCH if kernel else 0)


# Overrides the estimate of the memory a run may take: bytes, or with a
# binary suffix (K, M, G, T), as in FDK_ANGLE_MEMORY=16G.
MEMORY_ENV = "FDK_ANGLE_MEMORY"
_SUFFIXES = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


class NotEnoughMemoryError(MemoryError, ValueError):
    """A run refused before any work: what it needs is more than the memory
    available to it."""


class ScratchMemoryError(NotEnoughMemoryError):
    """The library's scratch memory could not be, or was not, allocated."""


def memory_limit() -> tuple[int, str] | None:
    """Bytes this process may still take, and the words that say so: the
    setting ``FDK_ANGLE_MEMORY`` when given; else the system's available
    memory and what an address-space limit leaves, whichever is smaller (an
    estimate: the system may free more, another process may take it
    first); None when neither is known."""
    given = os.environ.get(MEMORY_ENV, "").strip()
    if given:
        suffix = given[-1].upper() if given[-1].isalpha() else ""
        number = given[:len(given) - len(suffix)]
        if not number.isdigit() or suffix not in _SUFFIXES:
            raise ValueError(f"{MEMORY_ENV}={given} must be a number of bytes, optionally with K, M, G or T "
                             f"(say {MEMORY_ENV}=16G)")
        limit = int(number) * _SUFFIXES[suffix]
        return limit, f"{MEMORY_ENV} allows {limit / MiB:.0f} MiB"
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError):
        pass
    address_space, _ = resource.getrlimit(resource.RLIMIT_AS)
    if address_space != resource.RLIM_INFINITY:
        try:
            with open("/proc/self/statm", encoding="ascii") as statm:
                used = int(statm.read().split()[0]) * resource.getpagesize()
            limits.append(max(address_space - used, 0))
        except (OSError, ValueError):
            pass
    if not limits:
        return None
    return min(limits), (f"only {min(limits) / MiB:.0f} MiB is available, as the system estimates it (set "
                         f"{MEMORY_ENV} to the bytes this run may take, say {MEMORY_ENV}=16G, to override "
                         f"the estimate)")


def memory_shortfall(needed: int) -> str | None:
    """None when ``needed`` bytes are within :func:`memory_limit`, else the
    words that say what is available and how to override it."""
    limit = memory_limit()
    return limit[1] if limit is not None and needed > limit[0] else None


def check_available(needed: int, what: str, error: type[NotEnoughMemoryError] = NotEnoughMemoryError) -> None:
    """Raises ``error`` when ``needed`` bytes (``what`` needs them) are more
    than :func:`memory_limit` allows."""
    shortfall = memory_shortfall(needed)
    if shortfall:
        raise error(f"{what} needs {needed / MiB:.0f} MiB, but {shortfall}")


def check_scratch(record) -> None:
    """Refuses, before the call, a record whose scratch memory the library
    could not get (more than is available) or that is out of proportion to
    its data (tables beyond the volume and projections plus 64 MiB).  The
    library cannot report a failed allocation other than by a volume of NaN."""
    tables = table_bytes(record)
    data = 4 * (count_product(record.n_u, record.n_v, record.n_views) + count_product(record.nx, record.ny, record.nz))
    what = f"n_views = {record.n_views} and grid_size = {record.grid_size}"
    if tables > data + TABLE_ALLOWANCE:
        raise ValueError(f"the library's scratch tables would take {tables / MiB:.0f} MiB for {what}, "
                         f"more than the projections and volume themselves ({data / MiB:.0f} MiB) plus "
                         f"{TABLE_ALLOWANCE // MiB} MiB: grid_size or n_views is out of proportion to the data")
    check_available(scratch_bytes(record), f"the library's scratch memory for {what}", ScratchMemoryError)


def failed_allocation(record) -> bool:
    """The library's answer to a failed scratch allocation: a volume all
    NaN, from finite projections, with at least one view and one voxel.
    Only the first voxel is read unless it is NaN."""
    proj, vol = record.tables
    volume = vol.array
    if record.n_views <= 0 or volume.size == 0 or not np.isnan(volume[0, 0, 0]):
        return False
    return bool(np.isnan(volume).all()) and bool(np.isfinite(proj.array).all())


# Completion events of the native calls now running.
_running: set[threading.Event] = set()


def running_calls() -> int:
    """Native calls still running; after an interrupt their callers have
    moved on while they run to their end."""
    return len(_running)


class _CallThreads:
    """The threads that make the native calls, kept from one call to the
    next: each keeps its OpenMP team, which a new thread would have to build
    (2.5 ms, a hundred times a small call).  One is started when none is
    idle, so that calls from several threads still run at once."""

    def __init__(self) -> None:
        self._idle: queue.SimpleQueue = queue.SimpleQueue()  # inboxes of idle threads

    def run(self, job: Callable[[], None]) -> None:
        try:
            inbox = self._idle.get_nowait()
        except queue.Empty:
            inbox = queue.SimpleQueue()
            inbox.put(job)  # before the start: an interrupt there cannot lose the job
            threading.Thread(target=self._serve, args=(inbox,), name="fbp", daemon=True).start()
            return
        inbox.put(job)

    def _serve(self, inbox: queue.SimpleQueue) -> None:
        while True:
            job = inbox.get()
            job()
            del job  # the record and its arrays are the caller's again
            self._idle.put(inbox)


_call_threads = _CallThreads()


def _forget_threads_after_fork() -> None:
    # A forked child has none of its parent's threads, only their inboxes.
    global _call_threads
    _call_threads = _CallThreads()
    _running.clear()


os.register_at_fork(after_in_child=_forget_threads_after_fork)


def call_fbp(record: FbpParams, library: str | os.PathLike | None = None) -> None:
    """The one native call; everything before it is checked in Python.

    The call runs in a thread of its own while this thread waits for it, so
    that Ctrl-C (``KeyboardInterrupt``) reaches the caller at once.  The
    library cannot be stopped: an interrupted call runs on to its end, and
    its thread holds the record, and through it every array the call reads
    or writes, until then.

    Raises :class:`ScratchMemoryError` for a record whose scratch memory is
    not available (see :func:`check_scratch`), and when the library answers
    a failed allocation with a volume of NaN.
    """
    fbp = load_library(library).fbp
    check_scratch(record)
    finished = threading.Event()

    def job() -> None:
        try:
            fbp(ctypes.byref(record))
        finally:
            _running.discard(finished)
            finished.set()

    _running.add(finished)
    try:
        _call_threads.run(job)
    except RuntimeError:  # no thread to be had
        _running.discard(finished)
        raise
    # In slices: Ctrl-C may be delivered to any thread of the process, and
    # Python acts on it only once this one runs again.
    while not finished.wait(0.05):
        pass
    if failed_allocation(record):
        raise ScratchMemoryError(f"the library could not allocate its {scratch_bytes(record) / MiB:.0f} MiB "
                                 f"of scratch memory: it returned a volume of NaN")
