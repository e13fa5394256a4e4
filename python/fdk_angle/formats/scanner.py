"""Scanner files of raw counts: TIFF stacks (:mod:`.tiff`) and HDF5/NeXus
files (:mod:`.hdf5`), turned into line integrals with their flat and dark
fields (:mod:`.counts`).

The flat and dark fields come from the files given for them (an image or a
stack, TIFF or HDF5, averaged), or else from the scan file itself where it
carries them (NeXus image keys, Data Exchange).  Without a dark the dark
current is taken as 0; without a flat there is no open beam to compare with,
and the scan is refused.
"""
from __future__ import annotations

from pathlib import Path
from types import ModuleType
from typing import Callable

import numpy as np

from ..geometry import Geometry
from .counts import CountsSource, Images
from .projections import StackShape
from ..optional import require

# Suffix -> reader module.
READERS = {".tif": ".tiff", ".tiff": ".tiff", ".h5": ".hdf5", ".hdf5": ".hdf5", ".nxs": ".hdf5"}

# Rotation angles recorded in a file may differ from the geometry's by this
# share of the angle between views.
ANGLE_TOLERANCE = 0.1

# What open_scan takes besides the path, the geometry and the layout.
OPTIONS = ("flat", "dark", "dataset", "progress", "report")
# Those of them that name files.
FILE_OPTIONS = ("flat", "dark")


def _reader(path: Path) -> ModuleType:
    """The reader of ``path`` by its suffix; a folder is read as TIFF
    files, one a view."""
    module = READERS.get(path.suffix.lower(), READERS[".tif"] if path.is_dir() else None)
    if module is None:
        raise ValueError(f"{path}: flat and dark fields are read from {', '.join(READERS)} files")
    return require(module, f"{path}: reading or writing it", __package__)


def _reference(path: Path, role: str) -> Images:
    """The flats (``role`` "flat") or darks ("dark") of a file."""
    return _reader(path).read_reference(path, role)


def open_scan(path: Path, geometry: Geometry, layout: str, *, flat: str | Path | None = None,
              dark: str | Path | None = None, dataset: str | None = None,
              progress: Callable[[int, int], None] | None = None,
              report: Callable[[str], None] | None = None) -> CountsSource:
    """The line integrals of the raw counts in ``path`` (see
    :class:`.counts.CountsSource`)."""
    path = Path(path)
    images = _reader(path).read_images(path, dataset)
    flats = _reference(Path(flat), "flat") if flat is not None else images.flats
    darks = _reference(Path(dark), "dark") if dark is not None else images.darks
    source = CountsSource(images.projections, geometry, flats, darks, progress=progress, report=report)
    if images.angles is not None:
        check_angles(path, images.angles, geometry)
    return source


def check_angles(path: Path, angles: np.ndarray, geometry: Geometry | StackShape) -> None:
    """Refuses rotation angles recorded with the projections [degrees] that
    the planned views (a library record's, or a scan's as its
    :class:`.projections.StackShape` gives them) do not follow, turn for
    turn from the first view (where the turn starts is the plan's choice of
    frame): a view out of order, a step or a direction that differs.  The
    tolerance is :data:`ANGLE_TOLERANCE` of the angle between views."""
    planned = _planned_angles(geometry)
    if planned is None:
        return
    degrees, step, plan = planned
    turned = angles - angles[0] - (degrees - degrees[0])
    miss = np.abs((turned + 180.0) % 360.0 - 180.0)
    bad = np.flatnonzero(miss > ANGLE_TOLERANCE * step)
    if bad.size:
        view = bad[0]
        raise ValueError(f"{path}: projection {view} was taken at {angles[view]:.6g} degrees, "
                         f"{angles[view] - angles[0]:.6g} after the first, but the {plan[0]} turns "
                         f"{degrees[view] - degrees[0]:.6g} degrees from the first view to it ({plan[1]})")


def _planned_angles(geometry: Geometry | StackShape) -> tuple[np.ndarray, float, tuple[str, str]] | None:
    """The planned angle of every view [degrees], the angle between views,
    and what planned them with the values that did, for messages; None for
    a stack whose angles are not known."""
    if isinstance(geometry, StackShape):
        if geometry.view_step is None:
            return None
        degrees = geometry.first_angle + geometry.view_step * np.arange(geometry.n_views, dtype=np.float64)
        return degrees, abs(geometry.view_step), ("scan", f"start_angle {geometry.first_angle:g}, "
                                                          f"{geometry.view_step:+.6g} degrees a view")
    return (np.degrees(geometry.view_angles().astype(np.float64)), 360.0 / geometry.n_views,
            ("geometry", f"angle_step {geometry.angle_step}, n_views {geometry.n_views}"))


def files(path: str | Path, *, flat: str | Path | None = None, dark: str | Path | None = None,
          **_: object) -> list[Path]:
    """Every file a scan is read from, flat and dark fields included."""
    return [name for given in (path, flat, dark) if given is not None
            for name in _reader(Path(given)).files(Path(given))]
