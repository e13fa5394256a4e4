import os
import sys
from pathlib import Path

import numpy as np
import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
REPO_ROOT = PACKAGE_ROOT.parent
sys.path.insert(0, str(PACKAGE_ROOT))

import fdk_angle  # noqa: E402
from fdk_angle.native import library as _native  # noqa: E402


@pytest.fixture(scope="session")
def library_path() -> str:
    """The shared object the suite tests: the first file the package would
    load, in a checkout the one FDK_ANGLE_LIBRARY names (as CTest sets it)."""
    for candidate in _native.library_candidates():
        if os.path.isfile(candidate):
            _native.load_library(candidate)
            return os.path.abspath(candidate)
    pytest.fail("no libinterface_fdk_angle.so: build the library or set FDK_ANGLE_LIBRARY")


@pytest.fixture
def small_geometry() -> fdk_angle.Geometry:
    """A small scan with nothing centred exactly: offsets, shifts and a
    grid larger than the volume."""
    return fdk_angle.Geometry(
        src_radius=5.0, det_span_u=0.5, angle_offset=0.3, angle_step=1, det_span_v=4.0,
        n_u=13, n_v=9, det_offset_u=0.4, det_offset_v=-0.7, vol_shift_x=0.05, vol_shift_y=-0.02,
        vol_shift_z=0.03, vol_offset_x=0.01, vol_offset_y=0.02, vol_offset_z=-0.04, n_views=17,
        src_det_dist=9.0, fov_radius=1.0, grid_size=10, pitch_z=0.15, nx=7, ny=6, nz=5)


@pytest.fixture
def random_proj(small_geometry) -> np.ndarray:
    return np.random.default_rng(7).uniform(-1, 1, small_geometry.proj_shape).astype(np.float32)
