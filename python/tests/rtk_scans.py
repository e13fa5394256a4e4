"""Scans in RTK's conventions, written here from RTK's documentation alone:
exact line integrals of ellipsoids in RTK's frame on RTK's detector (flat or
cylindrical), the geometry XML and MetaImage stacks RTK reads and writes,
and voxelised truth on an RTK grid.  Nothing here goes through the
package's mapping of RTK's frame, so that a wrong mapping cannot cancel
out."""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from fdk_angle import phantom, rtk
from fdk_angle.formats import Grid, metaimage


@dataclass(frozen=True)
class RtkEllipsoid:
    """RTK's ellipsoid: semi-axes (x, y, z) about ``centre``, turned by
    ``angle`` degrees about y (RTK's QuadricShape::SetEllipsoid)."""

    centre: tuple[float, float, float]
    axes: tuple[float, float, float]
    angle: float
    density: float

    def _to_unit_sphere(self) -> np.ndarray:
        c, s = math.cos(math.radians(self.angle)), math.sin(math.radians(self.angle))
        return np.diag([1.0 / a for a in self.axes]) @ np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


# RTK's Shepp-Logan phantom (rtk::SheppLoganPhantom), semi-axes, centre,
# angle about y, density; scaled by --phantomscale.
_RTK_SHEPP_LOGAN = (
    ((0.69, 0.90, 0.92), (0.0, 0.0, 0.0), 0.0, 2.0),
    ((0.6624, 0.880, 0.874), (0.0, 0.0, 0.0), 0.0, -0.98),
    ((0.41, 0.21, 0.16), (-0.22, -0.25, 0.0), 108.0, -0.02),
    ((0.31, 0.22, 0.11), (0.22, -0.25, 0.0), 72.0, -0.02),
    ((0.21, 0.50, 0.25), (0.0, -0.25, 0.35), 0.0, 0.02),
    ((0.046, 0.046, 0.046), (0.0, -0.25, 0.10), 0.0, 0.02),
    ((0.046, 0.02, 0.023), (-0.08, -0.25, -0.65), 0.0, 0.01),
    ((0.046, 0.02, 0.023), (0.06, -0.25, -0.65), 90.0, 0.01),
    ((0.056, 0.1, 0.04), (0.06, 0.625, -0.105), 90.0, 0.02),
    ((0.056, 0.1, 0.056), (0.0, 0.625, 0.1), 0.0, -0.02),
)


def rtk_shepp_logan(scale: float) -> list[RtkEllipsoid]:
    return [RtkEllipsoid(tuple(scale * c for c in centre), tuple(scale * a for a in axes), angle, density)
            for axes, centre, angle, density in _RTK_SHEPP_LOGAN]


@dataclass(frozen=True)
class RtkScan:
    """One circular RTK geometry (every projection alike but its gantry
    angle) and its detector image."""

    angles: tuple[float, ...]
    sid: float
    sdd: float
    shape: tuple[int, int]            # (columns, rows)
    spacing: tuple[float, float]
    origin: tuple[float, float]       # (u, v) of pixel (0, 0)
    offset: tuple[float, float] = (0.0, 0.0)   # ProjectionOffsetX, Y
    radius: float = 0.0               # RadiusCylindricalDetector

    def parameters(self, angle: float) -> dict[str, float]:
        return dict(rtk.PARAMETERS, SourceToIsocenterDistance=self.sid, SourceToDetectorDistance=self.sdd,
                    GantryAngle=angle, ProjectionOffsetX=self.offset[0], ProjectionOffsetY=self.offset[1])

    def rays(self, angle: float) -> tuple[np.ndarray, np.ndarray]:
        """Source and directions [column, row, 3] to every pixel centre, in
        RTK's fixed frame: positions in the frame turned by the gantry
        angle, brought back by the transpose of RTK's rotation matrix."""
        g = math.radians(angle)
        c, s = math.cos(g), math.sin(g)
        turned_back = np.array([[c, 0.0, -s], [0.0, 1.0, 0.0], [s, 0.0, c]]).T
        u = self.origin[0] + np.arange(self.shape[0]) * self.spacing[0] + self.offset[0]
        v = self.origin[1] + np.arange(self.shape[1]) * self.spacing[1] + self.offset[1]
        x, depth = u, np.full_like(u, self.sid - self.sdd)
        if self.radius:
            x = self.radius * np.sin(u / self.radius)
            depth = depth + self.radius * (1.0 - np.cos(u / self.radius))
        pixels = np.stack(np.broadcast_arrays(x[:, None], v[None, :], depth[:, None]), axis=-1)
        source = np.array([0.0, 0.0, self.sid])
        return turned_back @ source, (pixels - source) @ turned_back.T

    def project(self, ellipsoids) -> np.ndarray:
        """Line integrals as RTK stores them: ``[view][row][column]``."""
        stack = np.zeros((len(self.angles), self.shape[1], self.shape[0]), dtype=np.float32)
        for view, angle in enumerate(self.angles):
            source, directions = self.rays(angle)
            stack[view] = phantom.line_integrals(ellipsoids, source, directions).T
        return stack

    def write(self, folder: Path, stack: np.ndarray, name: str = "scan") -> tuple[Path, Path]:
        """The geometry XML and the projections (.mha) as RTK writes them."""
        xml = folder / f"{name}.xml"
        lines = ['<?xml version="1.0"?>', "<!DOCTYPE RTKGEOMETRY>", '<RTKThreeDCircularGeometry version="3">',
                 f"  <SourceToIsocenterDistance>{self.sid!r}</SourceToIsocenterDistance>",
                 f"  <SourceToDetectorDistance>{self.sdd!r}</SourceToDetectorDistance>"]
        if self.offset != (0.0, 0.0):
            lines += [f"  <ProjectionOffsetX>{self.offset[0]!r}</ProjectionOffsetX>",
                      f"  <ProjectionOffsetY>{self.offset[1]!r}</ProjectionOffsetY>"]
        if self.radius:
            lines.append(f"  <RadiusCylindricalDetector>{self.radius!r}</RadiusCylindricalDetector>")
        for angle in self.angles:
            matrix = rtk.projection_matrix(self.parameters(angle))
            rows = "\n".join("      " + " ".join(f"{value!r}" for value in row) for row in matrix)
            lines += ["  <Projection>", f"    <GantryAngle>{angle!r}</GantryAngle>",
                      f"    <Matrix>\n{rows}\n    </Matrix>", "  </Projection>"]
        xml.write_text("\n".join(lines + ["</RTKThreeDCircularGeometry>"]) + "\n")
        mha = folder / f"{name}.mha"
        metaimage.write_single(mha, stack.transpose(2, 1, 0),
                               Grid((*self.spacing, 1.0), (*self.origin, 0.0)))
        return xml, mha


def voxelise(ellipsoids, dimension, spacing, origin, oversample: int = 2) -> np.ndarray:
    """The phantom on an RTK grid, ``vol[x, y, z]``: each voxel the mean of
    ``oversample``^3 points spread over it."""
    spread = (np.arange(oversample) + 0.5) / oversample - 0.5
    axes = [o + np.arange(n) * s for n, s, o in zip(dimension, spacing, origin)]
    volume = np.zeros(tuple(dimension))
    for offsets in np.stack(np.meshgrid(spread, spread, spread, indexing="ij"), -1).reshape(-1, 3):
        points = np.stack(np.meshgrid(*[a + d * s for a, d, s in zip(axes, offsets, spacing)], indexing="ij"), -1)
        for e in ellipsoids:
            local = (points - np.asarray(e.centre)) @ e._to_unit_sphere().T
            volume += e.density * (np.einsum("...i,...i", local, local) <= 1.0)
    return (volume / oversample ** 3).astype(np.float32)
