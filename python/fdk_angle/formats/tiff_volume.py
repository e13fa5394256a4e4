"""Volumes as ImageJ TIFF, the images Fiji and industrial CT tools
exchange: one multi-page file (``volume.tif``, a page a z-slice), or one
file a z-slice, named by a pattern whose run of ``#`` is the slice number
(``out_####.tif``: ``out_0000.tif``, ``out_0001.tif``...) or put in a folder
(``slices``: ``slices/slice_0000.tif``...).  A page is an image ``[y][x]``,
x across, y down, the first slice z's lowest.  A folder is read as every
TIFF file in it, in natural order of their names (``img9`` before
``img10``), as Fiji saves an image sequence.

Where its voxels stand is where Fiji and tifffile read it: XResolution and
YResolution are the voxels per unit along x and y, and ImageJ's description
holds the z spacing (``spacing``), the unit and the position of the first
voxel (``xorigin``, ``yorigin``, ``zorigin``, counted in voxels back from
it, as ImageJ counts its origin).  Whole-number storage adds ImageJ's
straight-line calibration, ``value = c0 + c1 * stored`` (``cf=0``).
"""
from __future__ import annotations

import errno
import os
import re
import warnings
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Any, Callable

import numpy as np

from ..optional import require
from .atomic import replacing, replacing_all
from .encoding import FLOAT32, Encoding, stored_planes
from .grid import DEFAULT_UNIT, Grid

SUFFIXES = (".tif", ".tiff")
# The name of the z-slices written into a folder, the number zero-padded
# to at least this many digits.
FOLDER_SLICE = "slice_{}.tif"
FOLDER_DIGITS = 4
# ImageJ's code for a straight-line calibration.
STRAIGHT_LINE = 0
# How ImageJ may spell the units the package names otherwise.
IMAGEJ_UNITS = {"micron": "um", "\u00b5m": "um", "\\u00B5m": "um", "meter": "m", "metre": "m"}


def _tifffile(path: Path) -> Any:
    return require("tifffile", f"{path}: TIFF")


def _number_run(path: Path) -> re.Match | None:
    """The run of ``#`` in the file name of a pattern; ``ValueError`` for
    more than one."""
    runs = list(re.finditer(r"#+", path.name))
    if len(runs) > 1:
        raise ValueError(f"{path}: a slice pattern has one run of # (the slice number)")
    return runs[0] if runs else None


def is_folder(path: Path) -> bool:
    """A folder of slices: a path without a suffix."""
    return not Path(path).suffix


def _slice_names(path: Path, count: int) -> list[Path]:
    """The files of slices 0 to ``count - 1`` of a pattern or a folder."""
    if is_folder(path):
        digits = max(FOLDER_DIGITS, len(str(count - 1)))
        return [path / FOLDER_SLICE.format(f"{z:0{digits}d}") for z in range(count)]
    run = _number_run(path)
    digits = run.end() - run.start()
    if count > 10 ** digits:
        raise ValueError(f"{path}: {count} slices need {len(str(count - 1))} # in the name, not {digits}")
    return [path.with_name(f"{path.name[:run.start()]}{z:0{digits}d}{path.name[run.end():]}") for z in range(count)]


def _existing_slices(path: Path) -> list[Path]:
    """The files already there that a pattern or a folder names, in slice
    order."""
    if is_folder(path):
        folder, wanted = path, re.compile(re.escape(FOLDER_SLICE).replace(r"\{\}", rf"(\d{{{FOLDER_DIGITS},}})"))
    else:
        run = _number_run(path)
        folder = path.parent
        wanted = re.compile(re.escape(path.name[:run.start()]) + rf"(\d{{{run.end() - run.start()}}})"
                            + re.escape(path.name[run.end():]))
    if not folder.is_dir():
        return []
    found = [(int(match.group(1)), folder / name) for name in (p.name for p in folder.iterdir())
             if (match := wanted.fullmatch(name))]
    return [name for _, name in sorted(found)]


def files(path: Path) -> list[Path]:
    """The files a write may create or replace, the path first: the file,
    or a pattern and the slices it already names (a folder is one path,
    whose files lie inside it)."""
    path = Path(path)
    if is_folder(path) or not _number_run(path):
        return [path]
    return [path, *_existing_slices(path)]


def read_files(path: Path) -> list[Path]:
    """The files a read reads: the file, the slices a pattern names, or
    every TIFF file in a folder (however named: an image sequence Fiji
    saved, say) in natural order of their names."""
    path = Path(path)
    if not is_folder(path):
        return _existing_slices(path) if _number_run(path) else [path]
    if not path.is_dir():
        return []
    names = [str(p) for p in path.iterdir() if p.suffix.lower() in SUFFIXES and not p.name.startswith(".")]
    return [Path(name) for name in _tifffile(path).natural_sorted(names)]


def _voxels_per_unit(step: float) -> tuple[int, int]:
    """``1 / step`` as the TIFF rational (two 32-bit numbers) nearest it,
    so that a spacing such as 0.625 reads back exactly."""
    largest = 2**32 - 1
    fraction = Fraction(step).limit_denominator(max(1, min(largest, int(largest / max(step, 1.0)))))
    return fraction.denominator, fraction.numerator


def _tags(grid: Grid, encoding: Encoding) -> dict[str, Any]:
    """What tifffile writes for ``grid``: the resolution tags and ImageJ's
    description.  As ImageJ does, the resolution is per centimetre for a
    volume in cm (so that other TIFF readers scale x and y) and per no
    stated unit otherwise."""
    spacing, origin = grid.spacing, grid.origin
    metadata = {"axes": "ZYX", "spacing": spacing[2], "unit": grid.unit,
                "xorigin": -origin[0] / spacing[0], "yorigin": -origin[1] / spacing[1],
                "zorigin": -origin[2] / spacing[2]}
    if encoding.scaled:
        metadata.update(cf=STRAIGHT_LINE, c0=encoding.intercept, c1=encoding.slope, vunit=f"1/{grid.unit}")
    return {"imagej": True, "resolution": (_voxels_per_unit(spacing[0]), _voxels_per_unit(spacing[1])),
            "resolutionunit": "CENTIMETER" if grid.unit == "cm" else "NONE", "metadata": metadata}


def write(path: Path, volume: Any, grid: Grid, depth: int | None = None,
          encoding: Encoding = FLOAT32) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` (any array that slices, ``depth``
    z-planes at a time) as one multi-page file, or a file a slice for a
    pattern or a folder."""
    path = Path(path)
    tifffile = _tifffile(path)
    tags = _tags(grid, encoding)
    planes = stored_planes(volume, encoding, path, depth)
    nx, ny, nz = volume.shape
    if not (is_folder(path) or _number_run(path)):
        with replacing(path) as temporary, warnings.catch_warnings():
            # Beyond 4 GiB tifffile writes the stack as ImageJ does, one
            # page's directory and the pages contiguous, and warns that it
            # "truncates" the file: Fiji and tifffile read every page.
            warnings.filterwarnings("ignore", ".*truncating ImageJ file", UserWarning)
            tifffile.imwrite(temporary, planes, shape=(nz, ny, nx), dtype=encoding.numpy_dtype, **tags)
        return [path]
    names = _slice_names(path, nz)
    made = is_folder(path) and not path.exists()
    if made:
        path.mkdir()
    try:
        with replacing_all(names) as temporaries:
            for temporary, plane in zip(temporaries, planes):
                tifffile.imwrite(temporary, plane[np.newaxis], **tags)
    except BaseException:
        if made:
            path.rmdir()
        raise
    return names


def check_output(path: Path, shape: tuple[int, ...], encoding: Encoding = FLOAT32) -> None:
    """``ValueError`` when writing ``shape`` to ``path`` as slices would
    leave beside them files that a read takes as part of the volume:
    slices of a larger one, or other TIFF files in the folder."""
    path = Path(path)
    if not (is_folder(path) or _number_run(path)):
        return
    nz = shape[2]
    stray = sorted(set(read_files(path)) - set(_slice_names(path, nz)))
    if stray:
        more = f" and {len(stray) - 1} more" if len(stray) > 1 else ""
        raise ValueError(f"{path}: {stray[0]}{more} would stay beside the {nz} slices written, as if part of "
                         f"them: remove them or choose another name")


def _grid(tif: Any) -> tuple[Grid | None, dict]:
    """The grid an ImageJ TIFF records (None for a TIFF without ImageJ's
    description), and the description's fields."""
    metadata = tif.imagej_metadata or {}
    if not metadata:
        return None, metadata
    tags = tif.pages[0].tags
    across = [tags[name].value if name in tags else (1, 1) for name in ("XResolution", "YResolution")]
    spacing = (across[0][1] / across[0][0], across[1][1] / across[1][0], float(metadata.get("spacing", 1.0)))
    origin = tuple(-float(metadata.get(f"{axis}origin", 0.0)) * step for axis, step in zip("xyz", spacing))
    unit = str(metadata.get("unit", DEFAULT_UNIT))
    return Grid(spacing, origin, IMAGEJ_UNITS.get(unit, unit), "unit" in metadata), metadata


class TiffVolume:
    """A TIFF volume as ``vol[nx, ny, nz]`` of float32 calibrated values,
    read on use: a selection reads only the z-planes (pages) it covers, so
    that three slices of a large stack, or a block of planes at a time,
    never hold the whole volume in memory."""

    dtype = np.dtype(np.float32)
    ndim = 3

    def __init__(self, shape: tuple[int, int, int], page: Callable[[int], np.ndarray],
                 calibration: tuple[float, float] | None):
        self.shape = shape
        self._page = page  # z -> the stored image [y, x]
        self._calibration = calibration  # (c0, c1): value = c0 + c1 * stored

    def _values(self, z: int, rows: slice | int, columns: slice | int) -> np.ndarray:
        stored = self._page(z)[rows, columns]
        if self._calibration is None:
            return np.asarray(stored, dtype=np.float32)
        c0, c1 = self._calibration
        return (c0 + c1 * stored.astype(np.float64)).astype(np.float32)

    def __getitem__(self, key: Any) -> np.ndarray:
        x, y, z = _three_indices(key)
        planes = range(self.shape[2])[z]
        if isinstance(planes, int):
            return self._values(planes, y, x).T
        across = [len(range(n)[index]) for n, index in ((self.shape[1], y), (self.shape[0], x))
                  if isinstance(index, slice)]
        stack = np.empty((len(planes), *across), dtype=np.float32)
        for i, plane in enumerate(planes):
            stack[i] = self._values(plane, y, x)
        return stack.T  # [z][y][x] -> [x][y][z]

    def __array__(self, dtype: Any = None) -> np.ndarray:
        return np.asarray(self[...], dtype=dtype)


def _three_indices(key: Any) -> tuple[Any, Any, Any]:
    """A selection of a 3-D array (whole numbers, slices, one ``...``) as
    one index for each axis."""
    key = list(key) if isinstance(key, tuple) else [key]
    if Ellipsis in key:
        at = key.index(Ellipsis)
        key[at:at + 1] = [slice(None)] * (4 - len(key))
    if len(key) > 3 or not all(isinstance(k, (slice, int, np.integer)) for k in key):
        raise TypeError(f"a TIFF volume is selected by whole numbers and slices, not {key!r}")
    key += [slice(None)] * (3 - len(key))
    return tuple(int(k) if isinstance(k, np.integer) else k for k in key)


def _not_readable(name: Path, error: Exception) -> ValueError:
    return ValueError(f"{name}: not a readable TIFF file ({error})")


@dataclass(frozen=True)
class _Layout:
    """What a TIFF file's header says of its image: the shape ``(pages, y,
    x)``; where the pages start when they lie uncompressed one after
    another, in ``dtype`` (None: they are read through tifffile); the grid
    and ImageJ's description."""

    shape: tuple[int, int, int]
    data_offset: int | None
    dtype: np.dtype
    grid: Grid | None
    metadata: dict


def _layout(path: Path, tifffile: Any) -> _Layout:
    try:
        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            shape, axes, pages = tuple(series.shape), series.axes, len(series.pages)
            contiguous = series.dataoffset is not None and series.keyframe.is_memmappable
            data_offset = series.dataoffset if contiguous else None
            dtype = np.dtype(tif.byteorder + series.dtype.char)
            grid, metadata = _grid(tif)
    except tifffile.TiffFileError as error:
        raise _not_readable(path, error) from None
    if "S" in axes or len(shape) not in (2, 3):
        raise ValueError(f"{path}: images of shape {shape}; a volume is a stack of 2-D grey images")
    shape = shape if len(shape) == 3 else (1, *shape)
    if data_offset is None and pages != shape[0]:
        raise ValueError(f"{path}: {pages} pages hold images of shape {shape}; a volume is a page a z-slice")
    return _Layout(shape, data_offset, dtype, grid, metadata)


def _read_page(path: Path, tifffile: Any, z: int = 0) -> np.ndarray:
    try:
        return tifffile.imread(path, key=z)
    except tifffile.TiffFileError as error:
        raise _not_readable(path, error) from None


def _page_reader(path: Path, tifffile: Any, layout: _Layout) -> Callable[[int], np.ndarray]:
    """Reads page z of the file ``path``: its bytes alone where the pages
    lie uncompressed one after another (as written here, and the only way
    into an ImageJ stack beyond 4 GiB, which lists one page), else through
    tifffile."""
    if layout.data_offset is None:
        return lambda z: _read_page(path, tifffile, z)
    pixels = layout.shape[1] * layout.shape[2]
    page_bytes = pixels * layout.dtype.itemsize

    def page(z: int) -> np.ndarray:
        with open(path, "rb") as data:
            image = np.fromfile(data, layout.dtype, pixels, offset=layout.data_offset + z * page_bytes)
        if image.size != pixels:
            raise ValueError(f"{path}: the file ends within page {z}")
        return image.reshape(layout.shape[1:])
    return page


def read(path: Path) -> tuple[TiffVolume, Grid | None]:
    """A TIFF volume (one multi-page file, or a pattern or folder of
    slices) as ``vol[nx, ny, nz]``, float32 calibrated values read on use
    (see :class:`TiffVolume`), and its grid where ImageJ's description
    records one (that of the first slice).  Every file's image shape is
    checked here, before any is read."""
    path = Path(path)
    tifffile = _tifffile(path)
    names = read_files(path)
    if is_folder(path) and not path.is_dir():
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(path))
    if not names:
        raise ValueError(f"{path}: holds no TIFF files" if is_folder(path) else f"{path}: no files match it")
    first = _layout(names[0], tifffile)
    if len(names) == 1:
        shape, page = first.shape, _page_reader(names[0], tifffile, first)
    else:
        for name in names:
            shape = _layout(name, tifffile).shape if name != names[0] else first.shape
            if shape != (1, *first.shape[1:]) or first.shape[0] != 1:
                raise ValueError(f"{name}: an image of shape {shape}; the slices are 2-D images of the same shape")
        shape = (len(names), *first.shape[1:])

        def page(z: int) -> np.ndarray:  # a file a page, none kept open
            return _read_page(names[z], tifffile)
    calibration = None
    if first.metadata.get("cf") == STRAIGHT_LINE:
        calibration = (float(first.metadata.get("c0", 0.0)), float(first.metadata.get("c1", 1.0)))
    return TiffVolume(shape[::-1], page, calibration), first.grid
