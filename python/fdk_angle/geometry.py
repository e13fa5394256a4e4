"""The parameter record of one circular cone-beam scan and its grid.

Frame: z is the rotation axis, the source orbits in the plane z = 0 at
``src_radius`` from the axis.  View t stands at the angle
``(angle_step * t + angle_offset) * 2 pi / n_views`` with its source at
``src_radius * (cos, sin, 0)`` of that angle.  Detector columns sit at equal
fan angles and count along ``(sin, -cos, 0)``; detector rows are flat, at
equal heights measured ``src_det_dist`` from the source along the central
ray, and count along +z.

Lengths share one unit of the caller's choice (mm, say); the attenuation a
reconstruction returns is then per that unit.
"""
from __future__ import annotations

import dataclasses
import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import exact
from .detectors import Detector

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
# Fields that are lengths: positive, and not zero once rounded to single.
LENGTHS = ("src_radius", "src_det_dist", "det_span_v", "fov_radius", "pitch_z")


# What to change when no view sees the grid (see Geometry.check_seen): its
# heights miss the detector's rows, or its fan angles the columns.
SEEN_ADVICE = {"heights": "move the grid (vol_shift_z, vol_offset_z, pitch_z, nz) or the rows (det_offset_v)",
               "fan": "move the columns (det_offset_u) or widen the grid (nx, ny, fov_radius)"}


def _doc(unit: str, text: str, **kwargs: Any) -> Any:
    return field(metadata={"unit": unit, "doc": text}, **kwargs)


@dataclass(frozen=True, kw_only=True)
class Geometry:
    """The scalar fields of the library's parameter record, in its order.

    Every field is checked when the geometry is made (from keyword
    arguments, :meth:`from_json` or :func:`dataclasses.replace`): a value out
    of range raises ``ValueError`` naming the field and its allowed range.
    Numbers are stored as Python ``int`` and ``float``.
    """

    src_radius: float = _doc("length", "distance from the rotation axis to the source")
    det_span_u: float = _doc("radians", "fan-angle extent of the detector; a column spans det_span_u / n_u")
    angle_offset: float = _doc("views", "offset of the view angles, in steps of 2 pi / n_views", default=0.0)
    angle_step: int = _doc("views", "multiplier of the view index; -1 turns the other way", default=1)
    det_span_v: float = _doc("length", "height of the detector at src_det_dist; a row spans det_span_v / n_v")
    n_u: int = _doc("count", "detector columns (first axis of the projections)")
    n_v: int = _doc("count", "detector rows (second axis of the projections)")
    det_offset_u: float = _doc("columns", "fan angle 0 falls on column det_offset_u + (n_u - 1) / 2", default=0.0)
    det_offset_v: float = _doc("rows", "height 0 falls on row det_offset_v + (n_v - 1) / 2", default=0.0)
    vol_shift_x: float = _doc("length", "subtracted from every voxel x coordinate", default=0.0)
    vol_shift_y: float = _doc("length", "subtracted from every voxel y coordinate", default=0.0)
    vol_shift_z: float = _doc("length", "subtracted from every voxel z coordinate", default=0.0)
    vol_offset_x: float = _doc("length", "subtracted from every voxel x coordinate after vol_shift_x", default=0.0)
    vol_offset_y: float = _doc("length", "subtracted from every voxel y coordinate after vol_shift_y", default=0.0)
    vol_offset_z: float = _doc("length", "subtracted from every voxel z coordinate after vol_shift_z", default=0.0)
    n_views: int = _doc("count", "projections over one full turn (third axis of the projections)")
    src_det_dist: float = _doc("length", "source-to-detector distance along the central ray")
    fov_radius: float = _doc("length", "half the width of the x-y field; x-y pitch is 2 fov_radius / grid_size")
    grid_size: int = _doc("count", "voxels across 2 fov_radius; nx, ny and nz are at most grid_size")
    pitch_z: float = _doc("length", "voxel pitch along z")
    nx: int = _doc("count", "volume size along x (first axis of the volume)")
    ny: int = _doc("count", "volume size along y (second axis of the volume)")
    nz: int = _doc("count", "volume size along z (third, contiguous axis of the volume)")

    def __post_init__(self) -> None:
        # Numbers of any numeric type become plain int and float (a frozen
        # dataclass is normalised this way, once, while it is being made).
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            object.__setattr__(self, f.name, _normalised(f, value))
        self.check()

    def check(self) -> None:
        """Raises ``ValueError`` naming the first field out of its range.
        Changes nothing: a geometry forced past its frozen fields is still
        refused here."""
        for f in dataclasses.fields(self):
            _normalised(f, getattr(self, f.name))
        for name in LENGTHS:
            value = float(getattr(self, name))
            if not np.float32(value) > 0:
                raise ValueError(f"{name} = {value!r} must be a length in (0, 3.4e38), "
                                 f"and not 0 in single precision")
        if not 0 < self.det_span_u < math.pi:
            raise ValueError(f"det_span_u = {self.det_span_u!r} must be a fan angle in (0, pi) radians")
        for span, count, pitch in (("det_span_u", "n_u", self.pitch_u), ("det_span_v", "n_v", self.pitch_v)):
            if pitch == 0:
                raise ValueError(f"{span} / {count} = {getattr(self, span)!r} / {getattr(self, count)} "
                                 f"must not underflow to 0 in single precision")
        if self.grid_size < 1:
            raise ValueError(f"grid_size = {self.grid_size} must be in [1, {INT32_MAX}]")
        for name in ("nx", "ny", "nz"):
            if getattr(self, name) > self.grid_size:
                raise ValueError(
                    f"{name} = {getattr(self, name)} must be in [0, grid_size] = [0, {self.grid_size}]")
        check_view_product(self.angle_step, self.n_views)
        reach = self.grid_reach()
        if reach >= np.float32(self.src_radius):
            raise ValueError(
                f"the grid reaches {reach:.6g} from the rotation axis, src_radius = {self.src_radius!r} or more: "
                f"voxels there stand at or behind the source; make the x-y field smaller (fov_radius, nx, ny) "
                f"or move it toward the axis (vol_shift_x, vol_shift_y, vol_offset_x, vol_offset_y)")

    def axis_ends(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The first and last voxel coordinates along x, y and z as the
        library computes them (float32; none along an empty axis)."""
        with np.errstate(over="ignore", invalid="ignore"):
            return tuple(exact.coordinates(n, exact.axis_centre(n), pitch, shift, offset, indices=[0, n - 1][:n])
                         for n, pitch, shift, offset in (
                             (self.nx, self.pitch_xy, self.vol_shift_x, self.vol_offset_x),
                             (self.ny, self.pitch_xy, self.vol_shift_y, self.vol_offset_y),
                             (self.nz, self.pitch_z, self.vol_shift_z, self.vol_offset_z)))

    def grid_reach(self) -> float:
        """The largest distance of a voxel centre from the rotation axis,
        from the coordinates the library computes; 0 for an empty grid."""
        if not (self.nx and self.ny):
            return 0.0
        x, y, _ = (np.abs(ends.astype(np.float64)).max(initial=0.0) for ends in self.axis_ends())
        return float(math.hypot(x, y))

    def check_seen(self, advice: dict[str, str] = SEEN_ADVICE) -> None:
        """Refuses a record that reconstructs nothing: no view, a detector
        without a pair of samples along each axis, voxel coordinates that
        overflow single precision, or a detector that no view sees any voxel
        of the grid through (each would give a blank volume).

        Bounds from the geometry alone, wide enough never to refuse a voxel
        a view sees: every voxel stands at a depth U from the source
        (along the central ray) within src_radius -+ the grid's reach from
        the axis, so the heights z of the grid meet the detector at
        z src_det_dist / U, between the values at the corners of the z and
        U ranges; and at fan angles within asin(reach / src_radius) of the
        central ray.  The library samples between the first and the last
        row and column alone.  ``advice`` says what to
        change when the grid's heights miss the rows, and its fan angles the
        columns, in the caller's names."""
        if self.n_views < 1:
            raise ValueError(f"n_views = {self.n_views}: a reconstruction needs at least one view")
        if self.n_u < 2 or self.n_v < 2:
            raise ValueError(f"n_u = {self.n_u} and n_v = {self.n_v}: a reconstruction needs at least 2 "
                             f"columns and 2 rows (the library interpolates between samples)")
        if 0 in self.shape:
            return
        # (x and y beyond single precision reach past the source, which
        # check refuses.)
        z_low, z_high = (float(z) for z in self.axis_ends()[2].astype(np.float64)[[0, -1]])
        if not math.isfinite(z_low) or not math.isfinite(z_high):
            raise ValueError(f"nz = {self.nz}, pitch_z = {self.pitch_z!r} and vol_shift_z + vol_offset_z put voxel "
                             f"z coordinates beyond single precision (|z| < 3.4e38)")
        reach, radius = self.grid_reach(), float(np.float32(self.src_radius))
        distance = float(np.float32(self.src_det_dist))
        heights = [z * distance / depth for z in (z_low, z_high) for depth in (radius - reach, radius + reach)]
        rows = self._reach(self.n_v, self.centre_v, self.pitch_v)
        if max(heights) < rows[0] or min(heights) > rows[1]:
            raise ValueError(
                f"no view sees any voxel: the grid's heights z = {z_low:.6g} to {z_high:.6g} meet the detector "
                f"between {min(heights):.6g} and {max(heights):.6g}, and its rows reach from {rows[0]:.6g} to "
                f"{rows[1]:.6g}; {advice['heights']}")
        fan = math.asin(reach / radius)
        columns = self._reach(self.n_u, self.centre_u, self.pitch_u)
        if columns[0] > fan or columns[1] < -fan:
            raise ValueError(
                f"no view sees any voxel: the grid lies within fan angles -+{fan:.6g} rad of the central ray, and "
                f"the detector's columns reach from {columns[0]:.6g} to {columns[1]:.6g} rad; {advice['fan']}")

    @staticmethod
    def _reach(count: int, centre: float, pitch: float) -> tuple[float, float]:
        """The span of a detector axis's samples, lowest first, widened by a
        millionth of a pitch for the library's single-precision positions."""
        ends = sorted(((0 - centre) * pitch, (count - 1 - centre) * pitch))
        return ends[0] - 1e-6 * abs(pitch), ends[1] + 1e-6 * abs(pitch)

    # Derived quantities, rounded as the library rounds them, so that
    # samples computed here land where the library looks for them.

    @property
    def pitch_u(self) -> float:
        """Fan angle of one column [radians]."""
        return exact.pitch(self.det_span_u, self.n_u)

    @property
    def pitch_v(self) -> float:
        """Height of one row at the detector [length]."""
        return exact.pitch(self.det_span_v, self.n_v)

    @property
    def centre_u(self) -> float:
        """Column position of fan angle 0."""
        return exact.detector_centre(self.det_offset_u, self.n_u)

    @property
    def centre_v(self) -> float:
        """Row position of height 0."""
        return exact.detector_centre(self.det_offset_v, self.n_v)

    @property
    def pitch_xy(self) -> float:
        """Voxel pitch along x and y [length]."""
        return exact.pitch_xy(self.fov_radius, self.grid_size)

    @property
    def shape(self) -> tuple[int, int, int]:
        return (self.nx, self.ny, self.nz)

    @property
    def proj_shape(self) -> tuple[int, int, int]:
        """Shape of the projections: (n_u, n_v, n_views)."""
        return (self.n_u, self.n_v, self.n_views)

    def detector_model(self) -> Detector:
        """The record's detector: equal fan angles counting right to left,
        flat rows counting up."""
        return Detector("equal-angle", self.src_det_dist, (self.n_u, self.n_v),
                        (self.pitch_u * self.src_det_dist, self.pitch_v),
                        (self.det_offset_u, self.det_offset_v), "right-to-left", "up")

    def fan_angles(self) -> np.ndarray:
        """Fan angle of every column [radians], float64."""
        return (np.arange(self.n_u) - self.centre_u) * self.pitch_u

    def row_slopes(self) -> np.ndarray:
        """Height over depth of every row's rays (kappa), float64."""
        return (np.arange(self.n_v) - self.centre_v) * self.pitch_v / self.src_det_dist

    def view_angles(self) -> np.ndarray:
        """Angle of every view [radians], float32 as the library rounds it."""
        return exact.view_angles(self.n_views, self.angle_step, self.angle_offset)

    def source_positions(self) -> np.ndarray:
        """Source (x, y) of every view, float32 ``[n_views, 2]``, as the
        library rounds it."""
        return exact.source_positions(self.view_angles(), self.src_radius)

    def axes(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """World x, y and z coordinates of the voxel indices along each axis,
        float32 as the library computes them."""
        return (exact.coordinates(self.nx, exact.axis_centre(self.nx), self.pitch_xy,
                                  self.vol_shift_x, self.vol_offset_x),
                exact.coordinates(self.ny, exact.axis_centre(self.ny), self.pitch_xy,
                                  self.vol_shift_y, self.vol_offset_y),
                exact.coordinates(self.nz, exact.axis_centre(self.nz), self.pitch_z,
                                  self.vol_shift_z, self.vol_offset_z))

    @property
    def spacing(self) -> tuple[float, float, float]:
        """Voxel pitch along x, y and z [length]."""
        return (self.pitch_xy, self.pitch_xy, float(np.float32(self.pitch_z)))

    @property
    def origin(self) -> tuple[float, float, float]:
        """World position of voxel (0, 0, 0) [length]."""
        return tuple(float(a[0]) if len(a) else 0.0 for a in self.axes())

    # JSON

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, values: dict[str, Any]) -> "Geometry":
        return from_fields(cls, values, "geometry", "record fields")

    def to_json(self, path: str | os.PathLike | None = None) -> str:
        """The geometry as a JSON object; also written to ``path`` if given."""
        return write_json(self.to_dict(), path)

    @classmethod
    def from_json(cls, source: str | os.PathLike) -> "Geometry":
        """Reads a geometry from a JSON file, or from JSON text.  Errors
        name the file."""
        return from_json_source(source, cls.from_dict)


def from_fields(cls: type, values: Any, what: str, kind: str) -> Any:
    """``cls`` made from ``values``, a JSON object whose keys are the
    field names of ``cls``; ``ValueError`` naming any unknown or missing."""
    if not isinstance(values, dict):
        raise ValueError(f"a {what} must be a JSON object of {kind}")
    names = {f.name for f in dataclasses.fields(cls)}
    unknown = sorted(set(values) - names)
    if unknown:
        raise ValueError(f"unknown {what} field(s): {', '.join(unknown)}")
    missing = sorted(f.name for f in dataclasses.fields(cls)
                     if f.name not in values and f.default is dataclasses.MISSING)
    if missing:
        raise ValueError(f"missing {what} field(s): {', '.join(missing)}")
    return cls(**values)


def from_json_source(source: str | os.PathLike, build: Callable[[Any], Any]) -> Any:
    """``build`` of the JSON in a file, or in JSON text (a string that
    starts with ``{``).  Errors name the file."""
    if isinstance(source, str) and source.lstrip().startswith("{"):
        return build(_parse_json(source))
    with open(source, "rb") as f:
        data = f.read()
    try:
        return build(_parse_json(data.decode("utf-8", errors="replace")))
    except ValueError as error:
        raise ValueError(f"{os.fspath(source)}: {error}") from None


def write_json(values: dict[str, Any], path: str | os.PathLike | None) -> str:
    """``values`` as indented JSON text, also written to ``path`` if given."""
    text = json.dumps(values, indent=2) + "\n"
    if path is not None:
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
    return text


def _parse_json(text: str) -> Any:
    try:
        return json.loads(text, object_pairs_hook=_once_each)
    except json.JSONDecodeError as error:
        raise ValueError(f"geometry is not valid JSON ({error})") from None
    except RecursionError:
        # Python's reader descends a level of its own stack per nesting.
        raise ValueError("geometry is nested too deeply to be a geometry (JSON of objects within objects "
                         "thousands deep)") from None


def _once_each(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    """A JSON object whose keys differ: a key given twice (two edits of one
    file merged, say) leaves the value meant unknown, where JSON readers
    silently keep the last."""
    keys = [key for key, _ in pairs]
    repeated = sorted({key for key in keys if keys.count(key) > 1})
    if repeated:
        raise ValueError(f"{', '.join(repeated)} given more than once")
    return dict(pairs)


def check_view_product(angle_step: int, n_views: int) -> None:
    """The library forms angle_step * t in 32 bits for every view t."""
    last = angle_step * max(n_views - 1, 0)
    if not INT32_MIN <= last <= INT32_MAX:
        raise ValueError(
            f"angle_step * (n_views - 1) = {last} must be in [{INT32_MIN}, {INT32_MAX}]: "
            f"the view index product is a 32-bit integer")


def _normalised(f: dataclasses.Field, value: Any) -> int | float:
    return _as_int(f.name, value) if f.type == "int" else _as_float(f.name, value)


def _as_int(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} = {value!r} must be an integer")
    low = INT32_MIN if name == "angle_step" else 0
    if not low <= value <= INT32_MAX:
        raise ValueError(f"{name} = {value} must be in [{low}, {INT32_MAX}]")
    return int(value)


def _as_float(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{name} = {value!r} must be a real number")
    with np.errstate(over="ignore"):
        single = np.float32(value)
    if not np.isfinite(single):
        raise ValueError(f"{name} = {value!r} must be finite in single precision, |value| < 3.4e38")
    return float(value)
