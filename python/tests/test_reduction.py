"""A Scan JSON's grid given on the command line, and the scan reduced for a
quick look (a range of its views, its detector binned): each equals the
reconstruction of a file that holds only what it reads, described by the
Scan it becomes, whether the volume is written whole or slab by slab."""
import dataclasses
import json

import h5py
import numpy as np
import pytest
import tifffile

from fdk_angle import Scan, formats
from fdk_angle.cli import main
from fdk_angle.phantom import Ellipsoid, project_scan
from fdk_angle.reduction import Reduction

# A lab flat panel scaled down: an odd number of columns and rows (bins
# leave some over), the central ray off the centre, 120 views of 3 degrees.
SCANNER = Scan(source_to_isocentre=40.0, source_to_detector=60.0, detector_shape=(65, 49), pixel_size=(0.2, 0.2),
               row_direction="down", detector_offset=(2.0, 1.5), n_views=120, voxel_size=(0.3, 0.3, 0.3),
               volume_shape=(20, 16, 12))
MARKER = (1.5, -1.0, 0.8)  # off every axis: a mirror or a turn moves it
OPEN_BEAM = 60000.0


@pytest.fixture(scope="module")
def counts() -> np.ndarray:
    """The scan as a scanner stores it: uint16 ``[view][row][column]``."""
    proj = project_scan([Ellipsoid(MARKER, (0.6,) * 3, 0.0, 2.0)], SCANNER)
    return np.round(OPEN_BEAM * np.exp(-proj.transpose(2, 1, 0))).astype(np.uint16)


def write_counts(folder, images, name="views"):
    """A folder of TIFF files, one a view, and flat and dark stacks beside it."""
    (folder / name).mkdir()
    for view, image in enumerate(images):
        tifffile.imwrite(folder / name / f"{view:04d}.tif", image)
    tifffile.imwrite(folder / "flat.tif", np.full((4, *images.shape[1:]), OPEN_BEAM, np.uint16),
                     photometric="minisblack")
    tifffile.imwrite(folder / "dark.tif", np.zeros((4, *images.shape[1:]), np.uint16), photometric="minisblack")
    return [str(folder / name), "--flat", str(folder / "flat.tif"), "--dark", str(folder / "dark.tif")]


def write_scan(path, scan: Scan) -> str:
    path.write_text(scan.to_json())
    return str(path)


def reconstruct(projections, geometry, output, *options) -> np.ndarray:
    assert main(["reconstruct", *projections, "--geometry", geometry, "--output", str(output), *options]) == 0
    volume, _ = formats.read_volume(output)
    return np.asarray(volume)


def line_integrals(images: np.ndarray) -> np.ndarray:
    """The counts as the reader turns them into ``proj[column, row, view]``."""
    return (-np.log(images.astype(np.float64) / OPEN_BEAM)).astype(np.float32).transpose(2, 1, 0)


def test_a_binned_preview_on_a_grid_of_its_own_places_the_marker(tmp_path, counts, library_path):
    projections = write_counts(tmp_path, counts)
    volume = reconstruct(projections, write_scan(tmp_path / "scan.json", SCANNER), tmp_path / "v.npy",
                         "--dimension", "24,20,16", "--spacing", "0.4", "--origin=-4.4,-4.8,-2.6", "--bin", "2")
    assert volume.shape == (24, 20, 16)
    # The first voxel at the origin: the grid's centre at (0.2, -1.0, 0.4).
    grid = dataclasses.replace(SCANNER, volume_shape=(24, 20, 16), voxel_size=(0.4,) * 3,
                               volume_centre=(0.2, -1.0, 0.4))
    bright = np.where(volume > 0.5 * volume.max(), volume, 0.0)
    found = [(bright.sum(axis=tuple(a for a in range(3) if a != axis)) * positions).sum() / bright.sum()
             for axis, positions in enumerate(grid.geometry().axes())]
    np.testing.assert_allclose(found, MARKER, atol=0.2)


# (the views, the first view's angle, the angle covered): short scans cut
# from the full turn, and every second or third view.
VIEW_RANGES = {"short": (slice(0, 66), 0.0), "short, later": (slice(40, 106), 120.0),
               "every second": (slice(0, 120, 2), 0.0), "every third from 1": (slice(1, 120, 3), 3.0)}


def write_nexus(folder, images):
    """A NeXus file of the scan with its flats, recording the angle of
    every view from a scanner zero of its own."""
    with h5py.File(folder / "scan.nxs", "w") as f:
        f["entry/instrument/detector/data"] = np.concatenate([np.full((4, *images.shape[1:]), OPEN_BEAM, np.uint16),
                                                              images])
        f["entry/instrument/detector/image_key"] = np.array([1] * 4 + [0] * len(images))
        f["entry/sample/rotation_angle"] = np.concatenate([np.zeros(4), 12.0 + SCANNER.step * np.arange(len(images))])
    return [str(folder / "scan.nxs")]


@pytest.mark.parametrize("write_full", [write_counts, write_nexus], ids=["TIFF folder", "NeXus with angles"])
@pytest.mark.parametrize("views, start", VIEW_RANGES.values(), ids=VIEW_RANGES.keys())
def test_a_range_of_views_is_the_scan_of_those_views(tmp_path, counts, library_path, views, start, write_full):
    (tmp_path / "full").mkdir()
    full = write_full(tmp_path / "full", counts)
    kept = range(120)[views]
    alone = write_counts(tmp_path, counts[views])
    short = dataclasses.replace(SCANNER, n_views=len(kept), start_angle=start,
                                angular_range=len(kept) * kept.step * SCANNER.step)
    expected = reconstruct(alone, write_scan(tmp_path / "short.json", short), tmp_path / "alone.npy")
    text = f"{views.start}:{views.stop}:{views.step or 1}"
    got = reconstruct(full, write_scan(tmp_path / "full.json", SCANNER), tmp_path / "got.npy", "--views", text)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("binning, first", [(2, (0, 0)), (3, (1, 0))], ids=["2", "3"])
def test_binning_is_the_scan_of_binned_line_integrals(tmp_path, counts, library_path, binning, first):
    """65 x 49 pixels: binned by 3, the two columns over are dropped one a
    side, so the central ray stays where it was."""
    projections = write_counts(tmp_path, counts)
    shape = tuple(n // binning for n in SCANNER.detector_shape)
    cut = line_integrals(counts)[first[0]:first[0] + shape[0] * binning, first[1]:first[1] + shape[1] * binning]
    binned = cut.reshape(shape[0], binning, shape[1], binning, -1).astype(np.float64).mean(axis=(1, 3))
    np.save(tmp_path / "binned.npy", binned.astype(np.float32))
    offset = tuple((o + (n - binning * b) / 2 - f) / binning
                   for o, n, b, f in zip(SCANNER.detector_offset, SCANNER.detector_shape, shape, first))
    assert offset == ((2.0 + 0.5) / 2, (1.5 + 0.5) / 2) if binning == 2 else (2.0 / 3, (1.5 + 0.5) / 3)
    scan = dataclasses.replace(SCANNER, detector_shape=shape, pixel_size=(0.2 * binning,) * 2, detector_offset=offset)
    expected = reconstruct([str(tmp_path / "binned.npy")], write_scan(tmp_path / "binned.json", scan),
                           tmp_path / "expected.npy")
    got = reconstruct(projections, write_scan(tmp_path / "scan.json", SCANNER), tmp_path / "got.npy",
                      "--bin", str(binning))
    np.testing.assert_array_equal(got, expected)


SELECTIONS = {"all": np.s_[:, :, :], "a band of rows": np.s_[:, 3:7, 2:9], "stepped": np.s_[1::2, ::3, ::2],
              "backwards": np.s_[::-1, 5:1:-1, ::-4], "empty": np.s_[:, 4:4, :]}


@pytest.mark.parametrize("selection", SELECTIONS.values(), ids=SELECTIONS.keys())
def test_reduced_samples_select_as_an_array_of_them_would(selection):
    """Any selection of the reduced samples is that of the whole reduced
    array: the scan's views 3, 5, ... 27 of 11 x 23 pixels binned by 3
    (the two columns over dropped one a side)."""
    samples = np.random.default_rng(3).uniform(0, 2, (11, 23, 30)).astype(np.float32)
    scan = dataclasses.replace(SCANNER, detector_shape=(11, 23), n_views=30, pixel_size=(0.8, 0.8))
    reduction = Reduction.of(scan, slice(3, 28, 2), 3)
    whole = samples[1:10, 1:22, 3:28:2].reshape(3, 3, 7, 3, 13).astype(np.float64).mean(axis=(1, 3))
    np.testing.assert_array_equal(reduction.samples(samples)[selection], whole.astype(np.float32)[selection])


OPTIONS = {"views": ["--views", "10:76"], "bin": ["--bin", "2"], "every second view": ["--views", "::2"],
           "grid": ["--dimension", "16,12,10", "--spacing", "0.5", "--origin=-3,-3,-2"]}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_slab_by_slab_equals_the_whole_volume_and_resumes_only_alike(tmp_path, counts, library_path, capsys,
                                                                      options):
    projections = write_counts(tmp_path, counts)
    geometry = write_scan(tmp_path / "scan.json", SCANNER)
    whole = reconstruct(projections, geometry, tmp_path / "whole.npy", *options)
    slabs = reconstruct(projections, geometry, tmp_path / "v.zarr", "--processes", "2", "--slabs", "3", *options)
    np.testing.assert_array_equal(slabs, whole)
    capsys.readouterr()
    other = ["--views", "0:120:3"] if "--views" in options else ["--bin", "3"] if "--bin" in options else \
        ["--dimension", "16,12,10", "--spacing", "0.5", "--origin=-3,-3,-1.5"]
    assert main(["reconstruct", *projections, "--geometry", geometry, "--output", str(tmp_path / "v.zarr"),
                 *other]) == 2
    assert len(capsys.readouterr().err.strip().splitlines()) == 1


# (the geometry, the options, what the one line says)
REFUSED = {
    "grid of a record": ("record", ["--dimension", "8"], "--dimension goes with a Scan or an RTK geometry"),
    "views of a record": ("record", ["--views", "0:10"], "--views goes with a Scan"),
    "bin of a record": ("record", ["--bin", "2"], "--bin goes with a Scan"),
    "x and y apart": ("scan", ["--spacing", "0.3,0.4,0.3"], "--spacing 0.3,0.4,0.3: a Scan's voxels"),
    "grid past the source": ("scan", ["--dimension", "400", "--spacing", "1"], "--dimension, --spacing: "),
    "no views": ("scan", ["--views", "5:5"], "--views 5:5:1: must be a range of views within the scan's 0:120"),
    "views past the scan": ("scan", ["--views", "100:130"], "within the scan's 0:120"),
    "views counted back": ("scan", ["--views=-10:"], "within the scan's 0:120"),
    "no step": ("scan", ["--views", "0:120:0"], "STEP must be 1 or more"),
    "not a range": ("scan", ["--views", "0-60"], "--views 0-60: must be FIRST:LAST"),
    "too short a scan": ("scan", ["--views", "0:40"], "--views 0:40:1: angular_range = 120"),
    "no bin": ("scan", ["--bin", "0"], "--bin 0: must be a whole number of pixels, 1 or more"),
    "bin past the detector": ("scan", ["--bin", "50"], "--bin 50: larger than the detector, 65 x 49"),
    "centre found in bins": ("scan", ["--bin", "2", "--centre", "auto"], "--centre auto prints the offset in the "
                                                                         "detector's own pixels, not binned ones"),
}


@pytest.mark.parametrize("geometry, options, said", REFUSED.values(), ids=REFUSED.keys())
def test_options_that_cannot_apply_are_refused_in_one_line(tmp_path, counts, small_geometry, capsys,
                                                           geometry, options, said):
    if geometry == "record":
        np.save(tmp_path / "p.npy", np.zeros(small_geometry.proj_shape, np.float32))
        projections, path = [str(tmp_path / "p.npy")], str(tmp_path / "g.json")
        small_geometry.to_json(path)
    else:
        projections, path = write_counts(tmp_path, counts[:1].repeat(120, axis=0)), \
            write_scan(tmp_path / "scan.json", SCANNER)
    assert main(["reconstruct", *projections, "--geometry", path, "--output", str(tmp_path / "v.npy"),
                 *options]) == 2
    error = capsys.readouterr().err.strip()
    assert said in error and len(error.splitlines()) == 1
    assert not (tmp_path / "v.npy").exists()
