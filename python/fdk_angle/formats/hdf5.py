"""HDF5 scans, read with h5py: NeXus tomography files (NXtomo), Data
Exchange files, or any dataset of images ``[frame][row][column]``.

Where the projections are, unless a dataset is named:

- in the one top-level group (a NeXus entry) with
  ``instrument/detector/data`` or ``data/data`` (several such entries are
  refused: name the dataset);
- ``/exchange/data`` (Data Exchange);
- the file's only 3-D dataset.

Beside the projections, in the same group, an ``image_key_control`` or
``image_key`` of one value a frame sorts the frames, as NeXus defines it:
0 projection, 1 flat, 2 dark; other values (alignment, invalid) are left
out.  Without one, Data Exchange's ``data_white`` and ``data_dark`` beside
the data are the flats and darks.  A flat or dark file is sorted the same
way, its flats or its darks taken; a file with neither is read whole: its
only 2-D or 3-D dataset.  The rotation angles the file records (NeXus
``sample/rotation_angle`` or ``data/rotation_angle`` of the entry, Data
Exchange ``theta``) go with the projections, for a check against the
geometry.

The data may lie in other files: raw files of external storage, targets of
external links, sources of virtual datasets.  Each is looked for in the HDF5
file's folder or below it (one that lies elsewhere is refused), each is an
input of the command (:func:`files`), and a source that is missing is
refused, as is a chunk never written: HDF5 would read the fill value.

Datasets slice lazily, so a band of detector rows reads only those rows
(whole chunks of them, where the dataset is chunked).
"""
from __future__ import annotations

import errno
import itertools
import math
import os
from pathlib import Path

import h5py
import numpy as np

from ..errors import ArgumentError
from .counts import ArrayStack, Images, ScanImages, deflated_bound, read_part
from .paths import beside, same_file

SUFFIXES = (".h5", ".hdf5", ".nxs")
ENTRY_DATA = ("instrument/detector/data", "data/data")
ENTRY_ANGLES = ("sample/rotation_angle", "data/rotation_angle")
IMAGE_KEYS = ("image_key_control", "image_key")
PROJECTION, FLAT, DARK = 0, 1, 2
ROLES = {"flat": FLAT, "dark": DARK}
RADIANS = ("rad", "radian", "radians")


def _opened(path: Path) -> h5py.File:
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    try:
        return h5py.File(path, "r")
    except OSError as error:
        raise ValueError(f"{path}: not a readable HDF5 file ({error})") from None


def _access() -> h5py.h5p.PropDAID:
    """Dataset access that looks for external raw files beside the file that
    names them, not in the working folder (HDF5's default), as it looks for
    link targets and virtual sources."""
    access = h5py.h5p.create(h5py.h5p.DATASET_ACCESS)
    access.set_efile_prefix(b"${ORIGIN}")
    access.set_virtual_prefix(b"${ORIGIN}")
    return access


def _kind(file: h5py.File, name: str) -> int | None:
    """The type of object ``name`` (``h5py.h5o.TYPE_DATASET``, say), found
    without opening it (HDF5 refuses to open one dataset with two ways of
    finding its external files); None when there is none."""
    try:
        return h5py.h5o.get_info(file.id, name.encode()).type
    except (KeyError, ValueError, RuntimeError):
        return None


def _is_dataset(file: h5py.File, name: str) -> bool:
    return _kind(file, name) == h5py.h5o.TYPE_DATASET


def _open(file: h5py.File, name: str) -> h5py.Dataset:
    """Dataset ``name``, opened to read its external files from its own
    folder; every dataset here is opened so."""
    return h5py.Dataset(h5py.h5d.open(file.id, name.encode(), _access()))


def _dataset(path: Path, file: h5py.File, name: str) -> h5py.Dataset:
    """Dataset ``name`` once every value of it was written and every file
    it reads from is there."""
    opened = _open(file, name)
    _check_written(path, opened)
    return opened


def _own_file(dataset: h5py.Dataset) -> Path:
    return Path(dataset.file.filename)


def _check_written(path: Path, dataset: h5py.Dataset) -> None:
    where = f"{path}: dataset {dataset.name}"
    if dataset.is_virtual:
        for source in dataset.virtual_sources():
            if source.file_name != "." and not beside(_own_file(dataset), source.file_name,
                                                      "virtual source").is_file():
                raise ValueError(f"{where} takes frames from {source.file_name}, which is missing "
                                 f"(HDF5 would read its fill value)")
        return
    if dataset.external:
        _check_external(where, dataset)
        return
    layout = dataset.id.get_create_plist().get_layout()
    if layout == h5py.h5d.CHUNKED:
        grid = [range(math.ceil(n / c)) for n, c in zip(dataset.shape, dataset.chunks)]
        largest = _largest_deflated_chunk(dataset)
        if dataset.id.get_num_chunks() == math.prod(map(len, grid)) and largest is None:
            return
        for coords in itertools.product(*grid):
            offset = tuple(i * c for i, c in zip(coords, dataset.chunks))
            stored = dataset.id.get_chunk_info_by_coord(offset)
            if stored.byte_offset is None:
                raise ValueError(f"{where}, frame {offset[0]}: never written (a chunk is missing: an "
                                 f"acquisition stopped early?)")
            if largest is not None and stored.size > largest:
                raise ValueError(f"{where}, frame {offset[0]}: a chunk of {stored.size} bytes, more than a "
                                 f"chunk's data compress to ({largest}): damaged, or made to inflate without end")
    elif layout == h5py.h5d.CONTIGUOUS and dataset.size and dataset.id.get_storage_size() == 0:
        raise ValueError(f"{where}: never written (no data stored)")


def _largest_deflated_chunk(dataset: h5py.Dataset) -> int | None:
    """The most bytes a chunk of ``dataset`` can take when its filters are
    deflate (gzip) with at most a shuffle and a checksum: zlib's bound on
    a chunk's data compressed, plus the checksum (see
    :func:`.counts.deflated_bound`).  None for other filters."""
    plist = dataset.id.get_create_plist()
    codes = {plist.get_filter(i)[0] for i in range(plist.get_nfilters())}
    if h5py.h5z.FILTER_DEFLATE not in codes or not codes <= {h5py.h5z.FILTER_DEFLATE, h5py.h5z.FILTER_SHUFFLE,
                                                             h5py.h5z.FILTER_FLETCHER32}:
        return None
    return deflated_bound(math.prod(dataset.chunks) * dataset.dtype.itemsize) + 4


def _check_external(where: str, dataset: h5py.Dataset) -> None:
    """The raw files of external storage hold every byte the dataset takes
    from them (HDF5 reads zeros past their ends)."""
    needed = dataset.size * dataset.dtype.itemsize
    for name, offset, size in dataset.external:
        if needed <= 0:
            break
        taken = min(size, needed)
        raw = beside(_own_file(dataset), name, "external storage")
        held = raw.stat().st_size - offset if raw.is_file() else None
        if held is None or held < taken:
            state = "is missing" if held is None else f"holds {max(held, 0)} bytes from byte {offset}"
            raise ValueError(f"{where} keeps {taken} bytes in {raw}, which {state}")
        needed -= taken


def _datasets(file: h5py.File) -> list[str]:
    """The names of every dataset of the file, each once."""
    found: list[str] = []
    file.visit(lambda name: found.append("/" + name) if _is_dataset(file, name) else None)
    return found


def _image_datasets(file: h5py.File, dimensions: tuple[int, ...]) -> list[str]:
    return [name for name in _datasets(file) if _open(file, name).ndim in dimensions]


def _only_dataset(file: h5py.File, path: Path, dimensions: tuple[int, ...], question: str) -> str:
    candidates = _image_datasets(file, dimensions)
    if len(candidates) == 1:
        return candidates[0]
    listed = ", ".join(candidates) if candidates else "none"
    raise ArgumentError(f"{path}: {question}; {' or '.join(f'{d}-D' for d in dimensions)} datasets here: {listed}",
                        "dataset")


def _named_dataset(file: h5py.File, path: Path, name: str) -> str:
    if not _is_dataset(file, name):
        problem = "is a group" if _kind(file, name) == h5py.h5o.TYPE_GROUP else "does not exist"
        listed = ", ".join(_image_datasets(file, (3,))) or "none"
        raise ValueError(f"{path}: dataset {name} {problem} (3-D datasets here: {listed})")
    return "/" + name.lstrip("/")


def _known_dataset(file: h5py.File, path: Path) -> str | None:
    """The images of a NeXus entry or of Data Exchange, where the file is
    one; more than one NeXus entry is refused."""
    entries = []
    for entry in file:
        found = [f"/{entry}/{name}" for name in ENTRY_DATA if _is_dataset(file, f"/{entry}/{name}")]
        entries += found[:1]
    if len(entries) > 1:
        raise ArgumentError(f"{path}: holds {len(entries)} NeXus entries of images, {', '.join(entries)}: "
                            "name one ({dataset})", "dataset")
    if entries:
        return entries[0]
    return "/exchange/data" if _is_dataset(file, "/exchange/data") else None


def _stack(path: Path, dataset: h5py.Dataset) -> ArrayStack:
    """A 3-D dataset as it is, a 2-D one (a single flat, say) read whole."""
    if dataset.ndim not in (2, 3):
        raise ValueError(f"{path}: dataset {dataset.name} of shape {dataset.shape} is not images "
                         f"[frame][row][column]")
    where = f"{path}:{dataset.name.replace('{', '{{').replace('}', '}}')}, frame {{}}"
    if dataset.ndim == 2:
        return ArrayStack(path, read_part(dataset, (), where.format(0))[np.newaxis], where)
    return ArrayStack(path, dataset, where)


class _Scan:
    """The datasets of one scan in an open file, found by name: the images
    ``name``, and what lies beside them."""

    def __init__(self, path: Path, file: h5py.File, name: str):
        self.path, self.file, self.name = path, file, name
        self.data = _dataset(path, file, name)
        self.group = name.rsplit("/", 1)[0] or "/"

    def beside(self, name: str) -> h5py.Dataset | None:
        full = f"{self.group.rstrip('/')}/{name}"
        return _dataset(self.path, self.file, full) if _is_dataset(self.file, full) else None

    def image_key(self) -> np.ndarray | None:
        for name in IMAGE_KEYS:
            key = self.beside(name)
            if key is not None and key.shape == self.data.shape[:1]:
                return np.asarray(key[()])
        return None

    def angles(self, key: np.ndarray | None) -> np.ndarray | None:
        """The rotation angle of every projection [degrees] the file
        records: NeXus one a frame, Data Exchange one a projection."""
        entry = self.name.split("/")[1] if self.name.count("/") > 1 else ""
        names = [f"/{entry}/{name}" for name in ENTRY_ANGLES if entry]
        found = [name for name in names if _is_dataset(self.file, name)]
        angles = _dataset(self.path, self.file, found[0]) if found else self.beside("theta")
        if angles is None:
            return None
        values = np.asarray(angles[()], dtype=np.float64).ravel()
        frames = self.data.shape[0]
        if len(values) != frames:
            raise ValueError(f"{self.path}: {angles.name} holds {len(values)} rotation angles for {frames} "
                             f"frames of {self.name}")
        units = angles.attrs.get("units", "degree")
        if (units.decode() if isinstance(units, bytes) else str(units)).strip().lower() in RADIANS:
            values = np.degrees(values)
        values = values if key is None else values[key == PROJECTION]
        if not np.isfinite(values).all():
            view = int(np.flatnonzero(~np.isfinite(values))[0])
            raise ValueError(f"{self.path}: {angles.name} gives projection {view} the angle {values[view]}")
        return values

    def sorted(self) -> ScanImages | None:
        """The frames sorted by an image key, or by Data Exchange's flats
        and darks beside them; None without either."""
        key = self.image_key()
        if key is not None:
            stack = _stack(self.path, self.data)

            def frames(kind: int) -> Images | None:
                chosen = np.flatnonzero(key == kind)
                return Images(stack, chosen) if len(chosen) else None
            return ScanImages(Images(stack, np.flatnonzero(key == PROJECTION)), frames(FLAT), frames(DARK),
                              self.angles(key))
        flats, darks = self.beside("data_white"), self.beside("data_dark")
        if flats is None and darks is None:
            return None
        return ScanImages(Images.every(_stack(self.path, self.data)),
                          Images.every(_stack(self.path, flats)) if flats is not None else None,
                          Images.every(_stack(self.path, darks)) if darks is not None else None,
                          self.angles(None))


def read_images(path: str | Path, dataset: str | None = None) -> ScanImages:
    """The projections of an HDF5 scan, and its flats and darks where it
    carries them."""
    path = Path(path)
    file = _opened(path)
    if dataset is not None:
        name = _named_dataset(file, path, dataset)
    else:
        name = _known_dataset(file, path) or _only_dataset(
            file, path, (3,), "which dataset holds the projections? name it ({dataset})")
    scan = _Scan(path, file, name)
    if scan.data.ndim != 3:
        raise ValueError(f"{path}: dataset {name} of shape {scan.data.shape} is not a stack of projections "
                         f"[view][row][column]")
    return scan.sorted() or ScanImages(Images.every(_stack(path, scan.data)), angles=scan.angles(None))


def read_reference(path: str | Path, role: str) -> Images:
    """The flats (``role`` "flat") or darks ("dark") of a file: those its
    image key or Data Exchange names mark, else every image of its only
    2-D or 3-D dataset."""
    path = Path(path)
    file = _opened(path)
    name = _known_dataset(file, path)
    scan = _Scan(path, file, name) if name is not None else None
    images = scan.sorted() if scan is not None and scan.data.ndim == 3 else None
    if images is None:
        only = _only_dataset(file, path, (2, 3), "a file of flats or darks holds one dataset of images")
        return Images.every(_stack(path, _dataset(path, file, only)))
    chosen = images.flats if ROLES[role] == FLAT else images.darks
    if chosen is None:
        raise ValueError(f"{path}: holds no {role} images (the frames of {name} are sorted by kind, and "
                         f"none is a {role})")
    return chosen


def files(path: str | Path, **_: object) -> list[Path]:
    """The file and every file it reads from: external raw storage,
    external link targets and virtual dataset sources (and theirs)."""
    found, raw = [Path(path)], []
    for owner in found:  # grows as HDF5 files are found
        if not owner.is_file():
            continue
        with _opened(owner) as file:
            others, raw_files = _linked(owner, file)
        found += [other for other in others if not any(same_file(other, known) for known in found)]
        raw += raw_files
    return found + [name for k, name in enumerate(raw) if not any(same_file(name, known) for known in raw[:k])]


def _linked(owner: Path, file: h5py.File) -> tuple[list[Path], list[Path]]:
    """The HDF5 files ``file`` (at ``owner``) links to or takes virtual
    data from, and the raw files of its external storage."""
    linked: list[Path] = []
    raw: list[Path] = []
    groups = ["/"]
    file.visit(lambda name: groups.append(name) if _kind(file, name) == h5py.h5o.TYPE_GROUP else None)
    for group in groups:
        for link_name in file[group]:
            link = file[group].get(link_name, getlink=True)
            if isinstance(link, h5py.ExternalLink):
                linked.append(beside(owner, link.filename, f"external link {group.rstrip('/')}/{link_name} to"))
    for name in _datasets(file):
        dataset = _open(file, name)
        if dataset.is_virtual:
            linked.extend(beside(owner, source.file_name, "virtual source") for source in dataset.virtual_sources()
                          if source.file_name != ".")
        raw.extend(beside(owner, raw_name, "external storage") for raw_name, _, _ in dataset.external or ())
    return linked, raw
