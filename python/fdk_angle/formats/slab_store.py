"""The Zarr output of a slab reconstruction.

The output is a Zarr group:

- attributes (``.zattrs``): what the reconstruction is computed from (the
  frame the volume is stored in, the geometry, the slab bounds, the
  filter, what became of non-finite samples, the ring suppression's
  width, and the projections' identity: layout, reading options, and the
  files of each role, by name, size, time and contents, see
  :func:`fdk_angle.formats.input_identity`),
  and whether the slabs equal one whole-volume call bit for bit.  The
  first process to arrive, of any rank, writes them in one atomic step that
  fails if they exist, so no process reads them half-written and no two
  processes both set them; every other process compares its own with them
  and refuses a mismatch;
- ``volume``: float32, in its input's frame (the ``frame`` attribute: its
  name, its axes as the library's, and its voxels' spacing and origin
  there), so that converting it gives the file a whole-volume
  reconstruction writes: ``[nx, ny, nz]`` in the library's frame, ``[ny,
  nz, nx]`` in RTK's.  The slabs are slabs of the library's z, whichever
  axis of the volume that is; chunk boundaries lie on slab boundaries so
  that no two processes write one chunk.  Every chunk is stored (a chunk
  nobody wrote has no file, and reads as missing, never as a fill value);
- ``.slab_reconstruction``: says this package created the group, which
  is created whole beside its place and renamed there; a folder or group
  without it is never written into;
- ``tasks/<job>/<task>``: the tasks of a SLURM array job that have ended;
- ``completed/<slab>``: one JSON record per finished slab, written after its
  chunks: what the slab was computed from (as the attributes), the size of
  each of its chunk files, and rows read, bytes, seconds, peak memory.

A slab counts as finished only when its record is readable and its chunk
files are all there at the sizes written; a rerun redoes any other slab.  A
slab recorded from other inputs than the attributes is refused.
"""
from __future__ import annotations

import errno
import json
import math
import os
import shutil
from pathlib import Path
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from ..geometry import Geometry
from .atomic import naming
from .grid import Frame, Grid
from .zarr_chunks import CheckedArray, open_checked

VOLUME = "volume"
COMPLETED = "completed"
# tasks/<array job>/<rank>: the tasks of a SLURM array that have finished.
TASKS = "tasks"
ATTRIBUTES = ".zattrs"
# The file by which an output says this package created it: no other
# folder or Zarr group is ever written into.
OWNER = ".slab_reconstruction"
# The attributes that say what a reconstruction is computed from.
FRAME = "frame"
IDENTITY = (FRAME, "geometry", "slabs", "filter", "non_finite", "rings", "input")
# What an output of an earlier version lacks.
NO_FRAME = ("no record of its frame (an earlier version stored every volume along the library's axes, "
            "whatever the input's frame)")
# Volume chunks stay below this size where slab bounds allow.
CHUNK_BYTES = 64 << 20
# Planes per chunk along the volume's last axis where the slabs cut
# another: a file is written plane by plane along that axis, and such
# chunks let a conversion read each chunk once, holding this many planes.
PLANES_PER_CHUNK = 16


def _zarr():
    # Imported on use: the rest of the package does not need Zarr.
    import zarr
    return zarr


def frame_attribute(frame: Frame, grid: Grid) -> dict:
    """The ``frame`` attribute of a volume stored along ``frame``'s axes
    with its voxels placed by ``grid`` there."""
    return {"name": frame.name, "axes": list(frame.axes), "spacing": list(grid.spacing),
            "origin": list(grid.origin)}


def chunk_shape(frame: Frame, geometry: Geometry, bounds: Sequence[tuple[int, int]]) -> tuple[int, int, int]:
    """The stored volume's chunks: whole along every axis but the slabs'
    (and the last, see :data:`PLANES_PER_CHUNK`), and along the slabs' a
    divisor of every slab boundary, as large as keeps a chunk within
    :data:`CHUNK_BYTES`."""
    shape = frame.from_library(geometry.shape)
    across = frame.axes.index(2)  # the library's z
    chunks = list(shape)
    if across != 2:
        chunks[2] = min(shape[2], PLANES_PER_CHUNK) or 1
    chunks[across] = 1
    plane = max(math.prod(chunks) * 4, 1)
    common = math.gcd(*(i0 for i0, _ in bounds), geometry.nz) or 1
    chunks[across] = max((d for d in range(1, common + 1) if common % d == 0 and d * plane <= CHUNK_BYTES),
                         default=1)
    return tuple(chunks)


def identity(attributes: Mapping) -> dict:
    """What ``attributes`` (or a completion record's ``source``) say the
    volume is computed from, as it reads back from JSON."""
    return json.loads(json.dumps({key: attributes.get(key) for key in IDENTITY}))


def difference(found: Mapping, wanted: Mapping) -> str | None:
    """The first way in which reconstruction identity ``found`` differs
    from ``wanted``, in words, or ``None``."""
    found, wanted = identity(found), identity(wanted)
    if found["geometry"] is None:
        return "no record of its geometry"
    old_frame, new_frame = found[FRAME], wanted[FRAME]
    if not isinstance(old_frame, dict):
        return NO_FRAME
    if (old_frame.get("name"), old_frame.get("axes")) != (new_frame["name"], new_frame["axes"]):
        return f"its axes in frame {old_frame.get('name')!r}, not {new_frame['name']!r}"
    old_geometry, new_geometry = found["geometry"] or {}, wanted["geometry"] or {}
    for name in new_geometry:
        if old_geometry.get(name) != new_geometry[name]:
            return f"geometry field {name} = {old_geometry.get(name)!r}, not {new_geometry[name]!r}"
    if found["slabs"] != wanted["slabs"]:
        old, new = found["slabs"] or [], wanted["slabs"]
        return f"{len(old)} slabs, not {len(new)}" if len(old) != len(new) else f"slabs {old}, not {new}"
    if found["filter"] != wanted["filter"]:
        return f"filter {found['filter']}, not {wanted['filter']}"
    if found["non_finite"] != wanted["non_finite"]:
        return f"non-finite samples {found['non_finite']}, not {wanted['non_finite']}"
    if found["rings"] != wanted["rings"]:
        return f"ring suppression {_rings(found['rings'])}, not {_rings(wanted['rings'])}"
    if found["input"] != wanted["input"]:
        return _input_difference(found["input"] or {}, wanted["input"])
    if old_frame != new_frame:
        return f"its voxels at spacing {old_frame.get('spacing')}, origin {old_frame.get('origin')}, not " \
               f"{new_frame['spacing']}, {new_frame['origin']}"
    return None


def _rings(width: int | None) -> str:
    return "off" if width is None else f"over {width} columns"


def _frame_of(stored: Any) -> tuple[Frame, Grid] | None:
    """The frame and grid a ``frame`` attribute records, or ``None`` for
    one that is not readable."""
    try:
        frame = Frame(stored["name"], tuple(stored["axes"]))
        grid = Grid(tuple(map(float, stored["spacing"])), tuple(map(float, stored["origin"])))
    except (KeyError, TypeError, ValueError):
        return None
    whole = sorted(frame.axes) == [0, 1, 2] and len(grid.spacing) == len(grid.origin) == 3
    return (frame, grid) if whole else None


def _damaged(attributes: Any) -> bool:
    """Whether attributes read back lack what the volume is computed from
    (a volume of an earlier version, which recorded no frame, is not
    damaged: it is refused by its frame)."""
    return not isinstance(attributes, dict) or any(key not in attributes for key in IDENTITY if key != FRAME) \
        or (FRAME in attributes and _frame_of(attributes[FRAME]) is None)


def _where(files: Any) -> str:
    """The resolved path of a role's files (see
    :func:`fdk_angle.formats.input_identity`), or "none"."""
    return str(files.get("path")) if isinstance(files, dict) else "none"


def _input_difference(old: Mapping, new: Mapping) -> str:
    """How the projections' identity ``old`` (see
    :func:`fdk_angle.formats.input_identity`) differs from ``new``."""
    if old.get("layout") != new["layout"]:
        return f"projections read in layout {old.get('layout')!r}, not {new['layout']!r}"
    old_options, new_options = old.get("options") or {}, new["options"]
    for name in sorted(set(old_options) | set(new_options)):
        if old_options.get(name) != new_options.get(name):
            return f"projections read with {name} {old_options.get(name)!r}, not {new_options.get(name)!r}"
    for role in dict.fromkeys([*new, *old]):
        was, now = old.get(role), new.get(role)
        if role in ("layout", "options") or was == now:
            continue
        if _where(was) != _where(now):
            return f"{role} {_where(was)}, not {_where(now)}"
        return f"{role} {_where(now)} changed (the names, sizes, times or contents of its files)"
    return "projections read otherwise"


def _read_json(path: Path) -> Any:
    """The JSON value in ``path``; ``ValueError`` naming it when the file is
    not JSON."""
    try:
        return json.loads(path.read_bytes())
    except ValueError as error:  # JSON errors and bytes that are not UTF-8
        raise ValueError(f"{path}: damaged, not JSON ({error})") from None


class SlabVolume:
    """The Zarr output of a slab reconstruction (see the module's text),
    opened to read; :meth:`create_or_open` opens one to write."""

    def __init__(self, path: str | os.PathLike):
        self.path = Path(path)
        if not (self.path / ".zgroup").is_file():
            raise ValueError(f"{self.path}: not a slab reconstruction (no Zarr group)")
        attributes_file = self.path / ATTRIBUTES
        if not attributes_file.is_file():
            raise ValueError(f"{self.path}: no slab metadata yet; rerun the reconstruction")
        self.attrs = _read_json(attributes_file)
        if _damaged(self.attrs):
            raise ValueError(f"{attributes_file}: damaged, lacks what the volume is computed from; "
                             f"rerun the reconstruction to rewrite it")
        if FRAME not in self.attrs:
            raise ValueError(f"{self.path}: {NO_FRAME}; remove it and reconstruct again")
        self.frame, self.grid = _frame_of(self.attrs[FRAME])
        self.bounds = [tuple(b) for b in self.attrs["slabs"]]
        self.store = _zarr().DirectoryStore(str(self.path))

    @classmethod
    def create_or_open(cls, path: str | os.PathLike, geometry: Geometry, bounds: Sequence[tuple[int, int]],
                       attributes: Mapping) -> "SlabVolume":
        """Opens the output for writing, creating it if missing; processes
        may race to do so.  An existing output must have been computed from
        what ``attributes`` say (see :data:`IDENTITY`), its volume stored in
        the frame they say."""
        zarr = _zarr()
        path = Path(path)
        if not path.exists() or (path.is_dir() and not any(path.iterdir())):
            _create_group(path)
        if not (path / OWNER).is_file():
            raise ValueError(f"{path} exists and is not a slab reconstruction written here (it has no {OWNER}); "
                             f"it is left as it is: remove it or write elsewhere")
        recorded = _claim(path / ATTRIBUTES, attributes)
        mismatch = difference(recorded, attributes)
        if mismatch:
            raise ValueError(f"{path} holds another reconstruction ({mismatch}); remove it or write elsewhere")
        # Every process that gets here asks for the same array, so racing
        # creators write the same metadata.
        frame, _ = _frame_of(attributes[FRAME])
        shape, chunks = frame.from_library(geometry.shape), chunk_shape(frame, geometry, bounds)
        try:
            array = _racing(lambda: zarr.open_array(zarr.DirectoryStore(str(path)), mode="a", path=VOLUME,
                                                    shape=shape, dtype="<f4", fill_value=np.nan,
                                                    chunks=chunks, write_empty_chunks=True), path)
        except (ValueError, KeyError, TypeError) as error:
            raise ValueError(f"{path / VOLUME}: not a readable Zarr array ({error}); remove the output or "
                             f"write elsewhere") from None
        if array.shape != shape or array.chunks != chunks:
            raise ValueError(f"{path / VOLUME} is shaped {array.shape} in chunks of {array.chunks}, not "
                             f"{shape} in {chunks}; remove the output or write elsewhere")
        volume = cls(path)
        for index, record in volume._records().items():
            mismatch = record is not None and difference(record.get("source", {}), volume.attrs)
            if mismatch:
                raise ValueError(f"{path / COMPLETED / str(index)}: slab {index} was computed otherwise "
                                 f"({mismatch}); remove the output or write elsewhere")
        return volume

    @property
    def array(self):
        return open_checked(self.path, VOLUME).array

    def _records(self) -> dict[int, dict | None]:
        """The completion record of every slab that has one, by slab index;
        ``None`` for a record that is damaged."""
        records = {}
        for name in self.store.listdir(COMPLETED):
            if not name.isdigit():
                continue  # a record being written
            try:
                record = _read_json(self.path / COMPLETED / name)
            except ValueError:
                record = None
            records[int(name)] = record if isinstance(record, dict) and isinstance(record.get("chunks"), dict) \
                else None
        return records

    def completed(self) -> dict[int, dict]:
        """The completion record of every finished slab, by slab index."""
        unfinished = self.unfinished()
        return {index: record for index, record in self._records().items()
                if index not in unfinished and index < len(self.bounds)}

    def unfinished(self) -> dict[int, str]:
        """Why each non-empty slab that is not finished is not, by index:
        no record, a damaged record, or a chunk missing or of another size
        than written (the chunk file named)."""
        records = self._records()
        checked = CheckedArray(self.array, self.path, {})
        reasons = {}
        for index, (i0, i1) in enumerate(self.bounds):
            if i1 <= i0:
                continue
            if index not in records:
                reasons[index] = "not finished"
            elif records[index] is None:
                reasons[index] = f"{self.path / COMPLETED / str(index)}: damaged"
            else:
                checked.sizes = records[index]["chunks"]
                damage = next(filter(None, map(checked.damage, checked.sizes)), None)
                if damage:
                    reasons[index] = damage
        return reasons

    def missing(self) -> list[int]:
        """Indices of the non-empty slabs not yet finished."""
        return sorted(self.unfinished())

    def write_slab(self, index: int, slab: np.ndarray, record: Mapping) -> None:
        """Writes the slab (the library's ``vol[:, :, i0:i1]``) into its
        place along the volume's axes, its chunks first, then its completion
        record: a process that dies before the record leaves its slab to be
        redone."""
        i0, i1 = self.bounds[index]
        place = [slice(None)] * 3
        place[self.frame.axes.index(2)] = slice(i0, i1)
        array = open_checked(self.path, VOLUME, mode="r+", write_empty_chunks=True).array
        try:
            # A slab redone is unfinished until its chunks are all rewritten.
            (self.path / COMPLETED / str(index)).unlink(missing_ok=True)
            array[tuple(place)] = self.frame.volume(slab)
            chunks = {key: (self.path / key).stat().st_size
                      for _, key in CheckedArray(array, self.path).chunks_of(tuple(place))}
            full = dict(record, source=identity(self.attrs), chunks=chunks)
            self.store[f"{COMPLETED}/{index}"] = json.dumps(full).encode()
        except OSError as error:
            raise naming(error, self.path) from None

    def finish_task(self, array_job: str, rank: int) -> int:
        """Records that task ``rank`` of the SLURM array job ``array_job``
        has finished; returns how many of its tasks have."""
        folder = self.path / TASKS / array_job
        try:
            folder.mkdir(parents=True, exist_ok=True)
            (folder / str(rank)).touch()
            return sum(1 for name in os.listdir(folder) if name.isdigit())
        except OSError as error:
            raise naming(error, self.path) from None

    def complete_array(self) -> CheckedArray:
        """The volume, once every slab is finished and was computed from
        what the attributes say, read checking every chunk."""
        unfinished = self.unfinished()
        if unfinished:
            damaged = [reason for reason in unfinished.values() if reason != "not finished"]
            raise ValueError(f"{self.path}: slab(s) {', '.join(map(str, unfinished))} of {len(self.bounds)} "
                             f"not finished{' (' + damaged[0] + ')' if damaged else ''}; rerun the "
                             f"reconstruction to complete them")
        sizes = {}
        for index, record in self.completed().items():
            mismatch = difference(record.get("source", {}), self.attrs)
            if mismatch:
                raise ValueError(f"{self.path / COMPLETED / str(index)}: slab {index} was computed otherwise "
                                 f"than the volume says ({mismatch})")
            sizes.update(record["chunks"])
        return CheckedArray(self.array, self.path, sizes)


def _racing(create: Callable[[], Any], path: Path) -> Any:
    """``create()`` (a Zarr open that creates what is missing in the output
    ``path``), tried again when another process created it between Zarr's
    look and its write."""
    zarr = _zarr()
    for attempt in range(3):
        try:
            return create()
        except (zarr.errors.ContainsGroupError, zarr.errors.ContainsArrayError):
            if attempt == 2:
                raise
        except OSError as error:
            raise naming(error, path) from None


def _create_group(path: Path) -> None:
    """Creates the output's group with its :data:`OWNER` file in a folder
    beside it and renames that into place: the output appears whole, and
    never where a folder with anything in it stands (that of another
    process that won the race, say)."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{os.urandom(4).hex()}.partial")
    try:
        temporary.mkdir()
        (temporary / ".zgroup").write_text(json.dumps({"zarr_format": 2}), encoding="utf-8")
        (temporary / OWNER).write_text(json.dumps({"written_by": "fdk_angle"}), encoding="utf-8")
        os.rename(temporary, path)
    except OSError as error:
        if error.errno not in (errno.EEXIST, errno.ENOTEMPTY):
            raise naming(error, path) from None
    finally:
        shutil.rmtree(temporary, ignore_errors=True)


def _claim(path: Path, attributes: Mapping) -> dict:
    """The attributes in ``path`` after writing ``attributes`` there unless
    others are already there: the first writer wins, atomically (a hard
    link fails where the name exists).  A damaged file is replaced."""
    temporary = path.with_name(f"{path.name}.{os.getpid()}.{os.urandom(4).hex()}.partial")
    try:
        temporary.write_text(json.dumps(dict(attributes), indent=4, sort_keys=True), encoding="utf-8")
        try:
            os.link(temporary, path)
        except FileExistsError:
            try:
                recorded = _read_json(path)
            except ValueError:
                recorded = None
            if _damaged(recorded):
                os.replace(temporary, path)
    except OSError as error:
        raise naming(error, path) from None
    finally:
        temporary.unlink(missing_ok=True)
    return _read_json(path)


def existing_slab_count(path: Path) -> int | None:
    """The slab count recorded in an existing output, if any: in its
    attributes, or where those are damaged, in a slab's record."""
    try:
        return len(SlabVolume(path).bounds)
    except ValueError:
        pass
    for record in sorted((Path(path) / COMPLETED).glob("[0-9]*")):
        try:
            return len(_read_json(record)["source"]["slabs"])
        except (ValueError, KeyError, TypeError):
            continue
    return None


def read_slab_volume(path: Path) -> tuple[CheckedArray, Grid]:
    """A finished slab reconstruction's volume (see
    :meth:`SlabVolume.complete_array`) and its grid, in its frame."""
    volume = SlabVolume(path)
    return volume.complete_array(), volume.grid
