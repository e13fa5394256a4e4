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
from typing import BinaryIO, Iterable, Iterator, Sequence

import numpy as np


# How temporary files end: ours, and those of Zarr's stores.
TEMPORARY_SUFFIXES = (".part", ".partial")


def naming(error: OSError, path: str | os.PathLike) -> OSError:
    """``error`` reported against ``path``, the file the user named, where
    the system named a temporary file or nothing (a full disk, say)."""
    if error.filename is not None and not str(error.filename).endswith(TEMPORARY_SUFFIXES):
        return error
    return type(error)(error.errno, error.strerror or str(error), os.fspath(path))


def _temporary(path: Path, kind: str = "part") -> Path:
    """A hidden name beside ``path``, of this process: no reader of a
    folder or a pattern of files takes it for part of a volume."""
    return path.with_name(f".{path.name}.{os.getpid()}.{kind}")


@contextlib.contextmanager
def replacing(path: Path) -> Iterator[Path]:
    """A temporary path beside ``path`` that replaces it when the block
    completes, and is removed if the block or the replacing fails."""
    path = Path(path)
    with replacing_all([path]) as (temporary,):
        yield temporary


@contextlib.contextmanager
def replacing_all(paths: Sequence[Path]) -> Iterator[list[Path]]:
    """Temporary paths beside each of ``paths`` that replace them all when
    the block completes (see :func:`_put_in_place`), and are removed if
    the block or the replacing fails."""
    paths = [Path(path) for path in paths]
    temporaries = [_temporary(path) for path in paths]
    try:
        yield temporaries
        if len(paths) == 1:
            os.replace(temporaries[0], paths[0])  # one file: in one step
        else:
            _put_in_place(temporaries, paths)
    except BaseException as error:
        for temporary in temporaries:
            temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            final = dict(zip(map(str, temporaries), paths)).get(str(error.filename), paths[0])
            raise naming(error, final) from None
        raise


def _put_in_place(temporaries: Sequence[Path], paths: Sequence[Path]) -> None:
    """Renames ``temporaries`` to ``paths``, all or none: the files there
    are first set aside under hidden names, and put back when any rename
    fails or is interrupted (a file that cannot be renamed, Ctrl-C), so
    that the old files stay whole until every new one is in place; they
    are removed only then."""
    set_aside: list[tuple[Path, Path]] = []
    placed: list[Path] = []
    try:
        for path in paths:
            if os.path.lexists(path):
                kept = _temporary(path, "old")
                os.rename(path, kept)
                set_aside.append((path, kept))
        for temporary, path in zip(temporaries, paths):
            os.rename(temporary, path)
            placed.append(path)
    except BaseException:
        for path in placed:
            path.unlink()
        for path, kept in set_aside:
            os.rename(kept, path)
        raise
    for _, kept in set_aside:
        kept.unlink()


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
