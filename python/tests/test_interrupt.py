"""Ctrl-C during the library's call: the API raises KeyboardInterrupt at
once and keeps every array the running call uses alive; the command line
ends at once with exit code 130 and leaves no output."""
import gc
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import fdk_angle
from fdk_angle.native import library as _native
from conftest import PACKAGE_ROOT


def long_scan(n_views: int, size: int) -> fdk_angle.Geometry:
    """A small detector that sees every voxel from every view: the call's
    length is voxels times views, its memory mostly the volume's."""
    return fdk_angle.Geometry(src_radius=4.0, det_span_u=0.6, det_span_v=6.0, n_u=16, n_v=16, n_views=n_views,
                              src_det_dist=8.0, fov_radius=1.0, grid_size=size, pitch_z=2.0 / size,
                              nx=size, ny=size, nz=size)


def interrupt_when_the_call_runs() -> threading.Thread:
    def watch():
        deadline = time.monotonic() + 60
        while not _native.running_calls() and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return watcher


def test_interrupted_call_keeps_its_arrays_until_it_ends(library_path):
    geometry = long_scan(n_views=2000, size=96)
    proj = np.random.default_rng(12).uniform(size=geometry.proj_shape).astype(np.float32)
    expected = fdk_angle.backproject(proj, geometry)
    out = np.full(geometry.shape, 7.0, dtype=np.float32)
    still_there = weakref.ref(proj)

    watcher = interrupt_when_the_call_runs()
    with pytest.raises(KeyboardInterrupt):
        fdk_angle.backproject(proj, geometry, out=out)
    watcher.join()
    assert _native.running_calls() == 1  # the caller was not kept waiting

    # Whatever memory the caller lets go of meanwhile is reused at once;
    # the running call's projections must not be among it.
    del proj
    gc.collect()
    assert still_there() is not None
    litter = [np.full(geometry.proj_shape, np.nan, dtype=np.float32) for _ in range(4)]
    deadline = time.monotonic() + 300
    while _native.running_calls() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _native.running_calls() == 0
    del litter
    gc.collect()
    assert still_there() is None  # released once the call ended
    assert np.array_equal(out, expected)


def test_ctrl_c_ends_reconstruct_at_once_with_nothing_written(tmp_path, library_path):
    # About 2e11 voxel-views: a minute or more of the library's time on
    # eight cores, several on two.
    geometry = long_scan(n_views=12000, size=256)
    geometry.to_json(tmp_path / "scan.json")
    np.save(tmp_path / "scan.npy", np.random.default_rng(13).uniform(size=geometry.proj_shape).astype(np.float32))
    child = subprocess.Popen([sys.executable, "-m", "fdk_angle", "reconstruct", "scan.npy", "--geometry", "scan.json",
                              "--output", "volume.mhd", "--library", library_path],
                             cwd=tmp_path, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)))
    try:
        lines = []
        while not any(line.startswith("Weighting and filtering") for line in lines):
            line = child.stderr.readline()
            assert line, "".join(lines)
            lines.append(line)
        time.sleep(0.3)  # into the library's first call
        child.send_signal(signal.SIGINT)
        rest = child.communicate(timeout=20)[1]
    finally:
        child.kill()
    assert child.returncode == 130
    assert rest.splitlines()[-1] == "fdk_angle: interrupted"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.json", "scan.npy"]


@pytest.mark.parametrize("output", ["volume.nii.gz", "slices"])
def test_sigterm_during_a_write_exits_143_and_leaves_nothing(tmp_path, output):
    """A batch system's kill (SIGTERM) cleans up as Ctrl-C does: no
    temporary file of the output is left, however large."""
    volume = np.random.default_rng(14).uniform(size=(256, 256, 256)).astype(np.float32)
    fdk_angle.formats.write_volume(tmp_path / "big.mhd", volume, fdk_angle.formats.Grid((1, 1, 1), (0, 0, 0)))
    before = sorted(p.name for p in tmp_path.iterdir())
    child = subprocess.Popen([sys.executable, "-m", "fdk_angle", "convert", "big.mhd", output], cwd=tmp_path,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)))
    try:
        deadline = time.monotonic() + 60
        while not list(tmp_path.rglob(".*.part")) and time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.001)
        child.send_signal(signal.SIGTERM)
        err = child.communicate(timeout=20)[1]
    finally:
        child.kill()
    assert child.returncode == 143, err
    assert err.splitlines()[-1] == "fdk_angle: terminated"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
