"""TIFF scans, read with tifffile: one multi-page file (a page a view), or
one file per view, given as a folder (its ``.tif`` and ``.tiff`` files) or
as a pattern such as ``scan/proj_*.tif``, in the order of the numbers in
their names (see :func:`in_number_order`).

An uncompressed file is memory-mapped, so a band of detector rows reads only
those rows; a compressed one is decoded page by page.
"""
from __future__ import annotations

import contextlib
import glob
import logging
import math
import re
import struct
import zlib
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np
import tifffile

from .counts import ArrayStack, Images, ImageStack, ScanImages, deflated_bound

SUFFIXES = (".tif", ".tiff")
# A number in a file name: digits with an optional decimal part, and a sign
# where it cannot be a separator (at the start, or after a character that
# is not a letter or digit: ``proj_-180``, but not ``img-001``).
_NUMBER = re.compile(r"(?:(?<![0-9A-Za-z])[-+])?[0-9]+(?:\.[0-9]+)?")


def _is_pattern(path: Path) -> bool:
    return not path.exists() and any(c in str(path) for c in "*?[")


def files(path: str | Path, **_: object) -> list[Path]:
    """The TIFF files ``path`` names: itself, those in a folder, or those
    matching a pattern."""
    path = Path(path)
    if path.is_dir():
        names = [str(p) for p in path.iterdir() if p.suffix.lower() in SUFFIXES and not p.name.startswith(".")]
    elif _is_pattern(path):
        names = glob.glob(str(path))
    else:
        return [path]
    return in_number_order(path, [Path(name) for name in names])


def in_number_order(where: Path, names: list[Path]) -> list[Path]:
    """``names`` (the files of folder or pattern ``where``) ordered by the
    numbers in them, sign and decimals included (``proj_-180`` ...
    ``proj_-1``, ``proj_0``, ``proj_0.5`` ... ``proj_179``).  Names must
    differ in their numbers alone, and no two in all of them: either would
    leave the order of the views to guesswork."""
    keyed: dict[tuple[Decimal, ...], Path] = {}
    first_template = None
    for name in names:
        stem = name.name[:-len(name.suffix)] if name.suffix.lower() in SUFFIXES else name.name
        template = _NUMBER.sub("#", stem)
        if first_template is None:
            first_template, first = template, name
        elif template != first_template:
            raise ValueError(f"{where}: {first.name} and {name.name} differ in more than a number, so the "
                             f"views cannot be ordered by the numbers in their names")
        key = tuple(Decimal(number) for number in _NUMBER.findall(stem))
        if key in keyed:
            raise ValueError(f"{where}: {keyed[key].name} and {name.name} carry the same number, so the "
                             f"order of the views is unknown")
        keyed[key] = name
    return [keyed[key] for key in sorted(keyed)]


# What tifffile raises, or only logs, reading a damaged file: a compressed
# page cut short, a page chain that loops or points past the end.
_DAMAGE = (tifffile.TiffFileError, zlib.error, ValueError, EOFError, struct.error, IndexError)
_DAMAGE_LOGGED = re.compile(r"invalid (page offset|offset to|next page)|corrupted|StripOffsets count|"
                            r"missing data offset|no pages|does not match page shape")
_LOGGERS = ("tifffile", "tifffile.tifffile")


class _Damage(logging.Filter):
    """Keeps tifffile's warnings off standard error, where they would add
    lines to the command's one: those about the structure of a file for
    :func:`_reading` to refuse it; the others go with a read that fails
    anyway, or that gives every image."""

    def __init__(self) -> None:
        super().__init__()
        self.found: list[str] = []

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno < logging.WARNING:
            return True
        if _DAMAGE_LOGGED.search(record.getMessage()):
            self.found.append(record.getMessage())
        return False


@contextlib.contextmanager
def _reading(path: Path) -> Iterator[None]:
    """Any damage tifffile meets in ``path`` in the block, as one
    ``ValueError`` naming the file."""
    damage = _Damage()
    for name in _LOGGERS:
        logging.getLogger(name).addFilter(damage)
    try:
        yield
    except _DAMAGE as error:
        raise ValueError(f"{path}: not a readable TIFF file ({error})") from None
    finally:
        for name in _LOGGERS:
            logging.getLogger(name).removeFilter(damage)
    if damage.found:
        raise ValueError(f"{path}: damaged TIFF file ({damage.found[0]})")


@dataclass(frozen=True)
class _Stack:
    """A file's images as one stack: its shape and type, its pages (one
    image each, or None when a page holds several) and where its data start
    when they lie in one uncompressed block (else None)."""
    shape: tuple[int, int, int]
    dtype: np.dtype
    pages: list | None
    dataoffset: int | None


def _images(tif: tifffile.TiffFile, path: Path) -> _Stack:
    """The file's grey images as one stack: its one series, or its series
    of one image each, all of one size and type (a file written a page at
    a time)."""
    with _reading(path):
        every = tif.series
        pages = [list(series.pages) for series in every]
    if not every:
        raise ValueError(f"{path}: holds no images")
    for series in every:
        if "S" in series.axes:
            raise ValueError(f"{path}: images have {series.keyframe.samplesperpixel} samples per pixel "
                             f"(colour); counts are one value per pixel")
        if len(series.shape) not in (2, 3):
            raise ValueError(f"{path}: images of shape {series.shape} (axes {series.axes}) are not a stack "
                             f"of 2-D images")
    first = every[0]
    if len(every) > 1:
        if any(len(s.shape) != 2 or s.shape != first.shape or s.dtype != first.dtype for s in every):
            raise ValueError(f"{path}: holds {len(every)} series of images of different sizes or types; "
                             f"a scan is one stack of same-sized images")
        return _Stack((len(every),) + tuple(first.shape), np.dtype(first.dtype), [p[0] for p in pages], None)
    shape = (1,) * (3 - len(first.shape)) + tuple(first.shape)
    return _Stack(shape, np.dtype(first.dtype), pages[0] if len(pages[0]) == shape[0] else None, first.dataoffset)


def _opened(path: Path) -> tifffile.TiffFile:
    with _reading(path):
        return tifffile.TiffFile(path)


def _decoded(path: Path, pages: list, indices: Sequence[int]) -> np.ndarray:
    for i in indices:
        _check_deflated_size(path, pages[int(i)], int(i))
    with _reading(path):
        return np.stack([pages[int(i)].asarray() for i in indices])


# TIFF's codes for deflate (zlib) compression: Adobe's, and the older one.
_DEFLATE = (8, 32946)


def _check_deflated_size(path: Path, page: Any, index: int) -> None:
    """A deflated page whose strips or tiles take more bytes than zlib's
    bound on their data compressed (:func:`.counts.deflated_bound`) is
    refused before it is inflated."""
    if int(page.keyframe.compression) not in _DEFLATE:
        return
    piece = math.prod(page.keyframe.chunks) * page.keyframe.dtype.itemsize
    largest = len(page.databytecounts) * deflated_bound(piece)
    stored = sum(page.databytecounts)
    if stored > largest:
        raise ValueError(f"{path}: page {index} stores {stored} bytes, more than its image compresses to "
                         f"({largest}): damaged, or made to inflate without end")


class PageStack(ImageStack):
    """A multi-page file not stored in one block (compressed, or written a
    page at a time), decoded a page a view."""

    decodes_whole_images = True

    def __init__(self, path: Path, tif: tifffile.TiffFile, images: _Stack):
        super().__init__()
        # Pages are read on several threads at once: each seeks and reads
        # the file under the lock, and decodes outside it.
        tif.filehandle.set_lock(True)
        self.path, self.tif, self.pages = path, tif, images.pages
        self.shape, self.dtype = images.shape, images.dtype

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        images = _decoded(self.path, self.pages, indices).reshape((len(indices),) + self.shape[1:])
        self.bytes_read += images.nbytes
        return images[:, rows, :]

    def locate(self, index: int) -> str:
        return f"{self.path}, page {index}"


class FileSequence(ImageStack):
    """One file a view; every file holds one image of the first's size and
    type."""

    decodes_whole_images = True

    def __init__(self, path: Path, names: list[Path]):
        super().__init__()
        self.path, self.names = path, names
        with _opened(names[0]) as tif:
            images = _images(tif, names[0])
        self._check_single(names[0], images.shape)
        self.shape, self.dtype = (len(names),) + images.shape[1:], images.dtype

    @staticmethod
    def _check_single(name: Path, shape: tuple[int, int, int]) -> None:
        if shape[0] != 1:
            raise ValueError(f"{name}: holds {shape[0]} images; in a folder or pattern every file is one view")

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        out = np.empty((len(indices), len(range(*rows.indices(self.shape[1]))), self.shape[2]), dtype=self.dtype)
        for k, index in enumerate(indices):
            name = self.names[index]
            with _opened(name) as tif:
                images = _images(tif, name)
                shape = images.shape
                self._check_single(name, shape)
                if shape[1:] != self.shape[1:] or images.dtype != self.dtype:
                    raise ValueError(f"{name}: a {shape[1]} x {shape[2]} image of {images.dtype}, but "
                                     f"{self.names[0].name} is {self.shape[1]} x {self.shape[2]} of {self.dtype}")
                out[k] = _decoded(name, images.pages, [0]).reshape(self.shape[1:])[rows, :]
            self.bytes_read += self.image_bytes
        return out

    def locate(self, index: int) -> str:
        return str(self.names[index])


def read_reference(path: str | Path, role: str) -> Images:
    """Every image of a file, folder or pattern of flats or darks (TIFF
    files do not say which ``role`` their images play)."""
    return read_images(path).projections


def read_images(path: str | Path, dataset: str | None = None) -> ScanImages:
    """The images of a TIFF scan (a file, folder or pattern); TIFF files
    carry no flat or dark images of their own."""
    path = Path(path)
    if dataset is not None:
        raise ValueError(f"{path}: TIFF files have no datasets; a dataset is chosen in HDF5 files only")
    if path.is_dir() or _is_pattern(path):
        names = files(path)
        if not names:
            raise ValueError(f"{path}: no TIFF files ({', '.join(SUFFIXES)}) there")
        return ScanImages(Images.every(FileSequence(path, names)))
    tif = _opened(path)
    images = _images(tif, path)
    if images.dataoffset is not None:  # uncompressed and contiguous: map it
        tif.close()
        end = images.dataoffset + math.prod(images.shape) * images.dtype.itemsize
        if path.stat().st_size < end:
            raise ValueError(f"{path}: {path.stat().st_size} bytes, but its images end at byte {end}: the file "
                             f"is cut short")
        with _reading(path):
            data = tifffile.memmap(path, mode="r").reshape(images.shape)
        return ScanImages(Images.every(ArrayStack(path, data, f"{path}, page {{}}")))
    if images.pages is None:
        raise ValueError(f"{path}: {images.shape[0]} images in compressed pages of several images each cannot "
                         f"be read a view at a time; store one image a page")
    return ScanImages(Images.every(PageStack(path, tif, images)))
