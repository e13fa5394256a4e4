"""A circular cone-beam scan described as CT users describe it, and mapped
onto the library's record (:mod:`.pipeline` reconstructs it).

Frame: z is the rotation axis.  View i has its source at the angle
``start_angle + rotation * i * angular_range / n_views`` (degrees, from +x
toward +y) at ``source_to_isocentre`` from the axis in the plane z = 0.
The detector faces the source across the axis; its columns and rows count
as ``column_direction`` (seen from the source, +z up) and ``row_direction``
say, and its central ray (source through axis) meets it
``detector_offset`` pixels from its centre.  Projections are
``proj[column, row, view]`` in the detector's own numbering; the volume is
``vol[x, y, z]`` of ``volume_shape`` voxels of ``voxel_size`` centred on
``volume_centre``.

What the record cannot hold stays here: the detector's shape (resampled
onto the library's equal-angle detector, see :mod:`.detectors`), the
redundancy weights of short and displaced-detector scans and the missing
views of a short scan (:mod:`.weights`), and the field-of-view mask.
"""
from __future__ import annotations

import dataclasses
import json
import math
import os
import re
import sys
from dataclasses import dataclass
from typing import Any, NamedTuple, TextIO

import numpy as np

from . import exact, weights
from .errors import ArgumentError
from .detectors import ARRAY_ROWS, COLUMN_DIRECTIONS, KINDS, ROW_DIRECTIONS, Detector
from .formats import projection_format
from .geometry import INT32_MAX, Geometry, _doc, from_fields, from_json_source, write_json

SHORT_SCAN_WEIGHTS = ("auto", "none")
DISPLACED_DETECTOR_WEIGHTS = ("auto", "none")
OUTSIDE = ("keep", "zero", "nan")
FULL_TURN_DEGREES = 360.0
# Steps per turn closer than this (relative) to a whole number divide it:
# angles written with six decimals are that close, and over a turn the
# views then stand within 4e-4 degrees of the scan's.
_TURN_TOLERANCE = 1e-6


# Keys of a scan file that begin with this are comments.
COMMENT = "_"
TEMPLATE_COMMENT = (
    "A circular cone-beam scan for fdk-angle --geometry: one JSON object whose keys are the fields of "
    "fdk_angle.Scan. Keys beginning with '_' are comments, each before the field it explains; edit the "
    "values, drop any field left at its default. Lengths share one unit (mm here), the volume's attenuation "
    "is per that unit. Check column_direction and row_direction with fdk-angle show-projection: a wrong "
    "row_direction mirrors the volume in z, a wrong column_direction turns it 180 degrees about z, and "
    "neither shows in the volume's quality. fdk-angle find-centre gives detector_offset's column from the "
    "projections.")


# The scan's fields each field of the library's record comes from.
_RECORD_NAMES = {
    "src_radius": "source_to_isocentre", "src_det_dist": "source_to_detector",
    "det_span_u": "detector_shape, pixel_size and detector_offset", "det_span_v": "detector_shape and pixel_size",
    "n_u": "detector_shape", "n_v": "detector_shape", "det_offset_u": "detector_offset",
    "det_offset_v": "detector_offset", "angle_offset": "start_angle", "angle_step": "rotation",
    "n_views": "n_views and angular_range", "fov_radius": "voxel_size and volume_shape",
    "grid_size": "volume_shape", "pitch_z": "voxel_size", "nx": "volume_shape", "ny": "volume_shape",
    "nz": "volume_shape", "vol_shift_x": "volume_centre", "vol_shift_y": "volume_centre",
    "vol_shift_z": "volume_centre",
}


# What to change when no view sees the volume, in the scan's names.
_SEEN_ADVICE = {"heights": "move the volume (volume_centre, voxel_size, volume_shape) or the detector's rows "
                           "(detector_offset)",
                "fan": "move the detector's columns (detector_offset) or widen the volume (volume_shape, voxel_size)"}


class Turn(NamedTuple):
    """A scan's views on the library's full turn."""

    views_per_turn: int  # the record's n_views
    step: float          # angle between views [degrees]
    views: int           # views of the scan, the first of the turn


@dataclass(frozen=True, kw_only=True)
class Scan:
    """One circular cone-beam scan and the volume to reconstruct from it.
    ``Scan.help()`` lists the fields with their units; every value is
    checked when the scan is made (``ValueError`` naming the field)."""

    source_to_isocentre: float = _doc("length", "distance from the source to the rotation axis")
    source_to_detector: float = _doc(
        "length", "distance from the source to the detector along the central ray; a cylindrical "
                  "detector is a cylinder of this radius about the source")
    detector: str = _doc("", "flat; cylindrical (rows at constant heights on the cylinder, as on a "
                             "clinical CT scanner); or equal-angle (the library's own: columns at equal "
                             "fan angles, rows flat at source_to_detector)", default="flat")
    detector_shape: tuple[int, int] = _doc("count", "(columns, rows) of the detector")
    pixel_size: tuple[float, float] = _doc(
        "length", "(width, height) of a pixel at the detector; on a curved detector the width is the "
                  "arc length at source_to_detector (the column's angle times source_to_detector)")
    column_direction: str = _doc(
        "", "left-to-right or right-to-left: how the columns count, seen from the source with the rotation "
            "axis +z up. A scanner's image (column 0 at its left, as Fiji shows it) seen from the source is "
            "left-to-right; seen from behind the detector, right-to-left. A wrong one turns the volume 180 "
            "degrees about z", default="left-to-right")
    row_direction: str | None = _doc(
        "", "up or down: whether the rows count along +z or -z. Absent (null): as the projections store "
            "their rows: down for TIFF and HDF5/NeXus images (row 0 at the top, as Fiji shows them), up for "
            "arrays (.npy, .zarr, raw, and fdk(array, scan)) and MetaImage stacks (rows along the image's +y, "
            "as RTK stores them). A wrong one mirrors the volume in z", default=None)
    detector_offset: tuple[float, float] = _doc(
        "pixels", "(column, row) where the central ray meets the detector, from its centre ((n - 1) / 2), "
                  "counted in the detector's own directions", default=(0.0, 0.0))
    start_angle: float = _doc("degrees", "angle of the first view's source, from +x toward +y", default=0.0)
    rotation: int = _doc("", "+1: the angle increases from view to view (anticlockwise seen from +z); "
                             "-1: it decreases", default=1)
    angular_range: float = _doc("degrees", "n_views times the angle between views: 360 for a full turn, "
                                           "less for a short scan", default=FULL_TURN_DEGREES)
    n_views: int = _doc("count", "views in the scan (last axis of the projections)")
    voxel_size: tuple[float, float, float] = _doc("length", "(x, y, z) size of a voxel; x and y equal")
    volume_shape: tuple[int, int, int] = _doc("count", "(nx, ny, nz) voxels of the volume")
    volume_centre: tuple[float, float, float] = _doc("length", "(x, y, z) position of the volume's centre",
                                                     default=(0.0, 0.0, 0.0))
    short_scan_weights: str = _doc("", "auto: Parker's weights for a scan of less than a turn; none: no "
                                       "redundancy weights", default="auto")
    parker_q: float = _doc("", "width of the Parker weights' transitions, in (0, 1]; 1 spreads them over "
                               "all the angle there is (Parker's weights)", default=1.0)
    displaced_detector_weights: str = _doc(
        "", "auto: for a full turn whose detector reaches further on one side of the central ray (by 10 % "
            "of its fan or more), weights over the strip both sides see; none: no weights", default="auto")
    resample_angles: bool = _doc("", "False: the angle between views must divide 360 degrees; True: the "
                                     "views are interpolated onto the nearest finer step that does",
                                 default=False)
    outside: str = _doc("", "keep, zero or nan: what the voxels get that not every view sees",
                        default="keep")

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, (list, np.ndarray)):
                object.__setattr__(self, f.name, tuple(value))
        self._check()

    @classmethod
    def help(cls, file: TextIO | None = None) -> None:
        """Prints every field with its unit, its default and its meaning."""
        out = file or sys.stdout
        print(f"{cls.__name__}: {cls.__doc__.splitlines()[0]}", file=out)
        for f in dataclasses.fields(cls):
            unit = f" [{f.metadata['unit']}]" if f.metadata["unit"] else ""
            default = "" if f.default is dataclasses.MISSING else f" (default {f.default!r})"
            print(f"  {f.name}{unit}{default}: {f.metadata['doc']}", file=out)

    # As a file: a JSON object whose keys are the field names; keys that
    # begin with "_" are comments.

    def to_dict(self) -> dict[str, Any]:
        return {name: list(value) if isinstance(value, tuple) else value
                for name, value in dataclasses.asdict(self).items()}

    @classmethod
    def from_dict(cls, values: dict[str, Any]) -> "Scan":
        fields = {name: value for name, value in values.items() if not name.startswith(COMMENT)} \
            if isinstance(values, dict) else values
        return from_fields(cls, fields, "scan", "Scan's fields")

    def to_json(self, path: str | os.PathLike | None = None) -> str:
        """The scan as a JSON object; also written to ``path`` if given."""
        return write_json(self.to_dict(), path)

    @classmethod
    def from_json(cls, source: str | os.PathLike) -> "Scan":
        """Reads a scan from a JSON file, or from JSON text.  Errors name
        the file."""
        return from_json_source(source, cls.from_dict)

    @classmethod
    def template(cls) -> str:
        """A scan to edit, as JSON: an example flat panel, each field after
        a comment with its unit, its default and its meaning."""
        example = cls(source_to_isocentre=500.0, source_to_detector=800.0, detector_shape=(1024, 768),
                      pixel_size=(0.4, 0.4), n_views=720, voxel_size=(0.25, 0.25, 0.25),
                      volume_shape=(512, 512, 384)).to_dict()
        commented: dict[str, Any] = {COMMENT + "comment": TEMPLATE_COMMENT}
        for f in dataclasses.fields(cls):
            unit = f" [{f.metadata['unit']}]" if f.metadata["unit"] else ""
            default = "required" if f.default is dataclasses.MISSING else f"default {json.dumps(example[f.name])}"
            commented[COMMENT + f.name] = f"{f.name}{unit} ({default}): {f.metadata['doc']}"
            commented[f.name] = example[f.name]
        return write_json(commented, None)

    # Checks, each naming the field

    def _check(self) -> None:
        for name in ("source_to_isocentre", "source_to_detector", "start_angle", "angular_range", "parker_q"):
            _real(name, getattr(self, name))
        for name in ("source_to_isocentre", "source_to_detector", "angular_range", "parker_q"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} = {getattr(self, name)!r} must be positive")
        _counts("detector_shape", self.detector_shape, 2)
        _counts("volume_shape", self.volume_shape, 3)
        _counts("n_views", (self.n_views,), 1)
        _lengths("pixel_size", self.pixel_size, 2)
        _lengths("voxel_size", self.voxel_size, 3)
        _reals("detector_offset", self.detector_offset, 2)
        _reals("volume_centre", self.volume_centre, 3)
        for name, choices in (("detector", KINDS), ("column_direction", COLUMN_DIRECTIONS),
                              ("row_direction", ROW_DIRECTIONS), ("short_scan_weights", SHORT_SCAN_WEIGHTS),
                              ("displaced_detector_weights", DISPLACED_DETECTOR_WEIGHTS),
                              ("outside", OUTSIDE)):
            if getattr(self, name) not in choices and (name, getattr(self, name)) != ("row_direction", None):
                raise ValueError(f"{name} = {getattr(self, name)!r} must be one of {', '.join(choices)}")
        if self.rotation not in (1, -1) or not isinstance(self.rotation, (int, np.integer)) \
                or isinstance(self.rotation, bool):
            raise ValueError(f"rotation = {self.rotation!r} must be +1 or -1, an integer")
        if abs(self.start_angle) > FULL_TURN_DEGREES:
            raise ValueError(f"start_angle = {self.start_angle!r} must be within a turn, -360 to 360 degrees")
        if not isinstance(self.resample_angles, bool):
            raise ValueError(f"resample_angles = {self.resample_angles!r} must be True or False")
        if self.voxel_size[0] != self.voxel_size[1]:
            raise ValueError(f"voxel_size = {self.voxel_size}: x and y must be equal (the library has one "
                             f"x-y pitch)")
        if self.angular_range > FULL_TURN_DEGREES * (1 + _TURN_TOLERANCE):
            raise ValueError(f"angular_range = {self.angular_range!r} must be at most 360 degrees")
        if self.parker_q > 1:
            raise ValueError(f"parker_q = {self.parker_q!r} must be in (0, 1]")
        if not self.step > 0 or FULL_TURN_DEGREES / self.step > INT32_MAX:
            raise ValueError(f"angular_range / n_views = {self.angular_range!r} / {self.n_views} degrees: a full "
                             f"turn of such steps would take more than {INT32_MAX} views, the most the library "
                             f"counts")
        fan_low, fan_high = self.detector_model().fan_range()
        if max(-fan_low, fan_high) >= math.pi / 2 or fan_high - fan_low >= math.pi:
            raise ValueError(f"detector_shape, pixel_size and detector_offset make a fan of {fan_low:.4g} to "
                             f"{fan_high:.4g} rad: it must lie within (-pi/2, pi/2) and span less than pi")
        self.turn()
        self.weighting()
        height = abs(self.volume_centre[2]) + (self.volume_shape[2] - 1) / 2 * self.voxel_size[2]
        if not height < float(np.finfo(np.float32).max):
            raise ValueError(f"volume_shape, voxel_size and volume_centre put voxels {height:.6g} from the "
                             f"orbit's plane, beyond single precision (3.4e38)")
        reach = math.hypot(*(abs(c) + (n - 1) / 2 * v for c, n, v in
                             zip(self.volume_centre[:2], self.volume_shape[:2], self.voxel_size[:2])))
        if reach >= self.source_to_isocentre:
            raise ValueError(f"volume_shape, voxel_size and volume_centre: the volume reaches {reach:.6g} from the "
                             f"rotation axis, source_to_isocentre = {self.source_to_isocentre!r} or more: voxels "
                             f"there stand at or behind the source")
        self._check_record()

    def _check_record(self) -> None:
        """Refuses, in the scan's names, a scan whose record the library's
        checks refuse (a fan sampled past pi, say), or through which no
        view sees any voxel."""
        try:
            geometry = self.geometry()
        except ValueError as error:
            named = [name for name in _RECORD_NAMES if re.search(rf"\b{name}\b", str(error))]
            if not named:
                raise
            raise ValueError(f"{_RECORD_NAMES[named[0]]}: the library's record of this scan is refused "
                             f"({error})") from None
        geometry.check_seen(_SEEN_ADVICE)

    # The scan on the library's full turn

    def detector_model(self) -> Detector:
        return Detector(self.detector, float(self.source_to_detector), tuple(self.detector_shape),
                        tuple(float(p) for p in self.pixel_size), tuple(float(o) for o in self.detector_offset),
                        self.column_direction, self.row_direction or ARRAY_ROWS)

    @property
    def step(self) -> float:
        """Angle between views [degrees]."""
        return self.angular_range / self.n_views

    def turn(self) -> Turn:
        """The scan on the library's full turn: the scan's own step where it
        divides the turn, else (with resample_angles) the nearest finer
        one."""
        whole = _steps_per_turn(self.step)
        if whole is not None:
            return Turn(whole, self.step, self.n_views)
        turns = FULL_TURN_DEGREES / self.step
        finer, coarser = math.ceil(turns), math.floor(turns)
        if not self.resample_angles:
            raise ArgumentError(
                f"angular_range / n_views = {self.step:.6g} degrees does not divide a full turn "
                f"({turns:.6g} steps); {self._last_angle_advice()}the nearest steps that do are "
                f"{FULL_TURN_DEGREES / finer:.6g} ({finer} a turn) and {FULL_TURN_DEGREES / coarser:.6g} degrees "
                f"({coarser} a turn), or set {{resample_angles}} to interpolate the views onto the first",
                "resample_angles")
        step = FULL_TURN_DEGREES / finer
        return Turn(finer, step, math.floor((self.n_views - 1) * self.step / step + _TURN_TOLERANCE) + 1)

    def _last_angle_advice(self) -> str:
        """What to set when ``angular_range`` reads as the last view's angle
        ((n_views - 1) steps) of a step that divides the turn: the range is
        n_views steps, up to the first view of the next turn."""
        if self.n_views < 2:
            return ""
        step = self.angular_range / (self.n_views - 1)
        if _steps_per_turn(step) is None or self.n_views * step > FULL_TURN_DEGREES * (1 + _TURN_TOLERANCE):
            return ""
        return (f"angular_range is n_views times the angle between views, not the last view's angle: for views "
                f"{step:.6g} degrees apart set it to {self.n_views} x {step:.6g} = {self.n_views * step:.6g}; else ")

    @property
    def is_short(self) -> bool:
        turn = self.turn()
        return turn.views < turn.views_per_turn

    def weighting(self) -> str | None:
        """The redundancy weights the scan gets: ``"parker"``,
        ``"displaced"`` or None.  Raises ``ValueError`` for a scan the
        weights cannot make whole."""
        fan_low, fan_high = self.detector_model().fan_range()
        displaced = weights.is_displaced(fan_low, fan_high)
        if self.is_short:
            if self.short_scan_weights == "none":
                return None
            if displaced:
                raise ValueError(f"detector_offset = {self.detector_offset}: a short scan needs a detector "
                                 f"centred on the central ray; this one sees fan angles {fan_low:.4g} to "
                                 f"{fan_high:.4g} rad")
            _, step, views = self.turn()
            arc = math.degrees(weights.short_scan_arc_needed(max(-fan_low, fan_high)))
            if (views - 1) * step < arc * (1 - _TURN_TOLERANCE):
                raise ValueError(
                    f"angular_range = {self.angular_range!r}: a short scan must reach from its first view to "
                    f"its last over 180 degrees plus the fan, {arc:.4g} degrees; this one reaches "
                    f"{(views - 1) * step:.4g} (set short_scan_weights to none to reconstruct it unweighted)")
            return "parker"
        if self.displaced_detector_weights == "none" or not displaced:
            return None
        if not fan_low < 0 < fan_high:
            raise ValueError(f"detector_offset = {self.detector_offset}: the central ray misses the detector "
                             f"(fan angles {fan_low:.4g} to {fan_high:.4g} rad); a displaced detector must "
                             f"reach across it")
        return "displaced"

    def seen_fan_range(self) -> tuple[float, float]:
        """The fan angles [radians] the reconstruction sees, lowest first:
        the detector's, or for a displaced detector (whose weights fill in
        the missing side) as many either side of the central ray as its
        longer side reaches."""
        fan_low, fan_high = self.detector_model().fan_range()
        if self.weighting() == "displaced":
            return -max(-fan_low, fan_high), max(-fan_low, fan_high)
        return fan_low, fan_high

    def geometry(self) -> Geometry:
        """The library's record for this scan: a full turn, the library's
        detector sampled as :mod:`.detectors` describes, and the grid."""
        views_per_turn, step, _ = self.turn()
        grid_size = max(self.volume_shape)
        nx, ny, nz = self.volume_shape
        sampling = self.detector_model().library_sampling(symmetric=self.weighting() == "displaced")
        return Geometry(src_radius=float(self.source_to_isocentre), src_det_dist=float(self.source_to_detector),
                        n_views=views_per_turn, angle_step=self.rotation, angle_offset=self.start_angle / step,
                        fov_radius=_field_radius(float(self.voxel_size[0]), grid_size), grid_size=grid_size,
                        pitch_z=float(self.voxel_size[2]), nx=nx, ny=ny, nz=nz,
                        vol_shift_x=-float(self.volume_centre[0]), vol_shift_y=-float(self.volume_centre[1]),
                        vol_shift_z=-float(self.volume_centre[2]), **sampling)

    @property
    def proj_shape(self) -> tuple[int, int, int]:
        return (*self.detector_shape, self.n_views)


def with_stored_rows(described: Scan | Geometry, projections: str | os.PathLike) -> Scan | Geometry:
    """``described`` paired with the projections at ``projections``: a Scan
    that leaves its row_direction out takes the way the file's format
    stores its rows (an image's row 0 is its top); a Scan that gives one,
    and the library's record (its rows count up), stay as they are."""
    if not isinstance(described, Scan) or described.row_direction is not None:
        return described
    return dataclasses.replace(described, row_direction=projection_format(projections).rows)


def _field_radius(voxel: float, grid_size: int) -> float:
    """A fov_radius whose x-y pitch, as the library rounds it, is the voxel
    size in single precision."""
    target = float(np.float32(voxel))
    radius = np.float32(voxel * grid_size / 2)
    for candidate in (radius, np.nextafter(radius, np.float32(np.inf)), np.nextafter(radius, np.float32(0))):
        if exact.pitch_xy(float(candidate), grid_size) == target:
            return float(candidate)
    return float(radius)


def _steps_per_turn(step: float) -> int | None:
    """The views a full turn of ``step`` degrees takes, when that is a
    whole number (within :data:`_TURN_TOLERANCE`); else None."""
    turns = FULL_TURN_DEGREES / step
    whole = round(turns)
    return whole if abs(turns - whole) <= _TURN_TOLERANCE * turns else None


def _real(name: str, value: Any) -> None:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value):
        raise ValueError(f"{name} = {value!r} must be a finite number")


def _reals(name: str, values: Any, count: int) -> None:
    if not isinstance(values, tuple) or len(values) != count:
        raise ValueError(f"{name} = {values!r} must be {count} numbers")
    for value in values:
        _real(name, value)


def _lengths(name: str, values: Any, count: int) -> None:
    _reals(name, values, count)
    if not all(np.float32(v) > 0 for v in values):
        raise ValueError(f"{name} = {values!r} must be positive lengths")


def _counts(name: str, values: Any, count: int) -> None:
    shown = values[0] if name == "n_views" else values
    if not isinstance(values, tuple) or len(values) != count or not all(
            isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) and 1 <= v < 2**31
            for v in values):
        raise ValueError(f"{name} = {shown!r} must be {'a count' if count == 1 else f'{count} counts'} "
                         f"of at least 1")


# What the scan needs beyond the record (see :mod:`.pipeline`)

def redundancy_weights(scan: Scan, geometry: Geometry) -> np.ndarray | None:
    """Weights ``w[column, view]`` of the library's columns for the scan's
    views, or None where every ray is measured twice."""
    kind = scan.weighting()
    if kind is None:
        return None
    fan_angles = geometry.fan_angles()
    fan_low, fan_high = scan.detector_model().fan_range()
    _, step, views = scan.turn()
    if kind == "displaced":
        return np.repeat(weights.displaced(fan_angles, fan_low, fan_high)[:, None], views, axis=1)
    arc_angles = np.radians(np.arange(views) * step)
    return weights.parker(arc_angles, scan.rotation * fan_angles, float(arc_angles[-1]),
                          max(-fan_low, fan_high), scan.parker_q)


def field_of_view(scan: Scan, geometry: Geometry) -> np.ndarray:
    """Which voxels of the grid every view of the scan sees, ``[nx, ny,
    nz]``; for a displaced detector, seen from one side or the other."""
    views = scan.turn()[2]
    return weights.field_of_view(geometry.axes(), geometry.view_angles()[:views], geometry.src_radius,
                                 geometry.src_det_dist, scan.seen_fan_range(),
                                 scan.detector_model().library_rows_range)
