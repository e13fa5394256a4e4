"""HDF5 scans, read with h5py: NeXus tomography files (NXtomo), Data
Exchange files, or any dataset of images ``[frame][row][column]``.

Where the projections are, unless a dataset is named:

- the first top-level group (a NeXus entry) with ``instrument/detector/data``
  or ``data/data``;
- ``/exchange/data`` (Data Exchange);
- the file's only 3-D dataset.

Beside the projections, in the same group, an ``image_key_control`` or
``image_key`` of one value a frame sorts the frames, as NeXus defines it:
0 projection, 1 flat, 2 dark; other values (alignment, invalid) are left
out.  Without one, Data Exchange's ``data_white`` and ``data_dark`` beside
the data are the flats and darks.  A flat or dark file given on its own is
read whole: its only 2-D or 3-D dataset.

Datasets slice lazily, so a band of detector rows reads only those rows
(whole chunks of them, where the dataset is chunked).
"""
from __future__ import annotations

import errno
import os
from pathlib import Path

import h5py
import numpy as np

from .counts import ArrayStack, Images, ScanImages

SUFFIXES = (".h5", ".hdf5", ".nxs")
ENTRY_DATA = ("instrument/detector/data", "data/data")
IMAGE_KEYS = ("image_key_control", "image_key")
PROJECTION, FLAT, DARK = 0, 1, 2


def _opened(path: Path) -> h5py.File:
    if not path.exists():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    try:
        return h5py.File(path, "r")
    except OSError as error:
        raise ValueError(f"{path}: not a readable HDF5 file ({error})") from None


def _image_datasets(file: h5py.File, dimensions: tuple[int, ...]) -> list[str]:
    found: list[str] = []

    def visit(name: str, item: object) -> None:
        if isinstance(item, h5py.Dataset) and item.ndim in dimensions:
            found.append("/" + name)

    file.visititems(visit)
    return found


def _only_dataset(file: h5py.File, path: Path, dimensions: tuple[int, ...], question: str) -> h5py.Dataset:
    candidates = _image_datasets(file, dimensions)
    if len(candidates) == 1:
        return file[candidates[0]]
    listed = ", ".join(candidates) if candidates else "none"
    raise ValueError(f"{path}: {question}; {' or '.join(f'{d}-D' for d in dimensions)} datasets here: {listed}")


def _named_dataset(file: h5py.File, path: Path, name: str) -> h5py.Dataset:
    item = file.get(name)
    if not isinstance(item, h5py.Dataset):
        problem = "is a group" if item is not None else "does not exist"
        listed = ", ".join(_image_datasets(file, (3,))) or "none"
        raise ValueError(f"{path}: dataset {name} {problem} (3-D datasets here: {listed})")
    return item


def _projection_dataset(file: h5py.File, path: Path) -> h5py.Dataset:
    for entry in file.values():
        if isinstance(entry, h5py.Group):
            for name in ENTRY_DATA:
                if isinstance(entry.get(name), h5py.Dataset):
                    return entry[name]
    if isinstance(file.get("exchange/data"), h5py.Dataset):
        return file["exchange/data"]
    return _only_dataset(file, path, (3,), "which dataset holds the projections? name it (--dataset)")


def _stack(path: Path, dataset: h5py.Dataset) -> ArrayStack:
    """A 3-D dataset as it is, a 2-D one (a single flat, say) read whole."""
    if dataset.ndim not in (2, 3):
        raise ValueError(f"{path}: dataset {dataset.name} of shape {dataset.shape} is not images "
                         f"[frame][row][column]")
    data = dataset if dataset.ndim == 3 else dataset[()][np.newaxis]
    return ArrayStack(path, data, f"{path}:{dataset.name.replace('{', '{{').replace('}', '}}')}, frame {{}}")


def _image_key(dataset: h5py.Dataset) -> np.ndarray | None:
    for name in IMAGE_KEYS:
        key = dataset.parent.get(name)
        if isinstance(key, h5py.Dataset) and key.shape == dataset.shape[:1]:
            return np.asarray(key[()])
    return None


def read_images(path: str | Path, dataset: str | None = None) -> ScanImages:
    """The projections of an HDF5 scan, and its flats and darks where it
    carries them."""
    path = Path(path)
    file = _opened(path)
    data = _projection_dataset(file, path) if dataset is None else _named_dataset(file, path, dataset)
    if data.ndim != 3:
        raise ValueError(f"{path}: dataset {data.name} of shape {data.shape} is not a stack of projections "
                         f"[view][row][column]")
    stack = _stack(path, data)
    key = _image_key(data)
    if key is not None:
        def frames(kind: int) -> Images | None:
            chosen = np.flatnonzero(key == kind)
            return Images(stack, chosen) if len(chosen) else None
        return ScanImages(Images(stack, np.flatnonzero(key == PROJECTION)), frames(FLAT), frames(DARK))
    flats, darks = (data.parent.get(name) for name in ("data_white", "data_dark"))
    return ScanImages(Images.every(stack),
                      Images.every(_stack(path, flats)) if isinstance(flats, h5py.Dataset) else None,
                      Images.every(_stack(path, darks)) if isinstance(darks, h5py.Dataset) else None)


def read_reference(path: str | Path) -> Images:
    """Every image of a file of flats or darks: its only 2-D or 3-D
    dataset."""
    path = Path(path)
    file = _opened(path)
    return Images.every(_stack(path, _only_dataset(file, path, (2, 3), "a file of flats or darks holds one "
                                                                       "dataset of images")))


def _external_raw_files(dataset: h5py.Dataset) -> list[Path]:
    """The raw files a dataset with external storage keeps its data in,
    found as HDF5 finds them: a relative name below the prefix that
    ``HDF5_EXTFILE_PREFIX`` or the dataset's access list sets (``${ORIGIN}``
    is the file's folder), else below the working folder."""
    prefix = os.environ.get("HDF5_EXTFILE_PREFIX") or dataset.id.get_access_plist().get_efile_prefix().decode()
    prefix = prefix.replace("${ORIGIN}", os.path.dirname(os.path.abspath(dataset.file.filename)))
    return [Path(prefix or ".", os.fsdecode(name)) for name, _, _ in dataset.external or ()]


def _references(file: h5py.File) -> tuple[list[Path], list[str]]:
    """The raw files of ``file``'s datasets with external storage, and the
    files its external links lead to, as HDF5 opens them."""
    raw: list[Path] = []
    linked: list[str] = []
    groups: list[h5py.Group] = [file]

    def visit(_: str, item: object) -> None:
        if isinstance(item, h5py.Dataset):
            raw.extend(_external_raw_files(item))
        elif isinstance(item, h5py.Group):
            groups.append(item)

    file.visititems(visit)  # follows hard links, each object once; never external links
    for group in groups:
        for name in group:
            if isinstance(group.get(name, getlink=True), h5py.ExternalLink):
                try:
                    linked.append(group[name].file.filename)
                except (KeyError, OSError):
                    pass  # a link to nothing: reading it fails, naming it
    return raw, linked


def files(path: str | Path, **_: object) -> list[Path]:
    """Every file a read of ``path`` may open: the file, the raw files of
    datasets with external storage, and the files external links lead to
    (and theirs in turn)."""
    found = [Path(path)]
    pending = [Path(path)]
    seen = {os.path.realpath(path)}
    while pending:
        try:
            file = h5py.File(pending.pop(), "r")
        except OSError:
            continue  # not HDF5 (yet): reading it fails, naming it
        with file:
            raw, linked = _references(file)
        found.extend(raw)
        for target in map(Path, linked):
            if os.path.realpath(target) not in seen:
                seen.add(os.path.realpath(target))
                found.append(target)
                pending.append(target)
    return found
