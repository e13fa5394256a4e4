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

Sampling chosen for the library (so that the centre keeps its resolution):
the column pitch is the angle of the central pixel (pixel width / D), and
the row pitch is the pixel height.  A cylinder's columns then fall on the
library's columns exactly; only its rows are interpolated, and the library's
rows reach h_max / cos gamma_max so that the edge columns keep every row
(their rows are sampled finer than the detector's, so nothing is lost).  A
flat panel's rows fall on the library's rows exactly; only its columns are
interpolated, and towards the edges of the fan the panel's pixels subtend
less angle (by cos^2 gamma) than the library's columns: there the library
keeps one sample per 1 / cos^2 gamma panel pixels (13 % coarser at a fan
of +-0.37 rad, 3 % at +-10 degrees).  Interpolation is linear, one axis at a
time (bilinear overall); samples beyond the detector are 0.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

KINDS = ("flat", "cylindrical", "equal-angle")
COLUMN_DIRECTIONS = ("left-to-right", "right-to-left")
ROW_DIRECTIONS = ("up", "down")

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

    @property
    def column_angle(self) -> float:
        """Fan angle of the central pixel, the library's column pitch."""
        return self.pitch[0] / self.distance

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
        columns = _aligned_axis(self.column_angle, gamma_low, gamma_high,
                                *((-max(-gamma_low, gamma_high), max(-gamma_low, gamma_high))
                                  if symmetric else (gamma_low, gamma_high)))
        h_low, h_high = self.height_range()
        v_low, v_high = h_low, h_high
        if self.kind == "cylindrical":
            widest = _axis_positions(*columns)
            stretch = 1.0 / math.cos(float(np.abs(widest).max()))
            v_low, v_high = min(h_low, h_low * stretch), max(h_high, h_high * stretch)
        rows = _aligned_axis(self.pitch[1], h_low, h_high, v_low, v_high)
        (u_pitch, u_count, u_offset), (v_pitch, v_count, v_offset) = columns, rows
        return dict(det_span_u=u_pitch * u_count, n_u=u_count, det_offset_u=u_offset,
                    det_span_v=v_pitch * v_count, n_v=v_count, det_offset_v=v_offset)


def _aligned_axis(pitch: float, data_low: float, data_high: float,
                  low: float, high: float) -> tuple[float, int, float]:
    """(pitch, count, offset) of a library axis of samples ``pitch`` apart,
    one of them at ``data_low``, from the first at or below ``low`` to the
    last at or below ``high`` (or just above it, to reach beyond the data)."""
    first = data_low - math.ceil((data_low - low) / pitch - _SLACK) * pitch
    count = math.floor((max(data_high, high) - first) / pitch + _SLACK) + 1
    if high > data_high and first + (count - 1) * pitch < high - _SLACK * pitch:
        count += 1
    centre = -first / pitch
    return pitch, count, centre - (count - 1) / 2


def _axis_positions(pitch: float, count: int, offset: float) -> np.ndarray:
    return (np.arange(count) - (offset + (count - 1) / 2)) * pitch


@dataclass(frozen=True)
class Interpolation:
    """Linear interpolation at fractional positions among the samples along
    one axis: the lower and upper neighbours, the weight of the upper one
    (positions within ``SNAP`` of a sample take that sample alone), and
    whether each position falls among the samples at all."""

    lower: np.ndarray
    upper: np.ndarray
    weight: np.ndarray
    inside: np.ndarray
    identity: bool   # the positions are the samples themselves

    # A shift of a hundred-thousandth of a sample is rounding, not data.
    SNAP = 1e-5

    @classmethod
    def at(cls, positions: np.ndarray, size: int) -> "Interpolation":
        """Interpolation at ``positions`` among ``size`` samples."""
        positions = np.asarray(positions, dtype=np.float64)
        inside = (positions >= -_SLACK) & (positions <= size - 1 + _SLACK)
        nearest = np.rint(positions)
        positions = np.where(np.abs(positions - nearest) < cls.SNAP, nearest, positions)
        clamped = np.clip(positions, 0, max(size - 1, 0))
        lower = np.minimum(np.floor(clamped).astype(np.intp), max(size - 2, 0))
        upper = np.minimum(lower + 1, max(size - 1, 0))
        weight = (clamped - lower).astype(np.float32)
        identity = positions.shape[-1] == size and bool(np.all(positions == np.arange(size)))
        return cls(lower, upper, weight, inside, identity)

    @property
    def between_samples(self) -> bool:
        """Whether any position falls between two samples."""
        return bool(np.any((self.weight > 0) & (self.weight < 1)))

    def needs(self, start: int, stop: int) -> tuple[int, int]:
        """The samples ``[first, end)`` that positions ``[start, stop)``
        (along the last axis) interpolate between."""
        if self.identity:
            return start, stop
        part = (..., slice(start, stop))
        return int(self.lower[part].min()), int(self.upper[part].max()) + 1

    def part(self, start: int, stop: int, first: int) -> "Interpolation":
        """The interpolation at positions ``[start, stop)`` (along the last
        axis) among the samples from ``first`` on."""
        part = (..., slice(start, stop))
        return Interpolation(self.lower[part] - first, self.upper[part] - first, self.weight[part],
                             self.inside[part], self.identity)

    def __call__(self, data: np.ndarray, axis: int, scratch: Scratch | None = None) -> np.ndarray:
        """``data`` (float32) interpolated along ``axis``: 0, or 1 with
        positions that may differ for each index along axis 0.  The result
        is ``data`` itself where the positions are the samples, else an
        array of its own, taken from ``scratch`` where it can."""
        if self.identity:
            return data
        if axis == 0 and data.ndim == 3 and data.transpose(2, 1, 0).flags.c_contiguous:
            # A stack of images seen in detector order: gathered along the
            # images' rows, where the samples are contiguous.
            images = data.transpose(2, 1, 0)

            def take(index, name):
                out = (scratch or _fresh)(name, images.shape[:2] + index.shape)
                return np.take(images, index, axis=2, out=out, mode="clip").transpose(2, 1, 0)
        elif axis == 0:
            def take(index, name):
                return data[index]
        else:
            def take(index, name):
                return np.take_along_axis(data, index.reshape(index.shape + (1,) * (data.ndim - 2)), axis=1)
        result = take(self.lower, "lower")
        if not self.weight.any():
            return result
        weight = self.weight.reshape(self.weight.shape + (1,) * (data.ndim - self.weight.ndim))
        upper = take(self.upper, "upper")
        # lower (1 - w) + upper w, in place
        result *= 1 - weight
        upper *= weight
        result += upper
        return result


Scratch = Callable[..., np.ndarray]


def _fresh(name: str, shape: tuple[int, ...], dtype=np.float32) -> np.ndarray:
    """A new array: the scratch of a caller that keeps none."""
    return np.empty(shape, dtype=dtype)
