"""The native preparation of a block: resampling in views, columns and rows,
redundancy weights and the weighted ramp filter against a float64
computation written out here; what it refuses; its reads of a file's runs;
and a missing shared object named in one line."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from fdk_angle import filtering
from fdk_angle.detectors import Interpolation
from fdk_angle.native.preparation import read_runs
from conftest import PACKAGE_ROOT


def weighted_ramp_reference(values: np.ndarray, geometry, first_row: int = 0) -> np.ndarray:
    """``values[u, row, view]`` (the library's rows from ``first_row``)
    weighted, convolved with the equal-angle ramp kernel in the spatial
    domain and weighted again, in float64."""
    n_u, rows = values.shape[:2]
    alpha = geometry.pitch_u
    lags = np.arange(-(n_u - 1), n_u)
    kernel = np.zeros(lags.shape)
    odd = lags % 2 == 1
    kernel[odd] = -1.0 / (np.pi ** 2 * np.sin(lags[odd] * alpha) ** 2)
    kernel[lags == 0] = 1.0 / (4.0 * alpha ** 2)
    tan_gamma = np.tan(geometry.fan_angles())[:, None, None]
    kappa = geometry.row_slopes()[None, first_row:first_row + rows, None]
    weighted = values / np.sqrt(1.0 + tan_gamma ** 2 + kappa ** 2)
    convolved = np.apply_along_axis(lambda row: np.convolve(row, kernel, mode="valid"), 0,
                                    np.pad(weighted, ((n_u - 1, n_u - 1), (0, 0), (0, 0))))
    return -alpha * convolved * (1.0 + kappa ** 2 / (1.0 + tan_gamma ** 2))


def lanczos3(samples: np.ndarray, position: float) -> float:
    """Lanczos-3 interpolation of a 1-D float64 array at one position, as
    the detectors define it: 0 beyond the first and last samples, the edge
    sample standing in for taps beyond them, a sample alone within 1e-5."""
    n = samples.size
    if abs(position - round(position)) < 1e-5:
        position = round(position)
    if not -1e-9 <= position <= n - 1 + 1e-9:
        return 0.0
    if position == int(position):
        return float(samples[int(position)])
    taps = np.arange(int(np.floor(position)) - 2, int(np.floor(position)) + 4)
    weights = np.sinc(position - taps) * np.sinc((position - taps) / 3)
    return float(weights @ samples[np.clip(taps, 0, n - 1)] / weights.sum())


def test_a_resampled_weighted_block_is_the_float64_computation(small_geometry):
    # Columns beyond both edges of the samples, rows that move with the
    # column (a cylinder's), views between views, and a block that starts
    # at library row 3 and takes 2 views fewer than a run of lanes.
    geometry = small_geometry
    rng = np.random.default_rng(3)
    first_row, rows, views = 3, 4, 30
    samples = rng.uniform(-1, 1, size=(10, 7, 25))   # [column, row, view]
    column_positions = np.linspace(-1.5, 10.2, geometry.n_u)
    row_positions = np.arange(rows)[None, :] * 1.3 + np.linspace(0.0, 2.0, geometry.n_u)[:, None]
    view_positions = np.arange(views) * 0.77 + 0.4
    redundancy = rng.uniform(0.2, 1.8, size=(geometry.n_u, views)).astype(np.float32)

    along_views = np.stack([(1 - f) * samples[:, :, int(p)] + f * samples[:, :, min(int(p) + 1, 24)]
                            for p in view_positions for f in [p - int(p)]], axis=-1)
    along_columns = np.array([[[lanczos3(along_views[:, d, t], x) for t in range(views)] for d in range(7)]
                              for x in column_positions])
    along_rows = np.array([[[lanczos3(along_columns[u, :, t], row_positions[u, r]) for t in range(views)]
                            for r in range(rows)] for u in range(geometry.n_u)])
    expected = weighted_ramp_reference(along_rows * redundancy[:, None, :], geometry, first_row)

    filter_ = filtering.BlockEngine(geometry, "ram-lak", 1.0, "refuse")
    target = np.full((geometry.n_u, rows, views), np.nan, dtype=np.float32)
    taps = dict(views=Interpolation.at(view_positions, 25, "linear"),
                columns=Interpolation.at(column_positions, 10), rows=Interpolation.at(row_positions, 7))
    assert filter_.prepare_block(samples.astype(np.float32), first_row, 0, target, redundancy=redundancy,
                                 **taps) == 0
    np.testing.assert_allclose(target, expected, rtol=1e-5, atol=2e-6 * np.abs(expected).max())


@pytest.mark.parametrize("size", [768, 1536, 3072])
def test_edge_samples_a_rounding_away_are_on_the_detector(size):
    # A record's pitch rounded to single precision put a flat panel's first
    # and last rows 6e-6 of a pixel outside it at 768 rows (1.1e-5 at
    # 1536), and they were zeroed, or every row took six taps.
    rows = Interpolation.at((np.arange(size) - (size - 1) / 2) * (1 + 6e-8) + (size - 1) / 2, size)
    assert rows.identity and rows.taps == 1 and np.all(rows.weights == 1)


def test_positions_beyond_the_samples_need_only_the_samples_about_them():
    # Rows beyond the detector weigh nothing; their taps once started at
    # the far edge, and a block of rows next to them read every row.
    rows = Interpolation.at(np.arange(-3, 40) + 0.25, 30)
    assert rows.needs(0, 6) == (0, 6)
    assert rows.needs(36, 43) == (24, 30)
    assert not rows.weights[-10:].any() and not rows.weights[:3].any()


BAD_BLOCKS = {
    "taps past the last sample": (dict(columns=Interpolation(np.array([0] * 12 + [9], np.int32),
                                                              np.ones((13, 2), np.float32), False, 10)),
                                  "refused a block"),
    "a target of another detector": (dict(target=np.zeros((12, 4, 6), np.float32)), r"does not fit"),
    "rows beyond the weights": (dict(first_row=7), r"does not fit"),
    "redundancy of other views": (dict(redundancy=np.ones((13, 5), np.float32)), "redundancy weights"),
}


@pytest.mark.parametrize("change, message", BAD_BLOCKS.values(), ids=BAD_BLOCKS.keys())
def test_blocks_that_do_not_fit_their_arrays_are_refused(small_geometry, change, message):
    filter_ = filtering.BlockEngine(small_geometry, "ram-lak", 1.0, "refuse")
    block = dict(samples=np.ones((10, 4, 6), np.float32), first_row=0, first_view=0,
                 target=np.zeros((13, 4, 6), np.float32), columns=Interpolation.at(np.linspace(0, 9, 13), 10))
    block.update(change)
    with pytest.raises(ValueError, match=message):
        filter_.prepare_block(block.pop("samples"), block.pop("first_row"), block.pop("first_view"),
                              block.pop("target"), **block)


def test_a_missing_preparation_object_is_one_line(tmp_path, small_geometry, random_proj, library_path):
    # The library alone in a folder: the preparation is looked for beside it.
    shutil.copy(library_path, tmp_path / "libinterface_fdk_angle.so")
    small_geometry.to_json(tmp_path / "g.json")
    np.save(tmp_path / "p.npy", random_proj)
    result = subprocess.run([sys.executable, "-m", "fdk_angle", "reconstruct", "p.npy", "--geometry", "g.json",
                             "--output", "v.npy"], cwd=tmp_path, capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT),
                                     FDK_ANGLE_LIBRARY=str(tmp_path / "libinterface_fdk_angle.so")))
    assert result.returncode == 2
    assert result.stderr.count("\n") == 1 and "cannot load libfdk_angle_prepare.so" in result.stderr
    assert not (tmp_path / "v.npy").exists()


@pytest.mark.parametrize("offset, stride, runs, complete", [
    (8, 40, 3, True),     # runs 8..23, 48..63, 88..103 of 104 bytes
    (8, 40, 4, False),    # the fourth run would start beyond the end
    (96, 1, 2, False),    # the second run ends 1 byte beyond it
])
def test_runs_are_read_from_their_offsets_or_the_short_file_is_named(tmp_path, offset, stride, runs, complete):
    data = np.arange(104, dtype=np.uint8)
    (tmp_path / "stack").write_bytes(data.tobytes())
    out = np.zeros((runs, 16 if complete else 8), np.uint8)
    with open(tmp_path / "stack", "rb") as file:
        assert read_runs(file.fileno(), offset, stride, out) == complete
    if complete:
        np.testing.assert_array_equal(out, [data[offset + k * stride:][:16] for k in range(runs)])
    with pytest.raises(OSError, match="Bad file descriptor"):
        read_runs(1 << 20, 0, 1, out)
