"""``python3 -m fdk_angle``: demo, simulate, reconstruct and convert.

Every error on a file or an argument is one line on standard error and exit
code 2; outputs appear only once complete.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import warnings
from pathlib import Path
from typing import NoReturn, Sequence

from . import _native, distributed, formats, phantom, scan
from .formats import rtk
from ._native import load_library
from .backprojection import checked_geometry
from .filtering import FILTERS, NON_FINITE
from .pipeline import reconstruct_record, reconstruct_scan
from .geometry import Geometry
from .progress import Progress, step

PROGRAM = "fdk_angle"
PHANTOMS = {"shepp-logan": phantom.shepp_logan, "cylinders": phantom.cylinders}
# z-planes of a reconstructed volume written at a time: its reordering into
# the file's order then stays in cache, and needs no copy of the volume
# (a quarter of the time of one pass over a 512^3 volume).
WRITE_DEPTH = 16


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=f"python3 -m {PROGRAM}",
                     description="Cone-beam FDK reconstruction for a circular orbit and an "
                                 "equal-angle detector.",
                     epilog="Example: simulate scan.npy --size 64, then reconstruct scan.npy "
                            "--geometry scan.json --output volume.mhd")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    volume_suffixes = ", ".join(formats.VOLUME_FORMATS)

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

    reconstruct = commands.add_parser("reconstruct", help="projections in, attenuation volume out")
    reconstruct.add_argument("projections", type=Path,
                             help="line integrals (.npy, .zarr, MetaImage .mha/.mhd, or raw float32), or raw "
                                  "counts (.tif/.tiff file, folder or pattern; .h5/.hdf5/.nxs)")
    reconstruct.add_argument("--geometry", type=Path, required=True,
                             help="scan geometry: the library's record (JSON), or RTK's geometry (.xml)")
    reconstruct.add_argument("--output", type=Path, required=True,
                             help=f"volume to write: {volume_suffixes} (.zarr: slab by slab)")
    reconstruct.add_argument("--layout", choices=formats.LAYOUTS,
                             help="order of the samples in the file (default: the library's; views for counts)")
    reconstruct.add_argument("--filter", choices=FILTERS, default="ram-lak")
    reconstruct.add_argument("--non-finite", choices=NON_FINITE, default="refuse",
                             help="NaN or infinite samples: refuse the projections (default), or replace "
                                  "each by zero or by the mean of its finite neighbours along the row")
    reconstruct.add_argument("--library", help="path of libinterface_fdk_angle.so")
    counts = reconstruct.add_argument_group("raw counts (TIFF, HDF5/NeXus): line integrals = "
                                            "-log((counts - dark) / (flat - dark))")
    counts.add_argument("--flat", type=Path, help="open-beam image or stack, averaged (default: the flats in a "
                        "NeXus or Data Exchange file)")
    counts.add_argument("--dark", type=Path, help="dark image or stack, averaged (default: the darks in the file, "
                        "else 0)")
    counts.add_argument("--dataset", help="HDF5 dataset of the projections (default: the NeXus or Data Exchange "
                        "one, or the only 3-D dataset)")
    slab_options = reconstruct.add_argument_group("slab reconstruction (--output ending in .zarr)")
    slab_options.add_argument("--rank", type=int, help="this process's index among --processes processes "
                              "(default: from MPI, else SLURM_ARRAY_TASK_ID, else 0)")
    slab_options.add_argument("--processes", type=int,
                              help="number of processes; alone, one process runs every slab")
    slab_options.add_argument("--slabs", type=int, help="number of z-slabs (default: the number of processes, "
                              "or that of an existing output)")

    _add_rtk_options(reconstruct)

    convert = commands.add_parser("convert", help="a finished volume to another format "
                                                  "(a .zarr slab reconstruction to MetaImage, say)")
    convert.add_argument("volume", type=Path, help=f"the volume to read ({volume_suffixes})")
    convert.add_argument("output", type=Path, help="the volume to write (.mhd, with .raw beside it, or .npy)")
    return parser


# The scan's choices the RTK options set, by option destination.
SCAN_CHOICES = ("short_scan_weights", "parker_q", "displaced_detector_weights", "resample_angles", "outside")
RTK_OPTIONS = ("dimension", "spacing", "origin") + SCAN_CHOICES


def _add_rtk_options(reconstruct: argparse.ArgumentParser) -> None:
    """Options of an RTK geometry; each defaults to None (the scan's own
    default) so that giving one without an RTK geometry is an error."""
    rtk_options = reconstruct.add_argument_group(
        "RTK's scans (--geometry ending in .xml; projections a MetaImage stack, .mha or .mhd)",
        "The grid is given as rtkfdk takes it, x,y,z in RTK's frame (one value serves all three), and the "
        "volume is written in that frame; a .zarr volume (slab by slab) is in the scan's frame, as every "
        ".zarr volume: RTK's x,y,z are its y,z,x.")
    rtk_options.add_argument("--dimension", help="voxels along x,y,z (default 256)")
    rtk_options.add_argument("--spacing", help="voxel size along x,y,z (default 1); x and z equal")
    rtk_options.add_argument("--origin", help="position of the first voxel (default: the grid centred on "
                                              "the isocentre)")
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


def _refuse_rtk_options(args: argparse.Namespace) -> None:
    given = [name for name in RTK_OPTIONS if getattr(args, name) is not None]
    if given:
        raise UsageError(f"--{given[0].replace('_', '-')} goes with an RTK geometry (--geometry ending in .xml)")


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


def _reconstruct_rtk(args: argparse.Namespace, output_format: formats.VolumeFormat) -> None:
    """RTK's geometry and projections in, a volume in RTK's frame out (in
    the scan's frame for a slab reconstruction, as every .zarr volume)."""
    if args.layout is not None:
        raise UsageError("--layout goes with the library's record: an RTK stack is in its own order, "
                         "[view][row][column]")
    grid = rtk.RtkGrid.centred(_triple("--dimension", args.dimension or "256", int, positive=True),
                               _triple("--spacing", args.spacing or "1", float, positive=True),
                               args.origin and _triple("--origin", args.origin, float))
    by_slabs = output_format.write is None
    _check_files([formats.projection_files(args.projections, **_reading(args)),
                  formats.Files("the geometry", [args.geometry])],
                 [formats.volume_files(args.output, nbytes=0 if by_slabs else 4 * math.prod(grid.dimension),
                                       by_slabs=by_slabs)])
    choices = {name: getattr(args, name) for name in SCAN_CHOICES if getattr(args, name) is not None}
    the_scan, proj = rtk.open_scan(args.projections, args.geometry, grid, **choices)
    if by_slabs:
        return distributed.run(args.projections, args.geometry, args.output, rank=args.rank,
                               processes=args.processes, slab_count=args.slabs, filter=args.filter,
                               non_finite=args.non_finite, library=args.library, scan=(the_scan, proj))
    load_library(args.library)
    volume = reconstruct_scan(proj, the_scan, filter=args.filter, library=args.library,
                              non_finite=args.non_finite, progress=True)
    written = formats.write_volume(args.output, rtk.RtkGrid.from_scan_volume(volume),
                                   formats.Grid(grid.spacing, grid.origin), WRITE_DEPTH)
    print("Wrote " + " and ".join(str(p) for p in written))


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
    load_library(args.library)
    result = run_demo(args.output, args.size, args.views, args.filter, args.library)
    print(f"Axial slice at z = 0: correlation {result.central_correlation:.4f} with the phantom")
    print(f"Whole volume: correlation {result.volume_correlation:.4f}, "
          f"RMS error {result.rms_error:.4f} /cm")
    print(f"Backprojection: {result.backprojection_seconds:.2f} s, "
          f"{result.throughput / 1e9:.3f} G voxel-views/s")
    for path in result.files:
        print(f"Wrote {path}")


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
    writes = [formats.projection_files(args.output, written=True, nbytes=4 * math.prod(geometry.proj_shape))]
    # The geometry read is the one written beside the projections: it
    # stays as it is.
    geometry_read = args.geometry is not None and formats.same_file(geometry_path, args.geometry)
    if not geometry_read:
        writes.append(formats.Files("the geometry", [geometry_path]))
    if args.truth:
        writes.append(formats.volume_files(args.truth, "the truth", nbytes=4 * math.prod(geometry.shape)))
    _check_files(reads, writes)
    body = PHANTOMS[args.phantom](0.95 * geometry.fov_radius)
    proj = phantom.project(body, geometry, Progress(f"Simulating {geometry.n_views} views"))
    formats.write_projections(args.output, proj, args.layout)
    if not geometry_read:
        formats.write_text(geometry_path, geometry.to_json())
    print(f"Wrote {args.output} and {geometry_path}" if not geometry_read else
          f"Wrote {args.output} (its geometry is {geometry_path})")
    if args.truth:
        with step("Voxelising the phantom"):
            truth = phantom.voxelise(body, geometry, oversample=2)
        formats.write_volume(args.truth, truth, geometry)
        print(f"Wrote {args.truth}")


def _reading(args: argparse.Namespace) -> dict:
    """The options of the projections' format: flat and dark fields, and
    where it reports what it clipped."""
    takes = formats.projection_format(args.projections).options
    report = {"report": lambda line: print(line, file=sys.stderr, flush=True)} if "report" in takes else {}
    return {"flat": args.flat, "dark": args.dark, "dataset": args.dataset, **report}


def _reconstruct(args: argparse.Namespace) -> None:
    output_format = formats.volume_format(args.output)
    slab_options = [name for name in ("rank", "processes", "slabs") if getattr(args, name) is not None]
    if slab_options and output_format.write is not None:
        raise UsageError(f"--{slab_options[0]} goes with a slab reconstruction (--output ending in .zarr)")
    if args.geometry.suffix == ".xml":
        return _reconstruct_rtk(args, output_format)
    _refuse_rtk_options(args)
    geometry = checked_geometry(Geometry.from_json(args.geometry))  # its scratch memory too
    reading = _reading(args)
    volume_bytes = 4 * math.prod(geometry.shape) if output_format.write else 0
    _check_files([formats.projection_files(args.projections, **reading),
                  formats.Files("the geometry", [args.geometry])],
                 [formats.volume_files(args.output, nbytes=volume_bytes, by_slabs=True)])
    if output_format.write is None:
        return distributed.run(args.projections, args.geometry, args.output, rank=args.rank,
                               processes=args.processes, slab_count=args.slabs, layout=args.layout,
                               filter=args.filter, non_finite=args.non_finite, library=args.library,
                               reading=reading)
    load_library(args.library)
    volume = reconstruct_record(formats.open_projections(args.projections, geometry, args.layout, **reading),
                                geometry, filter=args.filter, library=args.library, non_finite=args.non_finite,
                                progress=True)
    written = formats.write_volume(args.output, volume, geometry, WRITE_DEPTH)
    print("Wrote " + " and ".join(str(p) for p in written))


def _convert(args: argparse.Namespace) -> None:
    _check_files([formats.volume_files(args.volume, "the volume", written=False)],
                 [formats.volume_files(args.output)])
    volume, grid = formats.read_volume(args.volume)
    if grid is None:
        raise UsageError(f"{args.volume}: records no voxel grid; convert a .zarr or .mhd volume")
    depth = getattr(volume, "chunks", (None,) * 3)[2]
    written = formats.write_volume(args.output, volume, grid, depth)
    print("Wrote " + " and ".join(map(str, written)))


def _message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename:
        return f"{error.filename}: {error.strerror}"
    if isinstance(error, MemoryError):
        return f"not enough memory{': ' + str(error) if str(error) else ''}"
    return str(error)


def _show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    print(f"{PROGRAM}: warning: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    commands = {"demo": _demo, "simulate": _simulate, "reconstruct": _reconstruct, "convert": _convert}
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            args = _parser().parse_args(argv)
            commands[args.command](args)
    except (UsageError, ValueError, OSError, MemoryError) as error:
        print(f"{PROGRAM}: error: {_message(error)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        if _native.running_calls():
            # The library cannot be stopped, and nothing it writes is an
            # output yet: end the process now instead of at the call's end.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(130)
        return 130
    return 0
