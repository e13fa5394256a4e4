"""How a file stores voxel values: float32 as computed, or 16-bit whole
numbers with a linear scale that readers apply themselves,

    value = intercept + slope * stored

as NIfTI's ``scl_inter`` and ``scl_slope``, ImageJ's straight-line
calibration (``c0``, ``c1``) and DICOM's ``RescaleIntercept`` and
``RescaleSlope`` define it.  Writing rounds ``(value - intercept) / slope``
to the nearest whole number; values beyond the type's range are clipped to
it, and counted in a warning.
"""
from __future__ import annotations

import math
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

import numpy as np

from ..errors import ArgumentError

DTYPES = ("float32", "uint16")


@dataclass(frozen=True)
class Encoding:
    """The stored type and, for whole numbers, the scale: value =
    ``intercept + slope * stored`` (the slope may be negative)."""

    dtype: str = "float32"
    intercept: float = 0.0
    slope: float = 1.0

    def __post_init__(self) -> None:
        if self.dtype not in DTYPES:
            raise ValueError(f"dtype {self.dtype!r}: voxels are stored as {' or '.join(DTYPES)}")
        if not (math.isfinite(self.intercept) and math.isfinite(self.slope) and self.slope != 0):
            raise ValueError(f"scale {self.intercept},{self.slope}: the intercept and the slope must be finite, "
                             f"the slope not 0")
        # A subnormal slope has lost the bits that place the stored numbers
        # on the values, and spans nothing a volume holds.
        if abs(self.slope) < sys.float_info.min:
            raise ValueError(f"scale {self.intercept},{self.slope}: a slope this small spans no value a volume "
                             f"holds; give the slope at least {sys.float_info.min:.2g} in size")
        if self.dtype == "float32" and (self.intercept, self.slope) != (0.0, 1.0):
            raise ValueError("a scale goes with whole-number storage (uint16): float32 stores the values as "
                             "they are")

    @property
    def scaled(self) -> bool:
        """Whether the stored numbers differ from the values."""
        return self.dtype != "float32"

    @property
    def numpy_dtype(self) -> np.dtype:
        return np.dtype(self.dtype).newbyteorder("<")

    def store(self, values: np.ndarray, path: Path) -> tuple[np.ndarray, int]:
        """``values`` as stored, and how many were clipped to the type's
        range; ``ValueError`` for a NaN, which no whole number stands for."""
        if not self.scaled:
            return np.asarray(values, dtype=self.numpy_dtype), 0
        # A step beyond float64's range is infinite, and clipped and counted
        # as any other beyond the type's.
        with np.errstate(over="ignore"):
            steps = (np.asarray(values, dtype=np.float64) - self.intercept) / self.slope
        if np.isnan(steps).any():
            raise ArgumentError(f"{path}: the volume has NaN voxels, which {self.dtype} cannot hold; "
                                "write float32 (or reconstruct with {outside} zero)", "outside")
        limits = np.iinfo(self.numpy_dtype)
        clipped = int(np.count_nonzero((steps < limits.min - 0.5) | (steps > limits.max + 0.5)))
        return np.clip(np.rint(steps), limits.min, limits.max).astype(self.numpy_dtype), clipped

    def range_text(self) -> str:
        """The values the stored numbers reach, ``[low, high]``."""
        limits = np.iinfo(self.numpy_dtype)
        ends = sorted(self.intercept + self.slope * n for n in (limits.min, limits.max))
        return f"[{ends[0]:.6g}, {ends[1]:.6g}]"


FLOAT32 = Encoding()


def stored_planes(volume: Any, encoding: Encoding, path: Path, depth: int | None = None) -> Iterator[np.ndarray]:
    """The z-planes of ``volume[nx, ny, nz]`` (any array that slices, read
    ``depth`` planes at a time) as stored images ``[y, x]``, x fastest; a
    warning at the end counts the values clipped."""
    nz = volume.shape[2]
    depth = max(depth or nz, 1)
    clipped = 0
    for z0 in range(0, nz, depth):
        block = np.asarray(volume[:, :, z0:z0 + depth])
        for plane in block.transpose(2, 1, 0):
            stored, count = encoding.store(plane, path)
            clipped += count
            yield stored
    if clipped:
        warnings.warn(f"{path}: {clipped} voxels outside {encoding.range_text()}, the range {encoding.dtype} "
                      f"holds with this scale, were clipped to it")
