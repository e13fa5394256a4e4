"""A scan's geometry in the figures CT users check first: fan and cone
angles, the field of view, the magnification, the voxel as the detector
sees it, the detector and the angles, with warnings where the grid leaves
the field of view or its voxels are much finer or coarser than the pixels.

The field of view is the cylinder about the rotation axis that every view
sees.  Its radius is where the narrower side of the fan (the wider one for a
displaced detector, whose weights fill in the other) meets the orbit:
``SID sin(gamma)``.  Its height shrinks away from the axis: a point at
distance r from it comes closest to the source, at SID - r, in the view
that sees it on the central ray, and there the detector's rows reach
heights ``h (SID - r) / SDD``.  Figures use the outermost pixel and voxel
centres, as the field-of-view mask does.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

from . import weights
from .geometry import Geometry
from .scan import FULL_TURN_DEGREES, Scan

# Voxels more than this many times finer or coarser than the detector's
# pixels at the isocentre waste samples or blur the pixels away.
VOXEL_TO_PIXEL_LIMIT = 2.0


@dataclass(frozen=True)
class GeometrySummary:
    """The figures of one scan; lengths in the description's unit, angles
    in degrees."""

    source_to_isocentre: float
    source_to_detector: float
    detector: str                              # flat, cylindrical or equal-angle
    detector_shape: tuple[int, int]            # (columns, rows)
    pixel_size: tuple[float, float]            # (width, height) at the detector
    central_ray: tuple[float, float]           # (column, row) it meets
    fan_angle: float                           # full, between the outermost columns
    cone_angle: float                          # full, between the outermost rows
    field_radius: float
    field_height: float                        # at field_radius from the axis
    field_height_on_axis: float
    voxel_size: tuple[float, float, float]
    volume_shape: tuple[int, int, int]
    grid_radius: float                         # furthest voxel centre from the axis along x or y
    grid_heights: tuple[float, float]          # lowest and highest voxel centres
    seen_heights: tuple[float, float]          # what every view sees at min(grid_radius, field_radius)
    n_views: int
    step: float
    angular_range: float
    short_scan: bool
    arc: float                                 # from the first view to the last
    arc_needed: float                          # 180 degrees plus the fan

    @property
    def magnification(self) -> float:
        return self.source_to_detector / self.source_to_isocentre

    @property
    def detector_size(self) -> tuple[float, float]:
        return tuple(n * p for n, p in zip(self.detector_shape, self.pixel_size))

    @property
    def voxel_at_detector(self) -> tuple[float, float]:
        """(x-y, z) size of a voxel at the isocentre magnified onto the detector."""
        return self.voxel_size[0] * self.magnification, self.voxel_size[2] * self.magnification

    @property
    def voxel_in_pixels(self) -> tuple[float, float]:
        """:attr:`voxel_at_detector` in pixel widths and heights."""
        return tuple(v / p for v, p in zip(self.voxel_at_detector, self.pixel_size))

    @property
    def covers_short_scan(self) -> bool:
        return self.arc >= self.arc_needed * (1 - 1e-6)

    @property
    def radius_outside(self) -> float:
        """How far the grid reaches beyond the field of view's radius."""
        return max(self.grid_radius - self.field_radius, 0.0)

    @property
    def height_outside(self) -> float:
        """How much of the grid's height lies above or below what every view
        sees at the grid's radius (or the field's, if less)."""
        (low, high), (seen_low, seen_high) = self.grid_heights, self.seen_heights
        return max(high - max(seen_high, low), 0.0) + max(min(seen_low, high) - low, 0.0)

    def warnings(self) -> list[str]:
        """What a user should look at before reconstructing, a sentence each."""
        found = []
        if self.radius_outside > self.voxel_size[0]:
            found.append(
                f"the grid reaches {self.grid_radius:.4g} from the rotation axis along x or y, beyond the field "
                f"of view's radius {self.field_radius:.4g}: its outer {self.radius_outside:.4g} "
                f"({100 * self.radius_outside / self.grid_radius:.3g} % of its radius) is not seen by every view "
                f"(a Scan's outside = zero or nan blanks it)")
        grid_height = self.grid_heights[1] - self.grid_heights[0]
        if self.height_outside > self.voxel_size[2]:
            radius = min(self.grid_radius, self.field_radius)
            found.append(
                f"the grid spans z = {self.grid_heights[0]:.4g} to {self.grid_heights[1]:.4g}, but at "
                f"{radius:.4g} from the axis every view sees only z = {self.seen_heights[0]:.4g} to "
                f"{self.seen_heights[1]:.4g}: {self.height_outside:.4g} of its height "
                f"({100 * self.height_outside / grid_height:.3g} %) lies outside there")
        for name, ratio in zip(("width", "height"), self.voxel_in_pixels):
            if not 1 / VOXEL_TO_PIXEL_LIMIT <= ratio <= VOXEL_TO_PIXEL_LIMIT:
                size = "finer" if ratio < 1 else "coarser"
                found.append(f"a voxel's {name} at the isocentre covers {ratio:.3g} pixels on the detector: "
                             f"voxels much {size} than the pixels (voxels of a pixel over the magnification, "
                             f"{self.pixel_size[0 if name == 'width' else 1] / self.magnification:.4g}, "
                             f"match them)")
        return found


def summarise(described: Scan | Geometry) -> GeometrySummary:
    """The figures of a :class:`Scan` or of the library's record."""
    if isinstance(described, Scan):
        geometry = described.geometry()
        n_views, step, angular_range = described.n_views, described.step, described.angular_range
        short_scan = described.is_short
        fan_low, fan_high = described.seen_fan_range()
    elif isinstance(described, Geometry):
        geometry = described
        # Views angle_step apart round n_views steps of the turn: those that
        # differ repeat every n_views / gcd, gcd steps apart.
        repeat = math.gcd(abs(described.angle_step), described.n_views)
        n_views, step = described.n_views // repeat, repeat * FULL_TURN_DEGREES / described.n_views
        angular_range, short_scan = FULL_TURN_DEGREES, False
        fan_low, fan_high = described.detector_model().fan_range()
    else:
        raise TypeError(f"described must be a fdk_angle.Scan or fdk_angle.Geometry, not {type(described).__name__}")
    detector = described.detector_model()
    sid, sdd = geometry.src_radius, geometry.src_det_dist
    h_low, h_high = detector.height_range()
    all_low, all_high = detector.fan_range()
    field_radius = sid * math.sin(max(min(-fan_low, fan_high), 0.0))

    def heights_seen(radius: float) -> tuple[float, float]:
        return h_low * (sid - radius) / sdd, h_high * (sid - radius) / sdd

    x, y, z = (axis.astype(float) for axis in geometry.axes())
    grid_radius = max(abs(x).max(initial=0.0), abs(y).max(initial=0.0))
    seen_low, seen_high = heights_seen(min(grid_radius, field_radius))
    rim_low, rim_high = heights_seen(field_radius)
    return GeometrySummary(
        source_to_isocentre=sid, source_to_detector=sdd, detector=detector.kind,
        detector_shape=detector.shape, pixel_size=detector.pitch,
        central_ray=(float(detector.column_at(0.0)), float(detector.row_at(0.0, 0.0))),
        fan_angle=math.degrees(all_high - all_low),
        cone_angle=math.degrees(math.atan2(h_high, sdd) - math.atan2(h_low, sdd)),
        field_radius=field_radius, field_height=rim_high - rim_low,
        field_height_on_axis=(h_high - h_low) * sid / sdd,
        voxel_size=geometry.spacing, volume_shape=geometry.shape, grid_radius=float(grid_radius),
        grid_heights=(float(z.min(initial=0.0)), float(z.max(initial=0.0))), seen_heights=(seen_low, seen_high),
        n_views=n_views, step=step, angular_range=angular_range, short_scan=short_scan,
        arc=(n_views - 1) * step,
        arc_needed=math.degrees(weights.short_scan_arc_needed(max(-all_low, all_high))))


def format_summary(summary: GeometrySummary, unit: str = "mm") -> list[str]:
    """The summary as lines of text, the warnings last, each starting
    ``warning:``."""
    s, u = summary, unit
    (columns, rows), (width, height) = s.detector_shape, s.detector_size
    voxel_xy, voxel_z = s.voxel_at_detector
    in_columns, in_rows = s.voxel_in_pixels
    if not s.short_scan:
        coverage = "a full turn"
    else:
        coverage = (f"a short scan: {s.arc:.4g}° from the first view to the last, "
                    + ("covering" if s.covers_short_scan else "short of")
                    + f" 180° + fan = {s.arc_needed:.4g}°")
    lines = [
        f"source to isocentre {s.source_to_isocentre:.6g} {u}, to detector {s.source_to_detector:.6g} {u}: "
        f"magnification {s.magnification:.4g}",
        f"detector: {s.detector}, {columns} × {rows} pixels of {s.pixel_size[0]:.4g} × {s.pixel_size[1]:.4g} {u}, "
        f"{width:.4g} × {height:.4g} {u}; the central ray meets column {s.central_ray[0]:.6g}, "
        f"row {s.central_ray[1]:.6g}",
        f"fan angle {s.fan_angle:.4g}°, cone angle {s.cone_angle:.4g}° (full, between the outermost pixel centres)",
        f"field of view (the cylinder every view sees): radius {s.field_radius:.4g} {u} "
        f"(diameter {2 * s.field_radius:.4g} {u}), height {s.field_height:.4g} {u} at that radius, "
        f"{s.field_height_on_axis:.4g} on the axis",
        f"grid: {' × '.join(map(str, s.volume_shape))} voxels of {s.voxel_size[0]:.4g} × {s.voxel_size[1]:.4g} × "
        f"{s.voxel_size[2]:.4g} {u}; it reaches {s.grid_radius:.4g} {u} from the axis along x or y, "
        f"z = {s.grid_heights[0]:.4g} to {s.grid_heights[1]:.4g} {u}",
        f"voxel at the detector: {voxel_xy:.4g} × {voxel_z:.4g} {u} (voxel × magnification), "
        f"{in_columns:.3g} × {in_rows:.3g} pixels",
        f"angles: {s.n_views} views {s.step:.4g}° apart over {s.angular_range:.4g}°, {coverage}",
    ]
    return lines + [f"warning: {text}" for text in s.warnings()]
