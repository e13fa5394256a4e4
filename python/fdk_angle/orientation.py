"""A check of a scan's orientation: one view's projection drawn as the
package reads it, with the volume's x, y and z axes projected onto it as
the description places them.  A marker known to stand at +x, say, in the
object must appear along the arrow marked x; if it does not, a direction,
the start angle or the rotation is wrong, and the volume would come out
mirrored or turned.

The picture shows the projection ``image[column, row]`` in its own numbering,
column 0 at the left, as a viewer shows the file: an image file (TIFF,
HDF5, MetaImage) with row 0 at the top, as Fiji shows it, an array with row
0 at the bottom.  Either way z points up when the picture is upright, and
the labels say which way the rows count.  The volume's axes are projected exactly, point by point
along each (a curved detector bends them), from the isocentre, where the
rotation axis's column (from the detector's offset) crosses the orbit's
plane.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np

from . import weights
from .errors import ArgumentError
from .formats import replacing
from .geometry import Geometry
from .optional import require
from .preview import DPI, PERCENTILES
from .scan import Scan

# Points along each projected axis: enough for a smooth curve on a curved
# detector.
AXIS_SAMPLES = 24
# Axes closer than this to the direction of the source (the cosine of the
# angle between them) are said to point toward or away from it.
ALONG_THE_RAY = 0.5
# Colours of the x, y and z arrows.
AXIS_COLOURS = ("#ff5050", "#50e050", "#50a0ff")
# Distance of an axis's label beyond its arrow's tip [points].
LABEL_OFFSET = 14.0
# Width of the picture [inches]; its height follows the detector's.
PICTURE_WIDTH = 9.0


@dataclass(frozen=True)
class ProjectedAxes:
    """The volume's axes on the detector of one view: each axis's path as
    (column, row) positions from the isocentre out to ``length`` along it,
    and how far it points toward the source (the cosine of the angle
    between the axis and the direction from the isocentre to the source)."""

    view_angle: float                # of the view's source [degrees], from +x toward +y
    centre_column: float             # the rotation axis's column
    isocentre: tuple[float, float]   # (column, row)
    length: float
    paths: tuple[np.ndarray, np.ndarray, np.ndarray]    # x, y, z: [AXIS_SAMPLES, 2]
    toward_source: tuple[float, float, float]

    def tip(self, axis: int) -> tuple[float, float]:
        return tuple(float(p) for p in self.paths[axis][-1])


def _orbit(described: Scan | Geometry) -> tuple[float, float, int]:
    """(source to isocentre, source to detector, views) of either description."""
    if isinstance(described, Scan):
        return described.source_to_isocentre, described.source_to_detector, described.n_views
    if isinstance(described, Geometry):
        return described.src_radius, described.src_det_dist, described.n_views
    raise TypeError(f"described must be a fdk_angle.Scan or fdk_angle.Geometry, not {type(described).__name__}")


def view_angle(described: Scan | Geometry, view: int) -> float:
    """The angle [radians] of view ``view``'s source; ``ValueError`` for a
    view the scan does not have."""
    n_views = _orbit(described)[2]
    if not 0 <= view < n_views:
        raise ArgumentError(f"{{view}} {view} is not a view of the scan: its views are 0 to {n_views - 1}", "view")
    if isinstance(described, Scan):
        return math.radians(described.start_angle + described.rotation * view * described.step)
    return float(described.view_angles()[view])


def detector_position(described: Scan | Geometry, view: int, points: np.ndarray) -> np.ndarray:
    """Where view ``view`` projects world ``points[..., 3]`` (x, y, z): their
    (column, row) positions ``[..., 2]`` on the description's detector."""
    src_radius, src_det_dist, _ = _orbit(described)
    points = np.asarray(points, dtype=np.float64)
    depth, gamma = weights.depth_and_fan_angle(points[..., 0], points[..., 1], view_angle(described, view),
                                               src_radius)
    detector = described.detector_model()
    return np.stack([detector.column_at(gamma), detector.row_at(gamma, src_det_dist * points[..., 2] / depth)],
                    axis=-1)


def projected_axes(described: Scan | Geometry, view: int, length: float | None = None) -> ProjectedAxes:
    """The volume's axes as view ``view`` projects them, each ``length``
    long (default: a round length about a third of the field the detector
    sees)."""
    src_radius, src_det_dist, _ = _orbit(described)
    if length is None:
        detector = described.detector_model()
        seen = min(n * p for n, p in zip(detector.shape, detector.pitch)) * src_radius / src_det_dist
        length = _round_length(seen / 3)
    theta = view_angle(described, view)
    along = np.linspace(0.0, length, AXIS_SAMPLES)[:, None] * np.eye(3)[:, None, :]   # [axis, sample, xyz]
    paths = detector_position(described, view, along)
    toward = (math.cos(theta), math.sin(theta), 0.0)
    centre = detector_position(described, view, np.zeros(3))
    return ProjectedAxes(math.degrees(theta), float(centre[0]), (float(centre[0]), float(centre[1])), length,
                         tuple(paths), toward)


def _side(component: float) -> int:
    """0, 1 or 2 as a unit vector's component points back, across or forward."""
    return 0 if component < -0.4 else 2 if component > 0.4 else 1


def _round_length(value: float) -> float:
    """The largest of 1, 2 and 5 times a power of ten not above ``value``."""
    power = 10.0 ** math.floor(math.log10(value))
    return max(m * power for m in (1, 2, 5) if m * power <= value)


def write_orientation_picture(path: Path, image: np.ndarray, described: Scan | Geometry, view: int, *,
                              labels: Sequence[str] = ("x", "y", "z"), unit: str = "mm", title: str = "",
                              row_0_at_top: bool = False) -> Path:
    """Draws ``image[column, row]``, view ``view`` of the description, with
    the detector's axes, the rotation axis's column and the volume's axes
    (named ``labels``, the frame's names for x, y and z) into the PNG
    ``path``; row 0 at the top (an image file, as Fiji shows it) or at the
    bottom (an array)."""
    matplotlib = require("matplotlib", "the orientation picture")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    detector = described.detector_model()
    columns, rows = detector.shape
    image = np.asarray(image, dtype=np.float32)
    if image.shape != (columns, rows):
        raise ValueError(f"the projection is {image.shape[0]} × {image.shape[1]} (columns × rows); the "
                         f"description's detector is {columns} × {rows}")
    axes = projected_axes(described, view)
    finite = image[np.isfinite(image)]
    low, high = np.percentile(finite, PERCENTILES) if finite.size else (0.0, 1.0)
    aspect = detector.pitch[1] / detector.pitch[0]
    # The image's width less the colour bar's and the labels', and room for
    # the title and the column label.
    height = (PICTURE_WIDTH - 1.9) * min(max(rows * aspect / columns, 0.3), 1.5) + 1.3
    figure, ax = plt.subplots(figsize=(PICTURE_WIDTH, height), dpi=DPI, constrained_layout=True)
    first_row, last_row = -0.5, rows - 0.5
    top_row, bottom_row = (first_row, last_row) if row_0_at_top else (last_row, first_row)
    shown = ax.imshow(image.T, origin="upper" if row_0_at_top else "lower", cmap="gray", vmin=low,
                      vmax=max(high, low + 1e-12), extent=(-0.5, columns - 0.5, bottom_row, top_row), aspect=aspect,
                      interpolation="nearest")
    figure.colorbar(shown, ax=ax, shrink=0.8, label="line integral")
    ax.axvline(axes.centre_column, color="orange", linestyle="--", linewidth=1.0)
    ax.annotate(f"rotation axis, column {axes.centre_column:.1f}", (axes.centre_column, top_row),
                xytext=(4, -4), textcoords="offset points", color="orange", fontsize=9, va="top")
    ax.plot(*axes.isocentre, "o", color="orange", markersize=5)
    for axis, (label, colour) in enumerate(zip(labels, AXIS_COLOURS)):
        path_ = axes.paths[axis]
        toward = float(np.dot(np.eye(3)[axis], axes.toward_source))
        note = " (toward the source)" if toward > ALONG_THE_RAY else \
            " (away from the source)" if toward < -ALONG_THE_RAY else ""
        ax.plot(path_[:, 0], path_[:, 1], color=colour, linewidth=2.0)
        ax.annotate("", xy=path_[-1], xytext=path_[-2],
                    arrowprops=dict(arrowstyle="-|>", color=colour, mutation_scale=18, linewidth=2.0, shrinkA=0,
                                    shrinkB=0))
        # The label just beyond the tip, along the arrow as drawn, starting
        # on the side that faces it.
        direction = (path_[-1] - path_[0]) * (1.0, -aspect if row_0_at_top else aspect)
        size = math.hypot(*direction)
        away = direction / size if size > 1e-9 else np.array([1.0, 1.0]) / math.sqrt(2)
        ax.annotate(f"+{label}{note}", path_[-1], xytext=tuple(LABEL_OFFSET * away), textcoords="offset points",
                    color=colour, fontsize=11, fontweight="bold", ha=("right", "center", "left")[_side(away[0])],
                    va=("top", "center", "bottom")[_side(away[1])],
                    bbox=dict(facecolor="black", alpha=0.5, edgecolor="none", pad=1.5))
    row_way = "up (+z)" if detector.row_direction == "up" else "down (−z)"
    ax.set_xlabel(f"column →  (0 at the left; counting {detector.column_direction} as seen from the source)")
    row_zero = "↓  (0 at the top, as Fiji shows the file" if row_0_at_top else "↑  (0 at the bottom"
    ax.set_ylabel(f"row {row_zero}; counting {row_way})")
    ax.set_title((f"{title}\n" if title else "")
                 + f"view {view}: source at {axes.view_angle:.4g}° from +{labels[0]} toward +{labels[1]}; arrows: "
                 f"the volume's axes, {axes.length:g} {unit} from the isocentre", fontsize=10)
    with replacing(Path(path)) as temporary:
        figure.savefig(temporary, dpi=DPI, format="png")
    plt.close(figure)
    return Path(path)
