"""python3 -m fdk_angle: the commands end to end, and errors as one line
with exit code 2 and no output left behind."""
import re
import subprocess
import sys

import numpy as np
import pytest

import fdk_angle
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
    return tmp_path


BAD_COMMANDS = [
    (["reconstruct", "missing.npy", "--geometry", "g.json", "--output", "v.npy"],
     "missing.npy: No such file or directory"),
    (["reconstruct", "p.npy", "--geometry", "nothere.json", "--output", "v.npy"],
     "nothere.json: No such file or directory"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.tif"],
     "v.tif: a volume is written as .npy, .mhd, .mha or .zarr"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "no/v.npy"],
     "folder no does not exist"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.mhd", "--layout", "views"],
     r"array shape \(13, 9, 17\) must be \(17, 9, 13\) for layout 'views'"),
    (["reconstruct", "p.npy", "--geometry", "p.npy", "--output", "v.npy"], "geometry is not valid JSON"),
    (["reconstruct", "p.npy", "--output", "v.npy"], "the following arguments are required: --geometry"),
    (["simulate", "s.npy", "--size", "1"], "--size must be at least 2"),
    (["simulate", "s.npy", "--geometry", "g.json", "--size", "8"], "not allowed with argument"),
    (["transmogrify"], "invalid choice: 'transmogrify'"),
    (["reconstruct", "p.npy", "--geometry", "g.json", "--output", "v.npy", "--library", "/no/lib.so"],
     "cannot load libinterface_fdk_angle.so; tried: /no/lib.so"),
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


def test_the_module_exits_2_as_a_process(scan_files, library_path):
    result = subprocess.run([sys.executable, "-m", "fdk_angle", "reconstruct", "missing.npy",
                             "--geometry", "g.json", "--output", "v.npy"],
                            cwd=scan_files, capture_output=True, text=True,
                            env={"PYTHONPATH": str(PACKAGE_ROOT), "PATH": "/usr/bin:/bin",
                                 "FDK_ANGLE_LIBRARY": library_path})
    assert result.returncode == 2
    assert result.stderr == "fdk_angle: error: missing.npy: No such file or directory\n"
    assert not (scan_files / "v.npy").exists()
