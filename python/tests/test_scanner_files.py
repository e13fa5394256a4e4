"""Raw counts in TIFF and HDF5/NeXus files, with flat and dark fields, read
as the line integrals they came from, view block by view block."""
import re
import tracemalloc

import h5py
import numpy as np
import pytest
import tifffile

import fdk_angle
from fdk_angle import formats, phantom
from fdk_angle.cli import main
from fdk_angle.demo import covering_scan
from fdk_angle.formats import counts

# Line integrals from float32 counts against those they were made from: the
# rounding of the counts to float32 and of -log to float32, a few ulps of
# the largest line integral (about 0.5 here).
LINE_INTEGRAL_TOLERANCE = 3e-7


class Scan:
    """A tiny scan of the head phantom as a scanner records it: counts
    (flat - dark) exp(-p) + dark in float32, a stack of three flats and one
    of two darks whose means are the fields the counts were made with."""

    def __init__(self, geometry):
        self.geometry = geometry
        self.p = phantom.project(phantom.shepp_logan(0.9 * geometry.fov_radius), geometry)
        rng = np.random.default_rng(3)
        shape = (geometry.n_v, geometry.n_u)
        self.flat = np.round(rng.uniform(900, 1100, shape)).astype(np.float32)
        self.dark = np.round(rng.uniform(5, 20, shape)).astype(np.float32)
        self.flats = np.stack([self.flat + 4, self.flat, self.flat - 4])
        self.darks = np.stack([self.dark + 1, self.dark - 1])
        transmission = np.exp(-self.p.transpose(2, 1, 0).astype(np.float64))
        self.views = (transmission * (self.flat - self.dark.astype(np.float64)) + self.dark).astype(np.float32)


@pytest.fixture
def scan(small_geometry):
    return Scan(small_geometry)


def write_tiff_pages(folder, scan, name="scan.tif", **compression):
    tifffile.imwrite(folder / name, scan.views, photometric="minisblack", **compression)
    tifffile.imwrite(folder / "flat.tiff", scan.flats, photometric="minisblack")
    tifffile.imwrite(folder / "dark.TIF", scan.darks, photometric="minisblack")
    return folder / name, {"flat": folder / "flat.tiff", "dark": folder / "dark.TIF"}


def write_tiff_files(folder, scan, pattern=False):
    """One file a view, numbered without padding so that name order is not
    view order (view 10 after view 9); flats and darks one file each."""
    (folder / "views").mkdir()
    for view, image in enumerate(scan.views):
        tifffile.imwrite(folder / "views" / f"proj_{view}.tif", image)
    for kind, images in (("flat", scan.flats), ("dark", scan.darks)):
        for k, image in enumerate(images):
            tifffile.imwrite(folder / f"{kind}_{k}.tif", image)
    scan_path = folder / "views" / "proj_*.tif" if pattern else folder / "views"
    return scan_path, {"flat": folder / "flat_*.tif", "dark": folder / "dark_*.tif"}


def write_nexus(folder, scan):
    """NXtomo: darks, flats, projections with an invalid frame among them,
    and a last flat, all in one dataset sorted by image_key."""
    n = scan.geometry.n_views
    frames = np.concatenate([scan.darks, scan.flats[:2], scan.views[:5], scan.views[:1], scan.views[5:],
                             scan.flats[2:]])
    key = [2, 2, 1, 1] + [0] * 5 + [3] + [0] * (n - 5) + [1]
    with h5py.File(folder / "scan.nxs", "w") as f:
        detector = f.create_group("entry/instrument/detector")
        detector.create_dataset("data", data=frames, chunks=(1,) + frames.shape[1:])
        detector.create_dataset("image_key", data=np.array(key, dtype=np.int32))
    return folder / "scan.nxs", {}


def write_data_exchange(folder, scan):
    with h5py.File(folder / "scan.h5", "w") as f:
        f["exchange/data"] = scan.views
        f["exchange/data_white"] = scan.flats
        f["exchange/data_dark"] = scan.darks
    return folder / "scan.h5", {}


def write_plain_hdf5(folder, scan):
    """A dataset named by the caller among others; flat and dark in files of
    their own, the dark a single 2-D image."""
    with h5py.File(folder / "scan.hdf5", "w") as f:
        f.create_dataset("measurement/counts", data=scan.views, chunks=(4, 3, scan.geometry.n_u),
                         compression="gzip")
        f["measurement/other"] = np.zeros((2, 2, 2))
    with h5py.File(folder / "flat.h5", "w") as f:
        f["flats"] = scan.flats
    with h5py.File(folder / "dark.h5", "w") as f:
        f["dark"] = scan.darks.mean(axis=0)
    return folder / "scan.hdf5", {"dataset": "/measurement/counts", "flat": folder / "flat.h5",
                                  "dark": folder / "dark.h5"}


WRITERS = {
    "multi-page TIFF": write_tiff_pages,
    "compressed multi-page TIFF": lambda folder, scan: write_tiff_pages(folder, scan, compression="zlib"),
    "multi-page TIFF named in capitals": lambda folder, scan: write_tiff_pages(folder, scan, "SCAN.TIF"),
    "folder of TIFFs": write_tiff_files,
    "pattern of TIFFs": lambda folder, scan: write_tiff_files(folder, scan, pattern=True),
    "NeXus": write_nexus,
    "Data Exchange": write_data_exchange,
    "plain HDF5 dataset": write_plain_hdf5,
}


@pytest.mark.parametrize("form", WRITERS)
def test_counts_read_as_the_line_integrals_they_came_from(tmp_path, scan, monkeypatch, form):
    # Blocks of 2 views, so that reading crosses block boundaries and, in
    # the NeXus file, a gap in the projection frames.
    monkeypatch.setattr(counts, "BLOCK_BYTES", 2 * 8 * scan.geometry.n_v * scan.geometry.n_u)
    path, options = WRITERS[form](tmp_path, scan)
    calls = []
    source = formats.open_projections(path, scan.geometry, progress=lambda *call: calls.append(call), **options)
    proj = source.array()
    assert proj.dtype == np.float32 and proj.shape == scan.geometry.proj_shape
    assert np.abs(proj - scan.p).max() < LINE_INTEGRAL_TOLERANCE
    assert calls[-1] == (17, 17) and [done for done, _ in calls] == sorted(done for done, _ in calls)
    # A band of detector rows is the same band of the whole.
    assert np.array_equal(source.rows(2, 5), proj[:, 2:5, :])
    assert source.bytes_read > 0 and source.total_bytes == scan.views.size * 4


def test_counts_reconstruct_to_the_volume_of_their_line_integrals(tmp_path, scan, library_path, capsys):
    """The whole command, in one call and slab by slab: TIFF and NeXus
    counts give the volume of the line integrals to within the rounding of
    the -log."""
    g = scan.geometry
    g.to_json(tmp_path / "g.json")
    expected = fdk_angle.fdk(scan.p, g)
    tiff, tiff_options = write_tiff_pages(tmp_path, scan)
    nexus, _ = write_nexus(tmp_path, scan)
    runs = [([str(tiff), "--flat", str(tiff_options["flat"]), "--dark", str(tiff_options["dark"])], "v.npy"),
            ([str(nexus), "--slabs", "2"], "v.zarr")]
    for arguments, output in runs:
        assert main(["reconstruct", *arguments, "--geometry", str(tmp_path / "g.json"),
                     "--output", str(tmp_path / output)]) == 0, capsys.readouterr().err
        volume, _ = formats.read_volume(tmp_path / output)
        scale = np.abs(expected).max()
        assert np.abs(np.asarray(volume[...]) - expected).max() < 1e-5 * scale
    assert re.search(r"Weighting and filtering \(ram-lak\): done", capsys.readouterr().err)


def _nexus_with_angles(folder, scan, rotation):
    """A NeXus scan recording its views' angles, 30 degrees apart from a
    scanner zero of its own, and a Scan JSON of its detector turning the way
    ``rotation`` says."""
    geometry = scan.geometry
    step = 360.0 / geometry.n_views
    with h5py.File(folder / "scan.nxs", "w") as f:
        f["entry/instrument/detector/data"] = np.concatenate([scan.flats, scan.views])
        f["entry/instrument/detector/image_key"] = np.array([1] * len(scan.flats) + [0] * geometry.n_views)
        f["entry/sample/rotation_angle"] = np.concatenate([np.zeros(len(scan.flats)),
                                                           12.0 + step * np.arange(geometry.n_views)])
    fdk_angle.Scan(source_to_isocentre=geometry.src_radius, source_to_detector=geometry.src_det_dist,
                   detector="equal-angle", detector_shape=(geometry.n_u, geometry.n_v),
                   pixel_size=(0.05, 0.4), rotation=rotation, n_views=geometry.n_views,
                   voxel_size=(0.2, 0.2, 0.2), volume_shape=(7, 6, 5)).to_json(folder / "scan.json")


DESCRIBED_COMMANDS = {
    "reconstruct": ["reconstruct", "--output", "v.npy"],
    "reconstruct by slabs": ["reconstruct", "--output", "v.zarr"],
    "reconstruct, centre found": ["reconstruct", "--output", "v.npy", "--centre", "auto"],
    "find-centre": ["find-centre"],
}


@pytest.mark.parametrize("command", DESCRIBED_COMMANDS)
def test_recorded_angles_are_held_to_a_scan_json(tmp_path, scan, library_path, monkeypatch, capsys, command):
    """Beamline files carry their angles: a Scan that turns as they do is
    read, one that turns the other way is refused before any work."""
    first, *rest = DESCRIBED_COMMANDS[command]
    argv = [first, "scan.nxs", "--geometry", "scan.json", *rest]
    monkeypatch.chdir(tmp_path)
    _nexus_with_angles(tmp_path, scan, rotation=1)
    assert main(argv) == 0, capsys.readouterr().err
    capsys.readouterr()
    _nexus_with_angles(tmp_path, scan, rotation=-1)
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert err.endswith("\n") and err.splitlines()[-1].startswith(
        "fdk_angle: error: scan.nxs: projection 1 was taken at 33.1765 degrees, 21.1765 after the first, but the "
        "scan turns -21.1765 degrees from the first view to it (start_angle 0, -21.1765 degrees a view)"), err
    assert "Traceback" not in err


def test_samples_without_a_logarithm_are_clipped_and_counted(tmp_path, scan):
    """Counts at or below the dark, a transmission under the floor, and a
    pixel whose flat is not above its dark: finite line integrals, counted
    in one line."""
    views, flat = scan.views.copy(), scan.flat.copy()
    views[3, 2, 4] = scan.dark[2, 4]         # counts at the dark
    views[5, 1, 1] = 0.0                     # below the dark
    views[6, 0, 7] = scan.dark[0, 7] + 1e-4  # a transmission of 1e-7
    flat[4, 6] = scan.dark[4, 6]             # a dead pixel
    tifffile.imwrite(tmp_path / "scan.tif", views, photometric="minisblack")
    tifffile.imwrite(tmp_path / "flat.tif", flat)
    tifffile.imwrite(tmp_path / "dark.tif", scan.dark)
    lines = []
    source = formats.open_projections(tmp_path / "scan.tif", scan.geometry, flat=tmp_path / "flat.tif",
                                      dark=tmp_path / "dark.tif", report=lines.append)
    proj = source.array()
    # Read lazily in pieces (as the pipeline reads), the same samples and
    # one line for them all.
    lazy = source.samples()
    later = np.concatenate([lazy[:, :2, 5:], lazy[:, 2:, 5:]], axis=1)
    assert np.array_equal(np.concatenate([lazy[:, :, :5], later], axis=2), proj)
    lazy.report_read()
    assert lines[1] == lines.pop(0)
    assert np.isfinite(proj).all()
    floor = np.float32(-np.log(counts.MIN_TRANSMISSION))
    assert proj[4, 2, 3] == proj[1, 1, 5] == proj[7, 0, 6] == floor
    assert (proj[6, 4, :] == 0).all()
    untouched = np.ones(proj.shape, bool)
    untouched[4, 2, 3] = untouched[1, 1, 5] = untouched[7, 0, 6] = False
    untouched[6, 4, :] = False
    assert np.abs(proj - scan.p)[untouched].max() < LINE_INTEGRAL_TOLERANCE
    assert len(lines) == 1
    assert re.fullmatch(r".*scan\.tif: 3 of 1989 samples .* clipped to transmission 1e-06 \(line integral 13\.8\); "
                        r"1 detector pixels whose flat is not above the dark set to line integral 0", lines[0])


@pytest.mark.parametrize("rings", [None, 3])
def test_a_reconstruction_states_the_clipped_counts_once(tmp_path, scan, library_path, rings):
    """Ring suppression reads the counts twice (its stripes, then the
    preparation): what was clipped is stated once, counted once."""
    views = scan.views.copy()
    views[5, 1, 1] = 0.0  # below the dark
    tifffile.imwrite(tmp_path / "scan.tif", views, photometric="minisblack")
    tifffile.imwrite(tmp_path / "flat.tif", scan.flat)
    tifffile.imwrite(tmp_path / "dark.tif", scan.dark)
    lines = []
    source = formats.open_projections(tmp_path / "scan.tif", scan.geometry, flat=tmp_path / "flat.tif",
                                      dark=tmp_path / "dark.tif", report=lines.append)
    fdk_angle.pipeline.reconstruct_record(source, scan.geometry, rings=rings)
    assert len(lines) == 1 and re.fullmatch(r".*scan\.tif: 1 of 1989 samples .* clipped .*", lines[0]), lines


def test_reading_holds_one_block_of_counts_beside_the_result(tmp_path, monkeypatch):
    """Peak memory of reading: the float32 result and a block or two of
    working copies, never all counts at once."""
    g = covering_scan(grid_size=8, n_views=200, fov_radius=1.0, src_radius=4.0, src_det_dist=8.0, n_u=64, n_v=48)
    views = np.full((g.n_views, g.n_v, g.n_u), 500, dtype=np.float32)
    tifffile.imwrite(tmp_path / "scan.tif", views, photometric="minisblack")
    tifffile.imwrite(tmp_path / "flat.tif", np.full((g.n_v, g.n_u), 1000, np.float32))
    monkeypatch.setattr(counts, "BLOCK_BYTES", 256 << 10)
    source = formats.open_projections(tmp_path / "scan.tif", g, flat=tmp_path / "flat.tif")
    tracemalloc.start()
    try:
        proj = source.array()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert np.allclose(proj, np.log(2))
    assert peak < proj.nbytes + 4 * counts.BLOCK_BYTES < proj.nbytes + views.nbytes


def _tiff(name, data, **options):
    return lambda folder: tifffile.imwrite(folder / name, data, **options)


def _hdf5(name, datasets):
    def write(folder):
        with h5py.File(folder / name, "w") as f:
            for path, data in datasets.items():
                f[path] = data
    return write


def _files(*writers):
    def write(folder):
        for writer in writers:
            writer(folder)
    return write


def _folder(name, images):
    def write(folder):
        (folder / name).mkdir()
        for k, image in enumerate(images):
            tifffile.imwrite(folder / name / f"{k:03}.tif", image)
    return write


_COUNTS = np.full((17, 9, 13), 400, np.float32)
_FLAT = np.full((9, 13), 1000, np.float32)
_WITH_NAN = _COUNTS.copy()
_WITH_NAN[3, 2, 4] = np.nan
_GOOD_FLAT = _tiff("flat.tif", _FLAT)

# (files written, arguments after "reconstruct", the one line expected)
BAD_FILES = [
    (_files(_tiff("scan.tif", _COUNTS[:, :, :12], photometric="minisblack"), _GOOD_FLAT),
     ["scan.tif", "--flat", "flat.tif"],
     r"scan\.tif: the projection images are 12 x 9 pixels \(columns x rows\), but the geometry's n_u, n_v are "
     r"13, 9: set n_u to 12 and n_v to 9$"),
    (_files(_tiff("scan.tif", _COUNTS[:16], photometric="minisblack"), _GOOD_FLAT), ["scan.tif", "--flat", "flat.tif"],
     r"scan\.tif: holds 16 projections, but the geometry's n_views is 17: set n_views to 16$"),
    (_files(_tiff("scan.tif", _COUNTS, photometric="minisblack"), _tiff("flat.tif", _FLAT[:8])),
     ["scan.tif", "--flat", "flat.tif"],
     r"flat\.tif: the flat images are 13 x 8 pixels \(columns x rows\), but the projections are 13 x 9: give the "
     r"flat images of this detector \(--flat\)$"),
    (_tiff("scan.tif", _COUNTS, photometric="minisblack"), ["scan.tif"],
     r"scan\.tif: raw counts need a flat field .* give one \(--flat\)"),
    (_files(_tiff("scan.tif", _WITH_NAN, photometric="minisblack"), _GOOD_FLAT), ["scan.tif", "--flat", "flat.tif"],
     r"scan\.tif, page 3: sample nan at row 2, column 4 is not finite"),
    (_files(_folder("views", list(_COUNTS[:9]) + [_COUNTS[0, :, :12]] + list(_COUNTS[10:])), _GOOD_FLAT),
     ["views", "--flat", "flat.tif"], r"views/009\.tif: a 9 x 12 image of float32, but 000\.tif is 9 x 13"),
    (_files(_folder("views", []), _GOOD_FLAT), ["views", "--flat", "flat.tif"], r"views: no TIFF files"),
    (_files(_tiff("scan.tif", np.zeros((17, 9, 13, 3), np.uint8), photometric="rgb"), _GOOD_FLAT),
     ["scan.tif", "--flat", "flat.tif"], r"scan\.tif: images have 3 samples per pixel"),
    (_files(_tiff("scan.tif", _COUNTS.astype(np.complex64)), _GOOD_FLAT), ["scan.tif", "--flat", "flat.tif"],
     r"scan\.tif: samples of type complex64 are not counts"),
    (lambda folder: (folder / "scan.tif").write_text("not an image"), ["scan.tif", "--flat", "flat.tif"],
     r"scan\.tif: not a readable TIFF file"),
    (_files(_tiff("scan.tif", _COUNTS, photometric="minisblack"), _GOOD_FLAT),
     ["scan.tif", "--flat", "flat.tif", "--dataset", "/data"], r"scan\.tif: TIFF files have no datasets"),
    (_files(_tiff("scan.tif", _COUNTS, photometric="minisblack"), _GOOD_FLAT),
     ["scan.tif", "--flat", "flat.tif", "--layout", "detector"],
     r"scan\.tif: the format stores images \[view\]\[row\]\[column\] \(layout 'views'\), not layout 'detector'"),
    (_hdf5("scan.h5", {"data": _COUNTS, "flat": _FLAT}), ["scan.h5", "--dataset", "/nothere"],
     r"scan\.h5: dataset /nothere does not exist \(3-D datasets here: /data\)"),
    (_hdf5("scan.h5", {"a": _COUNTS, "b": _COUNTS}), ["scan.h5"],
     r"scan\.h5: which dataset holds the projections\? name it \(--dataset\); 3-D datasets here: /a, /b"),
    (_files(_hdf5("scan.h5", {"data": np.zeros((0, 9, 13), np.uint16)}), _GOOD_FLAT),
     ["scan.h5", "--flat", "flat.tif"], r"scan\.h5: holds no projection images"),
    (_hdf5("scan.h5", {"data": np.array([[["a"] * 13] * 9] * 17, dtype="S1")}), ["scan.h5"],
     r"scan\.h5: samples of type \|S1 are not counts"),
    (_hdf5("scan.nxs", {"entry/instrument/detector/data": _COUNTS,
                        "entry/instrument/detector/image_key": np.zeros(17, np.int8)}), ["scan.nxs"],
     r"scan\.nxs: raw counts need a flat field"),
    (_files(_hdf5("scan.h5", {"data": _COUNTS}), _hdf5("flat.h5", {"a": _FLAT, "b": _FLAT})),
     ["scan.h5", "--flat", "flat.h5"],
     r"flat\.h5: a file of flats or darks holds one dataset of images; 2-D or 3-D datasets here: /a, /b"),
    (lambda folder: (folder / "scan.h5").write_text("not HDF5"), ["scan.h5"], r"scan\.h5: not a readable HDF5 file"),
    (lambda folder: np.save(folder / "p.npy", _COUNTS.transpose(2, 1, 0)), ["p.npy", "--flat", "flat.tif"],
     r"p\.npy: numpy array takes no flat"),
]


@pytest.mark.parametrize("write, arguments, message", BAD_FILES,
                         ids=[re.sub(r"\\", "", message)[:50] for _, _, message in BAD_FILES])
def test_bad_scanner_files_are_one_line_naming_the_file(tmp_path, small_geometry, monkeypatch, capsys,
                                                        write, arguments, message):
    small_geometry.to_json(tmp_path / "g.json")
    write(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert main(["reconstruct", *arguments, "--geometry", "g.json", "--output", "v.npy"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("fdk_angle: error: "), err
    assert re.search(message, err), err
    assert not (tmp_path / "v.npy").exists()


# (Scan fields that differ from the files, the one line expected): the
# projections are 13 columns by 9 rows, 17 views.
MISDESCRIBED_SCANS = [
    (dict(detector_shape=(9, 13)), r"scan\.tif: the projection images are 13 x 9 pixels \(columns x rows\), but "
                                   r"the Scan's detector_shape is \(9, 13\) \(columns, rows\), swapped: set "
                                   r"detector_shape to \(13, 9\)$"),
    (dict(detector_shape=(26, 18)), r"but the Scan's detector_shape is \(26, 18\) \(columns, rows\): set "
                                    r"detector_shape to \(13, 9\)$"),
    (dict(n_views=16), r"scan\.tif: holds 17 projections, but the Scan's n_views is 16: set n_views to 17$"),
    # Fewer files than views, as when a part of the turn is kept: n_views
    # alone would spread them over the whole angular_range.
    (dict(n_views=18), r"scan\.tif: holds 17 projections, but the Scan's n_views is 18: set n_views to 17, and "
                       r"angular_range to 340 if the views are still 20° apart$"),
]


@pytest.mark.parametrize("fields, message", MISDESCRIBED_SCANS)
def test_a_scan_json_that_misdescribes_the_images_is_told_which_field_to_change(tmp_path, small_geometry,
                                                                                monkeypatch, capsys, fields, message):
    geometry = small_geometry
    described = dict(source_to_isocentre=geometry.src_radius, source_to_detector=geometry.src_det_dist,
                     detector="equal-angle", detector_shape=(geometry.n_u, geometry.n_v), pixel_size=(0.05, 0.4),
                     n_views=geometry.n_views, voxel_size=(0.2, 0.2, 0.2), volume_shape=(7, 6, 5))
    fdk_angle.Scan(**{**described, **fields}).to_json(tmp_path / "scan.json")
    _files(_tiff("scan.tif", _COUNTS, photometric="minisblack"), _GOOD_FLAT)(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert main(["reconstruct", "scan.tif", "--flat", "flat.tif", "--geometry", "scan.json", "--output", "v.npy"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err.rstrip("\n")), err


def test_input_files_name_flat_and_dark_fields(tmp_path, scan):
    path, options = write_tiff_files(tmp_path, scan, pattern=True)
    names = [p.name for p in formats.projection_files(path, **options).paths]
    assert names == [f"proj_{view}.tif" for view in range(17)] + ["flat_0.tif", "flat_1.tif", "flat_2.tif",
                                                                   "dark_0.tif", "dark_1.tif"]
