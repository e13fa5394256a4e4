"""Stacks of images ``[image][row][column]`` stored uncompressed in a file,
read with ``pread`` through one descriptor opened once.

Once opened, the stack is that file's, whatever later happens to its name:
another file moved over the path, or the path removed, changes nothing
read.  A file cut short while being read is an error naming it, where a
memory map would kill the process (SIGBUS).  And the pages read are left to
the page cache, where pages read through a map stay in the process's memory
(its resident size) until the map goes.  The reads of a block are one
native call (the package's preparation object)."""
from __future__ import annotations

import mmap
import os
import weakref
from typing import Any

import numpy as np

from ..native.preparation import read_runs
from .slicing import three_slices


class FileStack:
    """The images ``shape`` of ``dtype`` at byte ``position`` of the file
    open as ``fd`` (``path`` names it in messages); the stack owns the
    descriptor and closes it when it goes."""

    def __init__(self, path: str | os.PathLike, fd: int, position: int, dtype: Any, shape: tuple[int, int, int]):
        self.path, self.fd, self.position = str(path), fd, position
        self.dtype, self.shape = np.dtype(dtype), tuple(int(n) for n in shape)
        weakref.finalize(self, os.close, fd)

    @classmethod
    def of(cls, images: Any, name: str | os.PathLike | None = None) -> "FileStack | None":
        """The file under ``images``, a read-only memory map of a whole
        file's stack ``[image][row][column]`` in that (C) order, opened
        once its name still leads to the file mapped (``name``: the file
        as messages name it, by default the map's absolute path); else None
        (then the map itself holds the samples: the file was replaced or
        removed since it was mapped, or the system does not say what is
        mapped)."""
        if not isinstance(images, np.memmap) or images.mode != "r" or not images.flags.c_contiguous \
                or images.ndim != 3 or images.filename is None or getattr(images, "_mmap", None) is None:
            return None
        mapped = _mapped_file(images.ctypes.data)
        try:
            fd = os.open(images.filename, os.O_RDONLY)
        except OSError:
            return None
        status = os.fstat(fd)
        if mapped != (status.st_dev, status.st_ino):
            os.close(fd)
            return None
        mapped_from = images.offset - images.offset % mmap.ALLOCATIONGRANULARITY
        start = np.frombuffer(images._mmap, dtype=np.uint8).ctypes.data
        return cls(name or images.filename, fd, mapped_from + images.ctypes.data - start, images.dtype, images.shape)

    def __getitem__(self, selection: Any) -> np.ndarray:
        """``stack[images, rows, columns]`` for slices with step 1, read."""
        spans = [part.indices(n) for part, n in zip(three_slices(selection), self.shape)]
        if any(step != 1 for _, _, step in spans):
            raise ValueError(f"{self.path}: a stack in a file is read by slices with step 1, not {selection!r}")
        (first, last), rows, columns = [(start, max(start, stop)) for start, stop, _ in spans]
        out = np.empty((last - first, rows[1] - rows[0], columns[1] - columns[0]), self.dtype)
        return self.read(first, slice(*rows), out, slice(*columns))

    def read(self, first: int, rows: slice, out: np.ndarray, columns: slice = slice(None)) -> np.ndarray:
        """Rows ``rows`` and columns ``columns`` (slices with step 1) of
        images ``first``, ``first + 1``, ... into ``out[image, row,
        column]`` (this stack's dtype, contiguous): one ``pread`` an image
        where its whole rows are read, else one a row, all in one native
        call an image at most."""
        _, n_rows, n_columns = self.shape
        item = self.dtype.itemsize
        row0, column0 = rows.indices(n_rows)[0], columns.indices(n_columns)[0]
        if out.size == 0:
            return out
        if out.shape[2] == n_columns:  # the rows of an image are one run
            self._runs(first, len(out), (first * n_rows + row0) * n_columns * item, n_rows * n_columns * item, out)
            return out
        for image in range(len(out)):
            start = ((first + image) * n_rows + row0) * n_columns + column0
            self._runs(first, len(out), start * item, n_columns * item, out[image])
        return out

    def _runs(self, first: int, count: int, offset: int, stride: int, out: np.ndarray) -> None:
        if not read_runs(self.fd, self.position + offset, stride, out):
            raise ValueError(f"{self.path}: ends within images {first} to {first + count - 1}: the file was cut "
                             f"short while being read")


def _mapped_file(address: int) -> tuple[int, int] | None:
    """(device, inode) of the file mapped at ``address`` in this process,
    as the kernel lists its maps; None where it lists none."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                span, _, _, device, inode = line.split(maxsplit=5)[:5]
                start, end = (int(bound, 16) for bound in span.split("-"))
                if start <= address < end:
                    major, minor = (int(part, 16) for part in device.split(":"))
                    return os.makedev(major, minor), int(inode)
    except (OSError, ValueError):
        pass
    return None
