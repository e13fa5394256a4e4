"""Reading speed of raw counts in each scanner form, side by side with line
integrals in a .npy stack of images, all to one float32 array in the
library's order.

    /usr/bin/python3 python/benchmarks/read_counts.py [n_u n_v n_views]

Writes its files to a temporary folder and prints the best of three reads.
"""
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np
import tifffile

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from fdk_angle import formats  # noqa: E402
from fdk_angle.demo import covering_scan  # noqa: E402


def write_files(folder: Path, n_u: int, n_v: int, n_views: int) -> dict:
    views = np.random.default_rng(0).integers(1000, 60000, (n_views, n_v, n_u), dtype=np.uint16)
    flat = np.full((n_v, n_u), 62000, np.uint16)
    np.save(folder / "line_integrals.npy", (-np.log(views / 62000.0)).astype(np.float32))
    tifffile.imwrite(folder / "scan.tif", views, photometric="minisblack")
    tifffile.imwrite(folder / "zlib.tif", views, photometric="minisblack", compression="zlib")
    (folder / "views").mkdir()
    for k, image in enumerate(views):
        tifffile.imwrite(folder / "views" / f"p{k:05}.tif", image)
    tifffile.imwrite(folder / "flat.tif", flat)
    with h5py.File(folder / "scan.h5", "w") as f:
        f.create_dataset("exchange/data", data=views, chunks=(1, n_v, n_u))
        f["exchange/data_white"] = flat[np.newaxis]
    with_flat = {"flat": folder / "flat.tif"}
    return {"line integrals, .npy of images": (folder / "line_integrals.npy", {"layout": "views"}),
            "counts, multi-page TIFF": (folder / "scan.tif", with_flat),
            "counts, multi-page TIFF, zlib": (folder / "zlib.tif", with_flat),
            "counts, folder of TIFFs": (folder / "views", with_flat),
            "counts, HDF5 (Data Exchange)": (folder / "scan.h5", {})}


def main() -> None:
    n_u, n_v, n_views = map(int, sys.argv[1:4]) if len(sys.argv) > 3 else (512, 384, 400)
    geometry = covering_scan(grid_size=64, n_views=n_views, fov_radius=1.0, src_radius=4.0, src_det_dist=8.0,
                             n_u=n_u, n_v=n_v)
    with tempfile.TemporaryDirectory() as folder:
        cases = write_files(Path(folder), n_u, n_v, n_views)
        first = None
        for name, (path, options) in cases.items():
            best = float("inf")
            for _ in range(3):
                started = time.perf_counter()
                np.ascontiguousarray(formats.open_projections(path, geometry, **options).array())
                best = min(best, time.perf_counter() - started)
            first = first or best
            print(f"{name:34s} {best:6.2f} s  {n_views / best:6.0f} views/s  {best / first:5.2f} x the first")


if __name__ == "__main__":
    main()
