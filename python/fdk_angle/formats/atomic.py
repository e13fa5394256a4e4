"""Files appear only once complete: each is written under a temporary name
beside its final path and renamed when done, so a failure leaves nothing
half-written behind.  A failed write is reported against the final path
(never the temporary one), and a full disk is found before the data is
written, where the file system allows."""
from __future__ import annotations

import contextlib
import errno
import os
from pathlib import Path
from typing import BinaryIO, Iterable, Iterator

import numpy as np


# How temporary files end: ours, and those of Zarr's stores.
TEMPORARY_SUFFIXES = (".part", ".partial")


def naming(error: OSError, path: str | os.PathLike) -> OSError:
    """``error`` reported against ``path``, the file the user named, where
    the system named a temporary file or nothing (a full disk, say)."""
    if error.filename is not None and not str(error.filename).endswith(TEMPORARY_SUFFIXES):
        return error
    return type(error)(error.errno, error.strerror or str(error), os.fspath(path))


@contextlib.contextmanager
def replacing(path: Path) -> Iterator[Path]:
    """A temporary path beside ``path`` that replaces it when the block
    completes, and is removed if the block or the replacing fails."""
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise naming(error, path) from None
        raise


def reserve(out: BinaryIO, nbytes: int) -> None:
    """Allocates ``nbytes`` of disk to the open file ``out`` now, so that a
    full disk fails here, with ``ENOSPC``, and not part-way through the
    data (or, for a memory-mapped file, with a bus error).  File systems
    that cannot allocate ahead are left to fail on the write itself."""
    if nbytes <= 0:
        return
    try:
        os.posix_fallocate(out.fileno(), 0, nbytes)
    except OSError as error:
        if error.errno not in (errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
            raise


def write_blocks(path: Path, blocks: Iterable[np.ndarray], nbytes: int) -> None:
    """Writes the bytes of ``blocks`` one after another to ``path``
    (``nbytes`` in all), through the file object so that a failure raises
    with its cause (``numpy.tofile`` reports only the bytes it missed)."""
    with open(path, "wb") as out:
        reserve(out, nbytes)
        for block in blocks:
            out.write(np.ascontiguousarray(block).data)


def write_text(path: Path, text: str) -> None:
    """Writes ``text`` (ASCII or UTF-8) to ``path`` atomically."""
    with replacing(path) as temporary:
        temporary.write_text(text, encoding="utf-8")
