"""End-to-end cost of fdk_angle.fdk() against the backprojection alone.

For each thread count a child process (OMP_NUM_THREADS set before the
library loads) times, alternately, backproject() on prepared projections,
prepare() and fdk() on the line integrals, and reports medians and the
ratio fdk / backproject: the share of the whole a user waits for beyond the
library's call.

    python3 python/bench/bench_fdk.py [--size 256] [--views 360] [--det 384 256]
                                      [--threads 1 2 8] [--reps 3]

The scan is the one of the library's speed bench (source 541 from the axis,
949 to the detector, a 0.8 rad fan, the N^3 volume inside the field); the
projections are smooth random blobs, so that no view is empty.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import numpy as np  # noqa: E402

import fdk_angle  # noqa: E402


def scan(size: int, views: int, n_u: int, n_v: int) -> fdk_angle.Geometry:
    fov_radius = float(np.float32(0.65 * 541.0 * math.sin(0.4)))
    pitch_z = float(np.float32(2.0 * fov_radius / size))
    magnification = 949.0 / (541.0 - 1.42 * fov_radius)
    return fdk_angle.Geometry(
        src_radius=541.0, src_det_dist=949.0, det_span_u=0.8, n_u=n_u, n_v=n_v, n_views=views,
        angle_offset=0.25, det_offset_u=0.375, det_offset_v=-0.5, fov_radius=fov_radius, grid_size=size,
        nx=size, ny=size, nz=size, pitch_z=pitch_z, det_span_v=float(size * pitch_z * magnification * 1.05))


def blobs(geometry: fdk_angle.Geometry) -> np.ndarray:
    """Four Gaussian blobs that wander across the detector with the view."""
    rng = np.random.default_rng(5)
    u = np.arange(geometry.n_u)[:, None, None]
    v = np.arange(geometry.n_v)[None, :, None]
    turn = 2 * np.pi * np.arange(geometry.n_views)[None, None, :] / geometry.n_views
    proj = np.zeros(geometry.proj_shape, dtype=np.float32)
    for _ in range(4):
        centre_u, centre_v, width, height, swing = rng.uniform([0, 0, 0.05, -1, 0], [1, 1, 0.25, 1, 0.3])
        across = (u - geometry.n_u * (centre_u + swing * np.sin(turn))) / (width * geometry.n_u)
        up = (v - geometry.n_v * centre_v) / (width * geometry.n_v)
        proj += (height * np.exp(-across ** 2) * np.exp(-up ** 2)).astype(np.float32)
    return proj


def child(args: argparse.Namespace) -> None:
    geometry = scan(args.size, args.views, *args.det)
    proj = blobs(geometry)
    prepared = fdk_angle.prepare(proj, geometry)
    vol = np.empty(geometry.shape, dtype=np.float32)
    fdk_angle.backproject(prepared, geometry, out=vol)  # loads the library, warms the pages
    times: dict[str, list[float]] = {"backproject": [], "prepare": [], "fdk": []}
    steps = {"backproject": lambda: fdk_angle.backproject(prepared, geometry, out=vol),
             "prepare": lambda: fdk_angle.prepare(proj, geometry),
             "fdk": lambda: fdk_angle.fdk(proj, geometry, out=vol)}
    for _ in range(args.reps):
        for name, run in steps.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    print(json.dumps({name: statistics.median(values) for name, values in times.items()}))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--views", type=int, default=360)
    parser.add_argument("--det", type=int, nargs=2, default=(384, 256), metavar=("N_U", "N_V"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0
    print(f"{args.size}^3 voxels, {args.views} views, detector {args.det[0]} x {args.det[1]}; "
          f"medians of {args.reps}, steps alternating")
    print("threads  backproject [s]  prepare [s]  fdk [s]  fdk / backproject")
    for threads in args.threads:
        environment = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [sys.executable, __file__, "--child", "--size", str(args.size), "--views", str(args.views),
                   "--det", *map(str, args.det), "--reps", str(args.reps)]
        result = json.loads(subprocess.run(command, env=environment, check=True, capture_output=True,
                                           text=True).stdout)
        print(f"{threads:7d}  {result['backproject']:15.3f}  {result['prepare']:11.3f}  {result['fdk']:7.3f}  "
              f"{result['fdk'] / result['backproject']:17.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
