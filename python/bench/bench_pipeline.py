"""``reconstruct`` of an RTK scan end to end against the library's call alone.

Times, alternately in one run and at one thread count, (A) the library's
call alone for the scan's record (the same volume, views and detector), on
projections of ones, and (B) ``python3 -m fdk_angle reconstruct SCAN.mha
--geometry SCAN.xml`` in a child process, with its peak resident memory.
Reports the median of B / A and the memory against 2 x input + volume +
0.5 GB.

    /usr/bin/python3 ../shared/perf/make_rtk_scan.py /tmp/scan --views 720 --det 1024 768 --pixel 0.4
    OMP_NUM_THREADS=8 python3 python/bench/bench_pipeline.py /tmp/scan --dimension 512 --spacing 0.5

With ``--processes N`` (B writes a ``.zarr`` volume) the N processes run one
after the other, the peak memory is the largest of one of them, and A is
the sum of the slabs' library calls as each process timed its own (the
slab records' "backproject"): a volume beyond the machine's memory has no
whole call to time.

    /usr/bin/python3 ../shared/perf/make_rtk_scan.py /tmp/big --views 1440 --det 2048 1536 --pixel 0.2
    OMP_NUM_THREADS=8 python3 python/bench/bench_pipeline.py /tmp/big --dimension 1024 --spacing 0.25 --processes 4 --reps 1
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import numpy as np  # noqa: E402

import fdk_angle  # noqa: E402
from fdk_angle.formats.slab_store import SlabVolume  # noqa: E402
from fdk_angle import rtk  # noqa: E402

GB = 1e9


def library_alone(prefix: Path, grid: rtk.RtkGrid, library: str | None) -> float:
    """Seconds of one library call for the scan's record."""
    the_scan, _ = rtk.open_scan(prefix.with_suffix(".mha"), prefix.with_suffix(".xml"), grid)
    geometry = the_scan.geometry()
    proj = np.ones(geometry.proj_shape, dtype=np.float32)
    volume = np.empty(geometry.shape, dtype=np.float32)
    fdk_angle.load_library(library)
    started = time.perf_counter()
    fdk_angle.backproject(proj, geometry, out=volume, library=library)
    return time.perf_counter() - started


def end_to_end(prefix: Path, args: argparse.Namespace, output: Path) -> tuple[float, int, str]:
    """Wall seconds of the children's reconstruct, the largest peak resident
    bytes of one of them, and their standard error."""
    command = [sys.executable, "-m", "fdk_angle", "reconstruct", str(prefix.with_suffix(".mha")),
               "--geometry", str(prefix.with_suffix(".xml")), "--dimension", args.dimension,
               "--spacing", args.spacing, "--output", str(output)]
    if args.library:
        command += ["--library", args.library]
    environment = dict(os.environ, PYTHONPATH=str(Path(fdk_angle.__file__).parent.parent))
    runs = [command + ["--processes", str(args.processes), "--rank", str(rank)] for rank in range(args.processes)] \
        if args.processes else [command]
    started = time.perf_counter()
    logs, peak = [], 0
    for run in runs:
        with subprocess.Popen(run, env=environment, stderr=subprocess.PIPE, text=True) as child:
            log = child.stderr.read()
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode:
            sys.exit(f"reconstruct failed:\n{log}")
        logs.append(log)
        peak = max(peak, usage.ru_maxrss * 1024)
    wall = time.perf_counter() - started
    return wall, peak, "".join(logs)


def slab_memory(records: dict, input_bytes: int) -> None:
    """Prints each slab process's peak memory against its bound: the bytes
    of its band of detector rows, doubled, plus its slab, plus 0.5 GB."""
    for index, record in sorted(records.items()):
        (b0, b1), (z0, z1) = record["rows"], record["z"]
        nz = record["source"]["geometry"]["nz"]
        slab_bytes = 4 * record["source"]["geometry"]["nx"] * record["source"]["geometry"]["ny"] * (z1 - z0)
        bound = 2 * input_bytes * (b1 - b0) / record["n_v"] + slab_bytes + 0.5 * GB
        print(f"slab {index} (z {z0}-{z1} of {nz}, rows {b0}-{b1} of {record['n_v']}): library call "
              f"{record['seconds']['backproject']:.1f} s, read and prepare {record['seconds']['read and prepare']:.1f} s, "
              f"peak {record['peak_memory'] / GB:.2f} GB, bound {bound / GB:.2f} GB", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("prefix", type=Path, help="the scan's files PREFIX.mha and PREFIX.xml")
    parser.add_argument("--dimension", default="512")
    parser.add_argument("--spacing", default="0.5")
    parser.add_argument("--processes", type=int, help="slab processes into a .zarr volume, run one by one")
    parser.add_argument("--library", help="path of libinterface_fdk_angle.so")
    parser.add_argument("--reps", type=int, default=3, help="runs of each, alternately (default 3)")
    parser.add_argument("--alone", action="store_true", help="print the library call's seconds alone")
    args = parser.parse_args()
    dimension = [int(v) for v in args.dimension.split(",")] * (3 if "," not in args.dimension else 1)
    spacing = [float(v) for v in args.spacing.split(",")] * (3 if "," not in args.spacing else 1)
    grid = rtk.RtkGrid.centred(dimension, spacing)
    if args.alone:
        print(library_alone(args.prefix, grid, args.library))
        return
    threads = os.environ.get("OMP_NUM_THREADS", str(len(os.sched_getaffinity(0))))
    alone, walls = [], []
    reference = "the slabs' library calls" if args.processes else "library call alone"
    for _ in range(args.reps):
        if not args.processes:
            # In a child of its own: a child's peak memory counts the
            # parent's at the fork, so this process stays small.
            timing = subprocess.run([sys.executable, __file__, str(args.prefix), "--dimension", args.dimension,
                                     "--spacing", args.spacing, "--alone"] + (["--library", args.library]
                                                                              if args.library else []),
                                    capture_output=True, text=True, check=True)
            alone.append(float(timing.stdout))
        folder = Path(tempfile.mkdtemp(prefix="bench_pipeline_"))
        try:
            output = folder / ("volume.zarr" if args.processes else "volume.mha")
            wall, peak, log = end_to_end(args.prefix, args, output)
            if args.processes:
                records = SlabVolume(output).completed()
                alone.append(sum(record["seconds"]["backproject"] for record in records.values()))
                slab_memory(records, args.prefix.with_suffix(".mha").stat().st_size)
            walls.append(wall)
            print(f"run {len(walls)}: {reference} {alone[-1]:.1f} s, reconstruct {wall:.1f} s", flush=True)
        finally:
            shutil.rmtree(folder)
    ratio = statistics.median(w / a for w, a in zip(walls, alone))
    alone, wall = statistics.median(alone), statistics.median(walls)
    input_bytes = args.prefix.with_suffix(".mha").stat().st_size
    volume_bytes = 4 * int(np.prod(dimension))
    bound = 2 * input_bytes + volume_bytes + 0.5 * GB
    print(log.strip())
    print(f"scan {args.prefix}: {input_bytes / GB:.2f} GB in, {volume_bytes / GB:.2f} GB volume, "
          f"{threads} threads")
    print(f"{reference}: median {alone:.1f} s of {args.reps}")
    print(f"reconstruct: median wall {wall:.1f} s, median ratio {ratio:.2f} x {reference}; "
          f"peak RSS {peak / GB:.2f} GB{' (the largest process)' if args.processes else ''} "
          f"(bound 2 x input + volume + 0.5 GB = {bound / GB:.2f} GB)")


if __name__ == "__main__":
    main()
