"""MetaImage files, as ITK, VTK, 3-D Slicer, ITK-SNAP, Fiji and RTK read and
write them: a text header of ``Key = Value`` lines, then the data, either in
the same file (``.mha``, ``ElementDataFile = LOCAL``) or in a data file the
header names (``.mhd`` beside a ``.raw``), raw or zlib-compressed, fastest
axis first.

Volumes are written as float32 with x fastest, their voxel spacing and the
position of the first voxel.  Images of any element type are read, as
volumes ``vol[nx, ny, nz]`` or as projection stacks in the file's order.
A header this cannot read exactly is refused with one line naming the file
and the field.
"""
from __future__ import annotations

import math
import os
import stat
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Iterator

import numpy as np

from .atomic import replacing, reserve, write_blocks
from .encoding import FLOAT32, Encoding
from .grid import Grid
from .paths import beside

ELEMENT_TYPES = {"MET_FLOAT": "f4", "MET_DOUBLE": "f8", "MET_UCHAR": "u1", "MET_CHAR": "i1",
                 "MET_USHORT": "u2", "MET_SHORT": "i2", "MET_UINT": "u4", "MET_INT": "i4"}
LOCAL = "LOCAL"
IDENTITY = "1 0 0 0 1 0 0 0 1"
# A header ends with ElementDataFile within this many bytes.
_HEADER_LIMIT = 1 << 16
# Compressed data are read this many bytes at a time.
_INFLATE_BLOCK = 1 << 20
_COUNT_WORDS = {1: "one", 2: "two", 3: "three", 4: "four"}


def data_file(header: Path) -> Path:
    """The data file written beside a ``.mhd`` header."""
    return Path(header).with_suffix(".raw")


def check_output(header: Path, shape: tuple[int, ...], encoding: Encoding = FLOAT32) -> None:
    """``ValueError`` for a header whose data file a reader could not find
    by the name it records: the header is lines of ASCII text, read
    without the spaces around a value, and a name with ``%`` or starting
    ``LIST`` names several files."""
    name = data_file(header).name
    if not (name.isascii() and name.isprintable()) or name != name.strip() or name.startswith("LIST") \
            or "%" in name:
        raise ValueError(f"{header}: its header would name the data file {name!r}, which MetaImage readers "
                         f"cannot find by that name (ASCII characters only, no line break, no space at either "
                         f"end, no %, not starting LIST): choose another name, or write .mha")


def header_text(shape, grid: Grid, data_name: str) -> str:
    def numbers(values):
        return " ".join(f"{v:.9g}" for v in values)
    return "\n".join([
        "ObjectType = Image",
        "NDims = 3",
        "BinaryData = True",
        "BinaryDataByteOrderMSB = False",
        "CompressedData = False",
        f"TransformMatrix = {IDENTITY}",
        f"Offset = {numbers(grid.origin)}",
        "CenterOfRotation = 0 0 0",
        f"ElementSpacing = {numbers(grid.spacing)}",
        f"DimSize = {' '.join(str(n) for n in shape)}",
        "ElementType = MET_FLOAT",
        f"ElementDataFile = {data_name}",
    ]) + "\n"


def _planes(volume: Any, depth: int | None) -> Iterator[np.ndarray]:
    """``volume[nx, ny, nz]`` as float32 blocks of ``depth`` z-planes with x
    fastest, the order of the data in the file."""
    nz = volume.shape[2]
    depth = max(depth or nz, 1)
    for z0 in range(0, nz, depth):
        yield np.asarray(volume[:, :, z0:z0 + depth], dtype="<f4").transpose(2, 1, 0)


def write(header: Path, volume: Any, grid: Grid, depth: int | None = None) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` (any array that slices, a Zarr array
    say) as a ``.mhd`` header and its ``.raw``, ``depth`` z-planes at a
    time.  Both are written whole under temporary names first; then an
    earlier header is removed, the data renamed into place and the header
    last, so that an interrupt leaves the old pair, or data without a
    header, but never a header over data not its own."""
    header = Path(header)
    raw = data_file(header)
    with replacing(header) as header_temporary, replacing(raw) as raw_temporary:
        write_blocks(raw_temporary, _planes(volume, depth), 4 * math.prod(volume.shape))
        header_temporary.write_text(header_text(volume.shape, grid, raw.name), encoding="ascii")
        header.unlink(missing_ok=True)
    return [header, raw]


def write_single(path: Path, volume: Any, grid: Grid, depth: int | None = None) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` as one ``.mha`` file: the header, then
    the float32 data, ``depth`` z-planes at a time."""
    path = Path(path)
    text = header_text(volume.shape, grid, LOCAL).encode("ascii")
    with replacing(path) as temporary:
        with open(temporary, "wb") as out:
            reserve(out, len(text) + 4 * math.prod(volume.shape))
            out.write(text)
            for block in _planes(volume, depth):
                out.write(np.ascontiguousarray(block).data)
    return [path]


@dataclass(frozen=True)
class Header:
    """A MetaImage header: its fields, the file holding the data and where
    the data start in it (None: they are the file's last bytes,
    ``HeaderSize = -1``)."""

    path: Path
    fields: dict[str, str]
    data_path: Path
    data_start: int | None

    def numbers(self, key: str, default: str | None = None, kind: type = float) -> tuple:
        """The ``NDims`` numbers of field ``key`` (``default`` when absent):
        whole and not negative for ``int``, finite for ``float``."""
        text = self.fields.get(key, default)
        if text is None:
            raise ValueError(f"{self.path}: no {key} field")
        try:
            values = tuple(kind(word) for word in text.split())
        except ValueError:
            values = ()
        sound = (lambda v: 0 <= v < 2**62) if kind is int else math.isfinite
        if len(values) != self.ndims or not all(map(sound, values)):
            what = "whole numbers" if kind is int else "finite numbers"
            raise ValueError(f"{self.path}: {key} = {text!r} must be {_COUNT_WORDS.get(self.ndims, self.ndims)} "
                             f"{what}")
        return values

    @property
    def ndims(self) -> int:
        text = self.fields.get("NDims", "")
        if not text.isdigit() or not 1 <= int(text) <= 4:
            raise ValueError(f"{self.path}: NDims = {text!r} must be 1 to 4")
        return int(text)

    @property
    def shape(self) -> tuple[int, ...]:
        """DimSize: the sizes, fastest axis first."""
        return self.numbers("DimSize", kind=int)

    @property
    def grid(self) -> Grid:
        return Grid(self.numbers("ElementSpacing", " ".join(["1"] * self.ndims)),
                    self.numbers("Offset", " ".join(["0"] * self.ndims)))

    @property
    def dtype(self) -> np.dtype:
        name = self.fields.get("ElementType")
        if name not in ELEMENT_TYPES:
            raise ValueError(f"{self.path}: ElementType = {name!r}; read are {', '.join(ELEMENT_TYPES)}")
        msb = self.fields.get("BinaryDataByteOrderMSB", self.fields.get("ElementByteOrderMSB", "False"))
        return np.dtype((">" if msb == "True" else "<") + ELEMENT_TYPES[name])

    @property
    def compressed(self) -> bool:
        return self.fields.get("CompressedData", "False") == "True"


def _header_lines(path: Path, f: BinaryIO) -> Iterator[tuple[int, str]]:
    """The header's lines with their numbers, up to ElementDataFile (the
    data of a one-file image follow it)."""
    number = 0
    while f.tell() < _HEADER_LIMIT:
        start = f.tell()
        line = f.readline(_HEADER_LIMIT)
        if not line:
            return
        number += 1
        try:
            text = line.decode("ascii")
        except UnicodeDecodeError as error:
            raise ValueError(f"{path}: not a MetaImage header (byte {start + error.start} is not ASCII)") from None
        yield number, text
        if text.split("=", 1)[0].strip() == "ElementDataFile":
            return
    raise ValueError(f"{path}: not a MetaImage header (no ElementDataFile in its first {_HEADER_LIMIT} bytes)")


def _check_regular(path: Path, data: Path, what: str = "") -> None:
    """Refuses to read a device or a pipe (``/dev/zero`` never ends)."""
    if not stat.S_ISREG(os.stat(data).st_mode):
        raise ValueError(f"{path}: {what}is not a regular file")


def read_header(path: str | Path) -> Header:
    """The header of a ``.mha`` or ``.mhd`` file; ``ValueError`` naming the
    file and the field for a header this reader does not take."""
    path = Path(path)
    _check_regular(path, path)
    fields: dict[str, str] = {}
    with open(path, "rb") as f:
        for number, line in _header_lines(path, f):
            key, equals, value = line.partition("=")
            if line.strip() and not equals:
                raise ValueError(f"{path}: not a MetaImage header (line {number} is not 'Key = Value')")
            fields[key.strip()] = value.strip()
        header_end = f.tell()
    for key, allowed in (("BinaryData", ("True",)), ("CompressedData", ("True", "False")),
                         ("ElementNumberOfChannels", ("1",)), ("BinaryDataByteOrderMSB", ("True", "False")),
                         ("ElementByteOrderMSB", ("True", "False"))):
        if key in fields and fields[key] not in allowed:
            raise ValueError(f"{path}: {key} = {fields[key]!r} is not read (only {' or '.join(allowed)})")
    if fields.get("NDims") == "3" and " ".join(fields.get("TransformMatrix", IDENTITY).split()) != IDENTITY:
        raise ValueError(f"{path}: TransformMatrix = {fields['TransformMatrix']!r} is not read (only the "
                         f"identity: unturned images)")
    name = fields.get("ElementDataFile")
    if name is None:
        raise ValueError(f"{path}: the header has no ElementDataFile")
    if name == LOCAL:
        return Header(path, fields, path, header_end)
    if not name or name.startswith("LIST") or "%" in name:
        raise ValueError(f"{path}: ElementDataFile = {name!r} must name one data file")
    size = fields.get("HeaderSize", "0")
    if not size.lstrip("-").isdigit() or int(size) < -1:
        raise ValueError(f"{path}: HeaderSize = {size!r} must be -1 or a byte count")
    return Header(path, fields, beside(path, name, "ElementDataFile"), None if int(size) == -1 else int(size))


def read_data(header: Header) -> np.ndarray:
    """The image as a numpy array in the file's order (slowest axis first):
    a read-only memory map of raw data, or the decompressed data."""
    shape = header.shape[::-1]
    dtype = header.dtype
    count = math.prod(shape)
    nbytes = count * dtype.itemsize
    if header.data_path != header.path:
        _check_regular(header.path, header.data_path, f"data file {header.data_path} ")
    if header.compressed:
        return np.frombuffer(_inflate(header, nbytes), dtype=dtype).reshape(shape)
    size = header.data_path.stat().st_size
    start = size - nbytes if header.data_start is None else header.data_start
    held = size - start
    # The data fill the file from their start: a longer or a shorter file
    # is another image than the header says.
    if start < 0 or (held != nbytes if header.data_start is not None else held < nbytes):
        where = "" if header.data_path == header.path else f"{header.data_path} "
        raise ValueError(f"{header.path}: {where}holds {max(held, 0)} bytes of data, DimSize {header.shape} "
                         f"of {dtype.name} needs {nbytes}")
    if count == 0:
        return np.zeros(shape, dtype=dtype)
    return np.memmap(header.data_path, dtype=dtype, mode="r", offset=start, shape=shape)


def _inflate(header: Header, nbytes: int) -> bytearray:
    """The ``nbytes`` of compressed data, inflated a block at a time and
    never past ``nbytes`` + 1: a stream that holds more is refused once
    that byte appears, however much more it would make."""
    def refuse(size: str) -> ValueError:
        return ValueError(f"{header.path}: data decompress to {size} bytes, DimSize {header.shape} of "
                          f"{header.dtype.name} needs {nbytes}")

    data = bytearray()
    inflater = zlib.decompressobj(wbits=47)  # zlib or gzip stream
    with open(header.data_path, "rb") as f:
        f.seek(header.data_start or 0)
        try:
            while not inflater.eof:
                block = f.read(_INFLATE_BLOCK)
                if not block:
                    break
                data += inflater.decompress(block, nbytes + 1 - len(data))
                if len(data) > nbytes:
                    raise refuse(f"more than {nbytes}")
        except zlib.error as error:
            raise ValueError(f"{header.path}: compressed data do not decompress ({error})") from None
    if not inflater.eof:
        raise ValueError(f"{header.path}: compressed data do not decompress (the stream is cut short after "
                         f"{len(data)} bytes)")
    if len(data) != nbytes:
        raise refuse(str(len(data)))
    return data


def open_stack(path: str | Path) -> np.ndarray:
    """A 3-D image (a stack of projections, say) in the file's order."""
    header = read_header(path)
    if header.ndims != 3:
        raise ValueError(f"{path}: a {header.ndims}-D image; projections are a 3-D stack")
    return read_data(header)


def data_files(path: str | Path) -> list[Path]:
    """The files a MetaImage consists of: the header, and its data file
    when apart (named in the header, else the ``.raw`` beside it)."""
    path = Path(path)
    try:
        header = read_header(path)
    except (OSError, ValueError):
        return [path] if path.suffix == ".mha" else [path, data_file(path)]
    return [path] if header.data_path == path else [path, header.data_path]


def read_image(path: str | Path) -> tuple[np.ndarray, Grid]:
    """A 3-D MetaImage volume (one file or two, any element type) as
    ``vol[nx, ny, nz]`` and its grid."""
    volume, grid, _ = read(path)
    return volume, grid


def read(path: str | Path) -> tuple[np.ndarray, Grid, dict[str, str]]:
    """A 3-D MetaImage volume as ``vol[nx, ny, nz]`` (in the file's element
    type, memory-mapped where the data are raw), its grid and its header
    fields."""
    header = read_header(path)
    if header.ndims != 3:
        raise ValueError(f"{path}: a {header.ndims}-D image; volumes are 3-D")
    grid = header.grid
    return read_data(header).transpose(2, 1, 0), grid, header.fields
