"""The phantom's projections follow the rays on which the library samples,
and its line integrals and voxels are exact."""
import dataclasses
import math

import numpy as np
import pytest

import fdk_angle
from fdk_angle import phantom
from fdk_angle.phantom import Ellipsoid


def kernel_position(geometry, point, theta):
    """Column and row position of a point in the view at theta, written
    out from the library's kernel: the fan angle from the source, the height
    scaled to src_det_dist over the depth along the central ray."""
    x, y, z = point
    c, s = math.cos(theta), math.sin(theta)
    dx, dy = x - geometry.src_radius * c, y - geometry.src_radius * s
    depth = abs(s * y + x * c - geometry.src_radius)
    gamma = math.atan((s * dx - c * dy) / depth)
    u = gamma / geometry.pitch_u + geometry.centre_u
    v = geometry.src_det_dist * z / depth / geometry.pitch_v + geometry.centre_v
    return u, v


@pytest.fixture
def offset_scan():
    return fdk_angle.Geometry(
        src_radius=4.0, det_span_u=0.6, angle_offset=3.3, angle_step=-7, det_span_v=4.0, n_u=241, n_v=161,
        det_offset_u=1.7, det_offset_v=-2.2, n_views=12, src_det_dist=7.0, fov_radius=1.0,
        grid_size=8, pitch_z=0.25, nx=8, ny=8, nz=8)


@pytest.mark.parametrize("point", [(0.3, -0.2, 0.4), (-0.5, 0.1, -0.6), (0.0, 0.6, 0.0)])
def test_a_small_ball_projects_where_the_kernel_looks(offset_scan, point):
    ball = [Ellipsoid(point, (0.06, 0.06, 0.06), 0.0, 1.0)]
    proj = phantom.project(ball, offset_scan)
    columns, rows = np.meshgrid(np.arange(offset_scan.n_u), np.arange(offset_scan.n_v), indexing="ij")
    for view, theta in enumerate(offset_scan.view_angles()):
        image = proj[:, :, view].astype(np.float64)
        assert image.sum() > 0
        centroid = (np.sum(image * columns) / image.sum(), np.sum(image * rows) / image.sum())
        # Perspective moves the centroid of a ball 12 columns wide a little
        # off its centre's projection; any offset or sign error moves it by
        # whole columns.
        np.testing.assert_allclose(centroid, kernel_position(offset_scan, point, theta), atol=0.15)


def test_ball_at_the_centre_has_closed_form_chords(offset_scan):
    radius = 0.8
    proj = phantom.project([Ellipsoid((0.0, 0.0, 0.0), (radius,) * 3, 0.3, 1.0)], offset_scan)
    # A ray leaving the source at angle psi to the central ray passes the
    # axis at src_radius sin psi.
    tan_gamma = np.tan(offset_scan.fan_angles())[:, None]
    kappa = offset_scan.row_slopes()[None, :]
    sin_psi_sq = 1.0 - 1.0 / (1.0 + tan_gamma ** 2 + kappa ** 2)
    chord = 2.0 * np.sqrt(np.maximum(radius ** 2 - offset_scan.src_radius ** 2 * sin_psi_sq, 0.0))
    for view in range(offset_scan.n_views):
        # Grazing rays amplify the rounding of the source position.
        np.testing.assert_allclose(proj[:, :, view], chord, atol=1e-4)


def test_infinite_cylinder_rows_differ_only_by_their_slope(offset_scan):
    cylinder = [Ellipsoid((0.1, -0.2, 0.0), (0.5, 0.3, math.inf), 0.4, 2.0)]
    proj = phantom.project(cylinder, offset_scan).astype(np.float64)
    # Each row crosses the same cross-section, lengthened by the ray's slope.
    tan_gamma_sq = np.tan(offset_scan.fan_angles())[:, None, None] ** 2
    kappa_sq = offset_scan.row_slopes()[None, :, None] ** 2
    flat = proj * np.sqrt((1.0 + tan_gamma_sq) / (1.0 + tan_gamma_sq + kappa_sq))
    np.testing.assert_allclose(flat, np.broadcast_to(flat[:, :1, :], flat.shape), rtol=1e-5, atol=1e-6)
    assert flat.max() > 0.5


def test_voxels_turn_from_x_toward_y_and_fill_partially(offset_scan):
    grid = dataclasses.replace(offset_scan, grid_size=40, nx=40, ny=40, nz=3, pitch_z=0.05)
    # Long along its own x axis, turned by 45 degrees: along x = y.
    needle = [Ellipsoid((0.0, 0.0, 0.0), (0.8, 0.1, 0.1), math.pi / 4, 1.0)]
    sharp = phantom.voxelise(needle, grid)
    x, y, _ = grid.axes()
    assert sharp[np.argmin(abs(x - 0.5)), np.argmin(abs(y - 0.5)), 1] == 1.0
    assert sharp[np.argmin(abs(x - 0.5)), np.argmin(abs(y + 0.5)), 1] == 0.0

    ball = [Ellipsoid((0.03, -0.02, 0.0), (0.5, 0.5, 0.5), 0.0, 1.0)]
    tall = dataclasses.replace(grid, nz=40, pitch_z=grid.pitch_xy)
    filled = phantom.voxelise(ball, tall, oversample=4)
    assert np.any((filled > 0) & (filled < 1))
    volume = filled.sum() * grid.pitch_xy ** 2 * tall.pitch_z
    assert volume == pytest.approx(4 / 3 * math.pi * 0.5 ** 3, rel=0.01)
