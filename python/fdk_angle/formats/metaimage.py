"""MetaImage volumes: a ``.mhd`` text header beside a ``.raw`` data file
holding float32 with x fastest, and the voxel spacing and the position of
the first voxel, which 3-D Slicer, ITK-SNAP, Fiji, VTK and ITK open."""
from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from .atomic import replacing
from .grid import Grid


def data_file(header: Path) -> Path:
    return Path(header).with_suffix(".raw")


def header_text(shape, grid: Grid, data_name: str) -> str:
    def numbers(values):
        return " ".join(f"{v:.9g}" for v in values)
    return "\n".join([
        "ObjectType = Image",
        "NDims = 3",
        "BinaryData = True",
        "BinaryDataByteOrderMSB = False",
        "CompressedData = False",
        "TransformMatrix = 1 0 0 0 1 0 0 0 1",
        f"Offset = {numbers(grid.origin)}",
        "CenterOfRotation = 0 0 0",
        f"ElementSpacing = {numbers(grid.spacing)}",
        f"DimSize = {' '.join(str(n) for n in shape)}",
        "ElementType = MET_FLOAT",
        f"ElementDataFile = {data_name}",
    ]) + "\n"


def write(header: Path, volume: Any, grid: Grid, depth: int | None = None) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` (any array that slices, a Zarr array
    say) ``depth`` z-planes at a time; the header lands last, so it never
    names data that is not there."""
    header = Path(header)
    raw = data_file(header)
    nz = volume.shape[2]
    depth = max(depth or nz, 1)
    with replacing(header) as header_temporary, replacing(raw) as raw_temporary:
        with open(raw_temporary, "wb") as out:
            for z0 in range(0, nz, depth):
                # x fastest in the file: each block of planes transposed.
                block = np.asarray(volume[:, :, z0:z0 + depth], dtype="<f4")
                np.ascontiguousarray(block.transpose(2, 1, 0)).tofile(out)
        header_temporary.write_text(header_text(volume.shape, grid, raw.name), encoding="ascii")
    return [header, raw]


def read(header: Path) -> tuple[np.ndarray, Grid, dict[str, str]]:
    """A float32 MetaImage volume as ``vol[nx, ny, nz]``, its grid and its
    header fields."""
    header = Path(header)
    fields = {}
    for line in header.read_text(encoding="ascii").splitlines():
        key, _, value = line.partition("=")
        fields[key.strip()] = value.strip()
    if fields.get("ElementType") != "MET_FLOAT" or fields.get("NDims") != "3":
        raise ValueError(f"{header}: only 3-D MET_FLOAT images are read")
    shape = tuple(int(n) for n in fields["DimSize"].split())
    order = ">f4" if fields.get("BinaryDataByteOrderMSB") == "True" else "<f4"
    data = np.fromfile(header.parent / fields["ElementDataFile"], dtype=order)
    if data.size != int(np.prod(shape)):
        raise ValueError(f"{header}: data holds {data.size} values, DimSize {shape} needs {int(np.prod(shape))}")
    grid = Grid(tuple(float(v) for v in fields.get("ElementSpacing", "1 1 1").split()),
                tuple(float(v) for v in fields.get("Offset", "0 0 0").split()))
    return data.reshape(shape[::-1]).transpose(2, 1, 0).astype(np.float32), grid, fields
