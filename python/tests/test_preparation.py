"""prepare: NaN and infinite samples, overflow, the forms its input comes in,
independence from threads and blocks, and its working memory."""
import dataclasses
import math
import os
import subprocess
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import fdk_angle
from fdk_angle import distributed, filtering, preparation
from fdk_angle.filtering import NonFiniteSamplesError, ReplacedSamplesWarning, fill_from_row_neighbours
from conftest import PACKAGE_ROOT
from test_slabs import scan

NAN, INF = math.nan, math.inf

# (samples set, as column, row, view(s)) -> count, first; the small
# geometry has 13 columns, 9 rows and 17 views.
BAD_SAMPLES = {
    "one NaN": ([((3, 4, 5), NAN)], 1, (3, 4, 5)),
    "both infinities": ([((12, 8, 16), -INF), ((0, 0, 0), INF)], 2, (0, 0, 0)),
    "a dead pixel in every view": ([((6, 2, slice(None)), NAN)], 17, (6, 2, 0)),
    "NaN beside a dead pixel": ([((6, 2, slice(None)), NAN), ((5, 7, 3), NAN)], 18, (5, 7, 3)),
}


def with_samples(proj, changes):
    proj = proj.copy()
    for index, value in changes:
        proj[index] = value
    return proj


@pytest.fixture
def views_file(tmp_path):
    """Writes projections as a stack of images and opens them read-only,
    seen in the library's order: a transposed memory map."""
    def open_as_views(proj):
        np.save(tmp_path / "views.npy", np.ascontiguousarray(proj.transpose(2, 1, 0)))
        return np.load(tmp_path / "views.npy", mmap_mode="r").transpose(2, 1, 0)
    return open_as_views


@pytest.mark.parametrize("layout", ["detector", "views"])
@pytest.mark.parametrize("changes, count, first", BAD_SAMPLES.values(), ids=BAD_SAMPLES.keys())
def test_non_finite_samples_are_refused_by_count_and_first_position(small_geometry, random_proj, views_file,
                                                                   layout, changes, count, first):
    proj = with_samples(random_proj, changes)
    if layout == "views":
        proj = views_file(proj)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no numpy warning on the way
        with pytest.raises(NonFiniteSamplesError) as raised:
            fdk_angle.prepare(proj, small_geometry)
    column, row, view = first
    assert str(raised.value).startswith(f"{count} non-finite sample(s) (NaN or infinite) in the projections, "
                                        f"the first at column {column}, row {row}, view {view}")
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("by_views", [False, True], ids=["by columns", "by views"])
def test_the_first_non_finite_sample_is_first_in_index_order_however_it_is_read(by_views):
    # Over 16 MiB, read in two parts: by views, the later column is met first.
    proj = np.zeros((64, 64, 1100), np.float32)
    proj[30, 1, 3] = np.inf
    proj[5, 2, 1080] = np.nan
    assert filtering.first_non_finite(proj, by_views) == (2, (5, 2, 1080))


def test_samples_too_large_for_single_precision_are_refused(small_geometry, random_proj):
    proj = with_samples(random_proj, [((4, 3, 2), 3e38)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"overflow single precision .* at column \d+, row 3, view 2, "
                                             r"where the samples of the row reach 3e\+38"):
            fdk_angle.prepare(proj, small_geometry)


@pytest.mark.parametrize("row, expected", [
    ([1, NAN, NAN, 4], [1, 2.5, 2.5, 4]),       # mean of the two nearest finite samples
    ([NAN, 3, 5, INF], [3, 3, 5, 5]),           # at an end, the one neighbour there is
    ([2, -INF, 8, NAN, NAN, 1], [2, 5, 8, 4.5, 4.5, 1]),
    ([NAN, NAN], [0, 0]),                       # a row without a finite sample
])
def test_mean_of_finite_row_neighbours(row, expected):
    # The detector row is the first axis; two columns of the same values
    # check that rows do not mix.
    values = np.array([row, row], dtype=float).T
    fill_from_row_neighbours(values, ~np.isfinite(values))
    np.testing.assert_array_equal(values, np.array([expected, expected], dtype=float).T)


@pytest.mark.parametrize("how", ["zero", "mean"])
def test_replaced_samples_give_the_preparation_of_the_repaired_projections(small_geometry, random_proj, how):
    changes, count, _ = BAD_SAMPLES["NaN beside a dead pixel"]
    proj = with_samples(random_proj, changes)
    repaired = proj.astype(np.float64)
    bad = ~np.isfinite(repaired)
    if how == "zero":
        repaired[bad] = 0.0
    else:
        fill_from_row_neighbours(repaired, bad)
    with pytest.warns(ReplacedSamplesWarning, match=f"^{count} non-finite sample"):
        prepared = fdk_angle.prepare(proj, small_geometry, non_finite=how)
    assert np.array_equal(prepared, fdk_angle.prepare(repaired, small_geometry))


def test_unknown_non_finite_choice_is_refused(small_geometry, random_proj):
    with pytest.raises(ValueError, match="non_finite = 'skip' must be one of refuse, zero, mean"):
        fdk_angle.prepare(random_proj, small_geometry, non_finite="skip")


def test_every_input_form_gives_the_same_bits(small_geometry, views_file):
    samples = np.random.default_rng(8).uniform(0, 4, small_geometry.proj_shape).astype(np.float32)
    reference = fdk_angle.prepare(samples, small_geometry)
    forms = {"float64": samples.astype(np.float64), "Fortran order": np.asfortranarray(samples),
             "read-only transposed memory map": views_file(samples)}
    for name, proj in forms.items():
        assert np.array_equal(fdk_angle.prepare(proj, small_geometry), reference), name


def test_result_depends_on_neither_threads_nor_blocks(small_geometry, random_proj, monkeypatch):
    geometry = dataclasses.replace(small_geometry, n_views=200)
    proj = np.random.default_rng(9).uniform(size=geometry.proj_shape).astype(np.float32)
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    one_thread = fdk_angle.prepare(proj, geometry)
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    assert np.array_equal(fdk_angle.prepare(proj, geometry), one_thread)
    # Blocks of a few rows, some views each, the last ones shorter.
    monkeypatch.setattr(preparation, "WORKING_BYTES", 37 * filtering.block_row_bytes(geometry.n_u))
    assert np.array_equal(fdk_angle.prepare(proj, geometry), one_thread)


def test_working_memory_stays_within_its_bound(small_geometry):
    # 8 MiB of projections: the filtering took 145 MiB beside its output
    # when it promised 64.
    geometry = dataclasses.replace(small_geometry, n_u=64, n_v=64, n_views=512)
    proj = np.random.default_rng(10).uniform(size=geometry.proj_shape).astype(np.float32)
    fdk_angle.prepare(proj, geometry)
    tracemalloc.start()
    try:
        out = fdk_angle.prepare(proj, geometry)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak - out.nbytes <= preparation.WORKING_BYTES + (1 << 20)


def test_reconstruct_refuses_or_replaces_as_asked(tmp_path, small_geometry, random_proj, library_path):
    small_geometry.to_json(tmp_path / "g.json")
    np.save(tmp_path / "p.npy", with_samples(random_proj, [((2, 5, 9), NAN)]))
    command = [sys.executable, "-m", "fdk_angle", "reconstruct", "p.npy", "--geometry", "g.json",
               "--output", "v.npy", "--library", library_path]
    refused = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)))
    assert refused.returncode == 2
    assert refused.stderr.splitlines()[-1] == (
        "fdk_angle: error: 1 non-finite sample(s) (NaN or infinite) in the projections, the first at column 2, "
        "row 5, view 9; to replace them, set non-finite to zero or mean")
    assert not (tmp_path / "v.npy").exists()

    replaced = subprocess.run(command + ["--non-finite", "mean"], cwd=tmp_path, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)))
    assert replaced.returncode == 0, replaced.stderr
    assert ("fdk_angle: warning: 1 non-finite sample(s) replaced by the mean of their finite neighbours "
            "along the detector row") in replaced.stderr.splitlines()
    assert np.isfinite(np.load(tmp_path / "v.npy")).all()


def test_slab_runs_name_the_row_of_the_whole_detector(tmp_path, library_path):
    geometry = scan(nz=12)
    proj = np.random.default_rng(11).uniform(size=geometry.proj_shape).astype(np.float32)
    row = geometry.n_v - 3  # seen by the top slab only
    proj[1, row, 4] = NAN
    np.save(tmp_path / "p.npy", proj)
    with pytest.raises(NonFiniteSamplesError, match=f"the first at column 1, row {row}, view 4"):
        distributed.reconstruct(tmp_path / "p.npy", geometry, tmp_path / "v.zarr", slab_count=3,
                                library=library_path)
