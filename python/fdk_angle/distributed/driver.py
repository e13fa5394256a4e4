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
import time
from pathlib import Path
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from .. import formats, slabs
from .._native import load_library
from ..backprojection import checked_geometry
from ..filtering import NonFiniteSamplesError, prepare
from ..formats import ProjectionSource
from ..geometry import Geometry
from ..pipeline import ScanPreparation, ScanSamples, check_samples, reconstruct_band_slab
from ..progress import Progress
from ..scan import Scan
from .launch import join_run
from .store import SlabVolume, existing_slab_count


def attributes(geometry: Geometry, bounds: Sequence[tuple[int, int]], filter: str, source: Mapping,
               non_finite: str = "refuse") -> dict:
    """What the output records about the reconstruction, as JSON values;
    ``source`` identifies the projections (:func:`formats.input_identity`),
    ``non_finite`` says what became of NaN and infinite samples."""
    exact = slabs.heights_exact(geometry, bounds)
    return {
        "geometry": geometry.to_dict(),
        "slabs": [list(b) for b in bounds],
        "filter": filter,
        "non_finite": non_finite,
        "input": dict(source),
        "heights_exact": exact,
        "agreement": ("bit for bit with one whole-volume call" if exact else
                      "within float rounding (about 1e-6 relative) of one whole-volume call: the slabs' "
                      "voxel heights round differently, since pitch_z or vol_shift_z is not dyadic"),
    }


def reconstruct_slab(source: ProjectionSource, geometry: Geometry, bounds: Sequence[tuple[int, int]], index: int,
                     *, filter: str = "ram-lak", non_finite: str = "refuse",
                     library: str | os.PathLike | None = None) -> tuple[np.ndarray, dict]:
    """Slab ``index`` of the volume, ``vol[:, :, i0:i1]``, and its record."""
    i0, i1 = bounds[index]
    before = source.bytes_read
    b0, b1, band = slabs.preparation_band(geometry, *slabs.detector_band(geometry, i0, i1))
    clock = [time.perf_counter()]
    rows = source.rows(b0, b1)
    clock.append(time.perf_counter())
    try:
        prepared = prepare(rows, band, filter, non_finite=non_finite)
    except NonFiniteSamplesError as error:
        raise error.from_row(b0) from None
    del rows  # freed before the slab's buffer is taken
    clock.append(time.perf_counter())
    volume = slabs.backproject_slab(prepared, b0, geometry, i0, i1, library=library)
    clock.append(time.perf_counter())
    return volume, slab_record(index, (i0, i1), (b0, b1), geometry.n_v, source.bytes_read - before,
                               source.total_bytes, dict(zip(("read", "prepare", "backproject"), np.diff(clock))))


def reconstruct_scan_slab(samples: ScanSamples, preparation: ScanPreparation, bounds: Sequence[tuple[int, int]],
                          index: int, *, library: str | os.PathLike | None = None) -> tuple[np.ndarray, dict]:
    """Slab ``index`` of a scan's volume and its record: only the samples
    its rows need are read and prepared (see :mod:`fdk_angle.pipeline`)."""
    i0, i1 = bounds[index]
    before = samples.bytes_read
    clock = [time.perf_counter()]
    volume, rows = reconstruct_band_slab(samples, preparation, i0, i1, library=library)
    clock.append(time.perf_counter())
    return volume, slab_record(index, (i0, i1), rows, preparation.geometry.n_v, samples.bytes_read - before,
                               samples.total_bytes, {"read, prepare and backproject": clock[1] - clock[0]})


def slab_record(index: int, z: tuple[int, int], rows: tuple[int, int], n_v: int, bytes_read: int,
                bytes_total: int, seconds: Mapping[str, float]) -> dict:
    """What the output records of a finished slab."""
    return {
        "slab": index, "z": list(z), "rows": list(rows), "n_v": n_v, "bytes_read": bytes_read,
        "bytes_total": bytes_total, "seconds": {step: round(float(t), 3) for step, t in seconds.items()},
        "peak_memory": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "host": socket.gethostname(), "pid": os.getpid(),
    }


def reconstruct(projections: str | os.PathLike, geometry: Geometry, output: str | os.PathLike, *,
                rank: int = 0, size: int = 1, slab_count: int | None = None, layout: str | None = None,
                filter: str = "ram-lak", non_finite: str = "refuse", library: str | os.PathLike | None = None,
                reading: Mapping[str, Any] | None = None,
                progress: Callable[[int, int], None] | None = None,
                scan: tuple[Scan, Any] | None = None) -> list[dict]:
    """Reconstructs this process's slabs (``rank, rank + size, ...`` of
    ``slab_count``, by default ``size``) into the Zarr output, skipping
    those already finished there.  Returns their completion records;
    ``progress(slabs done, slabs to do)`` is called after each.
    ``reading``: options of the projections' format (flat and dark fields
    of raw counts, say; see :func:`fdk_angle.formats.open_projections`).
    ``scan``: a :class:`~fdk_angle.Scan` and its samples (as
    :func:`fdk_angle.fdk` takes them), read from ``projections``, in place
    of ``geometry`` (None) and the library's projections; the volume is
    the scan's, in its frame."""
    reading = dict(reading or {})
    formats.check_distinct([formats.projection_files(projections, **reading)],
                           [formats.volume_files(output, by_slabs=True)])
    identity = formats.input_identity(projections, layout, **reading)
    if scan is None:
        source = formats.open_projections(projections, geometry, layout, **reading)
    else:
        the_scan, samples = scan[0], check_samples(scan[1], scan[0])
        preparation = ScanPreparation(the_scan, filter, non_finite)
        geometry = preparation.geometry
        # As JSON values (numpy's scalars as numbers).
        identity["scan"] = json.loads(json.dumps(dataclasses.asdict(the_scan), default=lambda value: value.item()))
    bounds = slabs.partition(geometry.nz, slab_count or size)
    output = SlabVolume.create_or_open(output, geometry, bounds, attributes(
        geometry, bounds, filter, identity, non_finite))
    missing = set(output.missing())
    mine = [index for index in range(rank, len(bounds), size) if index in missing]
    records = []
    for index in mine:
        if scan is None:
            volume, record = reconstruct_slab(source, geometry, bounds, index, filter=filter,
                                              non_finite=non_finite, library=library)
        else:
            volume, record = reconstruct_scan_slab(samples, preparation, bounds, index, library=library)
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


def run(projections: Path, geometry_path: Path, output: Path, *, rank: int | None = None,
        processes: int | None = None, slab_count: int | None = None, layout: str | None = None,
        filter: str = "ram-lak", non_finite: str = "refuse", library: str | os.PathLike | None = None,
        reading: Mapping[str, Any] | None = None, scan: tuple[Scan, Any] | None = None) -> None:
    """``reconstruct ... --output volume.zarr`` in any process of a run:
    finds this process's place in the run, reconstructs its slabs, and
    reports what is left.  ``scan``: as :func:`reconstruct` takes it, in
    place of the record at ``geometry_path``."""
    process = join_run(rank, processes)
    slab_count = slab_count or existing_slab_count(output) or processes or process.size
    try:
        load_library(library)  # fails before any slab's work
        # The record's scratch, before any slab (a scan's is checked as it is mapped).
        geometry = checked_geometry(Geometry.from_json(geometry_path)) if scan is None else None
        records = reconstruct(projections, geometry, output, rank=process.rank, size=process.size,
                              slab_count=slab_count, layout=layout, filter=filter, non_finite=non_finite,
                              library=library, reading=reading, progress=Progress(f"rank {process.rank}: slabs"),
                              scan=scan)
    except BaseException as error:
        process.abort_others(str(error))
        raise
    for record in records:
        print(f"rank {process.rank} {describe(record)}", file=sys.stderr, flush=True)
    process.barrier()
    if process.rank == 0 or process.comm is None:
        missing = SlabVolume(output).missing()
        if missing:
            print(f"{output}: {len(missing)} slab(s) left for other processes: {missing}")
        else:
            print(f"Wrote {output} ({slab_count} slabs, complete); "
                  f"convert it with: python3 -m fdk_angle convert {output} volume.mhd")
