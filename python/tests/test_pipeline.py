"""The streaming pipeline from a scan's samples to a volume: blocks and
threads change nothing, files are read as arrays are, non-finite samples are
found where the user put them, and options a route cannot use are refused."""
import re
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle import filtering, phantom, pipeline
from fdk_angle.cli import main
from fdk_angle.formats import Grid, metaimage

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
    monkeypatch.setattr(pipeline, "VIEWS_PER_BLOCK", 2)
    monkeypatch.setattr(pipeline, "_BLOCK_BYTES", 1)
    monkeypatch.setattr(pipeline, "worker_threads", lambda: threads)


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
    preparation = pipeline.ScanPreparation(the_scan)
    geometry = preparation.geometry
    out = np.full(geometry.proj_shape, np.nan, dtype=np.float32)
    out[:, :, preparation.views:] = 0
    preparation.run(pipeline.ScanSamples(phantom.project_scan(HEAD, the_scan)), out, 0, geometry.n_v)
    assert np.isfinite(out).all()
    assert np.count_nonzero(out[:, :, :preparation.views].any(axis=(0, 1))) == preparation.views
    assert not out[:, :, preparation.views:].any()


@pytest.mark.parametrize("dtype", ["<f4", ">u2"])
def test_a_file_stack_is_read_as_the_array_it_holds(library_path, tmp_path, monkeypatch, dtype):
    """A memory-mapped stack [view][row][column] is read block by block
    from the file (pread), little- or big-endian, any sample type."""
    the_scan = scan(**SMALL, detector="flat", n_views=60)
    proj = (phantom.project_scan(HEAD, the_scan) * 1000).astype(dtype)
    path = tmp_path / "stack.mha"
    metaimage.write_single(path, proj.astype(np.float32), Grid((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)))
    if dtype != "<f4":
        raw = tmp_path / "stack.raw"
        raw.write_bytes(np.ascontiguousarray(proj.transpose(2, 1, 0)).tobytes())
        path = tmp_path / "stack.mhd"
        path.write_text(f"ObjectType = Image\nNDims = 3\nDimSize = {' '.join(map(str, proj.shape))}\n"
                        f"ElementType = MET_USHORT\nBinaryDataByteOrderMSB = True\nElementDataFile = stack.raw\n")
    mapped = metaimage.open_stack(path).transpose(2, 1, 0)
    assert pipeline.ScanSamples(mapped)._file is not None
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
    described = pipeline.ScanPreparation(scan(**SMALL, **fields), "hann").describe()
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
    the slabs make the single-process volume (the .zarr in the scan's
    frame, the .mha in RTK's)."""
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
    np.testing.assert_array_equal(_bits(np.asarray(slabs[:]).transpose(1, 2, 0)), _bits(expected))
    # The same output with other scan options is another reconstruction.
    assert main(["reconstruct", str(mha), "--geometry", str(xml), *grid[:4], "--output", str(volume),
                 "--processes", "3", "--rank", "0"]) == 2
    assert "holds another reconstruction" in capsys.readouterr().err


def test_the_backprojection_line_counts_the_scans_own_views(library_path, capsys):
    the_scan = scan(**SMALL, **SHORT)
    fdk_angle.fdk(phantom.project_scan(HEAD, the_scan), the_scan, progress=True)
    assert "Backprojecting 16x16x16 voxels from 130 views of a turn of 180" in capsys.readouterr().err
