"""Redundancy weights for scans that do not measure every ray twice, and
the region a scan sees.

Over a full turn every ray through the object is measured twice: at source
angle beta and fan angle gamma, and again from the opposite side at
(beta + pi + 2 gamma, -gamma) (angles and fan angles in the library's
directions).  The library's normalisation, pi src_radius / n_views over a
full turn of n_views, counts on exactly that.  A scan that measures some
rays once and others twice is made to fit by weights that sum to 2 over the
two measurements of each ray (weight 2 where a ray is measured once), and
views it lacks are 0.

- A short scan (less than a turn, at least 180 degrees plus the fan) gets
  Parker's weights, generalised by Wesarg et al. (Med. Phys. 29, 2002) with
  a parameter q in (0, 1] for the width of the transitions (q = 1:
  Parker's, spread over all the extra angle).
- A full turn on a detector displaced to one side, seeing a little more
  than half the object, gets weights that rise from 0 to 2 across the
  strip around the central ray that both sides see (as RTK's displaced
  detector filter does), 2 beyond it.
"""
from __future__ import annotations

import math

import numpy as np

# A detector whose two fan edges differ by less than this fraction of its
# fan is centred enough to need no displaced-detector weights (RTK's rule).
DISPLACED_FRACTION = 0.1


def _rise(x: np.ndarray) -> np.ndarray:
    """0 below -1/2, 1 above 1/2, a half sine wave in between."""
    return np.where(x <= -0.5, 0.0, np.where(x >= 0.5, 1.0, 0.5 * (1.0 + np.sin(np.pi * np.clip(x, -0.5, 0.5)))))


def short_scan_arc_needed(fan_half_angle: float) -> float:
    """Smallest arc [radians] between the first and last view of a short
    scan that measures every ray: 180 degrees plus the full fan."""
    return math.pi + 2.0 * fan_half_angle


def parker(arc_angles: np.ndarray, fan_angles: np.ndarray, arc: float, fan_half_angle: float,
           q: float = 1.0) -> np.ndarray:
    """Short-scan weights ``w[column, view]`` (between 0 and 2).

    ``arc_angles``: each view's angle from the first view, in the direction
    of the scan [radians]; ``fan_angles``: each column's fan angle, counted
    so that the ray measured again lies at arc angle beta + pi + 2 gamma
    (the library's fan angle times the direction of the scan); ``arc``: the
    arc from the first to the last view; ``fan_half_angle``: the largest
    fan angle the detector sees.
    """
    beta = np.asarray(arc_angles, dtype=np.float64)[None, :]
    alpha = np.asarray(fan_angles, dtype=np.float64)[:, None]
    extra = max(arc - short_scan_arc_needed(fan_half_angle), 0.0)

    def width(a):
        return q * (2.0 * fan_half_angle - 2.0 * a + extra)

    rising = (_rise(beta / width(alpha) - 0.5)
              + _rise((beta - 2.0 * fan_half_angle + 2.0 * alpha - extra) / width(alpha) + 0.5))
    falling = (_rise((beta - np.pi + 2.0 * alpha) / width(-alpha) - 0.5)
               + _rise((beta - np.pi - 2.0 * fan_half_angle - extra) / width(-alpha) + 0.5))
    return rising - falling


def is_displaced(fan_low: float, fan_high: float) -> bool:
    """Whether a detector seeing fan angles ``fan_low .. fan_high`` is off
    centre enough to need displaced-detector weights."""
    return abs(fan_low + fan_high) >= DISPLACED_FRACTION * (fan_high - fan_low)


def displaced(fan_angles: np.ndarray, fan_low: float, fan_high: float) -> np.ndarray:
    """Weights ``w[column]`` (between 0 and 2) for a full turn on a detector
    that sees fan angles ``fan_low < 0 < fan_high``: w(gamma) + w(-gamma) = 2
    across the strip both sides see, 2 where only one side is seen."""
    overlap = min(-fan_low, fan_high)
    toward_long_side = math.copysign(1.0, fan_low + fan_high)
    gamma = toward_long_side * np.asarray(fan_angles, dtype=np.float64)
    return np.where(gamma <= -overlap, 0.0,
                    np.where(gamma >= overlap, 2.0, 1.0 + np.sin(0.5 * np.pi * np.clip(gamma / overlap, -1, 1))))


def depth_and_fan_angle(x, y, theta: float, src_radius: float) -> tuple[np.ndarray, np.ndarray]:
    """Depth along the central ray from the source, and the library's fan
    angle [radians], of points (x, y) seen by the view at ``theta``
    [radians] whose source orbits at ``src_radius``."""
    c, s = math.cos(theta), math.sin(theta)
    depth = src_radius - (np.asarray(x) * c + np.asarray(y) * s)
    return depth, np.arctan2(np.asarray(x) * s - np.asarray(y) * c, depth)


def field_of_view(axes, view_angles: np.ndarray, src_radius: float, src_det_dist: float,
                  fan_range: tuple[float, float], rows_range) -> np.ndarray:
    """Which voxels of the grid with coordinates ``axes = (x, y, z)`` every
    view at ``view_angles`` [radians] sees: a boolean ``[nx, ny, nz]``.

    A view sees a voxel when its fan angle lies in ``fan_range`` and its
    height at the detector, v = src_det_dist z / depth, between the limits
    ``rows_range(fan_angles)`` returns for it.
    """
    x, y, z = (np.asarray(a, dtype=np.float64) for a in axes)
    x, y = np.meshgrid(x, y, indexing="ij")
    inside = np.ones(x.shape, dtype=bool)
    z_low = np.full(x.shape, -np.inf)
    z_high = np.full(x.shape, np.inf)
    for theta in np.asarray(view_angles, dtype=np.float64):
        depth, gamma = depth_and_fan_angle(x, y, theta, src_radius)
        inside &= (depth > 0) & (gamma >= fan_range[0]) & (gamma <= fan_range[1])
        v_low, v_high = rows_range(gamma)
        z_low = np.maximum(z_low, v_low * depth / src_det_dist)
        z_high = np.minimum(z_high, v_high * depth / src_det_dist)
    return inside[:, :, None] & (z >= z_low[:, :, None]) & (z <= z_high[:, :, None])
