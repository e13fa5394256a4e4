"""The demonstration: a Shepp-Logan head scanned and reconstructed, with its
accuracy, the backprojection throughput and slice images; and the simulated
scans it and ``simulate`` use."""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import phantom
from .errors import ArgumentError
from .formats import replacing, write_volume
from .geometry import Geometry
from .pipeline import reconstruct_record
from .progress import Progress, step

# Lengths in cm: a head of 18 cm in a 20 cm field, the source 40 cm from
# the axis, the detector 80 cm from the source.  Attenuation is per cm
# (brain about 0.2, like water).
FOV_RADIUS = 10.0
SRC_RADIUS = 40.0
SRC_DET_DIST = 80.0


def covering_scan(*, grid_size: int, n_views: int, fov_radius: float, src_radius: float,
                  src_det_dist: float, nz: int | None = None, pitch_z: float | None = None,
                  **fields: Any) -> Geometry:
    """A full-turn scan whose detector sees the cylinder of radius
    ``fov_radius`` and height ``nz * pitch_z`` from every view, sampled
    about as finely as the voxels (magnified to the detector).

    Defaults: a cubic grid (nz = grid_size, pitch_z = the x-y pitch).
    Further record fields pass through (offsets, shifts, angle_step...);
    the detector grows by its offsets so that it still covers.
    """
    if not 0 < fov_radius < src_radius:
        raise ValueError(f"fov_radius = {fov_radius!r} must be in (0, src_radius = {src_radius!r})")
    nz = grid_size if nz is None else nz
    pitch_xy = 2.0 * fov_radius / grid_size
    pitch_z = pitch_xy if pitch_z is None else pitch_z
    # One column per voxel width seen at the axis; two spare columns each side.
    column_angle = pitch_xy / src_radius
    half_fan = math.asin(fov_radius / src_radius) + 2 * column_angle
    n_u = 2 * math.ceil(half_fan / column_angle + abs(fields.get("det_offset_u", 0.0)))
    # The top of the cylinder seen from its nearest point; two spare rows.
    row_height = pitch_z * src_det_dist / src_radius
    half_height = 0.5 * nz * pitch_z * src_det_dist / (src_radius - fov_radius) + 2 * row_height
    n_v = 2 * math.ceil(half_height / row_height + abs(fields.get("det_offset_v", 0.0)))
    base = dict(src_radius=src_radius, det_span_u=n_u * column_angle, det_span_v=n_v * row_height,
                n_u=n_u, n_v=n_v, n_views=n_views, src_det_dist=src_det_dist, fov_radius=fov_radius,
                grid_size=grid_size, pitch_z=pitch_z, nx=grid_size, ny=grid_size, nz=nz)
    base.update(fields)
    return Geometry(**base)


def demo_geometry(size: int, views: int) -> Geometry:
    """The demo's covering scan: ``size`` voxels along each axis, ``views``
    views over the turn."""
    if size < 2 or views < 1:
        raise ArgumentError("{size} must be at least 2 and {views} at least 1", "size", "views")
    return covering_scan(grid_size=size, n_views=views, fov_radius=FOV_RADIUS,
                         src_radius=SRC_RADIUS, src_det_dist=SRC_DET_DIST)


@dataclass
class DemoResult:
    geometry: Geometry
    central_z: float             # cm, the axial slice nearest z = 0
    central_correlation: float   # of that slice
    volume_correlation: float
    rms_error: float             # per cm, whole volume
    backprojection_seconds: float
    files: list[Path]

    @property
    def throughput(self) -> float:
        """Voxel updates (one voxel, one view) per second."""
        g = self.geometry
        return g.nx * g.ny * g.nz * g.n_views / self.backprojection_seconds


def correlation(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.corrcoef(a.ravel(), b.ravel())[0, 1])


def run_demo(output: Path, size: int = 128, views: int = 360, filter: str = "ram-lak",
             library: str | None = None) -> DemoResult:
    geometry = demo_geometry(size, views)
    head = phantom.shepp_logan(0.95 * FOV_RADIUS)
    proj = phantom.project(head, geometry, Progress(
        f"Simulating {views} views of {geometry.n_u} x {geometry.n_v} samples"))
    with step("Voxelising the phantom"):
        truth = phantom.voxelise(head, geometry, oversample=2)
    seconds: dict[str, float] = {}
    with step(f"Weighting, filtering ({filter}) and backprojecting {size}^3 voxels from {views} views"):
        volume = reconstruct_record(proj, geometry, filter=filter, library=library, seconds=seconds)
    with step(f"Writing {output}"):
        output.mkdir(parents=True, exist_ok=True)
        files = write_volume(output / "reconstruction.mhd", volume, geometry)
        files.append(write_slices(output / "slices.png", volume, truth, geometry))
    centre = geometry.nz // 2
    return DemoResult(geometry, float(geometry.axes()[2][centre]),
                      correlation(volume[:, :, centre], truth[:, :, centre]),
                      correlation(volume, truth), float(np.sqrt(np.mean((volume - truth) ** 2))),
                      seconds["backproject"], files)


def write_slices(path: Path, volume: np.ndarray, truth: np.ndarray, geometry: Geometry) -> Path:
    """Axial, coronal and sagittal slices through the centre: the phantom,
    the reconstruction and their difference side by side, the difference
    only inside the field of view (the cylinder the scan reconstructs)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x, y, z = geometry.axes()
    cx, cy, cz = (n // 2 for n in geometry.shape)
    outside = np.hypot.outer(x, y)[:, :, np.newaxis] > geometry.fov_radius
    # Each slice as (rows, columns) for imshow with the origin at the bottom.
    cuts = [(f"axial, z = {z[cz]:.2f} cm", np.s_[:, :, cz], (x, y), ("x [cm]", "y [cm]")),
            (f"coronal, y = {y[cy]:.2f} cm", np.s_[:, cy, :], (x, z), ("x [cm]", "z [cm]")),
            (f"sagittal, x = {x[cx]:.2f} cm", np.s_[cx, :, :], (y, z), ("y [cm]", "z [cm]"))]
    difference = np.where(outside, np.nan, volume - truth)
    unseen = plt.get_cmap("RdBu_r").with_extremes(bad="0.85")
    figure, axes = plt.subplots(3, 3, figsize=(12, 11.5), constrained_layout=True)
    for row, (name, cut, (across, up), labels) in enumerate(cuts):
        extent = (across[0], across[-1], up[0], up[-1])
        images = [("phantom", truth[cut], "gray", (0.1, 0.4)),
                  ("reconstruction", volume[cut], "gray", (0.1, 0.4)),
                  ("difference (grey: outside the field)", difference[cut], unseen,
                   (-0.1, 0.1))]
        for column, (title, image, colours, (low, high)) in enumerate(images):
            ax = axes[row, column]
            shown = ax.imshow(image.T, origin="lower", extent=extent, cmap=colours, vmin=low, vmax=high)
            ax.set_title(f"{title}\n{name}", fontsize=10)
            ax.set_xlabel(labels[0])
            ax.set_ylabel(labels[1])
            figure.colorbar(shown, ax=ax, shrink=0.8, label="attenuation [1/cm]")
    with replacing(path) as temporary:
        figure.savefig(temporary, dpi=80, format="png")
    plt.close(figure)
    return path
