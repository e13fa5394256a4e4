"""The detector's column offset (the centre of rotation) found from the scan
itself, by matching every ray of the mid-plane with its conjugate.

In the plane of the orbit every ray is measured twice over a full turn:
the ray of the view at source angle beta and fan angle gamma (counted as
the library counts its columns) is the ray of the view at
beta + pi + 2 gamma and fan angle -gamma, run the other way (the fan-beam
redundancy that short-scan weights rest on: D. L. Parker, Med. Phys. 9(2),
254-257, 1982; A. C. Kak and M. Slaney, *Principles of Computerized
Tomographic Imaging*, IEEE Press 1988, chapter 3).  Where the central ray
meets the detector fixes both the fan angle of every column and the column
of its conjugate, so only the right column offset makes the two
measurements agree.  This is the idea of registering opposing views to find
the centre of rotation, long used for parallel beams (S. G. Azevedo, D. J.
Schneberk, J. P. Fitch and H. E. Martz, IEEE Trans. Nucl. Sci. 37(4),
1525-1540, 1990; T. Donath, F. Beckmann and A. Schreyer, J. Opt. Soc. Am. A
23(5), 1048-1057, 2006, who compare such methods), in its fan-beam form:
the mean squared difference between the mid-plane sinogram and its
conjugate, resampled with cubic splines, is scanned over candidate offsets
a pixel apart and its minimum refined to a small fraction of a pixel by
Brent's method.  Only the detector row at the height of the orbit is used:
above and below it a ray's conjugate crosses the object at other heights.
A short scan serves as long as it covers 180 degrees plus the fan, where
part of its rays have their conjugates inside it.
"""
from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple

import numpy as np
import scipy.ndimage
import scipy.optimize

from .checks import projections_in_library_order, shape_in_order
from .detectors import Detector
from .geometry import Geometry
from .scan import FULL_TURN_DEGREES, Scan

# Spline interpolation reaches this many views beyond the ends of a turn.
_WRAP = 4
# The offset is refined until it is known to this fraction of a pixel.
_TOLERANCE = 1e-3
# An offset is judged only where the rays that have a conjugate on the
# detector carry at least this share of the row's signal (sum of squares):
# far off centre few columns overlap their conjugates, and those at the
# detector's edge, often air, match whatever the offset.
_JUDGED_SHARE = 0.1


@dataclass(frozen=True)
class Orbit:
    """The views of a scan as the centre finder sees them: the detector,
    the angle of the first view's source, the turn's direction, the angle
    between views [radians] and whether the views cover a whole turn."""

    detector: Detector
    start: float
    rotation: int
    step: float
    n_views: int
    full_turn: bool

    @classmethod
    def of(cls, scan: Scan | Geometry) -> "Orbit":
        if isinstance(scan, Scan):
            return cls(scan.detector_model(), math.radians(scan.start_angle), scan.rotation,
                       math.radians(scan.step), scan.n_views,
                       scan.angular_range >= FULL_TURN_DEGREES * (1 - 1e-6))
        if isinstance(scan, Geometry):
            if scan.angle_step not in (1, -1):
                raise ValueError(f"angle_step = {scan.angle_step}: the centre is found for scans whose views "
                                 f"follow each other round the turn (angle_step +1 or -1)")
            step = 2 * math.pi / scan.n_views
            # The record's detector: equal fan angles counting right to left,
            # flat rows counting up.
            detector = Detector("equal-angle", scan.src_det_dist, (scan.n_u, scan.n_v),
                                (scan.pitch_u * scan.src_det_dist, scan.pitch_v),
                                (scan.det_offset_u, scan.det_offset_v), "right-to-left", "up")
            return cls(detector, scan.angle_offset * step, scan.angle_step, step, scan.n_views, True)
        raise TypeError(f"scan must be a fdk_angle.Scan or fdk_angle.Geometry, not {type(scan).__name__}")

    @property
    def mid_plane_row(self) -> float:
        """Row position of the orbit's plane on the detector."""
        return float(self.detector.row_at(0.0, 0.0))

    def with_column_offset(self, offset: float) -> Detector:
        return dataclasses.replace(self.detector, offset=(offset, self.detector.offset[1]))


def mid_plane_rows(orbit: Orbit) -> tuple[int, int]:
    """The detector rows ``[first, last)`` the finder reads: the one or two
    that hold the plane of the orbit."""
    position = orbit.mid_plane_row
    n_v = orbit.detector.shape[1]
    if not -1e-9 <= position <= n_v - 1 + 1e-9:
        raise ValueError(f"the plane of the orbit falls on detector row {position:.4g}, off the detector's "
                         f"{n_v} rows: the centre is found from the row at the orbit's height")
    first = min(int(math.floor(position + 1e-9)), n_v - 1)
    return first, min(first + 2, n_v)


def mid_plane_sinogram(rows: np.ndarray, orbit: Orbit, first_row: int) -> np.ndarray:
    """The sinogram ``[view, column]`` (float64) of the orbit's plane, from
    detector rows ``rows[column, row, view]`` starting at ``first_row``,
    interpolated linearly between the two rows about it."""
    fraction = orbit.mid_plane_row - first_row
    rows = np.asarray(rows, dtype=np.float64)
    sinogram = rows[:, 0, :] if fraction < 1e-9 or rows.shape[1] == 1 else \
        (1 - fraction) * rows[:, 0, :] + fraction * rows[:, 1, :]
    if not np.all(np.isfinite(sinogram)):
        raise ValueError("the detector row at the orbit's height holds NaN or infinite samples")
    return sinogram.T


class _Mismatch:
    """Mean squared difference between the sinogram and its conjugate rays
    for a candidate column offset."""

    def __init__(self, sinogram: np.ndarray, orbit: Orbit):
        self.sinogram, self.orbit = sinogram, orbit
        n_views = sinogram.shape[0]
        # A full turn is periodic in its views: spline coefficients over the
        # turn with a few views wrapped round each end.
        padded = np.concatenate([sinogram[-_WRAP:], sinogram, sinogram[:_WRAP]]) if orbit.full_turn else sinogram
        self.first_view = _WRAP if orbit.full_turn else 0
        self.coefficients = scipy.ndimage.spline_filter(padded, order=3, mode="mirror")
        self.views = np.arange(n_views, dtype=np.float64)[:, None]
        self.turn_views = 2 * math.pi / orbit.step
        self.columns = np.arange(sinogram.shape[1], dtype=np.float64)
        self.least_signal = _JUDGED_SHARE * float(np.sum(sinogram ** 2))

    def __call__(self, offset: float) -> float:
        orbit = self.orbit
        detector = orbit.with_column_offset(offset)
        gamma = detector.fan_angle(self.columns)
        conjugate_column = detector.column_at(-gamma)
        shift = orbit.rotation * (math.pi + 2 * gamma) / orbit.step
        conjugate_view = np.mod(self.views + shift[None, :], self.turn_views)
        n_views, n_u = self.sinogram.shape
        valid = np.broadcast_to((conjugate_column >= 0) & (conjugate_column <= n_u - 1), conjugate_view.shape)
        if orbit.full_turn:
            conjugate_view = np.where(conjugate_view > n_views - 0.5, conjugate_view - n_views, conjugate_view)
        else:
            valid = valid & (conjugate_view <= n_views - 1)
        if not valid.any() or np.sum(self.sinogram[valid] ** 2) < self.least_signal:
            return math.inf  # too few rays have their conjugate on the detector to judge
        points = np.stack([conjugate_view[valid] + self.first_view,
                           np.broadcast_to(conjugate_column, conjugate_view.shape)[valid]])
        conjugate = scipy.ndimage.map_coordinates(self.coefficients, points, order=3, mode="mirror",
                                                  prefilter=False)
        return float(np.mean((self.sinogram[valid] - conjugate) ** 2))


class CentreFit(NamedTuple):
    """The column offset found, and how well the rays matched there."""

    offset: float          # pixels, on the detector's own column axis
    rms_mismatch: float    # RMS difference of the rays and their conjugates
    rms_signal: float      # RMS of the mid-plane row, for scale
    row: float             # the detector row of the orbit's plane


def fit_centre_in_sinogram(sinogram: np.ndarray, orbit: Orbit, search: float | None = None) -> CentreFit:
    """The column offset that best matches the mid-plane ``sinogram[view,
    column]`` with its conjugate rays, searched within ``search`` pixels of
    the detector's centre (default: a quarter of its columns)."""
    n_u = sinogram.shape[1]
    search = n_u / 4 if search is None else search
    if isinstance(search, bool) or not isinstance(search, (int, float)) or not 1 <= search < math.inf:
        raise ValueError(f"search = {search!r} must be a number of pixels, at least 1")
    if not orbit.full_turn:
        needed = math.pi + 2 * max(abs(g) for g in orbit.detector.fan_range())
        if (orbit.n_views - 1) * orbit.step < needed * (1 - 1e-6):
            raise ValueError(f"the scan covers {math.degrees((orbit.n_views - 1) * orbit.step):.4g} degrees: "
                             f"finding the centre needs 180 degrees plus the fan, "
                             f"{math.degrees(needed):.4g} degrees")
    if not np.any(sinogram):
        raise ValueError("the detector row at the orbit's height is empty (all zero): no object to match")
    mismatch = _Mismatch(sinogram, orbit)
    candidates = np.arange(-math.floor(search), math.floor(search) + 1, dtype=np.float64)
    costs = np.array([mismatch(c) for c in candidates])
    best = int(np.argmin(costs))
    if not math.isfinite(costs[best]):
        raise ValueError("too few rays of the scan have their conjugate on the detector to match them")
    if best in (0, len(candidates) - 1):
        raise ValueError(f"the rays match best at the edge of the search, a column offset of "
                         f"{candidates[best]:+g} pixels: widen the search (now {search:g} pixels)")
    if not (math.isfinite(costs[best - 1]) and math.isfinite(costs[best + 1])):
        raise ValueError(f"the rays match best at a column offset of {candidates[best]:+g} pixels, beyond which "
                         f"too few of them have their conjugate on the detector to judge: is the scan's "
                         f"description right?")
    refined = scipy.optimize.minimize_scalar(mismatch, bounds=(candidates[best - 1], candidates[best + 1]),
                                             method="bounded", options={"xatol": _TOLERANCE})
    return CentreFit(float(refined.x), math.sqrt(refined.fun), float(np.sqrt(np.mean(sinogram ** 2))),
                     orbit.mid_plane_row)


def find_centre(proj: Any, scan: Scan | Geometry, *, order: str = "library", search: float | None = None) -> float:
    """The detector's column offset [pixels] that puts the centre of
    rotation where the projections ``proj`` (line integrals) have it: the
    value for ``Scan.detector_offset[0]`` (counted in the detector's own
    column direction), or for a :class:`Geometry` its ``det_offset_u``.

    ``scan`` gives everything else (its own column offset is not used);
    ``proj`` is ``[column, row, view]`` (``order="library"``) or ``[view,
    row, column]`` (``order="numpy"``), and only the row or two at the
    height of the orbit are read.  The offset is searched within
    ``search`` pixels of the detector's centre (default: a quarter of its
    columns); a best match at the edge of the search is refused.  See the
    module's notes for the method and its sources."""
    orbit = Orbit.of(scan)
    shape = (*orbit.detector.shape, orbit.n_views)
    proj = projections_in_library_order(proj, order)
    if tuple(proj.shape) != shape:
        raise ValueError(f"proj shape {shape_in_order(proj.shape, order)} must be {shape_in_order(shape, order)} "
                         f"in order {order!r}")
    return fit_centre(lambda first, last: proj[:, first:last, :], scan, search).offset


def fit_centre(read_rows: Callable[[int, int], np.ndarray], scan: Scan | Geometry,
               search: float | None = None) -> CentreFit:
    """:func:`find_centre` of projections that ``read_rows(first, last)``
    gives a band of detector rows of, ``[column, row, view]`` (only the
    row or two at the height of the orbit are read), with how well the
    rays matched."""
    orbit = Orbit.of(scan)
    first, last = mid_plane_rows(orbit)
    return fit_centre_in_sinogram(mid_plane_sinogram(read_rows(first, last), orbit, first), orbit, search)
