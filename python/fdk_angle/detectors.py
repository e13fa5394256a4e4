"""A scanner's detector, and its samples moved onto the library's detector.

The library samples each view at equal fan angles gamma (columns counting
right to left as seen from the source, with the rotation axis +z up) and at
flat row heights v measured ``src_det_dist`` = D from the source along the
central ray (rows counting up).  The ray through sample (gamma, v) leaves the
source along (1, tan gamma, v / D) in the frame of the central ray.  Where
that ray meets a scanner's detector:

- a flat panel at distance D: column position x = D tan gamma, row height
  h = v (the panel's rows already are the library's);
- a cylinder of radius D about the source (a clinical CT detector): arc
  length x = D gamma (the library's columns), but row height
  h = v cos gamma: a row of the cylinder is a constant height, which seen
  along a ray at fan angle gamma stands at v = h / cos gamma;
- the library's own detector: x = D gamma, h = v.

The weights need no change for the detector: a flat-panel FDK's are the
library's own.  Its cosine weight D / sqrt(D^2 + u^2 + v^2) at u = D tan
gamma, v = D kappa is :mod:`.filtering`'s 1 / sqrt(1 + tan^2 gamma +
kappa^2); its ramp along u, with du = D dgamma / cos^2 gamma and the
ramp's h(a x) = h(x) / a^2, is cos^2 gamma / D times the equal-angle ramp
(kernel h(sin gamma)); its backprojection weight 1 / U^2 (U a voxel's depth
along the central ray) is the library's 1 / L^2 (L its distance from the
source, L^2 = U^2 (1 + kappa^2 cos^2 gamma) / cos^2 gamma) times
:mod:`.filtering`'s 1 + kappa^2 cos^2 gamma over cos^2 gamma, which the
ramp's cos^2 gamma cancels.  Only the sampling differs.

Sampling chosen for the library: the row pitch is the pixel height, and
the column pitch the angle of a curved detector's pixel, or 4/5 of a flat
panel's central pixel's (its outermost pixel's if that is finer still), so
that the library's detector is nowhere coarser than the scanner's.  A
cylinder's columns all subtend one angle: they fall on the library's
columns exactly, and only its rows are interpolated; the library's rows
reach h_max / cos gamma_max so that the edge columns keep every row (their
rows are sampled finer than the detector's, so nothing is lost).  A flat
panel's rows fall on the library's rows exactly, and only its columns are
interpolated, with one library column on the pixel nearest the central
ray.  Its pixels subtend less angle towards the edges of the fan (by
cos^2 gamma: 13 % at +-0.37 rad), and the library interpolates the filtered
samples bilinearly once more: on columns a quarter finer than the panel's
central ones that second interpolation blurs less than the panel's own
would in a flat-panel FDK, which makes up for the first (25 % more columns
than the central pixel's pitch; measured, the finest pixel's pitch alone
left the flat panels up to 0.0004 below a native flat-panel FDK, and half
the pitch lowered short scans of fine pixels).

Interpolation is one axis at a time, by a Lanczos kernel of three lobes
(six taps).  Two interpolations stand between a scanner's samples and a
voxel here, this one and the library's bilinear one, where a flat-panel
FDK has only the second; linear interpolation's response (averaged over
positions) is 0.81 at half the Nyquist frequency and 0.57 at 4/5 of it, a
blur the ramp filter then works on.  With it, and the library's columns
one central pitch apart from the panel's edge, RTK's Shepp-Logan from flat
panels of coarse pixels reconstructed 0.0065-0.0078 below a native
flat-panel FDK; with these choices it reconstructs within -0.0001..+0.0006
of it (bench/README.md's table).  Samples beyond the detector are 0.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

KINDS = ("flat", "cylindrical", "equal-angle")
COLUMN_DIRECTIONS = ("left-to-right", "right-to-left")
ROW_DIRECTIONS = ("up", "down")
# How a file's rows count when the scan does not say.  An image file (a
# TIFF page, an HDF5 image) stores its top row first, as viewers show it:
# its rows count down.  An array's rows are the library's and numpy's
# second index, with no picture to be upright in: they count up, as the
# library's rows do.
IMAGE_ROWS = "down"
ARRAY_ROWS = "up"

# The kernel that moves a detector's samples onto the library's (see above).
DETECTOR_KERNEL = "lanczos3"
# Counts below this fraction of a pitch are rounding, not a further sample.
_SLACK = 1e-9


@dataclass(frozen=True)
class Detector:
    """A detector of ``shape = (columns, rows)`` pixels of ``pitch = (width,
    height)`` (for a curved detector the width is the arc length at
    ``distance``), whose central ray meets it ``offset`` pixels from its
    centre, counting in its own column and row directions."""

    kind: str
    distance: float
    shape: tuple[int, int]
    pitch: tuple[float, float]
    offset: tuple[float, float]
    column_direction: str
    row_direction: str

    @property
    def column_sign(self) -> int:
        """+1 where columns count as the library's (right to left)."""
        return 1 if self.column_direction == "right-to-left" else -1

    @property
    def row_sign(self) -> int:
        return 1 if self.row_direction == "up" else -1

    # A flat panel's library columns per central pixel (see above).
    FLAT_OVERSAMPLING = 1.25

    @property
    def column_angle(self) -> float:
        """The library's column pitch: a curved detector's pitch over its
        distance; for a flat panel the central pixel's angle over
        ``FLAT_OVERSAMPLING``, or the outermost pixel's (on the side
        furthest from the central ray) where that is finer."""
        central = self.pitch[0] / self.distance
        if self.kind != "flat" or self.shape[0] < 2:
            return central
        ends = self.fan_angle([0, 1, self.shape[0] - 2, self.shape[0] - 1])
        return float(min(central / self.FLAT_OVERSAMPLING, abs(ends[1] - ends[0]), abs(ends[3] - ends[2])))

    def _along(self, index, axis: int) -> np.ndarray:
        """Position of pixel ``index`` along ``axis`` from the central ray,
        in the library's direction (right to left, or up)."""
        sign = self.column_sign if axis == 0 else self.row_sign
        centre = (self.shape[axis] - 1) / 2 + self.offset[axis]
        return sign * (np.asarray(index, dtype=np.float64) - centre) * self.pitch[axis]

    def _index(self, along, axis: int) -> np.ndarray:
        sign = self.column_sign if axis == 0 else self.row_sign
        centre = (self.shape[axis] - 1) / 2 + self.offset[axis]
        return sign * np.asarray(along, dtype=np.float64) / self.pitch[axis] + centre

    def fan_angle(self, column) -> np.ndarray:
        """Fan angle [radians] of (fractional) column positions."""
        x = self._along(column, 0)
        return np.arctan(x / self.distance) if self.kind == "flat" else x / self.distance

    def column_at(self, gamma) -> np.ndarray:
        """Column position of fan angles ``gamma``."""
        gamma = np.asarray(gamma, dtype=np.float64)
        x = self.distance * (np.tan(gamma) if self.kind == "flat" else gamma)
        return self._index(x, 0)

    def row_at(self, gamma, v) -> np.ndarray:
        """Row position of the library's sample at fan angle ``gamma`` and
        height ``v`` (at the distance, along the central ray)."""
        h = np.asarray(v, dtype=np.float64)
        if self.kind == "cylindrical":
            h = h * np.cos(gamma)
        return self._index(h, 1)

    def column_anchor(self) -> float:
        """The fan angle on which one of the library's columns falls: a
        flat panel's pixel nearest the central ray, where the panel's
        angular pitch is the library's, so that the columns about it take
        the panel's own samples rather than blends of two; the first
        pixel of a curved detector, whose columns all fall on the
        library's."""
        if self.kind != "flat":
            return self.fan_range()[0]
        centre = (self.shape[0] - 1) / 2 + self.offset[0]
        return float(self.fan_angle(min(max(round(centre), 0), self.shape[0] - 1)))

    def fan_range(self) -> tuple[float, float]:
        """Fan angles of the outermost pixel centres, lowest first."""
        ends = self.fan_angle([0, self.shape[0] - 1])
        return float(ends.min()), float(ends.max())

    def height_range(self) -> tuple[float, float]:
        """Heights of the outermost row centres, lowest first."""
        ends = self._along([0, self.shape[1] - 1], 1)
        return float(ends.min()), float(ends.max())

    def library_rows_range(self, gamma) -> tuple[np.ndarray, np.ndarray]:
        """The library's heights v between which the detector's rows are
        sampled at fan angles ``gamma``."""
        low, high = self.height_range()
        stretch = 1.0 / np.cos(gamma) if self.kind == "cylindrical" else np.ones_like(gamma)
        return low * stretch, high * stretch

    def library_sampling(self, symmetric: bool = False) -> dict[str, float | int]:
        """Columns and rows of the library's detector (record fields): the
        pitches of the central pixel, aligned with the detector's own
        samples where they are already the library's, covering every
        pixel (and, when ``symmetric``, as many fan angles on either side
        of the central ray, for weights that fill in the missing side)."""
        gamma_low, gamma_high = self.fan_range()
        columns = _aligned_axis(self.column_angle, self.column_anchor(), gamma_low, gamma_high,
                                *((-max(-gamma_low, gamma_high), max(-gamma_low, gamma_high))
                                  if symmetric else (gamma_low, gamma_high)))
        h_low, h_high = self.height_range()
        v_low, v_high = h_low, h_high
        if self.kind == "cylindrical":
            widest = _axis_positions(*columns)
            stretch = 1.0 / math.cos(float(np.abs(widest).max()))
            v_low, v_high = min(h_low, h_low * stretch), max(h_high, h_high * stretch)
        rows = _aligned_axis(self.pitch[1], h_low, h_low, h_high, v_low, v_high)
        (u_pitch, u_count, u_offset), (v_pitch, v_count, v_offset) = columns, rows
        return dict(det_span_u=u_pitch * u_count, n_u=u_count, det_offset_u=u_offset,
                    det_span_v=v_pitch * v_count, n_v=v_count, det_offset_v=v_offset)


def _aligned_axis(pitch: float, anchor: float, data_low: float, data_high: float,
                  low: float, high: float) -> tuple[float, int, float]:
    """(pitch, count, offset) of a library axis of samples ``pitch`` apart,
    one of them at ``anchor``, from ``low`` to ``high``: within the data's
    span ``[data_low, data_high]``, and just beyond ``low`` or ``high``
    where they lie beyond the data (to reach it)."""
    below = math.floor((anchor - low) / pitch + _SLACK)
    if low < data_low and anchor - below * pitch > low + _SLACK * pitch:
        below += 1
    above = math.floor((high - anchor) / pitch + _SLACK)
    if high > data_high and anchor + above * pitch < high - _SLACK * pitch:
        above += 1
    first, count = anchor - below * pitch, below + above + 1
    centre = -first / pitch
    return pitch, count, centre - (count - 1) / 2


def _axis_positions(pitch: float, count: int, offset: float) -> np.ndarray:
    return (np.arange(count) - (offset + (count - 1) / 2)) * pitch


@dataclass(frozen=True)
class Interpolation:
    """Interpolation at fractional positions among the samples along one
    axis, as a few taps per position: samples ``first .. first + taps - 1``
    with their weights (the native preparation computes the sums).  Taps
    beyond the samples take the edge sample (their weights are added to
    its), positions beyond the samples' span have weights 0, and positions
    within ``SNAP`` of a sample take that sample alone.

    Kernels: ``linear`` (2 taps) and ``lanczos3``, sinc(x) sinc(x / 3)
    over |x| < 3 (6 taps, normalised to sum to 1 at every position), whose
    response is 0.99 at 3/5 of the Nyquist frequency and 0.82 at 4/5 of it
    (linear: 0.74 and 0.57).  Each position's taps start at the first
    sample it weighs, so that positions on the samples take one tap."""

    first: np.ndarray     # [...], int32
    weights: np.ndarray   # [..., taps], float32
    identity: bool   # the positions are the samples themselves
    size: int

    # A shift of a ten-thousandth of a sample is rounding, not data: the
    # library's pitches are single precision (a relative error up to
    # 6e-8), which moves a detector's rows 1.1e-5 of a pixel at the edges
    # of 1536 rows and 9e-5 at those of 3072.
    SNAP = 1e-4
    KERNELS = ("linear", "lanczos3")
    # Memory that making the taps takes per position at its peak (the
    # kernel's distances and weights in double, before they are folded into
    # taps among the samples and stored: 28 bytes), measured for lanczos3.
    PEAK_BYTES = 336

    @classmethod
    def at(cls, positions: np.ndarray, size: int, kernel: str | None = None) -> "Interpolation":
        """Interpolation at ``positions`` among ``size`` samples, by
        ``kernel`` (the detector's, :data:`DETECTOR_KERNEL`, by default)."""
        kernel = kernel or DETECTOR_KERNEL
        positions = np.asarray(positions, dtype=np.float64)
        nearest = np.rint(positions)
        positions = np.where(np.abs(positions - nearest) < cls.SNAP, nearest, positions)
        # After the snap: an edge sample a rounding away is on the detector.
        inside = (positions >= -_SLACK) & (positions <= size - 1 + _SLACK)
        clamped = np.clip(positions, 0, max(size - 1, 0))
        lower = np.minimum(np.floor(clamped).astype(np.intp), max(size - 2, 0))
        fraction = clamped - lower
        if kernel == "linear":
            weights = np.stack([1 - fraction, fraction], axis=-1)
            first = lower
        elif kernel in _KERNELS:
            radius, function = _KERNELS[kernel]
            distances = fraction[..., None] + (radius - 1) - np.arange(2 * radius)
            # On a sample, that sample alone (sin(pi k) is not exactly 0).
            weights = np.where(fraction[..., None] % 1 == 0, distances == 0, function(distances))
            weights = weights / weights.sum(axis=-1, keepdims=True)
            first = lower - (radius - 1)
        else:
            raise ValueError(f"kernel = {kernel!r} must be one of {', '.join(cls.KERNELS)}")
        identity = positions.shape[-1] == size and bool(np.all(positions == np.arange(size)))
        first, weights = _within_samples(first, np.where(inside[..., None], weights, 0.0), size)
        return cls(first.astype(np.int32), weights.astype(np.float32), identity, size)

    @property
    def taps(self) -> int:
        return self.weights.shape[-1]

    @property
    def between_samples(self) -> bool:
        """Whether any position falls between two samples."""
        return bool(np.any(np.count_nonzero(self.weights, axis=-1) > 1))

    def needs(self, start: int, stop: int) -> tuple[int, int]:
        """The samples ``[first, end)`` that positions ``[start, stop)``
        (along the last axis) interpolate between."""
        if self.identity:
            return start, stop
        first = self.first[..., start:stop]
        return int(first.min()), int(first.max()) + self.taps

    def part(self, start: int, stop: int, first: int) -> "Interpolation":
        """The interpolation at positions ``[start, stop)`` (along the last
        axis) among the samples from ``first`` on (those it needs)."""
        part = (..., slice(start, stop))
        _, end = self.needs(start, stop)
        return Interpolation(self.first[part] - np.int32(first), self.weights[part + (slice(None),)],
                             self.identity, end - first)


def _within_samples(first: np.ndarray, weights: np.ndarray, size: int) -> tuple[np.ndarray, np.ndarray]:
    """Taps ``first + k`` with ``weights[..., k]`` as the fewest taps that
    all lie among ``size`` samples: a tap beyond an edge is the edge sample
    (its weight is added to that sample's), and each position's taps start
    at the first sample it weighs (a position on a sample takes one tap)."""
    index = np.clip(first[..., None] + np.arange(weights.shape[-1]), 0, size - 1)
    weighed = weights != 0
    low = np.where(weighed, index, size).min(axis=-1)
    high = np.where(weighed, index, -1).max(axis=-1)
    taps = max(int((high - low).max(initial=0)) + 1, 1)
    # A position beyond the samples weighs none: its taps start where the
    # kernel's would, so that the samples a range of positions needs stay
    # those about it.
    start = np.clip(np.where(weighed.any(axis=-1), low, first), 0, size - taps)
    folded = np.zeros(weights.shape[:-1] + (taps,))
    for k in range(weights.shape[-1]):
        slot = index[..., k] - start
        for j in range(taps):
            folded[..., j] += np.where(slot == j, weights[..., k], 0.0)
    return start, folded


def _lanczos(radius: int) -> Callable[[np.ndarray], np.ndarray]:
    """The Lanczos kernel of ``radius`` lobes, sinc(x) sinc(x / radius)."""
    def kernel(distance: np.ndarray) -> np.ndarray:
        return np.sinc(distance) * np.sinc(distance / radius)
    return kernel


# name: (radius in samples, kernel of the distance)
_KERNELS: dict[str, tuple[int, Callable[[np.ndarray], np.ndarray]]] = {"lanczos3": (3, _lanczos(3))}
