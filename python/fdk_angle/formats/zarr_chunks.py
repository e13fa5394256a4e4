"""Zarr arrays in folders, read only where every chunk is there and whole.

Zarr fills a chunk that has no file with the array's fill value (or leaves
it undefined), and a blosc chunk cut short can decode to garbage without
an error.  A deleted or truncated chunk would pass for data; this reader
refuses it, naming the chunk file.
"""
from __future__ import annotations

import itertools
import math
import os
import zlib
from pathlib import Path
from typing import Any, Iterator, Mapping

import numpy as np

# The fixed header of a blosc frame; bytes 4-8 hold the length of its data
# once decompressed, bytes 12-16 its own full length.
BLOSC_HEADER_BYTES = 16
# zlib and gzip chunks, inflated here no further than a chunk's bytes plus
# one before they are read: a few megabytes of zeros inflate to gigabytes,
# which zarr's codecs would build in memory before finding the chunk too big.
_INFLATERS = {"zlib": zlib.MAX_WBITS, "gzip": 16 + zlib.MAX_WBITS}
# What zarr's codecs raise on a chunk they cannot decode.
DECODE_ERRORS = (RuntimeError, ValueError, TypeError, zlib.error)


def _ranges(shape: tuple[int, ...], selection: Any) -> list[range]:
    """The index range a basic selection (slices with step 1, integers,
    an Ellipsis) covers along each axis."""
    items = selection if isinstance(selection, tuple) else (selection,)
    if Ellipsis in items:
        at = items.index(Ellipsis)
        items = items[:at] + (slice(None),) * (len(shape) - len(items) + 1) + items[at + 1:]
    items = items + (slice(None),) * (len(shape) - len(items))
    ranges = []
    for item, n in zip(items, shape):
        if isinstance(item, slice):
            start, stop, step = item.indices(n)
            if step != 1:
                raise TypeError("chunk-checked Zarr reads take slices with step 1")
            ranges.append(range(start, max(start, stop)))
        else:
            index = int(item) + (n if int(item) < 0 else 0)
            ranges.append(range(index, index + 1))
    return ranges


class CheckedArray:
    """A read-only view of the Zarr array ``array`` stored in the folder
    ``path`` that checks, on every read, that the chunks read exist and
    have the sizes in ``sizes`` (chunk key -> bytes) where given."""

    def __init__(self, array: Any, path: Path, sizes: Mapping[str, int] | None = None):
        self.array, self.path, self.sizes = array, Path(path), dict(sizes or {})
        self.shape, self.dtype, self.chunks = tuple(array.shape), array.dtype, tuple(array.chunks)
        self.codec = getattr(getattr(array, "compressor", None), "codec_id", None)
        # What a chunk decompresses to, where no filter changes it.
        self.chunk_bytes = None if array.filters else math.prod(self.chunks) * self.dtype.itemsize

    def chunks_of(self, selection: Any = ...) -> Iterator[tuple[tuple[int, ...], str]]:
        """Grid position and key of every chunk a selection touches."""
        grid = [range(r.start // c, math.ceil(r.stop / c)) if len(r) else range(0)
                for r, c in zip(_ranges(self.shape, selection), self.chunks)]
        for coords in itertools.product(*grid):
            yield coords, self.array._chunk_key(coords)

    def damage(self, key: str, *, header: bool = True) -> str | None:
        """What is wrong with chunk ``key``'s file, or ``None``; ``header``:
        look into the file as well as at its size."""
        file = self.path / key
        try:
            size = file.stat().st_size
        except FileNotFoundError:
            return f"{file}: chunk missing"
        if key in self.sizes and size != self.sizes[key]:
            return f"{file}: chunk is {size} bytes, {self.sizes[key]} when it was written"
        if self.codec == "blosc" and header:
            with open(file, "rb") as chunk:
                head = chunk.read(BLOSC_HEADER_BYTES)
            if len(head) < BLOSC_HEADER_BYTES or int.from_bytes(head[12:16], "little") != size:
                return f"{file}: chunk cut short or damaged ({size} bytes)"
            if self.chunk_bytes is not None and int.from_bytes(head[4:8], "little") > self.chunk_bytes:
                return f"{file}: chunk decompresses to more than a chunk's {self.chunk_bytes} bytes"
        if self.codec in _INFLATERS and header and self.chunk_bytes is not None and self._inflates_past_a_chunk(file):
            return f"{file}: chunk inflates to more than a chunk's {self.chunk_bytes} bytes"
        return None

    def _inflates_past_a_chunk(self, file: Path) -> bool:
        inflate = zlib.decompressobj(_INFLATERS[self.codec])
        try:
            return len(inflate.decompress(file.read_bytes(), self.chunk_bytes + 1)) > self.chunk_bytes
        except zlib.error:  # damaged: the read names it
            return False

    def check(self, selection: Any = ..., *, header: bool = True) -> list[tuple[tuple[int, ...], str]]:
        """The chunks a selection touches; ``ValueError`` naming the first
        missing or damaged one."""
        chunks = list(self.chunks_of(selection))
        for _, key in chunks:
            problem = self.damage(key, header=header)
            if problem:
                raise ValueError(problem)
        return chunks

    def __getitem__(self, selection: Any) -> np.ndarray:
        # Callers check every chunk whole before the work; a read looks
        # again only at what a stat shows (a chunk gone or resized since).
        chunks = self.check(selection, header=False)
        try:
            return self.array[selection]
        except DECODE_ERRORS as error:
            raise ValueError(f"{self.path / self._undecodable(chunks)}: chunk cannot be decoded ({error})") from None

    def __array__(self, dtype: Any = None) -> np.ndarray:
        """The whole array, read and checked, for ``numpy.asarray``."""
        whole = self[...]
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def _undecodable(self, chunks: list[tuple[tuple[int, ...], str]]) -> str:
        """The key of the first of ``chunks`` that fails to decode alone."""
        for coords, key in chunks:
            try:
                self.array[tuple(slice(i * c, (i + 1) * c) for i, c in zip(coords, self.chunks))]
            except DECODE_ERRORS:
                return key
        return self.array.path


def open_checked(path: Path, key: str = "", sizes: Mapping[str, int] | None = None, *,
                 mode: str = "r", **options: Any) -> CheckedArray:
    """The Zarr array at ``key`` in the folder ``path``, chunk-checked
    (``.array`` is the Zarr array itself, opened in ``mode`` with
    ``options``).  A folder that holds no readable Zarr array is one
    ``ValueError``."""
    import zarr  # only Zarr files need it
    path = Path(path)
    if not path.is_dir():
        raise FileNotFoundError(2, os.strerror(2), str(path))
    try:
        array = zarr.open_array(zarr.DirectoryStore(str(path)), mode=mode, path=key, **options)
    except (ValueError, KeyError, TypeError) as error:
        raise ValueError(f"{path / key}: not a readable Zarr array ({error})") from None
    return CheckedArray(array, path, sizes)
