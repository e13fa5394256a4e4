"""The centre of rotation found from the projections: scans whose detector
sits 3.3 pixels off the central ray, on full turns, short scans and raw
counts, found within 0.1 pixel, and reconstructed as well as with the true
offset."""
import dataclasses
import json
import math
import os
import re

import numpy as np
import pytest

import fdk_angle
from fdk_angle import centre, phantom, rtk
from fdk_angle.cli import main
from fdk_angle.demo import demo_geometry
from fdk_angle.scan import Scan, field_of_view

TRUE_OFFSET = 3.3
# The demo's head (cm) in a 64^3 grid of 0.3125 cm, 40 cm from the source.
HEAD = phantom.shepp_logan(9.0)


def scan(**fields) -> Scan:
    base = dict(source_to_isocentre=40.0, source_to_detector=80.0, detector_shape=(96, 80),
                pixel_size=(0.625, 0.625), n_views=180, start_angle=10.0, voxel_size=(0.3125,) * 3,
                volume_shape=(64, 64, 64), detector_offset=(TRUE_OFFSET, 0.0))
    return Scan(**dict(base, **fields))


def guessed(the_scan: Scan) -> Scan:
    """The scan as a user describes it before knowing the offset."""
    return dataclasses.replace(the_scan, detector_offset=(0.0, the_scan.detector_offset[1]))


SCANS = {
    "flat panel, full turn": scan(),
    "cylinder counted right to left, turning back, rows off centre": scan(
        detector="cylindrical", column_direction="right-to-left", rotation=-1, detector_offset=(TRUE_OFFSET, 1.4)),
    # The fan is +-0.38 rad: 180 degrees plus the fan is 224 degrees.
    "flat panel, 180 degrees plus the fan": scan(angular_range=226.0, n_views=113),
    # Searched coarse to fine: 64 columns of 8 pixels, then 4, 2 and 1.
    "wide flat panel of 512 narrow columns": scan(detector_shape=(512, 4), pixel_size=(0.125, 0.625), n_views=360),
}


@pytest.mark.parametrize("the_scan", SCANS.values(), ids=SCANS.keys())
def test_the_offset_is_found_within_a_tenth_of_a_pixel(the_scan):
    # Measured: within 0.016 pixel on each.
    proj = phantom.project_scan(HEAD, the_scan)
    assert fdk_angle.find_centre(proj, guessed(the_scan)) == pytest.approx(TRUE_OFFSET, abs=0.1)
    # The same answer from the projections in numpy's order.
    assert fdk_angle.find_centre(proj.transpose(2, 1, 0), guessed(the_scan), order="numpy") == \
        fdk_angle.find_centre(proj, guessed(the_scan))


def test_the_record_offset_is_found_on_the_library_columns():
    geometry = dataclasses.replace(demo_geometry(64, 180), det_offset_u=TRUE_OFFSET)
    proj = phantom.project(phantom.shepp_logan(9.5), geometry)
    found = fdk_angle.find_centre(proj, dataclasses.replace(geometry, det_offset_u=-2.0))
    assert found == pytest.approx(TRUE_OFFSET, abs=0.1)


def test_the_found_offset_reconstructs_as_well_as_the_true_one(library_path):
    # Measured: correlations 0.8704 (true) and 0.8701 (found), 0.375 with no offset.
    the_scan = scan()
    proj = phantom.project_scan(HEAD, the_scan)
    found = dataclasses.replace(the_scan, detector_offset=(fdk_angle.find_centre(proj, guessed(the_scan)), 0.0))
    geometry = the_scan.geometry()
    seen = field_of_view(the_scan, geometry)
    truth = phantom.voxelise(HEAD, geometry)[seen]

    def correlation(described):
        return np.corrcoef(fdk_angle.fdk(proj, described)[seen], truth)[0, 1]
    with_true, with_found, with_none = correlation(the_scan), correlation(found), correlation(guessed(the_scan))
    assert abs(with_found - with_true) <= 0.002
    assert with_none < with_true - 0.02  # the offset matters at all


def test_counts_with_flat_and_dark_fields_from_the_command_line(tmp_path, capsys):
    tifffile = pytest.importorskip("tifffile")
    the_scan = scan(detector_shape=(96, 40), volume_shape=(64, 64, 16))
    proj = phantom.project_scan(HEAD, the_scan)
    rng = np.random.default_rng(5)
    images = (the_scan.detector_shape[1], the_scan.detector_shape[0])
    flat = rng.uniform(9000, 11000, images)
    dark = rng.uniform(90, 110, images)
    counts = rng.poisson((flat - dark) * np.exp(-proj.transpose(2, 1, 0).astype(np.float64))) + dark
    tifffile.imwrite(tmp_path / "scan.tif", np.round(counts).astype(np.uint16), photometric="minisblack")
    tifffile.imwrite(tmp_path / "flat.tif", np.round(flat).astype(np.uint16))
    tifffile.imwrite(tmp_path / "dark.tif", np.round(dark).astype(np.uint16))
    guessed(the_scan).to_json(tmp_path / "scan.json")
    assert main(["find-centre", str(tmp_path / "scan.tif"), "--geometry", str(tmp_path / "scan.json"),
                 "--flat", str(tmp_path / "flat.tif"), "--dark", str(tmp_path / "dark.tif")]) == 0
    last = capsys.readouterr().out.splitlines()[-1]
    name, value = last.split(" = ")
    assert name == "detector_offset_column" and float(value) == pytest.approx(TRUE_OFFSET, abs=0.1)


def test_reconstruct_finds_the_centre_when_asked(tmp_path, capsys, library_path):
    geometry = dataclasses.replace(demo_geometry(32, 90), det_offset_u=TRUE_OFFSET)
    proj = phantom.project(phantom.shepp_logan(9.5), geometry)
    np.save(tmp_path / "scan.npy", proj)
    dataclasses.replace(geometry, det_offset_u=0.0).to_json(tmp_path / "guess.json")
    assert main(["reconstruct", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "guess.json"),
                 "--centre", "auto", "--output", str(tmp_path / "v.npy")]) == 0
    assert "detector_offset_column = 3.3" in capsys.readouterr().out
    expected = fdk_angle.fdk(proj, geometry)
    # Measured: 0.99996 with the volume of the true offset.
    assert np.corrcoef(np.load(tmp_path / "v.npy").ravel(), expected.ravel())[0, 1] >= 0.9995
    assert main(["reconstruct", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "guess.json"),
                 "--centre", "auto", "--output", str(tmp_path / "v.zarr")]) == 2
    assert "--centre goes with a volume written in one go" in capsys.readouterr().err


def test_scans_the_conjugates_cannot_serve_are_refused():
    short = scan(angular_range=180.0, n_views=90, short_scan_weights="none")
    proj = phantom.project_scan(HEAD, short)
    cases = [
        (proj, short, "finding the centre needs 180 degrees plus the fan"),
        (np.zeros(scan().proj_shape, np.float32), scan(), "the detector row at the orbit's height is uniform (all 0)"),
        (np.full(scan().proj_shape, 2, np.float32), scan(), "the detector row at the orbit's height is uniform (all 2)"),
        (np.full(scan().proj_shape, np.nan, np.float32), scan(), "holds NaN or infinite samples"),
        (np.zeros((96, 80, 179), np.float32), scan(),
         "proj shape (96, 80, 179) must be (columns, rows, views) = (96, 80, 180)"),
        # No consistent centre: the best fit is no better than chance.
        (np.random.default_rng(0).random(scan().proj_shape, np.float32), scan(),
         "the rays of the orbit's plane match their conjugates at no column offset"),
    ]
    for data, described, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            fdk_angle.find_centre(data, described)
    with pytest.raises(ValueError, match="angle_step = 2"):
        fdk_angle.find_centre(np.zeros((8, 8, 8)), dataclasses.replace(demo_geometry(8, 8), angle_step=2))


def test_an_offset_beyond_the_search_is_refused_not_clipped(monkeypatch):
    the_scan = scan()
    proj = phantom.project_scan(HEAD, the_scan)
    judge = centre._Mismatch.__call__

    def on_the_detector(mismatch, offset):
        # Past half the detector's width no column's conjugate is on it: a
        # search that goes further costs time and memory for nothing.
        assert abs(offset) <= the_scan.detector_shape[0] / 2, f"offset {offset:g} judged"
        return judge(mismatch, offset)
    monkeypatch.setattr(centre._Mismatch, "__call__", on_the_detector)
    # A search past the detector's half-width too: offsets at which only the
    # edge columns (air) meet their conjugates are not judged.
    for search in (5, 47, 1000, 1e308, math.inf):
        assert fdk_angle.find_centre(proj, guessed(the_scan), search=search) == pytest.approx(TRUE_OFFSET, abs=0.1)
    with pytest.raises(ValueError, match=r"the rays match best at the edge of the search, a column offset of \+2"):
        fdk_angle.find_centre(proj, guessed(the_scan), search=2)
    with pytest.raises(ValueError, match="search = 0 must be a number of pixels"):
        fdk_angle.find_centre(proj, guessed(the_scan), search=0)


def test_rtk_files_get_their_projection_offset(tmp_path, capsys):
    from rtk_scans import RtkScan, rtk_shepp_logan
    spacing, shape = 0.625, (96, 24)
    nominal = RtkScan(angles=tuple(2.0 * k for k in range(180)), sid=40.0, sdd=80.0, shape=shape,
                      spacing=(spacing, spacing), origin=tuple(-(n - 1) / 2 * spacing for n in shape))
    actual = dataclasses.replace(nominal, offset=(-TRUE_OFFSET * spacing, 0.0))
    stack = actual.project(rtk_shepp_logan(9.0))
    xml, mha = nominal.write(tmp_path, stack)
    described, proj = rtk.open_scan(mha, xml, rtk.RtkGrid.centred((8, 8, 8), (1, 1, 1)), order="numpy")
    assert np.array_equal(proj, stack)  # RTK's own order
    assert fdk_angle.find_centre(proj, described, order="numpy") == pytest.approx(TRUE_OFFSET, abs=0.1)
    assert main(["find-centre", str(mha), "--geometry", str(xml)]) == 0
    rtk_line, last = capsys.readouterr().out.splitlines()[-2:]
    assert float(last.split(" = ")[1]) == pytest.approx(TRUE_OFFSET, abs=0.1)
    assert rtk_line.startswith("RTK: ProjectionOffsetX = ") and rtk_line.endswith("(the geometry has 0)")
    assert float(rtk_line.split()[3]) == pytest.approx(-TRUE_OFFSET * spacing, abs=0.1 * spacing)
    assert main(["find-centre", str(mha), "--geometry", str(xml), "--flat", str(mha)]) == 2
    assert "an RTK geometry takes its projections as RTK writes them" in capsys.readouterr().err


def lab_scan(n_views: int, offset: float = 4.6, **fields) -> Scan:
    """A lab micro-CT scan at 0.5 degrees a view, its panel narrowed to 128
    columns of 0.8 mm (fan 9.8 degrees) and two rows."""
    return Scan(source_to_isocentre=400.0, source_to_detector=600.0, detector_shape=(128, 2),
                pixel_size=(0.8, 0.8), n_views=n_views, angular_range=0.5 * n_views, voxel_size=(1.0,) * 3,
                volume_shape=(64, 64, 2), detector_offset=(offset, 0.5), short_scan_weights="none", **fields)


def views_over(degrees: float) -> int:
    """Views at 0.5 degrees that reach over ``degrees`` from first to last."""
    return math.ceil(degrees / 0.5 - 1e-9) + 1


SHORT_SCANS = {
    "turning forward": {},
    "turning back, counted right to left": dict(rotation=-1, column_direction="right-to-left", start_angle=37.0),
    "axis off the other way": dict(offset=-4.6),
}


@pytest.mark.parametrize("fields", SHORT_SCANS.values(), ids=SHORT_SCANS.keys())
@pytest.mark.parametrize("photons", [None, 1000], ids=["noiseless", "1000 photons"])
def test_short_scans_from_180_degrees_plus_the_fan(fields, photons):
    # Near that limit only the rays of the first ~10 degrees of views have
    # their conjugates in the scan (in its last ~10): 5 % of the rays.
    # Measured on 512 columns: within 0.04 pixel at the limit and 0.5 and
    # 1 degree above it, noiseless and at 100 to 10^4 photons.
    offset = fields.get("offset", 4.6)
    full = lab_scan(720, **fields)
    proj = phantom.project_scan(phantom.shepp_logan(30.0), full).astype(np.float64)
    if photons:
        counts = np.random.default_rng(3).poisson(photons * np.exp(-proj))
        proj = -np.log(np.maximum(counts, 0.5) / photons)
    fan = math.degrees(2 * max(abs(g) for g in full.detector_model().fan_range()))
    for degrees in (180 + fan + 0.5, 200.0):
        n_views = views_over(degrees)
        found = fdk_angle.find_centre(proj[:, :, :n_views], lab_scan(n_views, **dict(fields, offset=0.0)))
        assert found == pytest.approx(offset, abs=0.1), f"{n_views} views"


def test_a_scan_short_of_180_degrees_plus_the_fan_says_what_it_needs():
    guess = lab_scan(720, offset=0.0)
    fan = math.degrees(2 * max(abs(g) for g in guess.detector_model().fan_range()))
    needed = views_over(180 + fan)
    proj = phantom.project_scan(phantom.shepp_logan(30.0), lab_scan(needed))
    message = (f"the scan's {needed - 1} views cover {0.5 * (needed - 2):.4g} degrees from the first to the last: "
               f"finding the centre needs 180 degrees plus the fan, {180 + fan:.4g} degrees, which at 0.5 degrees "
               f"a view is {needed} views (an angular range of {0.5 * needed:.4g} degrees)")
    with pytest.raises(ValueError, match=re.escape(message)):
        fdk_angle.find_centre(proj[:, :, :needed - 1], lab_scan(needed - 1, offset=0.0))
    assert fdk_angle.find_centre(proj, lab_scan(needed, offset=0.0)) == pytest.approx(4.6, abs=0.1)


# A scan file as a person edits one: comments (not ASCII), keys in their own
# order, tabs, uneven spacing, numbers written their own way, CRLF endings.
SCAN_FILE = ('{\r\n\t"_comment": "bench scanner, 40 cm \u00b5CT \u2014 axis moved 2\u00b0",\r\n'
             '\t"volume_shape":[64,64,8], "voxel_size" : [3.125e-1, 0.3125, 0.3125],\r\n'
             '\t"detector_offset" : [ 0 , 0.0 ] ,\r\n'
             '\t"source_to_isocentre": 4E1, "source_to_detector": 80,\r\n'
             '\t"detector_shape": [96, 8], "pixel_size": [0.625, 0.625], "n_views": 180, "start_angle": 10.0\r\n'
             '}\r\n')
WITHOUT_OFFSET = SCAN_FILE.replace('\t"detector_offset" : [ 0 , 0.0 ] ,\r\n', "")


@pytest.mark.parametrize("text, edited", [
    (SCAN_FILE, lambda value: SCAN_FILE.replace("[ 0 , 0.0 ]", f"[ {value} , 0.0 ]")),
    (WITHOUT_OFFSET, lambda value: WITHOUT_OFFSET.replace(
        '"start_angle": 10.0', f'"start_angle": 10.0, "detector_offset": [{value}, 0.0]')),
], ids=["scan file", "scan file without the offset"])
def test_write_sets_the_offset_and_keeps_every_other_byte(tmp_path, capsys, text, edited):
    the_scan = Scan.from_json(text)
    np.save(tmp_path / "scan.npy", phantom.project_scan(HEAD, dataclasses.replace(
        the_scan, detector_offset=(TRUE_OFFSET, 0.0))))
    path = tmp_path / "scan.json"
    path.write_bytes(text.encode("utf-8"))
    path.chmod(0o640)
    os.symlink(path, tmp_path / "link.json")
    assert main(["find-centre", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "link.json"),
                 "--write"]) == 0
    *_, said, last = capsys.readouterr().out.splitlines()
    value = json.dumps(float(last.split(" = ")[1]))
    assert float(value) == pytest.approx(TRUE_OFFSET, abs=0.1)
    assert said == f"{tmp_path / 'link.json'}: detector_offset's column set to {float(value):g}"
    assert path.read_bytes() == edited(value).encode("utf-8")
    assert (tmp_path / "link.json").is_symlink() and path.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "scan.json", "scan.npy"]


def test_write_sets_the_record_offset(tmp_path, capsys):
    geometry = dataclasses.replace(demo_geometry(32, 90), det_offset_u=TRUE_OFFSET)
    np.save(tmp_path / "scan.npy", phantom.project(phantom.shepp_logan(9.5), geometry))
    text = dataclasses.replace(geometry, det_offset_u=0.0).to_json(tmp_path / "guess.json")
    assert main(["find-centre", str(tmp_path / "scan.npy"), "--geometry", str(tmp_path / "guess.json"),
                 "--write"]) == 0
    value = json.dumps(float(capsys.readouterr().out.splitlines()[-1].split(" = ")[1]))
    assert (tmp_path / "guess.json").read_text() == text.replace('"det_offset_u": 0.0', f'"det_offset_u": {value}')
    assert float(value) == pytest.approx(TRUE_OFFSET, abs=0.1)


def test_find_centre_options_are_refused_before_any_work(tmp_path, capsys):
    # No projections exist: a refusal that names them would come after
    # the options are checked.
    (tmp_path / "scan.json").write_bytes(SCAN_FILE.encode())
    for options, message in [
        (["--search", "0"], "--search = 0.0 must be a number of pixels, at least 1"),
        (["--search", "nan"], "--search = nan must be a number of pixels, at least 1"),
        (["--geometry", str(tmp_path / "scan.xml"), "--write"], "--write goes with a JSON geometry"),
    ]:
        assert main(["find-centre", str(tmp_path / "missing.npy"), "--geometry", str(tmp_path / "scan.json"),
                     *options]) == 2
        err = capsys.readouterr().err
        assert message in err and len(err.splitlines()) == 1
    assert (tmp_path / "scan.json").read_bytes() == SCAN_FILE.encode()
