"""The Python layer against the library as a C host uses it."""
import ctypes
import dataclasses
import shutil
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle.native import library as _native
from conftest import REPO_ROOT


@pytest.fixture(scope="module")
def native_host(library_path, tmp_path_factory) -> Path:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    host = tmp_path_factory.mktemp("host") / "native_host"
    library = Path(library_path)
    subprocess.run([compiler, "-std=c99", "-O1", "-I", str(REPO_ROOT / "include"),
                    str(Path(__file__).with_name("native_host.c")), "-o", str(host),
                    str(library), f"-Wl,-rpath,{library.parent}"], check=True)
    return host


def test_record_layout_matches_the_c_compiler(native_host):
    lines = subprocess.run([native_host, "layout"], check=True, capture_output=True,
                           text=True).stdout.split("\n")
    c_layout = {name: (int(offset), int(size)) for name, offset, size in
                (line.split() for line in lines if line)}
    assert c_layout.pop("sizeof")[0] == ctypes.sizeof(_native.FbpParams) == 112
    py_layout = {name: (getattr(_native.FbpParams, name).offset, getattr(_native.FbpParams, name).size)
                 for name, _ in _native.FbpParams._fields_}
    assert py_layout == c_layout
    assert py_layout["proj"] == (96, 8) and py_layout["vol"] == (104, 8)


@pytest.mark.parametrize("changes", [
    {},
    {"angle_step": -3, "angle_offset": -7.25},
    {"n_u": 1, "n_v": 1},                      # no view reaches any voxel
    {"n_views": 0},                            # every voxel NaN
])
def test_python_call_equals_c_host_bit_for_bit(native_host, small_geometry, tmp_path, changes):
    geometry = dataclasses.replace(small_geometry, **changes)
    proj = np.random.default_rng(3).uniform(-2, 2, geometry.proj_shape).astype(np.float32)
    record = tmp_path / "record.txt"
    record.write_text("".join(f"{name} {float(np.float32(value))!r}\n" if isinstance(value, float)
                              else f"{name} {value}\n" for name, value in geometry.to_dict().items()))
    proj.tofile(tmp_path / "proj.bin")
    subprocess.run([native_host, "run", record, tmp_path / "proj.bin", tmp_path / "vol.bin"], check=True)
    from_c = np.fromfile(tmp_path / "vol.bin", dtype=np.float32).reshape(geometry.shape)

    from_python = fdk_angle.backproject(proj, geometry)
    assert from_python.view(np.uint32).tobytes() == from_c.view(np.uint32).tobytes()


def test_projections_are_used_in_place_when_possible(small_geometry, random_proj):
    reference = fdk_angle.backproject(random_proj, small_geometry)

    # A float32 array with strided outer axes: rows point into it, no copy.
    n_u, n_v, n_views = small_geometry.proj_shape
    big = np.zeros((2 * n_u, n_v + 3, n_views), dtype=np.float32)
    strided = big[::2, 1:n_v + 1, :]
    strided[...] = random_proj
    pointers = _native.PointerTable.over(strided)
    assert pointers.rows[0, 0] == strided.ctypes.data
    assert pointers.rows[1, 2] == strided.ctypes.data + strided.strides[0] + 2 * strided.strides[1]
    assert np.array_equal(fdk_angle.backproject(strided, small_geometry), reference)

    # Any other order or type is copied, with the same result.
    fortran = np.asfortranarray(random_proj)
    assert np.array_equal(fdk_angle.backproject(fortran, small_geometry), reference)
    as_double = random_proj.astype(np.float64)
    assert np.array_equal(fdk_angle.backproject(as_double, small_geometry), reference)
    # Contiguous float32 one byte off alignment: copied, not refused.
    storage = np.zeros(random_proj.nbytes + 1, dtype=np.uint8)
    misaligned = storage[1:].view(np.float32).reshape(random_proj.shape)
    misaligned[...] = random_proj
    assert not misaligned.flags.aligned
    assert np.array_equal(fdk_angle.backproject(misaligned, small_geometry), reference)


def test_out_is_filled_in_place(small_geometry, random_proj):
    reference = fdk_angle.backproject(random_proj, small_geometry)
    # The volume as a slice of a larger block: only its own elements change.
    block = np.full((9, 8, 7), 123.0, dtype=np.float32)
    out = block[1:8, 2:8, 1:6]
    returned = fdk_angle.backproject(random_proj, small_geometry, out=out)
    assert returned is out
    assert np.array_equal(out, reference)
    outside = np.ones(block.shape, bool)
    outside[1:8, 2:8, 1:6] = False
    assert np.all(block[outside] == 123.0)


def test_shape_argument_replaces_the_geometry_volume(small_geometry, random_proj):
    smaller = fdk_angle.backproject(random_proj, small_geometry, shape=(3, 4, 2))
    direct = fdk_angle.backproject(random_proj, dataclasses.replace(small_geometry, nx=3, ny=4, nz=2))
    assert smaller.shape == (3, 4, 2)
    assert np.array_equal(smaller, direct)


def test_threads_backproject_concurrently(small_geometry, random_proj):
    expected = fdk_angle.backproject(random_proj, small_geometry)
    results = [None] * 4

    def work(index):
        results[index] = fdk_angle.backproject(random_proj, small_geometry)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for result in results:
        assert result.tobytes() == expected.tobytes()


def test_the_gil_is_released_during_the_call(small_geometry):
    # Long enough a call that holding the GIL through it would show.
    geometry = dataclasses.replace(small_geometry, grid_size=64, nx=64, ny=64, nz=32, n_views=128)
    while True:
        proj = np.ones(geometry.proj_shape, dtype=np.float32)
        begin = time.perf_counter()
        fdk_angle.backproject(proj, geometry)
        if time.perf_counter() - begin > 0.5:
            break
        geometry = dataclasses.replace(geometry, n_views=2 * geometry.n_views)

    call = []

    def work():
        call.append(time.perf_counter())
        fdk_angle.backproject(proj, geometry)
        call.append(time.perf_counter())

    worker = threading.Thread(target=work)
    beats = []
    worker.start()
    while worker.is_alive():
        beats.append(time.perf_counter())
        time.sleep(0.002)
    worker.join()
    begin, end = call
    # A call holding the GIL would stop this thread from its start to its end.
    points = [begin] + [b for b in beats if begin < b < end] + [end]
    assert max(np.diff(points)) < (end - begin) / 2


class TestLibrarySearch:
    def test_explicit_path_comes_first(self, monkeypatch, library_path):
        monkeypatch.setenv(_native.LIBRARY_ENV, "/nonexistent/lib.so")
        assert _native.library_candidates(library_path) == [library_path]
        assert _native.load_library(library_path).fbp

    @pytest.mark.parametrize("bundled, environment, expected", [
        (True, "/elsewhere/lib.so", ["BUNDLED", "/elsewhere/lib.so"]),
        (True, None, ["BUNDLED", _native.LIBRARY_SONAME]),
        (False, "/elsewhere/lib.so", ["/elsewhere/lib.so"]),
        (False, None, [_native.LIBRARY_SONAME]),
    ])
    def test_order_bundled_copy_then_environment_or_loader_path(
            self, monkeypatch, tmp_path, bundled, environment, expected):
        copy = tmp_path / _native.LIBRARY_SONAME
        if bundled:
            copy.touch()
        monkeypatch.setattr(_native, "BUNDLED_LIBRARY", copy)
        if environment:
            monkeypatch.setenv(_native.LIBRARY_ENV, environment)
        else:
            monkeypatch.delenv(_native.LIBRARY_ENV, raising=False)
        assert _native.library_candidates() == [str(copy) if c == "BUNDLED" else c for c in expected]

    def test_bundled_copy_loads_whatever_the_environment_says(self, monkeypatch, library_path):
        monkeypatch.setattr(_native, "BUNDLED_LIBRARY", Path(library_path))
        monkeypatch.setenv(_native.LIBRARY_ENV, "/nonexistent/lib.so")
        assert _native.load_library() is _native.load_library(library_path)

    def test_environment_variable_that_does_not_load_is_reported(self, monkeypatch, tmp_path):
        monkeypatch.setattr(_native, "BUNDLED_LIBRARY", tmp_path / _native.LIBRARY_SONAME)
        monkeypatch.setenv(_native.LIBRARY_ENV, "/nonexistent/lib.so")
        with pytest.raises(OSError, match="/nonexistent/lib.so.*FDK_ANGLE_LIBRARY"):
            _native.load_library()

    def test_missing_library_names_what_was_tried(self):
        with pytest.raises(OSError, match="/nonexistent/x.so"):
            _native.load_library("/nonexistent/x.so")
