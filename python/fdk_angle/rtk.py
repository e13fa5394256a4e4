"""RTK's circular scans: its geometry XML (``ThreeDCircularProjectionGeometry``)
mapped onto a :class:`~fdk_angle.scan.Scan`, and volumes in RTK's frame.

RTK's frame: y is the rotation axis.  At gantry angle g the source stands at
SID (sin g, 0, cos g) (``SourceToIsocenterDistance``); the detector faces it
at SDD (``SourceToDetectorDistance``) from the source, its u axis along
(cos g, 0, -sin g) and its v axis along +y.  A pixel at (u, v) on the
detector (its MetaImage ``Offset`` plus index times ``ElementSpacing``)
stands at u + ProjectionOffsetX, v + ProjectionOffsetY from the foot of the
central ray.  With ``RadiusCylindricalDetector`` = R the detector is bent
round a cylinder about an axis parallel to y: u is the arc length, v a
constant height.

The scan's frame (x, y, z) = RTK's (z, x, y), a right-handed relabelling:
gantry angle g is the scan's source angle, the rotation axis is z, and
RTK's u counts left to right seen from the source with +z up.  Volumes are
written back in RTK's frame, so that RTK's tools overlay them on rtkfdk's
output for the same grid.
"""
from __future__ import annotations

import math
import os
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from .errors import ArgumentError
from .formats import metaimage
from .formats.grid import DEFAULT_UNIT, Frame, Grid
from .orders import check_order, in_order
from .scan import FULL_TURN_DEGREES, Scan

# Tags RTK reads, each with its default; a tag outside any <Projection>
# sets the value for every projection after it (RTK's reader does the same).
PARAMETERS = {
    "SourceToIsocenterDistance": None, "SourceToDetectorDistance": None, "GantryAngle": None,
    "ProjectionOffsetX": 0.0, "ProjectionOffsetY": 0.0, "OutOfPlaneAngle": 0.0, "InPlaneAngle": 0.0,
    "SourceOffsetX": 0.0, "SourceOffsetY": 0.0,
}
# Collimation only limits where RTK's forward projectors cast rays.
IGNORED = ("CollimationUInf", "CollimationUSup", "CollimationVInf", "CollimationVSup")
VERSIONS = ("2", "3")
# RTK's own check of the matrices against the parameters.
MATRIX_TOLERANCE = 1e-3
# RTK's (x, y, z) is the scan's (y, z, x).
RTK_FRAME = Frame("RTK", (1, 2, 0))
# rtkfdk's grid when none is given: 256 voxels of 1 (mm) along each axis.
DEFAULT_DIMENSION = (256, 256, 256)
DEFAULT_SPACING = (1.0, 1.0, 1.0)
# Angles and lengths that differ by less than this (relative) are equal.
_TOLERANCE = 1e-6


@dataclass
class RtkGeometry:
    """The parameters of every projection of an RTK geometry file."""

    path: Path
    radius: float = 0.0
    projections: list[dict[str, float]] = field(default_factory=list)
    matrices: list[np.ndarray | None] = field(default_factory=list)

    def values(self, name: str) -> np.ndarray:
        return np.array([p[name] for p in self.projections])


def read_geometry(path: str | os.PathLike) -> RtkGeometry:
    """Reads an RTK circular geometry file; ``ValueError`` naming the file
    and the element for anything it cannot read."""
    path = Path(path)
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        raise ValueError(f"{path}: not an XML file ({error})") from None
    if root.tag != "RTKThreeDCircularGeometry":
        raise ValueError(f"{path}: the root element is <{root.tag}>, not RTK's <RTKThreeDCircularGeometry>")
    if root.get("version") not in VERSIONS:
        raise ValueError(f"{path}: geometry version {root.get('version')!r}; versions "
                         f"{' and '.join(VERSIONS)} are read")
    geometry = RtkGeometry(path)
    current: dict[str, Any] = dict(PARAMETERS)
    for element in root:
        if element.tag == "Projection":
            matrix = None
            for child in element:
                if child.tag == "Matrix":
                    matrix = _matrix(path, child.text, len(geometry.projections))
                else:
                    _set(path, current, child, geometry)
            missing = [name for name, value in current.items() if value is None]
            if missing:
                raise ValueError(f"{path}: projection {len(geometry.projections)} has no <{missing[0]}>")
            geometry.projections.append(dict(current))
            geometry.matrices.append(matrix)
        else:
            _set(path, current, element, geometry)
    if not geometry.projections:
        raise ValueError(f"{path}: no <Projection>")
    return geometry


def _number(path: Path, element: ElementTree.Element) -> float:
    try:
        value = float((element.text or "").strip())
    except ValueError:
        raise ValueError(f"{path}: <{element.tag}> = {element.text!r} is not a number") from None
    if not math.isfinite(value):
        raise ValueError(f"{path}: <{element.tag}> = {value} is not finite")
    return value


def _set(path: Path, current: dict[str, Any], element: ElementTree.Element, geometry: RtkGeometry) -> None:
    tag = "GantryAngle" if element.tag == "Angle" else element.tag  # older files
    if tag in PARAMETERS:
        current[tag] = _number(path, element)
    elif tag == "RadiusCylindricalDetector":
        geometry.radius = _number(path, element)
    elif tag not in IGNORED:
        raise ValueError(f"{path}: unknown element <{element.tag}>")


def _matrix(path: Path, text: str | None, index: int) -> np.ndarray:
    try:
        values = [float(v) for v in (text or "").split()]
    except ValueError:
        values = []
    if len(values) != 12 or not all(map(math.isfinite, values)):
        raise ValueError(f"{path}: the <Matrix> of projection {index} must hold 3 x 4 finite numbers")
    return np.array(values).reshape(3, 4)


def projection_matrix(p: dict[str, float]) -> np.ndarray:
    """RTK's 3 x 4 flat-panel projection matrix of one projection."""
    def rotation(axis: int, angle: float) -> np.ndarray:
        c, s = math.cos(angle), math.sin(angle)
        i, j = [(1, 2), (2, 0), (0, 1)][axis]
        m = np.eye(4)
        m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
        return m
    radians = {name: math.radians(p[name]) for name in ("GantryAngle", "OutOfPlaneAngle", "InPlaneAngle")}
    rotate = rotation(2, -radians["InPlaneAngle"]) @ rotation(0, -radians["OutOfPlaneAngle"]) \
        @ rotation(1, -radians["GantryAngle"])
    source_x, source_y = p["SourceOffsetX"], p["SourceOffsetY"]
    to_detector = np.array([[1.0, 0.0, source_x - p["ProjectionOffsetX"]],
                            [0.0, 1.0, source_y - p["ProjectionOffsetY"]], [0.0, 0.0, 1.0]])
    sdd, sid = p["SourceToDetectorDistance"], p["SourceToIsocenterDistance"]
    magnify = np.array([[-sdd, 0, 0, 0], [0, -sdd, 0, 0], [0, 0, 1, -sid]], dtype=np.float64)
    to_source = np.eye(4)
    to_source[0, 3], to_source[1, 3] = -source_x, -source_y
    return to_detector @ magnify @ to_source @ rotate


def _constant(geometry: RtkGeometry, name: str, why: str) -> float:
    values = geometry.values(name)
    differs = np.flatnonzero(np.abs(values - values[0]) > _TOLERANCE * max(1.0, abs(values[0])))
    if differs.size:
        raise ValueError(f"{geometry.path}: {name} is {values[0]:g} at projection 0 but {values[differs[0]]:g} "
                         f"at projection {differs[0]}: {why}")
    return float(values[0])


def _zero(geometry: RtkGeometry, name: str, why: str) -> None:
    value = _constant(geometry, name, why)
    if abs(value) > _TOLERANCE:
        raise ValueError(f"{geometry.path}: {name} = {value:g}: {why}")


def _angles(geometry: RtkGeometry) -> tuple[float, int, float]:
    """(start angle, rotation, angle between views) of equally spaced
    gantry angles [degrees]."""
    angles = geometry.values("GantryAngle")
    # Gantry angles may count on past a turn; the scan starts within one.
    start = math.fmod(float(angles[0]), FULL_TURN_DEGREES)
    if len(angles) == 1:
        return start, 1, FULL_TURN_DEGREES
    steps = (np.diff(angles) + 180.0) % FULL_TURN_DEGREES - 180.0
    uneven = np.flatnonzero(np.abs(steps - steps[0]) > _TOLERANCE * FULL_TURN_DEGREES)
    if abs(steps[0]) < _TOLERANCE or uneven.size:
        where = uneven[0] + 1 if uneven.size else 1
        raise ValueError(f"{geometry.path}: GantryAngle steps by {steps[0]:g} degrees to projection 1 but by "
                         f"{steps[where - 1]:g} to projection {where}: the views must be equally spaced")
    return start, (1 if steps[0] > 0 else -1), float(abs(steps.mean()))


def check_matrices(geometry: RtkGeometry) -> None:
    for index, (p, matrix) in enumerate(zip(geometry.projections, geometry.matrices)):
        if matrix is not None and np.abs(matrix - projection_matrix(p)).max() > MATRIX_TOLERANCE:
            raise ValueError(f"{geometry.path}: the <Matrix> of projection {index} does not match its "
                             f"parameters")


@dataclass(frozen=True)
class DetectorImage:
    """The detector of a projection stack: ``shape`` (columns, rows),
    ``spacing`` (u, v) of its pixels and ``origin`` (u, v) of pixel (0, 0)."""

    shape: tuple[int, int]
    spacing: tuple[float, float]
    origin: tuple[float, float]


def to_scan(geometry: RtkGeometry, detector: DetectorImage, volume: "RtkGrid", **choices: Any) -> Scan:
    """The scan an RTK geometry describes, on ``detector``, reconstructing
    the grid ``volume`` (RTK's frame).  ``choices`` set the scan's
    host-only fields (weights, mask, resampling in angle).  Geometries the
    library cannot represent are refused, naming the element."""
    check_matrices(geometry)
    sid = _constant(geometry, "SourceToIsocenterDistance", "the source must keep one distance from the axis")
    sdd = _constant(geometry, "SourceToDetectorDistance", "the detector must keep one distance from the source")
    if sdd <= 0:
        raise ValueError(f"{geometry.path}: SourceToDetectorDistance = {sdd:g}: parallel-beam geometries "
                         f"are not cone-beam scans")
    _zero(geometry, "OutOfPlaneAngle", "the detector must not tilt out of the plane of the orbit")
    _zero(geometry, "InPlaneAngle", "the detector must not turn in its own plane")
    for name in ("SourceOffsetX", "SourceOffsetY"):
        _zero(geometry, name, "the central ray must run from the source through the axis")
    offsets = [_constant(geometry, name, "the detector must keep one place relative to the central ray")
               for name in ("ProjectionOffsetX", "ProjectionOffsetY")]
    if geometry.radius and abs(geometry.radius - sdd) > _TOLERANCE * sdd:
        raise ValueError(f"{geometry.path}: RadiusCylindricalDetector = {geometry.radius:g}: a cylindrical "
                         f"detector must be centred on the source (radius SourceToDetectorDistance = {sdd:g})")
    start, rotation, step = _angles(geometry)
    # The central ray meets the detector at u = -ProjectionOffsetX, v = -ProjectionOffsetY.
    centre = [(-offset - origin) / spacing - (count - 1) / 2
              for offset, origin, spacing, count in zip(offsets, detector.origin, detector.spacing, detector.shape)]
    return Scan(source_to_isocentre=sid, source_to_detector=sdd,
                detector="cylindrical" if geometry.radius else "flat", detector_shape=detector.shape,
                pixel_size=detector.spacing, column_direction="left-to-right", row_direction="up",
                detector_offset=tuple(centre), start_angle=start, rotation=rotation,
                angular_range=step * len(geometry.projections), n_views=len(geometry.projections),
                voxel_size=volume.scan_voxel_size(), volume_shape=volume.scan_shape(),
                volume_centre=volume.scan_centre(), **choices)


@dataclass(frozen=True)
class RtkGrid:
    """A volume grid as rtkfdk takes it: ``dimension``, ``spacing`` and
    ``origin`` (position of voxel (0, 0, 0)), each (x, y, z) in RTK's frame."""

    dimension: tuple[int, int, int]
    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]

    @classmethod
    def centred(cls, dimension: Sequence[int] | None = None, spacing: Sequence[float] | None = None,
                origin: Sequence[float] | None = None) -> "RtkGrid":
        """The grid; each of ``dimension`` and ``spacing`` not given is
        rtkfdk's default, and without ``origin`` the grid is centred on the
        isocentre (rtkfdk's default too)."""
        dimension = DEFAULT_DIMENSION if dimension is None else dimension
        spacing = DEFAULT_SPACING if spacing is None else spacing
        if origin is None:
            origin = [-0.5 * (n - 1) * s for n, s in zip(dimension, spacing)]
        return cls(tuple(int(n) for n in dimension), tuple(float(s) for s in spacing),
                   tuple(float(o) for o in origin))

    def scan_shape(self) -> tuple[int, int, int]:
        return RTK_FRAME.to_library(self.dimension)

    def scan_voxel_size(self) -> tuple[float, float, float]:
        if self.spacing[0] != self.spacing[2]:
            raise ArgumentError("{spacing} " + ",".join(f"{s:g}" for s in self.spacing) + ": x and z must be "
                                "equal (they are the library's x-y plane, which has one pitch)", "spacing")
        return RTK_FRAME.to_library(self.spacing)

    def scan_centre(self) -> tuple[float, float, float]:
        return RTK_FRAME.to_library([o + 0.5 * (n - 1) * s
                                     for o, n, s in zip(self.origin, self.dimension, self.spacing)])

    def world(self, unit: str = DEFAULT_UNIT) -> Grid:
        """Where the voxels stand in RTK's frame, as rtkfdk writes them:
        the spacing and origin given, not as the library rounds them."""
        return Grid(self.spacing, self.origin, unit)


def read_projections(path: str | os.PathLike) -> tuple[DetectorImage, np.ndarray]:
    """An RTK projection stack (MetaImage, raw or zlib-compressed): its
    detector and its line integrals ``[view][row][column]``."""
    path = Path(path)
    if path.suffix not in (".mha", ".mhd"):
        raise ValueError(f"{path}: projections for an RTK geometry are read from MetaImage (.mha or .mhd)")
    header = metaimage.read_header(path)
    if header.ndims != 3:
        raise ValueError(f"{path}: a {header.ndims}-D image; projections are a 3-D stack")
    grid = header.grid  # an unturned image: read_header refuses any other
    spacing = grid.spacing[:2]
    if not all(s > 0 for s in spacing):
        raise ValueError(f"{path}: ElementSpacing = {header.fields['ElementSpacing']}: the pixel sizes must "
                         f"be positive")
    image = DetectorImage(header.shape[:2], spacing, grid.origin[:2])
    return image, metaimage.read_data(header)


def open_scan(projections: str | os.PathLike, geometry: str | os.PathLike, grid: RtkGrid, *,
              order: str = "library", **choices: Any) -> tuple[Scan, np.ndarray]:
    """The scan of RTK's files, reconstructing ``grid``, and its line
    integrals ``proj[column, row, view]`` (``order="numpy"``: ``[view,
    row, column]``, as RTK stores them), read when first used."""
    return scan_of(read_geometry(geometry), projections, grid, order=order, **choices)


def scan_of(described: RtkGeometry, projections: str | os.PathLike, grid: RtkGrid, *, order: str = "library",
            **choices: Any) -> tuple[Scan, np.ndarray]:
    """:func:`open_scan` of a geometry file already read."""
    check_order(order)
    image, stack = read_projections(projections)
    if stack.shape[0] != len(described.projections):
        raise ValueError(f"{projections}: holds {stack.shape[0]} projections, {described.path} describes "
                         f"{len(described.projections)}")
    return to_scan(described, image, grid, **choices), in_order(stack.transpose(2, 1, 0), order)


def projection_offset_x(described: RtkGeometry, scan: Scan, column_offset: float) -> float:
    """The ProjectionOffsetX that puts the central ray ``column_offset``
    pixels from the detector's centre, for ``scan`` mapped from
    ``described``.  RTK places the detector by ProjectionOffsetX, a length,
    u counting as the columns do: a column further on is that much less."""
    given = described.values("ProjectionOffsetX")[0]
    return float(given - (column_offset - scan.detector_offset[0]) * scan.pixel_size[0])
