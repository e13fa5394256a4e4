"""MetaImage volumes: a ``.mhd`` text header beside a ``.raw`` data file
holding float32 with x fastest, and the voxel spacing and the position of
the first voxel, which 3-D Slicer, ITK-SNAP, Fiji, VTK and ITK open."""
from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

from .atomic import replacing, write_blocks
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
    # x fastest in the file: each block of planes transposed.
    blocks = (np.asarray(volume[:, :, z0:z0 + depth], dtype="<f4").transpose(2, 1, 0)
              for z0 in range(0, nz, depth))
    with replacing(header) as header_temporary, replacing(raw) as raw_temporary:
        write_blocks(raw_temporary, blocks, 4 * math.prod(volume.shape))
        header_temporary.write_text(header_text(volume.shape, grid, raw.name), encoding="ascii")
    return [header, raw]


def read_header(header: Path) -> dict[str, str]:
    """The ``Key = Value`` fields of a MetaImage header."""
    header = Path(header)
    text = header.read_bytes()
    try:
        lines = text.decode("ascii").splitlines()
    except UnicodeDecodeError as error:
        raise ValueError(f"{header}: not a MetaImage header (byte {error.start} is not ASCII)") from None
    fields = {}
    for number, line in enumerate(lines, 1):
        key, equals, value = line.partition("=")
        if line.strip() and not equals:
            raise ValueError(f"{header}: line {number} is not 'Key = Value'")
        fields[key.strip()] = value.strip()
    return fields


def files_read(header: Path) -> list[Path]:
    """The header and the data file it names (or, when it names none, the
    data file it would be written with)."""
    try:
        name = read_header(header).get("ElementDataFile")
    except (OSError, ValueError):
        name = None
    return [Path(header), Path(header).parent / name if name else data_file(header)]


def _numbers(header: Path, fields: dict[str, str], key: str, kind: type, default: str | None = None) -> tuple:
    """The three numbers of field ``key`` (``default`` when absent)."""
    text = fields.get(key, default)
    if text is None:
        raise ValueError(f"{header}: no {key} field")
    try:
        values = tuple(kind(word) for word in text.split())
    except ValueError:
        values = ()
    sound = (lambda v: 0 <= v < 2**62) if kind is int else math.isfinite
    if len(values) != 3 or not all(map(sound, values)):
        what = "whole numbers" if kind is int else "finite numbers"
        raise ValueError(f"{header}: {key} = {text!r} must be three {what}")
    return values


def read(header: Path) -> tuple[np.ndarray, Grid, dict[str, str]]:
    """A float32 MetaImage volume as ``vol[nx, ny, nz]``, its grid and its
    header fields.  A header this cannot read exactly (another element
    type, compression, data in several files, a rotated grid) is refused
    with a line naming the field."""
    header = Path(header)
    fields = read_header(header)
    if fields.get("ElementType") != "MET_FLOAT" or fields.get("NDims") != "3":
        raise ValueError(f"{header}: only 3-D MET_FLOAT images are read")
    for key, allowed in (("CompressedData", ("False",)), ("ElementNumberOfChannels", ("1",)),
                         ("HeaderSize", ("0",)), ("BinaryDataByteOrderMSB", ("True", "False")),
                         ("TransformMatrix", ("1 0 0 0 1 0 0 0 1",))):
        if key in fields and " ".join(fields[key].split()) not in allowed:
            raise ValueError(f"{header}: {key} = {fields[key]!r} is not read (only {' or '.join(allowed)})")
    shape = _numbers(header, fields, "DimSize", int)
    spacing = _numbers(header, fields, "ElementSpacing", float, "1 1 1")
    origin = _numbers(header, fields, "Offset", float, "0 0 0")
    name = fields.get("ElementDataFile", "")
    if not name or name in ("LOCAL", "LIST") or "%" in name:
        raise ValueError(f"{header}: ElementDataFile = {name!r} must name one data file")
    data_path = header.parent / name
    expected = 4 * math.prod(shape)
    if data_path.stat().st_size != expected:
        raise ValueError(f"{header}: {data_path} holds {data_path.stat().st_size} bytes, DimSize {shape} "
                         f"needs {expected}")
    order = ">f4" if fields.get("BinaryDataByteOrderMSB") == "True" else "<f4"
    data = np.fromfile(data_path, dtype=order)
    return data.reshape(shape[::-1]).transpose(2, 1, 0).astype(np.float32), Grid(spacing, origin), fields
