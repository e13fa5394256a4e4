"""Upright volumes by default: a scanner's image stack (row 0 the top of each
image) described without a row_direction reconstructs with its marker where
the object holds it; an explicit row_direction keeps its meaning, and arrays
keep rows counting up.  The pictures are drawn as a viewer shows the file."""
import dataclasses
import json

import h5py
import numpy as np
import pytest
import tifffile

from fdk_angle import Scan, formats
from fdk_angle.cli import main
from fdk_angle.orientation import AXIS_COLOURS
from fdk_angle.phantom import Ellipsoid, project_scan

# A lab flat panel scaled down: non-cubic grid, central ray off the centre.
SCANNER = Scan(source_to_isocentre=40.0, source_to_detector=60.0, detector_shape=(64, 48), pixel_size=(0.2, 0.2),
               row_direction="down", detector_offset=(2.0, 1.5), n_views=90, voxel_size=(0.15, 0.15, 0.15),
               volume_shape=(40, 32, 24))
# The marker: a ball off every axis, so that a mirror or a turn moves it.
MARKER = (1.5, -1.0, 0.8)
OPEN_BEAM = 60000.0


def scanner_images() -> np.ndarray:
    """The scan as a scanner stores it: uint16 counts ``[view][row][column]``,
    row 0 the top of each image."""
    proj = project_scan([Ellipsoid(MARKER, (0.45,) * 3, 0.0, 2.0)], SCANNER)
    return np.round(OPEN_BEAM * np.exp(-proj.transpose(2, 1, 0))).astype(np.uint16)


def write_tiff(folder, images):
    tifffile.imwrite(folder / "scan.tif", images, photometric="minisblack")
    tifffile.imwrite(folder / "flat.tif", np.full((10, *images.shape[1:]), OPEN_BEAM, np.uint16),
                     photometric="minisblack")
    tifffile.imwrite(folder / "dark.tif", np.zeros((10, *images.shape[1:]), np.uint16), photometric="minisblack")
    return [str(folder / "scan.tif"), "--flat", str(folder / "flat.tif"), "--dark", str(folder / "dark.tif")]


def write_hdf5(folder, images):
    with h5py.File(folder / "scan.h5", "w") as f:
        f["exchange/data"] = images
        f["exchange/data_white"] = np.full((10, *images.shape[1:]), OPEN_BEAM, np.uint16)
        f["exchange/data_dark"] = np.zeros((10, *images.shape[1:]), np.uint16)
    return [str(folder / "scan.h5")]


def write_npy(folder, images):
    """The same samples as the library's array ``proj[column, row, view]``."""
    np.save(folder / "scan.npy", -np.log(images.astype(np.float64) / OPEN_BEAM).transpose(2, 1, 0)
            .astype(np.float32))
    return [str(folder / "scan.npy")]


# Each input kind, and how its rows count when the scan does not say.
INPUTS = {"TIFF": (write_tiff, "down"), "HDF5": (write_hdf5, "down"), ".npy": (write_npy, "up")}


def marker_position(volume: np.ndarray, scan: Scan) -> np.ndarray:
    """World (x, y, z) of the centroid of the voxels above half the peak."""
    bright = np.where(volume > 0.5 * volume.max(), volume, 0.0)
    return np.array([(bright.sum(axis=tuple(a for a in range(3) if a != axis)) * positions).sum() / bright.sum()
                     for axis, positions in enumerate(scan.geometry().axes())])


@pytest.mark.parametrize("given", [None, "up", "down"], ids=["rows as stored", "rows up", "rows down"])
@pytest.mark.parametrize("kind", INPUTS)
def test_the_marker_stands_where_the_rows_say(tmp_path, library_path, capsys, kind, given):
    """A scan without row_direction reads an image stack upright and an
    array with rows counting up; an explicit one is read as it says.  Rows
    read the wrong way mirror the marker in z only."""
    write, stored = INPUTS[kind]
    projections = write(tmp_path, scanner_images())
    values = dataclasses.replace(SCANNER, row_direction=given).to_dict()
    if given is None:
        del values["row_direction"]
    (tmp_path / "scan.json").write_text(json.dumps(values))
    assert main(["reconstruct", *projections, "--geometry", str(tmp_path / "scan.json"),
                 "--output", str(tmp_path / "v.npy")]) == 0, capsys.readouterr().err
    volume, _ = formats.read_volume(tmp_path / "v.npy")
    upright = (given or stored) == "down"
    expected = (MARKER[0], MARKER[1], MARKER[2] if upright else -MARKER[2])
    assert marker_position(np.asarray(volume), SCANNER) == pytest.approx(expected, abs=0.05)


@pytest.fixture
def drawn(monkeypatch):
    """The figures the commands draw, kept when they close them."""
    pyplot = pytest.importorskip("matplotlib.pyplot")
    figures = []
    monkeypatch.setattr(pyplot, "close", figures.append)
    return figures


def upward_on_screen(ax, start, end) -> bool:
    (_, low), (_, high) = ax.transData.transform([start, end])
    return high > low


@pytest.mark.parametrize("kind", ["TIFF", ".npy"])
def test_show_projection_draws_the_file_as_a_viewer_shows_it(tmp_path, capsys, drawn, kind):
    """An image file with row 0 at the top, an array with row 0 at the
    bottom; read as the scan says, z points up the picture either way."""
    write, stored = INPUTS[kind]
    projections = write(tmp_path, scanner_images())
    values = SCANNER.to_dict()
    del values["row_direction"]
    (tmp_path / "scan.json").write_text(json.dumps(values))
    assert main(["show-projection", *projections, "--geometry", str(tmp_path / "scan.json"),
                 "--output", str(tmp_path / "view.png")]) == 0, capsys.readouterr().err
    ax = drawn[-1].axes[0]
    bottom, top = ax.get_ylim()
    assert (top, bottom) == ((-0.5, 47.5) if stored == "down" else (47.5, -0.5))
    assert ("0 at the top" in ax.get_ylabel()) == (stored == "down")
    z_axis = next(line for line in ax.lines if line.get_color() == AXIS_COLOURS[2]).get_xydata()
    assert upward_on_screen(ax, z_axis[0], z_axis[-1])


def test_preview_draws_the_axial_slice_with_y_down(tmp_path, capsys, drawn):
    """As Fiji shows a z-plane: the lowest y at the top; the other slices
    stand upright, z up."""
    volume = np.zeros((20, 12, 8), np.float32)
    volume[2:5, 1:3, 3:6] = 1.0  # low x, low y, through the centre's z
    grid = formats.Grid((0.5, 0.5, 0.5), (-4.75, -2.75, -1.75))
    formats.write_volume(tmp_path / "v.mha", volume, grid)
    assert main(["preview", str(tmp_path / "v.mha"), "--output", str(tmp_path / "look.png")]) == 0, \
        capsys.readouterr().err
    axial, coronal, sagittal = drawn[-1].axes[:3]
    assert axial.get_ylim() == pytest.approx((3.0, -3.0)) and "↓" in axial.get_ylabel()
    # The marker's voxels (lowest y) are drawn in the slice's top rows.
    marker = axial.transData.transform([(-3.25, -2.25)])[0]
    centre = axial.transData.transform([(0.0, 0.0)])[0]
    assert marker[0] < centre[0] and marker[1] > centre[1]
    for ax in (coronal, sagittal):
        low, high = ax.get_ylim()
        assert low < high and "↑" in ax.get_ylabel()
