"""A quick look at a volume file: its axial, coronal and sagittal slices
through one point (the centre unless given), in the file's own frame, with
one colour bar in the volume's units.

The axial slice is drawn as Fiji shows a z-plane of the file, x to the
right and y down (row 0, the lowest y, at the top); 3D Slicer shows a
MetaImage or TIFF volume the same way (its axial view puts ITK's +x, the
patient's left, on the right and +y, posterior, at the bottom).  The
coronal and sagittal slices stand upright, z up.  Each axis's label says
which way it runs."""
from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence

import numpy as np

from .formats import replacing
from .formats.grid import Grid
from .optional import require

AXES = "xyz"
# Each slice: the axis it cuts, the axes across and down or up the picture,
# its name, and whether its vertical axis runs down, as Fiji shows a slice.
CUTS = [(2, 0, 1, "axial", True), (1, 0, 2, "coronal", False), (0, 1, 2, "sagittal", False)]
VIEWERS_NOTE = ("Axial slice as Fiji shows a .tif or .mha/.mhd z-plane, and 3D Slicer a .tif or .mha/.mhd "
                "axial view: x right, y down. Slicer shows this package's .nii turned 180 degrees "
                "(x left, y up).")
# Inches and dots per inch: a picture of 1350 x 480 pixels.
FIGURE_SIZE = (13.5, 4.8)
DPI = 100
# The grey scale spans these percentiles of the three slices, so that a
# few bright or dark voxels do not wash the picture out.
PERCENTILES = (0.5, 99.5)
# A slice more than this many times taller than wide, or wider than tall,
# is drawn stretched to its panel: to scale it would be a line a few pixels
# across (and beyond about 1e15, too thin for matplotlib to place at all).
MAX_ASPECT = 100.0


def nearest_voxel(grid: Grid, shape: Sequence[int], at: Sequence[float] | None) -> tuple[int, int, int]:
    """The voxel nearest the world point ``at`` (None: the centre voxel);
    ``ValueError`` for a point outside the volume."""
    if at is None:
        return tuple(n // 2 for n in shape)
    index = []
    for axis, (position, origin, step, n) in enumerate(zip(at, grid.origin, grid.spacing, shape)):
        i = round((position - origin) / step)
        if not 0 <= i < n:
            low, high = origin - step / 2, origin + (n - 0.5) * step
            raise ValueError(f"--at {', '.join(f'{p:g}' for p in at)}: {'xyz'[axis]} = {position:g} is outside the "
                             f"volume, which spans [{min(low, high):g}, {max(low, high):g}] {grid.unit}")
        index.append(i)
    return tuple(index)


def write_preview(path: Path, volume: Any, grid: Grid | None, *, at: Sequence[float] | None = None,
                  unit: str | None = None, value_range: tuple[float, float] | None = None,
                  title: str = "") -> Path:
    """Draws the three slices of ``volume[nx, ny, nz]`` through the point
    ``at`` (world x, y, z) into the PNG ``path``, dashed lines marking
    where the other two cut each.  Axes are in ``unit`` (the grid's unless
    given), or in voxels without a grid; values are attenuation per that
    unit, as reconstructions are, shown black to white over
    ``value_range`` (default: :data:`PERCENTILES` of the slices)."""
    matplotlib = require("matplotlib", "the preview")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shape = tuple(volume.shape)
    if grid is None:
        if at is not None:
            raise ValueError("--at: the volume records no voxel grid to place the point in")
        grid, unit = Grid((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)), "voxel"
    unit = unit or grid.unit
    index = nearest_voxel(grid, shape, at)
    positions = grid.axes(shape)
    point = [positions[axis][index[axis]] for axis in range(3)]
    images = []
    for cut, *_ in CUTS:
        where = [slice(None)] * 3
        where[cut] = index[cut]
        images.append(np.asarray(volume[tuple(where)], dtype=np.float32))   # [across, up]
    if value_range is None:
        finite = np.concatenate([image[np.isfinite(image)] for image in images])
        value_range = tuple(np.percentile(finite, PERCENTILES)) if finite.size else (0.0, 1.0)
    low, high = value_range
    if high <= low:
        low, high = low - 0.5, high + 0.5
    figure, axes = plt.subplots(1, 3, figsize=FIGURE_SIZE, dpi=DPI, constrained_layout=True)
    for ax, (cut, across, up, name, runs_down), image in zip(axes, CUTS, images):
        # The image reaches half a voxel beyond the outer voxels' centres.
        (left, right), (bottom, top) = ((positions[a][0] - grid.spacing[a] / 2,
                                         positions[a][-1] + grid.spacing[a] / 2) for a in (across, up))
        to_scale = 1 / MAX_ASPECT <= abs((top - bottom) / (right - left)) <= MAX_ASPECT
        shown = ax.imshow(image.T, origin="lower", extent=(left, right, bottom, top), cmap="gray", vmin=low,
                          vmax=high, interpolation="nearest", aspect="equal" if to_scale else "auto")
        if runs_down:
            ax.invert_yaxis()
        ax.axvline(point[across], color="tab:orange", linestyle="--", linewidth=0.8, alpha=0.7)
        ax.axhline(point[up], color="tab:orange", linestyle="--", linewidth=0.8, alpha=0.7)
        shown_unit = f" {unit}" if unit != "voxel" else ""
        ax.set_title(f"{name}, {AXES[cut]} = {point[cut]:.3g}{shown_unit}{'' if to_scale else ' (stretched)'}",
                     fontsize=11)
        ax.set_xlabel(f"{AXES[across]} [{unit}] →")
        ax.set_ylabel(f"{AXES[up]} [{unit}] {'↓' if runs_down else '↑'}")
    figure.colorbar(shown, ax=axes, shrink=0.9, label=f"attenuation [1/{unit}]" if unit != "voxel" else "value")
    if title:
        figure.suptitle(title, fontsize=12)
    figure.supxlabel(VIEWERS_NOTE, fontsize=9)
    with replacing(Path(path)) as temporary:
        figure.savefig(temporary, dpi=DPI, format="png")
    plt.close(figure)
    return Path(path)
