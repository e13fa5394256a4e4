"""The slab driver: projection files in, a Zarr volume out, written by many
processes (MPI ranks, array tasks, or one loop), resumable after a death."""
import dataclasses
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zarr

import fdk_angle
from fdk_angle import distributed, formats, phantom
from fdk_angle.formats import metaimage
from fdk_angle.cli import main
from conftest import PACKAGE_ROOT
from test_slabs import scan


@pytest.fixture(scope="module")
def case(tmp_path_factory):
    """A scan simulated from the phantom, its files, and the volume of one
    whole-volume reconstruction."""
    folder = tmp_path_factory.mktemp("scan")
    geometry = scan(nz=12, vol_shift_z=0.25, vol_offset_z=0.1)
    body = phantom.shepp_logan(0.9 * geometry.fov_radius)
    proj = phantom.project(body, geometry).astype(np.float32)
    np.save(folder / "detector.npy", proj)
    views = zarr.open_array(str(folder / "views.zarr"), mode="w", shape=proj.shape[::-1],
                            chunks=(geometry.n_views, 3, geometry.n_u), dtype="f4")
    views[...] = proj.transpose(2, 1, 0)
    geometry.to_json(folder / "geometry.json")
    return folder, geometry, fdk_angle.fdk(proj, geometry)


def read_whole(path):
    volume, _ = formats.read_volume(path)
    return volume[...]


def same_bits(a, b):
    np.testing.assert_array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


@pytest.mark.parametrize("source, layout, count", [
    ("detector.npy", "detector", 5),
    ("views.zarr", "views", 3),
])
def test_slab_files_assemble_the_whole_reconstruction(library_path, case, tmp_path, source, layout, count):
    folder, geometry, whole = case
    output = tmp_path / "volume.zarr"
    records = distributed.reconstruct(folder / source, geometry, output, slab_count=count, layout=layout,
                                      library=library_path)
    assert [r["slab"] for r in records] == list(range(count))
    result = distributed.SlabVolume(output)
    assert result.attrs["heights_exact"] and result.attrs["geometry"] == geometry.to_dict()
    same_bits(read_whole(output), whole)
    # Every slab read less than the whole data, and edge slabs well under it.
    assert all(r["bytes_read"] < r["bytes_total"] for r in records)
    assert records[0]["bytes_read"] <= 0.75 * records[0]["bytes_total"]
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 0
    volume, _, fields = metaimage.read(tmp_path / "volume.mhd")
    same_bits(volume, whole)
    _, _, whole_fields = metaimage.read(formats.write_volume(tmp_path / "whole.mhd", whole, geometry)[0])
    assert {**fields, "ElementDataFile": ""} == {**whole_fields, "ElementDataFile": ""}


def test_a_dead_process_leaves_its_slab_to_a_rerun(library_path, case, tmp_path):
    folder, geometry, whole = case
    output = tmp_path / "volume.zarr"
    for rank in (0, 1, 3, 4):
        distributed.reconstruct(folder / "detector.npy", geometry, output, rank=rank, size=5, library=library_path)
    # Rank 2 dies after writing the first of its two chunks.
    dying_rank = textwrap.dedent(f"""
        import os, zarr
        from fdk_angle import Geometry, distributed
        store_write = zarr.DirectoryStore.__setitem__
        def write_then_die(store, key, value):
            store_write(store, key, value)
            if key.startswith("volume/"):
                os._exit(9)
        zarr.DirectoryStore.__setitem__ = write_then_die
        geometry = Geometry.from_json({str(folder / 'geometry.json')!r})
        distributed.reconstruct({str(folder / 'detector.npy')!r}, geometry, {str(output)!r}, rank=2, size=5)
        """)
    died = subprocess.run([sys.executable, "-c", dying_rank], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), FDK_ANGLE_LIBRARY=library_path))
    assert died.returncode == 9, died.stderr
    result = distributed.SlabVolume(output)
    assert result.missing() == [2] and sorted(result.completed()) == [0, 1, 3, 4]
    i0, i1 = result.bounds[2]
    written = result.array[:, :, i0:i1]
    assert np.isfinite(written).any() and np.isnan(written).any()
    with pytest.raises(ValueError, match="slab.s. 2 of 5 not finished"):
        read_whole(output)
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 2
    assert not (tmp_path / "volume.mhd").exists() and not (tmp_path / "volume.raw").exists()
    for changes in ({"slab_count": 3}, {"slab_count": 5, "filter": "hann"}):
        with pytest.raises(ValueError, match="another geometry, slab count or filter"):
            distributed.reconstruct(folder / "detector.npy", geometry, output, library=library_path, **changes)
    with pytest.raises(ValueError, match="another geometry"):
        distributed.reconstruct(folder / "detector.npy", dataclasses.replace(geometry, nx=4), output,
                                slab_count=5, library=library_path)

    records = distributed.reconstruct(folder / "detector.npy", geometry, output, slab_count=5,
                                      library=library_path)
    assert [r["slab"] for r in records] == [2]
    same_bits(read_whole(output), whole)


def test_mpirun_ranks_write_one_volume(library_path, case, tmp_path):
    """More ranks than slices and (on CI) than cores: two ranks stay idle."""
    folder, geometry, whole = case
    geometry = fdk_angle.Geometry.from_dict(dict(geometry.to_dict(), nz=3))
    geometry.to_json(tmp_path / "geometry.json")
    output = tmp_path / "volume.zarr"
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), FDK_ANGLE_LIBRARY=library_path,
               OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMPI_MCA_mpi_yield_when_idle="1",
               # Containers often forbid the cross-process memory copies Open MPI tries first.
               OMPI_MCA_btl_vader_single_copy_mechanism="none")
    command = ["mpirun", "--oversubscribe", "--bind-to", "none", "-np", "5", sys.executable, "-m", "fdk_angle",
               "reconstruct", str(folder / "detector.npy"), "--geometry", str(tmp_path / "geometry.json"),
               "--output", str(output)]
    finished = subprocess.run(command, env=env, capture_output=True, text=True, timeout=180)
    assert finished.returncode == 0, finished.stdout + finished.stderr
    assert "5 slabs, complete" in finished.stdout
    ranks = {record["rank"] for record in distributed.SlabVolume(output).completed().values()}
    assert ranks == {0, 1, 2}
    same_bits(read_whole(output), fdk_angle.fdk(np.load(folder / "detector.npy"), geometry))
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 0
    assert (tmp_path / "volume.raw").stat().st_size == 4 * np.prod(geometry.shape)


@pytest.mark.parametrize("rank, size, environ, expected", [
    (None, None, {}, (0, 1, False)),
    (2, 5, {"OMPI_COMM_WORLD_SIZE": "3"}, (2, 5, False)),        # the command line first
    (None, 4, {}, (0, 1, False)),                                 # one process, every slab
    (None, None, {"OMPI_COMM_WORLD_SIZE": "3"}, (0, 1, True)),
    (None, None, {"SLURM_ARRAY_TASK_ID": "7", "SLURM_ARRAY_TASK_MIN": "4",
                  "SLURM_ARRAY_TASK_COUNT": "6"}, (3, 6, False)),
    (None, None, {"SLURM_ARRAY_TASK_ID": "6", "SLURM_ARRAY_TASK_MIN": "2", "SLURM_ARRAY_TASK_STEP": "2",
                  "SLURM_ARRAY_TASK_COUNT": "4"}, (2, 4, False)),
])
def test_process_identity(rank, size, environ, expected):
    assert distributed.process_identity(rank, size, environ) == expected


@pytest.mark.parametrize("rank, size, environ", [
    (2, None, {}),
    (3, 3, {}),
    (None, 0, {}),
    (None, None, {"SLURM_ARRAY_TASK_ID": "3"}),
    (None, None, {"SLURM_ARRAY_TASK_ID": "x", "SLURM_ARRAY_TASK_COUNT": "4"}),
])
def test_process_identity_rejects_impossible_ranks(rank, size, environ):
    with pytest.raises(ValueError, match="--|SLURM"):
        distributed.process_identity(rank, size, environ)


def test_cli_refuses_a_short_raw_file_before_writing_anything(case, tmp_path, capsys):
    folder, _, _ = case
    raw = tmp_path / "projections.raw"
    raw.write_bytes(b"")
    code = main(["reconstruct", str(raw), "--geometry", str(folder / "geometry.json"),
                 "--output", str(tmp_path / "volume.zarr"), "--processes", "2"])
    assert code == 2 and "projections.raw: 0 bytes, but" in capsys.readouterr().err
    assert not (tmp_path / "volume.zarr").exists()


def test_slurm_array_tasks_share_one_output(library_path, case, tmp_path, monkeypatch, capsys):
    folder, geometry, whole = case
    output = tmp_path / "volume.zarr"
    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    monkeypatch.setenv("SLURM_ARRAY_TASK_MIN", "10")
    monkeypatch.setenv("SLURM_ARRAY_TASK_COUNT", "3")
    # Task 0, which writes the metadata, runs neither first nor last.
    for task in (11, 10, 12):
        monkeypatch.setenv("SLURM_ARRAY_TASK_ID", str(task))
        assert main(["reconstruct", str(folder / "detector.npy"), "--geometry", str(folder / "geometry.json"),
                     "--output", str(output), "--library", library_path]) == 0
    assert "3 slabs, complete" in capsys.readouterr().out
    same_bits(read_whole(output), whole)
