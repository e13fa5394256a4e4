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

import importlib
from pathlib import Path
from types import ModuleType
from typing import Callable

from ..geometry import Geometry
from .counts import CountsSource, Images

# Suffix -> (reader module, the Debian package of the library it needs).
READERS = {".tif": ("tiff", "python3-tifffile"), ".tiff": ("tiff", "python3-tifffile"),
           ".h5": ("hdf5", "python3-h5py"), ".hdf5": ("hdf5", "python3-h5py"), ".nxs": ("hdf5", "python3-h5py")}

# What open_scan takes besides the path, the geometry and the layout.
OPTIONS = ("flat", "dark", "dataset", "progress", "report")
# Those of them that name files.
FILE_OPTIONS = ("flat", "dark")


def _reader(path: Path) -> ModuleType:
    """The reader of ``path`` by its suffix; a folder is read as TIFF
    files, one a view."""
    module, package = READERS.get(path.suffix.lower(), READERS[".tif"] if path.is_dir() else (None, None))
    if module is None:
        raise ValueError(f"{path}: flat and dark fields are read from {', '.join(READERS)} files")
    try:
        return importlib.import_module(f".{module}", __package__)
    except ImportError as error:
        raise ValueError(f"{path}: reading it needs the {error.name} module (Debian: {package})") from None


def _reference(path: Path) -> Images:
    """Every image of a flat or dark file."""
    return _reader(path).read_reference(path)


def open_scan(path: Path, geometry: Geometry, layout: str, *, flat: str | Path | None = None,
              dark: str | Path | None = None, dataset: str | None = None,
              progress: Callable[[int, int], None] | None = None,
              report: Callable[[str], None] | None = None) -> CountsSource:
    """The line integrals of the raw counts in ``path`` (see
    :class:`.counts.CountsSource`)."""
    path = Path(path)
    if layout != "views":
        raise ValueError(f"{path}: a scanner file holds images [view][row][column] (layout 'views'), "
                         f"not layout {layout!r}")
    images = _reader(path).read_images(path, dataset)
    flats = _reference(Path(flat)) if flat is not None else images.flats
    darks = _reference(Path(dark)) if dark is not None else images.darks
    return CountsSource(images.projections, geometry, flats, darks, progress=progress, report=report)


def files(path: str | Path, *, flat: str | Path | None = None, dark: str | Path | None = None,
          **_: object) -> list[Path]:
    """Every file a scan is read from, flat and dark fields included."""
    return [name for given in (path, flat, dark) if given is not None
            for name in _reader(Path(given)).files(Path(given))]
