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
conjugate, resampled with cubic splines, is least at the offset sought.
Only the detector row at the height of the orbit is used: above and below
it a ray's conjugate crosses the object at other heights.  A short scan
serves as long as it covers 180 degrees plus the fan: the rays of its
first views then have their conjugates in its last (at fan angle gamma,
those of the first 2 (gamma_max - gamma) plus what the scan covers beyond
the limit), some 5 % of its rays at the limit on a 10 degree fan, and they
alone are matched.

The search runs coarse to fine, as image registration does (P. Thevenaz,
U. E. Ruttimann and M. Unser, IEEE Trans. Image Process. 7(1), 27-41,
1998): on the row with its columns binned by the largest power of two that
leaves 64 or more, every offset a binned column apart over the search;
then, halving the bins, downhill from the best in steps of a binned column,
down to the detector's own pixels; there Brent's method refines the minimum
to a small fraction of a pixel.  The work is that of the coarse scan plus
about a dozen evaluations at full size, not one per pixel of the search.

Before matching, each row is smoothed across its columns by (1, 2, 1) / 4.
Columns mirrored about the centre see the same smoothing, so the rays
still equal their conjugates; but noise, whose variance a spline lowers
where it interpolates between samples and not on them, would otherwise
pull the offset towards values that put every conjugate between two
columns at once (half a pixel off on photon-starved counts, measured).

A fit is refused when its conjugate rays still disagree nearly as much as
rays paired at random (RMS mismatch over 80 % of theirs, or on few rays
within 6 / sqrt(rays) of theirs, which chance alone reaches halfway to):
content with no consistent centre, or a scan described wrongly.  Measured
on the head phantom, counts with Poisson noise, flat and dark fields (96
and 1024 columns): 1-4 % at 10⁴ counts of open beam, 33-41 % at 100 and
55-64 % at 10, where a fifth of the samples are at or below the dark, each
still found within 0.13 pixel; random line integrals give 97-100 %.
"""
from __future__ import annotations

import dataclasses
import math
from concurrent.futures import Executor, ThreadPoolExecutor
from contextlib import nullcontext
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple

import numpy as np

# scipy.ndimage and scipy.optimize are imported where the search uses them:
# together they take a quarter of a second to import, which every command
# of the package would otherwise pay.

from .errors import ArgumentError
from .orders import projections_in_library_order, shape_error, shape_in_order
from .detectors import Detector
from .preparation import worker_threads
from .geometry import Geometry
from .scan import FULL_TURN_DEGREES, Scan

# A cubic spline's taps reach two samples beyond the point interpolated.
_TAPS = 2
# The offset is refined until it is known to this fraction of a pixel.
_TOLERANCE = 1e-3
# An offset is judged only where the rays that have a conjugate on the
# detector carry at least this share of the signal (sum of squares) of
# those whose conjugate's view the scan holds (all of a full turn's; only
# the first views' of a short scan, about 5 % of its rays at 180 degrees
# plus the fan): far off centre few columns overlap their conjugates, and
# those at the detector's edge, often air, match whatever the offset.
_JUDGED_SHARE = 0.1
# The coarsest level of the search bins the row's columns by a power of two
# that keeps at least this many.
_COARSEST_COLUMNS = 64
# Interpolations of fewer points than this are not shared among threads.
_POINTS_PER_THREAD = 50_000
# A fit whose RMS mismatch is more than this share of that of rays paired at
# random is refused: measured, noisy counts of the phantom stay below 0.64
# and random content above 0.96 (see the module's notes).
_LARGEST_MISMATCH_SHARE = 0.8
# On few rays chance alone matches them better: a fit must beat 1 by this
# many times 1 / sqrt(rays), twice what random content reached (3, at
# 136 to 2160 rays).
_CHANCE_MARGIN = 6.0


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
            return cls(scan.detector_model(), scan.angle_offset * step, scan.angle_step, step, scan.n_views, True)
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
    """The rays of the mid-plane sinogram and their conjugates for a
    candidate column offset, on the sinogram's columns binned
    ``column_bin`` at a time (the coarse levels of the search)."""

    def __init__(self, sinogram: np.ndarray, orbit: Orbit, column_bin: int, executor: Executor | None,
                 threads: int):
        import scipy.ndimage

        n_views, n_u = sinogram.shape
        n_columns = n_u // column_bin
        binned = sinogram[:, :n_columns * column_bin].reshape(n_views, n_columns, column_bin).mean(axis=2)
        # Smoothed alike about the centre, so that noise weighs the same
        # whatever fraction of a column the conjugates fall at.
        self.rays = scipy.ndimage.correlate1d(binned, [0.25, 0.5, 0.25], axis=1, mode="nearest")
        self.orbit, self.column_bin, self.executor, self.threads = orbit, column_bin, executor, threads
        # The detector's column at the middle of each binned column.
        self.positions = column_bin * np.arange(n_columns, dtype=np.float64) + (column_bin - 1) / 2
        self.views = np.arange(n_views)[:, None]
        self.turn_views = 2 * math.pi / orbit.step
        # Row k: the signal (sum of squares) of each column's first k views.
        self.cumulative_energy = np.concatenate([np.zeros((1, n_columns)), np.cumsum(self.rays ** 2, axis=0)])
        if orbit.full_turn:
            # A full turn is periodic in its views: spline coefficients of
            # the turn as such, laid out twice over (with the taps' reach
            # beyond either end) so that a view plus a shift of less than a
            # turn falls inside them.
            along_views = scipy.ndimage.spline_filter1d(self.rays, order=3, axis=0, mode="grid-wrap")
            twice = np.concatenate([along_views[-_TAPS:], along_views, along_views, along_views[:_TAPS]])
            self.first_view = _TAPS
        else:
            twice, self.first_view = scipy.ndimage.spline_filter1d(self.rays, order=3, axis=0, mode="mirror"), 0
        self.coefficients = scipy.ndimage.spline_filter1d(twice, order=3, axis=1, mode="mirror")

    def pairs(self, offset: float) -> tuple[np.ndarray, np.ndarray] | None:
        """The rays judged at ``offset`` and their conjugates (flat), or
        None when too few rays have their conjugate on the detector to
        judge."""
        orbit = self.orbit
        detector = orbit.with_column_offset(offset)
        gamma = detector.fan_angle(self.positions)
        conjugate_column = (detector.column_at(-gamma) - (self.column_bin - 1) / 2) / self.column_bin
        n_views, n_columns = self.rays.shape
        on_detector = (conjugate_column >= 0) & (conjugate_column <= n_columns - 1)
        # Each ray is paired with the conjugate that follows it: a shift of
        # the views by less than a turn.
        shift = np.mod(orbit.rotation * (math.pi + 2 * gamma) / orbit.step, self.turn_views)
        if orbit.full_turn:
            judged_views = np.full(n_columns, n_views)
        else:
            # A short scan holds the conjugates of the rays of a column's
            # first views only (in its last views): the rays any offset
            # could judge, against whose signal the share is reckoned.
            judged_views = np.clip(np.floor(n_views - 1 - shift) + 1, 0, n_views).astype(np.intp)
        column_energy = self.cumulative_energy[judged_views, np.arange(n_columns)]
        energy = float(np.sum(column_energy[on_detector]))
        if not energy or energy < _JUDGED_SHARE * float(np.sum(column_energy)):
            return None
        rays, shift, conjugate_column = self.rays[:, on_detector], shift[on_detector], conjugate_column[on_detector]
        if orbit.full_turn:  # every ray, laid out as they are: a quarter faster than picking them
            points = np.empty((2, n_views, rays.shape[1]))
            np.add(self.views, shift, out=points[0])
            points[1] = conjugate_column
            points, rays = points.reshape(2, -1), rays.ravel()
        else:
            view, column = np.nonzero(self.views < judged_views[on_detector])
            points, rays = np.stack([view + shift[column], conjugate_column[column]]), rays[view, column]
        points[0] += self.first_view
        return rays, self._interpolated(points)

    def _interpolated(self, points: np.ndarray) -> np.ndarray:
        """The sinogram's spline at ``points`` (views ``points[0]``,
        columns ``points[1]``), on the executor's threads a share of the
        points each."""
        import scipy.ndimage

        def at(share):
            return scipy.ndimage.map_coordinates(self.coefficients, share, order=3, mode="mirror", prefilter=False)
        n_shares = min(self.threads, points.shape[1] // _POINTS_PER_THREAD)
        if self.executor is None or n_shares < 2:
            return at(points)
        return np.concatenate(list(self.executor.map(at, np.array_split(points, n_shares, axis=1))))

    def __call__(self, offset: float) -> float:
        """Mean squared difference of the rays and their conjugates."""
        pairs = self.pairs(offset)
        return math.inf if pairs is None else float(np.mean((pairs[0] - pairs[1]) ** 2))


def _column_bins(n_u: int) -> list[int]:
    """Columns binned together on each level of the search, coarsest
    first: halved from the coarsest, which keeps ``_COARSEST_COLUMNS`` or
    more, down to one."""
    coarsest = 1
    while n_u // (2 * coarsest) >= _COARSEST_COLUMNS:
        coarsest *= 2
    return [coarsest >> level for level in range(coarsest.bit_length())]


def _downhill(mismatch: Callable[[float], float], costs: dict[int, float], start: int, spacing: int,
              limit: int) -> int:
    """The candidate offset reached from ``start`` in steps of ``spacing``
    while the mismatch falls, within ``limit`` pixels of the detector's
    centre; ``costs`` keeps the mismatch of every candidate met."""
    def cost(offset: int) -> float:
        if offset not in costs:
            costs[offset] = mismatch(offset)
        return costs[offset]
    best = start
    while True:
        lower = min((x for x in (best - spacing, best + spacing) if abs(x) <= limit), key=cost, default=None)
        if lower is None or not cost(lower) < cost(best):
            return best
        best = lower


class CentreFit(NamedTuple):
    """The column offset found, and how well the rays matched there."""

    offset: float          # pixels, on the detector's own column axis
    rms_mismatch: float    # RMS difference of the rays and their conjugates
    rms_unpaired: float    # RMS difference of the same rays paired at random, for scale
    row: float             # the detector row of the orbit's plane

    @property
    def mismatch_share(self) -> float:
        """The mismatch left as a share of that of rays paired at random
        (1 where the rays are all alike, and say nothing of the centre)."""
        return self.rms_mismatch / self.rms_unpaired if self.rms_unpaired else 1.0


def _unpaired_rms(rays: np.ndarray, conjugate: np.ndarray) -> float:
    """RMS difference of the rays and their conjugates paired at random:
    the mismatch with no centre at all."""
    return math.sqrt(float(np.var(rays) + np.var(conjugate) + (np.mean(rays) - np.mean(conjugate)) ** 2))


def check_search(search: float | None) -> None:
    """Refuses a ``search`` that is not a number of pixels, 1 or more (or
    None, for the default); any larger one, infinity included, searches
    the whole detector."""
    if search is not None and (isinstance(search, bool) or not isinstance(search, (int, float))
                               or not search >= 1):
        raise ArgumentError(f"{{search}} = {search!r} must be a number of pixels, at least 1", "search")


def fit_centre_in_sinogram(sinogram: np.ndarray, orbit: Orbit, search: float | None = None) -> CentreFit:
    """The column offset that best matches the mid-plane ``sinogram[view,
    column]`` with its conjugate rays, searched within ``search`` pixels of
    the detector's centre (default: a quarter of its columns)."""
    n_u = sinogram.shape[1]
    check_search(search)
    search = n_u / 4 if search is None else search
    if not orbit.full_turn:
        # From its first view to its last, the scan must turn through 180
        # degrees plus the fan for every column to have rays paired.
        needed = math.pi + 2 * max(abs(g) for g in orbit.detector.fan_range())
        views_needed = math.ceil(needed * (1 - 1e-6) / orbit.step) + 1
        if orbit.n_views < views_needed:
            step = math.degrees(orbit.step)
            raise ValueError(f"the scan's {orbit.n_views} views cover {(orbit.n_views - 1) * step:.4g} degrees "
                             f"from the first to the last: finding the centre needs 180 degrees plus the fan, "
                             f"{math.degrees(needed):.4g} degrees, which at {step:.4g} degrees a view is "
                             f"{views_needed} views (an angular range of {views_needed * step:.4g} degrees)")
    if np.ptp(sinogram) == 0:
        raise ValueError(f"the detector row at the orbit's height is uniform (all {sinogram.flat[0]:g}): "
                         f"no object to match")
    # Once the central ray meets the detector's outermost column no column
    # has its conjugate on the detector: a wider search finds nothing more.
    limit = math.floor(min(search, (n_u - 1) / 2))
    threads = worker_threads()
    with ThreadPoolExecutor(threads, thread_name_prefix="fdk_angle-centre") if threads > 1 else nullcontext() \
            as executor:
        best = None
        for column_bin in _column_bins(n_u):
            mismatch = _Mismatch(sinogram, orbit, column_bin, executor, threads)
            costs: dict[int, float] = {}
            if best is None:  # the coarsest level scans the whole search
                candidates = range(-(limit // column_bin) * column_bin, limit + 1, column_bin)
                costs.update(zip(candidates, map(mismatch, candidates)))
                best = min(costs, key=costs.__getitem__)
                if not math.isfinite(costs[best]):
                    raise ValueError("too few rays of the scan have their conjugate on the detector to match them")
            best = _downhill(mismatch, costs, best, column_bin, limit)
        if abs(best) == limit:
            raise ValueError(f"the rays match best at the edge of the search, a column offset of "
                             f"{best:+d} pixels: widen the search (now {search:g} pixels)")
        if not (math.isfinite(costs[best - 1]) and math.isfinite(costs[best + 1])):
            raise ValueError(f"the rays match best at a column offset of {best:+d} pixels, beyond which too few "
                             f"of them have their conjugate on the detector to judge: is the scan's description "
                             f"right?")
        import scipy.optimize

        refined = scipy.optimize.minimize_scalar(mismatch, bounds=(best - 1, best + 1), method="bounded",
                                                 options={"xatol": _TOLERANCE})
        offset, cost = (float(refined.x), refined.fun) if refined.fun <= costs[best] else (best, costs[best])
        rays, conjugate = mismatch.pairs(offset)
        fit = CentreFit(offset, math.sqrt(cost), _unpaired_rms(rays, conjugate), orbit.mid_plane_row)
    largest = min(_LARGEST_MISMATCH_SHARE, 1 - _CHANCE_MARGIN / math.sqrt(rays.size))
    if not fit.mismatch_share <= largest:
        raise ValueError(f"the rays of the orbit's plane match their conjugates at no column offset: at best "
                         f"({fit.offset:+.2f} pixels) their RMS mismatch is {100 * fit.mismatch_share:.0f} % of that "
                         f"of rays paired at random, and a fit on {rays.size} rays needs under "
                         f"{100 * max(largest, 0):.0f} %: are these line integrals of a scan so described?")
    return fit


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
    columns; past half its width there is nothing more to search); a best
    match at the edge of the search is refused.  See the
    module's notes for the method and its sources."""
    orbit = Orbit.of(scan)
    shape = (*orbit.detector.shape, orbit.n_views)
    proj = projections_in_library_order(proj, order)
    if tuple(proj.shape) != shape:
        raise shape_error("proj", shape_in_order(proj.shape, order), shape, ("columns", "rows", "views"), order)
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
