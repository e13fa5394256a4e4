"""Volumes as NIfTI-1 (``.nii``, or gzip-compressed ``.nii.gz``), the
format of medical imaging tools, written and read with nibabel
(``python3-nibabel``).

The data are ``vol[x, y, z]`` with x fastest, and the affine (both the
qform and the sform, code 1) maps voxel (i, j, k) to the volume's own
x, y, z: the diagonal holds the spacing and the last column the position
of the first voxel.  NIfTI names its world axes right, anterior and
superior; tools that work in ITK's frame (left, posterior, superior) turn
x and y round on reading.  Whole-number storage sets ``scl_slope`` and
``scl_inter``, which readers apply.  NIfTI records lengths in m, mm or µm:
a volume in cm is written in mm, its spacing and origin times 10 and its
attenuation (per length) a tenth, by the scale alone (``scl_slope``), so
that the stored numbers stay those asked for.
"""
from __future__ import annotations

import gzip
import math
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from ..optional import require
from .atomic import replacing
from .encoding import FLOAT32, Encoding, stored_planes
from .grid import DEFAULT_UNIT, Grid

SUFFIXES = (".nii", ".nii.gz")
# The volume's unit -> (NIfTI's unit, the factor to it).
UNITS = {"mm": ("mm", 1.0), "cm": ("mm", 10.0), "m": ("meter", 1.0), "um": ("micron", 1.0)}
READ_UNITS = {"mm": "mm", "meter": "m", "micron": "um"}
# The data of a one-file NIfTI-1 start after its 348-byte header and the
# four bytes that say no extensions follow.
DATA_OFFSET = 352
SCANNER_FRAME = 1
# The header's dimensions are 16-bit signed numbers.
MAX_AXIS = 2**15 - 1


def _nibabel(path: Path) -> Any:
    return require("nibabel", f"{path}: NIfTI")


def affine(grid: Grid) -> tuple[np.ndarray, str]:
    """The voxel-to-world matrix of ``grid`` and NIfTI's name of its unit."""
    unit, factor = UNITS.get(grid.unit, ("unknown", 1.0))
    matrix = np.diag([*(factor * s for s in grid.spacing), 1.0])
    matrix[:3, 3] = [factor * o for o in grid.origin]
    return matrix, unit


def check_output(path: Path, shape: tuple[int, ...], encoding: Encoding = FLOAT32) -> None:
    """``ValueError`` for a volume NIfTI-1 cannot hold: its header counts
    the voxels of an axis in 16 bits, and keeps the scale as 32-bit floats,
    where a slope that becomes 0 (readers then ignore the scale) or
    infinite, or an intercept beyond their range, is lost.  The slope is
    checked a tenth as well, as a volume in cm stores it."""
    for axis, count in zip("xyz", shape):
        if count > MAX_AXIS:
            raise ValueError(f"{path}: {count} voxels along {axis}; NIfTI-1 holds at most {MAX_AXIS} along an "
                             f"axis: write .mhd, .tif or TIFF slices")
    if not encoding.scaled:
        return
    single = np.finfo(np.float32)
    if not single.tiny * 10 <= abs(encoding.slope) <= single.max:
        raise ValueError(f"{path}: slope {encoding.slope!r}: NIfTI keeps the scale as 32-bit floats, which hold "
                         f"slopes from {single.tiny * 10:.2g} to {single.max:.2g} in size")
    if abs(encoding.intercept) > single.max:
        raise ValueError(f"{path}: intercept {encoding.intercept!r}: NIfTI keeps the scale as 32-bit floats, "
                         f"which hold at most {single.max:.2g} in size")


def write(path: Path, volume: Any, grid: Grid, depth: int | None = None,
          encoding: Encoding = FLOAT32) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` (any array that slices, ``depth``
    z-planes at a time) as one NIfTI-1 file."""
    path = Path(path)
    nibabel = _nibabel(path)
    matrix, unit = affine(grid)
    header = nibabel.Nifti1Header()
    header.set_data_shape(volume.shape)
    header.set_data_dtype(encoding.numpy_dtype)
    header.set_qform(matrix, code=SCANNER_FRAME)
    header.set_sform(matrix, code=SCANNER_FRAME)
    header.set_xyzt_units(xyz=unit)
    header.set_data_offset(DATA_OFFSET)
    factor = UNITS.get(grid.unit, ("unknown", 1.0))[1]
    if encoding.scaled or factor != 1.0:
        header.set_slope_inter(encoding.slope / factor, encoding.intercept / factor)
    opener = gzip.open if path.name.endswith(".gz") else open
    with replacing(path) as temporary:
        with opener(temporary, "wb") as out:
            header.write_to(out)
            out.write(bytes(DATA_OFFSET - out.tell()))
            for plane in stored_planes(volume, encoding, path, depth):
                out.write(np.ascontiguousarray(plane).data)
    return [path]


def read(path: Path) -> tuple[Any, Grid]:
    """A 3-D NIfTI volume as ``vol[nx, ny, nz]`` (the file's values, its
    scale applied; read on use where the file is not compressed, whole
    where it is, since a compressed file cannot be read from the middle)
    and its grid.  Axes stored in decreasing order are turned round; a
    turned (oblique or permuted) volume is refused."""
    path = Path(path)
    nibabel = _nibabel(path)
    size = path.stat().st_size  # a missing file is named as such
    compressed = path.name.endswith(".gz")
    try:
        image = nibabel.load(path)
        data = np.asanyarray(image.dataobj) if compressed else image.dataobj
    except (nibabel.filebasedimages.ImageFileError, ValueError, EOFError, gzip.BadGzipFile, zlib.error) as error:
        raise ValueError(f"{path}: not a readable NIfTI file ({error})") from None
    if not compressed:
        needed = image.dataobj.offset + math.prod(image.shape) * image.get_data_dtype().itemsize
        if size < needed:
            raise ValueError(f"{path}: {size} bytes, but its header needs {needed}")
    shape = image.shape
    if len(shape) == 4 and shape[3] == 1:
        shape, data = shape[:3], data[..., 0]
    if len(shape) != 3:
        raise ValueError(f"{path}: an image of shape {image.shape}; volumes are 3-D")
    matrix = image.affine[:3, :3]
    steps = np.diag(matrix)
    if np.count_nonzero(matrix - np.diag(steps)) or not np.all(steps):
        raise ValueError(f"{path}: its affine turns the volume ({matrix.tolist()}); only axis-aligned volumes "
                         f"are read")
    if np.any(steps < 0):
        data = np.asanyarray(data)[tuple(slice(None, None, -1 if step < 0 else None) for step in steps)]
    origin = image.affine[:3, 3] + np.minimum(steps, 0) * (np.array(shape) - 1)
    recorded = image.header.get_xyzt_units()[0]
    return data, Grid(tuple(float(s) for s in np.abs(steps)), tuple(float(o) for o in origin),
                      READ_UNITS.get(recorded, DEFAULT_UNIT), recorded in READ_UNITS)
