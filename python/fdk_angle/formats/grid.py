"""Where a volume's voxels stand in the world, as volume files record it."""
from __future__ import annotations

from dataclasses import dataclass

from ..geometry import Geometry


@dataclass(frozen=True)
class Grid:
    """Voxel pitch along x, y and z, and the world position of voxel
    (0, 0, 0), in the scan's length unit."""

    spacing: tuple[float, float, float]
    origin: tuple[float, float, float]

    @classmethod
    def of(cls, geometry: Geometry) -> "Grid":
        return cls(geometry.spacing, geometry.origin)
