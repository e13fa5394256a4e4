"""Draws random geometries, extreme values included, and reconstructs with
every one the package accepts.  Any exception other than ValueError, or a
crash, fails the run; prints how many were refused and how many
backprojected.

    geometry_fuzz.py --library PATH [--cases N] [--seed S]
"""
import argparse
import dataclasses
import math
import resource
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import fdk_angle  # noqa: E402

FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 1e-30, 1e38, 3.5e38, -1e30, 1e300,
          2 * math.pi, math.pi, 1.0, -1.0]
INTS = [0, 1, 2, -1, 2**31 - 1, -(2**31), 2**31, 2**40, 7]
ADDRESS_SPACE = 3 << 30
# Larger arrays are not worth allocating: the checks do not depend on size.
MAX_ELEMENTS = 20_000


def draw_float(rng: np.random.Generator) -> object:
    pick = rng.integers(4)
    if pick == 0:
        return FLOATS[rng.integers(len(FLOATS))]
    if pick == 1:
        return float(rng.normal(scale=10.0))
    if pick == 2:
        return float(rng.uniform(0.01, 10.0))
    return [1.0, "2", None, np.float32(1.5)][rng.integers(4)]


def draw_int(rng: np.random.Generator) -> object:
    pick = rng.integers(4)
    if pick == 0:
        return INTS[rng.integers(len(INTS))]
    if pick == 1:
        return [1.5, True, "3", np.int64(4)][rng.integers(4)]
    return int(rng.integers(0, 9))


def draw_geometry(rng: np.random.Generator) -> dict:
    values = {}
    for field in dataclasses.fields(fdk_angle.Geometry):
        # Mostly sensible values, so that many geometries pass and reach
        # the library; now and then anything at all.
        wild = rng.random() < 0.08
        if field.type == "int":
            # A reconstruction needs a view and two samples along each axis
            # of the detector: fewer are refused.
            low = {"grid_size": 8, "n_u": 2, "n_v": 2, "n_views": 1}.get(field.name, 0)
            values[field.name] = draw_int(rng) if wild else int(rng.integers(low, low + 9))
        elif field.name == "src_radius" and not wild:
            # Beyond the grid, which the other values keep within 13 of
            # the axis: a source the grid reaches is refused.
            values[field.name] = float(rng.uniform(13.0, 16.0))
        else:
            values[field.name] = draw_float(rng) if wild else float(rng.uniform(0.05, 3.0))
    if rng.random() < 0.5:
        values["angle_step"] = int(rng.integers(-(2**31), 2**31))
    return values


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=20261214)
    args = parser.parse_args()
    # A valid geometry may still ask the library for gigabytes of scratch
    # tables (grid_size and n_views entries); the package refuses a record
    # whose tables do not fit under this cap, and should one get past, the
    # library's volume of NaN is refused too.
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    rng = np.random.default_rng(args.seed)
    refused = backprojected = 0
    for _ in range(args.cases):
        try:
            geometry = fdk_angle.Geometry(**draw_geometry(rng))
        except ValueError:
            refused += 1
            continue
        if math.prod(geometry.proj_shape) > MAX_ELEMENTS or math.prod(geometry.shape) > MAX_ELEMENTS:
            continue
        proj = rng.normal(size=geometry.proj_shape).astype(np.float32)
        try:
            vol = fdk_angle.fdk(proj, geometry, library=args.library)
        except ValueError:
            # Refused after the geometry was made: the scratch memory the
            # record asks for, or prepared projections beyond single
            # precision.
            refused += 1
            continue
        assert vol.shape == geometry.shape and vol.dtype == np.float32
        backprojected += 1
    print(f"refused={refused} backprojected={backprojected}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
