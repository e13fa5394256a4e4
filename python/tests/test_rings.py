"""Ring suppression: a detector column with a gain error leaves a ring that
the correction takes out, on the scan's and on the record's route, while a
clean scan barely changes; blocks, threads and slabs change no bit; a width
that makes no median is refused before any work."""
import numpy as np
import pytest

import fdk_angle
from fdk_angle import phantom, preparation, rings
from fdk_angle.cli import main

from test_scan import HEAD, SOURCE_TO_DETECTOR, SOURCE_TO_ISOCENTRE, scan

# The head with a water-like attenuation per mm: line integrals up to about
# 1, as a scanner measures them.
WATER_HEAD = [phantom.Ellipsoid(e.centre, e.axes, e.angle, 0.02 * e.density) for e in HEAD]
# A non-cubic grid on a detector of 128 columns.
RING_SCAN = dict(volume_shape=(48, 40, 8), voxel_size=(1.4, 1.4, 1.4), detector_shape=(128, 12),
                 pixel_size=(1.125, 2.0))
BAD_COLUMN = 72  # 8.5 columns from the central ray
GAIN = 1.05  # the column reads 5 % high: -log(1.05) in every line integral


def _ring_amplitude(difference: np.ndarray, radius: float, voxel: float) -> float:
    """The largest mean over an annulus half a voxel wide, within a voxel of
    ``radius``, of the central slice of ``difference``."""
    nx, ny, nz = difference.shape
    x = (np.arange(nx) - (nx - 1) / 2) * voxel
    y = (np.arange(ny) - (ny - 1) / 2) * voxel
    annulus = np.round(np.hypot(x[:, None], y[None, :]) / (voxel / 2)).astype(int)
    plane = difference[:, :, nz // 2]
    ring = round(radius / (voxel / 2))
    return max(abs(plane[annulus == k].mean()) for k in range(ring - 1, ring + 2))


def _with_bad_column(proj: np.ndarray) -> np.ndarray:
    bad = proj.copy()
    bad[BAD_COLUMN] -= np.float32(np.log(GAIN))
    return bad


def _scan_route():
    the_scan = scan(**RING_SCAN)
    return phantom.project_scan(WATER_HEAD, the_scan).astype(np.float32), the_scan


def _record_route():
    geometry = scan(**RING_SCAN, detector="equal-angle").geometry()
    return phantom.project(WATER_HEAD, geometry), geometry


@pytest.mark.parametrize("route", [_scan_route, _record_route], ids=["scan", "record"])
def test_a_bad_columns_ring_falls_and_a_clean_scan_barely_changes(library_path, route):
    """Measured with the default width (9): the ring falls from 0.0058 to
    0.00011, 53 times (the record's: from 0.0053, 52 times); the clean
    scan's volume moves by an RMS of 5 % of its own RMS (the unsuppressed
    ring: 17 %), mostly where the head's thin skull, centred on the axis,
    makes features of the mean projection a few columns wide, which the
    median takes for stripes."""
    proj, geometry = route()
    bad = _with_bad_column(proj)
    clean = fdk_angle.fdk(proj, geometry)
    pitch = 1.125 * (SOURCE_TO_ISOCENTRE / SOURCE_TO_DETECTOR)
    radius = abs(BAD_COLUMN - 63.5) * pitch
    ring = _ring_amplitude(fdk_angle.fdk(bad, geometry) - clean, radius, 1.4)
    suppressed = _ring_amplitude(fdk_angle.fdk(bad, geometry, rings=rings.DEFAULT_WIDTH) - clean, radius, 1.4)
    assert ring > 0.004
    assert suppressed < ring / 20

    changed = fdk_angle.fdk(proj, geometry, rings=rings.DEFAULT_WIDTH)
    rms = np.sqrt(np.mean(clean.astype(np.float64) ** 2))
    assert np.sqrt(np.mean((changed - clean).astype(np.float64) ** 2)) < 0.06 * rms


class _WholeImages(np.ndarray):
    """Samples read as images decoded whole are (TIFF pages, say)."""

    decodes_whole_images = True


def test_blocks_threads_and_non_finite_samples_change_no_bit_of_the_correction(library_path, monkeypatch):
    """The stripes are each pixel's views added in order: blocks of one row
    or two views on four threads, images read whole and images in memory
    give the same bits; a NaN replaced by zero is left out of its pixel's
    mean, not spread over the column."""
    proj, the_scan = _scan_route()
    bad = _with_bad_column(proj)
    whole = fdk_angle.fdk(bad, the_scan, rings=9)
    with monkeypatch.context() as patch:
        patch.setattr(rings, "_BLOCK_BYTES", 1)
        patch.setattr(preparation, "VIEWS_PER_BLOCK", 2)
        patch.setattr(preparation, "WORKING_BYTES", 1)
        patch.setattr(preparation, "worker_threads", lambda: 4)
        for samples in (bad, bad.view(_WholeImages)):
            blocked = fdk_angle.fdk(samples, the_scan, rings=9)
            np.testing.assert_array_equal(blocked.view(np.uint32), whole.view(np.uint32))
        # Images in memory, [view, row, column]: the stripes taken from them as images.
        images = fdk_angle.fdk(np.ascontiguousarray(bad.transpose(2, 1, 0)), the_scan, rings=9, order="numpy")
        np.testing.assert_array_equal(images.transpose(2, 1, 0).view(np.uint32), whole.view(np.uint32))

    holed = bad.copy()
    holed[BAD_COLUMN, 5, 7] = np.nan
    read = lambda views, rows: holed[:, rows, views]  # noqa: E731
    with pytest.warns(fdk_angle.filtering.ReplacedSamplesWarning):
        assert np.isfinite(fdk_angle.fdk(holed, the_scan, rings=9, non_finite="zero")).all()
    stripes = rings.stripes(read, holed.shape, 9)
    expected = rings.stripes(lambda views, rows: bad[:, rows, views], bad.shape, 9)
    others = np.ones(bad.shape[:2], dtype=bool)
    others[BAD_COLUMN, 5] = False
    np.testing.assert_array_equal(stripes[others], expected[others])
    assert abs(stripes[BAD_COLUMN, 5] - expected[BAD_COLUMN, 5]) < 1e-3


WIDTHS = [(4, "odd number of detector columns, 3 or more"), (1, "3 or more"), (9.0, "odd number"),
          (True, "odd number"), (129, "at most the detector's 128 columns")]


@pytest.mark.parametrize("width, message", WIDTHS)
def test_a_width_that_makes_no_median_is_refused(width, message):
    the_scan = scan(**RING_SCAN)
    with pytest.raises(ValueError, match=message):
        fdk_angle.fdk(np.zeros(the_scan.proj_shape, dtype=np.float32), the_scan, rings=width)


@pytest.mark.parametrize("output", ["v.npy", "v.zarr"])
def test_the_command_refuses_a_bad_width_in_one_line_before_writing(tmp_path, capsys, output):
    the_scan = scan(**RING_SCAN)
    np.save(tmp_path / "p.npy", np.zeros(the_scan.proj_shape, dtype=np.float32))
    the_scan.to_json(tmp_path / "g.json")
    assert main(["reconstruct", str(tmp_path / "p.npy"), "--geometry", str(tmp_path / "g.json"),
                 "--output", str(tmp_path / output), "--rings", "4"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--rings = 4: the median's width must be an odd number" in err, err
    assert sorted(path.name for path in tmp_path.iterdir()) == ["g.json", "p.npy"]


def test_slabs_suppress_rings_as_the_whole_volume_and_a_resume_keeps_the_width(tmp_path, library_path, capsys):
    """Each slab measures the stripes over the detector rows it reads; a
    row's stripe is that row's alone, so the slabs (dyadic voxels: heights
    exact) give the whole volume's bits.  The width is part of what the
    output is computed from: a rerun with another, or none, is refused."""
    the_scan = scan(**dict(RING_SCAN, voxel_size=(1.5, 1.5, 1.5)))
    bad = _with_bad_column(phantom.project_scan(WATER_HEAD, the_scan).astype(np.float32))
    np.save(tmp_path / "scan.npy", bad)
    the_scan.to_json(tmp_path / "scan.json")
    command = ["reconstruct", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "scan.json"),
               "--output", str(tmp_path / "volume.zarr"), "--slabs", "3"]
    assert main([*command, "--rings"]) == 0
    volume, _ = fdk_angle.formats.read_volume(tmp_path / "volume.zarr")
    expected = fdk_angle.fdk(bad, the_scan, rings=rings.DEFAULT_WIDTH)
    np.testing.assert_array_equal(np.asarray(volume[...]).view(np.uint32), expected.view(np.uint32))
    capsys.readouterr()
    for other, said in ((["--rings", "7"], "over 7 columns"), ([], "off")):
        assert main([*command, *other]) == 2
        err = capsys.readouterr().err
        assert f"ring suppression over 9 columns, not {said}" in err, err


def test_the_command_suppresses_rings_as_the_function_does(tmp_path, library_path, capsys):
    """``reconstruct --rings`` (the default width) writes fdk()'s volume with
    rings=9, and its progress says it measures the stripes."""
    proj, geometry = _record_route()
    np.save(tmp_path / "scan.npy", _with_bad_column(proj))
    geometry.to_json(tmp_path / "scan.json")
    assert main(["reconstruct", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "scan.json"),
                 "--output", str(tmp_path / "volume.npy"), "--rings"]) == 0
    assert "Measuring each detector pixel's stripe over 120 views" in capsys.readouterr().err
    expected = fdk_angle.fdk(_with_bad_column(proj), geometry, rings=rings.DEFAULT_WIDTH)
    np.testing.assert_array_equal(np.load(tmp_path / "volume.npy"), expected)
