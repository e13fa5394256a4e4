"""RTK's files in, a volume in RTK's frame out: the geometry XML, MetaImage
projection stacks (raw and zlib-compressed) and rtkfdk's grid options.

Scans in RTK's conventions are simulated by tests/rtk_scans.py, written
from RTK's documentation alone and checked here against projections RTK
itself wrote (the samples in /work/shared/samples/rtk, copied into
tests/data)."""
import dataclasses
import re
import shutil
import zlib
from pathlib import Path

import numpy as np
import pytest

from fdk_angle.cli import main
from fdk_angle import formats, rtk
from fdk_angle.formats import metaimage
from rtk_scans import RtkEllipsoid, RtkScan, rtk_shepp_logan, voxelise

DATA = Path(__file__).parent / "data"
SAMPLES = {kind: (DATA / f"{kind}_projections.mha", DATA / f"{kind}_geometry.xml") for kind in ("flat", "cyl")}


@pytest.mark.parametrize("kind", SAMPLES)
def test_rtks_own_projections_are_the_line_integrals_of_its_phantom(kind):
    # RTK's 8-view samples (zlib-compressed MetaImage; the cylindrical one
    # with its detector shifted in u and v and a 10-degree start) against
    # the simulation from RTK's documented geometry: any misreading of the
    # files or of RTK's conventions shows here.  Measured: 1.5e-5 of 118.
    projections, geometry_path = SAMPLES[kind]
    image, stack = rtk.read_projections(projections)
    geometry = rtk.read_geometry(geometry_path)
    rtk.check_matrices(geometry)
    first = geometry.projections[0]
    simulated = RtkScan(tuple(geometry.values("GantryAngle")), first["SourceToIsocenterDistance"],
                        first["SourceToDetectorDistance"], image.shape, image.spacing, image.origin,
                        (first["ProjectionOffsetX"], first["ProjectionOffsetY"]), geometry.radius)
    np.testing.assert_allclose(simulated.project(rtk_shepp_logan(60.0)), stack, atol=1e-3)


# RTK's head with a dense ball off every plane of symmetry: a mirrored axis
# moves it.
BALL = RtkEllipsoid((20.0, 25.0, -30.0), (8.0, 8.0, 8.0), 0.0, 1.0)
HEAD = rtk_shepp_logan(60.0) + [BALL]
GRID = dict(dimension=(64, 64, 64), spacing=(3.0, 3.0, 3.0), origin=(-96.0, -96.0, -96.0))
GRID_OPTIONS = ["--dimension", "64,64,64", "--spacing", "3,3,3", "--origin=-96,-96,-96"]

FULL = tuple(2.0 * i for i in range(180))
SCANS = {
    "flat, full turn": RtkScan(FULL, 800.0, 1200.0, (64, 56), (3.0, 3.0), (-94.5, -82.5), (4.5, -2.0)),
    "flat, short scan": RtkScan(tuple(30.0 + 2.0 * i for i in range(110)), 800.0, 1200.0, (64, 56), (3.0, 3.0),
                                (-94.5, -82.5)),
    "flat, displaced detector": RtkScan(FULL, 800.0, 1200.0, (64, 56), (3.0, 3.0), (-94.5, -82.5), (50.0, 0.0)),
    "cylindrical, full turn": RtkScan(FULL, 800.0, 1200.0, (64, 56), (3.0, 3.0), (-94.5, -82.5), (4.5, -2.0),
                                      radius=1200.0),
    "cylindrical, short scan turning back": RtkScan(
        tuple((350.0 - 2.0 * i) % 360.0 for i in range(110)), 800.0, 1200.0, (64, 56), (3.0, 3.0),
        (-94.5, -82.5), radius=1200.0),
    "cylindrical, displaced detector": RtkScan(FULL, 800.0, 1200.0, (64, 56), (3.0, 3.0), (-94.5, -82.5),
                                               (-50.0, 0.0), radius=1200.0),
}


@pytest.fixture(scope="module")
def truth():
    return voxelise(HEAD, **GRID)


def _region_means(volume, centre):
    """Mean of the volume over the ball moved to ``centre``."""
    axes = [o + np.arange(n) * s for n, s, o in zip(GRID["dimension"], GRID["spacing"], GRID["origin"])]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    inside = (x - centre[0]) ** 2 + (y - centre[1]) ** 2 + (z - centre[2]) ** 2 <= (0.6 * BALL.axes[0]) ** 2
    return float(volume[inside].mean())


@pytest.mark.parametrize("simulated", SCANS.values(), ids=SCANS.keys())
def test_rtk_scans_reconstruct_in_rtks_frame(library_path, tmp_path, truth, simulated):
    # The reconstruct command on files written as RTK writes them.  Measured:
    # correlation 0.989 to 0.992 within 60 mm of the isocentre; the ball
    # 1.0 denser than where a mirrored axis would put it (and 0 or less,
    # mirrored, with the columns or the rows flipped).
    xml, mha = simulated.write(tmp_path, simulated.project(HEAD))
    output = tmp_path / "volume.mha"
    assert main(["reconstruct", str(mha), "--geometry", str(xml), *GRID_OPTIONS, "--output", str(output)]) == 0
    volume, grid = metaimage.read_image(output)
    assert volume.shape == GRID["dimension"]
    assert grid.spacing == GRID["spacing"] and grid.origin == GRID["origin"]
    axes = [o + np.arange(n) * s for n, s, o in zip(GRID["dimension"], GRID["spacing"], GRID["origin"])]
    x, y, z = np.meshgrid(*axes, indexing="ij")
    central = (np.hypot(x, z) < 60.0) & (np.abs(y) < 60.0)
    assert np.corrcoef(volume[central], truth[central])[0, 1] >= 0.98
    # The ball where RTK put it, not mirrored along any axis.
    here = _region_means(volume, BALL.centre)
    for axis in range(3):
        mirrored = list(BALL.centre)
        mirrored[axis] = -mirrored[axis]
        assert here - _region_means(volume, mirrored) >= 0.5 * BALL.density


def test_rtks_flat_sample_reconstructs_recognisably(library_path, tmp_path, capsys):
    # 8 views of 24 x 16 coarse pixels that do not cover the whole head:
    # measured correlation 0.68 with RTK's phantom.
    projections, geometry = SAMPLES["flat"]
    output = tmp_path / "volume.mhd"
    assert main(["reconstruct", str(projections), "--geometry", str(geometry), "--dimension", "64",
                 "--spacing", "2", "--output", str(output)]) == 0
    volume, grid = metaimage.read_image(output)
    assert grid.origin == (-63.0, -63.0, -63.0)   # centred, as rtkfdk centres it
    reference = voxelise(rtk_shepp_logan(60.0), volume.shape, grid.spacing, grid.origin)
    assert np.corrcoef(volume.ravel(), reference.ravel())[0, 1] >= 0.6
    # Its detector is centred, as its geometry says (measured: -0.0007 pixel).
    assert main(["find-centre", str(projections), "--geometry", str(geometry)]) == 0
    name, value = capsys.readouterr().out.splitlines()[-1].split(" = ")
    assert name == "detector_offset_column" and float(value) == pytest.approx(0, abs=0.002)


# Geometries the library cannot represent, and files that do not fit

def _edited(tmp_path, edit, keep_matrices=False):
    """The flat sample's geometry, edited, with its matrices dropped (they
    would no longer match) unless kept."""
    text = SAMPLES["flat"][1].read_text()
    if not keep_matrices:
        text = re.sub(r"\s*<Matrix>.*?</Matrix>", "", text, flags=re.S)
    path = tmp_path / "edited.xml"
    path.write_text(edit(text))
    return path


def _after_distances(element):
    return lambda text: text.replace("</SourceToDetectorDistance>", "</SourceToDetectorDistance>\n" + element, 1)


def _in_projection(index, element):
    def edit(text):
        parts = text.split("<Projection>")
        parts[index + 1] = "\n" + element + parts[index + 1]
        return "<Projection>".join(parts)
    return edit


REFUSED = [
    (_after_distances("<OutOfPlaneAngle>5</OutOfPlaneAngle>"),
     "OutOfPlaneAngle = 5: the detector must not tilt out of the plane of the orbit"),
    (_after_distances("<InPlaneAngle>90</InPlaneAngle>"), "InPlaneAngle = 90: the detector must not turn"),
    (_after_distances("<SourceOffsetX>3</SourceOffsetX>"),
     "SourceOffsetX = 3: the central ray must run from the source through the axis"),
    (_after_distances("<RadiusCylindricalDetector>1000</RadiusCylindricalDetector>"),
     "RadiusCylindricalDetector = 1000: a cylindrical detector must be centred on the source"),
    (_in_projection(3, "<SourceToIsocenterDistance>810</SourceToIsocenterDistance>"),
     "SourceToIsocenterDistance is 800 at projection 0 but 810 at projection 3"),
    (_in_projection(5, "<ProjectionOffsetX>2</ProjectionOffsetX>"),
     "ProjectionOffsetX is 0 at projection 0 but 2 at projection 5"),
    (lambda text: text.replace("<GantryAngle>180<", "<GantryAngle>185<"),
     "GantryAngle steps by 45 degrees to projection 1 but by 50 to projection 4"),
    (_after_distances("<Wobble>1</Wobble>"), "unknown element <Wobble>"),
    (lambda text: text.replace('version="3"', 'version="1"'), "geometry version '1'"),
    (lambda text: text.replace("</RTKThreeDCircularGeometry>", ""), "not an XML file"),
]


@pytest.mark.parametrize("edit, message", REFUSED)
def test_geometries_beyond_the_library_are_refused_naming_the_element(tmp_path, capsys, edit, message):
    xml = _edited(tmp_path, edit)
    assert main(["reconstruct", str(SAMPLES["flat"][0]), "--geometry", str(xml), "--dimension", "8",
                 "--output", str(tmp_path / "v.mha")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("fdk_angle: error: ")
    assert message in err
    assert not (tmp_path / "v.mha").exists()


@pytest.mark.parametrize("edit, message", [
    (lambda text: text.replace(">800<", ">801<"), "the <Matrix> of projection 0 does not match its parameters"),
    # One nan must not make every comparison false, and the check pass.
    (lambda text: re.sub(r"(<Matrix>\s*)\S+", r"\1nan", text, count=1),
     "the <Matrix> of projection 0 must hold 3 x 4 finite numbers"),
])
def test_a_matrix_that_disagrees_with_its_parameters_is_refused(tmp_path, edit, message):
    xml = _edited(tmp_path, edit, keep_matrices=True)
    with pytest.raises(ValueError, match=message):
        rtk.check_matrices(rtk.read_geometry(xml))


def test_cli_errors_on_rtk_files(tmp_path, capsys, small_geometry):
    projections, geometry = SAMPLES["flat"]
    cyl_projections, cyl_geometry = SAMPLES["cyl"]
    shutil.copy(projections, tmp_path / "p.npy")
    cases = [
        ([str(cyl_projections), "--geometry", str(cyl_geometry)],
         "25 degrees does not divide a full turn (14.4 steps); the nearest steps that do are 24 (15 a turn) "
         "and 25.7143 degrees (14 a turn)"),
        ([str(cyl_projections), "--geometry", str(cyl_geometry), "--resample-angles"],
         "a short scan must reach from its first view to its last over 180 degrees plus the fan"),
        ([str(projections), "--geometry", str(_edited(tmp_path, lambda text: re.sub(
            r"<Projection>(?:(?!<Projection>).)*</Projection>\s*</RTK", "</RTK", text, flags=re.S)))],
         "holds 8 projections"),
        ([str(projections), "--geometry", str(cyl_geometry)], "does not divide"),
        ([str(projections), "--geometry", str(geometry), "--spacing", "1,1,2"],
         "--spacing 1,1,2: x and z must be equal"),
        ([str(projections), "--geometry", str(geometry), "--dimension", "8,8"],
         "--dimension 8,8: must be one number or three"),
        ([str(projections), "--geometry", str(geometry), "--dimension", "8,0,8"],
         "--dimension 8,0,8: must be positive"),
        ([str(projections), "--geometry", str(geometry), "--origin=1,nan,1"],
         "--origin 1,nan,1: must be one number"),
        ([str(tmp_path / "p.npy"), "--geometry", str(geometry)], "read from MetaImage (.mha or .mhd)"),
    ]
    for arguments, message in cases:
        assert main(["reconstruct", *arguments, "--output", str(tmp_path / "v.mha")]) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and message in err, (arguments, err)
    # Known before the work: NaN voxels cannot be whole numbers.
    assert main(["reconstruct", str(projections), "--geometry", str(geometry), "--outside", "nan", "--output",
                 str(tmp_path / "v.nii"), "--dtype", "uint16", "--scale", "0,1e-3"]) == 2
    assert "outside = nan: uint16 holds no NaN" in capsys.readouterr().err
    small_geometry.to_json(tmp_path / "g.json")
    assert main(["reconstruct", str(projections), "--geometry", str(tmp_path / "g.json"), "--outside", "nan",
                 "--output", str(tmp_path / "v.mha")]) == 2
    assert "--outside goes with a Scan or an RTK geometry" in capsys.readouterr().err
    assert main(["reconstruct", str(projections), "--geometry", str(tmp_path / "g.json"), "--spacing", "1",
                 "--output", str(tmp_path / "v.mha")]) == 2
    assert "--spacing goes with a Scan or an RTK geometry: the record gives its grid in the file" in \
        capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["edited.xml", "g.json", "p.npy"]


# MetaImage stacks and one-file volumes

def _header(**fields):
    base = dict(ObjectType="Image", NDims="3", DimSize="4 3 2", ElementType="MET_FLOAT",
                ElementDataFile="LOCAL")
    base.update(fields)
    data_file = base.pop("ElementDataFile")
    return "".join(f"{k} = {v}\n" for k, v in base.items()) + f"ElementDataFile = {data_file}\n"


STACK = np.arange(24, dtype=np.float64).reshape(2, 3, 4)   # [view][row][column] of a 4 x 3 detector
STORED = {
    "one file, float32": (".mha", _header(), STACK.astype("<f4").tobytes(), None),
    "one file, zlib": (".mha", _header(CompressedData="True"),
                       zlib.compress(STACK.astype("<f4").tobytes()), None),
    "header and data file, big-endian uint16": (
        ".mhd", _header(ElementType="MET_USHORT", BinaryDataByteOrderMSB="True", ElementDataFile="stack.bin"),
        b"", ("stack.bin", STACK.astype(">u2").tobytes())),
    "data at the end of a longer file (HeaderSize -1)": (
        ".mhd", _header(ElementType="MET_DOUBLE", HeaderSize="-1", ElementDataFile="stack.dat"), b"",
        ("stack.dat", b"preamble" + STACK.astype("<f8").tobytes())),
}


@pytest.mark.parametrize("suffix, header, inline, apart", STORED.values(), ids=STORED.keys())
def test_projection_stacks_are_read_whatever_their_storage(tmp_path, small_geometry, suffix, header, inline, apart):
    path = tmp_path / f"stack{suffix}"
    path.write_bytes(header.encode() + inline)
    if apart:
        (tmp_path / apart[0]).write_bytes(apart[1])
    np.testing.assert_array_equal(metaimage.open_stack(path), STACK)
    assert formats.projection_files(path).paths == ([path] if not apart else [path, tmp_path / apart[0]])
    # Through the registry, in either order, for the library's record;
    # integers are counts, which line integrals are made of.
    geometry = dataclasses.replace(small_geometry, n_u=4, n_v=3, n_views=2)
    if metaimage.open_stack(path).dtype.kind != "f":
        with pytest.raises(ValueError, match="stack.mhd holds uint16 integers, which are detector counts, not line "
                                             "integrals: turn counts I into line integrals"):
            formats.open_projections(path, geometry, "views")
    else:
        source = formats.open_projections(path, geometry, "views")
        np.testing.assert_array_equal(source.array(), STACK.transpose(2, 1, 0))


BROKEN = [
    (_header(ElementType="MET_STRING"), b"", "ElementType = 'MET_STRING'"),
    (_header(), b"\0" * 10, "holds 10 bytes of data, DimSize (4, 3, 2) of float32 needs 96"),
    (_header(CompressedData="True"), b"not zlib", "compressed data do not decompress"),
    (_header(CompressedData="True"), zlib.compress(b"\0" * 8), "decompress to 8 bytes"),
    (_header(NDims="2", DimSize="4 3"), b"\0" * 48, "a 2-D image; projections are a 3-D stack"),
    (_header(ElementDataFile="LIST"), b"", "must name one data file"),
    (_header(ElementDataFile="/etc/passwd"), b"", "ElementDataFile '/etc/passwd' lies outside the folder"),
    (_header(CompressedData="True"), zlib.compress(b"\0" * 97), "data decompress to more than 96 bytes"),
    (_header(CompressedData="True"), zlib.compress(b"\0" * 96)[:-6], "the stream is cut short after"),
    ("ObjectType = Image\n" + "x" * 70000, b"", "not a MetaImage header"),
    ("ObjectType = Image\n", b"", "the header has no ElementDataFile"),
]


@pytest.mark.parametrize("header, data, message", BROKEN)
def test_broken_stacks_are_refused_naming_the_file(tmp_path, header, data, message):
    path = tmp_path / "stack.mha"
    path.write_bytes(header.encode() + data)
    with pytest.raises(ValueError, match=re.escape(message)):
        metaimage.open_stack(path)


def test_one_file_volumes_round_trip(tmp_path):
    volume = np.random.default_rng(3).uniform(size=(5, 4, 3)).astype(np.float32)
    grid = formats.Grid((0.5, 0.75, 2.0), (-1.0, 2.5, 3.0))
    assert formats.write_volume(tmp_path / "v.mha", volume, grid, depth=2) == [tmp_path / "v.mha"]
    read, read_grid = formats.read_volume(tmp_path / "v.mha")
    np.testing.assert_array_equal(read, volume)
    assert read_grid == grid
    assert sorted(p.name for p in tmp_path.iterdir()) == ["v.mha"]


@pytest.mark.parametrize("turns", [0, 2], ids=["first turn", "angles counted on past two turns"])
def test_angles_written_to_six_decimals_still_divide_the_turn(tmp_path, turns):
    # 7 views a turn, 51.428571 degrees apart as a file rounds them.
    angles = tuple(round(turns * 360.0 + 10.0 + i * 360.0 / 7, 6) for i in range(7))
    simulated = RtkScan(angles, 800.0, 1200.0, (8, 4), (3.0, 3.0), (-10.5, -4.5))
    xml, mha = simulated.write(tmp_path, np.zeros((7, 4, 8), np.float32))
    scan, proj = rtk.open_scan(mha, xml, rtk.RtkGrid.centred((4, 4, 4), (1.0, 1.0, 1.0)))
    assert scan.turn() == (7, pytest.approx(360.0 / 7), 7)
    assert scan.geometry().angle_offset == pytest.approx(10.0 * 7 / 360.0, rel=1e-6)
    assert proj.shape == (8, 4, 7)
