"""numpy's ``.npy`` files, read memory-mapped and written in blocks."""
from __future__ import annotations

import contextlib
import math
import os
import tokenize
from pathlib import Path
from typing import Any, Iterator

import numpy as np

from .atomic import replacing, reserve

# What numpy raises on a damaged header: it parses the header as a Python
# literal, so a cut or garbled one fails in the tokenizer or the parser.
_DAMAGED_HEADER = (ValueError, SyntaxError, tokenize.TokenError, OverflowError, EOFError, TypeError)


# numpy's readers of the header of each version of the format.
_HEADER_READERS = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}


def open_array(path: Path) -> np.ndarray:
    """The array in ``path``, memory-mapped read-only (nothing is read
    until used), once the file holds every sample its header gives (a map
    of a file cut short kills the process on the first sample read past
    its end)."""
    with _named_if_damaged(path):
        end = _data_end(path)
    size = Path(path).stat().st_size
    if end is not None and size < end:
        raise ValueError(f"{path}: {size} bytes, but the samples its header gives end at byte {end}: the file "
                         f"is cut short")
    with _named_if_damaged(path):
        return np.load(path, mmap_mode="r", allow_pickle=False)


@contextlib.contextmanager
def _named_if_damaged(path: Path) -> Iterator[None]:
    try:
        yield
    except _DAMAGED_HEADER as error:
        raise ValueError(f"{path}: not a numpy array file ({error})") from None


def _data_end(path: Path) -> int | None:
    """The byte after the last sample, as the header of ``path`` gives it
    (None for a version of the format whose header numpy alone reads)."""
    with open(path, "rb") as file:
        read_header = _HEADER_READERS.get(np.lib.format.read_magic(file))
        if read_header is None:
            return None
        shape, _, dtype = read_header(file)
        return file.tell() + math.prod(shape) * dtype.itemsize


def write(path: Path, data: Any, depth: int | None = None) -> list[Path]:
    """Writes ``data`` (any 3-D array that slices) as float32: an array in
    memory straight through the file, in its own order, a few planes of
    its first axis at a time; any other, ``depth`` planes of the last axis
    at a time (as a Zarr volume chunked along z is read) into a memory map
    of the file."""
    path = Path(path)
    shape = tuple(data.shape)
    with replacing(path) as temporary:
        if isinstance(data, np.ndarray):
            _write_in_memory(temporary, data)
            return [path]
        out = np.lib.format.open_memmap(temporary, mode="w+", dtype=np.float32, shape=shape)
        with open(temporary, "r+b") as file:
            reserve(file, file.seek(0, os.SEEK_END))
        depth = max(depth or shape[-1], 1)
        for z0 in range(0, shape[-1], depth):
            out[..., z0:z0 + depth] = data[..., z0:z0 + depth]
        # Unmapped without msync: the pages are the file's (the space was
        # reserved above), and forcing them to disk here would cost as
        # much as writing them.
        del out
    return [path]


def _write_in_memory(path: Path, data: np.ndarray) -> None:
    """The header, then the data in C order in blocks of about 64 MiB (a
    copy only of a block that is not contiguous float32 already)."""
    header = {"descr": np.lib.format.dtype_to_descr(np.dtype(np.float32)), "fortran_order": False,
              "shape": tuple(data.shape)}
    planes = max(1, (64 << 20) // max(1, data[:1].size * 4))
    with open(path, "wb") as file:
        np.lib.format.write_array_header_1_0(file, header)
        reserve(file, file.tell() + data.size * 4)
        for x0 in range(0, data.shape[0], planes):
            file.write(np.ascontiguousarray(data[x0:x0 + planes], dtype=np.float32).data)
