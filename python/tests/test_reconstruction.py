"""prepare + backproject reconstruct the attenuation of simulated scans."""
import dataclasses
import math

import numpy as np
import pytest

import fdk_angle
from fdk_angle import filtering, phantom
from fdk_angle.demo import covering_scan
from test_native_preparation import weighted_ramp_reference

# Every record field that moves the scan or the grid, each away from zero,
# so that a sign or unit error in any of them misplaces the object.
SHIFTED = dict(angle_offset=37.4, det_offset_u=2.5, det_offset_v=-3.5, vol_shift_x=0.05,
               vol_shift_y=-0.08, vol_shift_z=0.06, vol_offset_x=-0.03, vol_offset_y=0.02,
               vol_offset_z=-0.04)
SCANS = {"centred": {}, "shifted": SHIFTED, "turning back": dict(SHIFTED, angle_step=-1)}


def scan(grid_size, n_views, **fields):
    return covering_scan(grid_size=grid_size, n_views=n_views, fov_radius=1.0,
                                       src_radius=4.0, src_det_dist=8.0, **fields)


@pytest.mark.parametrize("fields", SCANS.values(), ids=SCANS.keys())
def test_head_slice_at_z0_correlates_with_the_phantom(library_path, fields):
    # The slice z = 0 of a 128^3 grid from 360 views.  Every voxel is
    # computed on its own, so a grid one voxel high at z = 0 (and the
    # detector rows it needs) gives that slice at a fraction of the cost.
    geometry = scan(128, 360, nz=1, **fields)
    head = phantom.shepp_logan(0.95)
    volume = fdk_angle.fdk(phantom.project(head, geometry), geometry)
    truth = phantom.voxelise(head, geometry, oversample=4)
    assert np.corrcoef(volume.ravel(), truth.ravel())[0, 1] >= 0.98


def uniform_regions(geometry, cylinders):
    """(mask over x-y, attenuation) for the core of each insert and the
    body away from every insert."""
    x, y, _ = geometry.axes()
    x, y = np.meshgrid(x, y, indexing="ij")

    def inside(cylinder, scale):
        c, s = math.cos(cylinder.angle), math.sin(cylinder.angle)
        dx, dy = x - cylinder.centre[0], y - cylinder.centre[1]
        along, across = (c * dx + s * dy) / cylinder.axes[0], (-s * dx + c * dy) / cylinder.axes[1]
        return along ** 2 + across ** 2 <= scale ** 2

    body, *inserts = cylinders
    background = inside(body, 0.8)
    regions = []
    for insert in inserts:
        background &= ~inside(insert, 1.4)
        regions.append((inside(insert, 0.6), body.density + insert.density))
    return [(background, body.density)] + regions


@pytest.mark.parametrize("fields", SCANS.values(), ids=SCANS.keys())
def test_long_cylinders_are_exact_at_every_height(library_path, fields):
    # FDK is exact for an object that does not change along z: every slice
    # is the same fan-beam reconstruction, up to rounding.  A wrong
    # cone-angle weight shows as a drift with height (6 % at the top for
    # the textbook curved-detector weight; 0.06 % for a pre-weight split
    # into fan and cone cosines).
    geometry = scan(64, 180, **fields)
    body = phantom.cylinders(1.0)
    volume = fdk_angle.fdk(phantom.project(body, geometry), geometry)
    for mask, attenuation in uniform_regions(geometry, body):
        assert mask.sum() >= 20
        means = volume[mask].mean(axis=0)
        np.testing.assert_allclose(means, attenuation, rtol=0.01)
        np.testing.assert_allclose(means, means[geometry.nz // 2], rtol=1e-4)


@pytest.mark.parametrize("filter", fdk_angle.FILTERS)
def test_every_window_keeps_the_attenuation_scale(library_path, filter):
    geometry = scan(48, 120, nz=4)
    body = phantom.cylinders(1.0)
    volume = fdk_angle.fdk(phantom.project(body, geometry), geometry, filter=filter)
    background, attenuation = uniform_regions(geometry, body)[0]
    np.testing.assert_allclose(volume[background].mean(axis=0), attenuation, rtol=0.01)


def test_windows_trade_sharpness_for_noise(library_path):
    # Noise in the projections: each window in turn passes less of it.
    geometry = scan(48, 120, nz=1)
    noise = np.random.default_rng(11).normal(size=geometry.proj_shape)
    spread = [fdk_angle.fdk(noise, geometry, filter=f).std()
              for f in ("ram-lak", "shepp-logan", "cosine", "hamming", "hann")]
    assert spread == sorted(spread, reverse=True)
    # So does a lower cut-off, for each window.
    for f in fdk_angle.FILTERS:
        spread = [fdk_angle.fdk(noise, geometry, filter=f, cutoff=c).std() for c in (1.0, 0.8, 0.5)]
        assert spread == sorted(spread, reverse=True), f


# (filter, cutoff, frequency [cycles per sample], window): x = frequency /
# (cutoff / 2) runs from 0 to 1 at the cut-off, and the window is 0 beyond.
WINDOW_VALUES = [
    ("ram-lak", 1.0, 0.5, 1.0),
    ("ram-lak", 0.5, 0.26, 0.0),
    ("shepp-logan", 1.0, 0.5, 2 / math.pi),
    ("shepp-logan", 0.5, 0.125, math.sin(math.pi / 4) / (math.pi / 4)),
    ("cosine", 1.0, 0.25, math.cos(math.pi / 4)),
    ("hann", 1.0, 0.25, 0.5),
    ("hann", 0.8, 0.4, 0.0),
    ("hamming", 1.0, 0.0, 1.0),
    ("hamming", 1.0, 0.5, 0.08),
    ("hamming", 0.8, 0.2, 0.54),
    ("hamming", 0.8, 0.41, 0.0),
]


@pytest.mark.parametrize("filter, cutoff, frequency, expected", WINDOW_VALUES)
def test_window_formulas(filter, cutoff, frequency, expected):
    assert filtering.window(filter, np.array([frequency]), cutoff)[0] == pytest.approx(expected, abs=1e-12)


def test_the_cutoff_zeroes_the_response_above_it_and_keeps_the_window_below():
    n_u, alpha = 40, 0.01
    frequency = np.fft.rfftfreq(filtering.fft_size(n_u))
    ramp = filtering.filter_response(n_u, alpha)
    response = filtering.filter_response(n_u, alpha, "hamming", 0.8)
    above = frequency > 0.4
    assert above.any() and not response[above].any()
    np.testing.assert_allclose(response[~above], ramp[~above] * (0.54 + 0.46 * np.cos(np.pi * frequency[~above] / 0.4)))
    for cutoff in (0.0, 1.5, float("nan"), True):
        with pytest.raises(ValueError, match="cutoff = .* must be a fraction of the Nyquist frequency in"):
            filtering.filter_response(n_u, alpha, "hann", cutoff)


@pytest.mark.parametrize("n_u", [1, 2, 8, 13, 40])
def test_prepare_is_the_weighted_linear_convolution(small_geometry, n_u):
    # Written out in the spatial domain: whatever the padded FFT length
    # (odd for 8 and 13 columns), no lag may wrap around.
    geometry = dataclasses.replace(small_geometry, n_u=n_u)
    proj = np.random.default_rng(n_u).uniform(size=geometry.proj_shape)
    expected = weighted_ramp_reference(proj, geometry)
    np.testing.assert_allclose(fdk_angle.prepare(proj, geometry), expected, rtol=1e-5,
                               atol=1e-5 * np.abs(expected).max())


@pytest.mark.parametrize("empty", [{"n_u": 0}, {"n_v": 0}, {"n_views": 0}])
def test_prepare_of_empty_projections_is_empty(small_geometry, empty):
    geometry = dataclasses.replace(small_geometry, **empty)
    assert fdk_angle.prepare(np.zeros(geometry.proj_shape), geometry).shape == geometry.proj_shape


def test_prepare_leaves_its_input_alone_and_returns_float32(small_geometry):
    proj = np.random.default_rng(2).uniform(size=small_geometry.proj_shape)
    before = proj.copy()
    prepared = fdk_angle.prepare(proj, small_geometry)
    assert np.array_equal(proj, before)
    assert prepared.dtype == np.float32 and prepared.shape == proj.shape and prepared.flags.c_contiguous


def test_prepare_filters_view_by_view_in_blocks(small_geometry, monkeypatch):
    # Blocks of views bound the FFT's memory; the result must not depend on
    # where the blocks fall.
    proj = np.random.default_rng(4).uniform(size=small_geometry.proj_shape)
    whole = fdk_angle.prepare(proj, small_geometry)
    monkeypatch.setattr(fdk_angle.preparation, "WORKING_BYTES", 1)
    assert np.array_equal(fdk_angle.prepare(proj, small_geometry), whole)


def test_prepare_refuses_unknown_filter_and_wrong_shape(small_geometry, random_proj):
    with pytest.raises(ValueError, match="filter = 'ramp' must be one of ram-lak, shepp-logan, cosine, hann, hamming"):
        fdk_angle.prepare(random_proj, small_geometry, filter="ramp")
    with pytest.raises(ValueError, match=r"proj shape \(13, 9, 16\) must be"):
        fdk_angle.prepare(random_proj[:, :, 1:], small_geometry)
