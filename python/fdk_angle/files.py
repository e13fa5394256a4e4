"""Projections and volumes in files as users hold them.

Projections: ``.npy``, or raw little-endian float32 (any other suffix) with
the geometry in a JSON file.  Two element orders are understood:

- ``"detector"``: the library's order, column-major stack ``[n_u][n_v][n_views]``
  (the view index fastest);
- ``"views"``: a stack of projection images ``[n_views][n_v][n_u]`` (the
  column index fastest), as most scanners and tools write them.

Volumes: ``.npy`` holding ``vol[nx, ny, nz]``, or MetaImage (``.mhd``
header beside a ``.raw`` file, x fastest, with the voxel spacing and the
position of the first voxel) which 3-D Slicer, ITK-SNAP and Fiji open.

Every file is written under a temporary name and renamed when complete, so
a failure leaves nothing half-written behind.
"""
from __future__ import annotations

import contextlib
import os
from pathlib import Path
from typing import Iterator

import numpy as np

from .geometry import Geometry

LAYOUTS = ("detector", "views")


def _in_detector_order(data: np.ndarray, layout: str) -> np.ndarray:
    """``data`` stored in ``layout`` order, seen as [n_u][n_v][n_views]
    (and the other way round: the reordering is its own inverse)."""
    if layout not in LAYOUTS:
        raise ValueError(f"layout = {layout!r} must be one of {', '.join(LAYOUTS)}")
    return data if layout == "detector" else data.transpose(2, 1, 0)


def read_projections(path: str | os.PathLike, geometry: Geometry, layout: str = "detector") -> np.ndarray:
    """Projections ``proj[n_u, n_v, n_views]`` from ``path`` (``.npy`` or raw
    float32) in ``layout`` order; a stack of images (``"views"``) comes back
    as a transposed view of it, without a copy."""
    path = Path(path)
    shape = _in_detector_order(np.broadcast_to(np.float32(0), geometry.proj_shape), layout).shape
    if path.suffix == ".npy":
        try:
            data = np.load(path, mmap_mode="r", allow_pickle=False)
        except ValueError as error:
            raise ValueError(f"{path}: not a numpy array file ({error})") from None
        if data.shape != shape:
            raise ValueError(f"{path}: array shape {data.shape} must be {shape} for layout {layout!r}")
        if data.dtype.kind not in "fiu":
            raise ValueError(f"{path}: array dtype {data.dtype} must be real")
    else:
        expected = 4 * int(np.prod(shape))
        actual = path.stat().st_size
        if actual != expected:
            raise ValueError(f"{path}: {actual} bytes, but {shape} float32 samples take {expected}")
        data = np.fromfile(path, dtype="<f4").reshape(shape)
    return _in_detector_order(np.asarray(data), layout)


def write_projections(path: str | os.PathLike, proj: np.ndarray, layout: str = "detector") -> None:
    """Writes ``proj[n_u, n_v, n_views]`` as ``.npy`` or raw float32 in
    ``layout`` order."""
    _write_array(Path(path), _in_detector_order(np.asarray(proj, dtype=np.float32), layout))


def _write_array(path: Path, data: np.ndarray) -> None:
    with replacing(path) as temporary:
        with open(temporary, "wb") as out:
            if path.suffix == ".npy":
                np.save(out, np.ascontiguousarray(data))
            else:
                np.ascontiguousarray(data, dtype="<f4").tofile(out)


def write_volume(path: str | os.PathLike, vol: np.ndarray, geometry: Geometry) -> list[Path]:
    """Writes ``vol[nx, ny, nz]`` to ``path``: ``.npy``, or ``.mhd`` with its
    ``.raw`` beside it.  Returns the files written."""
    path = Path(path)
    if path.suffix == ".npy":
        _write_array(path, vol)
        return [path]
    if path.suffix != ".mhd":
        raise ValueError(f"{path}: a volume is written as .npy or .mhd")
    raw = path.with_suffix(".raw")
    header = metaimage_header(vol.shape, geometry.spacing, geometry.origin, raw.name)
    # The header lands last: it never names data that is not there.
    with replacing(path) as header_temporary, replacing(raw) as raw_temporary:
        # x fastest in the file: the transposed array in C order.
        np.ascontiguousarray(np.asarray(vol, dtype="<f4").transpose(2, 1, 0)).tofile(raw_temporary)
        header_temporary.write_text(header, encoding="ascii")
    return [path, raw]


def metaimage_header(shape, spacing, origin, data_file: str) -> str:
    def numbers(values):
        return " ".join(f"{v:.9g}" for v in values)
    return "\n".join([
        "ObjectType = Image",
        "NDims = 3",
        "BinaryData = True",
        "BinaryDataByteOrderMSB = False",
        "CompressedData = False",
        "TransformMatrix = 1 0 0 0 1 0 0 0 1",
        f"Offset = {numbers(origin)}",
        "CenterOfRotation = 0 0 0",
        f"ElementSpacing = {numbers(spacing)}",
        f"DimSize = {' '.join(str(n) for n in shape)}",
        "ElementType = MET_FLOAT",
        f"ElementDataFile = {data_file}",
    ]) + "\n"


def read_metaimage(path: str | os.PathLike) -> tuple[np.ndarray, dict[str, str]]:
    """A float32 MetaImage volume as ``vol[nx, ny, nz]`` and its header
    fields."""
    path = Path(path)
    fields = {}
    for line in path.read_text(encoding="ascii").splitlines():
        key, _, value = line.partition("=")
        fields[key.strip()] = value.strip()
    if fields.get("ElementType") != "MET_FLOAT" or fields.get("NDims") != "3":
        raise ValueError(f"{path}: only 3-D MET_FLOAT images are read")
    shape = tuple(int(n) for n in fields["DimSize"].split())
    order = ">f4" if fields.get("BinaryDataByteOrderMSB") == "True" else "<f4"
    data = np.fromfile(path.parent / fields["ElementDataFile"], dtype=order)
    if data.size != int(np.prod(shape)):
        raise ValueError(f"{path}: data holds {data.size} values, DimSize {shape} needs {int(np.prod(shape))}")
    return data.reshape(shape[::-1]).transpose(2, 1, 0).astype(np.float32), fields


@contextlib.contextmanager
def replacing(path: Path) -> Iterator[Path]:
    """A temporary path beside ``path`` that replaces it when the block
    completes, and is removed if the block fails."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        yield temporary
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    os.replace(temporary, path)
