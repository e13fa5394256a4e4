"""The input step: every kind of geometry file opened as one input, which the
slab driver reconstructs without reading the geometry again, in the
input's frame."""
import shutil
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle import distributed, formats, rtk, sources
from fdk_angle.formats.grid import LIBRARY_FRAME

DATA = Path(__file__).parent / "data"
# A scan as CT users describe it, its grid of three different sizes.
SCAN = fdk_angle.Scan(source_to_isocentre=5.0, source_to_detector=9.0, detector_shape=(13, 9), pixel_size=(0.3, 0.3),
                      n_views=17, voxel_size=(0.2, 0.2, 0.2), volume_shape=(7, 6, 5), volume_centre=(0.1, 0.0, -0.1))


def record_files(folder: Path, small_geometry) -> tuple[Path, Path, dict]:
    np.save(folder / "p.npy", np.random.default_rng(1).uniform(0, 1, small_geometry.proj_shape).astype(np.float32))
    small_geometry.to_json(folder / "g.json")
    return folder / "p.npy", folder / "g.json", {}


def scan_files(folder: Path, small_geometry) -> tuple[Path, Path, dict]:
    np.save(folder / "p.npy", np.random.default_rng(2).uniform(0, 1, SCAN.proj_shape).astype(np.float32))
    SCAN.to_json(folder / "s.json")
    return folder / "p.npy", folder / "s.json", {"outside": "zero"}


def rtk_files(folder: Path, small_geometry) -> tuple[Path, Path, dict]:
    for name in ("flat_projections.mha", "flat_geometry.xml"):
        shutil.copy(DATA / name, folder / name)
    return folder / "flat_projections.mha", folder / "flat_geometry.xml", {"dimension": (8, 6, 4),
                                                                            "spacing": (1.0, 0.5, 1.0)}


# (the files, the kind they are, the frame and the shape of the volume in it)
KINDS = {
    "record": (record_files, sources.RECORD, LIBRARY_FRAME, (7, 6, 5)),
    "Scan": (scan_files, sources.SCAN, LIBRARY_FRAME, (7, 6, 5)),
    "RTK": (rtk_files, sources.RTK, rtk.RTK_FRAME, (8, 6, 4)),
}


@pytest.mark.parametrize("make, kind, frame, shape", KINDS.values(), ids=KINDS.keys())
def test_the_slab_driver_reconstructs_the_opened_input_without_its_geometry_file(
        tmp_path, small_geometry, library_path, make, kind, frame, shape):
    projections, geometry, options = make(tmp_path, small_geometry)
    source = sources.open_input(projections, geometry, **options)
    assert (source.kind, source.frame, source.shape) == (kind, frame, shape)
    # Read once: gone now, the geometry is not read again.
    geometry.unlink()
    distributed.run(source, tmp_path / "v.zarr", processes=1, slab_count=2, library=library_path)
    stored, grid = formats.read_volume(tmp_path / "v.zarr")
    assert stored.shape == shape and grid == source.grid()
    whole = source.frame.volume(fdk_angle.fdk(source.samples, source.described, library=library_path))
    np.testing.assert_allclose(np.asarray(stored), whole, rtol=1e-5, atol=1e-5 * np.abs(whole).max())
