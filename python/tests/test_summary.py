"""The geometry summary's figures against values worked out by hand, and
the describe command."""
import math

import pytest

from fdk_angle import Geometry, Scan
from fdk_angle.cli import main
from fdk_angle.summary import format_summary, summarise

# A lab micro-CT flat panel: 512 x 384 pixels of 0.2 mm, SID 400, SDD 600,
# voxels of a pixel over the magnification.  The outermost pixel centres
# stand 51.1 mm and 38.3 mm from the central ray.
LAB = Scan(source_to_isocentre=400.0, source_to_detector=600.0, detector_shape=(512, 384), pixel_size=(0.2, 0.2),
           n_views=720, voxel_size=(0.2 / 1.5,) * 3, volume_shape=(512, 512, 384))
LAB_RADIUS = 400 * 51.1 / math.hypot(600, 51.1)
# A short scan on a cylinder of 100 columns of 0.002 rad (2 mm at SDD 1000),
# centres at +-0.099 rad, and voxels under half a pixel wide at the detector.
CURVED = Scan(source_to_isocentre=500.0, source_to_detector=1000.0, detector="cylindrical",
              detector_shape=(100, 20), pixel_size=(2.0, 1.5), n_views=200, angular_range=200.0,
              voxel_size=(0.4, 0.4, 0.4), volume_shape=(100, 100, 30))
# The library's record: fan centres at +-31.5 columns of 0.2 / 64 rad, rows
# at +-15.5 mm, and a grid reaching 14.75 from the axis (60 voxels of 0.5),
# z +-9.75; views two steps of 360 / 360 degrees apart, backwards.
RECORD = Geometry(src_radius=100.0, src_det_dist=200.0, det_span_u=0.2, n_u=64, det_span_v=32.0, n_v=32,
                  n_views=360, angle_step=-2, fov_radius=15.0, grid_size=60, pitch_z=0.5, nx=60, ny=60, nz=40)
RECORD_RADIUS = 100 * math.sin(31.5 * 0.2 / 64)

CASES = {
    "lab flat panel": (LAB, dict(
        magnification=1.5, fan_angle=2 * math.degrees(math.atan(51.1 / 600)),
        cone_angle=2 * math.degrees(math.atan(38.3 / 600)), field_radius=LAB_RADIUS,
        field_height=2 * 38.3 * (400 - LAB_RADIUS) / 600, field_height_on_axis=2 * 38.3 * 400 / 600,
        detector_size=(102.4, 76.8), voxel_at_detector=(0.2, 0.2), voxel_in_pixels=(1.0, 1.0), central_ray=(255.5, 191.5),
        n_views=720, step=0.5, short_scan=False, grid_radius=255.5 * 0.2 / 1.5),
        # 0.12 beyond the radius, less than a voxel; the grid's corners in z
        # at its rim, 2.2 above and below.
        ["the grid spans z = -25.53 to 25.53, but at 33.94 from the axis every view sees only z = -23.37 to 23.37"]),
    "short scan, cylindrical detector": (CURVED, dict(
        magnification=2.0, fan_angle=math.degrees(0.198), cone_angle=2 * math.degrees(math.atan(14.25 / 1000)),
        field_radius=500 * math.sin(0.099), field_height_on_axis=28.5 / 2, voxel_in_pixels=(0.4, 0.8 / 1.5),
        step=1.0, short_scan=True, arc=199.0, arc_needed=180 + math.degrees(0.198), covers_short_scan=True),
        ["a voxel's width at the isocentre covers 0.4 pixels on the detector: voxels much finer than the pixels"]),
    "record, grid beyond the field of view": (RECORD, dict(
        magnification=2.0, field_radius=RECORD_RADIUS, grid_radius=14.75, radius_outside=14.75 - RECORD_RADIUS,
        seen_heights=(-15.5 * (100 - RECORD_RADIUS) / 200, 15.5 * (100 - RECORD_RADIUS) / 200),
        height_outside=2 * (9.75 - 15.5 * (100 - RECORD_RADIUS) / 200), pixel_size=(0.2 / 64 * 200, 1.0),
        n_views=180, step=2.0, angular_range=360.0, short_scan=False),
        [f"the grid reaches 14.75 from the rotation axis along x or y, beyond the field of view's radius 9.828: its "
         f"outer 4.922 ({100 * (14.75 - RECORD_RADIUS) / 14.75:.3g} % of its radius)",
         "the grid spans z = -9.75 to 9.75, but at 9.828 from the axis every view sees only z = -6.988 to 6.988"]),
}


@pytest.mark.parametrize("name", CASES)
def test_the_figures_and_warnings_are_those_worked_out_by_hand(name):
    described, figures, warnings = CASES[name]
    summary = summarise(described)
    for field, expected in figures.items():
        assert getattr(summary, field) == pytest.approx(expected, rel=1e-6, abs=1e-9), field
    found = summary.warnings()
    assert len(found) == len(warnings)
    for text, start in zip(found, warnings):
        assert text.startswith(start)
    lines = format_summary(summary, "mm")
    assert [line for line in lines if line.startswith("warning: ")] == [f"warning: {text}" for text in found]


def test_describe_prints_the_summary_and_refuses_an_rtk_geometry_without_its_projections(tmp_path, capsys):
    LAB.to_json(tmp_path / "scan.json")
    assert main(["describe", str(tmp_path / "scan.json"), "--unit", "um"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "source to isocentre 400 um, to detector 600 um: magnification 1.5"
    assert "field of view (the cylinder every view sees): radius 33.94 um (diameter 67.89 um)" in out[3]
    assert out[-1].startswith("warning: the grid spans z")
    assert main(["describe", str(tmp_path / "scan.json"), "--dimension", "128,128,96", "--spacing", "0.4"]) == 0
    assert "grid: 128 × 128 × 96 voxels of 0.4 × 0.4 × 0.4 mm" in capsys.readouterr().out
    (tmp_path / "scan.xml").write_text("<RTKThreeDCircularGeometry version='3'/>")
    for argv, message in (
            (["describe", str(tmp_path / "scan.xml")], "an RTK geometry holds no detector size; give its "
                                                       "projections with --projections"),
            (["describe", str(tmp_path / "scan.json"), "--spacing", "1,2,1"], "--spacing 1,2,1: a Scan's voxels "
                                                                                 "have one size along x and y")):
        assert main(argv) == 2
        err = capsys.readouterr().err
        assert message in err and len(err.splitlines()) == 1
