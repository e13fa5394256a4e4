"""The slab driver: projection files in, a Zarr volume out, written by many
processes (MPI ranks, array tasks, or one loop), resumable after a death."""
import dataclasses
import errno
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest
import zarr

import fdk_angle
from fdk_angle import distributed, formats, phantom, slabs
from fdk_angle.formats import slab_store
from fdk_angle.formats import metaimage
from fdk_angle.cli import main
from conftest import PACKAGE_ROOT
from test_slabs import scan


# Open MPI as root, in a container, with more ranks than cores.
MPI_ENVIRONMENT = dict(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMPI_MCA_mpi_yield_when_idle="1",
                       # Containers often forbid the cross-process memory copies Open MPI tries first.
                       OMPI_MCA_btl_vader_single_copy_mechanism="none")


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
    # numpy reads a Zarr volume whole through the array protocol (it once
    # made a 0-d array holding the reader object).
    return np.asarray(volume)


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
        with pytest.raises(ValueError, match="holds another reconstruction"):
            distributed.reconstruct(folder / "detector.npy", geometry, output, library=library_path, **changes)
    with pytest.raises(ValueError, match="holds another reconstruction .geometry field nx"):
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
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), FDK_ANGLE_LIBRARY=library_path, **MPI_ENVIRONMENT)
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
    # IDs that would leave slabs to no task: below the first, beyond the
    # last, between two, or in an array that is no one range (--array=0,2,5)
    (None, None, {"SLURM_ARRAY_TASK_ID": "3", "SLURM_ARRAY_TASK_MIN": "4", "SLURM_ARRAY_TASK_COUNT": "2"}),
    (None, None, {"SLURM_ARRAY_TASK_ID": "6", "SLURM_ARRAY_TASK_MIN": "4", "SLURM_ARRAY_TASK_COUNT": "2"}),
    (None, None, {"SLURM_ARRAY_TASK_ID": "3", "SLURM_ARRAY_TASK_STEP": "2", "SLURM_ARRAY_TASK_COUNT": "3"}),
    (None, None, {"SLURM_ARRAY_TASK_ID": "2", "SLURM_ARRAY_TASK_MIN": "0", "SLURM_ARRAY_TASK_MAX": "5",
                  "SLURM_ARRAY_TASK_COUNT": "3"}),
])
def test_process_identity_rejects_impossible_ranks(rank, size, environ):
    # In the function's own terms; the command line names its options.
    with pytest.raises(ValueError, match="^(rank|processes) |SLURM"):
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


@pytest.fixture
def two_threads(monkeypatch):
    """The command sets OMP_NUM_THREADS for its process; here it stays in
    this test."""
    monkeypatch.setenv("OMP_NUM_THREADS", "2")


def reconstruct_command(folder, output, *options):
    return ["reconstruct", str(folder / "detector.npy"), "--geometry", str(folder / "geometry.json"),
            "--output", str(output), *options]


def test_ranks_of_another_reconstruction_are_refused(library_path, case, tmp_path, capsys, two_threads):
    """Rank 1 starts first with another filter; rank 0 must not join it."""
    folder, geometry, whole = case
    output = tmp_path / "volume.zarr"
    assert main(reconstruct_command(folder, output, "--rank", "1", "--processes", "2", "--filter", "hann")) == 0
    capsys.readouterr()
    assert main(reconstruct_command(folder, output, "--rank", "0", "--processes", "2")) == 2
    assert capsys.readouterr().err == (f"fdk_angle: error: {output} holds another reconstruction (filter hann, "
                                       f"not ram-lak); remove it or write elsewhere\n")
    assert sorted(distributed.SlabVolume(output).completed()) == [1]
    # Rank 0 of the same reconstruction completes it.
    assert main(reconstruct_command(folder, output, "--rank", "0", "--processes", "2", "--filter", "hann")) == 0
    same_bits(read_whole(output), fdk_angle.fdk(np.load(folder / "detector.npy"), geometry, filter="hann"))


def test_every_slab_records_what_it_was_computed_from(library_path, case, tmp_path, capsys):
    folder, geometry, whole = case
    projections = tmp_path / "detector.npy"
    shutil.copy(folder / "detector.npy", projections)
    output = tmp_path / "volume.zarr"
    distributed.reconstruct(projections, geometry, output, slab_count=2, library=library_path)
    sources = [record["source"] for record in distributed.SlabVolume(output).completed().values()]
    assert sources == [slab_store.identity(distributed.SlabVolume(output).attrs)] * 2
    assert sources[0]["filter"] == "ram-lak" and sources[0]["input"]["projections"]["bytes"] == projections.stat().st_size

    # The projections touched: a rerun refuses to add to the old volume.
    os.utime(projections, ns=(0, 0))
    with pytest.raises(ValueError, match=r"holds another reconstruction \(projections .*detector.npy changed"):
        distributed.reconstruct(projections, geometry, output, slab_count=2, library=library_path)
    with pytest.raises(ValueError, match=r"in layout 'detector', not 'views'"):
        distributed.reconstruct(folder / "views.zarr", geometry, output, slab_count=2, layout="views")

    # Attributes rewritten to claim another filter: each slab says otherwise.
    attributes = json.loads((output / ".zattrs").read_text())
    (output / ".zattrs").write_text(json.dumps(dict(attributes, filter="hann")))
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 2
    assert capsys.readouterr().err == (f"fdk_angle: error: {output / 'completed' / '0'}: slab 0 was computed "
                                       f"otherwise than the volume says (filter ram-lak, not hann)\n")
    assert not (tmp_path / "volume.mhd").exists()


def _race_for(output, geometry, filter, start):
    bounds = slabs.partition(geometry.nz, 2)
    start.wait()
    try:
        slab_store.SlabVolume.create_or_open(output, geometry, bounds,
                                             distributed.driver.attributes(geometry, bounds, filter, {}))
        return filter
    except ValueError as error:
        return str(error)


def test_one_of_racing_processes_sets_the_attributes(case, tmp_path):
    """Processes of different reconstructions start at once: one wins, the
    others see its attributes whole and are refused."""
    _, geometry, _ = case
    output = tmp_path / "volume.zarr"
    context = multiprocessing.get_context("fork")
    filters = ["ram-lak", "hann", "shepp-logan", "cosine", "hamming", "ram-lak-2", "hann-2", "cosine-2"]
    start = context.Manager().Barrier(len(filters))
    with context.Pool(len(filters)) as pool:
        results = pool.starmap(_race_for, [(output, geometry, f, start) for f in filters])
    winners = [r for r in results if r in filters]
    assert len(winners) == 1, results
    assert all("holds another reconstruction (filter " + winners[0] in r for r in results if r not in filters)
    assert distributed.SlabVolume(output).attrs["filter"] == winners[0]


@pytest.fixture(scope="module")
def finished(library_path, case, tmp_path_factory):
    """A finished three-slab output, copied for each test that damages it."""
    folder, geometry, _ = case
    output = tmp_path_factory.mktemp("finished") / "volume.zarr"
    distributed.reconstruct(folder / "detector.npy", geometry, output, slab_count=3, library=library_path)
    return output


def chunk_of_slab(output, index):
    record = distributed.SlabVolume(output).completed()[index]
    return output / sorted(record["chunks"])[0]


def cut(path):
    path.write_bytes(path.read_bytes()[:len(path.read_bytes()) // 2])


@pytest.mark.parametrize("damage, named, redone", [
    (lambda out: chunk_of_slab(out, 1).unlink(), lambda out: chunk_of_slab(out, 1), [1]),
    (lambda out: cut(chunk_of_slab(out, 2)), lambda out: chunk_of_slab(out, 2), [2]),
    (lambda out: (out / "completed" / "0").write_text("{\"slab\": 0"), lambda out: out / "completed" / "0", [0]),
    (lambda out: (out / "completed" / "1").write_bytes(b"\xff"), lambda out: out / "completed" / "1", [1]),
    (lambda out: (out / ".zattrs").write_text("{"), lambda out: out / ".zattrs", []),
    (lambda out: (out / ".zattrs").write_text("{}"), lambda out: out / ".zattrs", []),
], ids=["chunk deleted", "chunk cut", "record cut", "record not UTF-8", "attributes cut", "attributes empty"])
def test_a_damaged_output_is_named_and_a_rerun_repairs_it(library_path, case, finished, tmp_path, capsys,
                                                          two_threads, damage, named, redone):
    folder, geometry, whole = case
    output = tmp_path / "volume.zarr"
    shutil.copytree(finished, output)
    file = named(output)
    damage(output)
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and str(file) in err, err
    assert not (tmp_path / "volume.mhd").exists()
    # The rerun finds the slab count in the output, even with its attributes damaged.
    assert main(reconstruct_command(folder, output, "--library", library_path)) == 0
    assert [int(n) for n in re.findall(r"rank 0 slab (\d+):", capsys.readouterr().err)] == redone
    assert main(["convert", str(output), str(tmp_path / "volume.mhd")]) == 0
    same_bits(metaimage.read(tmp_path / "volume.mhd")[0], whole)


def overwrite(path, start, new):
    data = bytearray(path.read_bytes())
    data[start:start + len(new)] = new
    path.write_bytes(bytes(data))


def zeros_far_beyond_a_chunk(chunk):
    """Chunk ``chunk`` replaced by 64 MiB of zeros, compressed as the array's
    other chunks (a decompression bomb); zlib-compressed arrays are
    rewritten so first."""
    import numcodecs
    zeros = np.zeros(1 << 24, np.float32)
    if chunk.name.startswith("zlib."):
        chunk = chunk.with_name(chunk.name[len("zlib."):])
        array = zarr.open_array(str(chunk.parent), mode="r")
        zarr.save_array(str(chunk.parent), array[...], chunks=array.chunks, compressor=numcodecs.Zlib())
        chunk.write_bytes(zlib.compress(zeros.tobytes()))
    else:
        chunk.write_bytes(numcodecs.Blosc().encode(zeros))


@pytest.mark.parametrize("damage, message", [
    (lambda chunk: chunk.unlink(), "chunk missing"),
    (cut, "chunk cut short"),
    (lambda chunk: chunk.write_bytes(chunk.read_bytes()[:10]), "chunk cut short"),   # decodes to garbage
    (lambda chunk: overwrite(chunk, 12, (10**6).to_bytes(4, "little")), "chunk cut short or damaged"),
    (lambda chunk: overwrite(chunk, 16, b"\xff" * 8), "chunk cannot be decoded"),   # blosc's own error
    (zeros_far_beyond_a_chunk, "chunk decompresses to more than a chunk's"),
    (lambda chunk: zeros_far_beyond_a_chunk(chunk.with_name("zlib." + chunk.name)),
     "chunk inflates to more than a chunk's"),
], ids=["deleted", "cut", "cut to 10 bytes", "header length", "undecodable", "blosc bomb", "zlib bomb"])
def test_a_damaged_zarr_input_is_named(library_path, case, tmp_path, capsys, two_threads, damage, message):
    folder, _, _ = case
    projections = tmp_path / "views.zarr"
    shutil.copytree(folder / "views.zarr", projections)
    damage(projections / "0.2.0")
    for output in ("volume.npy", "volume.zarr"):
        assert main(["reconstruct", str(projections), "--layout", "views", "--geometry",
                     str(folder / "geometry.json"), "--output", str(tmp_path / output)]) == 2
        assert re.fullmatch(f"fdk_angle: error: {re.escape(str(projections / '0.2.0'))}: {message}.*\n",
                            capsys.readouterr().err)
        if message == "chunk cannot be decoded" and output.endswith(".zarr"):
            # Found only when read, after the output was begun: no slab in it is finished.
            assert distributed.SlabVolume(tmp_path / output).missing() == [0]
        else:
            assert not (tmp_path / output).exists()


def test_a_full_disk_names_the_output_and_finishes_no_slab(library_path, case, tmp_path, monkeypatch, capsys,
                                                           two_threads):
    folder, _, _ = case
    output = tmp_path / "volume.zarr"
    write_file = zarr.DirectoryStore._tofile

    def disk_full(data, path):
        if "/volume/" in path and os.path.basename(path)[0].isdigit():  # a chunk
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        write_file(data, path)

    monkeypatch.setattr(zarr.DirectoryStore, "_tofile", staticmethod(disk_full))
    assert main(reconstruct_command(folder, output, "--library", library_path)) == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"fdk_angle: error: {output}: No space left on device"
    assert distributed.SlabVolume(output).missing() == [0]
