"""MetaImage volumes: a ``.mhd`` text header beside a ``.raw`` data file
holding float32 with x fastest, and the voxel spacing and the position of
the first voxel, which 3-D Slicer, ITK-SNAP, Fiji, VTK and ITK open."""
from __future__ import annotations

import zlib
from dataclasses import dataclass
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


# Images of any dimension and element type, in one file (.mha: the header,
# then the data) or beside their header (.mhd), raw or zlib-compressed, as
# ITK and RTK write them.

ELEMENT_TYPES = {"MET_FLOAT": "f4", "MET_DOUBLE": "f8", "MET_UCHAR": "u1", "MET_CHAR": "i1",
                 "MET_USHORT": "u2", "MET_SHORT": "i2", "MET_UINT": "u4", "MET_INT": "i4"}
LOCAL = "LOCAL"
# A header ends with ElementDataFile within this many bytes.
_HEADER_LIMIT = 1 << 16


@dataclass(frozen=True)
class Header:
    """A MetaImage header: its fields, the file holding the data and where
    the data start in it (None: at the end, HeaderSize = -1)."""

    path: Path
    fields: dict[str, str]
    data_path: Path
    data_start: int | None

    def numbers(self, key: str, default: str | None = None) -> tuple[float, ...]:
        text = self.fields.get(key, default)
        if text is None:
            raise ValueError(f"{self.path}: the header has no {key}")
        try:
            return tuple(float(v) for v in text.split())
        except ValueError:
            raise ValueError(f"{self.path}: {key} = {text!r} must be numbers") from None

    @property
    def shape(self) -> tuple[int, ...]:
        """DimSize: the sizes, fastest axis first."""
        sizes = self.numbers("DimSize")
        if not sizes or any(s != int(s) or s < 0 for s in sizes):
            raise ValueError(f"{self.path}: DimSize = {self.fields['DimSize']!r} must be sizes")
        return tuple(int(s) for s in sizes)

    @property
    def dtype(self) -> np.dtype:
        name = self.fields.get("ElementType")
        if name not in ELEMENT_TYPES:
            raise ValueError(f"{self.path}: ElementType = {name!r}; read are {', '.join(ELEMENT_TYPES)}")
        order = ">" if self.fields.get("BinaryDataByteOrderMSB", self.fields.get("ElementByteOrderMSB")) \
            == "True" else "<"
        return np.dtype(order + ELEMENT_TYPES[name])

    @property
    def compressed(self) -> bool:
        return self.fields.get("CompressedData", "False") == "True"


def read_header(path: str | Path) -> Header:
    """The header of a ``.mha`` or ``.mhd`` file; ``ValueError`` naming the
    file for a header this reader does not take."""
    path = Path(path)
    fields: dict[str, str] = {}
    with open(path, "rb") as f:
        while "ElementDataFile" not in fields and f.tell() < _HEADER_LIMIT:
            line = f.readline(_HEADER_LIMIT)
            if not line:
                break
            key, equals, value = line.decode("latin-1").partition("=")
            if equals:
                fields[key.strip()] = value.strip()
            elif line.strip():
                raise ValueError(f"{path}: not a MetaImage header (line {line[:40]!r})")
        header_end = f.tell()
    name = fields.get("ElementDataFile")
    if name is None:
        raise ValueError(f"{path}: the header has no ElementDataFile")
    if fields.get("BinaryData", "True") != "True" or int(fields.get("ElementNumberOfChannels", "1")) != 1:
        raise ValueError(f"{path}: only binary images of one channel are read")
    if name == LOCAL:
        return Header(path, fields, path, header_end)
    if name.startswith("LIST") or "%" in name:
        raise ValueError(f"{path}: ElementDataFile = {name}; a single data file is read")
    size = int(fields.get("HeaderSize", "0"))
    return Header(path, fields, path.parent / name, None if size == -1 else size)


def read_data(header: Header) -> np.ndarray:
    """The image as a numpy array in the file's order (slowest axis first):
    a read-only memory map of raw data, or the decompressed data."""
    shape = header.shape[::-1]
    dtype = header.dtype
    count = int(np.prod(shape))
    nbytes = count * dtype.itemsize
    if header.compressed:
        with open(header.data_path, "rb") as f:
            f.seek(header.data_start or 0)
            try:
                data = zlib.decompress(f.read(), wbits=47)  # zlib or gzip stream
            except zlib.error as error:
                raise ValueError(f"{header.path}: compressed data do not decompress ({error})") from None
        if len(data) != nbytes:
            raise ValueError(f"{header.path}: data decompress to {len(data)} bytes, DimSize {header.shape} "
                             f"of {dtype.name} needs {nbytes}")
        return np.frombuffer(data, dtype=dtype).reshape(shape)
    size = header.data_path.stat().st_size
    start = size - nbytes if header.data_start is None else header.data_start
    if start < 0 or size - start < nbytes:
        raise ValueError(f"{header.data_path}: holds {max(size - max(start, 0), 0)} bytes of data, DimSize "
                         f"{header.shape} of {dtype.name} needs {nbytes}")
    if count == 0:
        return np.zeros(shape, dtype=dtype)
    return np.memmap(header.data_path, dtype=dtype, mode="r", offset=start, shape=shape)


def open_stack(path: str | Path) -> np.ndarray:
    """A 3-D image (a stack of projections, say) in the file's order."""
    header = read_header(path)
    if len(header.shape) != 3:
        raise ValueError(f"{path}: a {len(header.shape)}-D image; projections are a 3-D stack")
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
    header = read_header(path)
    if len(header.shape) != 3:
        raise ValueError(f"{path}: a {len(header.shape)}-D image; volumes are 3-D")
    grid = Grid(header.numbers("ElementSpacing", "1 1 1"), header.numbers("Offset", "0 0 0"))
    return read_data(header).transpose(2, 1, 0), grid


def write_single(path: Path, volume: Any, grid: Grid, depth: int | None = None) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` as one ``.mha`` file, the header then
    the float32 data with x fastest, ``depth`` z-planes at a time."""
    path = Path(path)
    nz = volume.shape[2]
    depth = max(depth or nz, 1)
    with replacing(path) as temporary:
        with open(temporary, "wb") as out:
            out.write(header_text(volume.shape, grid, LOCAL).encode("ascii"))
            for z0 in range(0, nz, depth):
                block = np.asarray(volume[:, :, z0:z0 + depth], dtype="<f4")
                np.ascontiguousarray(block.transpose(2, 1, 0)).tofile(out)
    return [path]
