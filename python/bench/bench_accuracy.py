"""Accuracy of flat-panel and cylindrical RTK scans against a native
flat-panel FDK, for choices of the resampling onto the library's detector.

Writes RTK-convention scans of RTK's Shepp-Logan phantom (tests/rtk_scans.py)
with voxelised truth, reconstructs each through the pipeline for every
variant (library column pitch, interpolation kernel, ramp cut-off), and
prints each case's correlation with the phantom over the whole grid beside
that of a plain flat-panel FDK done here in numpy on the panel's own grid
(cosine weights, Ram-Lak ramp on the panel's pitch, bilinear voxel-driven
backprojection, Parker weights for a short scan), and the library call's
time for each variant's detector against the first variant's (medians of
calls in turn).  The variants change the package for the run alone.

    OMP_NUM_THREADS=8 python3 python/bench/bench_accuracy.py --native
"""
from __future__ import annotations

import argparse
import contextlib
import math
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))
import numpy as np  # noqa: E402
import scipy.ndimage  # noqa: E402

import fdk_angle  # noqa: E402
from fdk_angle import detectors, pipeline, rtk, weights  # noqa: E402
from rtk_scans import RtkScan, rtk_shepp_logan, voxelise  # noqa: E402


def _scan(views, step, start, sid, sdd, pixels, pixel, radius=0.0):
    extent = (pixels - 1) / 2 * pixel
    return RtkScan(tuple((start + step * i) % 360.0 for i in range(views)), sid, sdd, (pixels, pixels),
                   (pixel, pixel), (-extent, -extent), radius=radius)


# (scan, phantom scale, grid (dimension, spacing))
CASES = {
    "flat narrow full": (_scan(180, 2.0, 0.0, 1000.0, 1536.0, 256, 2.0), 128.0, (128, 2.0)),
    "flat narrow short": (_scan(110, 2.0, 0.0, 1000.0, 1536.0, 256, 2.0), 128.0, (128, 2.0)),
    "flat wide full": (_scan(180, 2.0, 0.0, 600.0, 1000.0, 256, 3.06), 150.0, (128, 2.5)),
    "flat wide short": (_scan(116, 2.0, 0.0, 600.0, 1000.0, 256, 3.06), 150.0, (128, 2.5)),
    "flat narrow coarse pixels": (_scan(180, 2.0, 0.0, 1000.0, 1536.0, 128, 4.0), 128.0, (128, 2.0)),
    "flat wide coarse pixels": (_scan(180, 2.0, 0.0, 600.0, 1000.0, 128, 6.12), 150.0, (128, 2.5)),
    "flat wide coarse short": (_scan(116, 2.0, 0.0, 600.0, 1000.0, 128, 6.12), 150.0, (128, 2.5)),
    "cylindrical wide coarse": (_scan(180, 2.0, 0.0, 600.0, 1000.0, 128, 6.12, radius=1000.0), 150.0, (128, 2.5)),
    "flat wide fine pixels": (_scan(256, 360 / 256, 0.0, 600.0, 1000.0, 384, 2.04), 150.0, (96, 3.4)),
    "cylindrical wide full": (_scan(180, 2.0, 0.0, 600.0, 1000.0, 256, 3.06, radius=1000.0), 150.0, (128, 2.5)),
    "cylindrical wide short": (_scan(116, 2.0, 0.0, 600.0, 1000.0, 256, 3.06, radius=1000.0), 150.0, (128, 2.5)),
}


# Kernels measured beside the package's: Keys' cubic convolution (a = -1/2)
# and Lanczos of four lobes.
def _keys(distance):
    x = np.abs(distance)
    return np.where(x <= 1, (1.5 * x - 2.5) * x * x + 1, ((-0.5 * x + 2.5) * x - 4) * x + 2)


detectors._KERNELS.update(cubic=(2, _keys), lanczos4=(4, detectors._lanczos(4)))


def central_angle(self):
    return self.pitch[0] / self.distance


def finest_angle(self):
    """The smallest angle between neighbouring pixels of the detector."""
    return float(np.abs(np.diff(self.fan_angle(np.arange(self.shape[0])))).min())


VARIANTS = {
    "before: linear, centre pitch, edge-aligned": dict(kernel="linear", pitch=central_angle,
                                                       anchor=lambda self: self.fan_range()[0]),
    "linear, half pitch": dict(kernel="linear", pitch=lambda self: central_angle(self) / 2),
    "cubic, finest pitch": dict(kernel="cubic", pitch=finest_angle),
    "lanczos3, centre pitch": dict(pitch=central_angle),
    "lanczos3, finest pitch": dict(pitch=finest_angle),
    "lanczos3, 4/5 centre pitch (default)": dict(),
    "lanczos3, half pitch": dict(pitch=lambda self: central_angle(self) / 2),
    "lanczos4, 4/5 centre pitch": dict(kernel="lanczos4"),
    "lanczos3, half pitch, ramp cut at the panel's": dict(pitch=lambda self: central_angle(self) / 2, cut=True),
}


@contextlib.contextmanager
def variant(pitch=None, kernel=detectors.DETECTOR_KERNEL, anchor=None):
    """The package with another library column pitch, kernel or anchor."""
    saved = detectors.Detector.column_angle, detectors.Detector.column_anchor, detectors.DETECTOR_KERNEL
    if pitch is not None:
        detectors.Detector.column_angle = property(pitch)
    if anchor is not None:
        detectors.Detector.column_anchor = anchor
    detectors.DETECTOR_KERNEL = kernel
    try:
        yield
    finally:
        detectors.Detector.column_angle, detectors.Detector.column_anchor, detectors.DETECTOR_KERNEL = saved


def native_flat_fdk(simulated: RtkScan, stack: np.ndarray, grid: rtk.RtkGrid, short: bool) -> np.ndarray:
    """Flat-panel FDK on the panel's own grid, in RTK's frame."""
    columns, rows = simulated.shape
    du, dv = simulated.spacing
    u = simulated.origin[0] + np.arange(columns) * du + simulated.offset[0]
    v = simulated.origin[1] + np.arange(rows) * dv + simulated.offset[1]
    sid, sdd = simulated.sid, simulated.sdd
    cosine = sdd / np.sqrt(sdd ** 2 + u[None, :] ** 2 + v[:, None] ** 2)
    size = 1 << math.ceil(math.log2(2 * columns))
    n = np.arange(size)
    lag = np.minimum(n, size - n)
    kernel = np.where(lag == 0, 1 / (4 * du * du), np.where(lag % 2 == 1, -1 / (np.pi * np.maximum(lag, 1) * du) ** 2, 0))
    response = np.fft.rfft(kernel).real * du
    redundancy = None
    if short:
        # RTK's u counts against the library's fan angle; the gantry turns
        # as the library's views do.
        step = math.radians(simulated.angles[1] - simulated.angles[0])
        arcs = np.arange(len(simulated.angles)) * step
        half_fan = math.atan(max(abs(u[0]), abs(u[-1])) / sdd)
        redundancy = weights.parker(arcs, -np.arctan(u / sdd), float(arcs[-1]), half_fan)
    axes = [o + np.arange(d) * s for d, s, o in zip(grid.dimension, grid.spacing, grid.origin)]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    volume = np.zeros(grid.dimension)
    for view, angle in enumerate(simulated.angles):
        image = stack[view] * cosine
        if redundancy is not None:
            image = image * redundancy[:, view][None, :]
        filtered = np.fft.irfft(np.fft.rfft(image, size, axis=1) * response, size, axis=1)[:, :columns]
        # The voxels in the frame turned with the gantry, source on +z.
        g = math.radians(angle)
        c, s = math.cos(g), math.sin(g)
        qx, qy, qz = c * x - s * z, y, s * x + c * z
        magnification = sdd / (sid - qz)
        pu = (qx * magnification - u[0]) / du
        pv = (qy * magnification - v[0]) / dv
        sampled = scipy.ndimage.map_coordinates(filtered, [pv, pu], order=1, mode="constant", cval=0.0,
                                                prefilter=False)
        volume += (sid / (sid - qz)) ** 2 * sampled
    return volume


def correlation(a, b):
    return float(np.corrcoef(a.ravel(), b.ravel())[0, 1])


def library_times(geometries, rounds=5):
    """Median seconds of the library's call for each record, called in
    turn, round after round, on projections of ones."""
    arrays = [(np.ones(g.proj_shape, dtype=np.float32), np.empty(g.shape, dtype=np.float32)) for g in geometries]
    times = [[] for _ in geometries]
    for _ in range(rounds):
        for geometry, (proj, out), spent in zip(geometries, arrays, times):
            started = time.perf_counter()
            fdk_angle.backproject(proj, geometry, out=out)
            spent.append(time.perf_counter() - started)
    return [float(np.median(spent)) for spent in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", nargs="*", default=list(CASES), help="cases (all)")
    parser.add_argument("--variants", nargs="*", default=list(VARIANTS), help="variants (all); the first is the "
                                                                              "one library times are quoted against")
    parser.add_argument("--folder", default=str(Path(tempfile.gettempdir()) / "fdk_angle_accuracy"),
                        help="where the scans and truths are written once and read again")
    parser.add_argument("--native", action="store_true", help="also a native flat-panel FDK (slow)")
    parser.add_argument("--oversample", type=int, default=1,
                        help="truth voxels as the mean of N^3 points (1: sampled at their centres, as RTK draws "
                             "its phantom)")
    args = parser.parse_args()
    folder = Path(args.folder)
    folder.mkdir(exist_ok=True)
    for name in args.cases:
        simulated, scale, (dimension, spacing) = CASES[name]
        stem = name.replace(" ", "_")
        mha, xml = folder / f"{stem}.mha", folder / f"{stem}.xml"
        phantom = rtk_shepp_logan(scale)
        if not mha.exists():
            simulated.write(folder, simulated.project(phantom), stem)
        grid = rtk.RtkGrid.centred((dimension,) * 3, (spacing,) * 3)
        truth_path = folder / f"{stem}_truth{args.oversample}.npy"
        if not truth_path.exists():
            np.save(truth_path, voxelise(phantom, grid.dimension, grid.spacing, grid.origin, args.oversample))
        truth = np.load(truth_path)
        line = [f"{name:26s}"]
        if args.native and not simulated.radius:
            _, stack = rtk.read_projections(mha)
            native = native_flat_fdk(simulated, np.asarray(stack, dtype=np.float64), grid, "short" in name)
            line.append(f"native {correlation(native, truth):.4f}")
        geometries = []
        for variant_name in args.variants:
            settings = dict(VARIANTS[variant_name])
            cut = settings.pop("cut", False)
            with variant(**settings):
                the_scan, proj = rtk.open_scan(mha, xml, grid)
                geometry = the_scan.geometry()
                # The ramp cut at the panel's finest Nyquist frequency.
                cutoff = min(1.0, geometry.pitch_u / finest_angle(the_scan.detector_model())) if cut else 1.0
                volume = rtk.RTK_FRAME.volume(pipeline.reconstruct_scan(proj, the_scan, cutoff=cutoff))
            geometries.append(geometry)
            line.append(f"{variant_name}: {correlation(volume, truth):.4f} (n_u {geometry.n_u})")
        seconds = library_times(geometries)
        line.append("library " + " ".join(f"{t / seconds[0]:.2f}x" for t in seconds))
        print(" | ".join(line), flush=True)


if __name__ == "__main__":
    main()
