"""A scan's files opened as one input: its geometry file read, whichever
kind it is, and its projections opened to be read a block at a time.

Every kind of geometry file is a row of :data:`GEOMETRY_KINDS`, as every
volume format is a row of the formats' table: how its files are told apart
and read, which options it takes, how its samples are opened and how the
column offset is set in it.  What comes out is an :class:`Input`: the
description the pipeline reconstructs (the library's record or a
:class:`~fdk_angle.scan.Scan`), its samples (opened when first used, so
that the outputs are checked first, and never read whole here), the frame
and grid the volume is written in, and the files it reads.

The options a kind does not take are refused, naming the kinds that do,
before any samples are opened.
"""
from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Mapping

import numpy as np

from . import formats, rtk
from .checks import checked_geometry
from .errors import ArgumentError
from .formats.grid import DEFAULT_UNIT, LIBRARY_FRAME, Frame, Grid
from .formats.json_edit import write_number
from .formats.projections import StackShape
from .geometry import Geometry, from_json_source
from .reduction import Reduction
from .scan import COMMENT, Scan, with_stored_rows


@dataclass(frozen=True)
class OptionGroup:
    """Options that go together: a kind of geometry file takes all of them
    or none.  ``refused`` says why a kind that takes none refuses them,
    ``{option}`` standing for the one given."""

    names: tuple[str, ...]
    refused: str


# How the projections are read: their order and their format's options.
READING = OptionGroup(("layout", "flat", "dark", "dataset"),
                      "an RTK geometry takes its projections as RTK writes them (a MetaImage stack of line "
                      "integrals, [view][row][column]), and so takes no {option}")
# The volume's grid, given apart from the file.
GRID = OptionGroup(("dimension", "spacing", "origin"),
                   "the record gives its grid in the file (nx, ny, nz, fov_radius, pitch_z and vol_shift_x, y "
                   "and z); edit those")
# A Scan's own choices: its redundancy weights, mask and resampling in angle.
SCAN_CHOICES = OptionGroup(("short_scan_weights", "parker_q", "displaced_detector_weights", "resample_angles",
                            "outside"),
                           "the library's record reconstructs a full turn on its own detector, with no weights, "
                           "mask or resampling to choose")
# Fewer views and pixels than the scan's, for a quick look.
REDUCTION = OptionGroup(("views", "bin"),
                        "the record and an RTK geometry are reconstructed from every view and pixel their files "
                        "describe; describe the views and detector wanted as a Scan")
OPTION_GROUPS = (READING, GRID, SCAN_CHOICES, REDUCTION)


@dataclass(frozen=True)
class Input:
    """A scan's files opened: ``described`` is what the pipeline
    reconstructs, ``samples`` its projections, opened by ``opened`` when
    first asked for (the record's: the file's
    :class:`~fdk_angle.formats.ProjectionSource`; a Scan's:
    ``proj[column, row, view]`` that slices lazily).  The volume is
    written along ``frame``'s axes with its voxels placed by ``world`` (in
    the default unit).  ``files`` are the files read;
    ``layout`` and ``reading`` say how the projections are read (what the
    slab store records as the input's identity).  ``held`` is what the
    geometry file itself holds."""

    projections: Path
    geometry: Path
    described: Scan | Geometry
    opened: Callable[[], Any]
    frame: Frame
    world: Grid
    files: tuple[formats.Files, ...]
    layout: str | None
    reading: Mapping[str, Any]
    held: Any
    kind: GeometryKind | None = None

    @property
    def samples(self) -> Any:
        return self.opened()

    def rows_reader(self) -> Callable[[int, int], np.ndarray]:
        """The samples opened (and refused here where they cannot be
        read), as a reader of their detector rows ``[first, last)``,
        ``[column, row, view]``."""
        samples = self.samples
        if isinstance(samples, formats.ProjectionSource):
            return samples.rows
        return lambda first, last: samples[:, first:last, :]

    @property
    def shape(self) -> tuple[int, int, int]:
        """The volume's shape along its frame's axes."""
        library_shape = self.described.volume_shape if isinstance(self.described, Scan) else self.described.shape
        return self.frame.from_library(library_shape)

    def grid(self, unit: str = DEFAULT_UNIT) -> Grid:
        return dataclasses.replace(self.world, unit=unit)

    def with_column_offset(self, offset: float) -> "Input":
        """The input with the central ray ``offset`` columns from the
        detector's centre."""
        if isinstance(self.described, Scan):
            described = dataclasses.replace(self.described,
                                            detector_offset=(offset, self.described.detector_offset[1]))
        else:
            described = dataclasses.replace(self.described, det_offset_u=offset)
        return dataclasses.replace(self, described=described)

    def output_files(self, path: str | os.PathLike, encoding: formats.Encoding = formats.FLOAT32,
                     by_slabs: bool = False) -> formats.Files:
        """The files of the volume written to ``path``, refused before any
        work where the format cannot hold it: its limits, or NaN voxels
        (``outside = nan``) stored as whole numbers."""
        if encoding.scaled and isinstance(self.described, Scan) and self.described.outside == "nan":
            raise ArgumentError(f"outside = nan: {encoding.dtype} holds no NaN; write float32, or blank with "
                                "{outside} zero", "outside")
        return formats.volume_files(path, nbytes=0 if by_slabs else 4 * int(np.prod(self.shape)),
                                    by_slabs=by_slabs, shape=self.shape, encoding=encoding)

    def write_column_offset(self, offset: float) -> str:
        """Sets the column offset in the geometry file, the rest of the file
        kept byte for byte; says what was set."""
        return self.kind.write_offset(self.geometry, offset)

    def offset_lines(self, offset: float) -> list[str]:
        """The lines that state ``offset`` in the geometry file's own terms,
        where they are not the description's."""
        return [self.kind.restated_offset(self, offset)] if self.kind.restated_offset else []


@dataclass(frozen=True)
class GeometryKind:
    """One kind of geometry file.  ``suffix``: the suffix its files are
    told apart by; None for a JSON object, told apart by ``keys`` (any of
    them there, or a comment; None: none of the other kinds' keys).
    ``read``: the file's path, or a JSON object, to what it holds.
    ``takes``: the option groups it takes.  ``open``: what it holds and
    the options given to the :class:`Input`.  ``write_offset`` sets the
    column offset in the file and says what it set (None: not written
    here, ``offset_advice`` says what to do instead); ``restated_offset``,
    where the file states the offset in its own terms, gives the line
    that states a new one."""

    name: str
    suffix: str | None
    read: Callable[[Any], Any]
    takes: tuple[OptionGroup, ...]
    open: Callable[..., Input]
    keys: frozenset[str] | None = None
    write_offset: Callable[[Path, float], str] | None = None
    offset_advice: str = ""
    restated_offset: Callable[[Input, float], str] | None = None


def _reading(projections: Path, options: Mapping[str, Any],
             report: Callable[[str], None] | None) -> dict[str, Any]:
    """The options of the projections' format: flat and dark fields, the
    dataset, and where it reports what it clipped (when it does)."""
    reading = {name: options.get(name) for name in READING.names if name != "layout"}
    if report is not None and "report" in formats.projection_format(projections).options:
        reading["report"] = report
    return reading


def _files(projections: Path, geometry: Path, reading: Mapping[str, Any]) -> tuple[formats.Files, ...]:
    return formats.projection_files(projections, **reading), formats.Files("the geometry", [geometry])


def _file_input(held: Any, described: Scan | Geometry, stack: Geometry | StackShape, world: Grid, projections: Path,
                geometry: Path, options: Mapping[str, Any], report: Callable[[str], None] | None,
                samples_of: Callable[[formats.ProjectionSource], Any]) -> Input:
    """An input whose projections are read as their format says (line
    integrals or raw counts), the stack of ``stack``'s shape, in the
    library's frame; ``samples_of`` the opened file gives its samples."""
    layout = options.get("layout")
    reading = _reading(projections, options, report)
    files = _files(projections, geometry, reading)
    opened = _OnFirstUse(lambda: samples_of(formats.open_projections(projections, stack, layout, **reading)))
    return Input(projections, geometry, described, opened, LIBRARY_FRAME, world, files, layout, reading, held)


def _open_record(held: Geometry, projections: Path, geometry: Path, options: Mapping[str, Any],
                 report: Callable[[str], None] | None, for_volume: bool) -> Input:
    described = checked_geometry(held)  # its scratch memory too
    if for_volume:
        described.check_seen()  # a Scan checks this as it is made
    # The pipeline reads the file whole, or a slab's rows at a time.
    return _file_input(held, described, described, Grid.of(described), projections, geometry, options, report,
                       lambda source: source)


def _open_scan(held: Scan, projections: Path, geometry: Path, options: Mapping[str, Any],
               report: Callable[[str], None] | None, for_volume: bool) -> Input:
    whole = with_stored_rows(dataclasses.replace(with_grid(held, options), **_given(options, SCAN_CHOICES)),
                             projections)
    # The file holds the whole scan (its recorded angles are those of
    # every view); the reduction chooses among its samples as they are read.
    stack = StackShape(*whole.detector_shape, whole.n_views, whole.start_angle, whole.rotation * whole.step)
    reduction = Reduction.of(whole, options.get("views"), options.get("bin"))
    described = reduction.scan(whole)
    # Read a block at a time as the pipeline asks, never whole.
    return _file_input(held, described, stack, Grid.of(described.geometry()), projections, geometry, options, report,
                       lambda source: reduction.samples(source.samples()))


def with_grid(scan: Scan, options: Mapping[str, Any]) -> Scan:
    """``scan`` with the grid the options give, in its own frame:
    ``dimension`` its volume_shape, ``spacing`` its voxel_size, and
    ``origin``, the first voxel's position, places volume_centre (without
    it the scan's centre stays)."""
    given = _given(options, GRID)
    if not given:
        return scan
    shape = tuple(given.get("dimension", scan.volume_shape))
    spacing = tuple(given.get("spacing", scan.voxel_size))
    if spacing[0] != spacing[1]:
        raise ArgumentError(f"{{spacing}} {','.join(f'{s:g}' for s in spacing)}: a Scan's voxels have one size "
                            "along x and y (its frame's); give x and y equal", "spacing")
    centre = scan.volume_centre if "origin" not in given else \
        tuple(first + (n - 1) / 2 * size for first, n, size in zip(given["origin"], shape, spacing))
    try:
        return dataclasses.replace(scan, volume_shape=shape, voxel_size=spacing, volume_centre=centre)
    except ValueError as error:
        raise ArgumentError(f"{', '.join('{' + name + '}' for name in given)}: {error}", *given) from None


def _open_rtk(held: rtk.RtkGeometry, projections: Path, geometry: Path,
              options: Mapping[str, Any], report: Callable[[str], None] | None, for_volume: bool) -> Input:
    # Without a volume, a grid of one voxel: rtkfdk's default might reach
    # past the source of a small scan.
    grid = rtk.RtkGrid.centred(**_given(options, GRID)) if for_volume else rtk.RtkGrid.centred((1, 1, 1), (1, 1, 1))
    files = _files(projections, geometry, {})
    # The scan's detector is the stack's: its header is read here, and its
    # samples mapped with it.
    described, samples = rtk.scan_of(held, projections, grid, **_given(options, SCAN_CHOICES))
    return Input(projections, geometry, described, lambda: samples, rtk.RTK_FRAME, grid.world(), files, None, {},
                 held)


class _OnFirstUse:
    """A file's samples opened when first asked for, and once, whichever
    copy of the input asks."""

    def __init__(self, open_samples: Callable[[], Any]):
        self._open, self._samples = open_samples, None

    def __call__(self) -> Any:
        if self._samples is None:
            self._samples = self._open()
        return self._samples


def _given(options: Mapping[str, Any], group: OptionGroup) -> dict[str, Any]:
    return {name: options[name] for name in group.names if options.get(name) is not None}


def _write_record_offset(path: Path, offset: float) -> str:
    write_number(path, "det_offset_u", offset, absent=offset)
    return f"det_offset_u set to {offset:g}"


def _write_scan_offset(path: Path, offset: float) -> str:
    write_number(path, "detector_offset", offset, index=0, absent=[offset, 0.0])
    return f"detector_offset's column set to {offset:g}"


def _rtk_offset(opened: Input, offset: float) -> str:
    given = opened.held.values("ProjectionOffsetX")[0]
    return (f"RTK: ProjectionOffsetX = {rtk.projection_offset_x(opened.held, opened.described, offset):.6g} "
            f"(the geometry has {given:.6g})")


RECORD = GeometryKind("the library's record", None, Geometry.from_dict, (READING,), _open_record,
                      write_offset=_write_record_offset)
SCAN = GeometryKind("a Scan", None, Scan.from_dict, (READING, GRID, SCAN_CHOICES, REDUCTION), _open_scan,
                    keys=frozenset(f.name for f in dataclasses.fields(Scan))
                    - frozenset(f.name for f in dataclasses.fields(Geometry)),
                    write_offset=_write_scan_offset)
RTK = GeometryKind("an RTK geometry", ".xml", rtk.read_geometry, (GRID, SCAN_CHOICES), _open_rtk,
                   offset_advice="in RTK's XML set the ProjectionOffsetX printed for every projection",
                   restated_offset=_rtk_offset)
GEOMETRY_KINDS = (RECORD, SCAN, RTK)


def kind_by_suffix(path: Path) -> GeometryKind | None:
    return next((kind for kind in GEOMETRY_KINDS if kind.suffix == path.suffix), None)


def _json_kind(values: Any) -> tuple[GeometryKind, Any]:
    """The kind of a JSON geometry, told apart by its keys, and what it
    describes."""
    json_kinds = [kind for kind in GEOMETRY_KINDS if kind.suffix is None]
    kind = next((kind for kind in json_kinds if kind.keys and isinstance(values, dict)
                 and any(key in kind.keys or key.startswith(COMMENT) for key in values)),
                next(kind for kind in json_kinds if kind.keys is None))
    return kind, kind.read(values)


def read_geometry(path: str | os.PathLike) -> tuple[GeometryKind, Any]:
    """The kind of the geometry file at ``path`` and what it holds; errors
    name the file."""
    path = Path(path)
    kind = kind_by_suffix(path)
    if kind is not None:
        return kind, kind.read(path)
    return from_json_source(path, _json_kind)


def check_options(kind: GeometryKind, options: Mapping[str, Any]) -> None:
    for group in OPTION_GROUPS:
        given = [name for name in group.names if options.get(name) is not None]
        if given and group not in kind.takes:
            takers = " or ".join(other.name for other in GEOMETRY_KINDS if group in other.takes)
            raise ArgumentError(f"{{{given[0]}}} goes with {takers}: {group.refused.format(option=given[0])}",
                                given[0])


def open_input(projections: str | os.PathLike, geometry: str | os.PathLike, *,
               report: Callable[[str], None] | None = None, for_volume: bool = True, **options: Any) -> Input:
    """The scan of the projections at ``projections`` described by the
    geometry file at ``geometry`` (the library's record or a Scan as JSON,
    or RTK's XML), opened as an :class:`Input`.  ``options`` (None: not
    given) are those of :data:`OPTION_GROUPS`; ones the kind does not take
    are refused.  ``report`` receives what a projection format reports
    (the counts it clipped); ``for_volume=False``: only the samples are
    wanted, no volume's grid."""
    unknown = sorted(set(options) - {name for group in OPTION_GROUPS for name in group.names})
    if unknown:
        raise TypeError(f"open_input() got unexpected options: {', '.join(unknown)}")
    projections, geometry = Path(projections), Path(geometry)
    kind, held = read_geometry(geometry)
    check_options(kind, options)
    return dataclasses.replace(kind.open(held, projections, geometry, options, report, for_volume), kind=kind)


def check_offset_writable(path: str | os.PathLike) -> None:
    """Refuses, before any work, a geometry file the column offset cannot
    be written into."""
    path = Path(path)
    kind = kind_by_suffix(path)
    if kind is not None and kind.write_offset is None:
        raise ArgumentError(f"{path}: {{write}} goes with a JSON geometry (a Scan or the record); "
                            f"{kind.offset_advice}", "write")
    formats.check_writable(formats.Files("the geometry", [Path(os.path.realpath(path))]))

