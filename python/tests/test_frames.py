"""A volume is written in its input's frame whatever the route: RTK's for
RTK files, the scan's for a Scan, the record's for a record; the slabs of a
.zarr output, converted, give the very file a whole-volume reconstruction
writes.  Grids are not cubic, so that axes swapped show in the shape, and
the phantoms are asymmetric, so that an axis mirrored shows in the voxels."""
import dataclasses
import json
from pathlib import Path

import numpy as np
import pytest
import tifffile

from fdk_angle import formats, phantom
from fdk_angle.cli import main
from fdk_angle.demo import covering_scan
from fdk_angle.formats import metaimage
from rtk_scans import RtkScan
from test_cli import error_line
from test_rtk import HEAD as RTK_HEAD
from test_scan import HEAD, SHORT, scan

# Voxel pitches and grid centres that are dyadic, so that the slabs equal
# the whole volume bit for bit (fdk_angle.slabs.heights_exact).
RTK_GRID = ["--dimension", "24,20,16", "--spacing", "4", "--origin=-48,-40,-32"]
FLAT, DARK = 4000.0, 100.0


def _rtk_files(folder: Path) -> tuple[list[str], tuple[int, int, int]]:
    simulated = RtkScan(tuple(4.0 * i for i in range(90)), 800.0, 1200.0, (48, 40), (3.0, 3.0), (-70.5, -58.5),
                        (4.5, -2.0))
    xml, mha = simulated.write(folder, simulated.project(RTK_HEAD))
    return [str(mha), "--geometry", str(xml), *RTK_GRID], (24, 20, 16)


def _scan_with_tiff_counts(folder: Path) -> tuple[list[str], tuple[int, int, int]]:
    the_scan = scan(**SHORT, detector="flat", volume_shape=(24, 20, 16), voxel_size=(2.0, 2.0, 2.0),
                    volume_centre=(2.0, -4.0, 6.0))
    the_scan.to_json(folder / "scan.json")
    images = phantom.project_scan(HEAD, the_scan).transpose(2, 1, 0)  # [view][row][column]
    tifffile.imwrite(folder / "counts.tif", np.round(DARK + (FLAT - DARK) * np.exp(-images)).astype(np.uint16))
    for name, value in (("flat", FLAT), ("dark", DARK)):
        tifffile.imwrite(folder / f"{name}.tif", np.full(images.shape[1:], value, dtype=np.uint16))
    return [str(folder / "counts.tif"), "--flat", str(folder / "flat.tif"), "--dark", str(folder / "dark.tif"),
            "--geometry", str(folder / "scan.json")], (24, 20, 16)


def _simulated_record(folder: Path) -> tuple[list[str], tuple[int, int, int]]:
    geometry = dataclasses.replace(
        covering_scan(grid_size=24, n_views=60, fov_radius=1.5, src_radius=6.0, src_det_dist=10.0, nz=16,
                      pitch_z=0.125), ny=20, vol_shift_x=0.25, vol_shift_z=-0.5)
    (folder / "wanted.json").write_text(geometry.to_json())
    assert main(["simulate", str(folder / "scan.npy"), "--geometry", str(folder / "wanted.json")]) == 0
    return [str(folder / "scan.npy"), "--geometry", str(folder / "scan.json")], (24, 20, 16)


INPUTS = {"RTK files": _rtk_files, "a Scan's JSON and TIFF counts": _scan_with_tiff_counts,
          "a record and its simulated .npy": _simulated_record}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    made = {}
    for kind, make in INPUTS.items():
        folder = tmp_path_factory.mktemp("input")
        made[kind] = make(folder)
    return made


def _header(path: Path) -> bytes | dict:
    """A volume file's header: MetaImage's fields, NIfTI's 352 bytes."""
    if path.suffix == ".nii":
        return path.read_bytes()[:352]
    return metaimage.read_header(path).fields


@pytest.mark.parametrize("suffix", [".mha", ".nii"])
@pytest.mark.parametrize("kind", INPUTS)
def test_slabs_converted_are_the_file_a_whole_reconstruction_writes(library_path, inputs, tmp_path, capsys,
                                                                    kind, suffix):
    arguments, shape = inputs[kind]
    direct, slabs, converted = tmp_path / f"direct{suffix}", tmp_path / "volume.zarr", tmp_path / f"slabs{suffix}"
    assert main(["reconstruct", *arguments, "--output", str(direct)]) == 0
    assert main(["reconstruct", *arguments, "--output", str(slabs), "--processes", "3"]) == 0
    assert main(["convert", str(slabs), str(converted)]) == 0
    volume, _ = formats.read_volume(direct)
    assert volume.shape == shape and np.isfinite(volume).all()
    assert _header(converted) == _header(direct)
    assert converted.read_bytes() == direct.read_bytes()


@pytest.fixture
def rtk_store(library_path, inputs, tmp_path):
    """An RTK scan's finished slab volume, and the arguments that made it."""
    arguments = [*inputs["RTK files"][0], "--output", str(tmp_path / "volume.zarr"), "--processes", "3"]
    assert main(["reconstruct", *arguments]) == 0
    return tmp_path / "volume.zarr", arguments


OLD_FRAMES = {"an earlier version's (no frame)": (None, "no record of its frame"),
              "the library's": ({"name": "library", "axes": [0, 1, 2]}, "its axes in frame 'library', not 'RTK'")}


@pytest.mark.parametrize("frame, message", OLD_FRAMES.values(), ids=OLD_FRAMES.keys())
def test_a_volume_stored_in_another_frame_is_refused(rtk_store, tmp_path, capsys, monkeypatch, frame, message):
    store, arguments = rtk_store
    attributes_file = store / ".zattrs"
    attributes = json.loads(attributes_file.read_text())
    if frame is None:
        del attributes["frame"]
    else:
        attributes["frame"].update(frame)
    attributes_file.write_text(json.dumps(attributes))
    (store / "completed" / "1").unlink()  # a slab for a resumed run to do
    capsys.readouterr()
    # Refused before any slab is reconstructed.
    monkeypatch.setattr("fdk_angle.distributed.driver.reconstruct_slab", None)
    assert main(["reconstruct", *arguments]) == 2
    line = error_line(capsys)
    assert str(store) in line and message in line, line
    if frame is None:
        assert main(["convert", str(store), str(tmp_path / "volume.mha")]) == 2
        line = error_line(capsys)
        assert str(store) in line and message in line, line
        assert not (tmp_path / "volume.mha").exists()
    assert json.loads(attributes_file.read_text()) == attributes
    assert not (store / "completed" / "1").exists()
