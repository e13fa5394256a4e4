"""Slabs of a volume, each from one library call, against one whole-volume
call."""
import dataclasses

import numpy as np
import pytest

import fdk_angle
from fdk_angle import slabs
from fdk_angle.preparation import RecordPreparation, ScanSamples
from fdk_angle.demo import covering_scan


def scan(**changes) -> fdk_angle.Geometry:
    """A small scan with views turning backwards and the detector's centre
    between rows: a sign or offset slip in a slab record shows."""
    base = dict(grid_size=16, n_views=24, fov_radius=1.0, src_radius=3.0, src_det_dist=6.0, nz=13,
                pitch_z=0.125, angle_step=-1, angle_offset=0.3, det_offset_v=0.37, det_offset_u=-0.2)
    base.update(changes)
    return covering_scan(**base)


def random_projections(geometry: fdk_angle.Geometry, seed: int = 3) -> np.ndarray:
    return np.random.default_rng(seed).uniform(-1, 1, geometry.proj_shape).astype(np.float32)


def assemble(proj: np.ndarray, geometry: fdk_angle.Geometry, count: int, library: str) -> np.ndarray:
    """Every slab from its own band only, the guard rows NaN."""
    parts = []
    for i0, i1 in slabs.partition(geometry.nz, count):
        if i1 > i0:
            b0, b1 = slabs.detector_band(geometry, i0, i1)
            parts.append(slabs.backproject_slab(proj[:, b0:b1], b0, geometry, i0, i1, library=library))
    return np.concatenate(parts, axis=2)


@pytest.mark.parametrize("nz, count, expected", [
    (13, 1, [(0, 13)]),
    (13, 4, [(0, 4), (4, 7), (7, 10), (10, 13)]),
    (3, 5, [(0, 1), (1, 2), (2, 3), (3, 3), (3, 3)]),
])
def test_partition_is_even_and_ordered(nz, count, expected):
    assert slabs.partition(nz, count) == expected


def test_partition_needs_a_slab():
    with pytest.raises(ValueError, match="slab count"):
        slabs.partition(4, 0)


@pytest.mark.parametrize("count, changes", [
    (1, {}),
    (2, {}),
    (3, {}),
    (4, {}),
    (7, {}),                                              # slabs of two slices and one of one
    (13, {}),                                             # one slice each
    (3, {"pitch_z": 0.375, "vol_shift_z": 0.25, "vol_offset_z": 0.1}),  # only vol_offset_z non-dyadic
    (4, {"nz": 16, "vol_shift_z": -1.5}),                 # every slab above z = 0
    (3, {"vol_shift_x": -1.5}),                           # voxels near the source: a wide band
    (2, {"vol_shift_z": -20.0}),                          # above the detector's view: no rows seen
])
def test_slabs_equal_one_whole_call_bit_for_bit(library_path, count, changes):
    geometry = scan(**changes)
    proj = random_projections(geometry)
    whole = fdk_angle.backproject(proj, geometry, library=library_path)
    bounds = slabs.partition(geometry.nz, count)
    assembled = assemble(proj, geometry, count, library_path)
    assert slabs.heights_exact(geometry, bounds)
    # A NaN guard row read through a band too narrow would show here.
    assert not np.isnan(assembled).any()
    np.testing.assert_array_equal(assembled.view(np.uint32), whole.view(np.uint32))


def test_bands_follow_the_slab_and_exclude_rows_it_cannot_see():
    geometry = scan(nz=16)
    bands = [slabs.detector_band(geometry, i0, i1) for i0, i1 in slabs.partition(16, 4)]
    assert bands == sorted(bands)
    assert all(b1 - b0 < geometry.n_v for b0, b1 in bands)
    # The mid-plane projects onto the central rows alone.
    b0, b1 = slabs.detector_band(geometry, 7, 9)
    assert b0 <= geometry.centre_v <= b1 and b1 - b0 <= 8


@pytest.mark.parametrize("changes", [{"pitch_z": 0.3}, {"vol_shift_z": 0.1}])
def test_non_dyadic_heights_agree_to_rounding(library_path, changes):
    geometry = scan(**changes)
    proj = random_projections(geometry)
    whole = fdk_angle.backproject(proj, geometry, library=library_path)
    assert not slabs.heights_exact(geometry, slabs.partition(geometry.nz, 4))
    assembled = assemble(proj, geometry, 4, library_path)
    assert not np.isnan(assembled).any()
    assert (assembled != whole).any()
    assert np.abs(assembled - whole).max() <= 1e-5 * np.abs(whole).max()


def test_slab_geometry_rejects_empty_or_outside_slabs():
    for i0, i1 in [(3, 3), (-1, 2), (10, 14)]:
        with pytest.raises(ValueError, match="slab"):
            slabs.slab_geometry(scan(), i0, i1)


def test_each_band_is_prepared_as_in_the_whole_detector():
    # An awkward row pitch, whose rows' heights a detector of the band
    # alone would round differently.
    geometry = dataclasses.replace(scan(), n_v=11, det_span_v=1.9, det_offset_v=-0.3, n_views=4)
    proj = random_projections(geometry)
    whole = fdk_angle.prepare(proj, geometry).view(np.uint32)
    record = RecordPreparation(geometry)
    for b0 in range(geometry.n_v):
        for b1 in range(b0 + 1, geometry.n_v + 1):
            band = record.library_array(b0, b1)
            record.run(ScanSamples(proj), band, b0, b1)
            np.testing.assert_array_equal(band.view(np.uint32), whole[:, b0:b1], err_msg=f"rows [{b0}, {b1})")
