"""Where a volume's voxels stand in the world, as volume files record it."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from ..geometry import Geometry

# The length unit a file that records none is taken in: ITK, VTK and 3-D
# Slicer take MetaImage in millimetres, and so do RTK's scans.
DEFAULT_UNIT = "mm"


@dataclass(frozen=True)
class Grid:
    """Voxel pitch along x, y and z, and the world position of voxel
    (0, 0, 0), in the scan's length unit ``unit`` (written where the
    format records one: TIFF, NIfTI).  ``unit_recorded``: a grid read from
    a file that states its unit, which nobody may restate; else the unit
    is :data:`DEFAULT_UNIT` unless the user says otherwise."""

    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]
    unit: str = DEFAULT_UNIT
    unit_recorded: bool = field(default=False, compare=False)

    @classmethod
    def of(cls, geometry: Geometry, unit: str = DEFAULT_UNIT) -> "Grid":
        return cls(geometry.spacing, geometry.origin, unit)

    def axes(self, shape: tuple[int, int, int]) -> list[np.ndarray]:
        """The world coordinates of the voxel centres along x, y and z."""
        return [o + s * np.arange(n) for o, s, n in zip(self.origin, self.spacing, shape)]


@dataclass(frozen=True)
class Frame:
    """The axes a volume is written along, as the library's: axis i of
    the volume runs along the library's axis ``axes[i]`` (the library's
    x, y and z, z the rotation axis).  ``name`` says whose frame it is."""

    name: str
    axes: tuple[int, int, int] = (0, 1, 2)

    def from_library(self, values: Sequence) -> tuple:
        """Values along the library's x, y, z (a shape, a pitch) in this
        frame's order."""
        return tuple(values[axis] for axis in self.axes)

    def to_library(self, values: Sequence) -> tuple:
        """Values along this frame's axes in the library's x, y, z order."""
        return tuple(values[self.axes.index(axis)] for axis in range(3))

    def volume(self, library_volume: Any) -> Any:
        """The library's ``vol[x, y, z]`` along this frame's axes (a numpy
        array's view, no copy)."""
        return library_volume.transpose(self.axes)


# The frame of the library's record and of a Scan: z is the rotation axis.
LIBRARY_FRAME = Frame("library")
