"""Readers under hostile files: every file a reader opens is an input,
views keep the order their names give, data that were never written,
would not fit or lie elsewhere are refused, and each failure is one line
naming the file."""
import dataclasses
import os
import re
import subprocess
import sys
import tracemalloc
import zlib

import h5py
import numpy as np
import pytest
import tifffile

from fdk_angle import formats
from fdk_angle.cli import main
from fdk_angle.formats import metaimage
from conftest import PACKAGE_ROOT
from test_scanner_files import LINE_INTEGRAL_TOLERANCE, Scan as CountsScan


@pytest.fixture
def counts(small_geometry):
    return CountsScan(small_geometry)


def run_cli(capsys, *arguments):
    """``reconstruct`` with ``arguments``: its exit code and standard
    error."""
    code = main(["reconstruct", *map(str, arguments)])
    return code, capsys.readouterr().err


def assert_one_line(code, err, pattern):
    assert code == 2 and err.count("\n") == 1 and err.startswith("fdk_angle: error: "), err
    assert re.search(pattern, err), err


# Views in the order of the numbers in their names

NAME_ORDERS = [
    (["proj_-180.tif", "proj_-90.tif", "proj_-1.tif", "proj_0.tif", "proj_1.tif", "proj_90.tif", "proj_179.tif"],
     "signed angles"),
    (["a_-0.5.tif", "a_0.tif", "a_0.25.tif", "a_0.5.tif", "a_1.tif", "a_10.tif"], "decimals"),
    (["img-1.tif", "img-2.tif", "img-10.tif"], "a dash between letters and digits is a separator"),
    (["s2_p9.tif", "s2_p10.tif", "s3_p1.tif"], "several numbers, the first first"),
]


@pytest.mark.parametrize("names, case", NAME_ORDERS, ids=[case for _, case in NAME_ORDERS])
def test_views_follow_the_numbers_in_their_names(tmp_path, names, case):
    for name in reversed(names):
        tifffile.imwrite(tmp_path / name, np.zeros((2, 2), np.uint16))
    assert [p.name for p in formats.projection_files(tmp_path).paths] == names
    assert [p.name for p in formats.projection_files(tmp_path / "*.tif").paths] == names


@pytest.mark.parametrize("names, message", [
    (["proj_1.tif", "proj_01.tif"], r"proj_0?1\.tif and proj_0?1\.tif carry the same number"),
    (["proj_1.tif", "proj_1.0.tif"], r"carry the same number"),
    (["proj_1.tif", "flat_2.tif"], r"differ in more than a number"),
    (["first.tif", "second.tif"], r"differ in more than a number"),
])
def test_names_that_give_no_order_are_refused(tmp_path, names, message):
    for name in names:
        tifffile.imwrite(tmp_path / name, np.zeros((2, 2), np.uint16))
    with pytest.raises(ValueError, match=message):
        formats.projection_files(tmp_path)


# A MetaImage stack is [view][row][column]

def _write_stack(path, views):
    """A MetaImage stack of ``views[view][row][column]`` in one file."""
    shape = views.shape[::-1]
    text = metaimage.header_text(shape, formats.Grid((1.0,) * 3, (0.0,) * 3), metaimage.LOCAL)
    path.write_bytes(text.encode() + views.astype("<f4").tobytes())


def test_a_metaimage_stack_is_read_as_views_whatever_the_shapes_allow(tmp_path, small_geometry, library_path,
                                                                        capsys):
    # As many columns as views: the detector order would fit the shape too.
    geometry = dataclasses.replace(small_geometry, n_views=small_geometry.n_u)
    proj = np.random.default_rng(5).uniform(size=geometry.proj_shape).astype(np.float32)
    _write_stack(tmp_path / "scan.mha", proj.transpose(2, 1, 0))
    assert np.array_equal(formats.open_projections(tmp_path / "scan.mha", geometry).array(), proj)
    geometry.to_json(tmp_path / "g.json")
    code, err = run_cli(capsys, tmp_path / "scan.mha", "--geometry", tmp_path / "g.json", "--layout",
                        "detector", "--output", tmp_path / "v.npy")
    assert_one_line(code, err, r"scan\.mha: the format stores images \[view\]\[row\]\[column\] \(layout 'views'\), "
                               r"not layout 'detector'")


# MetaImage data: inflated within bounds, regular files beside the header

def test_compressed_data_are_inflated_no_further_than_the_image(tmp_path):
    """A 96-byte image whose stream would inflate to 64 MiB is refused
    after a block of it, not after all of it."""
    path = tmp_path / "bomb.mha"
    bomb = zlib.compress(bytes(64 << 20), 9)
    path.write_bytes(metaimage.header_text((4, 3, 2), formats.Grid((1.0,) * 3, (0.0,) * 3), "LOCAL")
                     .replace("CompressedData = False", "CompressedData = True").encode() + bomb)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=r"bomb\.mha: data decompress to more than 96 bytes"):
            metaimage.open_stack(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20


@pytest.mark.parametrize("data_file, message", [
    ("/etc/passwd", r"ElementDataFile '/etc/passwd' lies outside the folder of v\.mhd"),
    ("../v.raw", r"ElementDataFile '\.\./v\.raw' lies outside the folder"),
    ("sub/../../v.raw", r"lies outside the folder"),
    ("zero.raw", r"data file .*zero\.raw is not a regular file"),  # a link to /dev/zero
])
def test_data_files_stay_regular_files_beside_their_header(tmp_path, data_file, message):
    folder = tmp_path / "scan"
    (folder / "sub").mkdir(parents=True)
    (folder / "zero.raw").symlink_to("/dev/zero")
    np.zeros(24, "<f4").tofile(tmp_path / "v.raw")
    header = folder / "v.mhd"
    for compressed in ("False", "True"):
        header.write_text(metaimage.header_text((4, 3, 2), formats.Grid((1.0,) * 3, (0.0,) * 3), data_file)
                          .replace("CompressedData = False", f"CompressedData = {compressed}"))
        with pytest.raises(ValueError, match=message):
            metaimage.open_stack(header)


def test_a_data_file_below_the_header_is_read(tmp_path):
    (tmp_path / "data").mkdir()
    np.arange(24, dtype="<f4").tofile(tmp_path / "data" / "v.raw")
    header = tmp_path / "v.mhd"
    header.write_text(metaimage.header_text((4, 3, 2), formats.Grid((1.0,) * 3, (0.0,) * 3), "data/v.raw"))
    assert metaimage.open_stack(header).ravel().tolist() == list(range(24))


# HDF5: every file read is an input, and every value read was written

def _hdf5_with_others(folder, counts):
    """scan.h5 whose projections lie in a raw file (external storage), whose
    flats are reached by an external link, and whose darks are a virtual
    dataset over a third file."""
    views = counts.views
    views.astype("<f4").tofile(folder / "vol.raw")
    with h5py.File(folder / "flats.h5", "w") as f:
        f["flats"] = counts.flats
    with h5py.File(folder / "darks.h5", "w") as f:
        f["darks"] = counts.darks
    with h5py.File(folder / "scan.h5", "w") as f:
        f.create_dataset("exchange/data", shape=views.shape, dtype="<f4",
                         external=[("vol.raw", 0, views.nbytes)])
        f["exchange/data_white"] = h5py.ExternalLink("flats.h5", "/flats")
        layout = h5py.VirtualLayout(shape=counts.darks.shape, dtype=counts.darks.dtype)
        layout[:] = h5py.VirtualSource("darks.h5", "darks", shape=counts.darks.shape)
        f["exchange"].create_virtual_dataset("data_dark", layout)
    return folder / "scan.h5"


def test_hdf5_files_read_from_others_declare_and_read_them(tmp_path, counts, monkeypatch):
    scan = _hdf5_with_others(tmp_path, counts)
    assert formats.projection_files(scan).paths == [scan, tmp_path / "flats.h5", tmp_path / "darks.h5",
                                                    tmp_path / "vol.raw"]
    # External raw files are found beside the HDF5 file, not in the working
    # folder, which here holds another vol.raw.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    np.ones(counts.views.size, "<f4").tofile(elsewhere / "vol.raw")
    monkeypatch.chdir(elsewhere)
    proj = formats.open_projections(scan, counts.geometry).array()
    assert np.abs(proj - counts.p).max() < LINE_INTEGRAL_TOLERANCE


def test_an_hdf5_files_own_data_file_is_not_overwritten(tmp_path, counts, capsys):
    scan = _hdf5_with_others(tmp_path, counts)
    counts.geometry.to_json(tmp_path / "g.json")
    before = (tmp_path / "vol.raw").read_bytes()
    code, err = run_cli(capsys, scan, "--geometry", tmp_path / "g.json", "--output", tmp_path / "vol.mhd")
    assert_one_line(code, err, r"vol\.raw.* is the same file as .*vol\.raw .*writing it would destroy an input")
    assert (tmp_path / "vol.raw").read_bytes() == before and not (tmp_path / "vol.mhd").exists()


def _external(name):
    def write(f):
        f.create_dataset("data", shape=(17, 9, 13), dtype="<f4", external=[(name, 0, 17 * 9 * 13 * 4)])
    return write


def _link(name):
    def write(f):
        f["data"] = np.zeros((17, 9, 13), np.float32)
        f["more"] = h5py.ExternalLink(name, "/x")
    return write


def _chunked_until(frames):
    def write(f):
        data = f.create_dataset("data", shape=(17, 9, 13), dtype="<f4", chunks=(1, 9, 13))
        data[:frames] = 1.0
    return write


def _inflating_without_end(f):
    """Frame 5's chunk replaced by 64 MiB of zeros deflated: HDF5 would
    inflate it all and keep a chunk's worth."""
    data = f.create_dataset("data", data=np.ones((17, 9, 13), np.float32), chunks=(1, 9, 13), compression="gzip")
    data.id.write_direct_chunk((5, 0, 0), zlib.compress(bytes(1 << 26)))


def _virtual_over_missing(f):
    layout = h5py.VirtualLayout(shape=(17, 9, 13), dtype="<f4")
    layout[:] = h5py.VirtualSource("gone.h5", "x", shape=(17, 9, 13))
    f.create_virtual_dataset("data", layout)


HDF5_REFUSED = [
    (_chunked_until(12), r"scan\.h5: dataset /data, frame 12: never written"),
    (lambda f: f.create_dataset("data", shape=(17, 9, 13), dtype="<f4"), r"scan\.h5: dataset /data: never written"),
    (_inflating_without_end, r"scan\.h5: dataset /data, frame 5: a chunk of \d+ bytes, more than a chunk's data "
                             r"compress to \(485\)"),
    (_virtual_over_missing, r"scan\.h5: dataset /data takes frames from gone\.h5, which is missing"),
    (_external("short.raw"), r"scan\.h5: dataset /data keeps 7956 bytes in .*short\.raw, which holds 100 bytes"),
    (_external("/etc/passwd"), r"scan\.h5: external storage '/etc/passwd' lies outside the folder of scan\.h5"),
    (_link("../other.h5"), r"scan\.h5: external link /more to '\.\./other\.h5' lies outside the folder"),
]


@pytest.mark.parametrize("write, message", HDF5_REFUSED, ids=[m.split(": ", 1)[1][:40] for _, m in HDF5_REFUSED])
def test_hdf5_data_never_written_or_kept_elsewhere_are_refused(tmp_path, small_geometry, capsys, monkeypatch,
                                                               write, message):
    (tmp_path / "short.raw").write_bytes(bytes(100))
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        write(f)
    tifffile.imwrite(tmp_path / "flat.tif", np.full((9, 13), 1000, np.float32))
    small_geometry.to_json(tmp_path / "g.json")
    monkeypatch.chdir(tmp_path)
    code, err = run_cli(capsys, "scan.h5", "--flat", "flat.tif", "--geometry", "g.json",
                        "--output", "v.npy")
    assert_one_line(code, err, message)
    assert not (tmp_path / "v.npy").exists()


def test_a_damaged_hdf5_chunk_is_one_line_naming_the_frame(tmp_path, small_geometry, capsys, monkeypatch):
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        f.create_dataset("data", data=np.random.default_rng(1).uniform(size=(17, 9, 13)).astype(np.float32),
                         chunks=(1, 9, 13), compression="gzip")
        info = f["data"].id.get_chunk_info_by_coord((5, 0, 0))
    with open(tmp_path / "scan.h5", "r+b") as f:
        f.seek(info.byte_offset + 2)
        f.write(bytes(range(200, 240)))
    tifffile.imwrite(tmp_path / "flat.tif", np.full((9, 13), 1000, np.float32))
    small_geometry.to_json(tmp_path / "g.json")
    monkeypatch.chdir(tmp_path)
    code, err = run_cli(capsys, "scan.h5", "--flat", "flat.tif", "--geometry", "g.json",
                        "--output", "v.npy")
    assert_one_line(code, err, r"scan\.h5:/data, frame 5: cannot be read \(.*\)")


# NeXus: entries, image keys and rotation angles

def _nexus(path, counts, entries=("entry",), angles=None, kinds=("dark", "flat", "view")):
    """NXtomo entries of ``kinds`` of frames in turn: the darks (image key
    2), the flats (key 1), the views (key 0), with the views' rotation
    angles [degrees] where given."""
    frames = {"dark": (counts.darks, 2), "flat": (counts.flats, 1), "view": (counts.views, 0)}
    data = np.concatenate([frames[kind][0] for kind in kinds])
    key = np.concatenate([np.full(len(frames[kind][0]), frames[kind][1], np.int8) for kind in kinds])
    with h5py.File(path, "w") as f:
        for entry in entries:
            detector = f.create_group(f"{entry}/instrument/detector")
            detector["data"] = data
            detector["image_key"] = key
            if angles is not None:
                every = np.zeros(len(data))
                every[key == 0] = angles
                f.create_dataset(f"{entry}/sample/rotation_angle", data=every).attrs["units"] = "degree"


def _geometry_degrees(geometry):
    return np.degrees(geometry.view_angles().astype(np.float64))


def test_nexus_reference_files_give_flats_and_darks_by_their_image_key(tmp_path, counts):
    refs = tmp_path / "refs.nxs"
    _nexus(refs, counts, kinds=("flat", "dark"))
    tifffile.imwrite(tmp_path / "scan.tif", counts.views, photometric="minisblack")
    proj = formats.open_projections(tmp_path / "scan.tif", counts.geometry, flat=refs, dark=refs).array()
    assert np.abs(proj - counts.p).max() < LINE_INTEGRAL_TOLERANCE


def test_nexus_angles_that_follow_the_geometry_are_accepted(tmp_path, counts):
    # The scanner's zero need not be the geometry's: a turn of the frame.
    angles = _geometry_degrees(counts.geometry) + 30.0
    _nexus(tmp_path / "scan.nxs", counts, angles=angles)
    proj = formats.open_projections(tmp_path / "scan.nxs", counts.geometry).array()
    assert np.abs(proj - counts.p).max() < LINE_INTEGRAL_TOLERANCE


def _flat_dark_swapped(folder, counts):
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack")
    tifffile.imwrite(folder / "flat.tif", counts.darks, photometric="minisblack")
    tifffile.imwrite(folder / "dark.tif", counts.flats, photometric="minisblack")
    return ["scan.tif", "--flat", "flat.tif", "--dark", "dark.tif"]


def _two_entries(folder, counts):
    _nexus(folder / "scan.nxs", counts, entries=("entry1", "entry2"))
    return ["scan.nxs"]


def _angles(change):
    def write(folder, counts):
        _nexus(folder / "scan.nxs", counts, angles=change(_geometry_degrees(counts.geometry)))
        return ["scan.nxs"]
    return write


def _only_flats_for_dark(folder, counts):
    _nexus(folder / "refs.nxs", counts, kinds=("flat",))
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack")
    return ["scan.tif", "--flat", "refs.nxs", "--dark", "refs.nxs"]


NEXUS_AND_FIELDS_REFUSED = [
    (_flat_dark_swapped, r"flat\.tif: the flat is not above the dark \(dark .*dark\.tif\) in 117 of 117 pixels.*"
                         r"are the flat and dark swapped"),
    (_two_entries, r"scan\.nxs: holds 2 NeXus entries of images, /entry1/instrument/detector/data, "
                   r"/entry2/instrument/detector/data: name one \(--dataset\)"),
    (_angles(lambda a: a[::-1]), r"scan\.nxs: projection 1 was taken at .* but the geometry turns"),
    (_angles(lambda a: a * 1.01), r"scan\.nxs: projection \d+ was taken at"),
    (_angles(lambda a: np.concatenate([a[:5], a[6:7], a[5:6], a[7:]])), r"scan\.nxs: projection 5 was taken"),
    (_angles(lambda a: np.where(np.arange(len(a)) == 4, np.nan, a)),
     r"scan\.nxs: /entry/sample/rotation_angle gives projection 4 the angle nan"),
    (_only_flats_for_dark, r"refs\.nxs: holds no dark images"),
]


@pytest.mark.parametrize("write, message", NEXUS_AND_FIELDS_REFUSED,
                         ids=["swapped", "two entries", "reversed", "step", "two views swapped", "an angle nan",
                              "no darks"])
def test_fields_entries_and_angles_that_cannot_be_right_are_refused(tmp_path, counts, capsys, monkeypatch,
                                                                    write, message):
    arguments = write(tmp_path, counts)
    counts.geometry.to_json(tmp_path / "g.json")
    monkeypatch.chdir(tmp_path)
    code, err = run_cli(capsys, *arguments, "--geometry", "g.json", "--output", "v.npy")
    assert_one_line(code, err, message)


def test_dataset_picks_one_of_several_entries(tmp_path, counts):
    _nexus(tmp_path / "scan.nxs", counts, entries=("entry1", "entry2"))
    proj = formats.open_projections(tmp_path / "scan.nxs", counts.geometry,
                                    dataset="/entry2/instrument/detector/data").array()
    assert np.abs(proj - counts.p).max() < LINE_INTEGRAL_TOLERANCE


def test_data_exchange_angles_in_radians_are_compared_too(tmp_path, counts):
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        f["exchange/data"] = counts.views
        f["exchange/data_white"] = counts.flats
        f["exchange/theta"] = np.radians(_geometry_degrees(counts.geometry))[::-1]
        f["exchange/theta"].attrs["units"] = "rad"
    with pytest.raises(ValueError, match=r"scan\.h5: projection 1 was taken at"):
        formats.open_projections(tmp_path / "scan.h5", counts.geometry)


# TIFF: written page by page, or damaged

def test_a_tiff_written_page_by_page_is_one_stack(tmp_path, counts):
    for view in counts.views:
        tifffile.imwrite(tmp_path / "scan.tif", view, append=True)
    tifffile.imwrite(tmp_path / "flat.tif", counts.flat)
    tifffile.imwrite(tmp_path / "dark.tif", counts.dark)
    proj = formats.open_projections(tmp_path / "scan.tif", counts.geometry, flat=tmp_path / "flat.tif",
                                    dark=tmp_path / "dark.tif").array()
    assert np.abs(proj - counts.p).max() < LINE_INTEGRAL_TOLERANCE


def _page_offsets(path):
    with tifffile.TiffFile(path) as tif:
        return [(page.offset, page.dataoffsets[0], page.databytecounts[0]) for page in tif.pages]


def _cut_in_page(path, page):
    """``path`` ends half-way through the data of page ``page``."""
    _, offset, count = _page_offsets(path)[page]
    with open(path, "r+b") as f:
        f.truncate(offset + count // 2)


def _zlib_views(folder, counts):
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack", compression="zlib")


def _damaged_stream(folder, counts):
    _zlib_views(folder, counts)
    _, offset, count = _page_offsets(folder / "scan.tif")[3]
    with open(folder / "scan.tif", "r+b") as f:
        f.seek(offset + 4)
        f.write(bytes(count - 4))


def _truncated_stack(folder, counts):
    """The last page's data cut short: its entry stays, its stream ends."""
    _zlib_views(folder, counts)
    _cut_in_page(folder / "scan.tif", counts.geometry.n_views - 1)


def _truncated_mid_stack(folder, counts):
    """Cut in the middle: the pages after the cut are lost, fewer than the
    file's own description of its shape says."""
    _zlib_views(folder, counts)
    _cut_in_page(folder / "scan.tif", counts.geometry.n_views // 2)


def _inflating_without_end(folder, counts):
    """Page 3's strip replaced by 64 MiB of zeros deflated, put at the end
    of the file."""
    _zlib_views(folder, counts)
    path = folder / "scan.tif"
    with tifffile.TiffFile(path) as tif:
        tags = tif.pages[3].tags
        places = tags["StripOffsets"].valueoffset, tags["StripByteCounts"].valueoffset
    bomb = zlib.compress(bytes(1 << 26))
    start = path.stat().st_size
    with open(path, "r+b") as f:
        f.seek(start)
        f.write(bomb)
        for place, value in zip(places, (start, len(bomb))):
            f.seek(place)
            f.write(value.to_bytes(4, "little"))


def _truncated_member(folder, counts):
    (folder / "views").mkdir()
    for view, image in enumerate(counts.views):
        tifffile.imwrite(folder / "views" / f"p_{view}.tif", image, compression="zlib")
    _cut_in_page(folder / "views" / "p_7.tif", 0)


def _truncated_flat(folder, counts):
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack")
    tifffile.imwrite(folder / "flats.tif", counts.flats, photometric="minisblack", compression="zlib")
    _cut_in_page(folder / "flats.tif", 2)


def _looping(folder, counts):
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack")
    pages = _page_offsets(folder / "scan.tif")
    with open(folder / "scan.tif", "r+b") as f:
        f.seek(pages[-1][0])
        entries = int.from_bytes(f.read(2), "little")
        f.seek(pages[-1][0] + 2 + 12 * entries)
        f.write(pages[2][0].to_bytes(4, "little"))


def _truncated_map(folder, counts):
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack", metadata=None)
    _, offset, count = _page_offsets(folder / "scan.tif")[0]
    with open(folder / "scan.tif", "r+b") as f:
        f.truncate(offset + count * 5)


def _truncated_mapped_flat(folder, counts):
    """One uncompressed page, its directory before its data: the data end
    early, where the file would be mapped."""
    tifffile.imwrite(folder / "scan.tif", counts.views, photometric="minisblack")
    tifffile.imwrite(folder / "flats.tif", counts.flat)
    _cut_in_page(folder / "flats.tif", 0)


TIFF_DAMAGE = [
    (_damaged_stream, "scan.tif", r"scan\.tif: not a readable TIFF file \(.*\)"),
    (_truncated_stack, "scan.tif", r"scan\.tif: (not a readable|damaged) TIFF file \(.*\)"),
    (_truncated_mid_stack, "scan.tif", r"scan\.tif: (not a readable|damaged) TIFF file \(.*\)"),
    (_inflating_without_end, "scan.tif", r"scan\.tif: page 3 stores \d+ bytes, more than its image compresses to"),
    (_truncated_member, "views", r"views/p_7\.tif: (not a readable|damaged) TIFF file \(.*\)"),
    (_truncated_flat, "scan.tif", r"flats\.tif: (not a readable|damaged) TIFF file \(.*\)"),
    (_looping, "scan.tif", r"scan\.tif: (not a readable|damaged) TIFF file \(.*\)"),
    (_truncated_map, "scan.tif", r"scan\.tif: .*(cut short|TIFF file)"),
    (_truncated_mapped_flat, "scan.tif", r"flats\.tif: \d+ bytes, but its images end at byte \d+: the file is cut short"),
]


@pytest.mark.parametrize("write, scan, message", TIFF_DAMAGE,
                         ids=["damaged stream", "stack cut short", "stack cut mid-way", "page inflating without end",
                              "folder member cut short", "flat cut short",
                              "page chain loops", "mapped file cut short", "mapped flat cut short"])
def test_damaged_tiffs_are_one_line_naming_the_file(tmp_path, counts, capsys, caplog, monkeypatch, write, scan,
                                                    message):
    write(tmp_path, counts)
    if not (tmp_path / "flats.tif").exists():
        tifffile.imwrite(tmp_path / "flats.tif", counts.flats, photometric="minisblack")
    counts.geometry.to_json(tmp_path / "g.json")
    monkeypatch.chdir(tmp_path)
    code, err = run_cli(capsys, scan, "--flat", "flats.tif", "--geometry", "g.json", "--output", "v.npy")
    assert_one_line(code, err, message)
    # A warning tifffile logs would be a second line on the command's stderr.
    assert not [record.getMessage() for record in caplog.records if record.name.startswith("tifffile")]
    assert not (tmp_path / "v.npy").exists()


# The command line: modules missing, start-up interrupted, streams that fail

def _command(tmp_path, arguments, fake_modules=(), **options):
    """``python3 -m fdk_angle`` in a child process, with modules of
    ``fake_modules`` ((name, source) pairs) in front of the real ones."""
    fakes = tmp_path / "fakes"
    fakes.mkdir(exist_ok=True)
    for name, source in fake_modules:
        (fakes / f"{name}.py").write_text(source)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(fakes), str(PACKAGE_ROOT)]))
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    return subprocess.run([sys.executable, "-m", "fdk_angle", *map(str, arguments)], cwd=tmp_path,
                          env=environment, text=True, timeout=120, **streams)


MISSING = "raise ModuleNotFoundError('No module named {0}', name='{0}')"


@pytest.fixture
def scan_files(tmp_path, small_geometry, library_path):
    small_geometry.to_json(tmp_path / "g.json")
    np.save(tmp_path / "p.npy", np.zeros(small_geometry.proj_shape, np.float32))
    tifffile.imwrite(tmp_path / "scan.tif", np.ones((17, 9, 13), np.float32), photometric="minisblack")
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        f["data"] = np.ones((17, 9, 13), np.float32)
    return tmp_path


@pytest.mark.parametrize("module, arguments, file", [
    ("zarr", ["p.npy", "--output", "v.zarr"], "v.zarr"),
    ("zarr", ["p.zarr", "--output", "v.npy"], "p.zarr"),
    ("tifffile", ["scan.tif", "--output", "v.npy"], "scan.tif"),
    ("h5py", ["scan.h5", "--output", "v.npy"], "scan.h5"),
])
def test_a_missing_module_is_one_line_naming_the_package(scan_files, module, arguments, file):
    result = _command(scan_files, ["reconstruct", *arguments, "--geometry", "g.json"],
                      [(module, MISSING.format(module))])
    assert result.returncode == 2, result.stderr
    assert result.stderr == f"fdk_angle: error: {file}: reading or writing it needs the Python module {module} " \
                            f"(Debian: python3-{module})\n"


INTERRUPT = "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)\n"


@pytest.mark.parametrize("module, source", [
    # A module the package itself imports after numpy (scipy was one
    # until its imports moved to where they are used).
    ("gzip", INTERRUPT),
    # numpy's extension modules turn an interrupt while they load into an ImportError
    ("numpy", f"try:\n    {INTERRUPT.replace(chr(10), chr(10) + '    ')}\nexcept KeyboardInterrupt as error:\n"
              f"    raise ImportError('numpy: interrupted while importing') from error\n"),
], ids=["the package's imports", "numpy"])
def test_ctrl_c_while_starting_is_one_line_and_exit_130(scan_files, module, source):
    # SIGINT while the package's imports run.
    result = _command(scan_files, ["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy"],
                      [(module, source)])
    assert result.returncode == 130
    assert result.stderr == "fdk_angle: interrupted\n"


@pytest.mark.parametrize("arguments, named", [
    (["pipe.tif", "--flat", "scan.tif"], "pipe.tif"),
    (["scan.tif", "--flat", "pipe.tif"], "pipe.tif"),
    (["zero.mha"], "zero.mha"),
], ids=["projections a pipe", "flat a pipe", "projections a device"])
def test_pipes_and_devices_are_refused_before_they_are_opened(scan_files, arguments, named):
    # Opening a pipe no program writes to would wait for ever.
    os.mkfifo(scan_files / "pipe.tif")
    (scan_files / "zero.mha").symlink_to("/dev/zero")
    result = _command(scan_files, ["reconstruct", *arguments, "--geometry", "g.json", "--output", "v.npy"])
    assert result.returncode == 2
    assert result.stderr == f"fdk_angle: error: {named}: not a regular file (a pipe or a device); give the file " \
                            f"that holds the data\n"


def test_closed_or_full_streams_do_not_change_the_outcome(scan_files):
    arguments = ["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy"]
    closed = _command(scan_files, arguments, preexec_fn=lambda: os.close(2))
    assert closed.returncode == 0 and (scan_files / "v.npy").exists()
    refused = _command(scan_files, arguments[:-1] + ["v.txt"], preexec_fn=lambda: os.close(2))
    assert refused.returncode == 2
    os.remove(scan_files / "v.npy")
    with open("/dev/full", "w") as full:
        finished = _command(scan_files, arguments, stdout=full)
    assert finished.returncode == 0, finished.stderr
    assert (scan_files / "v.npy").exists()


# Files replaced, removed or cut short while a run reads them

def _stored_scans(folder, kind):
    """A small scan of the head stored as ``kind``, at ``scan.*``, and a
    scan of another body in the same form at ``other.*``; the options that
    read them."""
    from fdk_angle import phantom
    from test_scan import HEAD, scan
    if kind == "library record .npy":
        for name, body in (("scan", "shepp-logan"), ("other", "cylinders")):
            assert main(["simulate", str(folder / f"{name}.npy"), "--size", "16", "--views", "24",
                         "--phantom", body]) == 0
        return "scan.npy", "other.npy", ["--geometry", "scan.json"]
    the_scan = scan(detector_shape=(36, 28), pixel_size=(4.0, 4.0), n_views=40, voxel_size=(3.2, 3.2, 3.2),
                    volume_shape=(20, 18, 14))
    the_scan.to_json(folder / "scan.json")
    described = ["--geometry", "scan.json"]
    for name, body in (("scan", HEAD), ("other", phantom.shepp_logan(20.0))):
        proj = phantom.project_scan(body, the_scan).astype(np.float32)
        images = proj.transpose(2, 1, 0)
        if kind in ("views .npy", "views .npy in Fortran order"):  # the second's bytes are the library's order
            np.save(folder / f"{name}.npy", images if "Fortran" in kind else np.ascontiguousarray(images))
            path, options = f"{name}.npy", ["--layout", "views"]
        elif kind == "detector .npy":
            np.save(folder / f"{name}.npy", proj)
            path, options = f"{name}.npy", []
        elif kind == "views raw":
            images.tofile(folder / f"{name}.raw")
            path, options = f"{name}.raw", ["--layout", "views"]
        else:  # uncompressed TIFF counts and their flat field
            tifffile.imwrite(folder / f"{name}.tif", (1000 * np.exp(-images)).astype(np.float32))
            tifffile.imwrite(folder / "flat.tif", np.full(images.shape[1:], 1000, np.float32))
            path, options = f"{name}.tif", ["--flat", "flat.tif"]
    return path.replace("other", "scan"), path, [*options, *described]


STORED_KINDS = ["library record .npy", "views .npy", "views .npy in Fortran order", "detector .npy", "views raw",
                "TIFF counts"]


@pytest.mark.parametrize("event", ["replaced", "removed"])
@pytest.mark.parametrize("kind", STORED_KINDS)
def test_a_run_reads_the_file_it_opened(tmp_path, library_path, monkeypatch, capsys, kind, event):
    """Another scan moved over the input, or the input removed, once the run
    has opened it: the run reads the file it opened, bit for bit."""
    monkeypatch.chdir(tmp_path)
    path, other, options = _stored_scans(tmp_path, kind)
    assert main(["reconstruct", path, *options, "--output", "expected.npy"]) == 0
    opened = formats.open_projections

    def open_then_change(name, *args, **kwargs):
        source = opened(name, *args, **kwargs)
        os.replace(other, name) if event == "replaced" else os.unlink(name)
        return source

    monkeypatch.setattr(formats, "open_projections", open_then_change)
    assert main(["reconstruct", path, *options, "--output", "volume.npy"]) == 0, capsys.readouterr().err
    np.testing.assert_array_equal(np.load("volume.npy"), np.load("expected.npy"))


@pytest.mark.parametrize("event", ["replaced", "removed"])
def test_a_memory_map_is_read_as_the_array_it_holds(tmp_path, library_path, event):
    import fdk_angle
    path, other, _ = _stored_scans(tmp_path, "views .npy")
    the_scan = fdk_angle.Scan.from_json(tmp_path / "scan.json")
    expected = fdk_angle.fdk(np.load(tmp_path / path).T, the_scan)
    mapped = np.load(tmp_path / path, mmap_mode="r")
    os.replace(tmp_path / other, tmp_path / path) if event == "replaced" else os.unlink(tmp_path / path)
    np.testing.assert_array_equal(fdk_angle.fdk(mapped.T, the_scan), expected)


CUT_SHORT = """
import os, sys
from fdk_angle import formats
from fdk_angle.cli import main
opened = formats.open_projections
def open_then_cut(name, *args, **kwargs):
    source = opened(name, *args, **kwargs)
    os.truncate(name, os.path.getsize(name) // 2)
    return source
formats.open_projections = open_then_cut
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("when", ["before the run", "while it reads"])
@pytest.mark.parametrize("kind", STORED_KINDS)
def test_a_file_cut_short_is_one_line_naming_it(tmp_path, library_path, kind, when):
    """Not a process killed by SIGBUS: the file's length is checked against
    its header, and a file cut short later ends the read that meets its
    end."""
    path, _, options = _stored_scans(tmp_path, kind)
    if when == "before the run":
        os.truncate(tmp_path / path, os.path.getsize(tmp_path / path) // 2)
    script = CUT_SHORT if when == "while it reads" else "import sys; from fdk_angle.cli import main; " \
                                                         "sys.exit(main(sys.argv[1:]))"
    result = subprocess.run([sys.executable, "-c", script, "reconstruct", path, *options, "--output", "v.npy"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT), "FDK_ANGLE_LIBRARY": library_path})
    assert result.returncode == 2, result.stderr
    last = result.stderr.splitlines()[-1]
    assert last.startswith(f"fdk_angle: error: {path}: "), result.stderr
    if when == "while it reads":
        assert last.endswith("the file was cut short while being read"), result.stderr
    assert not (tmp_path / "v.npy").exists()


MAPPED_CUT_SHORT = """
import os, sys
import numpy as np
import fdk_angle
kind, path = sys.argv[1:]
if kind == "library record .npy":
    described, mapped = fdk_angle.Geometry.from_json("scan.json"), np.load(path, mmap_mode="r")
else:
    described, mapped = fdk_angle.Scan.from_json("scan.json"), np.load(path, mmap_mode="r").T
os.truncate(path, os.path.getsize(path) // 2)
try:
    fdk_angle.fdk(mapped, described)
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("kind", ["library record .npy", "views .npy"])
def test_a_memory_map_cut_short_is_an_error_naming_its_file(tmp_path, library_path, kind):
    """The caller's memory map of a file cut short after it was mapped, in
    the library's order and in view order: a ValueError naming the file,
    where reading through the map would kill the process (SIGBUS)."""
    path, _, _ = _stored_scans(tmp_path, kind)
    result = subprocess.run([sys.executable, "-c", MAPPED_CUT_SHORT, kind, path], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT), "FDK_ANGLE_LIBRARY": library_path})
    assert result.returncode == 0, result.stderr
    assert re.search(rf"{re.escape(path)}: .*cut short", result.stdout), result.stdout
