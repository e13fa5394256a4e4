"""The orientation check: the volume's axes projected onto a view must run
through the simulated projections of small balls placed along them, on
every detector and in every counting direction; and the picture is
written."""
import itertools

import numpy as np
import pytest

from fdk_angle import Geometry, Scan
from fdk_angle.cli import main
from fdk_angle.orientation import projected_axes
from fdk_angle.phantom import Ellipsoid, project, project_scan

# Balls this far out along +x, +y or +z, of this radius.
REACH, BALL = 8.0, 1.0
VIEW = 1


def scan(detector: str, columns: str, rows: str) -> Scan:
    """A small scan turned off the axes (views at 30 + 45 i degrees), with
    the central ray off the detector's centre."""
    return Scan(source_to_isocentre=100.0, source_to_detector=150.0, detector=detector, detector_shape=(96, 64),
                pixel_size=(0.5, 0.5), column_direction=columns, row_direction=rows, detector_offset=(3.0, -2.0),
                start_angle=30.0, n_views=8, voxel_size=(0.3,) * 3, volume_shape=(32, 40, 24))


RECORD = Geometry(src_radius=100.0, src_det_dist=150.0, det_span_u=0.3, n_u=96, det_span_v=32.0, n_v=64,
                  det_offset_u=2.5, det_offset_v=-1.5, n_views=8, angle_offset=0.7, fov_radius=5.0, grid_size=32,
                  pitch_z=0.3, nx=32, ny=32, nz=24)

DESCRIPTIONS = {f"{kind}, {columns}, rows {rows}": scan(kind, columns, rows) for kind, columns, rows in
                itertools.product(("flat", "cylindrical"), ("left-to-right", "right-to-left"), ("up", "down"))}
DESCRIPTIONS["the library's record"] = RECORD


def bright_spot(image: np.ndarray) -> np.ndarray:
    """The (column, row) centroid of a projection's line integrals."""
    weights = image / image.sum()
    return np.array([(weights.sum(axis=1) * np.arange(image.shape[0])).sum(),
                     (weights.sum(axis=0) * np.arange(image.shape[1])).sum()])


@pytest.mark.parametrize("name", DESCRIPTIONS)
def test_a_ball_on_each_axis_projects_onto_the_tip_of_its_arrow(name):
    described = DESCRIPTIONS[name]
    axes = projected_axes(described, VIEW, length=REACH)
    for axis in range(3):
        centre = tuple(REACH if i == axis else 0.0 for i in range(3))
        ball = [Ellipsoid(centre, (BALL,) * 3, 0.0, 1.0)]
        proj = project(ball, described) if isinstance(described, Geometry) else project_scan(ball, described)
        # The centroid of a ball's shadow lies a tenth of a pixel from its
        # centre's projection at this magnification; a wrong direction
        # misses by tens of pixels.
        assert bright_spot(proj[:, :, VIEW]) == pytest.approx(axes.tip(axis), abs=0.25), "xyz"[axis]
    # The isocentre is where the rotation axis's column crosses the orbit's plane.
    assert axes.isocentre[0] == axes.centre_column
    assert np.allclose([path[0] for path in axes.paths], axes.isocentre)


def test_show_projection_writes_the_picture_and_refuses_a_view_the_scan_lacks(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    described = DESCRIPTIONS["flat, left-to-right, rows down"]
    described.to_json(tmp_path / "scan.json")
    proj = project_scan([Ellipsoid((REACH, 0.0, 0.0), (BALL,) * 3, 0.0, 1.0)], described)
    np.save(tmp_path / "proj.npy", proj)
    picture = tmp_path / "view.png"
    argv = ["show-projection", str(tmp_path / "proj.npy"), "--geometry", str(tmp_path / "scan.json"),
            "--output", str(picture)]
    assert main(argv + ["--view", "8"]) == 2
    assert capsys.readouterr().err.strip() == "fdk_angle: error: --view 8 is not a view of the scan: its views are " \
                                              "0 to 7"
    assert not picture.exists()
    assert main(argv + ["--view", "3"]) == 0
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
