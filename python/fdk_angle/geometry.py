"""Scan geometry and reconstruction grid of one circular cone-beam scan.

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
from typing import Any

import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# The angular increment is this decimal over n_views in the library, not the
# double nearest to 2 pi; the view angles here follow it.
FULL_TURN = 6.28318530717958


def _doc(unit: str, text: str, **kwargs: Any) -> Any:
    return field(metadata={"unit": unit, "doc": text}, **kwargs)


@dataclass(frozen=True, kw_only=True)
class Geometry:
    """The scalar fields of the library's parameter record, in its order.

    Every field is checked when the geometry is made (from keyword
    arguments, :meth:`from_json` or :func:`dataclasses.replace`): a value out
    of range raises ``ValueError`` naming the field and its allowed range.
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
        self.check()

    def check(self) -> None:
        """Raises ``ValueError`` naming the first field out of its range."""
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            checked = _check_int(f.name, value) if f.type == "int" else _check_float(f.name, value)
            object.__setattr__(self, f.name, checked)
        for name in ("src_radius", "src_det_dist", "det_span_v", "fov_radius", "pitch_z"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} = {getattr(self, name)!r} must be a length in (0, 3.4e38)")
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

    # Derived quantities, in the library's single precision so that samples
    # computed here land where the library looks for them.

    @property
    def pitch_u(self) -> float:
        """Fan angle of one column [radians]."""
        with np.errstate(divide="ignore"):  # no columns: an infinite pitch, as in the library
            return float(np.float32(self.det_span_u) / np.float32(self.n_u))

    @property
    def pitch_v(self) -> float:
        """Height of one row at the detector [length]."""
        with np.errstate(divide="ignore"):
            return float(np.float32(self.det_span_v) / np.float32(self.n_v))

    @property
    def centre_u(self) -> float:
        """Column position of fan angle 0."""
        return _centre(self.det_offset_u, self.n_u)

    @property
    def centre_v(self) -> float:
        """Row position of height 0."""
        return _centre(self.det_offset_v, self.n_v)

    @property
    def pitch_xy(self) -> float:
        """Voxel pitch along x and y [length]."""
        return float(np.float32(2 * np.float32(self.fov_radius)) / np.float32(self.grid_size))

    @property
    def shape(self) -> tuple[int, int, int]:
        return (self.nx, self.ny, self.nz)

    @property
    def proj_shape(self) -> tuple[int, int, int]:
        """Shape of the projections: (n_u, n_v, n_views)."""
        return (self.n_u, self.n_v, self.n_views)

    def fan_angles(self) -> np.ndarray:
        """Fan angle of every column [radians], float64."""
        return (np.arange(self.n_u) - self.centre_u) * self.pitch_u

    def row_slopes(self) -> np.ndarray:
        """Height over depth of every row's rays (kappa), float64."""
        return (np.arange(self.n_v) - self.centre_v) * self.pitch_v / self.src_det_dist

    def view_angles(self) -> np.ndarray:
        """Angle of every view [radians], rounded as the library rounds it."""
        increment = np.float32(FULL_TURN / self.n_views) if self.n_views else np.float32(0)
        index = np.arange(self.n_views, dtype=np.int64) * self.angle_step
        return ((index.astype(np.float32) + np.float32(self.angle_offset)) * increment).astype(np.float64)

    def axes(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """World x, y and z coordinates of the voxel indices along each axis."""
        def axis(size: int, pitch: float, shift: float, offset: float) -> np.ndarray:
            return (np.arange(size) - (size - 1) * 0.5) * pitch - shift - offset
        return (axis(self.nx, self.pitch_xy, self.vol_shift_x, self.vol_offset_x),
                axis(self.ny, self.pitch_xy, self.vol_shift_y, self.vol_offset_y),
                axis(self.nz, self.pitch_z, self.vol_shift_z, self.vol_offset_z))

    @property
    def spacing(self) -> tuple[float, float, float]:
        """Voxel pitch along x, y and z [length]."""
        return (self.pitch_xy, self.pitch_xy, self.pitch_z)

    @property
    def origin(self) -> tuple[float, float, float]:
        """World position of voxel (0, 0, 0) [length]."""
        return tuple(float(a[0]) if len(a) else 0.0 for a in self.axes())

    # Building

    @classmethod
    def covering(cls, *, grid_size: int, n_views: int, fov_radius: float, src_radius: float,
                 src_det_dist: float, nz: int | None = None, pitch_z: float | None = None,
                 **fields: Any) -> "Geometry":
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
        return cls(**base)

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, values: dict[str, Any]) -> "Geometry":
        if not isinstance(values, dict):
            raise ValueError("a geometry must be a JSON object of record fields")
        names = {f.name for f in dataclasses.fields(cls)}
        unknown = sorted(set(values) - names)
        if unknown:
            raise ValueError(f"unknown geometry field(s): {', '.join(unknown)}")
        missing = sorted(f.name for f in dataclasses.fields(cls)
                         if f.name not in values and f.default is dataclasses.MISSING)
        if missing:
            raise ValueError(f"missing geometry field(s): {', '.join(missing)}")
        return cls(**values)

    def to_json(self, path: str | os.PathLike | None = None) -> str:
        """The geometry as a JSON object; also written to ``path`` if given."""
        text = json.dumps(self.to_dict(), indent=2) + "\n"
        if path is not None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        return text

    @classmethod
    def from_json(cls, source: str | os.PathLike) -> "Geometry":
        """Reads a geometry from a JSON file, or from JSON text.  Errors
        name the file."""
        if isinstance(source, str) and source.lstrip().startswith("{"):
            return cls.from_dict(_parse_json(source))
        with open(source, "rb") as f:
            data = f.read()
        try:
            return cls.from_dict(_parse_json(data.decode("utf-8", errors="replace")))
        except ValueError as error:
            raise ValueError(f"{os.fspath(source)}: {error}") from None


def projections_for(proj: Any, geometry: Geometry) -> np.ndarray:
    """``proj`` as an array, once its dtype is real and its shape is
    (n_u, n_v, n_views) of ``geometry``."""
    proj = np.asarray(proj)
    if proj.dtype.kind not in "fiu":
        raise ValueError(f"proj dtype {proj.dtype} must be real")
    if proj.shape != geometry.proj_shape:
        raise ValueError(f"proj shape {proj.shape} must be (n_u, n_v, n_views) = {geometry.proj_shape}")
    return proj


def _parse_json(text: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"geometry is not valid JSON ({error})") from None


def check_view_product(angle_step: int, n_views: int) -> None:
    """The library forms angle_step * t in 32 bits for every view t."""
    last = angle_step * max(n_views - 1, 0)
    if not INT32_MIN <= last <= INT32_MAX:
        raise ValueError(
            f"angle_step * (n_views - 1) = {last} must be in [{INT32_MIN}, {INT32_MAX}]: "
            f"the view index product is a 32-bit integer")


def _centre(offset: float, size: int) -> float:
    # The single-precision offset plus (size - 1) / 2 in double, rounded once.
    return float(np.float32(float(np.float32(offset)) + (size - 1) * 0.5))


def _check_int(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} = {value!r} must be an integer")
    low = INT32_MIN if name == "angle_step" else 0
    if not low <= value <= INT32_MAX:
        raise ValueError(f"{name} = {value} must be in [{low}, {INT32_MAX}]")
    return int(value)


def _check_float(name: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{name} = {value!r} must be a real number")
    with np.errstate(over="ignore"):
        single = np.float32(value)
    if not np.isfinite(single):
        raise ValueError(f"{name} = {value!r} must be finite in single precision, |value| < 3.4e38")
    return float(value)
