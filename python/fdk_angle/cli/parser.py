"""The command line's commands and options, parsed: text to numbers, and
options that go together or exclude one another.  What the values mean is
checked by the package, where they are used."""
from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any, Callable, NoReturn

from .. import formats, phantom, scan, sources
from ..filtering import FILTERS, NON_FINITE
from ..rings import DEFAULT_WIDTH as DEFAULT_RING_WIDTH
from .unquoted_patterns import unrecognized_arguments

COMMAND = "fdk-angle"
LENGTH_UNITS = ("mm", "cm", "m", "um")
PHANTOMS = {"shepp-logan": phantom.shepp_logan, "cylinders": phantom.cylinders}
STATED_UNIT_HELP = "the length unit of a volume file that records none (MetaImage, Zarr; default mm)"
GEOMETRY_HELP = ("scan geometry: the library's record (JSON), a Scan (JSON with Scan's field names; see "
                 "scan-template), or RTK's geometry (.xml)")
GRID_TEXT = ("x,y,z (one value serves all three) in the geometry's own frame: RTK's, as rtkfdk takes them, the "
             "volume written in that frame whatever the output; a Scan's, in place of its volume_shape, voxel_size "
             "and volume_centre.")
# The options of a slab reconstruction, by destination.
SLAB_OPTIONS = ("rank", "processes", "slabs")


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def parse_args(self, args=None, namespace=None):
        parsed, left_over = self.parse_known_args(args, namespace)
        if left_over:  # a pattern the shell expanded is told apart
            self.error(unrecognized_arguments(left_over))
        return parsed

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see {self.prog} --help)")


def parser(versions: type[argparse.Action]) -> argparse.ArgumentParser:
    """The command line; ``versions`` is the action of ``--version``."""
    parser = _Parser(prog=COMMAND,
                     description="Cone-beam FDK reconstruction for a circular orbit and an "
                                 "equal-angle detector.",
                     epilog="Example: simulate scan.npy --size 64, then reconstruct scan.npy "
                            "--geometry scan.json --output volume.mhd")
    parser.add_argument("--version", action=versions, nargs=0,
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
    reconstruct.add_argument("--rings", type=int, nargs="?", const=DEFAULT_RING_WIDTH, metavar="WIDTH",
                             help="suppress rings: subtract each detector pixel's stripe, its mean over the views "
                                  "less the median of WIDTH columns about it (odd; default "
                                  f"{DEFAULT_RING_WIDTH})")
    reconstruct.add_argument("--library", help="path of libinterface_fdk_angle.so")
    _add_counts_options(reconstruct)
    slab_options = reconstruct.add_argument_group("slab reconstruction (--output ending in .zarr)")
    slab_options.add_argument("--rank", type=int, help="this process's index among --processes processes "
                              "(default: from MPI, else SLURM_ARRAY_TASK_ID, else 0)")
    slab_options.add_argument("--processes", type=int,
                              help="number of processes; alone, one process runs every slab")
    slab_options.add_argument("--slabs", type=int, help="number of z-slabs (default: the number of processes, "
                              "or that of an existing output)")

    _add_volume_options(reconstruct)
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
    describe.add_argument("--projections", type=Path,
                          help="the projections (an RTK geometry has no detector size: its projections' MetaImage "
                               "header, .mha or .mhd, gives it)")
    _add_grid_options(describe.add_argument_group("the volume's grid (a Scan or an RTK geometry)", GRID_TEXT))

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
    preview.add_argument("--at", metavar="X,Y,Z", type=_triple("--at", float),
                         help="the point x,y,z the slices cross, in the file's frame (default: the centre)")
    preview.add_argument("--unit", choices=LENGTH_UNITS, help=STATED_UNIT_HELP)
    preview.add_argument("--range", metavar="LOW,HIGH", type=_range, help="the values shown black and white "
                         "(default: the 0.5th and 99.5th percentiles of the slices)")
    return parser


def _add_storage_options(command: argparse.ArgumentParser) -> None:
    storage = command.add_argument_group(
        "storage (.tif, .nii, .nii.gz, TIFF slices)",
        "Whole numbers with a scale the file records (NIfTI scl_inter/scl_slope, ImageJ's calibration): "
        "value = A + B * stored.")
    storage.add_argument("--dtype", choices=formats.DTYPES, default="float32", help="default float32")
    storage.add_argument("--scale", metavar="A,B", type=_pair("--scale"),
                         help="intercept A and slope B of the stored numbers (with --dtype uint16; required)")


def _add_counts_options(command: argparse.ArgumentParser) -> None:
    counts = command.add_argument_group("raw counts (TIFF, HDF5/NeXus): line integrals = "
                                        "-log((counts - dark) / (flat - dark))")
    counts.add_argument("--flat", type=Path, help="open-beam image or stack, averaged (default: the flats in a "
                        "NeXus or Data Exchange file)")
    counts.add_argument("--dark", type=Path, help="dark image or stack, averaged (default: the darks in the file, "
                        "else 0)")
    counts.add_argument("--dataset", help="HDF5 dataset of the projections (default: the NeXus or Data Exchange "
                        "one, or the only 3-D dataset)")


def _add_rtk_options(reconstruct: argparse.ArgumentParser) -> None:
    """Options of an RTK geometry; each defaults to None (the scan's own
    default) so that the input step refuses one its geometry does not take."""
    rtk_options = reconstruct.add_argument_group(
        "a Scan's choices, or an RTK scan's (--geometry ending in .xml; projections a MetaImage stack, .mha or .mhd)")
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


def _add_volume_options(reconstruct: argparse.ArgumentParser) -> None:
    """The volume's grid and the reduction of a Scan's views and pixels;
    each defaults to None so that the input step refuses one its geometry
    does not take."""
    _add_grid_options(reconstruct.add_argument_group("the volume's grid (a Scan or an RTK geometry)", GRID_TEXT))
    reduction = reconstruct.add_argument_group(
        "fewer views and pixels (a Scan), for a quick preview",
        "The scan is reconstructed as the Scan it becomes: a short scan gets Parker's weights.")
    reduction.add_argument("--views", metavar="FIRST:LAST[:STEP]", type=_view_range,
                           help="the views range(FIRST, LAST, STEP) of the scan (LAST excluded; either may be left "
                                "out): a short scan from a full one, or every STEP-th view")
    reduction.add_argument("--bin", type=int, metavar="N",
                           help="average the detector's pixels N x N as they are read (raw counts after their "
                                "logarithm); the columns and rows left over are dropped evenly from both sides")


def _add_grid_options(group: argparse._ActionsContainer) -> None:
    group.add_argument("--dimension", type=_triple("--dimension", int, positive=True),
                       help="voxels along x,y,z (RTK's default 256)")
    group.add_argument("--spacing", type=_triple("--spacing", float, positive=True),
                       help="voxel size along x,y,z (RTK's default 1): x and z equal for RTK, x and y for a Scan")
    group.add_argument("--origin", type=_triple("--origin", float),
                       help="position of the first voxel (default: RTK's grid centred on the isocentre, a Scan's "
                            "centred where its volume_centre is)")


# Text to numbers.  Each raises UsageError, naming the option and its text,
# where argparse would give a bare "invalid value".

def _triple(option: str, kind: type, positive: bool = False) -> Callable[[str], tuple]:
    """Parses one number or three, x,y,z (one serves all three)."""
    def parse(text: str) -> tuple:
        try:
            values = [kind(v) for v in text.split(",")]
        except ValueError:
            values = []
        if len(values) not in (1, 3) or not all(math.isfinite(v) for v in values):
            raise UsageError(f"{option} {text}: must be one number or three, comma-separated x,y,z")
        if positive and not all(v > 0 for v in values):
            raise UsageError(f"{option} {text}: must be positive")
        return tuple(values * 3 if len(values) == 1 else values)
    return parse


def _view_range(text: str) -> slice:
    """Parses FIRST:LAST or FIRST:LAST:STEP, whole numbers, any left out."""
    parts = text.split(":")
    try:
        numbers = [int(part) if part.strip() else None for part in parts]
    except ValueError:
        numbers = []
    if len(numbers) not in (2, 3):
        raise UsageError(f"--views {text}: must be FIRST:LAST or FIRST:LAST:STEP, whole numbers (LAST excluded)")
    return slice(*numbers)


def _pair(option: str) -> Callable[[str], tuple[float, float]]:
    """Parses two finite numbers, comma-separated."""
    def parse(text: str) -> tuple[float, float]:
        try:
            first, second = (float(word) for word in text.split(","))
        except ValueError:
            first = second = math.nan
        if not (math.isfinite(first) and math.isfinite(second)):
            raise UsageError(f"{option} {text}: must be two finite numbers, comma-separated")
        return first, second
    return parse


def _range(text: str) -> tuple[float, float]:
    low, high = _pair("--range")(text)
    if low >= high:
        raise UsageError(f"--range {text}: LOW must be below HIGH")
    return low, high


# Options that go together.

def encoding(args: argparse.Namespace) -> formats.Encoding:
    """The storage ``--dtype`` and ``--scale`` ask for, checked against the
    output's format."""
    if args.dtype == "float32":
        if args.scale is not None:
            raise UsageError("--scale goes with --dtype uint16 (float32 stores the values as they are)")
        return formats.FLOAT32
    if args.scale is None:
        raise UsageError(f"--dtype {args.dtype} needs --scale A,B: value = A + B * stored")
    encoding = formats.Encoding(args.dtype, *args.scale)
    formats.check_encoding(args.output, encoding)
    return encoding


def by_slabs(args: argparse.Namespace) -> bool:
    """Whether ``reconstruct`` writes its output slab by slab (a .zarr),
    the slab options refused otherwise, and what a slab reconstruction
    cannot do refused with them."""
    slabs = formats.volume_format(args.output).write is None
    given = [name for name in SLAB_OPTIONS if getattr(args, name) is not None]
    if given and not slabs:
        raise UsageError(f"--{given[0]} goes with a slab reconstruction (--output ending in .zarr)")
    if args.slabs is not None and args.slabs < 1:
        raise UsageError(f"--slabs {args.slabs} must be at least 1")
    if slabs and args.centre:
        raise UsageError("--centre goes with a volume written in one go; for a .zarr output, run find-centre "
                         "and put the column offset it prints in the geometry")
    return slabs


def check_centre(args: argparse.Namespace) -> None:
    """Refuses ``--centre auto`` with binned pixels: the offset it prints is
    for the geometry file, whose pixels are the detector's own."""
    if args.centre and args.bin not in (None, 1):
        raise UsageError("--centre auto prints the offset in the detector's own pixels, not binned ones: run "
                         "find-centre (without --bin), put the offset it prints in the Scan, then preview with --bin")


def input_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options of the input step (see :func:`fdk_angle.sources.open_input`)
    the command has."""
    return {name: getattr(args, name) for group in sources.OPTION_GROUPS for name in group.names
            if hasattr(args, name)}
