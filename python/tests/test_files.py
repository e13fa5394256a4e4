"""Projections, volumes and geometries survive the trip through files."""
import dataclasses
import io
import os
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle import formats
from fdk_angle.formats import metaimage


@pytest.mark.parametrize("suffix", [".npy", ".raw"])
@pytest.mark.parametrize("layout", formats.LAYOUTS)
def test_projections_round_trip(tmp_path, small_geometry, random_proj, suffix, layout):
    path = tmp_path / f"proj{suffix}"
    formats.write_projections(path, random_proj, layout)
    back = formats.open_projections(path, small_geometry, layout).array()
    assert back.shape == small_geometry.proj_shape
    assert np.array_equal(back, random_proj)
    if suffix == ".raw":
        # The file order itself: the view index fastest, or the column.
        raw = np.fromfile(path, dtype="<f4")
        stored = raw.reshape(small_geometry.proj_shape) if layout == "detector" else \
            raw.reshape(small_geometry.proj_shape[::-1]).transpose(2, 1, 0)
        assert np.array_equal(stored, random_proj)


@pytest.mark.parametrize("name, content, message", [
    ("short.raw", np.zeros(10, "<f4"), r"short.raw: 40 bytes, but \(13, 9, 17\) float32 samples take 7956"),
    ("wrong.npy", np.zeros((9, 13, 17), "<f4"), r"array shape \(9, 13, 17\) must be \(13, 9, 17\)"),
    ("text.npy", b"not an array", r"text.npy: not a numpy array file"),
])
def test_unreadable_projections_are_named(tmp_path, small_geometry, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif name.endswith(".npy"):
        np.save(path, content)
    else:
        content.tofile(path)
    with pytest.raises(ValueError, match=message):
        formats.open_projections(path, small_geometry).array()


def test_volume_round_trips_as_npy_and_metaimage(tmp_path, small_geometry):
    vol = np.random.default_rng(1).normal(size=small_geometry.shape).astype(np.float32)
    formats.write_volume(tmp_path / "v.npy", vol, small_geometry)
    assert np.array_equal(np.load(tmp_path / "v.npy"), vol)

    written = formats.write_volume(tmp_path / "v.mhd", vol, small_geometry)
    assert [p.name for p in written] == ["v.mhd", "v.raw"]
    back, _, header = metaimage.read(tmp_path / "v.mhd")
    assert np.array_equal(back, vol)
    # x fastest in the data file, as MetaImage readers expect.
    raw = np.fromfile(tmp_path / "v.raw", dtype="<f4").reshape(small_geometry.shape[::-1])
    assert raw[4, 3, 2] == vol[2, 3, 4]
    assert header["DimSize"] == "7 6 5"
    assert header["ElementDataFile"] == "v.raw"


def test_metaimage_states_spacing_and_origin_of_the_grid(tmp_path, small_geometry):
    formats.write_volume(tmp_path / "v.mhd", np.zeros(small_geometry.shape, np.float32), small_geometry)
    _, _, header = metaimage.read(tmp_path / "v.mhd")
    g = small_geometry
    # x-y pitch from the field and grid_size, z its own; the first voxel
    # half the axis from the centre, then both shifts subtracted.
    pitch_xy = 2 * g.fov_radius / g.grid_size
    expected_spacing = [pitch_xy, pitch_xy, g.pitch_z]
    expected_origin = [-(g.nx - 1) / 2 * pitch_xy - g.vol_shift_x - g.vol_offset_x,
                       -(g.ny - 1) / 2 * pitch_xy - g.vol_shift_y - g.vol_offset_y,
                       -(g.nz - 1) / 2 * g.pitch_z - g.vol_shift_z - g.vol_offset_z]
    np.testing.assert_allclose([float(v) for v in header["ElementSpacing"].split()], expected_spacing, rtol=1e-6)
    np.testing.assert_allclose([float(v) for v in header["Offset"].split()], expected_origin, rtol=1e-6)


def test_a_failed_write_leaves_nothing(tmp_path, small_geometry, monkeypatch):
    vol = np.zeros(small_geometry.shape, np.float32)

    def fail_midway(target, *args, **kwargs):
        with open(target, "ab") if isinstance(target, (str, Path)) else target as out:
            out.write(b"partial")
        raise OSError(28, "No space left on device")

    # The header fails after the data file is complete; the array file
    # fails half-way, written from memory or through a memory map.
    monkeypatch.setattr(Path, "write_text", fail_midway)
    monkeypatch.setattr(np.lib.format, "write_array_header_1_0", fail_midway)
    monkeypatch.setattr(np.lib.format, "open_memmap", fail_midway)
    for name in ["v.mhd", "v.npy"]:
        with pytest.raises(OSError, match="No space"):
            formats.write_volume(tmp_path / name, vol, small_geometry)
    monkeypatch.undo()
    with pytest.raises(OSError):
        formats.write_volume(tmp_path / "missing" / "v.mhd", vol, small_geometry)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("interrupted", [".raw", ".mhd"])
def test_an_interrupted_metaimage_never_pairs_a_header_with_other_data(tmp_path, small_geometry, monkeypatch,
                                                                       interrupted):
    """An interrupt before the data file or the header is renamed into
    place, over an earlier volume of the same size on another grid: the
    header read is never over the other volume's data."""
    old = np.zeros(small_geometry.shape, np.float32)
    formats.write_volume(tmp_path / "v.mhd", old, small_geometry)
    replace = os.replace

    def interrupt(source, target):
        if Path(target).suffix == interrupted:
            raise KeyboardInterrupt
        replace(source, target)

    monkeypatch.setattr(os, "replace", interrupt)
    with pytest.raises(KeyboardInterrupt):
        formats.write_volume(tmp_path / "v.mhd", old + 1, dataclasses.replace(small_geometry, vol_offset_x=0.5))
    monkeypatch.undo()
    assert {p.name for p in tmp_path.iterdir()} <= {"v.mhd", "v.raw"}
    if (tmp_path / "v.mhd").exists():
        volume, grid = formats.read_volume(tmp_path / "v.mhd")
        np.testing.assert_array_equal(volume, old)
        assert grid == formats.Grid.of(small_geometry)


def test_geometry_round_trips_through_json(tmp_path, small_geometry):
    path = tmp_path / "g.json"
    small_geometry.to_json(path)
    assert fdk_angle.Geometry.from_json(path) == small_geometry
    assert fdk_angle.Geometry.from_json(small_geometry.to_json()) == small_geometry


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.update(src_radiu=5.0), "unknown geometry field"),
    (lambda d: d.pop("n_views"), "missing geometry field.*n_views"),
    (lambda d: d.update(nx=11), r"nx = 11 must be in \[0, grid_size\]"),
])
def test_bad_geometry_json_is_named(small_geometry, edit, message):
    values = small_geometry.to_dict()
    edit(values)
    with pytest.raises(ValueError, match=message):
        fdk_angle.Geometry.from_dict(values)


def test_geometry_json_must_be_an_object_of_fields(tmp_path):
    (tmp_path / "g.json").write_text("[1, 2]")
    with pytest.raises(ValueError, match="JSON object"):
        fdk_angle.Geometry.from_json(tmp_path / "g.json")
    (tmp_path / "g.json").write_text("{")
    with pytest.raises(ValueError, match="not valid JSON"):
        fdk_angle.Geometry.from_json(tmp_path / "g.json")
    (tmp_path / "g.json").write_text('{"src_radius": 5.0, "n_views": 17, "src_radius": 6.0}')
    with pytest.raises(ValueError, match="g.json: src_radius given more than once"):
        fdk_angle.Geometry.from_json(tmp_path / "g.json")
    # Deeper than Python's reader can descend: refused, not a RecursionError.
    for deep in ("[" * 100_000 + "]" * 100_000, '{"a": ' * 100_000 + "1" + "}" * 100_000):
        (tmp_path / "g.json").write_text(deep)
        for read in (fdk_angle.Geometry.from_json, fdk_angle.Scan.from_json):
            with pytest.raises(ValueError, match="g.json: geometry is nested too deeply"):
                read(tmp_path / "g.json")


def damaged_npy(old: bytes, new: bytes) -> bytes:
    """A .npy file of the right size whose header text has ``old`` changed
    to ``new`` (padded to keep the header's length)."""
    buffer = io.BytesIO()
    np.save(buffer, np.zeros((13, 9, 17), "<f4"))
    good = buffer.getvalue()
    assert old in good and len(new) <= len(old)
    return good.replace(old, new.ljust(len(old)))


@pytest.mark.parametrize("content, cause", [
    (damaged_npy(b"(13, 9, 17)", b"(13, 9, 17"), "EOF in multi-line"),       # the tokenizer fails
    (damaged_npy(b"(13, 9, 17), }", b"(13, -9, 17)}"), "must be positive"),   # overflows in mmap
], ids=["unclosed", "negative"])
def test_damaged_npy_headers_are_named(tmp_path, small_geometry, content, cause):
    path = tmp_path / "p.npy"
    path.write_bytes(content)
    for read in (lambda: formats.open_projections(path, small_geometry), lambda: formats.read_volume(path)):
        with pytest.raises(ValueError, match=f"p.npy: not a numpy array file .*({cause})"):
            read()


GOOD_HEADER = metaimage.header_text((7, 6, 5), formats.Grid((1.0, 1.0, 2.0), (0.0, 0.0, 0.0)), "v.raw")


@pytest.mark.parametrize("change, message", [
    (("DimSize = 7 6 5\n", ""), "no DimSize field"),
    (("DimSize = 7 6 5", "DimSize = 7 6"), "DimSize = '7 6' must be three whole numbers"),
    (("DimSize = 7 6 5", "DimSize = 7 6 -5"), "must be three whole numbers"),
    (("DimSize = 7 6 5", "DimSize = 7 6 x"), "must be three whole numbers"),
    (("DimSize = 7 6 5", f"DimSize = 7 6 {10**30}"), "must be three whole numbers"),
    (("ElementSpacing = 1 1 2", "ElementSpacing = 1 nan 2"), "ElementSpacing = '1 nan 2' must be three finite"),
    (("Offset = 0 0 0", "Offset = 0 0"), "Offset = '0 0' must be three finite numbers"),
    (("ObjectType = Image", "ObjectType = Im\xe4ge"), r"not a MetaImage header \(byte 15 is not ASCII\)"),
    (("NDims = 3", "NDims 3"), "line 2 is not 'Key = Value'"),
    (("CompressedData = False", "CompressedData = maybe"), "CompressedData = 'maybe' is not read"),
    (("CompressedData = False", "CompressedData = True"), "compressed data do not decompress"),
    (("TransformMatrix = 1 0 0 0 1 0 0 0 1", "TransformMatrix = 0 1 0 1 0 0 0 0 1"), "TransformMatrix"),
    (("BinaryDataByteOrderMSB = False", "BinaryDataByteOrderMSB = maybe"), "BinaryDataByteOrderMSB"),
    # LOCAL: the data follow the header in its own file, where there are none.
    (("ElementDataFile = v.raw", "ElementDataFile = LOCAL"), "holds 0 bytes of data"),
    (("ElementDataFile = v.raw", "ElementDataFile = slice%03d.raw"), "must name one data file"),
    (("DimSize = 7 6 5", "DimSize = 7 6 4"), "v.raw holds 840 bytes of data, DimSize .7, 6, 4. of float32 needs 672"),
])
def test_malformed_metaimage_headers_are_named(tmp_path, change, message):
    np.zeros(7 * 6 * 5, "<f4").tofile(tmp_path / "v.raw")
    header = tmp_path / "v.mhd"
    header.write_bytes(GOOD_HEADER.replace(*change).encode("latin-1"))
    with pytest.raises(ValueError, match=message) as raised:
        metaimage.read(header)
    assert "v.mhd" in str(raised.value)
