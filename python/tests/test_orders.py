"""Arrays in numpy's order, proj[view, row, column] and vol[z, y, x]: the
same voxels as the library's order, seen through reversed axes, with no
copy of the projections or the volume."""
import dataclasses
import re
import tracemalloc

import numpy as np
import pytest

import fdk_angle
from fdk_angle import formats, phantom
from fdk_angle.demo import demo_geometry
from fdk_angle.pipeline import reconstruct_record, reconstruct_scan
from fdk_angle.scan import Scan


def head_scan(geometry):
    return phantom.project(phantom.shepp_logan(0.9 * geometry.fov_radius), geometry)


@pytest.fixture
def geometry():
    # Not cubic, so that a swapped axis changes the shape.
    return dataclasses.replace(demo_geometry(24, 40), ny=20, nz=12)


def test_fdk_prepare_and_backproject_give_the_same_voxels_transposed(geometry, library_path):
    proj = head_scan(geometry)
    views = proj.transpose(2, 1, 0).copy()  # as a stack of images arrives
    volume = fdk_angle.fdk(proj, geometry)
    in_numpy_order = fdk_angle.fdk(views, geometry, order="numpy")
    assert in_numpy_order.shape == (12, 20, 24)
    assert np.array_equal(in_numpy_order, volume.transpose(2, 1, 0))
    prepared = fdk_angle.prepare(views, geometry, order="numpy")
    assert np.array_equal(prepared, fdk_angle.prepare(proj, geometry).transpose(2, 1, 0))
    out = np.empty((24, 20, 12), np.float32).T  # numpy's order over memory the library can write
    result = fdk_angle.backproject(prepared, geometry, out=out, order="numpy")
    assert result.base is out.base and np.array_equal(out, in_numpy_order)
    assert np.array_equal(fdk_angle.fdk(views, geometry, (12, 20, 10), order="numpy"),
                          fdk_angle.fdk(proj, geometry, (10, 20, 12)).transpose(2, 1, 0))


def test_numpy_order_errors_speak_in_numpy_order(geometry, library_path):
    proj = np.zeros(geometry.proj_shape[::-1], np.float32)
    cases = [
        (lambda: fdk_angle.prepare(proj[1:], geometry, order="numpy"),
         r"proj shape \(39, 36, 30\) must be \(n_views, n_v, n_u\) = \(40, 36, 30\)"),
        (lambda: fdk_angle.fdk(proj, geometry, order="numpy", out=np.empty((12, 20, 24), np.float32)),
         "out must be float32 with a contiguous first axis"),
        (lambda: fdk_angle.fdk(proj, geometry, order="numpy", out=np.empty((24, 20, 12), np.float32).T[1:]),
         r"out shape \(11, 20, 24\) must be \(nz, ny, nx\) = \(12, 20, 24\)"),
        (lambda: fdk_angle.fdk(proj, geometry, order="C"), "order = 'C' must be one of library, numpy"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


SMALL_SCAN = Scan(source_to_isocentre=40.0, source_to_detector=80.0, detector_shape=(40, 30), pixel_size=(1.0, 1.0),
                  n_views=60, voxel_size=(0.6, 0.6, 0.6), volume_shape=(20, 16, 12), outside="zero")


# Every call that takes projections in either order, with what describes them.
ORDERED_CALLS = {
    "fdk": (lambda proj, record, order: fdk_angle.fdk(proj, record, order=order), "record"),
    "prepare": (lambda proj, record, order: fdk_angle.prepare(proj, record, order=order), "record"),
    "backproject": (lambda proj, record, order: fdk_angle.backproject(proj, record, order=order), "record"),
    "reconstruct_record": (lambda proj, record, order: reconstruct_record(proj, record, order=order), "record"),
    "fdk of a Scan": (lambda proj, scan, order: fdk_angle.fdk(proj, scan, order=order), "scan"),
    "reconstruct_scan": (lambda proj, scan, order: reconstruct_scan(proj, scan, order=order), "scan"),
    "find_centre": (lambda proj, scan, order: fdk_angle.find_centre(proj, scan, order=order), "scan"),
}


@pytest.mark.parametrize("name", ORDERED_CALLS)
@pytest.mark.parametrize("given, held", [("library", "numpy"), ("numpy", "library")])
def test_projections_in_the_other_order_are_told_which_order_to_pass(name, given, held, geometry, library_path):
    """A stack of images passed without order="numpy" (or a library-order
    array with it) has the expected shape reversed: the error says so, and
    only then."""
    call, kind = ORDERED_CALLS[name]
    described = geometry if kind == "record" else SMALL_SCAN
    shape = described.proj_shape
    proj = np.zeros(shape if held == "library" else shape[::-1], np.float32)
    with pytest.raises(ValueError, match=rf"^proj shape {re.escape(str(proj.shape))} must be .*: it is "
                                         rf"\(.*\), so pass order='{held}'$"):
        call(proj, described, given)
    with pytest.raises(ValueError, match=r"^proj shape [^:]*$"):
        call(proj[1:], described, held)


def test_scan_reconstruction_in_numpy_order(library_path):
    scan = SMALL_SCAN
    proj = phantom.project_scan(phantom.shepp_logan(5.0), scan)
    volume = fdk_angle.fdk(proj, scan)
    assert np.array_equal(fdk_angle.fdk(proj.transpose(2, 1, 0), scan, order="numpy"), volume.transpose(2, 1, 0))
    out = np.empty((20, 16, 12), np.float32).T
    fdk_angle.fdk(proj.transpose(2, 1, 0), scan, out=out, order="numpy")
    assert np.array_equal(out, volume.transpose(2, 1, 0))


def test_readers_give_numpy_order_as_views(tmp_path, geometry):
    proj = head_scan(geometry)
    formats.write_projections(tmp_path / "p.npy", proj, "views")
    source = formats.open_projections(tmp_path / "p.npy", geometry, "views")
    stack = source.array(order="numpy")
    assert isinstance(stack, np.memmap) or isinstance(stack.base, np.memmap)
    assert np.array_equal(stack, proj.transpose(2, 1, 0))
    volume = np.arange(24 * 20 * 12, dtype=np.float32).reshape(24, 20, 12)
    formats.write_volume(tmp_path / "v.mhd", volume, geometry)
    read, grid = formats.read_volume(tmp_path / "v.mhd", order="numpy")
    assert np.array_equal(read, volume.transpose(2, 1, 0))
    np.testing.assert_allclose(grid.spacing, geometry.spacing, rtol=1e-7)


def test_numpy_order_takes_no_more_memory(library_path):
    # Measured: 18.4 MiB in either order; a copy of the projections would
    # add 5.9 MiB, one of the volume 2 MiB.
    geometry = demo_geometry(80, 160)
    views = head_scan(geometry).transpose(2, 1, 0).copy()
    peaks = {}
    for order, proj in (("library", views.transpose(2, 1, 0)), ("numpy", views)):
        fdk_angle.fdk(proj, geometry, order=order)
        tracemalloc.start()
        try:
            fdk_angle.fdk(proj, geometry, order=order)
            peaks[order] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peaks["numpy"] <= peaks["library"] + (1 << 20)
