"""Scans as CT users describe them: flat, cylindrical and equal-angle
detectors, short and displaced-detector scans, the field-of-view mask.

Every accuracy test compares with exact line integrals of ellipsoids through
the pixels of the scan's own detector (phantom.project_scan, written from
the scan's description, not from the library's record), so that a mapping
that misplaces samples shows as a worse reconstruction.  Deliberate faults
(monkeypatched) must fail the same thresholds."""
import dataclasses
import io
import json
import math
import re

import numpy as np
import pytest

import fdk_angle
from fdk_angle import phantom, weights
from fdk_angle.detectors import Detector
from fdk_angle.scan import Scan, field_of_view, redundancy_weights

# A wide fan (+-31 to +-35 degrees) and cone, where a sample put on the
# wrong ray costs most.  Lengths in mm.
SOURCE_TO_ISOCENTRE, SOURCE_TO_DETECTOR = 60.0, 120.0
# A Shepp-Logan head and a dense ball off every plane of symmetry, which a
# mirrored axis moves.
HEAD = phantom.shepp_logan(30.0) + [phantom.Ellipsoid((8.0, 10.0, 12.0), (5.0, 5.0, 5.0), 0.0, 1.0)]


def scan(**fields) -> Scan:
    base = dict(source_to_isocentre=SOURCE_TO_ISOCENTRE, source_to_detector=SOURCE_TO_DETECTOR,
                detector_shape=(72, 56), pixel_size=(2.0, 2.0), start_angle=17.0, n_views=120,
                voxel_size=(1.6, 1.6, 1.6), volume_shape=(40, 40, 40))
    return Scan(**dict(base, **fields))


def accuracy(the_scan: Scan, body=HEAD) -> tuple[float, float]:
    """Correlation with the voxelised phantom, and RMS error [1/mm], of
    the reconstruction over the voxels every view sees."""
    geometry = the_scan.geometry()
    volume = fdk_angle.fdk(phantom.project_scan(body, the_scan), the_scan)
    seen = field_of_view(the_scan, geometry)
    truth = phantom.voxelise(body, geometry, oversample=2)
    return (float(np.corrcoef(volume[seen], truth[seen])[0, 1]),
            float(np.sqrt(np.mean((volume[seen] - truth[seen]) ** 2))))


DETECTORS = {
    "flat": dict(detector="flat"),
    "flat, counted right to left and down, off centre": dict(
        detector="flat", column_direction="right-to-left", row_direction="down", detector_offset=(2.5, -3.5)),
    "cylindrical": dict(detector="cylindrical"),
    "cylindrical, off centre, turning back": dict(detector="cylindrical", detector_offset=(-1.5, 2.0), rotation=-1),
    "equal-angle": dict(detector="equal-angle", row_direction="down"),
}


@pytest.mark.parametrize("fields", DETECTORS.values(), ids=DETECTORS.keys())
def test_each_detector_reconstructs_the_head(library_path, fields):
    # Measured: 0.968 to 0.973 (a 40^3 grid of 1.6 mm, 120 views).
    correlation, _ = accuracy(scan(**fields))
    assert correlation >= 0.955


def test_coarse_flat_panel_pixels_lose_nothing_to_resampling(library_path):
    # Pixels of 1.5 mm at the axis about 1.6 mm voxels: a flat panel's
    # samples are interpolated onto the library's fan angles before the ramp
    # filter, and the library interpolates again.  Measured: 0.967 for the
    # flat panel, 0.961 for the library's own detector with the same pixels
    # (no resampling); 0.952 with linear resampling at the central pixel's
    # pitch, aligned with the panel's edge.
    coarse = dict(detector_shape=(48, 40), pixel_size=(3.0, 3.0))
    flat, _ = accuracy(scan(detector="flat", **coarse))
    unresampled, _ = accuracy(scan(detector="equal-angle", **coarse))
    assert flat >= max(unresampled, 0.96)


def _columns_flipped(monkeypatch):
    sign = Detector.column_sign
    monkeypatch.setattr(Detector, "column_sign", property(lambda self: -sign.fget(self)))


def _rows_flipped(monkeypatch):
    sign = Detector.row_sign
    monkeypatch.setattr(Detector, "row_sign", property(lambda self: -sign.fget(self)))


def _rows_not_resampled(monkeypatch):
    monkeypatch.setattr(Detector, "row_at", lambda self, gamma, v: self._index(np.asarray(v, dtype=float), 1))


def _columns_not_resampled(monkeypatch):
    monkeypatch.setattr(Detector, "column_at",
                        lambda self, gamma: self._index(self.distance * np.asarray(gamma), 0))


FAULTS = {
    "columns flipped (flat)": (_columns_flipped, "flat"),
    "columns flipped (cylindrical)": (_columns_flipped, "cylindrical"),
    "rows flipped": (_rows_flipped, "flat"),
    "cylinder rows not resampled": (_rows_not_resampled, "cylindrical"),
    "flat columns not resampled": (_columns_not_resampled, "flat"),
}


@pytest.mark.parametrize("fault, detector", FAULTS.values(), ids=FAULTS.keys())
def test_a_misplaced_sample_fails_the_threshold(library_path, monkeypatch, fault, detector):
    # Measured: 0.92 without the cylinder's row resampling (59 % more RMS
    # error), 0.66 without the flat panel's columns, 0.96 (from 0.98) with
    # the rows flipped, 0.3 with the columns flipped.
    fault(monkeypatch)
    correlation, _ = accuracy(scan(detector=detector))
    assert correlation < 0.955


# Short scans (Parker) and displaced detectors

SHORT = dict(angular_range=260.0, n_views=130)   # 2-degree steps, arc 258 > 180 + 61
DISPLACED = dict(detector_shape=(52, 56), detector_offset=(-14.0, 0.0))  # sees 11 columns past the centre
WEIGHTED = {
    "short, flat": dict(SHORT, detector="flat"),
    "short, cylindrical, turning back": dict(SHORT, detector="cylindrical", rotation=-1),
    "short, Wesarg q = 0.5": dict(SHORT, detector="flat", parker_q=0.5),
    "short, views resampled in angle": dict(angular_range=261.0, n_views=100, resample_angles=True),
    "displaced, flat": dict(DISPLACED, detector="flat"),
    "displaced the other way, cylindrical, turning back": dict(
        DISPLACED, detector="cylindrical", detector_offset=(14.0, 0.0), rotation=-1),
}


def conjugate_sums(the_scan: Scan) -> np.ndarray:
    """w + w' over the two measurements of every ray of the scan, from
    the weights it gets: 2 where every ray counts as much as in a full turn.

    The second measurement of the ray at source angle theta and fan angle
    gamma (the library's directions) is at (theta + pi + 2 gamma, -gamma);
    its weight is interpolated between the library's views and columns, 0
    where the scan has no such view or the detector no such column.  Rays
    whose partner falls within one sample of an edge are left out."""
    geometry = the_scan.geometry()
    turn = the_scan.turn()
    weight = redundancy_weights(the_scan, geometry)
    gamma = geometry.fan_angles()
    if weight is None:
        weight = np.ones((len(gamma), turn.views))
    fan_low, fan_high = the_scan.detector_model().fan_range()
    step = math.radians(turn.step)
    view = (np.arange(turn.views)[None, :] + the_scan.rotation * (math.pi + 2 * gamma[:, None]) / step) \
        % turn.views_per_turn
    column = np.broadcast_to(geometry.centre_u - gamma[:, None] / geometry.pitch_u, view.shape)
    # The weights over the whole turn, 0 where the scan has no view, and
    # the first view again at its end so that interpolation wraps round.
    padded = np.zeros((len(gamma), turn.views_per_turn + 1))
    padded[:, :turn.views] = weight
    padded[:, -1] = weight[:, 0]
    v0, c0 = np.floor(view).astype(int), np.floor(column).astype(int)
    fv, fc = view - v0, column - c0
    c0 = np.clip(c0, 0, len(gamma) - 2)
    partner = ((1 - fc) * ((1 - fv) * padded[c0, v0] + fv * padded[c0, v0 + 1])
               + fc * ((1 - fv) * padded[c0 + 1, v0] + fv * padded[c0 + 1, v0 + 1]))
    partner_gamma = -gamma[:, None]
    partner_seen = (partner_gamma >= fan_low) & (partner_gamma <= fan_high)
    partner = np.where(partner_seen, partner, 0.0)
    near_edge = np.minimum(np.abs(partner_gamma - fan_low), np.abs(partner_gamma - fan_high)) <= geometry.pitch_u
    unclear = np.broadcast_to(near_edge, view.shape)
    if turn.views < turn.views_per_turn:   # partners between a short scan's last view and its first
        unclear = unclear | ((view > turn.views - 1) & (view < turn.views)) | (view > turn.views_per_turn - 1)
    measured = ((gamma >= fan_low) & (gamma <= fan_high))[:, None] & ~unclear
    return (weight + partner)[measured]


def finely_sampled(fields) -> Scan:
    """The scan with 4 times the views and twice the columns, so that
    interpolating the weights between samples costs under 0.01."""
    coarse = scan(**fields)
    (columns, rows), (width, height) = coarse.detector_shape, coarse.pixel_size
    return dataclasses.replace(coarse, n_views=4 * coarse.n_views, detector_shape=(2 * columns, rows),
                               pixel_size=(width / 2, height),
                               detector_offset=(2 * coarse.detector_offset[0], coarse.detector_offset[1]))


@pytest.mark.parametrize("fields", WEIGHTED.values(), ids=WEIGHTED.keys())
def test_every_ray_counts_twice_over_its_two_measurements(fields):
    np.testing.assert_allclose(conjugate_sums(finely_sampled(fields)), 2.0, atol=0.01)


def _parker_turned(monkeypatch):
    parker = weights.parker
    monkeypatch.setattr(weights, "parker", lambda beta, gamma, *rest: parker(beta, -gamma, *rest))


def _parker_over_too_long_an_arc(monkeypatch):
    parker = weights.parker
    monkeypatch.setattr(weights, "parker", lambda beta, gamma, arc, *rest: parker(beta, gamma, arc + 0.1, *rest))


def _parker_from_the_turns_start(monkeypatch):
    parker = weights.parker
    monkeypatch.setattr(weights, "parker", lambda beta, *rest: parker(beta + math.radians(17.0), *rest))


def _offset_weight_missing(monkeypatch):
    monkeypatch.setattr(weights, "displaced", lambda gamma, low, high: np.ones_like(gamma))


WEIGHT_FAULTS = {
    "Parker weights for the other turning direction": (_parker_turned, "short, flat"),
    "Parker range 6 degrees too long": (_parker_over_too_long_an_arc, "short, flat"),
    "Parker range counted from the start angle": (_parker_from_the_turns_start, "short, cylindrical, turning back"),
    "offset weight missing": (_offset_weight_missing, "displaced, flat"),
}


@pytest.mark.parametrize("fault, case", WEIGHT_FAULTS.values(), ids=WEIGHT_FAULTS.keys())
def test_wrong_weights_miscount_some_rays(monkeypatch, fault, case):
    fault(monkeypatch)
    assert np.abs(conjugate_sums(finely_sampled(WEIGHTED[case])) - 2.0).max() > 0.1


@pytest.mark.parametrize("fields", WEIGHTED.values(), ids=WEIGHTED.keys())
def test_weighted_scans_reconstruct_the_head(library_path, fields):
    # Measured: correlation 0.942 to 0.964 and RMS error 0.057 to 0.068 /mm,
    # against 0.968 to 0.973 and 0.049 to 0.054 for full turns.
    correlation, rms_error = accuracy(scan(**fields))
    assert correlation >= 0.94 and rms_error <= 0.07


@pytest.mark.parametrize("fields", [dict(SHORT, short_scan_weights="none"),
                                    dict(DISPLACED, displaced_detector_weights="none")],
                         ids=["short scan unweighted", "displaced detector unweighted"])
def test_unweighted_scans_fail_the_threshold(library_path, fields):
    # Measured: RMS error 0.089 and 0.207 /mm.
    _, rms_error = accuracy(scan(**fields))
    assert rms_error > 0.07


def test_long_cylinders_keep_their_attenuation_on_weighted_scans(library_path):
    # Redundancy weights off by a factor show as a wrong attenuation: every
    # uniform region must come out within 2 % (measured: within 0.3 %, but
    # 1.3 % for the core of an insert inside the strip both sides of the
    # displaced detector see, where weighting before filtering is not exact).
    from test_reconstruction import uniform_regions
    body = phantom.cylinders(24.0)
    for fields in (dict(SHORT, detector="flat", rotation=-1), dict(DISPLACED, detector="cylindrical")):
        the_scan = scan(**fields, volume_shape=(40, 40, 4))
        volume = fdk_angle.fdk(phantom.project_scan(body, the_scan), the_scan)
        for mask, attenuation in uniform_regions(the_scan.geometry(), body):
            np.testing.assert_allclose(volume[mask].mean(axis=0), attenuation, rtol=0.02)


# The field of view

def test_field_of_view_is_the_cylinder_and_cones_every_view_sees():
    # A centred flat panel seeing half-fan g and heights up to h at the
    # detector, over a full turn: the voxels within R sin g of the axis,
    # and at distance r from it no higher than h d / D, d the least depth
    # over the views: R - r, or up to R - r cos(1.5 degrees) between views
    # 3 degrees apart.
    the_scan = scan(detector="flat", volume_shape=(48, 48, 48))
    geometry = the_scan.geometry()
    seen = field_of_view(the_scan, geometry)
    x, y, z = np.meshgrid(*geometry.axes(), indexing="ij")
    r = np.hypot(x, y)
    half_fan = the_scan.detector_model().fan_range()[1]
    top = the_scan.detector_model().height_range()[1]
    limit_r = SOURCE_TO_ISOCENTRE * math.sin(half_fan)
    low_z = top * (SOURCE_TO_ISOCENTRE - r) / SOURCE_TO_DETECTOR
    high_z = top * (SOURCE_TO_ISOCENTRE - r * math.cos(math.radians(1.5))) / SOURCE_TO_DETECTOR
    margin = 0.01 * geometry.pitch_xy
    assert seen[(r < limit_r - margin) & (np.abs(z) < low_z - margin)].all()
    assert not seen[(r > limit_r + margin) | (np.abs(z) > high_z + margin)].any()
    assert 0.2 < seen.mean() < 0.8


@pytest.mark.parametrize("outside, expected", [("zero", 0.0), ("nan", np.nan)])
def test_voxels_no_view_sees_fully_are_set(library_path, outside, expected):
    the_scan = scan(detector="cylindrical", n_views=60, volume_shape=(48, 48, 8), outside=outside)
    proj = phantom.project_scan(HEAD, the_scan)
    kept = fdk_angle.fdk(proj, dataclasses.replace(the_scan, outside="keep"))
    masked = fdk_angle.fdk(proj, the_scan)
    seen = field_of_view(the_scan, the_scan.geometry())
    assert 0 < seen.sum() < seen.size
    np.testing.assert_array_equal(masked[seen], kept[seen])
    np.testing.assert_array_equal(masked[~seen], expected)


# The description

def test_help_gives_every_field_its_unit():
    out = io.StringIO()
    Scan.help(out)
    text = out.getvalue()
    for f in dataclasses.fields(Scan):
        assert f"  {f.name}" in text
        assert f.metadata["doc"] in text
    for unit in ("[length]", "[degrees]", "[pixels]", "[count]"):
        assert unit in text


def test_a_step_that_does_not_divide_the_turn_names_the_nearest_that_do():
    with pytest.raises(ValueError, match=r"angular_range / n_views = 25 degrees does not divide a full turn "
                                         r"\(14\.4 steps\); the nearest steps that do are 24 \(15 a turn\) and "
                                         r"25\.7143 degrees \(14 a turn\)"):
        scan(angular_range=200.0, n_views=8)
    turn = scan(angular_range=200.0, n_views=8, resample_angles=True, short_scan_weights="none").turn()
    assert turn == (15, 24.0, 8)   # 7 steps of 25 degrees hold 7 of 24 and a bit


@pytest.mark.parametrize("angular_range, n_views, advice", [
    (359.5, 720, "for views 0.5 degrees apart set it to 720 x 0.5 = 360; else the nearest steps"),
    (358.0, 180, "for views 2 degrees apart set it to 180 x 2 = 360; else the nearest steps"),
    (199.0, 200, "for views 1 degrees apart set it to 200 x 1 = 200; else the nearest steps"),  # a short scan
])
def test_the_last_views_angle_given_as_the_range_is_told_the_range(angular_range, n_views, advice):
    """The angle of the last view in angular_range ((n_views - 1) steps)
    makes a step that divides no turn: the error gives the range the views
    make before proposing resample_angles, which would read the scan as
    short of a turn and weight it so."""
    with pytest.raises(ValueError, match=r"does not divide a full turn \([\d.]+ steps\); angular_range is n_views "
                                         r"times the angle between views, not the last view's angle: "
                                         + re.escape(advice)):
        scan(angular_range=angular_range, n_views=n_views)


UNSEEN_HEIGHTS = (r"^no view sees any voxel: the grid's heights .*; move the volume \(volume_centre, voxel_size, "
                  r"volume_shape\) or the detector's rows \(detector_offset\)")
BAD_SCANS = [
    (dict(source_to_isocentre=0.0), "source_to_isocentre = 0.0 must be positive"),
    (dict(detector="curved"), "detector = 'curved' must be one of flat, cylindrical, equal-angle"),
    (dict(detector_shape=(72,)), r"detector_shape = \(72,\) must be 2 counts of at least 1"),
    (dict(n_views=0), "n_views = 0 must be a count of at least 1"),
    (dict(pixel_size=(2.0, -1.0)), "pixel_size = .* must be positive lengths"),
    (dict(voxel_size=(1.0, 2.0, 1.0)), r"voxel_size = \(1.0, 2.0, 1.0\): x and y must be equal"),
    (dict(rotation=2), "rotation = 2 must be [+]1 or -1"),
    (dict(angular_range=400.0, n_views=200), "angular_range = 400.0 must be at most 360 degrees"),
    (dict(start_angle=math.nan), "start_angle = nan must be a finite number"),
    (dict(parker_q=1.5), r"parker_q = 1.5 must be in \(0, 1\]"),
    (dict(outside="mask"), "outside = 'mask' must be one of keep, zero, nan"),
    (dict(detector="cylindrical", pixel_size=(20.0, 2.0)),
     r"make a fan of .* rad: it must lie within \(-pi/2, pi/2\)"),
    (dict(angular_range=180.0, n_views=90),
     "a short scan must reach from its first view to its last over 180 degrees plus the fan"),
    (dict(SHORT, detector_offset=(-14.0, 0.0)), "a short scan needs a detector centred on the central ray"),
    (dict(detector_offset=(-40.0, 0.0)), "the central ray misses the detector"),
    # Values the library's record would refuse, refused in the scan's names.
    (dict(rotation=-1.0), "rotation = -1.0 must be [+]1 or -1, an integer"),
    (dict(start_angle=1e300), "start_angle = 1e[+]300 must be within a turn"),
    (dict(detector="cylindrical", detector_shape=(2, 56), pixel_size=(226.0, 2.0)), r"^detector_shape, pixel_size and detector_offset: .*det_span_u = .* must be a fan"),
    (dict(voxel_size=(40.0, 40.0, 1.6)), r"^volume_shape, voxel_size and volume_centre: the volume reaches .* "
                                         r"source_to_isocentre = .* or more"),
    (dict(volume_centre=(0.0, -560.0, 0.0)), r"^volume_shape, voxel_size and volume_centre: the volume reaches"),
    # Scans whose volume would be blank, or whose turn cannot be counted.
    (dict(detector_offset=(0.0, 1e9)), UNSEEN_HEIGHTS),
    (dict(detector="cylindrical", detector_offset=(0.0, -5e6)), UNSEEN_HEIGHTS),
    (dict(volume_centre=(0.0, 0.0, 1e4)), UNSEEN_HEIGHTS),
    (dict(detector_offset=(1e5, 0.0), displaced_detector_weights="none"),
     r"no view sees any voxel: the grid lies within fan angles .* move the detector's columns \(detector_offset\)"),
    (dict(voxel_size=(1.6, 1.6, 1e38)), r"^volume_shape, voxel_size and volume_centre put voxels 1.95e\+39 from the "
                                        r"orbit's plane, beyond single precision"),
    (dict(angular_range=5e-324), r"angular_range / n_views = 5e-324 / 120 degrees: a full turn of such steps "
                                 r"would take more than 2147483647 views"),
    (dict(angular_range=1e-320, n_views=1), r"angular_range / n_views = 1e-320 / 1 degrees: a full turn"),
]


@pytest.mark.parametrize("fields, message", BAD_SCANS)
def test_bad_fields_are_named(fields, message):
    with pytest.raises(ValueError, match=message):
        scan(**fields)


def test_proj_must_be_on_the_scans_detector(library_path):
    the_scan = scan()
    with pytest.raises(ValueError, match=r"proj shape \(56, 72, 120\) must be \(columns, rows, views\) = "
                                         r"\(72, 56, 120\)"):
        fdk_angle.fdk(np.zeros((56, 72, 120), np.float32), the_scan)
    with pytest.raises(ValueError, match="shape: a Scan's grid is its volume_shape"):
        fdk_angle.fdk(np.zeros(the_scan.proj_shape, np.float32), the_scan, (8, 8, 8))


def test_a_dead_pixel_is_handled_where_the_detector_has_it(library_path):
    """A NaN sample is refused, or replaced, before the detector is
    resampled: the error names the scan's own column, row and view, and a
    replaced one leaves no NaN voxel behind."""
    the_scan = scan(detector="flat", volume_shape=(16, 16, 16), n_views=60)
    proj = phantom.project_scan(HEAD, the_scan)
    proj[40, 30, 7] = np.nan
    with pytest.raises(ValueError, match=r"1 non-finite sample.*column 40, row 30, view 7"):
        fdk_angle.fdk(proj, the_scan)
    with pytest.warns(fdk_angle.filtering.ReplacedSamplesWarning, match="1 non-finite"):
        volume = fdk_angle.fdk(proj, the_scan, non_finite="mean")
    assert np.isfinite(volume).all()


# Scan as a file

def test_a_scan_survives_its_json_and_the_template_reads_back():
    described = scan(detector="cylindrical", column_direction="right-to-left", row_direction="down",
                     detector_offset=(2.5, -1.0), rotation=-1, angular_range=270.0, n_views=90, parker_q=0.5)
    assert Scan.from_json(described.to_json()) == described
    assert Scan.from_json(described.to_json()).detector_shape == (72, 56)  # tuples again, not lists
    template = json.loads(Scan.template())
    assert {key for key in template if not key.startswith("_")} == {f.name for f in dataclasses.fields(Scan)}
    assert all(f"_{name}" in template for name in ("column_direction", "row_direction", "detector_offset"))
    Scan.from_json(Scan.template())
    for change, message in ((dict(colum_direction="up"), "unknown scan field(s): colum_direction"),
                            (dict(n_views=None), "missing scan field(s): n_views"),
                            (dict(row_direction="upward"), "row_direction = 'upward' must be one of up, down")):
        values = {**json.loads(described.to_json()), **change}
        values = {key: value for key, value in values.items() if value is not None}
        with pytest.raises(ValueError, match=re.escape(message)):
            Scan.from_dict(values)


def test_reconstruct_and_scan_template_from_the_command_line(tmp_path, capsys, library_path):
    from fdk_angle.cli import main
    described = scan(detector_offset=(1.5, 0.5), volume_shape=(24, 24, 16))
    proj = phantom.project_scan(HEAD, described)
    np.save(tmp_path / "p.npy", proj)
    described.to_json(tmp_path / "scan.json")
    assert main(["reconstruct", str(tmp_path / "p.npy"), "--geometry", str(tmp_path / "scan.json"),
                 "--outside", "zero", "--output", str(tmp_path / "v.npy")]) == 0
    expected = fdk_angle.fdk(proj, dataclasses.replace(described, outside="zero"))
    assert np.array_equal(np.load(tmp_path / "v.npy"), expected)
    # A grid given apart from the file is the Scan's own, in its frame.
    assert main(["reconstruct", str(tmp_path / "p.npy"), "--geometry", str(tmp_path / "scan.json"),
                 "--dimension", "8,6,4", "--output", str(tmp_path / "w.npy")]) == 0
    expected = fdk_angle.fdk(proj, dataclasses.replace(described, volume_shape=(8, 6, 4)))
    assert np.array_equal(np.load(tmp_path / "w.npy"), expected)
    assert main(["scan-template", str(tmp_path / "t.json")]) == 0
    assert Scan.from_json(tmp_path / "t.json") == Scan.from_json(Scan.template())
    assert main(["scan-template", str(tmp_path / "scan.json")]) == 2
    assert "exists" in capsys.readouterr().err
    assert Scan.from_json(tmp_path / "scan.json") == described
