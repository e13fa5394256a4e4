"""Raw detector counts to line integrals, read a block of views at a time.

A scanner records, for every view, the counts ``c`` behind the object, and
separately open-beam (flat) images ``f`` and dark images ``d`` taken with
the beam off.  The line integral of the attenuation along a sample's ray is

    p = -log((c - d) / (f - d)),

the log of the fraction of the open beam that came through.  Flat and dark
stacks are averaged into one image each; without a dark the dark current is
taken as 0.  The arithmetic is in double precision and rounded to float32
once, at the end.

Two kinds of sample have no finite logarithm, and are never turned silently
into inf or NaN:

- a pixel whose flat is not above its dark saw no open beam, so its
  transmission is unknown: its line integrals are set to 0 in every view;
- a transmission below :data:`MIN_TRANSMISSION` (counts at or below the
  dark, mostly: noise where almost nothing comes through) is raised to it,
  a line integral of at most 13.8.

Both are counted and stated in one line per read, through ``report``.
Counts or fields that are not finite (NaN, inf) are refused, naming the
file, the image and the pixel.

The result is float32 in the library's order ``[n_u][n_v][n_views]``,
filled block by block of views, so that raw counts and line integrals are
never both held whole.
"""
from __future__ import annotations

import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from ..errors import ArgumentError
from ..orders import check_order, in_order
from ..geometry import Geometry
from .mapped import FileStack
from .projections import StackShape, detector_fix, stated_detector, stated_views, views_fix
from .slicing import three_slices

# The smallest transmission kept: a 16-bit detector resolves about 1.5e-5
# of its full scale, so nothing measurable lies below.
MIN_TRANSMISSION = 1e-6

# Raw counts read at once, as float64 (the working copy); at least one view.
BLOCK_BYTES = 64 << 20


class ImageStack:
    """Images ``[index][row][column]`` stored in a file or files, read a few
    at a time.  Subclasses give ``shape`` and ``dtype`` and read images."""

    path: Path
    shape: tuple[int, int, int]
    dtype: np.dtype
    # Whether a read decodes whole images, whatever rows it asks for.
    decodes_whole_images = False

    def __init__(self) -> None:
        self.bytes_read = 0

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        """Images ``indices`` (increasing), detector rows ``rows``, as
        ``[len(indices), rows, columns]`` in the file's dtype."""
        raise NotImplementedError

    def locate(self, index: int) -> str:
        """Where image ``index`` is, for messages: a file and a position."""
        raise NotImplementedError

    @property
    def image_bytes(self) -> int:
        return self.shape[1] * self.shape[2] * self.dtype.itemsize


def contiguous_runs(indices: Sequence[int]) -> list[tuple[int, int]]:
    """``[start, stop)`` ranges covering increasing ``indices``."""
    runs: list[tuple[int, int]] = []
    for index in map(int, indices):
        if runs and runs[-1][1] == index:
            runs[-1] = (runs[-1][0], index + 1)
        else:
            runs.append((index, index + 1))
    return runs


def deflated_bound(size: int) -> int:
    """The most bytes zlib's deflate takes for ``size`` bytes of data (its
    compressBound): a stored piece larger than that is damaged, or made to
    inflate far past its data, which HDF5 and tifffile would inflate whole
    before keeping a piece's worth."""
    return size + size // 4096 + size // 16384 + size // 33554432 + 13


def read_part(data: Any, selection: Any, where: str) -> np.ndarray:
    """``data[selection]`` as a numpy array; a file that fails to give it
    (a damaged HDF5 chunk: "inflate() failed") is named by ``where``."""
    try:
        return np.asarray(data[selection])
    except OSError as error:
        raise ValueError(f"{where}: cannot be read ({error})") from None


class ArrayStack(ImageStack):
    """Images held by an array that slices lazily: a memory map of an
    uncompressed file, or an HDF5 dataset.  ``where`` names one image, as
    ``where.format(index)``."""

    def __init__(self, path: Path, data: Any, where: str):
        super().__init__()
        self.path, self.data, self.where = Path(path), data, where
        self.shape, self.dtype = tuple(data.shape), np.dtype(data.dtype)
        self.mapped = FileStack.of(data, path)
        # A chunked HDF5 dataset decodes whole chunks, which hold whole rows
        # of an image or more.
        self.decodes_whole_images = self.mapped is None and getattr(data, "chunks", None) is not None

    def read(self, indices: Sequence[int], rows: slice) -> np.ndarray:
        runs = contiguous_runs(indices)
        parts = [self._run(start, stop, rows) for start, stop in runs]
        images = parts[0] if len(parts) == 1 else np.concatenate(parts)
        self.bytes_read += images.nbytes
        return images

    def _run(self, start: int, stop: int, rows: slice) -> np.ndarray:
        if self.mapped is not None and rows.step in (None, 1):
            out = np.empty((stop - start, len(range(*rows.indices(self.shape[1])))) + self.shape[2:], self.dtype)
            return self.mapped.read(start, rows, out)
        try:
            return np.asarray(self.data[start:stop, rows, :])
        except OSError:  # names the first image that fails alone
            for index in range(start, stop):
                read_part(self.data, (slice(index, index + 1), rows), self.locate(index))
            return read_part(self.data, (slice(start, stop), rows), self.locate(start))

    def locate(self, index: int) -> str:
        return self.where.format(index)


@dataclass(frozen=True)
class Images:
    """Some images of a stack: ``indices`` (increasing) into ``stack``."""
    stack: ImageStack
    indices: np.ndarray

    @classmethod
    def every(cls, stack: ImageStack) -> "Images":
        return cls(stack, np.arange(stack.shape[0]))

    def __len__(self) -> int:
        return len(self.indices)

    def blocks(self, rows: slice) -> Iterator[tuple[int, np.ndarray, np.ndarray]]:
        """``(first, indices, images)`` for blocks of the images, ``rows`` of
        each: ``images`` are the images ``indices``, which start at position
        ``first``.  A block is about :data:`BLOCK_BYTES` once widened to
        float64."""
        pixels = len(range(*rows.indices(self.stack.shape[1]))) * self.stack.shape[2]
        per_block = max(1, BLOCK_BYTES // max(8 * pixels, 1))
        for first in range(0, len(self.indices), per_block):
            chosen = self.indices[first:first + per_block]
            yield first, chosen, self.stack.read(chosen, rows)


@dataclass(frozen=True)
class ScanImages:
    """What a scanner file holds: the projections, the flat and dark
    images where the file carries them, and the rotation angle of every
    projection [degrees] where it records them."""
    projections: Images
    flats: Images | None = None
    darks: Images | None = None
    angles: np.ndarray | None = None


def check_real(stack: ImageStack) -> None:
    if stack.dtype.kind not in "fiu":
        raise ValueError(f"{stack.path}: samples of type {stack.dtype} are not counts (integers or reals)")


def _first_non_finite(images: np.ndarray, stack: ImageStack, chosen: Sequence[int], rows: slice) -> None:
    if images.dtype.kind != "f":
        return
    bad = ~np.isfinite(images)
    if bad.any():
        k, row, column = np.argwhere(bad)[0]
        raise ValueError(f"{stack.locate(chosen[k])}: sample {images[k, row, column]} at row "
                         f"{row + (rows.start or 0)}, column {column} is not finite")


def _check_some(images: Images, role: str) -> None:
    if len(images) == 0:
        raise ValueError(f"{images.stack.path}: holds no {role} images")


def _image_size(stack: ImageStack) -> str:
    return f"{stack.shape[2]} x {stack.shape[1]} pixels (columns x rows)"


def _check_projection_size(projections: Images, geometry: Geometry | StackShape) -> None:
    """Refuses projection images of another size than the detector
    ``geometry`` states, naming what to set in its author's names."""
    stack = projections.stack
    _check_some(projections, "projection")
    rows, columns = stack.shape[1:]
    if (rows, columns) != (geometry.n_v, geometry.n_u):
        swapped = ", swapped" if (rows, columns) == (geometry.n_u, geometry.n_v) else ""
        raise ValueError(f"{stack.path}: the projection images are {_image_size(stack)}, but "
                         f"{stated_detector(geometry)}{swapped}: {detector_fix(geometry, columns, rows)}")
    if len(projections) != geometry.n_views:
        raise ValueError(f"{stack.path}: holds {len(projections)} projections, but {stated_views(geometry)}: "
                         f"{views_fix(geometry, len(projections))}")


def _check_image_shape(images: Images, detector: tuple[int, int], role: str) -> None:
    stack = images.stack
    _check_some(images, role)
    if tuple(stack.shape[1:]) != detector:
        raise ArgumentError(f"{stack.path}: the {role} images are {_image_size(stack)}, but the projections are "
                            f"{detector[1]} x {detector[0]}: give the {role} images of this detector ({{{role}}})",
                            role)


def mean_image(images: Images, detector: tuple[int, int], role: str) -> np.ndarray:
    """The mean of ``images`` (a flat or dark stack) as one float64 image,
    once their size is the detector's ``(n_v, n_u)``."""
    check_real(images.stack)
    _check_image_shape(images, detector, role)
    total = np.zeros(detector, dtype=np.float64)
    whole = slice(0, detector[0])
    for _, chosen, block in images.blocks(whole):
        _first_non_finite(block, images.stack, chosen, whole)
        total += block.sum(axis=0, dtype=np.float64)
    return total / len(images)


def _check_open_beam(dead: np.ndarray, flats: Images, darks: Images | None) -> None:
    """Refuses fields that leave most of the detector without open beam: a
    flat not above the dark is a dead pixel, and when most pixels are dead
    the fields are wrong, not the detector."""
    count = int(np.count_nonzero(dead))
    if 2 * count > dead.size:
        against = f" (dark {darks.stack.path})" if darks is not None else " (no dark: 0)"
        raise ValueError(f"{flats.stack.path}: the flat is not above the dark{against} in {count} of {dead.size} "
                         f"pixels, so most of the detector saw no open beam: are the flat and dark swapped, or "
                         f"is the flat a dark?")


class CountsSource:
    """Line integrals from the raw counts of ``projections``, normalised
    with the mean of ``flats`` (required) and that of ``darks`` (none: 0).
    Offers what the slab driver reads: :meth:`array`, :meth:`rows`,
    ``bytes_read`` and ``total_bytes``.

    ``progress(done, total)`` is called after each block of views;
    ``report(line)`` receives the one line stating what was clipped, after
    each read that clipped anything.  Silent without them: ``clipped``
    counts the clipped samples of all reads, ``dead`` marks the pixels
    without open beam.
    """

    def __init__(self, projections: Images, geometry: Geometry | StackShape, flats: Images | None,
                 darks: Images | None, *, progress: Callable[[int, int], None] | None = None,
                 report: Callable[[str], None] | None = None):
        stack = projections.stack
        detector = (geometry.n_v, geometry.n_u)
        check_real(stack)
        _check_projection_size(projections, geometry)
        self.path, self.projections, self.geometry = stack.path, projections, geometry
        self.progress, self.report = progress, report
        if flats is None:
            raise ArgumentError(f"{stack.path}: raw counts need a flat field (open-beam images), and the file "
                             "carries none: give one ({flat})", "flat")
        flat = mean_image(flats, detector, "flat")
        dark = np.zeros(detector) if darks is None else mean_image(darks, detector, "dark")
        open_beam = flat - dark
        self.dead = ~(open_beam > 0)
        _check_open_beam(self.dead, flats, darks)
        # Dead pixels divide by 1 and are then set to transmission 1, so
        # that no division by zero happens on the way.
        self.open_beam = np.where(self.dead, 1.0, open_beam)
        self.dark = dark
        self.clipped = 0

    @property
    def bytes_read(self) -> int:
        return self.projections.stack.bytes_read

    @property
    def total_bytes(self) -> int:
        return len(self.projections) * self.projections.stack.image_bytes

    def array(self, progress: Callable[[int, int], None] | None = None, order: str = "library") -> np.ndarray:
        """All line integrals as ``proj[n_u, n_v, n_views]`` (``order="numpy"``:
        ``proj[n_views, n_v, n_u]``, the same array with reversed axes),
        float32: :meth:`read`."""
        check_order(order)
        return in_order(self.read(progress), order)

    def read(self, progress: Callable[[int, int], None] | None = None) -> np.ndarray:
        """All line integrals read into one float32 array ``proj[n_u, n_v,
        n_views]``; ``progress``, when given, in place of the source's own."""
        return self.rows(0, self.geometry.n_v, progress)

    def rows(self, b0: int, b1: int, progress: Callable[[int, int], None] | None = None) -> np.ndarray:
        """Rows ``[b0, b1)`` as float32 ``[n_u, b1 - b0, n_views]``."""
        progress = progress or self.progress
        g = self.geometry
        rows = slice(b0, b1)
        out = np.empty((g.n_u, len(range(b0, b1)), g.n_views), dtype=np.float32)
        clipped = 0
        for first, chosen, counts in self.projections.blocks(rows):
            _first_non_finite(counts, self.projections.stack, chosen, rows)
            integrals, low = self._line_integrals(counts, rows)
            clipped += low
            # Row by row: each row's transpose fits in cache, where the
            # whole block's walks memory with a stride on one side.
            for row in range(out.shape[1]):
                out[:, row, first:first + len(chosen)] = integrals[:, row, :].T
            if progress:
                progress(first + len(chosen), g.n_views)
        self.clipped += clipped
        self._report(clipped, out.size, rows)
        return out

    def samples(self) -> "LineIntegrals":
        """The line integrals as ``proj[n_u, n_v, n_views]`` that slices
        lazily: a selection reads only its rows and views of counts."""
        return LineIntegrals(self)

    def _line_integrals(self, counts: np.ndarray, rows: slice) -> tuple[np.ndarray, int]:
        """``-log`` of the transmission of ``counts`` (rows ``rows``), float64,
        and how many samples were raised to :data:`MIN_TRANSMISSION`."""
        transmission = counts.astype(np.float64)
        transmission -= self.dark[rows]
        transmission /= self.open_beam[rows]
        dead = self.dead[rows]
        if dead.any():
            transmission[:, dead] = 1.0
        low = transmission < MIN_TRANSMISSION
        clipped = int(np.count_nonzero(low))
        if clipped:
            transmission[low] = MIN_TRANSMISSION
        np.log(transmission, out=transmission)
        return np.negative(transmission, out=transmission), clipped

    def _report(self, clipped: int, samples: int, rows: slice) -> None:
        dead = int(np.count_nonzero(self.dead[rows]))
        if not self.report or not (clipped or dead):
            return
        where = "" if (rows.start, rows.stop) == (0, self.geometry.n_v) else f" rows [{rows.start}, {rows.stop})"
        notes = []
        if clipped:
            notes.append(f"{clipped} of {samples} samples with counts at or below the dark, or under "
                         f"{MIN_TRANSMISSION:g} of the open beam, clipped to transmission {MIN_TRANSMISSION:g} "
                         f"(line integral {-np.log(MIN_TRANSMISSION):.1f})")
        if dead:
            notes.append(f"{dead} detector pixels whose flat is not above the dark set to line integral 0")
        self.report(f"{self.path}{where}: " + "; ".join(notes))


class LineIntegrals:
    """The line integrals of a :class:`CountsSource` as an array
    ``proj[n_u, n_v, n_views]`` (float32) that slices lazily: a selection
    ``[columns, rows, views]`` (slices) reads those rows of those views'
    counts and turns them into line integrals, as :meth:`CountsSource.rows`
    does, sample by sample.  Selections may be read on several threads at
    once; :meth:`report_read` states, through the source's ``report``, what
    was clipped in those read since the last report."""

    def __init__(self, source: CountsSource):
        self.source = source
        self.shape, self.dtype = source.geometry.proj_shape, np.dtype(np.float32)
        self.decodes_whole_images = source.projections.stack.decodes_whole_images
        self._counting = threading.Lock()
        self._clipped = self._samples = 0
        self._rows: tuple[int, int] | None = None

    def __getitem__(self, selection: Any) -> np.ndarray:
        columns, rows, views = three_slices(selection)
        n_u, n_v, _ = self.shape
        rows = slice(*rows.indices(n_v))
        images = self.source.projections
        chosen = images.indices[views]
        counts = images.stack.read(chosen, rows)
        _first_non_finite(counts, images.stack, chosen, rows)
        integrals, clipped = self.source._line_integrals(counts, rows)
        with self._counting:
            self._clipped += clipped
            self._samples += integrals.size
            self._rows = (rows.start, rows.stop) if self._rows is None else \
                (min(self._rows[0], rows.start), max(self._rows[1], rows.stop))
        return integrals.transpose(2, 1, 0)[columns].astype(np.float32)

    def report_read(self, state: bool = True) -> None:
        """States what was clipped in the selections read since the last
        report, or with ``state`` false forgets it (they are read again)."""
        with self._counting:
            clipped, samples, rows = self._clipped, self._samples, self._rows
            self._clipped = self._samples = 0
            self._rows = None
        if state and rows is not None:
            self.source.clipped += clipped
            self.source._report(clipped, samples, slice(*rows))
