"""Reconstruction of one volume by many processes, one z-slab each.

Each process (an MPI rank, a SLURM array task, or a loop in one process)
reconstructs whole slabs: it reads the detector rows its slab can see,
prepares them, backprojects the slab (see :mod:`fdk_angle.slabs`) and writes
it into the Zarr output (:mod:`.store`).  Processes ``rank`` of ``size`` take
the slabs ``rank, rank + size, ...``; by default there are as many slabs as
processes.
"""
from __future__ import annotations

import dataclasses
import json
import os
import resource
import socket
import sys
from pathlib import Path
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from .. import checks, formats, slabs
from ..checks import checked_geometry
from ..errors import ArgumentError
from ..filtering import describe_filter
from ..formats.grid import LIBRARY_FRAME, Frame, Grid
from ..formats.slab_store import SlabVolume, existing_slab_count, frame_attribute
from ..geometry import Geometry
from ..native.library import load_library, memory_shortfall
from ..pipeline import Slabs, check_samples, interpolation_bytes
from ..preparation import RecordPreparation, ScanPreparation, ScanSamples
from ..progress import Progress, say
from ..scan import Scan
from ..sources import Input
from .launch import Process, join_run


def attributes(geometry: Geometry, bounds: Sequence[tuple[int, int]], filter: str, source: Mapping,
               non_finite: str = "refuse", frame: tuple[Frame, Grid] | None = None,
               rings: int | None = None) -> dict:
    """What the output records about the reconstruction, as JSON values;
    ``source`` identifies the projections (:func:`formats.input_identity`),
    ``non_finite`` says what became of NaN and infinite samples, ``rings``
    the ring suppression's width (None: none), ``frame``
    the frame the volume is stored in and its grid there (default: the
    library's, with the geometry's grid)."""
    exact = slabs.heights_exact(geometry, bounds)
    return {
        "frame": frame_attribute(*(frame or (LIBRARY_FRAME, Grid.of(geometry)))),
        "geometry": geometry.to_dict(),
        "slabs": [list(b) for b in bounds],
        "filter": filter,
        "non_finite": non_finite,
        "rings": rings,
        "input": dict(source),
        "heights_exact": exact,
        "agreement": ("bit for bit with one whole-volume call" if exact else
                      "within float rounding (about 1e-6 relative) of one whole-volume call: the slabs' "
                      "voxel heights round differently, since pitch_z or vol_shift_z is not dyadic"),
    }


def reconstruct_slab(volume_slabs: Slabs, bounds: Sequence[tuple[int, int]],
                     index: int) -> tuple[np.ndarray, dict]:
    """Slab ``index`` of the volume, ``vol[:, :, i0:i1]``, and its record."""
    i0, i1 = bounds[index]
    read_from = volume_slabs.samples
    before = read_from.bytes_read
    seconds: dict[str, float] = {}
    volume, rows = volume_slabs.slab(i0, i1, seconds)
    return volume, slab_record(index, (i0, i1), rows, volume_slabs.geometry.n_v, read_from.bytes_read - before,
                               read_from.total_bytes, seconds)


def slab_record(index: int, z: tuple[int, int], rows: tuple[int, int], n_v: int, bytes_read: int,
                bytes_total: int, seconds: Mapping[str, float]) -> dict:
    """What the output records of a finished slab."""
    return {
        "slab": index, "z": list(z), "rows": list(rows), "n_v": n_v, "bytes_read": bytes_read,
        "bytes_total": bytes_total, "seconds": {step: round(float(t), 3) for step, t in seconds.items()},
        "peak_memory": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "host": socket.gethostname(), "pid": os.getpid(),
    }


def check_room(output: Path, geometry: Geometry, bounds: Sequence[tuple[int, int]]) -> None:
    """Refuses, before any work, an output whose slabs still to be written
    do not fit on its disk (at 4 bytes a voxel, as a file output), or whose
    largest slab does not fit in memory."""
    try:
        existing = SlabVolume(output)
        unfinished = existing.missing() if existing.bounds == [tuple(b) for b in bounds] else range(len(bounds))
    except (ValueError, OSError):
        unfinished = range(len(bounds))
    plane = 4 * geometry.nx * geometry.ny
    formats.check_writable(formats.Files("the output", [Path(output)], folder=True,
                                         nbytes=plane * sum(bounds[i][1] - bounds[i][0] for i in unfinished)))
    largest = max(i1 - i0 for i0, i1 in bounds)
    shortfall = memory_shortfall(plane * largest)
    if shortfall:
        raise ArgumentError(f"{output}: a slab of {largest} z-planes takes {plane * largest / 2**20:.0f} MiB, "
                            f"but {shortfall}: use more slabs " "({slab_count})", "slab_count")


def reconstruct(projections: str | os.PathLike, geometry: Geometry, output: str | os.PathLike, *,
                rank: int = 0, size: int = 1, slab_count: int | None = None, layout: str | None = None,
                filter: str = "ram-lak", cutoff: float = 1.0, non_finite: str = "refuse",
                rings: int | None = None, library: str | os.PathLike | None = None,
                reading: Mapping[str, Any] | None = None,
                progress: Callable[[int, int], None] | None = None,
                scan: tuple[Scan, Any] | None = None, frame: tuple[Frame, Grid] | None = None) -> list[dict]:
    """Reconstructs this process's slabs (``rank, rank + size, ...`` of
    ``slab_count``, by default ``size``) into the Zarr output, skipping
    those already finished there.  Returns their completion records;
    ``progress(slabs done, slabs to do)`` is called after each.
    ``rings``: ring suppression's width (see :mod:`fdk_angle.rings`), each
    slab's stripes measured over the detector rows it reads.
    ``reading``: options of the projections' format (flat and dark fields
    of raw counts, say; see :func:`fdk_angle.formats.open_projections`).
    ``scan``: a :class:`~fdk_angle.Scan` and its samples (as
    :func:`fdk_angle.fdk` takes them; an array that slices lazily, such
    as a projection source's ``samples()``), read from ``projections``, in place
    of ``geometry`` (None) and the library's projections.  ``frame``: the
    frame to store the volume in and its grid there (RTK's, say; default
    the library's, which is also the scan's, with the geometry's grid)."""
    reading = dict(reading or {})
    formats.check_distinct([formats.projection_files(projections, **reading)],
                           [formats.volume_files(output, by_slabs=True)])
    identity = formats.input_identity(projections, layout, **reading)
    if scan is not None:
        the_scan, proj = scan
        samples = check_samples(proj, the_scan)
        checks.check_run_memory({"interpolation tables": interpolation_bytes(the_scan,
                                                                             checked_geometry(the_scan.geometry()))})
        preparation = ScanPreparation(the_scan, filter, non_finite, cutoff, rings)
        geometry = preparation.geometry
        # As JSON values (numpy's scalars as numbers).
        identity["scan"] = json.loads(json.dumps(dataclasses.asdict(the_scan), default=lambda value: value.item()))
    bounds = slabs.partition(geometry.nz, size if slab_count is None else slab_count)
    check_room(output, geometry, bounds)
    if scan is None:
        geometry.check_seen()
        samples = ScanSamples(formats.open_projections(projections, geometry, layout, **reading).samples())
        preparation = RecordPreparation(geometry, filter, non_finite, cutoff, rings)
    volume_slabs = Slabs(samples, preparation, library)
    output = SlabVolume.create_or_open(output, geometry, bounds, attributes(
        geometry, bounds, describe_filter(filter, cutoff), identity, non_finite, frame, preparation.rings))
    missing = set(output.missing())
    mine = [index for index in range(rank, len(bounds), size) if index in missing]
    records = []
    for index in mine:
        volume, record = reconstruct_slab(volume_slabs, bounds, index)
        record["rank"] = rank
        output.write_slab(index, volume, record)
        records.append(record)
        if progress:
            progress(len(records), len(mine))
    return records


def describe(record: Mapping) -> str:
    (i0, i1), (b0, b1) = record["z"], record["rows"]
    return (f"slab {record['slab']}: z [{i0}, {i1}), rows [{b0}, {b1}) of {record['n_v']}, "
            f"{record['bytes_read'] / 2**20:.1f} MiB read ({record['bytes_read'] / record['bytes_total']:.0%}): "
            + ", ".join(f"{step} {seconds:.2f} s" for step, seconds in record["seconds"].items())
            + f", peak memory {record['peak_memory'] / 2**20:.0f} MiB")


def _slabs_left_by_the_array(process: Process, output: Path) -> str | None:
    """Records in the output that this task of a SLURM array has ended,
    its slabs done or failed; when it is the last to end and slabs are
    missing, no task is left to do them: the line that says which."""
    if process.array_job is None:
        return None
    try:
        volume = SlabVolume(output)
        if volume.finish_task(process.array_job, process.rank) < process.size:
            return None
        missing = volume.missing()
    except (ValueError, OSError):  # no output yet, or none that can be written
        return None
    return (f"{output}: the {process.size} tasks of array job {process.array_job} have finished, but slab(s) "
            f"{', '.join(map(str, missing))} of {len(volume.bounds)} are missing: rerun the same command to "
            f"complete them") if missing else None


def run(source: Input, output: Path, *, rank: int | None = None, processes: int | None = None,
        slab_count: int | None = None, filter: str = "ram-lak", cutoff: float = 1.0, non_finite: str = "refuse",
        rings: int | None = None, library: str | os.PathLike | None = None) -> None:
    """``reconstruct ... --output volume.zarr`` in any process of a run:
    finds this process's place in the run, reconstructs its slabs of the
    opened input (see :func:`fdk_angle.sources.open_input`) in the input's
    frame, and reports what is left."""
    process = join_run(rank, processes)
    if slab_count is None:
        slab_count = existing_slab_count(output) or processes or process.size
    described = source.described
    scan = (described, source.samples) if isinstance(described, Scan) else None
    try:
        load_library(library)  # fails before any slab's work
        # The record's scratch, before any slab (a scan's is checked as it is mapped).
        geometry = checked_geometry(described) if scan is None else None
        records = reconstruct(source.projections, geometry, output, rank=process.rank, size=process.size,
                              slab_count=slab_count, layout=source.layout, filter=filter, cutoff=cutoff,
                              non_finite=non_finite, rings=rings, library=library, reading=source.reading,
                              progress=Progress(f"rank {process.rank}: slabs"), scan=scan,
                              frame=(source.frame, source.grid()))
    except BaseException as error:
        process.abort_others(str(error))
        left = _slabs_left_by_the_array(process, output) if isinstance(error, Exception) else None
        if left:
            say(left, sys.stdout)  # this task's own error follows, on standard error
        raise
    for record in records:
        say(f"rank {process.rank} {describe(record)}")
    process.barrier()
    if process.rank == 0 or process.comm is None:
        left = _slabs_left_by_the_array(process, output)
        if left:
            raise ValueError(left)
        missing = SlabVolume(output).missing()
        if missing:
            say(f"{output}: {len(missing)} slab(s) left for other processes: {missing}", sys.stdout)
        else:
            say(f"Wrote {output} ({slab_count} slabs, complete); "
                f"convert it with: fdk-angle convert {output} volume.mhd", sys.stdout)
