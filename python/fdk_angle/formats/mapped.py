"""Stacks of images ``[image][row][column]`` memory-mapped from a file, read
with ``pread`` instead of through the map: pages read through a map stay in
the process's memory (its resident size) until the map goes, while a read
into the caller's buffer leaves them to the page cache alone.  The reads of
a block are one native call (the package's preparation object)."""
from __future__ import annotations

import mmap
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..native.preparation import read_runs


@dataclass(frozen=True)
class MappedStack:
    path: str
    position: int  # of sample (0, 0, 0) in the file
    dtype: np.dtype
    shape: tuple[int, int, int]

    @classmethod
    def of(cls, images: Any) -> "MappedStack | None":
        """The file under ``images``, a read-only memory map of a whole
        file's stack ``[image][row][column]`` in that (C) order; else None."""
        if not isinstance(images, np.memmap) or images.mode != "r" or not images.flags.c_contiguous \
                or images.ndim != 3 or images.filename is None or getattr(images, "_mmap", None) is None:
            return None
        mapped_from = images.offset - images.offset % mmap.ALLOCATIONGRANULARITY
        start = np.frombuffer(images._mmap, dtype=np.uint8).ctypes.data
        return cls(images.filename, mapped_from + images.ctypes.data - start, images.dtype, tuple(images.shape))

    def read(self, first: int, rows: slice, out: np.ndarray) -> np.ndarray:
        """Rows ``rows`` (a slice with step 1) of images ``first``,
        ``first + 1``, ... into ``out[image, row, column]`` (this stack's
        dtype, contiguous), one ``pread`` an image, all in one native call."""
        _, n_rows, columns = self.shape
        image_bytes = n_rows * columns * self.dtype.itemsize
        start = self.position + (first * n_rows + rows.indices(n_rows)[0]) * columns * self.dtype.itemsize
        with open(self.path, "rb", buffering=0) as file:
            if not read_runs(file.fileno(), start, image_bytes, out):
                raise ValueError(f"{self.path}: ends within images {first} to {first + len(out) - 1}")
        return out
