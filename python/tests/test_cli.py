"""python3 -m fdk_angle: the commands end to end, and errors as one line
with exit code 2 and no output left behind."""
import dataclasses
import errno
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
import fdk_angle.native.library
from fdk_angle import formats
from fdk_angle.formats import metaimage
from fdk_angle.cli import main
from conftest import PACKAGE_ROOT


@pytest.mark.parametrize("layout, suffix", [("detector", ".npy"), ("views", ".raw")])
def test_simulate_then_reconstruct(tmp_path, library_path, capsys, layout, suffix):
    proj = tmp_path / f"scan{suffix}"
    assert main(["simulate", str(proj), "--size", "32", "--views", "60", "--layout", layout,
                 "--truth", str(tmp_path / "truth.npy")]) == 0
    geometry = fdk_angle.Geometry.from_json(tmp_path / "scan.json")
    assert main(["reconstruct", str(proj), "--geometry", str(tmp_path / "scan.json"), "--layout", layout,
                 "--output", str(tmp_path / "volume.mhd"), "--filter", "shepp-logan"]) == 0
    volume, _, _ = metaimage.read(tmp_path / "volume.mhd")
    truth = np.load(tmp_path / "truth.npy")
    assert volume.shape == truth.shape == geometry.shape
    assert np.corrcoef(volume.ravel(), truth.ravel())[0, 1] > 0.9
    assert "Wrote" in capsys.readouterr().out


@pytest.mark.parametrize("command", [["reconstruct", "--output", "v.npy"], ["find-centre"]])
def test_a_file_whose_shape_fits_both_layouts_needs_its_layout(scan_files, small_geometry, library_path, monkeypatch,
                                                               capsys, command):
    """As many columns as views: [n_views][n_v][n_u] read as the library's
    order has the right shape and the wrong samples."""
    monkeypatch.chdir(scan_files)
    dataclasses.replace(small_geometry, n_views=small_geometry.n_u).to_json(scan_files / "square.json")
    assert main(["simulate", "scan.npy", "--geometry", "square.json", "--layout", "views"]) == 0
    capsys.readouterr()
    given = [command[0], "scan.npy", "--geometry", "square.json", *command[1:]]
    assert main(given) == 2
    # One line, before any step of the work says it began.
    assert capsys.readouterr().err.splitlines() == [
        "fdk_angle: error: scan.npy: 13 detector columns and 13 views, so the file's shape fits both layouts; give "
        "its layout (--layout detector or views)"]
    assert not (scan_files / "v.npy").exists()
    assert main(given + ["--layout", "views"]) == 0


def test_demo_writes_images_and_reports(tmp_path, library_path, capsys):
    assert main(["demo", "--size", "24", "--views", "48", "--output", str(tmp_path / "demo"),
                 "--library", library_path]) == 0
    out = capsys.readouterr().out
    assert "correlation" in out and "voxel-views/s" in out
    assert (tmp_path / "demo" / "slices.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "demo" / "reconstruction.mhd").is_file()


@pytest.fixture
def scan_files(tmp_path, small_geometry, random_proj):
    small_geometry.to_json(tmp_path / "g.json")
    np.save(tmp_path / "p.npy", random_proj)
    np.save(tmp_path / "counts.npy", np.full(small_geometry.proj_shape, 4000, np.uint16))
    (tmp_path / "scan").mkdir()
    for view in range(3):
        np.save(tmp_path / "scan" / f"proj_{view:03}.npy", random_proj[:, :, view])
    return tmp_path


BAD_COMMANDS = [
    (["reconstruct", "missing.npy", "--geometry", "g.json", "--output", "v.npy"],
     "missing.npy: No such file or directory"),
    (["reconstruct", "p.npy", "--geometry", "nothere.json", "--output", "v.npy"],
     "nothere.json: No such file or directory"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.vtk"],
     r"v.vtk: a volume is written as .npy, .mhd, .mha, .zarr, .nii, .nii.gz, .tif or .tiff, or as TIFF slices"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.nii", "--dtype", "uint16"],
     r"--dtype uint16 needs --scale A,B: value = A \+ B \* stored"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.nii", "--scale", "0,1"],
     "--scale goes with --dtype uint16"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.nii", "--dtype", "uint16", "--scale", "0,0"],
     "the slope not 0"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.tif", "--dtype", "uint16", "--scale", "0,1e-320"],
     r"scale 0.0,1e-320: a slope this small spans no value a volume holds; give the slope at least 2.2e-308"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.mhd", "--dtype", "uint16", "--scale", "0,1"],
     "v.mhd: holds float32 only; uint16 with its scale is written as .nii, .nii.gz, .tif or .tiff"),
    (["convert", "p.npy", "v_#_#.tif"], "v_#_#.tif: a slice pattern has one run of #"),
    (["preview", "p.npy", "--output", "look.jpg"], "look.jpg: the preview is written as PNG"),
    (["preview", "p.npy", "--output", "look.png", "--at", "0,0,0"], "--at: the volume records no voxel grid"),
    (["preview", "p.npy", "--output", "p.npy"], "the preview is written as PNG"),
    (["preview", "p.npy", "--output", "look.png", "--range", "1,0"], "--range 1,0: LOW must be below HIGH"),
    (["preview", "p.npy", "--output", "look.png", "--range", "nan,1"], "--range nan,1: must be two finite numbers"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "no/v.npy"],
     "folder no does not exist"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.mhd", "--layout", "views"],
     r"array shape \(13, 9, 17\) must be \(17, 9, 13\) for layout 'views'"),
    (["reconstruct", "p.npy", "--geometry", "p.npy", "--output", "v.npy"], "geometry is not valid JSON"),
    (["reconstruct", "p.npy", "--output", "v.npy"], "the following arguments are required: --geometry"),
    (["simulate", "s.npy", "--size", "1"], "--size must be at least 2"),
    (["simulate", "s.npy", "--geometry", "g.json", "--size", "8"], "not allowed with argument"),
    (["simulate", "s.npy", "--geometry", "g.json", "--truth", "t.zarr"], "t.zarr: Zarr volume written slab by slab"),
    # g.json is not the geometry of earlier projections g.npy: it would be overwritten
    (["simulate", "g.npy", "--size", "8"], "g.npy: g.json exists without g.npy and may be another program's"),
    (["convert", "p.npy", "v.zarr"], "v.zarr: Zarr volume written slab by slab; write it with reconstruct"),
    (["transmogrify"], "invalid choice: 'transmogrify'"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy", "--library", "/no/lib.so"],
     "cannot load libinterface_fdk_angle.so; tried: /no/lib.so"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy", "--rank", "1", "--processes", "2"],
     r"--rank goes with a slab reconstruction \(--output ending in .zarr\)"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.mhd", "--processes", "2"],
     "--processes goes with a slab reconstruction"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.zarr", "--slabs", "0"],
     "--slabs 0 must be at least 1"),
    # The slab driver's own terms (rank, processes) become the options.
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.zarr", "--rank", "3", "--processes", "2"],
     r"--rank 3 needs --processes N with 0 <= rank < N"),
    (["preview", "nothere", "--output", "look.png"], "nothere: No such file or directory"),
    (["reconstruct", "counts.npy", "--geometry", "g.json", "--output", "v.npy"],
     r"counts.npy holds uint16 integers, which are detector counts, not line integrals: turn counts I into line "
     r"integrals -log\(\(I - dark\) / \(flat - dark\)\) .* given --flat and --dark"),
    # An unquoted pattern, expanded by the shell.
    (["reconstruct", "scan/proj_000.npy", "scan/proj_001.npy", "scan/proj_002.npy", "--geometry", "g.json",
      "--output", "v.npy"], r"error: 2 paths left over \(scan/proj_001.npy ... scan/proj_002.npy\): the shell "
                            r"expanded a pattern left unquoted into one argument a file; quote it, "
                            r"'scan/proj_\*.npy', or give the folder scan if it holds only these \(see"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy", "--flat", "p.npy", "counts.npy"],
     r"error: 1 path left over \(counts.npy\): the shell expanded a pattern left unquoted into one argument a "
     r"file; quote it, 'counts\*.npy', or give the folder . if"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy", "extra"],
     r"error: unrecognized arguments: extra \(see"),
]


@pytest.mark.parametrize("argv, message", BAD_COMMANDS)
def test_errors_are_one_line_exit_2_and_write_nothing(scan_files, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(scan_files)
    before = sorted(p.name for p in scan_files.iterdir())
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("fdk_angle: error: ")
    assert re.search(message, err)
    assert sorted(p.name for p in scan_files.iterdir()) == before


def test_version_without_the_library_is_one_line_exit_2(monkeypatch, capsys):
    monkeypatch.setattr(fdk_angle.native.library, "library_candidates", lambda path=None: ["/no/lib.so"])
    assert main(["--version"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert err.startswith(f"fdk_angle: error: fdk-angle {fdk_angle.__version__}, but its library is not loaded: "
                          f"cannot load libinterface_fdk_angle.so; tried: /no/lib.so")


def test_the_module_exits_2_as_a_process(scan_files, library_path):
    result = subprocess.run([sys.executable, "-m", "fdk_angle", "reconstruct", "missing.npy",
                             "--geometry", "g.json", "--output", "v.npy"],
                            cwd=scan_files, capture_output=True, text=True,
                            env={"PYTHONPATH": str(PACKAGE_ROOT), "PATH": "/usr/bin:/bin",
                                 "FDK_ANGLE_LIBRARY": library_path})
    assert result.returncode == 2
    assert result.stderr == "fdk_angle: error: missing.npy: No such file or directory\n"
    assert not (scan_files / "v.npy").exists()


def tree(folder):
    """Every entry under ``folder``: a file's bytes, a link's target."""
    return {str(p.relative_to(folder)): os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else None
            for p in sorted(folder.rglob("*"))}


@pytest.fixture
def hostile_files(scan_files, small_geometry, random_proj):
    """Inputs a careless user may name again as outputs: projections as
    .npy, raw and Zarr, a MetaImage volume, links to them, a folder."""
    import zarr
    formats.write_projections(scan_files / "p.raw", random_proj)
    formats.write_volume(scan_files / "v.mhd", np.ones(small_geometry.shape, np.float32), small_geometry)
    zarr.save_array(str(scan_files / "in.zarr"), random_proj, chunks=(13, 3, 17))
    (scan_files / "link.npy").symlink_to("p.npy")
    os.link(scan_files / "p.npy", scan_files / "hard.npy")
    (scan_files / "w.raw").symlink_to(scan_files / "v.raw")
    (scan_files / "d.zarr").mkdir()
    np.save(scan_files / "d.zarr" / "p.npy", random_proj)
    (scan_files / "sub").mkdir()
    return scan_files


RECONSTRUCT = ["reconstruct", "--geometry", "g.json", "--output"]

# (command, the path written, the path it meets)
HOSTILE_COMMANDS = [
    (RECONSTRUCT + ["p.mhd", "p.raw"], "p.raw", "p.raw"),              # MetaImage's data file
    (RECONSTRUCT + ["p.npy", "p.npy"], "p.npy", "p.npy"),
    (RECONSTRUCT + ["./p.npy", "p.npy"], "p.npy", "p.npy"),
    (RECONSTRUCT + ["sub/../p.npy", "p.npy"], "sub/../p.npy", "p.npy"),
    (RECONSTRUCT + ["link.npy", "p.npy"], "link.npy", "p.npy"),       # a symbolic link
    (RECONSTRUCT + ["hard.npy", "p.npy"], "hard.npy", "p.npy"),       # a hard link
    (RECONSTRUCT + ["g.npy", "p.npy"], None, None),                   # refused only if g.json were written
    (RECONSTRUCT + ["in.zarr", "in.zarr"], "in.zarr", "in.zarr"),
    (RECONSTRUCT + ["in.zarr/out.zarr", "in.zarr"], "in.zarr/out.zarr", "in.zarr"),
    (RECONSTRUCT + ["d.zarr", "d.zarr/p.npy"], "d.zarr", "d.zarr/p.npy"),
    (["simulate", "p.json", "--size", "8", "--views", "4"], "p.json", "p.json"),
    (["simulate", "q.npy", "--size", "8", "--views", "4", "--truth", "q.npy"], "q.npy", "q.npy"),
    (["simulate", "s.raw", "--size", "8", "--views", "4", "--truth", "s.mhd"], "s.raw", "s.raw"),
    (["simulate", "g.json", "--geometry", "g.json"], "g.json", "g.json"),
    (["convert", "v.mhd", "v.mhd"], "v.mhd", "v.mhd"),
    (["convert", "v.mhd", "w.mhd"], "w.raw", "v.raw"),                # its data file, through a link
]


@pytest.mark.parametrize("argv, written, read", HOSTILE_COMMANDS)
def test_no_command_writes_what_it_reads_or_one_file_twice(hostile_files, library_path, monkeypatch, capsys,
                                                           argv, written, read):
    monkeypatch.chdir(hostile_files)
    before = tree(hostile_files)
    code = main(argv + ["--library", library_path] if argv[0] == "reconstruct" else argv)
    err = capsys.readouterr().err
    if written is None:
        assert code == 0, err
        return
    assert code == 2
    assert err.count("\n") == 1 and err.startswith("fdk_angle: error: ")
    assert f" {written}" in err and f" {read}" in err and "choose another output name" in err
    assert tree(hostile_files) == before


def test_simulate_keeps_the_geometry_it_reads_and_replaces_earlier_outputs(scan_files, monkeypatch, capsys):
    monkeypatch.chdir(scan_files)
    (scan_files / "g.json").write_text(json.dumps(json.loads((scan_files / "g.json").read_text())))
    geometry_bytes = (scan_files / "g.json").read_bytes()
    (scan_files / "g.npy").write_bytes(b"an earlier output")
    assert main(["simulate", "g.npy", "--geometry", "g.json"]) == 0
    assert (scan_files / "g.json").read_bytes() == geometry_bytes
    assert np.load(scan_files / "g.npy").shape == fdk_angle.Geometry.from_json(scan_files / "g.json").proj_shape
    assert "its geometry is g.json" in capsys.readouterr().out


def error_line(capsys) -> str:
    """The error a failed command printed, after any progress lines."""
    err = capsys.readouterr().err
    assert err.endswith("\n") and "Traceback" not in err
    return err.splitlines()[-1]


def fail_if_called(*args, **kwargs):
    raise AssertionError("the work started before the output was checked")


@pytest.mark.parametrize("output, patch, message", [
    ("ro/v.npy", "access", "ro/v.npy: folder ro is not writable"),
    ("ro/v.mhd", "access", "ro/v.mhd: folder ro is not writable"),
    ("ro/v.zarr", "access", "ro/v.zarr: folder ro is not writable"),
    ("v.mhd", "disk_usage", r"v.mhd: needs 0.0 MiB, but only 0.0 MiB are free"),
    ("v.zarr", "disk_usage", r"v.zarr: needs 0.0 MiB, but only 0.0 MiB are free"),
    ("v.zarr", "memory_shortfall", r"v.zarr: a slab of 5 z-planes takes 0 MiB, but only 0 MiB is available, as "
                                   r"the system estimates it: use more slabs \(--slabs\)"),
    ("sub.npy", None, "sub.npy: sub.npy is a folder"),
    ("p.zarr", None, "p.zarr: p.zarr is not a folder"),
    ("orphan.mhd", None, "orphan.mhd: orphan.raw exists without orphan.mhd and may be another program.s; "
                         "it is left as it is"),
])
def test_unwritable_outputs_are_refused_before_the_work(scan_files, monkeypatch, capsys, output, patch, message):
    monkeypatch.chdir(scan_files)
    (scan_files / "ro").mkdir()
    (scan_files / "sub.npy").mkdir()
    (scan_files / "p.zarr").write_bytes(b"a file")
    (scan_files / "orphan.raw").write_bytes(b"another program's data, no header")
    access = os.access
    if patch == "access":  # root writes anywhere: the folder is refused as the system would refuse a user
        monkeypatch.setattr(os, "access", lambda path, mode: Path(path).name != "ro" and access(path, mode))
    elif patch == "disk_usage":
        monkeypatch.setattr(shutil, "disk_usage", lambda path: shutil._ntuple_diskusage(10, 10, 0))
    elif patch == "memory_shortfall":
        monkeypatch.setattr(fdk_angle.distributed.driver, "memory_shortfall",
                            lambda needed: "only 0 MiB is available, as the system estimates it")
    monkeypatch.setattr(fdk_angle.preparation.Preparation, "run", fail_if_called)
    before = tree(scan_files)
    assert main(["reconstruct", "p.npy", "--geometry", "g.json", "--output", output]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err), err
    assert tree(scan_files) == before


@pytest.mark.parametrize("argv, named", [
    (RECONSTRUCT + ["v.npy", "p.npy"], "v.npy"),
    (RECONSTRUCT + ["v.mhd", "p.npy"], "v.raw"),
    (["simulate", "s.raw", "--size", "8", "--views", "4"], "s.raw"),
])
def test_a_full_disk_is_named_and_leaves_nothing(scan_files, library_path, monkeypatch, capsys, argv, named):
    def disk_full(fd, offset, length):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.chdir(scan_files)
    monkeypatch.setattr(os, "posix_fallocate", disk_full)
    before = tree(scan_files)
    assert main(argv) == 2
    assert error_line(capsys) == f"fdk_angle: error: {named}: No space left on device"
    assert tree(scan_files) == before


@pytest.fixture
def consistent_scan(tmp_path, monkeypatch, capsys):
    """A simulated scan, s.npy and its s.json, whose centre find-centre finds."""
    monkeypatch.chdir(tmp_path)
    assert main(["simulate", "s.npy", "--size", "16", "--views", "32"]) == 0
    capsys.readouterr()
    return tmp_path


class _FailingOutput(io.StringIO):
    def __init__(self, error: int):
        super().__init__()
        self.error = error

    def flush(self):
        raise OSError(self.error, os.strerror(self.error))


def _closed_output():
    stream = io.StringIO()
    stream.close()
    return stream


# Standard output as a command may find it, and the reason its error gives.
UNWRITABLE_OUTPUTS = [
    (lambda: None, "closed"),  # closed before the start: Python has no sys.stdout
    (_closed_output, "closed"),
    (lambda: _FailingOutput(errno.ENOSPC), "No space left on device"),
    (lambda: _FailingOutput(errno.EPIPE), "Broken pipe"),
]


@pytest.mark.parametrize("stdout, reason", UNWRITABLE_OUTPUTS,
                         ids=["closed at the start", "closed", "disk full", "reader gone"])
def test_an_answer_not_written_fails_the_command(consistent_scan, monkeypatch, capsys, stdout, reason):
    monkeypatch.setattr(sys, "stdout", stdout())
    assert main(["find-centre", "s.npy", "--geometry", "s.json"]) == 2
    assert re.fullmatch(rf"fdk_angle: error: cannot write the answer on standard output \({reason}\): "
                        rf"detector_offset_column = -?\d+\.\d{{3}}", error_line(capsys))


@pytest.mark.parametrize("redirect", [">/dev/full", ">&-"])
def test_an_answer_not_written_exits_2_as_a_process(consistent_scan, library_path, redirect):
    result = subprocess.run(["/bin/sh", "-c", f'exec "$@" {redirect}', "sh", sys.executable, "-m", "fdk_angle",
                             "find-centre", "s.npy", "--geometry", "s.json"],
                            cwd=consistent_scan, capture_output=True, text=True,
                            env={"PYTHONPATH": str(PACKAGE_ROOT), "PATH": "/usr/bin:/bin",
                                 "FDK_ANGLE_LIBRARY": library_path})  # the file is read by its native object
    assert result.returncode == 2
    last = result.stderr.splitlines()[-1]
    assert last.startswith("fdk_angle: error: cannot write the answer on standard output"), result.stderr
    assert "Exception" not in result.stderr


def test_a_volume_larger_than_memory_is_one_line(scan_files, small_geometry, library_path, monkeypatch, capsys):
    monkeypatch.chdir(scan_files)
    n = 50_000  # 500 TB of voxels: more than any address space
    dataclasses.replace(small_geometry, grid_size=n, nx=n, ny=n, nz=n).to_json(scan_files / "huge.json")
    monkeypatch.setattr(shutil, "disk_usage", lambda path: shutil._ntuple_diskusage(2**60, 0, 2**60))
    assert main(["reconstruct", "p.npy", "--geometry", "huge.json", "--output", "v.npy"]) == 2
    assert re.fullmatch("fdk_angle: error: .*memory.*", error_line(capsys))
    assert not (scan_files / "v.npy").exists()


# Descriptions whose volume would be blank, or that the JSON reader cannot
# take: refused, one line naming the value or the file, before any work.
RECONSTRUCT_BLANK = ["reconstruct", "p.npy", "--geometry", "b.json", "--output", "v.npy"]
BLANK_DESCRIPTIONS = [
    (RECONSTRUCT_BLANK, lambda record: {**record, "n_views": 0},
     "n_views = 0: a reconstruction needs at least one view"),
    (RECONSTRUCT_BLANK, lambda record: {**record, "det_offset_v": 1e9}, "no view sees any voxel: the grid's heights"),
    (RECONSTRUCT_BLANK, lambda record: {**record, "pitch_z": 1e38, "nz": 10},
     "put voxel z coordinates beyond single precision"),
    (RECONSTRUCT_BLANK, lambda record: dict(source_to_isocentre=5.0, source_to_detector=9.0, detector_shape=(13, 9),
                                            pixel_size=(0.3, 0.3), n_views=17, angular_range=5e-324,
                                            voxel_size=(0.2, 0.2, 0.2), volume_shape=(7, 6, 5)),
     "b.json: angular_range / n_views = 5e-324 / 17 degrees: a full turn of such steps would take more than"),
    (RECONSTRUCT_BLANK, lambda record: "[" * 100_000 + "]" * 100_000, "b.json: geometry is nested too deeply"),
    (["find-centre", "p.npy", "--geometry", "b.json"], lambda record: '{"a": ' * 100_000 + "1" + "}" * 100_000,
     "b.json: geometry is nested too deeply"),
]


@pytest.mark.parametrize("argv, describe, message", BLANK_DESCRIPTIONS)
def test_descriptions_that_reconstruct_nothing_are_refused_before_any_work(scan_files, small_geometry, monkeypatch,
                                                                           capsys, argv, describe, message):
    monkeypatch.chdir(scan_files)
    described = describe(small_geometry.to_dict())
    Path("b.json").write_text(described if isinstance(described, str) else json.dumps(described))
    monkeypatch.setattr(fdk_angle.preparation.Preparation, "run", fail_if_called)
    before = tree(scan_files)
    assert main(argv) == 2
    assert re.match("fdk_angle: error: .*" + message, error_line(capsys))
    assert tree(scan_files) == before


@pytest.mark.parametrize("argv", [["--version"], ["reconstruct", "s.npy", "--geometry", "s.json", "--output", "v.npy"],
                                  ["reconstruct", "s.npy", "--geometry", "s.json", "--output", "v.zarr",
                                   "--processes", "2"]])
def test_a_mismatched_preparation_object_is_named_with_its_missing_function(library_path, tmp_path, argv):
    # A build folder whose preparation object is another build's shared
    # object (here the library itself).
    build = tmp_path / "build"
    build.mkdir()
    (build / "libinterface_fdk_angle.so.1").symlink_to(library_path)
    shutil.copy(library_path, build / "libfdk_angle_prepare.so.1")
    environment = {"PYTHONPATH": str(PACKAGE_ROOT), "PATH": "/usr/bin:/bin",
                   "FDK_ANGLE_LIBRARY": str(build / "libinterface_fdk_angle.so.1")}

    def command(*arguments):
        return subprocess.run([sys.executable, "-m", "fdk_angle", *arguments], cwd=tmp_path, capture_output=True,
                              text=True, env=environment)
    assert command("simulate", "s.npy", "--size", "8", "--views", "4").returncode == 0  # needs no preparation
    before = tree(tmp_path)
    result = command(*argv)
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1, result.stderr
    assert re.search(f"{re.escape(str(build / 'libfdk_angle_prepare.so.1'))}: has no function fdk_prep_\\w+, so it "
                     f"is from another build than this package", result.stderr)
    assert tree(tmp_path) == before


def cylindrical_scan_files(folder: Path) -> None:
    """A Scan of a cylindrical detector whose rows stand far above the
    orbit's plane, and its projections: the library's detector, which
    reaches the rows at every fan angle, is several times the scan."""
    the_scan = fdk_angle.Scan(source_to_isocentre=60.0, source_to_detector=120.0, detector="cylindrical",
                              detector_shape=(8, 56), pixel_size=(20.0, 2.0), detector_offset=(0.0, -1000.0),
                              n_views=120, voxel_size=(1.6, 1.6, 1.6), volume_shape=(40, 40, 40),
                              volume_centre=(0.0, 0.0, 300.0))
    assert math.prod(the_scan.geometry().proj_shape) > 4 * math.prod(the_scan.proj_shape)
    the_scan.to_json(folder / "cylinder.json")
    np.save(folder / "cylinder.npy", np.zeros(the_scan.proj_shape, np.float32))


def no_address_space(monkeypatch):
    monkeypatch.setattr(fdk_angle.native.library.resource, "getrlimit", lambda which: (0, 0))


@pytest.mark.parametrize("geometry, limit, message", [
    ("g", lambda monkeypatch: monkeypatch.setenv("FDK_ANGLE_MEMORY", "64M"),
     r"the library's scratch memory for n_views = 17 and grid_size = 10 needs 64 MiB, but FDK_ANGLE_MEMORY allows "
     r"64 MiB"),
    # The whole run: the library's detector, larger than the scan's.
    ("cylinder", lambda monkeypatch: monkeypatch.setenv("FDK_ANGLE_MEMORY", "65M"),
     r"the reconstruction \(interpolation tables 0.7 MiB, prepared projections 1.0 MiB, volume 0.2 MiB, library "
     r"scratch 64.0 MiB\) needs 66 MiB, but FDK_ANGLE_MEMORY allows 65 MiB"),
    # An estimate is named as one, with the setting that overrides it.
    ("g", no_address_space,
     r"the library's scratch memory .* needs 64 MiB, but only 0 MiB is available, as the system estimates it "
     r"\(set FDK_ANGLE_MEMORY to the bytes this run may take, say FDK_ANGLE_MEMORY=16G, to override the estimate\)"),
])
def test_a_run_beyond_the_memory_available_is_refused_before_any_work(scan_files, monkeypatch, capsys, geometry,
                                                                      limit, message):
    monkeypatch.chdir(scan_files)
    cylindrical_scan_files(scan_files)
    limit(monkeypatch)
    monkeypatch.setattr(fdk_angle.preparation.Preparation, "run", fail_if_called)
    monkeypatch.setattr(fdk_angle.pipeline.Interpolation, "at", fail_if_called)
    before = tree(scan_files)
    projections = "p.npy" if geometry == "g" else f"{geometry}.npy"
    assert main(["reconstruct", projections, "--geometry", f"{geometry}.json", "--output", "v.npy"]) == 2
    assert re.fullmatch(f"fdk_angle: error: not enough memory: {message}", error_line(capsys))
    assert tree(scan_files) == before
