"""Reconstruction of one volume by many processes, one z-slab each.

Each process (an MPI rank, a SLURM array task, or a loop in one process)
reconstructs whole slabs: it reads the detector rows its slab can see,
prepares them, backprojects the slab (see :mod:`fdk_angle.slabs`) and writes
it into a Zarr volume whose chunks end on slab boundaries, so that no two
processes ever write the same chunk and no lock is needed.

The output is a Zarr group:

- ``volume``: float32 ``[nx, ny, nz]``, chunked by whole x-y planes; a chunk
  nobody wrote reads as NaN;
- ``completed/<slab>``: one JSON record per finished slab, written after its
  chunks (rows read, bytes, seconds, peak memory); a slab without one is
  redone by a rerun, which skips the others;
- attributes (written by rank 0): the geometry, the slab bounds, the filter,
  and whether the slabs equal one whole-volume call bit for bit.

Processes ``rank`` of ``size`` take the slabs ``rank, rank + size, ...``; by
default there are as many slabs as processes.
"""
from __future__ import annotations

import json
import math
import os
import resource
import socket
import sys
import time
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np

from . import files, slabs
from ._native import load_library
from .filtering import prepare
from .geometry import Geometry

VOLUME = "volume"
COMPLETED = "completed"
# Volume chunks stay below this size where slab bounds allow.
CHUNK_BYTES = 64 << 20
# Environment variables by which an MPI launcher announces its processes.
MPI_LAUNCHER_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK")


def _zarr():
    # Imported on use: the rest of the package does not need Zarr.
    import zarr
    return zarr


# ---------------------------------------------------------------- processes

def process_identity(rank: int | None, size: int | None,
                     environ: Mapping[str, str] = os.environ) -> tuple[int, int, bool]:
    """``(rank, size, use_mpi)`` of this process: from the command line when
    given, else from an MPI launcher, else from a SLURM array task, else
    ``(0, 1)``."""
    if rank is not None:
        if size is None or not 0 <= rank < size:
            raise ValueError(f"--rank {rank} needs --size N with 0 <= rank < N")
        return rank, size, False
    if size is not None:
        if size < 1:
            raise ValueError(f"--size {size} must be at least 1")
        return 0, 1, False
    if any(name in environ for name in MPI_LAUNCHER_VARIABLES):
        return 0, 1, True
    if "SLURM_ARRAY_TASK_ID" in environ:
        try:
            task, first, step, count = (int(environ.get(f"SLURM_ARRAY_TASK_{name}", default)) for name, default in
                                        (("ID", 0), ("MIN", 0), ("STEP", 1), ("COUNT", -1)))
        except ValueError:
            raise ValueError("SLURM_ARRAY_TASK_ID, _MIN, _STEP and _COUNT must be integers") from None
        if count < 1:
            raise ValueError("SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not")
        return (task - first) // step, count, False
    return 0, 1, False


def thread_share(processes_on_node: int) -> int:
    """This process's share of the node's cores, within its CPU affinity."""
    usable = len(os.sched_getaffinity(0))
    return max(1, min(usable, (os.cpu_count() or usable) // max(processes_on_node, 1)))


# ------------------------------------------------------------------ input

class ProjectionRows:
    """Projections in a file (``.npy``, memory-mapped, or a Zarr array best
    chunked by detector rows), read a band of detector rows at a time.
    ``layout`` is the file's element order, as in :mod:`fdk_angle.files`;
    the detector row is the second axis in both layouts, so a band is the
    same slice of either."""

    def __init__(self, path: str | os.PathLike, geometry: Geometry, layout: str = "detector"):
        path = Path(path)
        if layout not in files.LAYOUTS:
            raise ValueError(f"layout = {layout!r} must be one of {', '.join(files.LAYOUTS)}")
        if path.suffix == ".npy":
            # Memory-mapped and seen in detector order, without a copy.
            self.data = files.read_projections(path, geometry, layout)
            self.rows_per_chunk, self.in_file_order = 1, False
        elif path.suffix == ".zarr":
            self.data = _zarr().open_array(str(path), mode="r")
            self.rows_per_chunk, self.in_file_order = self.data.chunks[1], layout == "views"
            expected = geometry.proj_shape[::-1] if self.in_file_order else geometry.proj_shape
            if self.data.shape != expected:
                raise ValueError(f"{path}: array shape {self.data.shape} must be {expected} for layout {layout!r}")
            if self.data.dtype.kind not in "fiu":
                raise ValueError(f"{path}: array dtype {self.data.dtype} must be real")
        else:
            raise ValueError(f"{path}: projections for a slab reconstruction must be .npy or .zarr")
        self.bytes_read = 0

    def read(self, b0: int, b1: int) -> np.ndarray:
        """Rows ``[b0, b1)`` as float32 ``[n_u, b1 - b0, n_views]``."""
        rows = np.asarray(self.data[:, b0:b1, :])
        first = b0 // self.rows_per_chunk * self.rows_per_chunk
        last = -(-b1 // self.rows_per_chunk) * self.rows_per_chunk
        touched = min(last, self.data.shape[1]) - first if b1 > b0 else 0
        self.bytes_read += touched * self.data.shape[0] * self.data.shape[2] * self.data.dtype.itemsize
        if self.in_file_order:
            rows = rows.transpose(2, 1, 0)
        return np.ascontiguousarray(rows, dtype=np.float32)

    @property
    def total_bytes(self) -> int:
        return int(np.prod(self.data.shape)) * self.data.dtype.itemsize


# ----------------------------------------------------------------- output

def chunk_depth(geometry: Geometry, bounds: Sequence[tuple[int, int]]) -> int:
    """Slices per volume chunk: a divisor of every slab boundary, as large
    as keeps a chunk within :data:`CHUNK_BYTES`."""
    common = math.gcd(*(i0 for i0, _ in bounds), geometry.nz) or 1
    plane = max(geometry.nx * geometry.ny * 4, 1)
    return max((d for d in range(1, common + 1) if common % d == 0 and d * plane <= CHUNK_BYTES), default=1)


class SlabVolume:
    """The Zarr output of a slab reconstruction (see the module's text)."""

    def __init__(self, path: str | os.PathLike, mode: str = "r",
                 bounds: Sequence[tuple[int, int]] | None = None):
        zarr = _zarr()
        self.path = Path(path)
        if mode == "r" and not (self.path / ".zgroup").is_file():
            raise ValueError(f"{self.path}: not a slab reconstruction (no Zarr group)")
        self.store = zarr.DirectoryStore(str(self.path))
        self.group = zarr.open_group(self.store, mode=mode)
        # A writer knows its slabs before rank 0 may have recorded them.
        if bounds is None and "slabs" not in self.group.attrs:
            raise ValueError(f"{self.path}: no slab metadata yet (rank 0 writes it); rerun the reconstruction")
        self.bounds = list(bounds) if bounds is not None else [tuple(b) for b in self.group.attrs["slabs"]]

    @classmethod
    def create_or_open(cls, path: str | os.PathLike, geometry: Geometry, bounds: Sequence[tuple[int, int]],
                       attributes: Mapping, write_attributes: bool) -> "SlabVolume":
        """Opens the output for writing, creating it if missing; processes
        may race to do so.  An existing output must hold the same geometry,
        slabs and filter as ``attributes``, which rank 0 writes."""
        zarr = _zarr()
        for attempt in range(3):
            try:
                volume = cls(path, mode="a", bounds=bounds)
                if VOLUME not in volume.group:
                    volume.group.create_dataset(
                        VOLUME, shape=geometry.shape, dtype="<f4", fill_value=np.nan,
                        chunks=(geometry.nx, geometry.ny, chunk_depth(geometry, bounds)))
                break
            except (zarr.errors.ContainsGroupError, zarr.errors.ContainsArrayError):
                if attempt == 2:
                    raise
        written = volume.attrs
        compared = ("geometry", "slabs", "filter")
        if volume.array.shape != geometry.shape or (
                written and any(written.get(key) != attributes[key] for key in compared)):
            raise ValueError(f"{path} holds a reconstruction of another geometry, slab count or filter "
                             f"({len(written.get('slabs', []))} slabs, filter {written.get('filter')}); "
                             f"remove it or write elsewhere")
        if write_attributes:
            volume.group.attrs.put(dict(attributes))
        return volume

    @property
    def array(self):
        return self.group[VOLUME]

    @property
    def attrs(self) -> dict:
        return dict(self.group.attrs)

    def completed(self) -> dict[int, dict]:
        """The completion record of every finished slab, by slab index."""
        return {int(name): json.loads(self.store[f"{COMPLETED}/{name}"])
                for name in self.store.listdir(COMPLETED)}

    def missing(self) -> list[int]:
        """Indices of the non-empty slabs not yet finished."""
        done = self.completed()
        return [index for index, (i0, i1) in enumerate(self.bounds) if i1 > i0 and index not in done]

    def write_slab(self, index: int, slab: np.ndarray, record: Mapping) -> None:
        """Writes the slab's chunks, then its completion record: a process
        that dies before the record leaves its slab to be redone."""
        i0, i1 = self.bounds[index]
        self.array[:, :, i0:i1] = slab
        self.store[f"{COMPLETED}/{index}"] = json.dumps(dict(record)).encode()

    def geometry(self) -> Geometry:
        return Geometry.from_dict(self.attrs["geometry"])

    def complete_array(self):
        """The volume array, once every slab is finished."""
        missing = self.missing()
        if missing:
            raise ValueError(f"{self.path}: slab(s) {', '.join(map(str, missing))} of {len(self.bounds)} "
                             f"not finished; rerun the reconstruction to complete them")
        return self.array


def read_volume(path: str | os.PathLike) -> np.ndarray:
    """The whole finished volume ``vol[nx, ny, nz]`` in memory."""
    return SlabVolume(path).complete_array()[...]


def to_metaimage(path: str | os.PathLike, header: str | os.PathLike) -> list[Path]:
    """Writes the finished volume at ``path`` as MetaImage (``header``, with
    its ``.raw`` beside it), one chunk of slices at a time."""
    header, raw = Path(header), Path(header).with_suffix(".raw")
    if header.suffix != ".mhd":
        raise ValueError(f"{header}: a MetaImage header must end in .mhd")
    source = SlabVolume(path)
    array = source.complete_array()
    geometry = source.geometry()
    depth = array.chunks[2]
    with files.replacing(header) as header_temporary, files.replacing(raw) as raw_temporary:
        with open(raw_temporary, "wb") as out:
            for z0 in range(0, geometry.nz, depth):
                # x fastest in the file.
                np.ascontiguousarray(array[:, :, z0:z0 + depth].transpose(2, 1, 0), dtype="<f4").tofile(out)
        header_temporary.write_text(
            files.metaimage_header(geometry.shape, geometry.spacing, geometry.origin, raw.name), encoding="ascii")
    return [header, raw]


# ----------------------------------------------------------------- driver

def attributes(geometry: Geometry, bounds: Sequence[tuple[int, int]], filter: str) -> dict:
    """What rank 0 records about the output, as JSON values."""
    exact = slabs.heights_exact(geometry, bounds)
    return {
        "geometry": geometry.to_dict(),
        "slabs": [list(b) for b in bounds],
        "filter": filter,
        "heights_exact": exact,
        "agreement": ("bit for bit with one whole-volume call" if exact else
                      "within float rounding (about 1e-6 relative) of one whole-volume call: the slabs' "
                      "voxel heights round differently, since pitch_z or vol_shift_z is not dyadic"),
    }


def reconstruct_slab(source: ProjectionRows, geometry: Geometry, bounds: Sequence[tuple[int, int]], index: int,
                     *, filter: str = "ram-lak", library: str | os.PathLike | None = None) -> tuple[np.ndarray, dict]:
    """Slab ``index`` of the volume, ``vol[:, :, i0:i1]``, and its record."""
    i0, i1 = bounds[index]
    before = source.bytes_read
    b0, b1, band = slabs.preparation_band(geometry, *slabs.detector_band(geometry, i0, i1))
    clock = [time.perf_counter()]
    rows = source.read(b0, b1)
    clock.append(time.perf_counter())
    prepared = prepare(rows, band, filter)
    del rows  # freed before the slab's buffer is taken
    clock.append(time.perf_counter())
    volume = slabs.backproject_slab(prepared, b0, geometry, i0, i1, library=library)
    clock.append(time.perf_counter())
    record = {
        "slab": index, "z": [i0, i1], "rows": [b0, b1], "n_v": geometry.n_v,
        "bytes_read": source.bytes_read - before, "bytes_total": source.total_bytes,
        "seconds": dict(zip(("read", "prepare", "backproject"), np.round(np.diff(clock), 3).tolist())),
        "peak_memory": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "host": socket.gethostname(), "pid": os.getpid(),
    }
    return volume, record


def reconstruct(projections: str | os.PathLike, geometry: Geometry, output: str | os.PathLike, *,
                rank: int = 0, size: int = 1, slab_count: int | None = None, layout: str = "detector",
                filter: str = "ram-lak", library: str | os.PathLike | None = None) -> list[dict]:
    """Reconstructs this process's slabs (``rank, rank + size, ...`` of
    ``slab_count``, by default ``size``) into the Zarr output, skipping
    those already finished there.  Returns their completion records."""
    bounds = slabs.partition(geometry.nz, slab_count or size)
    source = ProjectionRows(projections, geometry, layout)
    output = SlabVolume.create_or_open(output, geometry, bounds, attributes(geometry, bounds, filter),
                                       write_attributes=rank == 0)
    missing = set(output.missing())
    records = []
    for index in range(rank, len(bounds), size):
        if index in missing:
            volume, record = reconstruct_slab(source, geometry, bounds, index, filter=filter, library=library)
            record["rank"] = rank
            output.write_slab(index, volume, record)
            records.append(record)
    return records


def describe(record: Mapping) -> str:
    (i0, i1), (b0, b1) = record["z"], record["rows"]
    return (f"slab {record['slab']}: z [{i0}, {i1}), rows [{b0}, {b1}) of {record['n_v']}, "
            f"{record['bytes_read'] / 2**20:.1f} MiB read ({record['bytes_read'] / record['bytes_total']:.0%}): "
            + ", ".join(f"{step} {seconds:.2f} s" for step, seconds in record["seconds"].items())
            + f", peak memory {record['peak_memory'] / 2**20:.0f} MiB")


# ------------------------------------------------------------ command line

def add_arguments(reconstruct, commands) -> None:
    """The options of ``reconstruct`` for a Zarr output, and the command
    ``convert``."""
    group = reconstruct.add_argument_group("slab reconstruction (--output ending in .zarr)")
    group.add_argument("--rank", type=int, help="this process's index among --size processes "
                       "(default: from MPI, else SLURM_ARRAY_TASK_ID, else 0)")
    group.add_argument("--size", type=int, help="number of processes; alone, one process runs every slab")
    group.add_argument("--slabs", type=int, help="number of z-slabs (default: the number of processes, "
                       "or that of an existing output)")
    convert = commands.add_parser("convert", help="a finished slab reconstruction (.zarr) to MetaImage (.mhd)")
    convert.add_argument("volume", type=Path, help="the Zarr output of reconstruct")
    convert.add_argument("output", type=Path, help="MetaImage header to write (.mhd, with .raw beside it)")


def convert_command(args) -> None:
    written = to_metaimage(args.volume, args.output)
    print("Wrote " + " and ".join(map(str, written)))


def _existing_slab_count(output: Path) -> int | None:
    try:
        return len(SlabVolume(output).bounds)
    except ValueError:
        return None


def reconstruct_command(args) -> None:
    """``reconstruct ... --output volume.zarr``, in any process of a run."""
    rank, size, use_mpi = process_identity(args.rank, args.size)
    comm = None
    if use_mpi:
        try:
            from mpi4py import MPI
        except ImportError:
            raise ValueError("started by an MPI launcher, but mpi4py is missing (Debian: python3-mpi4py); "
                             "without MPI, give --rank and --size") from None
        comm = MPI.COMM_WORLD
        rank, size = comm.Get_rank(), comm.Get_size()
        node_size = comm.Split_type(MPI.COMM_TYPE_SHARED).Get_size()
    else:
        node_size = 1
    # Before the library (and its OpenMP runtime) is loaded.
    os.environ.setdefault("OMP_NUM_THREADS", str(thread_share(node_size)))
    slab_count = args.slabs or _existing_slab_count(args.output) or args.size or size
    try:
        load_library(args.library)  # fails before any slab's work
        geometry = Geometry.from_json(args.geometry)
        records = reconstruct(args.projections, geometry, args.output, rank=rank, size=size,
                              slab_count=slab_count, layout=args.layout, filter=args.filter, library=args.library)
    except BaseException as error:
        if comm is not None and size > 1:
            print(f"fdk_angle: error on rank {rank}: {error}", file=sys.stderr, flush=True)
            comm.Abort(2)
        raise
    for record in records:
        print(f"rank {rank} {describe(record)}", file=sys.stderr, flush=True)
    if comm is not None:
        comm.Barrier()
    if rank == 0 or comm is None:
        missing = SlabVolume(args.output, bounds=slabs.partition(geometry.nz, slab_count)).missing()
        if missing:
            print(f"{args.output}: {len(missing)} slab(s) left for other processes: {missing}")
        else:
            print(f"Wrote {args.output} ({slab_count} slabs, complete); "
                  f"convert it with: python3 -m fdk_angle convert {args.output} volume.mhd")
