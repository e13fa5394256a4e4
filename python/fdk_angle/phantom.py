"""Phantoms made of ellipsoids: exact projections for the scan geometry and
voxelised ground truth.

An ellipsoid with an infinite semi-axis along z is an elliptic cylinder of
infinite height, for which FDK reconstruction is exact at every height.
"""
from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Iterable, Sequence

import numpy as np

from .geometry import Geometry

if TYPE_CHECKING:
    from .scan import Scan


@dataclass(frozen=True)
class Ellipsoid:
    """Adds ``density`` [1/length] inside the ellipsoid with semi-axes
    ``axes`` [length] about ``centre`` [length], turned by ``angle``
    [radians] about the z axis.  A z semi-axis of ``math.inf`` makes an
    infinitely long elliptic cylinder."""

    centre: tuple[float, float, float]
    axes: tuple[float, float, float]
    angle: float
    density: float

    def _to_unit_sphere(self) -> np.ndarray:
        """The linear map from world offsets to the unit-sphere frame."""
        c, s = math.cos(self.angle), math.sin(self.angle)
        rotate_back = np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])
        return np.diag([1.0 / a for a in self.axes]) @ rotate_back


# Shepp-Logan head with the higher-contrast densities commonly used for
# display, in units of the head's half-height.  Each ellipse of the classic
# 2-D layout becomes an ellipsoid centred in or near the slice z = 0.
_SHEPP_LOGAN = (
    # centre (x, y, z)       semi-axes (x, y, z)       angle  density
    ((0.0, 0.0, 0.0),        (0.69, 0.92, 0.90),       0.0,   1.0),
    ((0.0, -0.0184, 0.0),    (0.6624, 0.874, 0.88),    0.0,  -0.8),
    ((0.22, 0.0, 0.0),       (0.11, 0.31, 0.22),     -18.0,  -0.2),
    ((-0.22, 0.0, 0.0),      (0.16, 0.41, 0.28),      18.0,  -0.2),
    ((0.0, 0.35, 0.0),       (0.21, 0.25, 0.41),       0.0,   0.1),
    ((0.0, 0.1, 0.0),        (0.046, 0.046, 0.046),    0.0,   0.1),
    ((0.0, -0.1, 0.0),       (0.046, 0.046, 0.046),    0.0,   0.1),
    ((-0.08, -0.605, 0.0),   (0.046, 0.023, 0.02),     0.0,   0.1),
    ((0.0, -0.605, 0.0),     (0.023, 0.023, 0.02),     0.0,   0.1),
    ((0.06, -0.605, 0.0),    (0.023, 0.046, 0.02),     0.0,   0.1),
    ((0.06, -0.105, 0.5),    (0.056, 0.04, 0.1),      90.0,   0.1),
    ((0.0, 0.1, -0.5),       (0.056, 0.056, 0.1),      0.0,   0.1),
)


def shepp_logan(radius: float = 1.0) -> list[Ellipsoid]:
    """A 3-D Shepp-Logan head, ``radius`` [length] half its height (y)."""
    return [Ellipsoid(tuple(radius * c for c in centre), tuple(radius * a for a in axes),
                      math.radians(angle), density)
            for centre, axes, angle, density in _SHEPP_LOGAN]


def cylinders(radius: float = 1.0) -> list[Ellipsoid]:
    """Infinitely long elliptic cylinders along z: a water-like body with
    denser and lighter inserts, ``radius`` [length] the body's half-width.
    Each insert leaves a uniform region at its core."""
    inf = math.inf
    body = [Ellipsoid((0.0, 0.0, 0.0), (0.9 * radius, 0.75 * radius, inf), 0.0, 1.0)]
    inserts = [((-0.45, 0.0), (0.2, 0.25), 0.3, 0.5),
               ((0.4, 0.15), (0.22, 0.15), -0.6, -0.6),
               ((0.05, -0.4), (0.15, 0.15), 0.0, 0.8)]
    return body + [Ellipsoid((radius * x, radius * y, 0.0), (radius * a, radius * b, inf), angle, density)
                   for (x, y), (a, b), angle, density in inserts]


def _ray_directions(geometry: Geometry, view_angle: float) -> np.ndarray:
    """Direction (n_u, n_v, 3) of the ray from the source through every
    detector sample of one view, of unit length along the central ray."""
    c, s = math.cos(view_angle), math.sin(view_angle)
    tan_gamma = np.tan(geometry.fan_angles())[:, None]
    kappa = geometry.row_slopes()[None, :]
    shape = (geometry.n_u, geometry.n_v)
    return np.stack([np.broadcast_to(-c + tan_gamma * s, shape),
                     np.broadcast_to(-s - tan_gamma * c, shape),
                     np.broadcast_to(kappa, shape)], axis=-1)


def line_integrals(ellipsoids: Sequence[Ellipsoid], source: np.ndarray, directions: np.ndarray) -> np.ndarray:
    """Exact line integrals of the phantom along the rays from ``source``
    (3,) along ``directions`` (..., 3) of any length, in double."""
    total = np.zeros(directions.shape[:-1])
    length = np.linalg.norm(directions, axis=-1)
    for ellipsoid in ellipsoids:
        to_unit = ellipsoid._to_unit_sphere()
        start = to_unit @ (source - np.asarray(ellipsoid.centre))
        step = directions @ to_unit.T
        a = np.einsum("...i,...i", step, step)
        b = step @ start
        discriminant = b * b - a * (start @ start - 1.0)
        chord = 2.0 * np.sqrt(np.maximum(discriminant, 0.0)) / a
        total += ellipsoid.density * chord * length
    return total


def project(ellipsoids: Sequence[Ellipsoid], geometry: Geometry,
            progress: Callable[[int, int], None] | None = None) -> np.ndarray:
    """Exact line integrals ``proj[n_u, n_v, n_views]`` (float32) of the
    phantom along the ray of every detector sample, the same rays on which
    the library places its samples.  ``progress(done, total)`` is called
    after each view."""
    proj = np.zeros(geometry.proj_shape, dtype=np.float64)
    sources = geometry.source_positions().astype(np.float64)  # as the library rounds them
    for view, theta in enumerate(geometry.view_angles().astype(np.float64)):
        source = np.array([sources[view, 0], sources[view, 1], 0.0])
        proj[:, :, view] = line_integrals(ellipsoids, source, _ray_directions(geometry, theta))
        if progress:
            progress(view + 1, geometry.n_views)
    return proj.astype(np.float32)


def project_scan(ellipsoids: Sequence[Ellipsoid], scan: "Scan",
                 progress: Callable[[int, int], None] | None = None) -> np.ndarray:
    """Exact line integrals ``proj[column, row, view]`` (float32) of the
    phantom through the centre of every pixel of the scan's own detector
    (flat, cylindrical or equal-angle), numbered as the scan counts them,
    for every view of the scan."""
    n_u, n_v = scan.detector_shape
    distance = scan.source_to_detector
    # Pixel centres from the central ray, along the counting directions.
    across = (np.arange(n_u) - (n_u - 1) / 2 - scan.detector_offset[0]) * scan.pixel_size[0]
    upward = (np.arange(n_v) - (n_v - 1) / 2 - scan.detector_offset[1]) * scan.pixel_size[1]
    forward = np.full(n_u, distance)
    if scan.detector == "cylindrical":
        forward, across = distance * np.cos(across / distance), distance * np.sin(across / distance)
    elif scan.detector == "equal-angle":
        across = distance * np.tan(across / distance)
    to_right = 1.0 if scan.column_direction == "left-to-right" else -1.0
    to_top = 1.0 if scan.detector_model().row_direction == "up" else -1.0  # arrays' rows where the scan is silent
    proj = np.zeros(scan.proj_shape, dtype=np.float64)
    for view in range(scan.n_views):
        theta = math.radians(scan.start_angle + scan.rotation * view * scan.step)
        c, s = math.cos(theta), math.sin(theta)
        source = scan.source_to_isocentre * np.array([c, s, 0.0])
        # Seen from the source facing the axis with +z up, right is (-s, c, 0).
        directions = (forward[:, None, None] * np.array([-c, -s, 0.0])
                      + to_right * across[:, None, None] * np.array([-s, c, 0.0])
                      + to_top * upward[None, :, None] * np.array([0.0, 0.0, 1.0]))
        proj[:, :, view] = line_integrals(ellipsoids, source, directions)
        if progress:
            progress(view + 1, scan.n_views)
    return proj.astype(np.float32)


def voxelise(ellipsoids: Iterable[Ellipsoid], geometry: Geometry, oversample: int = 1,
             z_indices: Sequence[int] | slice = slice(None)) -> np.ndarray:
    """The phantom on the grid the library reconstructs: ``vol[nx, ny, nz]``
    (or only the z indices ``z_indices``), float32.  Each voxel is the mean
    of ``oversample``^3 points spread evenly over it, the fraction of it
    each ellipsoid fills (1 samples its centre only)."""
    if not isinstance(oversample, int) or oversample < 1:
        raise ValueError(f"oversample = {oversample!r} must be an integer of at least 1")
    x, y, z = (axis.astype(np.float64) for axis in geometry.axes())
    z = z[z_indices]
    spread = (np.arange(oversample) + 0.5) / oversample - 0.5
    vol = np.zeros((len(x), len(y), len(z)), dtype=np.float64)
    for ellipsoid in ellipsoids:
        to_unit = ellipsoid._to_unit_sphere()
        for dx, dy, dz in itertools.product(spread, repeat=3):
            offsets = (x[:, None, None] + dx * geometry.pitch_xy - ellipsoid.centre[0],
                       y[None, :, None] + dy * geometry.pitch_xy - ellipsoid.centre[1],
                       z[None, None, :] + dz * geometry.pitch_z - ellipsoid.centre[2])
            radius_sq = sum((row[0] * offsets[0] + row[1] * offsets[1] + row[2] * offsets[2]) ** 2
                            for row in to_unit)
            vol += ellipsoid.density * (radius_sq <= 1.0)
    return (vol / oversample ** 3).astype(np.float32)
