"""The streaming pipeline from a scan's samples to a volume: blocks and
threads change nothing, files are read as arrays are, non-finite samples are
found where the user put them, and options a route cannot use are refused."""
import dataclasses
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle import filtering, formats, phantom, pipeline, preparation
from fdk_angle.cli import main
from fdk_angle.formats import Grid, metaimage

from conftest import PACKAGE_ROOT
from test_slabs_driver import MPI_ENVIRONMENT

from test_scan import DISPLACED, HEAD, SHORT, scan

SMALL = dict(volume_shape=(16, 16, 16), voxel_size=(4.0, 4.0, 4.0))
SCANS = {
    "flat": dict(detector="flat", n_views=60),
    "cylindrical, off centre, turning back": dict(detector="cylindrical", detector_offset=(-1.5, 2.0),
                                                  rotation=-1, n_views=60),
    "short, flat": dict(SHORT, detector="flat"),
    "views resampled in angle": dict(angular_range=261.0, n_views=100, resample_angles=True),
    "displaced, cylindrical, masked": dict(DISPLACED, detector="cylindrical", outside="nan", n_views=60),
}


def _bits(volume: np.ndarray) -> np.ndarray:
    return np.asarray(volume).view(np.uint32)


def _tiny_blocks(monkeypatch, threads: int) -> None:
    """Blocks of two views by one library row, on ``threads`` threads."""
    monkeypatch.setattr(preparation, "VIEWS_PER_BLOCK", 2)
    monkeypatch.setattr(preparation, "WORKING_BYTES", 1)
    monkeypatch.setattr(preparation, "worker_threads", lambda: threads)


@pytest.mark.parametrize("fields", SCANS.values(), ids=SCANS.keys())
def test_blocks_and_threads_change_no_bit(library_path, monkeypatch, fields):
    the_scan = scan(**SMALL, **fields)
    proj = phantom.project_scan(HEAD, the_scan)
    whole = fdk_angle.fdk(proj, the_scan)
    with monkeypatch.context() as patch:
        _tiny_blocks(patch, threads=4)
        blocked = fdk_angle.fdk(proj, the_scan)
    np.testing.assert_array_equal(_bits(blocked), _bits(whole))


def test_a_short_scans_missing_views_are_zero_and_its_own_are_prepared():
    the_scan = scan(**SMALL, **SHORT)
    short = preparation.ScanPreparation(the_scan)
    geometry = short.geometry
    out = np.full(geometry.proj_shape, np.nan, dtype=np.float32)
    out[:, :, short.views:] = 0
    short.run(preparation.ScanSamples(phantom.project_scan(HEAD, the_scan)), out, 0, geometry.n_v)
    assert np.isfinite(out).all()
    assert np.count_nonzero(out[:, :, :short.views].any(axis=(0, 1))) == short.views
    assert not out[:, :, short.views:].any()


@pytest.mark.parametrize("dtype", ["<f4", ">f8"])
def test_a_file_stack_is_read_as_the_array_it_holds(library_path, tmp_path, monkeypatch, dtype):
    """A memory-mapped stack [view][row][column] is read block by block
    from the file (pread), little- or big-endian, any real sample type."""
    the_scan = scan(**SMALL, detector="flat", n_views=60)
    proj = phantom.project_scan(HEAD, the_scan).astype(dtype)
    path = tmp_path / "stack.mha"
    metaimage.write_single(path, proj.astype(np.float32), Grid((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)))
    if dtype != "<f4":
        raw = tmp_path / "stack.raw"
        raw.write_bytes(np.ascontiguousarray(proj.transpose(2, 1, 0)).tobytes())
        path = tmp_path / "stack.mhd"
        path.write_text(f"ObjectType = Image\nNDims = 3\nDimSize = {' '.join(map(str, proj.shape))}\n"
                        f"ElementType = MET_DOUBLE\nBinaryDataByteOrderMSB = True\nElementDataFile = stack.raw\n")
    mapped = metaimage.open_stack(path).transpose(2, 1, 0)
    assert preparation.ScanSamples(mapped)._file is not None
    expected = fdk_angle.fdk(np.array(proj), the_scan)
    _tiny_blocks(monkeypatch, threads=3)
    np.testing.assert_array_equal(_bits(fdk_angle.fdk(mapped, the_scan)), _bits(expected))


def test_non_finite_samples_are_found_where_the_detector_has_them(library_path):
    the_scan = scan(**SMALL, detector="flat", n_views=60)
    proj = phantom.project_scan(HEAD, the_scan)
    proj[30, 1, 3] = np.inf     # later in index order, in an earlier block
    proj[5, 2, 40] = np.nan
    with pytest.raises(filtering.NonFiniteSamplesError, match=r"2 non-finite .* column 5, row 2, view 40"):
        fdk_angle.fdk(proj, the_scan)
    fixed = proj.copy()
    filtering.fill_from_row_neighbours(fixed, ~np.isfinite(fixed))
    with pytest.warns(filtering.ReplacedSamplesWarning, match="2 non-finite"):
        replaced = fdk_angle.fdk(proj, the_scan, non_finite="mean")
    np.testing.assert_array_equal(_bits(replaced), _bits(fdk_angle.fdk(fixed, the_scan)))


DESCRIPTIONS = {
    "flat, short": (dict(SHORT, detector="flat"),
                    r"Preparing 130 views: resampling 72 x 56 flat-panel columns onto \d+ fan angles, "
                    r"Parker weights over 258 degrees, hann filter"),
    "cylindrical, resampled in angle": (
        dict(detector="cylindrical", angular_range=358.0, n_views=100, resample_angles=True),
        r"Preparing 100 views: interpolated onto steps of 3.564 degrees \(101 a turn\), resampling 72 x 56 "
        r"cylindrical rows onto \d+ heights, Parker weights over 352.9 degrees, hann filter"),
}


@pytest.mark.parametrize("fields, line", DESCRIPTIONS.values(), ids=DESCRIPTIONS.keys())
def test_the_progress_line_says_what_the_preparation_does(fields, line):
    described = preparation.ScanPreparation(scan(**SMALL, **fields), "hann").describe()
    assert re.fullmatch(line, described), described


RTK_DATA = "tests/data/flat_projections.mha", "tests/data/flat_geometry.xml"
REFUSED = [
    (["--geometry", RTK_DATA[1], "--flat", "flat.tif"], "takes no flat"),
    (["--geometry", RTK_DATA[1], "--dark", "dark.tif"], "takes no dark"),
    (["--geometry", RTK_DATA[1], "--dataset", "data"], "takes no dataset"),
    (["--geometry", RTK_DATA[1], "--layout", "views"], "--layout goes with the library's record"),
    (["--geometry", RTK_DATA[1], "--processes", "2"], "--processes goes with a slab reconstruction"),
    (["--geometry", RTK_DATA[1], "--rank", "0"], "--rank goes with a slab reconstruction"),
    (["--geometry", "scan.json", "--slabs", "2"], "--slabs goes with a slab reconstruction"),
]


@pytest.mark.parametrize("arguments, message", REFUSED)
def test_options_a_route_cannot_use_are_refused(tmp_path, capsys, monkeypatch, arguments, message):
    monkeypatch.chdir(Path(__file__).parent.parent)
    assert main(["reconstruct", RTK_DATA[0], *arguments, "--dimension", "8",
                 "--output", str(tmp_path / "v.mha")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err
    assert not list(tmp_path.iterdir())


def test_an_rtk_scan_reconstructs_slab_by_slab_bit_for_bit(library_path, tmp_path, capsys):
    """Each process reads and prepares only the rows its slab sees, and
    the slabs make the single-process volume (both in RTK's frame)."""
    from rtk_scans import RtkScan, rtk_shepp_logan
    simulated = RtkScan(tuple(30.0 + 2.0 * i for i in range(110)), 800.0, 1200.0, (64, 56), (3.0, 3.0),
                        (-94.5, -82.5))
    xml, mha = simulated.write(tmp_path, simulated.project(rtk_shepp_logan(60.0)))
    grid = ["--dimension", "32", "--spacing", "4", "--outside", "zero"]
    whole = tmp_path / "whole.mha"
    assert main(["reconstruct", str(mha), "--geometry", str(xml), *grid, "--output", str(whole)]) == 0
    volume = tmp_path / "volume.zarr"
    for rank in (0, 1, 2):
        assert main(["reconstruct", str(mha), "--geometry", str(xml), *grid, "--output", str(volume),
                     "--processes", "3", "--rank", str(rank)]) == 0
    err = capsys.readouterr().err
    read = [float(share) / 100 for share in re.findall(r"MiB read \((\d+)%\)", err)]
    assert len(read) == 3 and max(read) < 0.75
    slabs, _ = fdk_angle.formats.read_volume(volume)
    expected, _ = metaimage.read_image(whole)
    np.testing.assert_array_equal(_bits(np.asarray(slabs[:])), _bits(expected))
    # The same output with other scan options is another reconstruction.
    assert main(["reconstruct", str(mha), "--geometry", str(xml), *grid[:4], "--output", str(volume),
                 "--processes", "3", "--rank", "0"]) == 2
    assert "holds another reconstruction" in capsys.readouterr().err


# A scan whose slabs equal the whole volume bit for bit (dyadic voxel
# heights): a short scan on a flat panel, resampled and Parker-weighted.
SLAB_SCAN = dict(SHORT, detector="flat", volume_shape=(24, 24, 16), voxel_size=(2.0, 2.0, 2.0))
FLAT, DARK = 4000.0, 100.0


def _write_counts(tmp_path: Path, the_scan) -> dict[str, list[str]]:
    """The scan's line integrals stored as each input kind a Scan JSON
    describes, with the options that read it back."""
    import h5py
    import tifffile
    import zarr
    proj = phantom.project_scan(HEAD, the_scan).astype(np.float32)
    images = proj.transpose(2, 1, 0)  # [view][row][column]
    counts = np.round(DARK + (FLAT - DARK) * np.exp(-images)).astype(np.uint16)
    tifffile.imwrite(tmp_path / "flat.tif", np.full(images.shape[1:], FLAT, dtype=np.uint16))
    tifffile.imwrite(tmp_path / "dark.tif", np.full(images.shape[1:], DARK, dtype=np.uint16))
    fields = ["--flat", str(tmp_path / "flat.tif"), "--dark", str(tmp_path / "dark.tif")]
    tifffile.imwrite(tmp_path / "counts.tif", counts)
    tifffile.imwrite(tmp_path / "packed.tif", counts, compression="zlib")
    with h5py.File(tmp_path / "counts.h5", "w") as file:
        file.create_dataset("data", data=counts, chunks=(8, 4, images.shape[2]))
    (tmp_path / "views").mkdir()
    for view, image in enumerate(counts):
        tifffile.imwrite(tmp_path / "views" / f"view_{view:03d}.tif", image)
    np.save(tmp_path / "integrals.npy", proj)
    images.tofile(tmp_path / "integrals.raw")
    zarr.save_array(str(tmp_path / "integrals.zarr"), images, chunks=(16, 5, images.shape[2]))
    return {"TIFF counts": [str(tmp_path / "counts.tif"), *fields],
            "compressed TIFF counts": [str(tmp_path / "packed.tif"), *fields],
            "TIFF counts, a file a view": [str(tmp_path / "views"), *fields],
            "HDF5 counts": [str(tmp_path / "counts.h5"), *fields],
            ".npy line integrals": [str(tmp_path / "integrals.npy")],
            "raw line integrals, views": [str(tmp_path / "integrals.raw"), "--layout", "views"],
            "Zarr line integrals, views": [str(tmp_path / "integrals.zarr"), "--layout", "views"]}


@pytest.fixture(scope="module")
def described_inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("described")
    the_scan = scan(**SLAB_SCAN)
    the_scan.to_json(folder / "scan.json")
    return folder, the_scan, _write_counts(folder, the_scan)


@pytest.mark.parametrize("kind", ["TIFF counts", "compressed TIFF counts", "TIFF counts, a file a view", "HDF5 counts",
                                  ".npy line integrals", "raw line integrals, views", "Zarr line integrals, views"])
def test_a_described_scan_reconstructs_slab_by_slab_bit_for_bit(library_path, described_inputs, tmp_path, capsys,
                                                                 monkeypatch, kind):
    """Each process reads and prepares only the rows its slab sees, counts
    turned into line integrals band by band, and the slabs make the
    volume of the whole scan read at once."""
    folder, the_scan, inputs = described_inputs
    path, *options = inputs[kind]
    scan_json = ["--geometry", str(folder / "scan.json")]
    reading = dict(zip(("flat", "dark"), options[1::2])) if "--flat" in options else {}
    stack = formats.projections.StackShape(*the_scan.detector_shape, the_scan.n_views)
    layout = options[1] if "--layout" in options else None
    # The scan leaves row_direction out: the command reads an image file's rows as it stores them.
    expected = fdk_angle.fdk(formats.open_projections(path, stack, layout, **reading).array(),
                             fdk_angle.scan.with_stored_rows(the_scan, path))
    assert fdk_angle.slabs.heights_exact(the_scan.geometry(), fdk_angle.slabs.partition(16, 3))
    _tiny_blocks(monkeypatch, threads=3)
    assert main(["reconstruct", path, *options, *scan_json, "--output", str(tmp_path / "whole.npy")]) == 0
    np.testing.assert_array_equal(_bits(np.load(tmp_path / "whole.npy")), _bits(expected))
    volume = tmp_path / "volume.zarr"
    for rank in (2, 0, 1):
        assert main(["reconstruct", path, *options, *scan_json, "--output", str(volume), "--processes", "3",
                     "--rank", str(rank)]) == 0
    read = [float(share) / 100 for share in re.findall(r"MiB read \((\d+)%\)", capsys.readouterr().err)]
    assert len(read) == 3 and max(read) < 0.75
    slabs, _ = formats.read_volume(volume)
    np.testing.assert_array_equal(_bits(slabs[...]), _bits(expected))


RECORD_FILES = ["views .npy", "detector .npy", "TIFF counts", "compressed TIFF counts"]


def _write_record(folder, proj, kind):
    """The line integrals ``proj`` stored as ``kind`` (scanner counts:
    uint16 images with a flat and a dark field); the file, its layout and
    the options that read it."""
    if kind.endswith(".npy"):
        layout = kind.split()[0]
        np.save(folder / "p.npy", formats.projections.in_detector_order(proj, layout))
        return "p.npy", layout, {}
    import tifffile
    dark, flat = 100.0, 30000.0
    counts = np.rint(dark + (flat - dark) * np.exp(-proj.transpose(2, 1, 0))).astype(np.uint16)
    tifffile.imwrite(folder / "counts.tif", counts, compression="zlib" if "compressed" in kind else None)
    for name, value in (("flat", flat), ("dark", dark)):
        tifffile.imwrite(folder / f"{name}.tif", np.full(counts.shape[1:], value, np.uint16))
    return "counts.tif", None, dict(flat=folder / "flat.tif", dark=folder / "dark.tif")


@pytest.mark.parametrize("kind", RECORD_FILES)
def test_a_record_file_streamed_gives_the_bits_of_its_array_whole_and_by_slabs(library_path, small_geometry,
                                                                                tmp_path, monkeypatch, kind):
    """A record's file is prepared a block at a time as it is read, never
    read whole: the volume, and each slab of it, are those of its
    projections read into one array first; on a grid of three sizes."""
    geometry = dataclasses.replace(small_geometry, pitch_z=0.125, vol_shift_z=0.0625, nz=9)
    assert fdk_angle.slabs.heights_exact(geometry, fdk_angle.slabs.partition(geometry.nz, 3))
    proj = np.random.default_rng(5).uniform(0, 2, geometry.proj_shape).astype(np.float32)
    name, layout, reading = _write_record(tmp_path, proj, kind)
    source = formats.open_projections(tmp_path / name, geometry, layout, **reading)
    expected = fdk_angle.fdk(source.array(), geometry)
    _tiny_blocks(monkeypatch, threads=3)
    streamed = fdk_angle.fdk(formats.open_projections(tmp_path / name, geometry, layout, **reading), geometry)
    np.testing.assert_array_equal(_bits(streamed), _bits(expected))
    volume_slabs = pipeline.Slabs(preparation.ScanSamples(source.samples()),
                                  preparation.RecordPreparation(geometry), library_path)
    by_slabs = np.concatenate([volume_slabs.slab(i0, i1)[0] for i0, i1 in fdk_angle.slabs.partition(geometry.nz, 3)],
                              axis=2)
    np.testing.assert_array_equal(_bits(by_slabs), _bits(expected))


@pytest.mark.parametrize("kind", ["compressed TIFF counts", "TIFF counts, a file a view"])
def test_images_decoded_whole_are_decoded_once(library_path, described_inputs, monkeypatch, kind):
    """Blocks of every row of a few views: a block of a band of rows would
    decode each image once a band."""
    folder, the_scan, inputs = described_inputs
    path, _, flat, _, dark = inputs[kind]
    source = formats.open_projections(path, formats.projections.StackShape(*the_scan.detector_shape,
                                                                           the_scan.n_views), flat=flat, dark=dark)
    _tiny_blocks(monkeypatch, threads=3)
    fdk_angle.fdk(source.samples(), the_scan)
    assert source.bytes_read == source.total_bytes


@pytest.mark.parametrize("layout", ["views", "detector"])
def test_a_zarr_array_chunked_by_rows_decodes_each_chunk_once(library_path, tmp_path, monkeypatch, layout):
    """Chunks that hold every view of their rows are read whole, once, and
    kept while the blocks of their rows are prepared."""
    import zarr
    from fdk_angle.formats.zarr_chunks import CheckedArray
    the_scan = scan(**SMALL, detector="flat", n_views=60)
    proj = phantom.project_scan(HEAD, the_scan).astype(np.float32)
    stored = formats.projections.in_detector_order(proj, layout)
    zarr.save_array(str(tmp_path / "p.zarr"), stored, chunks=(stored.shape[0], 5, stored.shape[2]))  # rows
    source = formats.open_projections(tmp_path / "p.zarr", formats.projections.StackShape(*proj.shape), layout)
    reads = []
    read = CheckedArray.__getitem__
    monkeypatch.setattr(CheckedArray, "__getitem__", lambda array, selection: reads.append(selection[1].start)
                        or read(array, selection))
    expected = fdk_angle.fdk(proj, the_scan)
    _tiny_blocks(monkeypatch, threads=3)
    np.testing.assert_array_equal(_bits(fdk_angle.fdk(source.samples(), the_scan)), _bits(expected))
    assert sorted(reads) == sorted(set(reads)) and len(reads) <= -(-proj.shape[1] // 5)


def test_a_slab_run_is_identified_by_its_scan_and_reading_options(library_path, described_inputs, tmp_path, capsys):
    folder, the_scan, inputs = described_inputs
    path, *fields = inputs["TIFF counts"]
    volume = tmp_path / "volume.zarr"
    command = ["reconstruct", path, "--output", str(volume), "--processes", "2",
               "--geometry", str(folder / "scan.json")]
    assert main([*command, *fields, "--rank", "0"]) == 0
    changed = dataclasses.replace(the_scan, start_angle=the_scan.start_angle + 1.0)
    changed.to_json(tmp_path / "turned.json")
    shutil.copy(fields[1], tmp_path / "flat.tif")
    for other in ([*command, "--flat", fields[1], "--rank", "1"],  # no dark
                  [*command, "--flat", str(tmp_path / "flat.tif"), *fields[2:], "--rank", "1"],
                  [*command, *fields, "--outside", "zero", "--rank", "1"],
                  [*command[:-1], str(tmp_path / "turned.json"), *fields, "--rank", "1"]):
        assert main(other) == 2
        assert "holds another reconstruction" in capsys.readouterr().err
    assert main([*command, *fields, "--rank", "1"]) == 0


def test_mpirun_ranks_reconstruct_tiff_counts_described_by_a_scan(library_path, described_inputs, tmp_path):
    folder, the_scan, inputs = described_inputs
    path, *fields = inputs["TIFF counts"]
    whole, output = tmp_path / "whole.npy", tmp_path / "volume.zarr"
    assert main(["reconstruct", path, *fields, "--geometry", str(folder / "scan.json"), "--output", str(whole)]) == 0
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), FDK_ANGLE_LIBRARY=library_path, **MPI_ENVIRONMENT)
    finished = subprocess.run(["mpirun", "--oversubscribe", "--bind-to", "none", "-np", "2", sys.executable, "-m",
                               "fdk_angle", "reconstruct", path, *fields, "--geometry", str(folder / "scan.json"),
                               "--output", str(output)], env=env, capture_output=True, text=True, timeout=180)
    assert finished.returncode == 0, finished.stdout + finished.stderr
    assert "2 slabs, complete" in finished.stdout
    slabs, _ = formats.read_volume(output)
    np.testing.assert_array_equal(_bits(slabs[...]), _bits(np.load(whole)))


def test_the_backprojection_line_counts_the_scans_own_views(library_path, capsys):
    the_scan = scan(**SMALL, **SHORT)
    fdk_angle.fdk(phantom.project_scan(HEAD, the_scan), the_scan, progress=True)
    assert "Backprojecting 16x16x16 voxels from 130 views of a turn of 180" in capsys.readouterr().err
