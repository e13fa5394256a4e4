"""TIFF counts described by a ``Scan``'s JSON, through ``--processes N``
slab processes into ``.zarr``: each process's peak resident memory against
its bound, its band of the library's detector rows (float32) doubled, plus
its slab, plus 0.5 GB; and the slabs against one process, bit for bit.

Writes, in FOLDER (made, and refused if it exists), random uint16 counts
(one uncompressed multi-page TIFF), flat and dark images and a flat-panel
scan, then runs the ranks one after another, each in a child of its own:

    OMP_NUM_THREADS=4 python3 python/bench/bench_slab_counts.py /tmp/counts --views 360 --det 1024 768
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import numpy as np  # noqa: E402
import tifffile  # noqa: E402

import fdk_angle  # noqa: E402
from fdk_angle import slabs  # noqa: E402

GB = 1e9


def write_scan(folder: Path, views: int, columns: int, rows: int, size: int) -> fdk_angle.Scan:
    folder.mkdir(parents=True)
    generator = np.random.default_rng(1)
    with tifffile.TiffWriter(folder / "counts.tif", bigtiff=True) as tif:
        for _ in range(views):
            tif.write(generator.integers(20000, 60000, size=(rows, columns), dtype=np.uint16), contiguous=True)
    tifffile.imwrite(folder / "flat.tif", np.full((rows, columns), 62000, np.uint16))
    tifffile.imwrite(folder / "dark.tif", np.full((rows, columns), 100, np.uint16))
    values = {key: value for key, value in json.loads(fdk_angle.Scan.template()).items() if not key.startswith("_")}
    values.update(detector_shape=[columns, rows], n_views=views, volume_shape=[size] * 3,
                  voxel_size=[128.0 / size] * 3)
    scan = fdk_angle.Scan.from_dict(values)
    scan.to_json(folder / "scan.json")
    return scan


def run(folder: Path, output: str, extra: list[str]) -> tuple[int, str]:
    """Peak resident bytes and standard error of one reconstruct."""
    command = [sys.executable, "-m", "fdk_angle", "reconstruct", "counts.tif", "--flat", "flat.tif", "--dark",
               "dark.tif", "--geometry", "scan.json", "--output", output, *extra]
    environment = dict(os.environ, PYTHONPATH=str(Path(fdk_angle.__file__).parent.parent))
    with subprocess.Popen(command, cwd=folder, env=environment, stderr=subprocess.PIPE, text=True) as child:
        log = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status):
        sys.exit(f"reconstruct failed:\n{log}")
    return usage.ru_maxrss * 1024, log


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path, help="folder to write the scan and volumes into (must not exist)")
    parser.add_argument("--views", type=int, default=360)
    parser.add_argument("--det", type=int, nargs=2, default=(1024, 768), metavar=("COLUMNS", "ROWS"))
    parser.add_argument("--size", type=int, default=512, help="voxels along each axis (default 512)")
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    if args.folder.exists():
        sys.exit(f"{args.folder}: exists; give a new folder")
    scan = write_scan(args.folder, args.views, *args.det, args.size)
    geometry = scan.geometry()
    bounds = slabs.partition(geometry.nz, args.processes)
    print(f"{args.views} views of {args.det[0]} x {args.det[1]} uint16 counts "
          f"({(args.folder / 'counts.tif').stat().st_size / GB:.2f} GB), {args.size}^3 voxels; the library's "
          f"detector {geometry.n_u} x {geometry.n_v}, {geometry.n_views} views a turn")
    for rank, (i0, i1) in enumerate(bounds):
        peak, log = run(args.folder, "volume.zarr", ["--processes", str(args.processes), "--rank", str(rank)])
        b0, b1 = (int(v) for v in re.search(r"rows \[(\d+), (\d+)\)", log).groups())
        band = 4 * geometry.n_u * (b1 - b0) * geometry.n_views
        bound = 2 * band + 4 * geometry.nx * geometry.ny * (i1 - i0) + 0.5 * GB
        line = re.search(r"slab \d+: .*", log).group(0)
        print(f"rank {rank}: {line}\n  peak RSS {peak / GB:.2f} GB, bound {bound / GB:.2f} GB "
              f"(band {band / GB:.2f} GB)")
    peak, _ = run(args.folder, "whole.npy", [])
    slab_volume, _ = fdk_angle.formats.read_volume(args.folder / "volume.zarr")
    whole = np.load(args.folder / "whole.npy")
    same = np.array_equal(np.asarray(slab_volume[...]).view(np.uint32), whole.view(np.uint32))
    print(f"one process: peak RSS {peak / GB:.2f} GB; the slabs equal its volume bit for bit: {same}")


if __name__ == "__main__":
    main()
