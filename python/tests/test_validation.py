"""Every input the library would not handle as documented is refused in
Python, with a message naming the field and its range, before any native
call."""
import dataclasses
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fdk_angle
from fdk_angle.line_integrals import CountsWarning
from fdk_angle.native import library as _native

INT32_MAX = 2**31 - 1

BAD_GEOMETRY = [
    ({"src_radius": float("nan")}, r"src_radius = nan must be finite"),
    ({"det_offset_u": float("inf")}, r"det_offset_u = inf must be finite"),
    ({"vol_shift_z": 1e39}, r"vol_shift_z = 1e\+39 must be finite in single precision"),
    ({"angle_offset": "0.5"}, r"angle_offset = '0.5' must be a real number"),
    ({"src_radius": 0.0}, r"src_radius = 0.0 must be a length in \(0,"),
    ({"src_det_dist": -9.0}, r"src_det_dist = -9.0 must be a length in \(0,"),
    ({"det_span_v": 0}, r"det_span_v = 0.0 must be a length"),
    ({"fov_radius": -1.0}, r"fov_radius = -1.0 must be a length"),
    ({"pitch_z": 0.0}, r"pitch_z = 0.0 must be a length"),
    # Positive in double, zero once rounded to the record's single precision.
    ({"pitch_z": 1e-46}, r"pitch_z = 1e-46 must be a length .* not 0 in single precision"),
    ({"det_span_u": 3.2}, r"det_span_u = 3.2 must be a fan angle in \(0, pi\)"),
    ({"det_span_u": 1e-45}, r"det_span_u / n_u = 1e-45 / 13 must not underflow to 0"),
    ({"n_u": 2.0}, r"n_u = 2.0 must be an integer"),
    ({"nx": True}, r"nx = True must be an integer"),
    ({"n_views": -1}, rf"n_views = -1 must be in \[0, {INT32_MAX}\]"),
    ({"n_v": 2**31}, rf"n_v = {2**31} must be in \[0, {INT32_MAX}\]"),
    ({"angle_step": -(2**31) - 1}, r"angle_step = -2147483649 must be in \[-2147483648,"),
    ({"grid_size": 0}, r"grid_size = 0 must be in \[1,"),
    ({"nx": 11}, r"nx = 11 must be in \[0, grid_size\] = \[0, 10\]"),
    ({"nz": 12}, r"nz = 12 must be in \[0, grid_size\] = \[0, 10\]"),
    ({"ny": -2}, r"ny = -2 must be in \[0,"),
    ({"angle_step": 2**30, "n_views": 3}, r"angle_step \* \(n_views - 1\) = 2147483648 must be in"),
    ({"angle_step": -(2**29), "n_views": 6}, r"angle_step \* \(n_views - 1\) = -2684354560 must be in"),
    # Voxels at or beyond the orbit: a corner of the grid, or a grid moved out.
    ({"fov_radius": 8.0}, r"the grid reaches 6\.[0-9]+ from the rotation axis, src_radius = 5\.0 or more"),
    ({"vol_shift_x": -4.5}, r"the grid reaches 5\.[0-9]+ from the rotation axis"),
]


@pytest.fixture
def no_native_call(monkeypatch):
    """Replaces the native call: a test that reaches it fails."""
    def refuse(*args, **kwargs):
        raise AssertionError("an invalid input reached the library")
    monkeypatch.setattr(_native, "call_fbp", refuse)
    monkeypatch.setattr(_native, "load_library", refuse)


@pytest.mark.parametrize("changes, message", BAD_GEOMETRY)
def test_bad_geometry_is_refused_by_name(small_geometry, random_proj, no_native_call, changes, message):
    with pytest.raises(ValueError, match=message):
        dataclasses.replace(small_geometry, **changes)
    # Forced past the frozen dataclass, it is still refused before the call.
    for name, value in changes.items():
        object.__setattr__(small_geometry, name, value)
    with pytest.raises(ValueError, match=message):
        fdk_angle.backproject(random_proj, small_geometry)


def test_limits_themselves_are_accepted(small_geometry):
    # The last view's index product at the 32-bit limits, counts at zero
    # and axes at grid_size are all within what the library handles.
    for changes in [{"angle_step": -(2**31), "n_views": 2}, {"angle_step": INT32_MAX, "n_views": 2},
                    {"angle_step": -(2**29), "n_views": 5}, {"n_views": 0, "n_u": 0, "nx": 0},
                    {"nx": 10, "ny": 10, "nz": 10}]:
        dataclasses.replace(small_geometry, **changes)


# Records the library answers with a blank volume (NaN without views, zeros
# where no ray meets the grid): a reconstruction refuses them, while
# backproject stays the library's own call.
BLANK_RECORDS = [
    ({"n_views": 0}, "n_views = 0: a reconstruction needs at least one view"),
    ({"n_u": 1}, "n_u = 1 and n_v = 9: a reconstruction needs at least 2 columns and 2 rows"),
    ({"pitch_z": 1e38, "nz": 10}, r"nz = 10, pitch_z = 1e\+38 and vol_shift_z \+ vol_offset_z put voxel z coordinates "
                                  r"beyond single precision"),
    ({"det_offset_v": 1e9}, "no view sees any voxel: the grid's heights z = .* rows reach from -4.44444e[+]08"),
    ({"vol_shift_z": -1e4}, "no view sees any voxel: the grid's heights z = 9999.74"),
    ({"det_offset_u": 1e4}, "no view sees any voxel: the grid lies within fan angles"),
]


@pytest.mark.parametrize("changes, message", BLANK_RECORDS)
def test_records_that_reconstruct_nothing_are_refused(small_geometry, no_native_call, changes, message):
    geometry = dataclasses.replace(small_geometry, **changes)
    with pytest.raises(ValueError, match=message):
        fdk_angle.fdk(np.ones(geometry.proj_shape, np.float32), geometry)


@pytest.mark.parametrize("changes", [{"det_span_v": 0.2}, {"det_span_u": 0.02}, {"nz": 10, "pitch_z": 1.0},
                                     {"det_offset_v": -5.0}, {"det_offset_u": 9.0}])
def test_a_grid_beyond_the_field_of_view_is_reconstructed_where_seen(small_geometry, library_path, changes):
    # Detectors that see only part of the grid (its middle, or its edge).
    geometry = dataclasses.replace(small_geometry, **changes)
    volume = fdk_angle.fdk(np.ones(geometry.proj_shape, np.float32), geometry)
    assert np.any(volume != 0) and np.isfinite(volume).all()


def _fortran_out(g):
    return np.zeros(g.shape, np.float32, order="F")


def _read_only_out(g):
    out = np.zeros(g.shape, np.float32)
    out.flags.writeable = False
    return out


BAD_ARGUMENTS = [
    ({"proj": lambda g: np.zeros((9, 13, 17), np.float32)}, r"proj shape \(9, 13, 17\) must be \(n_u, n_v, n_views\) = \(13, 9, 17\)"),
    ({"proj": lambda g: np.zeros((13, 9), np.float32)}, r"proj shape \(13, 9\) must be"),
    ({"proj": lambda g: np.zeros(g.proj_shape, np.complex64)}, r"proj dtype complex64 must be real"),
    ({"proj": lambda g: np.full(g.proj_shape, "1")}, r"proj dtype <U1 must be real"),
    ({"shape": (3, 4)}, r"shape = \(3, 4\) must be \(nx, ny, nz\)"),
    ({"shape": 5}, r"shape = 5 must be \(nx, ny, nz\)"),
    ({"shape": (11, 1, 1)}, r"nx = 11 must be in \[0, grid_size\] = \[0, 10\]"),
    ({"shape": (1, -1, 1)}, r"ny = -1 must be in \[0,"),
    ({"out": lambda g: np.zeros((7, 6, 4), np.float32)}, r"out shape \(7, 6, 4\) must be \(nx, ny, nz\) = \(7, 6, 5\)"),
    ({"out": lambda g: np.zeros(g.shape, np.float64)}, r"out must be float32 with a contiguous last axis"),
    ({"out": _fortran_out}, r"out must be float32 with a contiguous last axis"),
    ({"out": _read_only_out}, r"out must be writable"),
    ({"out": lambda g: [[[0.0]]]}, r"out must be a numpy array"),
]


@pytest.mark.parametrize("arguments, message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_by_name(small_geometry, random_proj, no_native_call, arguments, message):
    proj = arguments.get("proj", lambda g: random_proj)(small_geometry)
    kwargs = {"out": arguments["out"](small_geometry)} if "out" in arguments else {}
    with pytest.raises(ValueError, match=message):
        fdk_angle.backproject(proj, small_geometry, arguments.get("shape"), **kwargs)


def test_geometry_of_another_type_is_refused(random_proj, small_geometry, no_native_call):
    with pytest.raises(TypeError, match="Geometry"):
        fdk_angle.backproject(random_proj, small_geometry.to_dict())


COUNTS_SCAN = fdk_angle.Scan(source_to_isocentre=40.0, source_to_detector=80.0, detector_shape=(24, 16),
                             pixel_size=(1.0, 1.0), n_views=30, voxel_size=(0.6, 0.6, 0.6), volume_shape=(12, 10, 8))
# Every route from line integrals to a volume, for the record or a Scan,
# given samples enough for either.
LINE_INTEGRAL_ROUTES = {
    "fdk": lambda samples, g, folder: fdk_angle.fdk(_shaped(samples, g.proj_shape), g),
    "prepare": lambda samples, g, folder: fdk_angle.prepare(_shaped(samples, g.proj_shape), g),
    "fdk of a Scan": lambda samples, g, folder: fdk_angle.fdk(_shaped(samples, COUNTS_SCAN.proj_shape), COUNTS_SCAN),
    "fdk of a Scan, numpy order": lambda samples, g, folder: fdk_angle.fdk(
        _shaped(samples, COUNTS_SCAN.proj_shape[::-1]), COUNTS_SCAN, order="numpy"),
    # Read from its file, not through the map, as the scan's samples are.
    "fdk of a Scan, memory-mapped stack": lambda samples, g, folder: fdk_angle.fdk(
        _mapped(_shaped(samples, COUNTS_SCAN.proj_shape[::-1]), folder), COUNTS_SCAN, order="numpy"),
}
COUNTS_FIX = r"turn counts I into line integrals -log\(\(I - dark\) / \(flat - dark\)\)"


def _shaped(samples, shape):
    return samples[:math.prod(shape)].reshape(shape)


def _mapped(stack, folder):
    np.save(folder / "stack.npy", stack)
    return np.load(folder / "stack.npy", mmap_mode="r")


@pytest.mark.parametrize("route", LINE_INTEGRAL_ROUTES)
def test_detector_counts_given_as_line_integrals_are_refused(small_geometry, library_path, tmp_path, route):
    """Raw counts reconstructed as line integrals gave a volume of -1017 to
    1504 without a word: counts are integers, or whole numbers far past any
    measured line integral once made floating point."""
    counts = np.random.default_rng(3).integers(900, 60000, 2 * math.prod(COUNTS_SCAN.proj_shape))
    call = LINE_INTEGRAL_ROUTES[route]
    for samples, held in ((counts.astype(np.uint16), "uint16 integers"), (counts.astype(np.int32), "int32 integers"),
                          (counts.astype(np.float32), r"whole numbers around [\d.]+ along the detector's middle row")):
        with pytest.raises(ValueError, match=rf"^proj holds {held}, which are detector counts, not line integrals: "
                                             rf"{COUNTS_FIX} .* given flat and dark$"):
            call(samples, small_geometry, tmp_path)
    # Values as large that are not whole: warned of, and reconstructed.
    with pytest.warns(CountsWarning, match=rf"^proj: half the samples .* are [\d.]+ or more, .* if these are "
                                           rf"counts, {COUNTS_FIX}"):
        call(counts.astype(np.float32) + 0.25, small_geometry, tmp_path)


def test_random_geometries_never_crash_the_process(library_path):
    """Thousands of geometries drawn from extreme and ordinary values, each
    either refused with ValueError or backprojected, in a child process so
    that a crash fails the test instead of ending the run."""
    fuzz = Path(__file__).with_name("geometry_fuzz.py")
    # Two threads a call: the arrays are tiny, and a full team per call
    # mostly waits at its barrier.
    environment = dict(os.environ, OMP_NUM_THREADS="2")
    result = subprocess.run([sys.executable, str(fuzz), "--library", library_path, "--cases", "5000"],
                            capture_output=True, text=True, timeout=300, env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    counts = dict(item.split("=") for item in result.stdout.split())
    # Both paths are exercised a good many times.
    assert int(counts["refused"]) > 1000 and int(counts["backprojected"]) > 1000


# The library's tables take 16 bytes per view and 4 per grid_size entry of
# each axis, whatever the data; a 32^3 volume asked for 24 GiB.
OVERSIZED_RECORDS = [
    ({"grid_size": INT32_MAX, "nx": 8, "ny": 8, "nz": 8},
     r"scratch tables would take 24576 MiB for n_views = 17 and grid_size = 2147483647"),
    ({"grid_size": 2**28}, r"scratch tables would take 3072 MiB for n_views = 17 and grid_size = 268435456"),
    ({"n_u": 0, "n_views": INT32_MAX}, r"scratch tables would take 32768 MiB for n_views = 2147483647 and grid_size = 10"),
]


@pytest.mark.parametrize("changes, message", OVERSIZED_RECORDS)
def test_scratch_out_of_proportion_to_the_data_is_refused(small_geometry, no_native_call, changes, message):
    geometry = dataclasses.replace(small_geometry, **changes)
    proj = np.zeros(geometry.proj_shape, np.float32)
    for reconstruct in (fdk_angle.backproject, fdk_angle.fdk):
        with pytest.raises(ValueError, match=message + r", more than the projections and volume themselves"):
            reconstruct(proj, geometry)


def no_native_call_made(*args, **kwargs):
    raise AssertionError("the work started before its memory was checked")


def no_address_space(monkeypatch):
    monkeypatch.setattr(_native.resource, "getrlimit", lambda which: (0, 0))


@pytest.mark.parametrize("limit, available", [
    # The setting, as the user gave it.
    (lambda monkeypatch: monkeypatch.setenv(_native.MEMORY_ENV, "10M"), "FDK_ANGLE_MEMORY allows 10 MiB"),
    # The system's estimate, named as one, with the setting that overrides it.
    (no_address_space, r"only 0 MiB is available, as the system estimates it \(set FDK_ANGLE_MEMORY to the bytes "
                       r"this run may take, say FDK_ANGLE_MEMORY=16G, to override the estimate\)"),
])
def test_scratch_beyond_the_memory_available_is_refused(small_geometry, random_proj, no_native_call, monkeypatch,
                                                        limit, available):
    limit(monkeypatch)
    with pytest.raises(_native.ScratchMemoryError, match="the library's scratch memory for n_views = 17 and "
                                                         "grid_size = 10 needs 64 MiB, but " + available):
        fdk_angle.backproject(random_proj, small_geometry)
    assert issubclass(_native.ScratchMemoryError, MemoryError)


def test_a_whole_reconstruction_beyond_the_memory_available_is_refused_before_any_work(
        small_geometry, random_proj, no_native_call, monkeypatch):
    # The scratch memory alone fits; the volume beside it does not.
    geometry = dataclasses.replace(small_geometry, grid_size=200, nx=200, ny=200, nz=200)
    monkeypatch.setenv(_native.MEMORY_ENV, "65M")
    monkeypatch.setattr(fdk_angle.preparation.Preparation, "run", no_native_call_made)
    with pytest.raises(_native.NotEnoughMemoryError, match=r"the reconstruction \(prepared projections 0.0 MiB, "
                                                           r"volume 30.5 MiB, library scratch 64.0 MiB\) needs 95 "
                                                           r"MiB, but FDK_ANGLE_MEMORY allows 65 MiB"):
        fdk_angle.fdk(random_proj, geometry)


@pytest.mark.parametrize("setting", ["lots", "16Q", "-1", "1.5G"])
def test_a_memory_setting_that_is_no_size_is_named(small_geometry, random_proj, no_native_call, monkeypatch,
                                                    setting):
    monkeypatch.setenv(_native.MEMORY_ENV, setting)
    with pytest.raises(ValueError, match=f"FDK_ANGLE_MEMORY={re.escape(setting)} must be a number of bytes"):
        fdk_angle.fdk(random_proj, small_geometry)


def test_a_failed_allocation_is_not_returned_as_a_volume(small_geometry, library_path):
    # Let a record through whose tables cannot be had under an address
    # space limit: the library answers with a volume of NaN.
    script = f"""
import resource, sys
sys.path.insert(0, {str(Path(__file__).resolve().parent.parent)!r})
import dataclasses, numpy as np, fdk_angle
from fdk_angle.line_integrals import CountsWarning
from fdk_angle.native import library as _native
_native.load_library({library_path!r})
_native.check_scratch = lambda record: None
geometry = fdk_angle.Geometry.from_json({small_geometry.to_json()!r})
geometry = dataclasses.replace(geometry, grid_size=2**27)
proj = np.ones(geometry.proj_shape, np.float32)
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
try:
    fdk_angle.backproject(proj, geometry)
except _native.ScratchMemoryError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.startswith("the library could not allocate its"), result.stdout + result.stderr
    assert "returned a volume of NaN" in result.stdout


def test_a_volume_of_nan_from_nan_projections_is_a_result(small_geometry):
    volume = fdk_angle.backproject(np.full(small_geometry.proj_shape, np.nan, np.float32), small_geometry)
    assert np.isnan(volume).all()


def _overlapping(proj_size: int, out_size: int, start: int, memory: int) -> tuple[np.ndarray, np.ndarray]:
    """Flat ``proj`` and ``out`` views of one buffer, ``out`` from float ``start``."""
    buffer = np.zeros(memory, np.float32)
    return buffer[:proj_size], buffer[start:start + out_size]


@pytest.mark.parametrize("start", [0, 1, "last sample"])
def test_out_overlapping_proj_is_refused(small_geometry, random_proj, no_native_call, start):
    size, out_size = random_proj.size, math.prod(small_geometry.shape)
    start = size - 1 if start == "last sample" else start
    proj, out = _overlapping(size, out_size, start, size + out_size)
    proj[:] = random_proj.ravel()
    with pytest.raises(ValueError, match="out shares memory with proj"):
        fdk_angle.backproject(proj.reshape(random_proj.shape), small_geometry,
                              out=out.reshape(small_geometry.shape))


def test_out_beside_proj_in_one_buffer_is_accepted(small_geometry, random_proj, library_path):
    size = random_proj.size
    proj, out = _overlapping(size, math.prod(small_geometry.shape), size, size + math.prod(small_geometry.shape))
    proj[:] = random_proj.ravel()
    volume = fdk_angle.backproject(proj.reshape(random_proj.shape), small_geometry,
                                   out=out.reshape(small_geometry.shape))
    np.testing.assert_array_equal(volume, fdk_angle.backproject(random_proj, small_geometry))
