"""TIFF scans, read with tifffile: one multi-page file (a page a view), or
one file per view, given as a folder (its ``.tif`` and ``.tiff`` files) or
as a pattern such as ``scan/proj_*.tif``, in the order of the numbers in
their names (see :func:`in_number_order`).

An uncompressed file is memory-mapped, so a band of detector rows reads only
those rows; a compressed one is decoded page by page.
"""
from __future__ import annotations

import glob
import re
from decimal import Decimal
from pathlib import Path
from typing import Sequence

import numpy as np
import tifffile

from .counts import ArrayStack, Images, ImageStack, ScanImages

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
        stem = name.name[:-len(name.suffix)] if name.suffix else name.name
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


def _images(tif: tifffile.TiffFile, path: Path) -> tuple[tifffile.TiffPageSeries, tuple[int, int, int]]:
    """The file's one series of grey images and its shape as a stack."""
    if len(tif.series) != 1:
        raise ValueError(f"{path}: holds {len(tif.series)} series of images of different sizes or types; "
                         f"a scan is one stack of same-sized images")
    series = tif.series[0]
    if "S" in series.axes:
        raise ValueError(f"{path}: images have {series.keyframe.samplesperpixel} samples per pixel (colour); "
                         f"counts are one value per pixel")
    if len(series.shape) not in (2, 3):
        raise ValueError(f"{path}: images of shape {series.shape} (axes {series.axes}) are not a stack of "
                         f"2-D images")
    return series, (1,) * (3 - len(series.shape)) + tuple(series.shape)


def _opened(path: Path) -> tifffile.TiffFile:
    try:
        return tifffile.TiffFile(path)
    except tifffile.TiffFileError as error:
        raise ValueError(f"{path}: not a readable TIFF file ({error})") from None


class PageStack(ImageStack):
    """A compressed multi-page file, decoded a page a view."""

    def __init__(self, path: Path, tif: tifffile.TiffFile, shape: tuple[int, int, int], dtype: np.dtype):
        super().__init__()
        self.path, self.tif, self.shape, self.dtype = path, tif, shape, np.dtype(dtype)

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        images = self.tif.asarray(key=[int(i) for i in indices], series=0).reshape((len(indices),) + self.shape[1:])
        self.bytes_read += images.nbytes
        return images[:, rows, :]

    def locate(self, index: int) -> str:
        return f"{self.path}, page {index}"


class FileSequence(ImageStack):
    """One file a view; every file holds one image of the first's size and
    type."""

    def __init__(self, path: Path, names: list[Path]):
        super().__init__()
        self.path, self.names = path, names
        with _opened(names[0]) as tif:
            series, shape = _images(tif, names[0])
        self._check_single(names[0], shape)
        self.shape, self.dtype = (len(names),) + shape[1:], np.dtype(series.dtype)

    @staticmethod
    def _check_single(name: Path, shape: tuple[int, int, int]) -> None:
        if shape[0] != 1:
            raise ValueError(f"{name}: holds {shape[0]} images; in a folder or pattern every file is one view")

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        out = np.empty((len(indices), len(range(*rows.indices(self.shape[1]))), self.shape[2]), dtype=self.dtype)
        for k, index in enumerate(indices):
            name = self.names[index]
            with _opened(name) as tif:
                series, shape = _images(tif, name)
                self._check_single(name, shape)
                if shape[1:] != self.shape[1:] or series.dtype != self.dtype:
                    raise ValueError(f"{name}: a {shape[1]} x {shape[2]} image of {series.dtype}, but "
                                     f"{self.names[0].name} is {self.shape[1]} x {self.shape[2]} of {self.dtype}")
                out[k] = series.asarray().reshape(self.shape[1:])[rows, :]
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
    series, shape = _images(tif, path)
    if series.dataoffset is not None:  # uncompressed and contiguous: map it
        tif.close()
        data = tifffile.memmap(path, mode="r").reshape(shape)
        return ScanImages(Images.every(ArrayStack(path, data, f"{path}, page {{}}")))
    if len(series.pages) != shape[0]:
        raise ValueError(f"{path}: {shape[0]} images in {len(series.pages)} compressed pages cannot be read "
                         f"a view at a time; store one image a page")
    return ScanImages(Images.every(PageStack(path, tif, shape, series.dtype)))
