"""What a slab reconstruction joins and where it writes: a run adds to an
output only when it reads the same files, by their contents, with the same
options; every file a reader opens (HDF5 external data and links included)
counts as an input; an output never goes into a folder this package did not
create, nor past its disk or memory; the tasks of a SLURM array cover every
slab or say which they missed."""
import os
import shutil
from pathlib import Path

import h5py
import numpy as np
import pytest
import tifffile
import zarr

from fdk_angle import distributed, formats
from fdk_angle.cli import main
from test_cli import error_line, tree
from test_slabs import scan


def counts(geometry, seed, saturated=False):
    """Counts of one scan ``[view][row][column]`` (of ``geometry``, or of
    that shape); ``saturated``: all rows but the middle tenth clipped at the
    detector's full scale, the same in every scan."""
    shape = geometry if isinstance(geometry, tuple) else (geometry.n_views, geometry.n_v, geometry.n_u)
    images = np.random.default_rng(seed).integers(200, 800, shape).astype(np.uint16)
    if saturated:
        middle = slice(shape[1] * 9 // 20, shape[1] * 11 // 20)
        kept = images[:, middle].copy()
        images[...] = 65535
        images[:, middle] = kept
    return images


def field(geometry, seed, low, high):
    return np.random.default_rng(seed).integers(low, high, (geometry.n_v, geometry.n_u)).astype(np.uint16)


def write_hdf5(path, **datasets):
    with h5py.File(path, "w") as f:
        for name, value in datasets.items():
            if isinstance(value, h5py.ExternalLink):
                f[name] = value
            elif isinstance(value, tuple):  # (raw file, shape): external storage
                raw, data = value
                f.create_dataset(name, shape=data.shape, dtype=data.dtype, external=[(str(raw), 0, data.nbytes)])
            else:
                f[name] = value


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    """Scans in HDF5 (two datasets), flat and dark fields in TIFF, and
    another scan and flat of the same sizes; an HDF5 scan kept in a raw
    file (external storage) and one behind an external link, each with
    another raw file or linked file of the same size; a folder of TIFFs,
    one a view, and another view."""
    folder = tmp_path_factory.mktemp("scans")
    geometry = scan(nz=4)
    geometry.to_json(folder / "geometry.json")
    write_hdf5(folder / "scan.h5", a=counts(geometry, 1), b=counts(geometry, 2))
    write_hdf5(folder / "other.h5", a=counts(geometry, 3), b=counts(geometry, 4))
    for name, seed, low, high in (("flat", 5, 900, 1100), ("flat2", 6, 900, 1100), ("other_flat", 7, 900, 1100),
                                  ("dark", 8, 5, 20)):
        tifffile.imwrite(folder / f"{name}.tif", field(geometry, seed, low, high))
    counts(geometry, 1).tofile(folder / "raw.bin")
    counts(geometry, 9).tofile(folder / "other_raw.bin")
    write_hdf5(folder / "external.h5", a=("raw.bin", counts(geometry, 1)))  # found from the working folder
    write_hdf5(folder / "data.h5", a=counts(geometry, 1))
    write_hdf5(folder / "other_data.h5", a=counts(geometry, 10))
    write_hdf5(folder / "linked.h5", a=h5py.ExternalLink("data.h5", "/a"))
    (folder / "views").mkdir()
    for view, image in enumerate(counts(geometry, 1)):
        tifffile.imwrite(folder / "views" / f"proj_{view}.tif", image)
    tifffile.imwrite(folder / "other_view.tif", counts(geometry, 11)[0])
    return folder, geometry


@pytest.fixture
def folder(scans, tmp_path, monkeypatch):
    """A copy of the scans to change, as the working folder."""
    copy = tmp_path / "scans"
    shutil.copytree(scans[0], copy, copy_function=shutil.copy2)
    monkeypatch.chdir(copy)
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    return copy


def copy_over(source, target):
    """``target`` replaced by the bytes of ``source`` with its own size and
    times kept, as ``cp -p`` or ``tar -x`` of another scan leave it."""
    before = os.stat(target)
    assert os.stat(source).st_size == before.st_size
    shutil.copyfile(source, target)
    os.utime(target, ns=(before.st_atime_ns, before.st_mtime_ns))


COUNTS = ["--dataset", "/a", "--flat", "flat.tif", "--dark", "dark.tif"]

# (first run's projections and options, what changes before the second
# run, the second run's, what the refusal names; None: the run joins)
RESUMES = {
    "another dataset": (["scan.h5", *COUNTS], None, ["scan.h5", "--dataset", "/b", "--flat", "flat.tif",
                                                      "--dark", "dark.tif"], "projections read with dataset '/a', not '/b'"),
    "another flat": (["scan.h5", *COUNTS], None, ["scan.h5", "--dataset", "/a", "--flat", "flat2.tif",
                                                   "--dark", "dark.tif"], "flat {}/flat.tif, not {}/flat2.tif"),
    "flat and dark swapped": (["scan.h5", *COUNTS], None, ["scan.h5", "--dataset", "/a", "--flat", "dark.tif",
                                                            "--dark", "flat.tif"], "flat {}/flat.tif, not {}/dark.tif"),
    "dark left out": (["scan.h5", *COUNTS], None, ["scan.h5", "--dataset", "/a", "--flat", "flat.tif"],
                      "dark {}/dark.tif, not none"),
    "another non-finite policy": (["scan.h5", *COUNTS], None, ["scan.h5", *COUNTS, "--non-finite", "zero"],
                                  "non-finite samples refuse, not zero"),
    "another scan, cp -p": (["scan.h5", *COUNTS], ("other.h5", "scan.h5"), ["scan.h5", *COUNTS],
                            "projections {}/scan.h5 changed"),
    "another flat, cp -p": (["scan.h5", *COUNTS], ("other_flat.tif", "flat.tif"), ["scan.h5", *COUNTS],
                            "flat {}/flat.tif changed"),
    "another external raw file": (["external.h5", *COUNTS], ("other_raw.bin", "raw.bin"), ["external.h5", *COUNTS],
                                  "projections {}/external.h5 changed"),
    "another linked file": (["linked.h5", *COUNTS], ("other_data.h5", "data.h5"), ["linked.h5", *COUNTS],
                            "projections {}/linked.h5 changed"),
    "another view in a folder, cp -p": (["views", *COUNTS[2:]], ("other_view.tif", "views/proj_3.tif"),
                                        ["views", *COUNTS[2:]], "projections {}/views changed"),
    "the same scan restored": (["scan.h5", *COUNTS], ("scan_copy.h5", "scan.h5"), ["scan.h5", *COUNTS], None),
}


@pytest.mark.parametrize("first, change, second, refusal", RESUMES.values(), ids=RESUMES.keys())
def test_a_resume_joins_only_the_same_files_read_the_same_way(library_path, folder, capsys, first, change, second,
                                                              refusal):
    def run(arguments, rank):
        return main(["reconstruct", *arguments, "--geometry", "geometry.json", "--output", "volume.zarr",
                     "--rank", str(rank), "--processes", "2", "--library", library_path])

    shutil.copy2("scan.h5", "scan_copy.h5")
    assert run(first, 0) == 0
    capsys.readouterr()
    if change:
        copy_over(*change)
    code = run(second, 1)
    if refusal is None:
        assert code == 0 and "2 slabs, complete" in capsys.readouterr().out
        return
    real = os.path.realpath(folder)
    assert code == 2
    changed = " (the names, sizes, times or contents of its files)" if refusal.endswith("changed") else ""
    assert error_line(capsys) == (f"fdk_angle: error: volume.zarr holds another reconstruction "
                                  f"({refusal.format(real, real)}{changed}); remove it or write elsewhere")
    assert sorted(distributed.SlabVolume("volume.zarr").completed()) == [0]


@pytest.mark.parametrize("saturated", [False, True], ids=["counts", "counts saturated but for a tenth"])
@pytest.mark.parametrize("write", [
    lambda path, images: np.save(path.with_suffix(".npy"), images) or path.with_suffix(".npy"),
    lambda path, images: tifffile.imwrite(path.with_suffix(".tif"), images) or path.with_suffix(".tif"),
    lambda path, images: write_hdf5(path.with_suffix(".h5"), data=images) or path.with_suffix(".h5"),
], ids=["npy", "tiff", "hdf5"])
def test_the_identity_of_a_large_file_tells_another_scan_from_a_copy(tmp_path, write, saturated):
    """Files of 3 MiB, of which the identity reads blocks only: another
    scan copied over one with its size and time is told apart, the same
    scan restored is not."""
    shape = (48, 128, 256)
    original = write(tmp_path / "scan", counts(shape, 1, saturated))
    other = write(tmp_path / "other", counts(shape, 2, saturated))
    assert original.stat().st_size > 3 << 20
    backup = shutil.copy2(original, tmp_path / "backup")
    before = formats.input_identity(original, None)
    copy_over(other, original)
    assert formats.input_identity(original, None) != before
    copy_over(backup, original)
    assert formats.input_identity(original, None) == before


# An output, and the file of the scan that it would overwrite: HDF5 data in
# a raw file apart, or in a file behind an external link.
EXTERNAL_FILES = {
    "external raw file": ("vol.mhd", "vol.raw", lambda: write_hdf5("wrap.h5", a=("vol.raw", np.zeros((2, 2, 2))))),
    "external link": ("vol.mha", "vol.mha", lambda: (write_hdf5("vol.mha", a=np.zeros((2, 2, 2))),
                                                     write_hdf5("wrap.h5", a=h5py.ExternalLink("vol.mha", "/a")))),
}


@pytest.mark.parametrize("output, named, make", EXTERNAL_FILES.values(), ids=EXTERNAL_FILES.keys())
def test_a_file_a_reader_opens_is_never_overwritten(library_path, folder, capsys, output, named, make):
    np.zeros(8).tofile("vol.raw")
    make()
    before = tree(folder)
    assert main(["reconstruct", "wrap.h5", "--flat", "flat.tif", "--geometry", "geometry.json", "--output", output,
                 "--library", library_path]) == 2
    line = error_line(capsys)
    assert f"{named} (data file of the projections wrap.h5)" in line and "choose another output name" in line
    assert tree(folder) == before


# Folders this package did not create, named as an output.
FOREIGN = {
    "group with attributes": lambda path: zarr.open_group(str(path), "w").attrs.update(owner="someone"),
    "group with a volume": lambda path: zarr.open_group(str(path), "w").zeros("volume", shape=(2, 2, 2)),
    "folder of files": lambda path: path.mkdir() or (path / "notes.txt").write_text("mine"),
}


@pytest.mark.parametrize("make", FOREIGN.values(), ids=FOREIGN.keys())
def test_a_folder_this_did_not_create_is_left_untouched(library_path, folder, capsys, make):
    output = folder / "theirs.zarr"
    make(output)
    before = tree(output)
    assert main(["reconstruct", "scan.h5", *COUNTS, "--geometry", "geometry.json", "--output", str(output),
                 "--library", library_path]) == 2
    assert error_line(capsys) == (f"fdk_angle: error: {output} exists and is not a slab reconstruction written "
                                  f"here (it has no .slab_reconstruction); it is left as it is: remove it or "
                                  f"write elsewhere")
    assert tree(output) == before


def test_an_empty_folder_becomes_the_output(library_path, folder, capsys):
    (folder / "volume.zarr").mkdir()
    assert main(["reconstruct", "scan.h5", *COUNTS, "--geometry", "geometry.json", "--output", "volume.zarr",
                 "--library", library_path]) == 0
    assert distributed.SlabVolume("volume.zarr").missing() == []


@pytest.mark.parametrize("order", [("10", "11", "12"), ("10", "12", "11")], ids=["failed in the middle",
                                                                               "failed last"])
def test_the_last_task_of_an_array_names_the_slabs_missing(library_path, folder, capsys, monkeypatch, order):
    """Task 11 of three fails on its slab; the last task to end says which
    slab is missing (the other one, instead of succeeding); a rerun
    completes it."""
    command = ["reconstruct", "scan.h5", *COUNTS, "--geometry", "geometry.json", "--output", "volume.zarr",
               "--library", library_path]
    for name, value in (("JOB_ID", "77"), ("TASK_MIN", "10"), ("TASK_COUNT", "3")):
        monkeypatch.setenv(f"SLURM_ARRAY_{name}", value)
    reconstruct_slab = distributed.driver.reconstruct_slab

    def failing(*args, **kwargs):
        raise OSError(5, "Input/output error", "scan.h5")

    for task in order:
        monkeypatch.setenv("SLURM_ARRAY_TASK_ID", task)
        monkeypatch.setattr(distributed.driver, "reconstruct_slab", failing if task == "11" else reconstruct_slab)
        assert main(command) == (0 if task != "11" and task != order[-1] else 2)
    left = ("volume.zarr: the 3 tasks of array job 77 have finished, but slab(s) 1 of 3 are missing: rerun the "
            "same command to complete them")
    if order[-1] == "11":
        assert capsys.readouterr().out.splitlines()[-1] == left
    else:
        assert error_line(capsys) == "fdk_angle: error: " + left
    monkeypatch.delenv("SLURM_ARRAY_TASK_ID")
    monkeypatch.setattr(distributed.driver, "reconstruct_slab", reconstruct_slab)
    assert main(command) == 0
    assert "3 slabs, complete" in capsys.readouterr().out
