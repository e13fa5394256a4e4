"""``fdk-angle`` (or ``python3 -m fdk_angle``): demo, simulate, reconstruct,
convert and preview, and the checks of a geometry (describe,
show-projection).

Every error on a file or an argument is one line on standard error and exit
code 2; outputs appear only once complete.
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib
import math
import os
import signal
import sys
import threading
import warnings
from pathlib import Path
from typing import Any, Callable, Iterator, NoReturn, Sequence

from . import __version__, distributed, formats, interrupted_while_starting, phantom, rtk, scan
from .checks import checked_geometry
from .formats.grid import LIBRARY_FRAME, Frame
from .centre import check_search, fit_centre
from .errors import ArgumentError
from .formats.json_edit import write_number
from .filtering import FILTERS, NON_FINITE
from .formats.projections import StackShape
from .geometry import Geometry, from_json_source
from .native import library as _native
from .native import preparation as native_preparation
from .native.library import load_library
from .optional import missing, require
from .orientation import view_angle, write_orientation_picture
from .pipeline import check_record_run, check_scan_run, reconstruct_record, reconstruct_scan
from .progress import Progress, say, step
from .summary import format_summary, summarise
from .unquoted_patterns import unrecognized_arguments

PROGRAM = "fdk_angle"
COMMAND = "fdk-angle"
# Optional modules --version reports, with what needs each.
OPTIONAL_MODULES = {"matplotlib": "demo, preview, show-projection", "tifffile": "TIFF", "h5py": "HDF5/NeXus", "zarr": "Zarr",
                    "mpi4py": "MPI", "nibabel": "NIfTI"}
LENGTH_UNITS = ("mm", "cm", "m", "um")
PHANTOMS = {"shepp-logan": phantom.shepp_logan, "cylinders": phantom.cylinders}
# z-planes of a reconstructed volume written at a time: its reordering into
# the file's order then stays in cache, and needs no copy of the volume
# (a quarter of the time of one pass over a 512^3 volume).
WRITE_DEPTH = 16


class UsageError(Exception):
    pass


class Terminated(KeyboardInterrupt):
    """SIGTERM (``kill``, a batch system's time limit), raised where Ctrl-C
    is, so that the same clean-up removes every file not yet complete."""


def _terminate(signum, frame) -> NoReturn:
    raise Terminated()


class _Parser(argparse.ArgumentParser):
    def parse_args(self, args=None, namespace=None):
        parsed, left_over = self.parse_known_args(args, namespace)
        if left_over:  # a pattern the shell expanded is told apart
            self.error(unrecognized_arguments(left_over))
        return parsed

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=COMMAND,
                     description="Cone-beam FDK reconstruction for a circular orbit and an "
                                 "equal-angle detector.",
                     epilog="Example: simulate scan.npy --size 64, then reconstruct scan.npy "
                            "--geometry scan.json --output volume.mhd")
    parser.add_argument("--version", action=_Versions, nargs=0,
                        help="show the package's, the library's and the Python modules' versions and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    volume_suffixes = ", ".join(formats.VOLUME_FORMATS) + "; a folder of TIFF slices, or out_####.tif"

    demo = commands.add_parser("demo", help="simulate a head phantom, reconstruct it, write slice images")
    demo.add_argument("--size", type=int, default=128, help="voxels along each axis (default 128)")
    demo.add_argument("--views", type=int, default=360, help="projections over the turn (default 360)")
    demo.add_argument("--filter", choices=FILTERS, default="ram-lak")
    demo.add_argument("--output", type=Path, default=Path("out/demo"), help="folder (default out/demo)")
    demo.add_argument("--library", help="path of libinterface_fdk_angle.so")

    simulate = commands.add_parser(
        "simulate", help="exact projections of a phantom, with their geometry as JSON beside them")
    simulate.add_argument("output", type=Path, help="projections to write: .npy, or raw float32 (.raw)")
    source = simulate.add_mutually_exclusive_group()
    source.add_argument("--geometry", type=Path, help="scan geometry (JSON); default: a covering scan")
    source.add_argument("--size", type=int, default=64, help="voxels along each axis of the covering scan "
                                                            "(default 64)")
    simulate.add_argument("--views", type=int, default=180, help="views of the covering scan (default 180)")
    simulate.add_argument("--phantom", choices=sorted(PHANTOMS), default="shepp-logan")
    simulate.add_argument("--layout", choices=formats.LAYOUTS, default="detector")
    simulate.add_argument("--truth", type=Path, help=f"also write the voxelised phantom ({volume_suffixes})")
    simulate.add_argument("--unit", choices=LENGTH_UNITS, default="mm",
                          help="the length unit of the geometry, recorded in a TIFF or NIfTI truth, as reconstruct "
                               "takes it (default mm; the covering scan, the demo's, is in cm)")

    reconstruct = commands.add_parser("reconstruct", help="projections in, attenuation volume out")
    reconstruct.add_argument("projections", type=Path,
                             help="line integrals (.npy, .zarr, MetaImage .mha/.mhd, or raw float32), or raw "
                                  "counts (.tif/.tiff file, folder or pattern; .h5/.hdf5/.nxs)")
    reconstruct.add_argument("--geometry", type=Path, required=True, help=GEOMETRY_HELP)
    reconstruct.add_argument("--output", type=Path, required=True,
                             help=f"volume to write: {volume_suffixes} (.zarr: slab by slab)")
    reconstruct.add_argument("--layout", choices=formats.LAYOUTS,
                             help="order of the samples in the file (default: the library's; views for counts)")
    reconstruct.add_argument("--filter", choices=FILTERS, default="ram-lak")
    reconstruct.add_argument("--cutoff", type=float, default=1.0,
                             help="the filter's cut-off, a fraction of the Nyquist frequency in (0, 1] (default 1)")
    reconstruct.add_argument("--centre", choices=("auto",),
                             help="auto: find the detector's column offset from the projections (as find-centre "
                                  "does) and reconstruct with it in place of the geometry's")
    reconstruct.add_argument("--non-finite", choices=NON_FINITE, default="refuse",
                             help="NaN or infinite samples: refuse the projections (default), or replace "
                                  "each by zero or by the mean of its finite neighbours along the row")
    reconstruct.add_argument("--library", help="path of libinterface_fdk_angle.so")
    _add_counts_options(reconstruct)
    slab_options = reconstruct.add_argument_group("slab reconstruction (--output ending in .zarr)")
    slab_options.add_argument("--rank", type=int, help="this process's index among --processes processes "
                              "(default: from MPI, else SLURM_ARRAY_TASK_ID, else 0)")
    slab_options.add_argument("--processes", type=int,
                              help="number of processes; alone, one process runs every slab")
    slab_options.add_argument("--slabs", type=int, help="number of z-slabs (default: the number of processes, "
                              "or that of an existing output)")

    _add_rtk_options(reconstruct)
    _add_storage_options(reconstruct)
    reconstruct.add_argument("--unit", choices=LENGTH_UNITS, default="mm",
                             help="the length unit of the geometry, recorded in TIFF and NIfTI outputs (default mm; "
                                  "RTK's geometry is in mm)")

    centre = commands.add_parser(
        "find-centre", help="the detector's column offset (centre of rotation) from the projections",
        description="Finds the detector's column offset, in pixels along the detector's own column axis, by "
                    "matching the rays of the orbit's plane with their conjugates (see fdk_angle.centre). Needs a "
                    "full turn, or 180 degrees plus the fan. The last line is detector_offset_column = VALUE, the "
                    "geometry's detector_offset column (Scan) or det_offset_u (record).")
    centre.add_argument("projections", type=Path, help="line integrals or raw counts, as reconstruct reads them")
    centre.add_argument("--geometry", type=Path, required=True, help=GEOMETRY_HELP)
    centre.add_argument("--layout", choices=formats.LAYOUTS,
                        help="order of the samples in the file (default: the library's; views for counts)")
    centre.add_argument("--search", type=float,
                        help="pixels either side of the detector's centre to search (default: a quarter of its "
                             "columns; any more than half its width searches the whole detector)")
    centre.add_argument("--write", action="store_true",
                        help="also set the offset found in the --geometry JSON (a Scan's detector_offset column "
                             "or a record's det_offset_u), changing nothing else in the file")
    _add_counts_options(centre)

    describe = commands.add_parser(
        "describe", help="a geometry's fan and cone angles, field of view, magnification and voxel size at the "
                         "detector, with warnings where the grid leaves the field of view")
    describe.add_argument("geometry", type=Path, help=GEOMETRY_HELP)
    describe.add_argument("--unit", choices=LENGTH_UNITS, default="mm",
                          help="the length unit of the geometry, for the figures (default mm)")
    rtk_describe = describe.add_argument_group(
        "RTK's scans (geometry ending in .xml)", "RTK's geometry has no detector size: its projections' header gives it.")
    rtk_describe.add_argument("--projections", type=Path, help="the projections (MetaImage, .mha or .mhd)")
    _add_rtk_grid_options(rtk_describe)

    show = commands.add_parser(
        "show-projection", help="one projection as it is read, with the detector's axes, the rotation axis and "
                                "the volume's axes projected onto it (a PNG to check orientation)")
    show.add_argument("projections", type=Path, help="line integrals or raw counts, as reconstruct reads them")
    show.add_argument("--geometry", type=Path, required=True, help=GEOMETRY_HELP)
    show.add_argument("--view", type=int, default=0, help="the view to draw (default 0)")
    show.add_argument("--output", type=Path, required=True, help="the picture to write (.png)")
    show.add_argument("--layout", choices=formats.LAYOUTS,
                      help="order of the samples in the file (default: the library's; views for counts)")
    show.add_argument("--unit", choices=LENGTH_UNITS, default="mm", help="the length unit of the geometry "
                      "(default mm)")
    _add_counts_options(show)

    template = commands.add_parser(
        "scan-template", help="write an example scan description (JSON) to edit for --geometry")
    template.add_argument("output", type=Path, help="the JSON file to write (refused if it exists)")

    convert = commands.add_parser("convert", help="a finished volume to another format "
                                                  "(a .zarr slab reconstruction to MetaImage, say)")
    convert.add_argument("volume", type=Path, help=f"the volume to read ({volume_suffixes})")
    convert.add_argument("output", type=Path, help=f"the volume to write ({volume_suffixes}; not .zarr)")
    _add_storage_options(convert)
    convert.add_argument("--unit", choices=LENGTH_UNITS, help=STATED_UNIT_HELP + "; recorded in TIFF and NIfTI outputs")

    preview = commands.add_parser("preview", help="axial, coronal and sagittal slices of a volume file as a PNG")
    preview.add_argument("volume", type=Path, help=f"the volume to look at ({volume_suffixes})")
    preview.add_argument("--output", type=Path, required=True, help="the picture to write (.png)")
    preview.add_argument("--at", metavar="X,Y,Z", help="the point x,y,z the slices cross, in the file's frame (default: the centre)")
    preview.add_argument("--unit", choices=LENGTH_UNITS, help=STATED_UNIT_HELP)
    preview.add_argument("--range", metavar="LOW,HIGH", help="the values shown black and white (default: "
                         "the 0.5th and 99.5th percentiles of the slices)")
    return parser


def _add_storage_options(command: argparse.ArgumentParser) -> None:
    storage = command.add_argument_group(
        "storage (.tif, .nii, .nii.gz, TIFF slices)",
        "Whole numbers with a scale the file records (NIfTI scl_inter/scl_slope, ImageJ's calibration): "
        "value = A + B * stored.")
    storage.add_argument("--dtype", choices=formats.DTYPES, default="float32", help="default float32")
    storage.add_argument("--scale", metavar="A,B", help="intercept A and slope B of the stored numbers "
                         "(with --dtype uint16; required)")


def _encoding(args: argparse.Namespace) -> formats.Encoding:
    """The storage the options ask for, checked against the output."""
    if args.dtype == "float32":
        if args.scale is not None:
            raise UsageError("--scale goes with --dtype uint16 (float32 stores the values as they are)")
        return formats.FLOAT32
    if args.scale is None:
        raise UsageError(f"--dtype {args.dtype} needs --scale A,B: value = A + B * stored")
    encoding = formats.Encoding(args.dtype, *_pair("--scale", args.scale))
    formats.check_encoding(args.output, encoding)
    return encoding


class _Versions(argparse.Action):
    """Prints :func:`_versions`, found only when asked (it loads the library
    and imports every optional module), and exits."""

    def __call__(self, parser, namespace, values, option_string=None) -> NoReturn:
        print(_versions())
        parser.exit()


def _load_shared_objects(library: str | os.PathLike | None) -> None:
    """Loads the library and the preparation object before any work, so
    that a missing or mismatched one is reported first."""
    _native.load_library(library)
    native_preparation.load()


def _pair(option: str, text: str) -> tuple[float, float]:
    try:
        first, second = (float(word) for word in text.split(","))
    except ValueError:
        first = second = math.nan
    if not (math.isfinite(first) and math.isfinite(second)):
        raise UsageError(f"{option} {text}: must be two finite numbers, comma-separated")
    return first, second


def _versions() -> str:
    """The package's version, the files and versions of the library and
    the preparation object, and the versions of numpy, scipy and the
    optional modules, a line each; ``UsageError`` when either shared
    object does not load."""
    shared_objects = []
    for name, load, bundled in (("library", _native.load_library, _native.BUNDLED_LIBRARY),
                                ("preparation object", native_preparation.load, _native.BUNDLED_PREPARATION)):
        try:
            path = _native.loaded_file(load())
        except OSError as error:
            # Without either the package reconstructs nothing: an error,
            # not a version report.
            raise UsageError(f"{COMMAND} {__version__}, but its {name} is not loaded: {error}") from None
        # A build names its file by the full version (name.so.1.1.0); the
        # copy inside an installed package is built from the same checkout.
        version = __version__ if Path(path) == bundled.resolve() else path.partition(".so.")[2] or "unknown"
        shared_objects.append(f"{name} {version} ({path})")
    modules = []
    for name, use in {"numpy": "", "scipy": "", **OPTIONAL_MODULES}.items():
        try:
            found = getattr(importlib.import_module(name), "__version__", "present")
        except ImportError:
            found = "missing"
        modules.append(f"{name} {found}" + (f" ({use})" if use else ""))
    return "\n".join([f"{COMMAND} {__version__}", *shared_objects, *modules])


STATED_UNIT_HELP = "the length unit of a volume file that records none (MetaImage, Zarr; default mm)"
GEOMETRY_HELP = ("scan geometry: the library's record (JSON), a Scan (JSON with Scan's field names; see "
                 "scan-template), or RTK's geometry (.xml)")


def _add_counts_options(command: argparse.ArgumentParser) -> None:
    counts = command.add_argument_group("raw counts (TIFF, HDF5/NeXus): line integrals = "
                                        "-log((counts - dark) / (flat - dark))")
    counts.add_argument("--flat", type=Path, help="open-beam image or stack, averaged (default: the flats in a "
                        "NeXus or Data Exchange file)")
    counts.add_argument("--dark", type=Path, help="dark image or stack, averaged (default: the darks in the file, "
                        "else 0)")
    counts.add_argument("--dataset", help="HDF5 dataset of the projections (default: the NeXus or Data Exchange "
                        "one, or the only 3-D dataset)")


# The scan's choices the RTK options set, by option destination.
SCAN_CHOICES = ("short_scan_weights", "parker_q", "displaced_detector_weights", "resample_angles", "outside")
RTK_OPTIONS = ("dimension", "spacing", "origin") + SCAN_CHOICES


def _add_rtk_options(reconstruct: argparse.ArgumentParser) -> None:
    """Options of an RTK geometry; each defaults to None (the scan's own
    default) so that giving one without an RTK geometry is an error."""
    rtk_options = reconstruct.add_argument_group(
        "RTK's scans (--geometry ending in .xml; projections a MetaImage stack, .mha or .mhd)",
        "The grid is given as rtkfdk takes it, x,y,z in RTK's frame (one value serves all three), and the "
        "volume is written in that frame, whatever the output.")
    _add_rtk_grid_options(rtk_options)
    rtk_options.add_argument("--short-scan-weights", choices=scan.SHORT_SCAN_WEIGHTS,
                             help="auto: Parker's weights for a scan of less than a turn (default)")
    rtk_options.add_argument("--parker-q", type=float,
                             help="width of the Parker weights' transitions in (0, 1] (default 1: Parker's)")
    rtk_options.add_argument("--displaced-detector-weights", choices=scan.DISPLACED_DETECTOR_WEIGHTS,
                             help="auto: weights for a detector off to one side (default)")
    rtk_options.add_argument("--resample-angles", action="store_const", const=True,
                             help="interpolate views whose step does not divide 360 degrees onto one that does")
    rtk_options.add_argument("--outside", choices=scan.OUTSIDE,
                             help="what voxels get that not every view sees (default keep)")


def _add_rtk_grid_options(group: argparse._ActionsContainer) -> None:
    group.add_argument("--dimension", help="voxels along x,y,z (default 256)")
    group.add_argument("--spacing", help="voxel size along x,y,z (default 1); x and z equal")
    group.add_argument("--origin", help="position of the first voxel (default: the grid centred on the isocentre)")


def _rtk_grid(args: argparse.Namespace) -> rtk.RtkGrid:
    """The grid the RTK grid options give, rtkfdk's defaults for those not given."""
    return rtk.RtkGrid.centred(_triple("--dimension", args.dimension or "256", int, positive=True),
                               _triple("--spacing", args.spacing or "1", float, positive=True),
                               args.origin and _triple("--origin", args.origin, float))


def _refuse_rtk_options(args: argparse.Namespace, names: Sequence[str] = RTK_OPTIONS) -> None:
    given = [name for name in names if getattr(args, name) is not None]
    if given:
        takers = "a Scan or an RTK geometry (--geometry a Scan's JSON, or .xml)" if given[0] in SCAN_CHOICES \
            else "an RTK geometry (--geometry ending in .xml); a Scan gives its grid as voxel_size, volume_shape " \
                 "and volume_centre"
        raise UsageError(f"--{given[0].replace('_', '-')} goes with {takers}")


def _triple(option: str, text: str, kind: type, positive: bool = False) -> tuple:
    try:
        values = [kind(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) not in (1, 3) or not all(math.isfinite(v) for v in values):
        raise UsageError(f"{option} {text}: must be one number or three, comma-separated x,y,z")
    if positive and not all(v > 0 for v in values):
        raise UsageError(f"{option} {text}: must be positive")
    return tuple(values * 3 if len(values) == 1 else values)


def _reconstruct_rtk(args: argparse.Namespace, output_format: formats.VolumeFormat,
                     encoding: formats.Encoding) -> None:
    """RTK's geometry and projections in, a volume in RTK's frame out."""
    if args.layout is not None:
        raise UsageError("--layout goes with the library's record: an RTK stack is in its own order, "
                         "[view][row][column]")
    grid = _rtk_grid(args)
    by_slabs = output_format.write is None
    _check_files([formats.projection_files(args.projections, **_reading(args)),
                  formats.Files("the geometry", [args.geometry])],
                 [formats.volume_files(args.output, nbytes=0 if by_slabs else 4 * math.prod(grid.dimension),
                                       by_slabs=by_slabs, shape=grid.dimension, encoding=encoding)])
    choices = {name: getattr(args, name) for name in SCAN_CHOICES if getattr(args, name) is not None}
    the_scan, proj = rtk.open_scan(args.projections, args.geometry, grid, **choices)
    _check_storable(the_scan, encoding)
    if by_slabs:
        return _reconstruct_by_slabs(args, scan_samples=(the_scan, proj), frame=(rtk.RTK_FRAME, grid.world()))
    _load_shared_objects(args.library)
    volume = _reconstruct_scan(args, the_scan, proj)
    _write_output(args, rtk.RTK_FRAME.volume(volume), grid.world(args.unit), encoding)


def _reconstruct_by_slabs(args: argparse.Namespace, reading: dict | None = None,
                          scan_samples: tuple[scan.Scan, Any] | None = None,
                          frame: tuple[Frame, formats.Grid] | None = None) -> None:
    """The volume into a .zarr output slab by slab, in this process's share
    of the run (see fdk_angle.distributed), stored in ``frame`` (default:
    the library's, which is also a Scan's)."""
    require("zarr", f"{args.output}: a slab reconstruction")
    distributed.run(args.projections, args.geometry, args.output, rank=args.rank, processes=args.processes,
                    slab_count=args.slabs, layout=args.layout, filter=args.filter, cutoff=args.cutoff,
                    non_finite=args.non_finite, library=args.library, reading=reading, scan=scan_samples,
                    frame=frame)


def _check_slab_options(args: argparse.Namespace) -> None:
    """Refuses, before any file is read, what a slab reconstruction cannot do."""
    if args.centre:
        raise UsageError("--centre goes with a volume written in one go; for a .zarr output, run find-centre "
                         "and put the column offset it prints in the geometry")


def _check_storable(the_scan: scan.Scan, encoding: formats.Encoding) -> None:
    """Refuses, before the work, NaN voxels for a whole-number output."""
    if encoding.scaled and the_scan.outside == "nan":
        raise UsageError(f"outside = nan: {encoding.dtype} holds no NaN; write float32, or blank with --outside zero")


def _write_output(args: argparse.Namespace, volume, grid: formats.Grid, encoding: formats.Encoding,
                  depth: int | None = WRITE_DEPTH) -> None:
    written = formats.write_volume(args.output, volume, grid, depth, encoding)
    if len(written) > 2:  # slices
        say(f"Wrote {len(written)} files, {written[0]} to {written[-1]}", sys.stdout)
    else:
        say("Wrote " + " and ".join(map(str, written)), sys.stdout)


def _reconstruct_scan(args: argparse.Namespace, the_scan: scan.Scan, proj) -> Any:
    """The volume of a scan's projections ``proj[column, row, view]``, its
    centre found first when asked."""
    check_scan_run(the_scan)
    the_scan = _centred(args, the_scan, _rows_of(proj))
    return reconstruct_scan(proj, the_scan, filter=args.filter, cutoff=args.cutoff, library=args.library,
                            non_finite=args.non_finite, progress=True)


def _reconstruct_described_scan(args: argparse.Namespace, the_scan: scan.Scan,
                                output_format: formats.VolumeFormat, encoding: formats.Encoding) -> None:
    """A Scan (JSON) and its projections in, a volume in the scan's frame
    out; the RTK options that are the scan's own choices apply to it."""
    _refuse_rtk_options(args, [name for name in RTK_OPTIONS if name not in SCAN_CHOICES])
    the_scan = dataclasses.replace(the_scan, **{name: getattr(args, name) for name in SCAN_CHOICES
                                                if getattr(args, name) is not None})
    _check_storable(the_scan, encoding)
    reading = _reading(args)
    by_slabs = output_format.write is None
    _check_files([formats.projection_files(args.projections, **reading),
                  formats.Files("the geometry", [args.geometry])],
                 [formats.volume_files(args.output, nbytes=0 if by_slabs else 4 * math.prod(the_scan.volume_shape),
                                       by_slabs=by_slabs, shape=the_scan.volume_shape, encoding=encoding)])
    # Read a block at a time as the pipeline asks, never whole.
    proj = formats.open_projections(args.projections, _stack_shape(the_scan), args.layout, **reading).samples()
    if by_slabs:
        return _reconstruct_by_slabs(args, reading, scan_samples=(the_scan, proj))
    _load_shared_objects(args.library)
    volume = _reconstruct_scan(args, the_scan, proj)
    _write_output(args, volume, formats.Grid.of(the_scan.geometry(), args.unit), encoding)


def _rows_of(proj) -> Callable[[int, int], Any]:
    """Reads detector rows ``[first, last)`` of ``proj[column, row, view]``."""
    return lambda first, last: proj[:, first:last, :]


def _stack_shape(the_scan: scan.Scan) -> StackShape:
    return StackShape(*the_scan.detector_shape, the_scan.n_views, the_scan.start_angle,
                      the_scan.rotation * the_scan.step)


def _read_geometry(path: Path) -> scan.Scan | Geometry:
    """The library's record or a Scan from a JSON file, told apart by its
    keys (both have n_views)."""
    scan_keys = {f.name for f in dataclasses.fields(scan.Scan)} - {f.name for f in dataclasses.fields(Geometry)}

    def described(values):
        if isinstance(values, dict) and any(key in scan_keys or key.startswith(scan.COMMENT) for key in values):
            return scan.Scan.from_dict(values)
        return Geometry.from_dict(values)
    return from_json_source(path, described)


def _centred(args: argparse.Namespace, described: scan.Scan | Geometry,
             read_rows: Callable[[int, int], Any]) -> scan.Scan | Geometry:
    """``described`` with the column offset the projections show, given
    ``--centre auto``; else as it is."""
    if args.centre != "auto":
        return described
    offset = _found_centre(described, read_rows, None)
    say(f"Centre of rotation: {_offset_line(offset)}", sys.stdout)
    if isinstance(described, Geometry):
        return dataclasses.replace(described, det_offset_u=offset)
    return dataclasses.replace(described, detector_offset=(offset, described.detector_offset[1]))


def _offset_shown(offset: float) -> float:
    """The column offset found, to a thousandth of a pixel (0.0, not -0.0,
    for a hair below zero)."""
    return round(offset, 3) + 0.0


def _offset_line(offset: float) -> str:
    """The line that states the column offset found."""
    return f"detector_offset_column = {_offset_shown(offset):.3f}"


def _found_centre(described: scan.Scan | Geometry, read_rows: Callable[[int, int], Any],
                  search: float | None) -> float:
    with step("Matching the rays of the orbit's plane with their conjugates"):
        fit = fit_centre(read_rows, described, search)
    say(f"Rays of detector row {fit.row:.4g} (the orbit's plane) against their conjugates: RMS mismatch "
        f"{fit.rms_mismatch:.3g}, {100 * fit.mismatch_share:.2g} % of that of rays paired at random", sys.stdout)
    return fit.offset


def _give_answer(lines: list[str]) -> None:
    """Writes a command's answer on standard output.  The answer is the
    command's product: not written (a closed output, a full disk, a reader
    gone), the command fails, saying so with the answer's last line."""
    try:
        sys.stdout.write("".join(line + "\n" for line in lines))
        sys.stdout.flush()
    except (AttributeError, ValueError, OSError) as error:  # no stream at all, one closed, one that fails
        reason = error.strerror if isinstance(error, OSError) and error.strerror else "closed"
        _discard_standard_output()
        raise OSError(f"cannot write the answer on standard output ({reason}): {lines[-1]}") from None


def _discard_standard_output() -> None:
    """Points standard output's file at /dev/null, so that what stays in
    its buffer after a failed write is not written, and fails, again at
    exit (a second message, and exit code 120)."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(null, sys.stdout.fileno())
    except (AttributeError, ValueError, OSError):  # no stream, or one without a file
        pass
    finally:
        os.close(null)


def _find_centre(args: argparse.Namespace) -> None:
    check_search(args.search)
    if args.write:
        if args.geometry.suffix == ".xml":
            raise UsageError(f"{args.geometry}: --write goes with a JSON geometry (a Scan or the record); in "
                             f"RTK's XML set the ProjectionOffsetX printed for every projection")
        formats.check_writable(formats.Files("the geometry", [Path(os.path.realpath(args.geometry))]))
    if args.geometry.suffix == ".xml":
        _refuse_reading_options(args)
        _check_files([formats.projection_files(args.projections), formats.Files("the geometry", [args.geometry])],
                     [])
        # The grid plays no part in the centre.
        described, proj = rtk.open_scan(args.projections, args.geometry, rtk.RtkGrid.centred((1, 1, 1), (1, 1, 1)))
        read_rows = _rows_of(proj)
    else:
        described = _read_geometry(args.geometry)
        reading = _reading(args)
        _check_files([formats.projection_files(args.projections, **reading),
                      formats.Files("the geometry", [args.geometry])], [])
        stack = described if isinstance(described, Geometry) else _stack_shape(described)
        read_rows = formats.open_projections(args.projections, stack, args.layout, **reading).rows
    previous = described.detector_offset[0] if isinstance(described, scan.Scan) else described.det_offset_u
    offset = _found_centre(described, read_rows, args.search)
    answer = [_offset_line(offset)]
    if args.geometry.suffix == ".xml":
        # RTK places the detector by ProjectionOffsetX [length], u counting
        # as the columns do: a column further on is that much less.
        given = rtk.read_geometry(args.geometry).values("ProjectionOffsetX")[0]
        answer.insert(0, f"RTK: ProjectionOffsetX = {given - (offset - previous) * described.pixel_size[0]:.6g} "
                         f"(the geometry has {given:.6g})")
    if args.write:
        answer.insert(0, f"{args.geometry}: {_write_offset(args.geometry, described, _offset_shown(offset))}")
    _give_answer(answer)


def _refuse_reading_options(args: argparse.Namespace) -> None:
    if args.layout or args.flat or args.dark or args.dataset:
        raise UsageError("an RTK geometry takes its projections as RTK writes them (a MetaImage stack of "
                         "line integrals): no --layout, --flat, --dark or --dataset")


def _write_offset(path: Path, described: scan.Scan | Geometry, offset: float) -> str:
    """Sets the column offset in the geometry's JSON file, the rest of the
    file kept byte for byte; says what was set."""
    if isinstance(described, Geometry):
        write_number(path, "det_offset_u", offset, absent=offset)
        return f"det_offset_u set to {offset:g}"
    write_number(path, "detector_offset", offset, index=0, absent=[offset, 0.0])
    return f"detector_offset's column set to {offset:g}"


def _scan_template(args: argparse.Namespace) -> None:
    if args.output.exists():
        raise UsageError(f"{args.output}: exists; scan-template writes a new file only")
    _check_files([], [formats.Files("the scan template", [args.output])])
    formats.write_text(args.output, scan.Scan.template())
    say(f"Wrote {args.output}; edit it, then: reconstruct PROJECTIONS --geometry {args.output} --output V.mhd",
        sys.stdout)


def _check_files(reads: list[formats.Files], writes: list[formats.Files]) -> None:
    """Fails before any work when a command would write a file it reads or
    one file twice, or an output could not be written."""
    formats.check_distinct(reads, writes)
    for files in writes:
        formats.check_writable(files)


def _demo(args: argparse.Namespace) -> None:
    from .demo import run_demo
    if args.size < 2 or args.views < 1:
        raise UsageError("--size must be at least 2 and --views at least 1")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UsageError("the demo's images need matplotlib (Debian: python3-matplotlib)") from None
    _load_shared_objects(args.library)
    result = run_demo(args.output, args.size, args.views, args.filter, args.library)
    say(f"Axial slice at z = {result.central_z:.2f} cm: correlation {result.central_correlation:.4f} "
        f"with the phantom", sys.stdout)
    say(f"Whole volume: correlation {result.volume_correlation:.4f}, RMS error {result.rms_error:.4f} /cm",
        sys.stdout)
    say(f"Backprojection: {result.backprojection_seconds:.2f} s, {result.throughput / 1e9:.3f} G voxel-views/s",
        sys.stdout)
    for path in result.files:
        say(f"Wrote {path}", sys.stdout)


def _simulate(args: argparse.Namespace) -> None:
    if args.geometry:
        geometry = Geometry.from_json(args.geometry)
    else:
        if args.size < 2 or args.views < 1:
            raise UsageError("--size must be at least 2 and --views at least 1")
        from .demo import demo_geometry
        geometry = demo_geometry(args.size, args.views)
    geometry_path = args.output.with_suffix(".json")
    reads = [formats.Files("the geometry", [args.geometry])] if args.geometry else []
    projections = formats.projection_files(args.output, written=True, nbytes=4 * math.prod(geometry.proj_shape))
    # The geometry read is the one written beside the projections: it
    # stays as it is.  Another goes with them, a pair: one there without
    # projections of its name is not an earlier output's.
    geometry_read = args.geometry is not None and formats.same_file(geometry_path, args.geometry)
    if not geometry_read:
        projections = dataclasses.replace(projections, paths=[*projections.paths, geometry_path])
    writes = [projections]
    if args.truth:
        writes.append(formats.volume_files(args.truth, "the truth", nbytes=4 * math.prod(geometry.shape),
                                           shape=geometry.shape))
    _check_files(reads, writes)
    body = PHANTOMS[args.phantom](0.95 * geometry.fov_radius)
    proj = phantom.project(body, geometry, Progress(f"Simulating {geometry.n_views} views"))
    formats.write_projections(args.output, proj, args.layout)
    if not geometry_read:
        formats.write_text(geometry_path, geometry.to_json())
    say(f"Wrote {args.output} and {geometry_path}" if not geometry_read else
        f"Wrote {args.output} (its geometry is {geometry_path})", sys.stdout)
    if args.truth:
        with step("Voxelising the phantom"):
            truth = phantom.voxelise(body, geometry, oversample=2)
        formats.write_volume(args.truth, truth, formats.Grid.of(geometry, args.unit))
        say(f"Wrote {args.truth}", sys.stdout)


def _reading(args: argparse.Namespace) -> dict:
    """The options of the projections' format: flat and dark fields, and
    where it reports what it clipped."""
    takes = formats.projection_format(args.projections).options
    report = {"report": say} if "report" in takes else {}
    return {"flat": args.flat, "dark": args.dark, "dataset": args.dataset, **report}


SLAB_OPTIONS = ("rank", "processes", "slabs")


def _reconstruct(args: argparse.Namespace) -> None:
    if not 0 < args.cutoff <= 1:
        raise UsageError(f"--cutoff {args.cutoff:g}: must be a fraction of the Nyquist frequency in (0, 1]")
    output_format = formats.volume_format(args.output)
    encoding = _encoding(args)
    given = [name for name in SLAB_OPTIONS if getattr(args, name) is not None]
    if given and output_format.write is not None:
        raise UsageError(f"--{given[0]} goes with a slab reconstruction (--output ending in .zarr)")
    if args.slabs is not None and args.slabs < 1:
        raise UsageError(f"--slabs {args.slabs} must be at least 1")
    if output_format.write is None:
        _check_slab_options(args)
    if args.geometry.suffix == ".xml":
        return _reconstruct_rtk(args, output_format, encoding)
    described = _read_geometry(args.geometry)
    if isinstance(described, scan.Scan):
        return _reconstruct_described_scan(args, described, output_format, encoding)
    _refuse_rtk_options(args)
    geometry = checked_geometry(described)  # its scratch memory too
    reading = _reading(args)
    volume_bytes = 4 * math.prod(geometry.shape) if output_format.write else 0
    _check_files([formats.projection_files(args.projections, **reading),
                  formats.Files("the geometry", [args.geometry])],
                 [formats.volume_files(args.output, nbytes=volume_bytes, by_slabs=True, shape=geometry.shape,
                                       encoding=encoding)])
    if output_format.write is None:
        return _reconstruct_by_slabs(args, reading)
    check_record_run(geometry, reads_file=True)
    _load_shared_objects(args.library)
    source = formats.open_projections(args.projections, geometry, args.layout, **reading)
    geometry = _centred(args, geometry, source.rows)
    volume = reconstruct_record(source, geometry, filter=args.filter, cutoff=args.cutoff, library=args.library,
                                non_finite=args.non_finite, progress=True)
    _write_output(args, volume, formats.Grid.of(geometry, args.unit), encoding)


def _convert(args: argparse.Namespace) -> None:
    encoding = _encoding(args)
    _check_files([formats.volume_files(args.volume, "the volume", written=False)],
                 [formats.volume_files(args.output)])
    volume, grid = formats.read_volume(args.volume)
    if grid is None:
        raise UsageError(f"{args.volume}: records no voxel grid; convert a volume that does (not .npy)")
    formats.check_volume_output(args.output, volume.shape, encoding)
    depth = getattr(volume, "chunks", (WRITE_DEPTH,) * 3)[2]
    _write_output(args, volume, _stated_unit(args.volume, grid, args.unit), encoding, depth)


def _stated_unit(path: Path, grid: formats.Grid | None, unit: str | None) -> formats.Grid | None:
    """``grid`` in the length unit the user states for a file that records
    none; a file that records another is refused, as restating it would
    mislabel every length by a power of ten."""
    if unit is None or grid is None:
        return grid
    if grid.unit_recorded and grid.unit != unit:
        raise UsageError(f"{path}: records its lengths in {grid.unit}; --unit {unit} is for volume files that "
                         f"record none (MetaImage, Zarr)")
    return dataclasses.replace(grid, unit=unit)


def _preview(args: argparse.Namespace) -> None:
    from .preview import write_preview
    if args.output.suffix.lower() != ".png":
        raise UsageError(f"{args.output}: the preview is written as PNG (.png)")
    at = args.at and _triple("--at", args.at, float)
    value_range = args.range and _pair("--range", args.range)
    if value_range and value_range[0] >= value_range[1]:
        raise UsageError(f"--range {args.range}: LOW must be below HIGH")
    _check_files([formats.volume_files(args.volume, "the volume", written=False)],
                 [formats.Files("the preview", [args.output])])
    volume, grid = formats.read_volume(args.volume)
    written = write_preview(args.output, volume, _stated_unit(args.volume, grid, args.unit), at=at,
                            value_range=value_range, title=str(args.volume))
    say(f"Wrote {written}", sys.stdout)


def _describe(args: argparse.Namespace) -> None:
    if args.geometry.suffix == ".xml":
        if args.projections is None:
            raise UsageError(f"{args.geometry}: an RTK geometry holds no detector size; give its projections with "
                             f"--projections (their MetaImage header holds it)")
        described, _ = rtk.open_scan(args.projections, args.geometry, _rtk_grid(args))
    else:
        if args.projections is not None:
            raise UsageError("--projections goes with an RTK geometry (.xml); a JSON geometry holds its detector")
        _refuse_rtk_options(args, ("dimension", "spacing", "origin"))
        described = _read_geometry(args.geometry)
    _give_answer(format_summary(summarise(described), args.unit))


def _show_projection(args: argparse.Namespace) -> None:
    if args.output.suffix.lower() != ".png":
        raise UsageError(f"{args.output}: the picture is written as PNG (.png)")
    writes = [formats.Files("the picture", [args.output])]
    if args.geometry.suffix == ".xml":
        _refuse_reading_options(args)
        _check_files([formats.projection_files(args.projections), formats.Files("the geometry", [args.geometry])],
                     writes)
        described, proj = rtk.open_scan(args.projections, args.geometry, rtk.RtkGrid.centred((1, 1, 1), (1, 1, 1)))
        frame = rtk.RTK_FRAME
    else:
        described, frame = _read_geometry(args.geometry), LIBRARY_FRAME
        reading = _reading(args)
        _check_files([formats.projection_files(args.projections, **reading),
                      formats.Files("the geometry", [args.geometry])], writes)
        stack = described if isinstance(described, Geometry) else _stack_shape(described)
        proj = formats.open_projections(args.projections, stack, args.layout, **reading).samples()
    view_angle(described, args.view)  # a view the scan has, before any reading
    image = proj[:, :, args.view:args.view + 1][:, :, 0]
    written = write_orientation_picture(args.output, image, described, args.view, labels=frame.to_library("xyz"),
                                        unit=args.unit, title=str(args.projections) + (
                                            "" if frame is LIBRARY_FRAME else f", axes in {frame.name}'s frame"))
    say(f"Wrote {written}", sys.stdout)


# The options of the Python functions' arguments whose names differ.
OPTION_NAMES = {"slab_count": "--slabs"}


def _message(error: BaseException) -> str:
    """The error as one line: a line break in it (in a file's name, say)
    is shown as ``\\n``."""
    if isinstance(error, ArgumentError):
        text = error.naming(lambda name: OPTION_NAMES.get(name, "--" + name.replace("_", "-")))
    elif isinstance(error, OSError) and error.strerror and error.filename:
        text = f"{error.filename}: {error.strerror}"
    elif isinstance(error, MemoryError):
        text = f"not enough memory{': ' + str(error) if str(error) else ''}"
    else:
        text = str(error)
    return text.replace("\n", "\\n")


def _show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    say(f"{PROGRAM}: warning: {message}")


def main(argv: Sequence[str] | None = None) -> int:
    if signal.getsignal(signal.SIGINT) is interrupted_while_starting:
        # Loaded: from here Ctrl-C is a KeyboardInterrupt, for the clean-up below.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    with _terminate_as_interrupt():
        return _run(argv)


@contextlib.contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """SIGTERM raises :class:`Terminated` while a command runs, where it
    would end the process on the spot, files half-written; the handler
    before is put back after (a caller's, a test's)."""
    takes_it = threading.current_thread() is threading.main_thread() and \
        signal.getsignal(signal.SIGTERM) is signal.SIG_DFL  # never where it is ignored or handled
    if takes_it:
        signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        if takes_it:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _run(argv: Sequence[str] | None) -> int:
    """Runs the command ``argv`` names; its exit code."""
    commands = {"demo": _demo, "simulate": _simulate, "reconstruct": _reconstruct, "find-centre": _find_centre,
                "scan-template": _scan_template, "convert": _convert, "preview": _preview, "describe": _describe,
                "show-projection": _show_projection}
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            args = _parser().parse_args(argv)
            commands[args.command](args)
    except (UsageError, ValueError, OSError, MemoryError) as error:
        say(f"{PROGRAM}: error: {_message(error)}")
        return 2
    except ImportError as error:  # an optional module, needed here
        say(f"{PROGRAM}: error: this needs {missing(error)}")
        return 2
    except KeyboardInterrupt as stop:
        terminated = isinstance(stop, Terminated)
        say(f"{PROGRAM}: {'terminated' if terminated else 'interrupted'}")
        code = 128 + (signal.SIGTERM if terminated else signal.SIGINT)
        if _native.running_calls():
            # The library cannot be stopped, and nothing it writes is an
            # output yet: end the process now instead of at the call's end.
            for stream in (sys.stdout, sys.stderr):
                say("", stream, end="")  # flushes what is there, if it can
            os._exit(code)
        return code
    return 0
