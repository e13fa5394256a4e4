"""Which files a command reads and writes, checked before any work: no
command writes a file it reads or writes two outputs to one file, however
the paths are spelled (``./x`` and ``x``, a symbolic or a hard link, a file
inside a folder-shaped store); every output can be written where it goes."""
from __future__ import annotations

import hashlib
import itertools
import os
import shutil
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Iterator, Sequence


@dataclass(frozen=True)
class Files:
    """The files behind one path a command names: ``paths[0]`` is that path,
    any others go with it (a MetaImage header's data file, say).  ``role``
    names them for the user ("the projections", "the output");
    ``nbytes`` is the space a write needs, where known; ``folder``: the
    path is a folder of files (a Zarr store) that a write may add to;
    ``paired``: the other paths go with it (a header's data file), so
    that one there without it is not its own (False: the slices a pattern
    names)."""

    role: str
    paths: list[Path]
    nbytes: int = field(default=0, compare=False)
    folder: bool = False
    paired: bool = True

    def describe(self, index: int) -> str:
        if index == 0:
            return f"{self.role} {self.paths[0]}"
        return f"{self.paths[index]} (data file of {self.role} {self.paths[0]})"


SAME = "is the same file as"


def _relation(a: Path, b: Path) -> str | None:
    """How ``a`` stands to ``b`` on disk: the same file, inside it, holding
    it, or ``None`` when they are apart."""
    real_a, real_b = Path(os.path.realpath(a)), Path(os.path.realpath(b))
    if real_a == real_b:
        return SAME
    try:
        if os.path.samefile(a, b):  # hard links: one file under two names
            return SAME
    except OSError:  # one of them does not exist (yet)
        pass
    if real_a.is_relative_to(real_b):
        return "lies inside"
    if real_b.is_relative_to(real_a):
        return "holds"
    return None


def same_file(a: Path, b: Path) -> bool:
    return _relation(a, b) == SAME


def beside(owner: Path, name: str, what: str) -> Path:
    """The file ``name`` that file ``owner`` refers to (``what``, for
    messages), in ``owner``'s folder or below it.  A name that leads out of
    that folder (absolute, or through ``..``) is refused: a file read
    elsewhere (/etc/passwd, another user's scan) is read only when given
    itself."""
    if Path(name).is_absolute() or ".." in Path(name).parts:
        raise ValueError(f"{owner}: {what} {name!r} lies outside the folder of {Path(owner).name}; give "
                         f"that file itself, or keep it beside {Path(owner).name}")
    return Path(owner).parent / name


def _entries(groups: Sequence[Files]) -> list[tuple[Files, int]]:
    return [(files, index) for files in groups for index in range(len(files.paths))]


def _first_meeting(pairs: Iterable[tuple[tuple[Files, int], tuple[Files, int]]]) -> str | None:
    for (a, i), (b, j) in pairs:
        relation = _relation(a.paths[i], b.paths[j])
        if relation:
            return f"{a.describe(i)} {relation} {b.describe(j)}"
    return None


def check_distinct(reads: Sequence[Files], writes: Sequence[Files]) -> None:
    """``ValueError`` naming both paths when a file written is one read (or
    inside it, or holds it), or when two writes meet."""
    written = _entries(writes)
    meeting = _first_meeting((w, r) for w in written for r in _entries(reads))
    if meeting:
        raise ValueError(f"{meeting}; writing it would destroy an input: choose another output name")
    meeting = _first_meeting(itertools.combinations(written, 2))
    if meeting:
        raise ValueError(f"{meeting}; one would overwrite the other: choose another output name")


def check_readable(paths: Sequence[Path]) -> None:
    """``ValueError`` naming the first of ``paths`` that is there but is
    neither a file nor a folder: a pipe would block the read until some
    other program writes to it, a device (/dev/zero) may never end."""
    for path in paths:
        if os.path.exists(path) and not (os.path.isfile(path) or os.path.isdir(path)):
            raise ValueError(f"{path}: not a regular file (a pipe or a device); give the file that holds the data")


def check_writable(files: Files) -> None:
    """``ValueError`` naming the output when one of its files could not be
    written: its folder is missing or not writable, a folder stands where a
    file goes, a file that goes with it (a MetaImage header's ``.raw``) is
    there without it, so not its own, or the disk lacks ``files.nbytes``
    free."""
    named = files.paths[0]
    for path in files.paths[1:] if files.paired else []:
        if os.path.lexists(path) and not os.path.lexists(named):
            raise ValueError(f"{named}: {path} exists without {Path(named).name} and may be another program's; "
                             f"it is left as it is: remove it or choose another output name")
    for path in files.paths:
        path = Path(path)
        folder = path.parent
        if not folder.is_dir():
            raise ValueError(f"{named}: folder {folder} does not exist")
        if path.is_dir() != files.folder and path.exists():
            raise ValueError(f"{named}: {path} is {'not ' if files.folder else ''}a folder")
        target = path if files.folder and path.is_dir() else folder
        if not os.access(target, os.W_OK | os.X_OK):
            raise ValueError(f"{named}: folder {target} is not writable (permissions or a read-only file system)")
    free = shutil.disk_usage(Path(named).parent).free
    if files.nbytes > free:
        raise ValueError(f"{named}: needs {files.nbytes / 2**20:.1f} MiB, but only {free / 2**20:.1f} MiB "
                         f"are free on the disk of {Path(named).parent}")


def _files_under(root: Path) -> Iterator[Path]:
    """Every file at or under ``root``, in a fixed order."""
    if not root.is_dir():
        yield root
        return
    for folder, folders, names in os.walk(root):
        folders.sort()
        yield from (Path(folder) / name for name in sorted(names))


# The contents behind a fingerprint: blocks of SAMPLE_BYTES at the start and
# the end of every file (headers, a TIFF's or HDF5 file's metadata) and
# SAMPLES more spread evenly over all the files' bytes, so that the cost
# stays about 1 MiB plus 8 KiB a file, however large the input.
SAMPLE_BYTES = 4096
SAMPLES = 256


def _sample_offsets(size: int, start: int, step: int) -> list[int]:
    """Where the blocks of a file of ``size`` bytes start: at its two ends,
    and wherever a multiple of ``step`` falls in it, counting from
    ``start`` (the file's place among all the files' bytes)."""
    spread = range(-(-start // step) * step - start, size, step)
    return sorted({0, max(size - SAMPLE_BYTES, 0), *spread})


def fingerprint(paths: Sequence[Path]) -> dict:
    """What identifies the files at or under ``paths``: the resolved name,
    size and modification time of each, and blocks of their contents (see
    :data:`SAMPLES`), hashed with BLAKE2.  A file rewritten, grown, cut or
    touched changes it; so does another file put in its place with the
    same size and time (``cp -p``, ``tar -x``), or the same file reached by
    another resolved path."""
    files = [(Path(os.path.realpath(file)), os.stat(file)) for root in paths for file in _files_under(Path(root))]
    total = sum(status.st_size for _, status in files)
    step = max(total // SAMPLES, SAMPLE_BYTES)
    digest = hashlib.blake2b(digest_size=16)
    start = 0
    for file, status in files:
        digest.update(f"{file}\0{status.st_size}\0{status.st_mtime_ns}\n".encode())
        if stat.S_ISREG(status.st_mode):  # never a device or a pipe, which may not end
            with open(file, "rb") as data:
                for offset in _sample_offsets(status.st_size, start, step):
                    data.seek(offset)
                    digest.update(data.read(SAMPLE_BYTES))
        start += status.st_size
    return {"files": len(files), "bytes": total, "digest": digest.hexdigest()}
