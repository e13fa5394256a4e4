"""Volumes written as TIFF and NIfTI open with their voxels where they stand,
in readers not written here (tifffile, nibabel, VTK); whole-number storage
keeps its stated scale; preview draws any volume file; --version and the
missing optional modules each say what they should."""
import dataclasses
import os
import re
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle import __version__, formats
from fdk_angle.cli import main
from fdk_angle.formats import Encoding, Grid
from conftest import REPO_ROOT

tifffile = pytest.importorskip("tifffile")
nibabel = pytest.importorskip("nibabel")

# Different spacings, origins and sizes along x, y and z, so that a swapped
# or turned axis shows.
GRID = Grid((0.5, 0.25, 2.0), (-1.5, 3.0, 7.0), "mm")
SHAPE = (7, 6, 5)
# The voxel marked in the volume, at world (-0.5, 3.75, 15.0).
MARKED = (2, 3, 4)


@pytest.fixture
def volume() -> np.ndarray:
    vol = np.random.default_rng(3).uniform(0.0, 1.0, SHAPE).astype(np.float32)
    vol[MARKED] = 5.0
    return vol


def marked_position():
    return [o + s * i for o, s, i in zip(GRID.origin, GRID.spacing, MARKED)]


@pytest.mark.parametrize("unit, resolution_unit", [("mm", 1), ("cm", 3)])   # TIFF's none, centimetre
def test_tiff_stack_opens_in_tifffile_with_its_grid(tmp_path, volume, unit, resolution_unit):
    formats.write_volume(tmp_path / "v.tif", volume, Grid(GRID.spacing, GRID.origin, unit))
    with tifffile.TiffFile(tmp_path / "v.tif") as tif:
        data = tif.asarray()
        metadata = tif.imagej_metadata
        x_resolution = tif.pages[0].tags["XResolution"].value
        y_resolution = tif.pages[0].tags["YResolution"].value
        assert tif.pages[0].tags["ResolutionUnit"].value == resolution_unit
    assert data.dtype == np.float32 and data.shape == SHAPE[::-1]   # pages z, rows y, columns x
    assert np.array_equal(data.transpose(2, 1, 0), volume)
    # ImageJ's frame: spacing from the resolution tags and the description,
    # the origin counted in voxels back from the first one.
    spacing = (x_resolution[1] / x_resolution[0], y_resolution[1] / y_resolution[0], metadata["spacing"])
    np.testing.assert_allclose(spacing, GRID.spacing, rtol=1e-6)
    assert metadata["unit"] == unit
    position = [(i - metadata[f"{axis}origin"]) * s for i, axis, s in zip(MARKED, "xyz", spacing)]
    np.testing.assert_allclose(position, marked_position(), rtol=1e-6)


@pytest.mark.parametrize("step", [0.1, 1 / 3, 1234.5, 2e-4])
def test_tiff_resolution_gives_back_the_spacing(tmp_path, step):
    """The voxels per unit are a ratio of 32-bit numbers: the nearest one
    gives decimal spacings back as they were."""
    formats.write_volume(tmp_path / "v.tif", np.zeros((2, 2, 2), np.float32), Grid((step, 2 * step, 1.0), (0, 0, 0)))
    with tifffile.TiffFile(tmp_path / "v.tif") as tif:
        (x_count, x_length), (y_count, y_length) = (tif.pages[0].tags[name].value
                                                    for name in ("XResolution", "YResolution"))
    assert (x_length / x_count, y_length / y_count) == (step, 2 * step)


@pytest.mark.parametrize("name, slices", [
    ("out_###.tif", [f"out_{z:03d}.tif" for z in range(SHAPE[2])]),
    ("slices", [f"slices/slice_{z:04d}.tif" for z in range(SHAPE[2])]),
])
def test_tiff_slices_are_a_file_each_with_the_stack_grid(tmp_path, volume, name, slices):
    written = formats.write_volume(tmp_path / name, volume, GRID)
    assert [str(p.relative_to(tmp_path)) for p in written] == slices
    for z, path in enumerate(written):
        with tifffile.TiffFile(path) as tif:
            assert np.array_equal(tif.asarray(), volume[:, :, z].T)
            assert tif.imagej_metadata["spacing"] == pytest.approx(GRID.spacing[2])
            assert -tif.imagej_metadata["zorigin"] * GRID.spacing[2] == pytest.approx(GRID.origin[2])
    back, grid = formats.read_volume(tmp_path / name)
    assert np.array_equal(back, volume) and grid == GRID


def test_a_folder_of_tiff_files_saved_elsewhere_is_read_in_natural_order(tmp_path, volume):
    (tmp_path / "scan").mkdir()
    for z in range(SHAPE[2]):
        tifffile.imwrite(tmp_path / "scan" / f"img{z + 8}.tif", volume[:, :, z].T)   # img8 ... img12
    back, grid = formats.read_volume(tmp_path / "scan")
    assert np.array_equal(back, volume)
    assert grid is None   # no ImageJ description: no grid recorded
    with pytest.raises(ValueError, match="empty: holds no TIFF files"):
        (tmp_path / "empty").mkdir()
        formats.read_volume(tmp_path / "empty")


@pytest.mark.parametrize("name", ["v.nii", "v.nii.gz"])
def test_nifti_opens_in_nibabel_with_its_affine(tmp_path, volume, name):
    formats.write_volume(tmp_path / name, volume, GRID)
    image = nibabel.load(tmp_path / name)
    assert np.array_equal(image.get_fdata(dtype=np.float32), volume)
    np.testing.assert_allclose(nibabel.affines.apply_affine(image.affine, MARKED), marked_position(), rtol=1e-6)
    np.testing.assert_allclose(image.header.get_zooms(), GRID.spacing)
    assert image.header.get_xyzt_units()[0] == "mm"
    assert image.header["qform_code"] == image.header["sform_code"] == 1


def test_nifti_opens_in_vtk_with_its_spacing_and_position(tmp_path, volume):
    vtk = pytest.importorskip("vtk")
    from vtk.util.numpy_support import vtk_to_numpy
    formats.write_volume(tmp_path / "v.nii", volume, GRID)
    reader = vtk.vtkNIFTIImageReader()
    reader.SetFileName(str(tmp_path / "v.nii"))
    reader.Update()
    image = reader.GetOutput()
    assert image.GetDimensions() == SHAPE
    np.testing.assert_allclose(image.GetSpacing(), GRID.spacing)
    # VTK keeps the voxels at spacing from 0 and the position in the sform.
    sform = reader.GetSFormMatrix()
    np.testing.assert_allclose([sform.GetElement(row, 3) for row in range(3)], GRID.origin)
    data = vtk_to_numpy(image.GetPointData().GetScalars()).reshape(SHAPE[::-1])
    assert np.array_equal(data.transpose(2, 1, 0), volume)


def test_nifti_written_elsewhere_is_read_in_its_own_frame(tmp_path, volume):
    """nibabel's files: an axis stored from high to low is turned round; a
    turned volume and a cut file are refused with their names."""
    flipped = np.diag([-GRID.spacing[0], *GRID.spacing[1:], 1.0])
    flipped[:3, 3] = GRID.origin
    nibabel.save(nibabel.Nifti1Image(volume, flipped), tmp_path / "flipped.nii.gz")
    back, grid = formats.read_volume(tmp_path / "flipped.nii.gz")
    assert np.array_equal(back, volume[::-1])
    assert grid.spacing == GRID.spacing
    assert grid.origin == pytest.approx((GRID.origin[0] - (SHAPE[0] - 1) * GRID.spacing[0], *GRID.origin[1:]))

    turned = flipped.copy()
    turned[0, 1] = 0.1
    nibabel.save(nibabel.Nifti1Image(volume, turned), tmp_path / "turned.nii")
    with pytest.raises(ValueError, match="turned.nii: its affine turns the volume"):
        formats.read_volume(tmp_path / "turned.nii")
    (tmp_path / "cut.nii").write_bytes((tmp_path / "turned.nii").read_bytes()[:400])
    with pytest.raises(ValueError, match=r"cut.nii: 400 bytes, but its header needs 1192"):
        formats.read_volume(tmp_path / "cut.nii")


def test_a_volume_in_cm_is_a_nifti_in_mm(tmp_path, volume):
    """NIfTI has no cm: lengths become mm, and attenuation per mm by the
    scale alone."""
    formats.write_volume(tmp_path / "v.nii", volume, Grid(GRID.spacing, GRID.origin, "cm"))
    image = nibabel.load(tmp_path / "v.nii")
    assert image.header.get_xyzt_units()[0] == "mm"
    np.testing.assert_allclose(image.header.get_zooms(), np.multiply(GRID.spacing, 10))
    np.testing.assert_allclose(image.affine[:3, 3], np.multiply(GRID.origin, 10))
    assert np.array_equal(np.asarray(image.dataobj.get_unscaled()), volume)
    np.testing.assert_allclose(image.get_fdata(), volume / 10, rtol=1e-6)


@pytest.mark.parametrize("name", ["v.nii.gz", "v.tif", "s_#.tif"])
def test_uint16_stores_the_stated_scale_where_readers_apply_it(tmp_path, name):
    intercept, slope = -0.5, 2e-5
    values = np.linspace(-0.5, 0.8, np.prod(SHAPE)).reshape(SHAPE).astype(np.float32)
    formats.write_volume(tmp_path / name, values, GRID, encoding=Encoding("uint16", intercept, slope))
    stored = np.rint((values.astype(np.float64) - intercept) / slope)
    if name.endswith(".nii.gz"):
        image = nibabel.load(tmp_path / name)
        assert image.get_data_dtype() == np.uint16
        assert np.array_equal(np.asarray(image.dataobj.get_unscaled()), stored)
        read_by_them = image.get_fdata()
    else:
        first = tmp_path / name.replace("#", "0")
        with tifffile.TiffFile(first) as tif:
            metadata = tif.imagej_metadata
            assert tif.pages[0].dtype == np.uint16
        assert (metadata["cf"], metadata["c0"], metadata["c1"]) == (0, intercept, slope)
        pages = np.stack([tifffile.imread(first)] if "#" not in name else
                         [tifffile.imread(tmp_path / f"s_{z}.tif") for z in range(SHAPE[2])])
        assert np.array_equal(pages.reshape(SHAPE[::-1]).transpose(2, 1, 0), stored)
        read_by_them = metadata["c0"] + metadata["c1"] * pages.reshape(SHAPE[::-1]).transpose(2, 1, 0)
    np.testing.assert_allclose(read_by_them, values, atol=slope / 2 + 1e-7)
    back, _ = formats.read_volume(tmp_path / name)
    np.testing.assert_allclose(np.asarray(back), values, atol=slope / 2 + 1e-7)


def test_uint16_clips_with_a_count_and_refuses_nan(tmp_path):
    values = np.zeros(SHAPE, np.float32)
    values[0, 0, :2] = (-1.0, 70000.0)
    with pytest.warns(UserWarning, match=r"2 voxels outside \[0, 65535\]"):
        formats.write_volume(tmp_path / "v.nii", values, GRID, encoding=Encoding("uint16", 0.0, 1.0))
    assert np.asarray(nibabel.load(tmp_path / "v.nii").dataobj)[0, 0, :2].tolist() == [0, 65535]
    values[0, 0, :2] = (-3e38, 3e38)   # beyond float64's range once divided by the slope: clipped all the same
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        formats.write_volume(tmp_path / "u.tif", values, GRID, encoding=Encoding("uint16", 0.0, 1e-300))
    assert [str(w.message) for w in caught] == [f"{tmp_path / 'u.tif'}: 2 voxels outside [0, 6.5535e-296], the "
                                                "range uint16 holds with this scale, were clipped to it"]
    assert tifffile.imread(tmp_path / "u.tif")[:2, 0, 0].tolist() == [0, 65535]   # [z, y, x]
    values[1, 1, 1] = np.nan
    with pytest.raises(ValueError, match="NaN voxels, which uint16 cannot hold"):
        formats.write_volume(tmp_path / "w.nii", values, GRID, encoding=Encoding("uint16", 0.0, 1.0))
    assert not (tmp_path / "w.nii").exists()


def test_slices_left_from_a_larger_volume_are_refused(tmp_path, volume):
    formats.write_volume(tmp_path / "s_##.tif", np.zeros((7, 6, 8), np.float32), GRID)
    with pytest.raises(ValueError, match=r"s_05.tif and 2 more would stay beside the 5 slices"):
        formats.write_volume(tmp_path / "s_##.tif", volume, GRID)
    with pytest.raises(ValueError, match="101 slices need 3 #"):
        formats.write_volume(tmp_path / "t_##.tif", np.zeros((2, 2, 101), np.float32), GRID)


def files_in(folder: Path) -> dict:
    """Every file under ``folder`` (hidden ones too) and its bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("name", ["slices", "s_###.tif"])
@pytest.mark.parametrize("failing_rename, failure", [
    (3, OSError(1, "Operation not permitted")),   # an old slice that cannot be moved (immutable)
    (8, OSError(28, "No space left on device")),  # a new slice that cannot be put in place
    (8, KeyboardInterrupt()),                     # Ctrl-C, or SIGTERM, among the renames
])
def test_slices_are_replaced_all_or_none(tmp_path, volume, monkeypatch, name, failing_rename, failure):
    """Of five slices, renames 1-5 set the old ones aside and 6-10 put the
    new ones in place: a failure at either stage leaves the old volume
    whole, and no file of the attempt."""
    formats.write_volume(tmp_path / name, volume, GRID)
    before = files_in(tmp_path)
    real_rename = os.rename
    renames = []

    def rename(source, target):
        renames.append(source)
        if len(renames) == failing_rename:
            raise failure
        real_rename(source, target)

    monkeypatch.setattr(os, "rename", rename)
    with pytest.raises(type(failure)):
        formats.write_volume(tmp_path / name, volume + 1, GRID)
    monkeypatch.undo()
    assert files_in(tmp_path) == before
    assert np.array_equal(formats.read_volume(tmp_path / name)[0], volume)


@pytest.mark.parametrize("name", ["slices", "o_####.tif"])
def test_a_second_run_replaces_the_slices_of_the_first(tmp_path, volume, monkeypatch, capsys, name):
    monkeypatch.chdir(tmp_path)
    formats.write_volume("v.mhd", volume, GRID)
    formats.write_volume("w.mhd", volume[::-1].copy(), GRID)
    assert main(["convert", "v.mhd", name]) == 0
    assert main(["convert", "w.mhd", name]) == 0, capsys.readouterr().err
    assert np.array_equal(formats.read_volume(name)[0], volume[::-1])
    assert not [p for p in tmp_path.rglob(".*")]


@pytest.mark.parametrize("output, setup, geometry_change, message", [
    # Files the folder reader would take as slices of the volume.
    ("earlier", "earlier/img_0001.tif", {}, r"earlier: earlier/img_0001.tif would stay beside the 5 slices"),
    ("earlier", "earlier/slice_0005.tif", {}, r"earlier/slice_0005.tif would stay beside the 5 slices"),
    ("s_##.tif", "s_05.tif", {}, r"s_##.tif: s_05.tif would stay beside the 5 slices"),
    ("t_#.tif", None, {"nz": 11, "grid_size": 11}, r"t_#.tif: 11 slices need 2 # in the name, not 1"),
    ("wide.nii", None, {"nx": 32768, "ny": 1, "nz": 1, "grid_size": 32768},
     r"wide.nii: 32768 voxels along x; NIfTI-1 holds at most 32767 along an axis"),
    ("tall.nii.gz", None, {"nx": 1, "ny": 1, "nz": 40000, "grid_size": 40000}, r"tall.nii.gz: 40000 voxels along z"),
    ("\u00e9t\u00e9.mhd", None, {}, "\u00e9t\u00e9.mhd: its header would name the data file '\u00e9t\u00e9.raw', which "
                                 r"MetaImage readers cannot find"),
    (" v.mhd", None, {}, r" v.mhd: its header would name the data file ' v.raw'"),
    ("a\nb.mhd", None, {}, r"a\\nb.mhd: its header would name the data file 'a\\nb.raw'"),
])
def test_outputs_the_format_cannot_hold_are_refused_before_the_work(tmp_path, small_geometry, random_proj, monkeypatch,
                                                                   capsys, output, setup, geometry_change, message):
    monkeypatch.chdir(tmp_path)
    dataclasses.replace(small_geometry, **geometry_change).to_json("g.json")
    np.save("p.npy", random_proj)
    if setup:
        Path(setup).parent.mkdir(exist_ok=True)
        Path(setup).write_bytes(b"an earlier export")
    before = files_in(tmp_path)
    monkeypatch.setattr(fdk_angle.preparation.Preparation, "run",
                        lambda *args, **kwargs: pytest.fail("the work started"))
    assert main(["reconstruct", "p.npy", "--geometry", "g.json", "--output", output]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err), err
    assert files_in(tmp_path) == before


@pytest.mark.parametrize("scale, message", [
    ("0,1e-40", r"slope 1e-40: NIfTI keeps the scale as 32-bit floats, which hold slopes from 1.2e-37"),
    ("0,1e39", r"slope 1e\+39: NIfTI keeps the scale as 32-bit floats"),
    ("-1e39,1", r"intercept -1e\+39: NIfTI keeps the scale as 32-bit floats"),
])
def test_a_scale_nifti_cannot_store_is_refused(tmp_path, volume, capsys, scale, message):
    formats.write_volume(tmp_path / "v.mhd", volume, GRID)
    assert main(["convert", str(tmp_path / "v.mhd"), str(tmp_path / "v.nii"), "--dtype", "uint16",
                 f"--scale={scale}"]) == 2
    assert re.search(message, capsys.readouterr().err)
    assert not (tmp_path / "v.nii").exists()


def test_a_failed_slice_write_leaves_no_slice_and_no_folder(tmp_path, volume, monkeypatch):
    real_write = tifffile.imwrite
    calls = []

    def fail_third(path, *args, **kwargs):
        calls.append(path)
        if len(calls) == 3:
            raise OSError(28, "No space left on device", str(path))
        return real_write(path, *args, **kwargs)

    monkeypatch.setattr(tifffile, "imwrite", fail_third)
    with pytest.raises(OSError, match="slice_0002.tif"):
        formats.write_volume(tmp_path / "slices", volume, GRID)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("argv", [
    ["convert", "v.nii", "v.nii"],
    ["convert", "s_###.tif", "s_###.tif"],
    ["convert", "s_###.tif", "t_###.tif"],   # t_001.tif is a link to s_001.tif
    ["convert", "slices", "slices"],
    ["convert", "slices/slice_0001.tif", "slices"],
])
def test_slices_are_never_written_over_an_input(tmp_path, volume, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    for name in ("v.nii", "s_###.tif", "slices"):
        formats.write_volume(name, volume, GRID)
    (tmp_path / "t_001.tif").symlink_to("s_001.tif")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert main(argv) == 2
    assert "would destroy an input" in capsys.readouterr().err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_reconstruct_writes_uint16_nifti_in_the_unit_given(tmp_path, library_path, small_geometry, random_proj,
                                                          capsys):
    small_geometry.to_json(tmp_path / "g.json")
    np.save(tmp_path / "p.npy", random_proj)
    assert main(["reconstruct", str(tmp_path / "p.npy"), "--geometry", str(tmp_path / "g.json"), "--output",
                 str(tmp_path / "v.nii"), "--dtype", "uint16", "--scale=-1,1e-4", "--unit", "m"]) == 0
    assert main(["reconstruct", str(tmp_path / "p.npy"), "--geometry", str(tmp_path / "g.json"), "--output",
                 str(tmp_path / "v.npy")]) == 0
    image = nibabel.load(tmp_path / "v.nii")
    assert image.header.get_xyzt_units()[0] == "meter"
    np.testing.assert_allclose(image.affine[:3, 3], small_geometry.origin, rtol=1e-6)
    np.testing.assert_allclose(image.get_fdata(), np.load(tmp_path / "v.npy"), atol=0.5e-4 + 1e-7)


@pytest.mark.parametrize("name, options, grid", [
    ("v.nii.gz", [], GRID),
    ("v.tif", ["--at=-0.5,3.75,15"], GRID),
    ("v.mhd", ["--at=-1,3,7", "--range", "0,1"], GRID),
    # Slices 1e60 times taller than wide: drawn stretched, as no picture holds them to scale.
    ("far.mhd", [], Grid((1e-30, 1e30, 1.0), (0.0, 0.0, 0.0))),
])
def test_preview_draws_three_slices_of_any_volume(tmp_path, volume, capsys, name, options, grid):
    plt = pytest.importorskip("matplotlib.pyplot")
    from fdk_angle import preview
    formats.write_volume(tmp_path / name, volume, grid)
    assert main(["preview", str(tmp_path / name), "--output", str(tmp_path / "look.png"), *options]) == 0
    picture = plt.imread(tmp_path / "look.png")
    assert picture.shape[:2] == (preview.FIGURE_SIZE[1] * preview.DPI, preview.FIGURE_SIZE[0] * preview.DPI)
    assert f"Wrote {tmp_path / 'look.png'}" in capsys.readouterr().out


@pytest.mark.parametrize("selection, planes_read", [
    ((slice(None), slice(None), 3), [3]),                   # an axial slice: its page alone
    ((slice(1, 4), 2, slice(None)), [0, 1, 2, 3, 4]),       # a coronal one: a row of every page
    ((Ellipsis, slice(1, 3)), [1, 2]),                      # a block of planes, as a write takes them
    ((-1, slice(None, None, 2)), [0, 1, 2, 3, 4]),
])
@pytest.mark.parametrize("name, compression", [("slices", None), ("zipped.tif", "zlib"), ("v.tif", None)])
def test_a_tiff_volume_reads_only_the_planes_asked_for(tmp_path, monkeypatch, name, compression, selection,
                                                       planes_read):
    """Slices and compressed stacks are read a page at a time, as asked
    (an uncompressed stack by the bytes of the pages asked for); values
    are float32 with the calibration applied."""
    stored = np.random.default_rng(5).integers(0, 60000, SHAPE, dtype=np.uint16)
    encoding = Encoding("uint16", -0.5, 2e-5)
    values = (encoding.intercept + encoding.slope * stored.astype(np.float64)).astype(np.float32)
    if compression:
        tifffile.imwrite(tmp_path / name, stored.transpose(2, 1, 0), imagej=True, compression=compression,
                         metadata={"cf": 0, "c0": encoding.intercept, "c1": encoding.slope})
    else:
        formats.write_volume(tmp_path / name, values, GRID, encoding=encoding)
    volume, _ = formats.read_volume(tmp_path / name)
    real_imread = tifffile.imread
    pages = []

    def imread(path, key=0, **options):
        pages.append(key if compression else int(Path(path).stem[-4:]))
        return real_imread(path, key=key, **options)

    monkeypatch.setattr(tifffile, "imread", imread)
    part = volume[selection]
    assert part.dtype == np.float32 and np.array_equal(part, values[selection])
    assert pages == ([] if name == "v.tif" else planes_read)


def test_a_stated_unit_serves_volume_files_that_record_none(tmp_path, volume, capsys):
    # MetaImage records no unit: --unit cm makes a NIfTI in mm of ten times
    # the lengths.  TIFF records its own, which --unit may not contradict.
    formats.write_volume(tmp_path / "v.mhd", volume, GRID)
    formats.write_volume(tmp_path / "v.tif", volume, Grid(GRID.spacing, GRID.origin, "cm"))
    assert main(["convert", str(tmp_path / "v.mhd"), str(tmp_path / "v.nii"), "--unit", "cm"]) == 0
    np.testing.assert_allclose(nibabel.load(tmp_path / "v.nii").affine[:3, 3], np.multiply(GRID.origin, 10))
    assert main(["convert", str(tmp_path / "v.tif"), str(tmp_path / "w.nii"), "--unit", "cm"]) == 0
    for argv in (["convert", str(tmp_path / "v.tif"), str(tmp_path / "x.nii"), "--unit", "mm"],
                 ["preview", str(tmp_path / "v.tif"), "--output", str(tmp_path / "x.png"), "--unit", "mm"],
                 ["preview", str(tmp_path / "v.nii"), "--output", str(tmp_path / "x.png"), "--unit", "cm"]):
        assert main(argv) == 2
        assert re.search(r"records its lengths in (cm|mm); --unit (mm|cm) is for volume files that record none",
                         capsys.readouterr().err)
    assert not (tmp_path / "x.nii").exists() and not (tmp_path / "x.png").exists()


def test_simulated_truth_records_the_unit_of_its_geometry(tmp_path, small_geometry):
    # The covering scan is the demo's, in cm: its truth is a NIfTI in mm of
    # ten times the lengths.  Lengths are mm unless --unit says, as for
    # reconstruct, so that the truth and the volume overlay.
    small_geometry.to_json(tmp_path / "g.json")
    assert main(["simulate", str(tmp_path / "s.npy"), "--size", "8", "--views", "4",
                 "--truth", str(tmp_path / "covering.nii"), "--unit", "cm"]) == 0
    covering = formats.Grid.of(fdk_angle.Geometry.from_json(tmp_path / "s.json"))
    np.testing.assert_allclose(nibabel.load(tmp_path / "covering.nii").header.get_zooms(),
                               np.multiply(covering.spacing, 10), rtol=1e-6)
    for unit, recorded in ((None, "mm"), ("m", "meter")):
        assert main(["simulate", str(tmp_path / "t.npy"), "--geometry", str(tmp_path / "g.json"), "--truth",
                     str(tmp_path / f"{unit}.nii"), *(["--unit", unit] if unit else [])]) == 0
        image = nibabel.load(tmp_path / f"{unit}.nii")
        assert image.header.get_xyzt_units()[0] == recorded
        np.testing.assert_allclose(image.header.get_zooms(), small_geometry.spacing, rtol=1e-6)


def test_preview_cuts_through_the_voxel_nearest_the_point():
    from fdk_angle.preview import nearest_voxel
    assert nearest_voxel(GRID, SHAPE, None) == (3, 3, 2)
    assert nearest_voxel(GRID, SHAPE, marked_position()) == MARKED
    assert nearest_voxel(GRID, SHAPE, (-1.74, 3.0, 14.9)) == (0, 0, 4)
    with pytest.raises(ValueError, match=r"y = 4.5 is outside the volume, which spans \[2.875, 4.375\] mm"):
        nearest_voxel(GRID, SHAPE, (0.0, 4.5, 7.0))


def test_version_names_the_package_its_shared_objects_and_the_modules(library_path, capsys):
    with pytest.raises(SystemExit) as exit:
        main(["--version"])
    assert exit.value.code == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"fdk-angle {__version__}"
    assert re.fullmatch(r"library \d+\.\d+\.\d+ \(/.*libinterface_fdk_angle\.so\.\d+\.\d+\.\d+\)", lines[1])
    assert re.fullmatch(r"preparation object \d+\.\d+\.\d+ \(/.*libfdk_angle_prepare\.so\.\d+\.\d+\.\d+\)", lines[2])
    assert any(line.startswith("numpy ") for line in lines)
    assert any(line.startswith("nibabel ") and line.endswith("(NIfTI)") for line in lines)


def test_the_package_carries_the_library_version_of_its_checkout():
    header = (REPO_ROOT / "include" / "interface_fdk_angle.h").read_text()
    assert re.search(r'#define FDK_ANGLE_VERSION "([^"]+)"', header).group(1) == __version__


def test_help_names_the_installed_command(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    assert capsys.readouterr().out.startswith("usage: fdk-angle ")


@pytest.mark.parametrize("module, package, argv", [
    ("nibabel", "python3-nibabel", ["convert", "v.mhd", "v.nii"]),
    ("tifffile", "python3-tifffile", ["convert", "v.mhd", "slices"]),
    ("matplotlib", "python3-matplotlib", ["preview", "v.mhd", "--output", "look.png"]),
    ("zarr", "python3-zarr", ["reconstruct", "v.mhd", "--geometry", "g.json", "--output", "v.zarr"]),
])
def test_a_missing_optional_module_is_one_line_naming_its_package(tmp_path, volume, small_geometry, monkeypatch,
                                                                  capsys, module, package, argv):
    monkeypatch.chdir(tmp_path)
    formats.write_volume("v.mhd", volume, GRID)
    small_geometry.to_json(tmp_path / "g.json")
    before = sorted(tmp_path.iterdir())
    monkeypatch.setitem(sys.modules, module, None)   # import raises ImportError
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert f"needs the Python module {module} (Debian: {package})" in err
    assert sorted(tmp_path.iterdir()) == before
