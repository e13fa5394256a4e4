"""Where a volume's voxels stand in the world, as volume files record it."""
from __future__ import annotations

from dataclasses import dataclass, field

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
