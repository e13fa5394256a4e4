"""The commands: each parses nothing and decides nothing of its own, but
calls the package in order (its input opened, its outputs checked, the
work, the outputs written) and reports."""
from __future__ import annotations

import argparse
import dataclasses
import math
from pathlib import Path
from typing import Any

from .. import distributed, fdk, formats, phantom, sources
from ..centre import check_search, fit_centre
from ..filtering import check_filter
from ..formats.grid import LIBRARY_FRAME
from ..geometry import Geometry
from ..native import library as _native
from ..native import preparation as native_preparation
from ..pipeline import check_record_run, check_scan_run
from ..orientation import view_angle, write_orientation_picture
from ..progress import Progress, step
from ..rings import check_width as check_ring_width
from ..scan import Scan
from ..sources import Input, check_offset_writable, open_input
from ..summary import format_summary, summarise
from . import output
from .parser import COMMAND, PHANTOMS, UsageError, by_slabs, check_centre, encoding, input_options

# z-planes of a reconstructed volume written at a time: its reordering into
# the file's order then stays in cache, and needs no copy of the volume
# (a quarter of the time of one pass over a 512^3 volume).
WRITE_DEPTH = 16


def demo(args: argparse.Namespace) -> None:
    from ..demo import run_demo
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UsageError("the demo's images need matplotlib (Debian: python3-matplotlib)") from None
    _load_shared_objects(args.library)
    result = run_demo(args.output, args.size, args.views, args.filter, args.library)
    output.line(f"Axial slice at z = {result.central_z:.2f} cm: correlation {result.central_correlation:.4f} "
                f"with the phantom")
    output.line(f"Whole volume: correlation {result.volume_correlation:.4f}, RMS error {result.rms_error:.4f} /cm")
    output.line(f"Backprojection: {result.backprojection_seconds:.2f} s, "
                f"{result.throughput / 1e9:.3f} G voxel-views/s")
    for path in result.files:
        output.line(f"Wrote {path}")


def simulate(args: argparse.Namespace) -> None:
    from ..demo import demo_geometry
    geometry = Geometry.from_json(args.geometry) if args.geometry else demo_geometry(args.size, args.views)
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
    output.line(f"Wrote {args.output} and {geometry_path}" if not geometry_read else
                f"Wrote {args.output} (its geometry is {geometry_path})")
    if args.truth:
        with step("Voxelising the phantom"):
            truth = phantom.voxelise(body, geometry, oversample=2)
        formats.write_volume(args.truth, truth, formats.Grid.of(geometry, args.unit))
        output.line(f"Wrote {args.truth}")


def reconstruct(args: argparse.Namespace) -> None:
    check_filter(args.filter, args.cutoff)
    storage = encoding(args)
    slabs = by_slabs(args)
    check_centre(args)
    source = open_input(args.projections, args.geometry, report=output.line, **input_options(args))
    _check_files(list(source.files), [source.output_files(args.output, storage, slabs)])
    if args.rings is not None:  # before a centre's search
        described = source.described
        check_ring_width(args.rings, described.detector_shape[0] if isinstance(described, Scan) else described.n_u)
    options = dict(filter=args.filter, cutoff=args.cutoff, non_finite=args.non_finite, rings=args.rings,
                   library=args.library)
    # Before a slab run creates its store, as before any other work.
    _load_shared_objects(args.library)
    if slabs:
        distributed.run(source, args.output, rank=args.rank, processes=args.processes, slab_count=args.slabs,
                        **options)
        return
    if args.centre == "auto":
        _check_run(source)  # before the search's work
        offset = _found_centre(source, None)
        output.line(f"Centre of rotation: {output.offset_line(offset)}")
        source = source.with_column_offset(offset)
    volume = fdk(source.samples, source.described, progress=True, **options)
    _write(args, source.frame.volume(volume), source.grid(args.unit), storage)


def _check_run(source: Input) -> None:
    """Refuses, before any work, a run that cannot be done in one go."""
    if isinstance(source.described, Scan):
        check_scan_run(source.described)
    else:
        check_record_run(source.described, reads_file=True)


def find_centre(args: argparse.Namespace) -> None:
    check_search(args.search)
    if args.write:
        check_offset_writable(args.geometry)
    source = open_input(args.projections, args.geometry, report=output.line, for_volume=False,
                        **input_options(args))
    _check_files(list(source.files), [])
    offset = _found_centre(source, args.search)
    answer = [*source.offset_lines(offset), output.offset_line(offset)]
    if args.write:
        answer.insert(0, f"{args.geometry}: {source.write_column_offset(output.offset_shown(offset))}")
    output.give_answer(answer)


def _found_centre(source: Input, search: float | None) -> float:
    read_rows = source.rows_reader()  # before the step's line: a file refused is one line
    with step("Matching the rays of the orbit's plane with their conjugates"):
        fit = fit_centre(read_rows, source.described, search)
    output.centre_fit(fit)
    return fit.offset


def scan_template(args: argparse.Namespace) -> None:
    if args.output.exists():
        raise UsageError(f"{args.output}: exists; scan-template writes a new file only")
    _check_files([], [formats.Files("the scan template", [args.output])])
    formats.write_text(args.output, Scan.template())
    output.line(f"Wrote {args.output}; edit it, then: {COMMAND} reconstruct PROJECTIONS --geometry {args.output} "
                f"--output V.mhd")


def convert(args: argparse.Namespace) -> None:
    storage = encoding(args)
    _check_files([formats.volume_files(args.volume, "the volume", written=False)],
                 [formats.volume_files(args.output)])
    volume, grid = formats.read_volume(args.volume)
    if grid is None:
        raise UsageError(f"{args.volume}: records no voxel grid; convert a volume that does (not .npy)")
    formats.check_volume_output(args.output, volume.shape, storage)
    depth = getattr(volume, "chunks", (WRITE_DEPTH,) * 3)[2]
    _write(args, volume, _stated_unit(args.volume, grid, args.unit), storage, depth)


def preview(args: argparse.Namespace) -> None:
    from ..preview import write_preview
    if args.output.suffix.lower() != ".png":
        raise UsageError(f"{args.output}: the preview is written as PNG (.png)")
    _check_files([formats.volume_files(args.volume, "the volume", written=False)],
                 [formats.Files("the preview", [args.output])])
    volume, grid = formats.read_volume(args.volume)
    written = write_preview(args.output, volume, _stated_unit(args.volume, grid, args.unit), at=args.at,
                            value_range=args.range, title=str(args.volume))
    output.line(f"Wrote {written}")


def describe(args: argparse.Namespace) -> None:
    if args.projections is None:
        if sources.kind_by_suffix(args.geometry) is sources.RTK:
            raise UsageError(f"{args.geometry}: an RTK geometry holds no detector size; give its projections with "
                             f"--projections (their MetaImage header holds it)")
        kind, held = sources.read_geometry(args.geometry)
        options = input_options(args)
        sources.check_options(kind, options)
        described = sources.with_grid(held, options) if kind is sources.SCAN else held
    else:
        described = open_input(args.projections, args.geometry, **input_options(args)).described
    output.give_answer(format_summary(summarise(described), args.unit))


def show_projection(args: argparse.Namespace) -> None:
    if args.output.suffix.lower() != ".png":
        raise UsageError(f"{args.output}: the picture is written as PNG (.png)")
    source = open_input(args.projections, args.geometry, report=output.line, for_volume=False,
                        **input_options(args))
    _check_files(list(source.files), [formats.Files("the picture", [args.output])])
    view_angle(source.described, args.view)  # a view the scan has, before any reading
    samples = source.samples
    if isinstance(samples, formats.ProjectionSource):
        samples = samples.samples()
    image = samples[:, :, args.view:args.view + 1][:, :, 0]
    frame = source.frame
    written = write_orientation_picture(args.output, image, source.described, args.view,
                                        labels=frame.to_library("xyz"), unit=args.unit,
                                        row_0_at_top=formats.projection_format(args.projections).pictures,
                                        title=str(args.projections) + (
                                            "" if frame is LIBRARY_FRAME else f", axes in {frame.name}'s frame"))
    output.line(f"Wrote {written}")


COMMANDS = {"demo": demo, "simulate": simulate, "reconstruct": reconstruct, "find-centre": find_centre,
            "scan-template": scan_template, "convert": convert, "preview": preview, "describe": describe,
            "show-projection": show_projection}


def _load_shared_objects(library: str | None) -> None:
    """Loads the library and the preparation object before any work, so
    that a missing or mismatched one is reported first."""
    _native.load_library(library)
    native_preparation.load()


def _check_files(reads: list[formats.Files], writes: list[formats.Files]) -> None:
    """Fails before any work when a command would write a file it reads or
    one file twice, or an output could not be written."""
    formats.check_distinct(reads, writes)
    for files in writes:
        formats.check_writable(files)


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


def _write(args: argparse.Namespace, volume: Any, grid: formats.Grid, storage: formats.Encoding,
           depth: int | None = WRITE_DEPTH) -> None:
    output.wrote(formats.write_volume(args.output, volume, grid, depth, storage))
