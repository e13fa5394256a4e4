"""``python3 -m fdk_angle``: demo, simulate, reconstruct and convert.

Every error on a file or an argument is one line on standard error and exit
code 2; outputs appear only once complete.
"""
from __future__ import annotations

import argparse
import os
import sys
import warnings
from pathlib import Path
from typing import NoReturn, Sequence

from . import _native, distributed, formats, phantom
from ._native import load_library
from .backprojection import backproject, checked_geometry
from .filtering import FILTERS, NON_FINITE, prepare
from .geometry import Geometry
from .progress import Progress, step

PROGRAM = "fdk_angle"
PHANTOMS = {"shepp-logan": phantom.shepp_logan, "cylinders": phantom.cylinders}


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
    reconstruct.add_argument("projections", type=Path, help="line integrals: .npy, .zarr, or raw float32")
    reconstruct.add_argument("--geometry", type=Path, required=True, help="scan geometry (JSON)")
    reconstruct.add_argument("--output", type=Path, required=True,
                             help=f"volume to write: {volume_suffixes} (.zarr: slab by slab)")
    reconstruct.add_argument("--layout", choices=formats.LAYOUTS, default="detector",
                             help="order of the samples in the file (default: the library's)")
    reconstruct.add_argument("--filter", choices=FILTERS, default="ram-lak")
    reconstruct.add_argument("--non-finite", choices=NON_FINITE, default="refuse",
                             help="NaN or infinite samples: refuse the projections (default), or replace "
                                  "each by zero or by the mean of its finite neighbours along the row")
    reconstruct.add_argument("--library", help="path of libinterface_fdk_angle.so")
    slab_options = reconstruct.add_argument_group("slab reconstruction (--output ending in .zarr)")
    slab_options.add_argument("--rank", type=int, help="this process's index among --processes processes "
                              "(default: from MPI, else SLURM_ARRAY_TASK_ID, else 0)")
    slab_options.add_argument("--processes", type=int,
                              help="number of processes; alone, one process runs every slab")
    slab_options.add_argument("--slabs", type=int, help="number of z-slabs (default: the number of processes, "
                              "or that of an existing output)")

    convert = commands.add_parser("convert", help="a finished volume to another format "
                                                  "(a .zarr slab reconstruction to MetaImage, say)")
    convert.add_argument("volume", type=Path, help=f"the volume to read ({volume_suffixes})")
    convert.add_argument("output", type=Path, help="the volume to write (.mhd, with .raw beside it, or .npy)")
    return parser


def _check_output(path: Path) -> None:
    """Fails before any work when an output could not be written."""
    if not path.parent.is_dir():
        raise UsageError(f"{path}: folder {path.parent} does not exist")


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
    _check_output(args.output)
    if args.truth:
        formats.volume_format(args.truth)
        _check_output(args.truth)
    if args.geometry:
        geometry = Geometry.from_json(args.geometry)
    else:
        if args.size < 2 or args.views < 1:
            raise UsageError("--size must be at least 2 and --views at least 1")
        from .demo import demo_geometry
        geometry = demo_geometry(args.size, args.views)
    body = PHANTOMS[args.phantom](0.95 * geometry.fov_radius)
    proj = phantom.project(body, geometry, Progress(f"Simulating {geometry.n_views} views"))
    geometry_path = args.output.with_suffix(".json")
    formats.write_projections(args.output, proj, args.layout)
    formats.write_text(geometry_path, geometry.to_json())
    print(f"Wrote {args.output} and {geometry_path}")
    if args.truth:
        with step("Voxelising the phantom"):
            truth = phantom.voxelise(body, geometry, oversample=2)
        formats.write_volume(args.truth, truth, geometry)
        print(f"Wrote {args.truth}")


def _reconstruct(args: argparse.Namespace) -> None:
    output_format = formats.volume_format(args.output)
    _check_output(args.output)
    if output_format.write is None:
        return distributed.run(args.projections, args.geometry, args.output, rank=args.rank,
                               processes=args.processes, slab_count=args.slabs, layout=args.layout,
                               filter=args.filter, non_finite=args.non_finite, library=args.library)
    load_library(args.library)
    geometry = checked_geometry(Geometry.from_json(args.geometry))
    proj = formats.open_projections(args.projections, geometry, args.layout).array(
        Progress(f"Reading {args.projections}"))
    prepared = prepare(proj, geometry, args.filter, non_finite=args.non_finite, progress=True)
    del proj  # the input's memory (or its mapped pages) is not needed again
    volume = backproject(prepared, geometry, library=args.library, progress=True)
    written = formats.write_volume(args.output, volume, geometry)
    print("Wrote " + " and ".join(str(p) for p in written))


def _convert(args: argparse.Namespace) -> None:
    formats.volume_format(args.output)
    _check_output(args.output)
    volume, grid = formats.read_volume(args.volume)
    if grid is None:
        raise UsageError(f"{args.volume}: records no voxel grid; convert a .zarr or .mhd volume")
    depth = getattr(volume, "chunks", (None,) * 3)[2]
    written = formats.write_volume(args.output, volume, grid, depth)
    print("Wrote " + " and ".join(map(str, written)))


def _message(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename:
        return f"{error.filename}: {error.strerror}"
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
    except (UsageError, ValueError, OSError) as error:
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
