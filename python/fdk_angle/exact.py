"""The library's single-precision arithmetic, mirrored in numpy.

Whatever the Python side must place exactly where the library looks (sample
positions of a simulated scan, slab heights that must equal the whole
volume's, the pitches the filter uses) is computed here, step by step in the
precision the library uses.  Each function names the C++ function of
``src/geometry.cpp`` it mirrors; change both together.
"""
from __future__ import annotations

import numpy as np

# The angular increment is this decimal over n_views, not the double nearest
# to 2 pi (kFullTurn).
FULL_TURN = 6.28318530717958

_f32 = np.float32


def pitch(span: float, count: int) -> float:
    """``span / count`` in single precision (``derive_geometry``: pitch_u,
    pitch_v); infinite for a count of 0, as in the library."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(_f32(span) / _f32(count))


def pitch_xy(fov_radius: float, grid_size: int) -> float:
    """``(fov_radius + fov_radius) / grid_size`` in single precision
    (``derive_geometry``: pitch_xy)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return float((_f32(fov_radius) + _f32(fov_radius)) / _f32(grid_size))


def axis_centre(size: int) -> float:
    """``(size - 1) * 0.5`` in double, rounded once (``axis_centre``)."""
    return float(_f32((size - 1) * 0.5))


def detector_centre(offset: float, size: int) -> float:
    """The single-precision offset plus ``(size - 1) * 0.5`` in double,
    rounded once (``detector_centre``)."""
    return float(_f32(float(_f32(offset)) + (size - 1) * 0.5))


def angle_increment(n_views: int) -> np.float32:
    """``FULL_TURN / n_views`` in double, rounded once (``derive_geometry``:
    angle_increment); 0 for no views."""
    return _f32(FULL_TURN / n_views) if n_views else _f32(0)


def view_angles(n_views: int, angle_step: int, angle_offset: float) -> np.ndarray:
    """Angle of every view, float32 (``view_angle``): the 32-bit product
    ``angle_step * t`` in single, plus the offset, times the increment."""
    index = (np.arange(n_views, dtype=np.int64) * angle_step).astype(np.int32)
    return (index.astype(_f32) + _f32(angle_offset)) * angle_increment(n_views)


def source_positions(angles: np.ndarray, src_radius: float) -> np.ndarray:
    """Source (x, y) of every view, float32 ``[n_views, 2]``
    (``fill_view_tables``): cos and sin in double of the single angle, times
    the radius in double, rounded once."""
    theta = np.asarray(angles, dtype=_f32).astype(np.float64)
    radius = float(_f32(src_radius))
    return np.stack([np.cos(theta) * radius, np.sin(theta) * radius], axis=-1).astype(_f32)


def coordinates(size: int, centre: float, pitch: float, shift: float, offset: float,
                indices: np.ndarray | None = None) -> np.ndarray:
    """Voxel coordinates of indices ``0 .. size - 1`` (or of ``indices``
    among them), float32 (``fill_coord_table``): ``((n - centre) * pitch -
    shift) - offset``, each step rounded to single."""
    index = (np.arange(size) if indices is None else np.asarray(indices)).astype(_f32)
    return ((index - _f32(centre)) * _f32(pitch) - _f32(shift)) - _f32(offset)
