"""Files in and out, chosen by suffix.

One registry serves every command: :data:`PROJECTION_FORMATS` for the
projections ``simulate`` writes and ``reconstruct`` reads, and
:data:`VOLUME_FORMATS` for the volumes ``reconstruct`` and ``convert``
write and ``convert`` reads.  A new format is one module and one entry here.

Every file is written under a temporary name and renamed when complete
(:mod:`.atomic`), so a failure leaves nothing half-written behind.  Each
format also says which files a path stands for when written and when read
(a MetaImage header and its data file), so that commands can refuse to
write what they read (:mod:`.paths`) for every format alike.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np

from ..detectors import ARRAY_ROWS, IMAGE_ROWS
from ..orders import check_order, in_order
from ..geometry import Geometry
from . import metaimage, nifti, numpy_file, raw, scanner, slab_store, tiff_volume
from .atomic import replacing, write_text
from .encoding import DTYPES, FLOAT32, Encoding
from .grid import Grid
from ..optional import require
from .paths import Files, check_distinct, check_readable, check_writable, fingerprint, same_file
from .projections import LAYOUTS, ProjectionSource, file_shape, in_detector_order
from .zarr_chunks import open_checked

__all__ = ["DTYPES", "Encoding", "LAYOUTS", "PROJECTION_FORMATS", "VOLUME_FORMATS", "Files", "Grid",
           "ProjectionSource", "check_distinct", "check_encoding", "check_readable", "check_volume_output",
           "check_writable",
           "input_identity", "open_projections", "projection_files", "projection_format", "read_volume",
           "replacing", "same_file", "volume_files", "volume_format",
           "write_projections", "write_text", "write_volume"]


def _one_file(path: Path) -> list[Path]:
    return [Path(path)]


@dataclass(frozen=True)
class ProjectionFormat:
    description: str
    # (path, geometry, layout, **options) -> the projections in the file
    open: Callable[..., ProjectionSource]
    # (path, data in file order) -> files written; None: not written by us
    write: Callable[[Path, np.ndarray], list[Path]] | None = None
    # (path) -> the files a write creates, the path first
    files: Callable[[Path], list[Path]] = _one_file
    # (path, **options) -> the files a read reads, the path first; None:
    # those of files
    read_files: Callable[..., list[Path]] | None = None
    # the order of the samples unless one is given
    layout: str = "detector"
    # whether the format itself fixes that order (a stack of images, which
    # viewers show row 0 at the top), so that another one given is a mistake
    fixed_layout: bool = False
    # how its rows count where the scan does not say (up or down)
    rows: str = ARRAY_ROWS
    # the keyword options open and read_files take
    options: tuple[str, ...] = ()
    # those of the options that name files read (flat and dark fields)
    file_options: tuple[str, ...] = ()
    # the optional module reading it needs
    needs: str | None = None

    @property
    def pictures(self) -> bool:
        """Whether the file is a stack of images, which viewers (Fiji) show
        with row 0 at the top."""
        return self.fixed_layout


@dataclass(frozen=True)
class VolumeFormat:
    description: str
    # (path) -> (volume[nx, ny, nz] that slices, its grid or None)
    read: Callable[[Path], tuple[Any, Grid | None]]
    # (path, volume, grid, planes per block[, encoding]) -> files written;
    # None: written slab by slab by the slab driver, not in one go
    write: Callable[..., list[Path]] | None = None
    files: Callable[[Path], list[Path]] = _one_file
    read_files: Callable[[Path], list[Path]] | None = None
    # the optional module reading and writing it needs
    needs: str | None = None
    # write takes an encoding: whole numbers with a scale the file records
    encodes: bool = False
    # the path is a folder of files
    folder: bool = False
    # (path, shape, encoding) -> None; ValueError when the format cannot
    # hold that volume there (its limits), checked before any work
    check: Callable[[Path, tuple[int, ...], Encoding], None] | None = None
    # the files after the path are the slices it names, not files that go with it
    slices: bool = False


def _open_zarr_projections(path: Path, geometry: Geometry, layout: str) -> ProjectionSource:
    data = open_checked(path)
    data.check()  # every chunk there before any work
    return ProjectionSource(path, data, geometry, layout, rows_per_chunk=data.chunks[1])


def _read_metaimage(path: Path) -> tuple[np.ndarray, Grid]:
    volume, grid, _ = metaimage.read(path)
    return volume, grid


def _open_metaimage_projections(path: Path, geometry: Geometry, layout: str) -> ProjectionSource:
    return ProjectionSource(path, metaimage.open_stack(path), geometry, layout)


PROJECTION_FORMATS: dict[str, ProjectionFormat] = {
    ".npy": ProjectionFormat(
        "numpy array",
        lambda path, geometry, layout: ProjectionSource(path, numpy_file.open_array(path), geometry, layout),
        lambda path, data: numpy_file.write(path, data)),
    ".zarr": ProjectionFormat("Zarr array, best chunked by detector rows", _open_zarr_projections, needs="zarr"),
    # A MetaImage stack's rows count up: its header places them along the
    # image's +y, where RTK, which writes such stacks, puts the detector's
    # v axis, the rotation axis.
    ".mha": ProjectionFormat("MetaImage stack in one file", _open_metaimage_projections,
                             read_files=metaimage.data_files, layout="views", fixed_layout=True),
    ".mhd": ProjectionFormat("MetaImage header with its data file", _open_metaimage_projections,
                             read_files=metaimage.data_files, layout="views", fixed_layout=True),
}
# Raw counts with flat and dark fields, stored as images (row 0 at the top);
# a folder is read as TIFF files.
_TIFF_COUNTS = ProjectionFormat("TIFF counts: a multi-page file, or a folder or pattern of one file a view",
                                scanner.open_scan, read_files=scanner.files, layout="views",
                                fixed_layout=True, rows=IMAGE_ROWS, options=scanner.OPTIONS,
                                file_options=scanner.FILE_OPTIONS)
_HDF5_COUNTS = ProjectionFormat("HDF5 or NeXus counts", scanner.open_scan, read_files=scanner.files,
                                layout="views", fixed_layout=True, rows=IMAGE_ROWS, options=scanner.OPTIONS,
                                file_options=scanner.FILE_OPTIONS)
PROJECTION_FORMATS.update({".tif": _TIFF_COUNTS, ".tiff": _TIFF_COUNTS,
                           ".h5": _HDF5_COUNTS, ".hdf5": _HDF5_COUNTS, ".nxs": _HDF5_COUNTS})
# Any other suffix: raw little-endian float32.
RAW_PROJECTIONS = ProjectionFormat(
    "raw float32",
    lambda path, geometry, layout: ProjectionSource(path, raw.open_array(path, file_shape(geometry, layout)),
                                                    geometry, layout),
    raw.write)

VOLUME_FORMATS: dict[str, VolumeFormat] = {
    ".npy": VolumeFormat("numpy array", lambda path: (numpy_file.open_array(path), None),
                         lambda path, volume, grid, depth: numpy_file.write(path, volume, depth)),
    ".mhd": VolumeFormat("MetaImage header with a .raw data file", _read_metaimage, metaimage.write,
                         lambda path: [Path(path), metaimage.data_file(path)], metaimage.data_files,
                         check=metaimage.check_output),
    ".mha": VolumeFormat("MetaImage in one file", metaimage.read_image, metaimage.write_single,
                         read_files=metaimage.data_files),
    ".zarr": VolumeFormat("Zarr volume written slab by slab", slab_store.read_slab_volume, needs="zarr"),
    ".nii": VolumeFormat("NIfTI-1", nifti.read, nifti.write, encodes=True, check=nifti.check_output),
    ".nii.gz": VolumeFormat("NIfTI-1, gzip-compressed", nifti.read, nifti.write, encodes=True,
                            check=nifti.check_output),
}
_TIFF_VOLUME = VolumeFormat("ImageJ TIFF: one multi-page file, or a file a z-slice for a name with a run of #",
                            tiff_volume.read, tiff_volume.write, tiff_volume.files, tiff_volume.read_files,
                            encodes=True, check=tiff_volume.check_output, slices=True)
VOLUME_FORMATS.update({".tif": _TIFF_VOLUME, ".tiff": _TIFF_VOLUME})
# A path without a suffix: a folder of TIFF slices.
TIFF_SLICE_FOLDER = VolumeFormat("folder of ImageJ TIFF slices", tiff_volume.read, tiff_volume.write,
                                 tiff_volume.files, tiff_volume.read_files, encodes=True, folder=True,
                                 check=tiff_volume.check_output, slices=True)


def _suffixes(formats: dict, wanted: Callable[[Any], bool]) -> str:
    names = [suffix for suffix, f in formats.items() if wanted(f)]
    return ", ".join(names[:-1]) + " or " + names[-1] if len(names) > 1 else names[0]


def projection_format(path: str | Path) -> ProjectionFormat:
    path = Path(path)
    suffix = path.suffix.lower()  # scanners on Windows write .TIF
    if suffix not in PROJECTION_FORMATS and path.is_dir():
        return _TIFF_COUNTS
    return PROJECTION_FORMATS.get(suffix, RAW_PROJECTIONS)


def volume_format(path: str | Path, *, written: bool = True) -> VolumeFormat:
    """The format of a volume file by its suffix; ``ValueError`` naming the
    suffixes there are when there is none."""
    path = Path(path)
    if tiff_volume.is_folder(path):
        return TIFF_SLICE_FOLDER
    found = VOLUME_FORMATS.get("".join(path.suffixes[-2:])) or VOLUME_FORMATS.get(path.suffix)
    if found is None:
        role = "written" if written else "read"
        raise ValueError(f"{path}: a volume is {role} as "
                         f"{_suffixes(VOLUME_FORMATS, lambda f: True)}, or as TIFF slices in a folder "
                         f"(a path without a suffix)")
    return found


def _files(form: ProjectionFormat | VolumeFormat, path: Path, written: bool, **options: Any) -> list[Path]:
    if form.needs:
        require(form.needs, f"{path}: reading or writing it")
    if written:
        return form.files(path)
    read = form.files(path) if form.read_files is None else form.read_files(path, **options)
    check_readable(read)
    return read


def _given(form: ProjectionFormat, path: Path, options: dict[str, Any]) -> dict[str, Any]:
    """The options given (not None), once ``form`` takes them all."""
    given = {name: value for name, value in options.items() if value is not None}
    refused = [name for name in given if name not in form.options]
    if refused:
        raise ValueError(f"{path}: {form.description} takes no {', '.join(refused)}")
    return given


def _writer(path: Path, form: VolumeFormat) -> Callable:
    if form.write is None:
        raise ValueError(f"{path}: {form.description}; write it with reconstruct")
    return form.write


def projection_files(path: str | os.PathLike, *, written: bool = False, nbytes: int = 0,
                     **options: Any) -> Files:
    """The files of the projections at ``path``, as read (with the format's
    ``options``, such as flat and dark fields) or as written."""
    path = Path(path)
    form = projection_format(path)
    return Files("the projections", _files(form, path, written, **_given(form, path, options)), nbytes)


def volume_files(path: str | os.PathLike, role: str = "the output", *, written: bool = True,
                 nbytes: int = 0, by_slabs: bool = False, shape: tuple[int, ...] | None = None,
                 encoding: Encoding = FLOAT32) -> Files:
    """The files of the volume at ``path``, as written or as read.
    ``by_slabs``: the writer is the slab driver, which alone writes the
    formats without a ``write``.  A volume of ``shape`` to be written is
    checked against the format's limits here, before any work."""
    path = Path(path)
    form = volume_format(path, written=written)
    if written and not by_slabs:
        _writer(path, form)
    if written and shape is not None:
        check_volume_output(path, shape, encoding)
    return Files(role, _files(form, path, written), nbytes, folder=form.write is None or form.folder,
                 paired=not form.slices)


def _layout(form: ProjectionFormat, path: Path, layout: str | None) -> str:
    """The order ``path`` is read in: ``layout`` where given, unless it
    contradicts the format's own."""
    if layout is None:
        return form.layout
    if form.fixed_layout and layout != form.layout:
        raise ValueError(f"{path}: the format stores images [view][row][column] (layout {form.layout!r}), "
                         f"not layout {layout!r} ({form.description})")
    return layout


def input_identity(path: str | os.PathLike, layout: str | None, **options: Any) -> dict:
    """What identifies the projections at ``path`` read in ``layout``
    order with ``options``: the options that change what is read (an HDF5
    dataset, say), and a :func:`.paths.fingerprint` of every file each
    role reads (the projections, and the flat and dark fields apart, so
    that swapping them shows), external data files included."""
    path = Path(path)
    form = projection_format(path)
    given = _given(form, path, options)
    own = {name: value for name, value in given.items() if name not in form.file_options}

    def files_of(named: Path, **read: Any) -> dict:
        return {"path": os.path.realpath(named), **fingerprint(_files(form, named, False, **read))}

    identity = {"layout": _layout(form, path, layout),
                "options": {name: value for name, value in sorted(own.items()) if not callable(value)},
                "projections": files_of(path, **own)}
    for name in form.file_options:
        identity[name] = files_of(Path(given[name])) if name in given else None
    return identity


def open_projections(path: str | Path, geometry: Geometry, layout: str | None = None,
                     **options: Any) -> ProjectionSource:
    """The projections in ``path`` stored in ``layout`` order (see
    :mod:`.projections`; None: the format's own).  ``options`` are those
    of the format, such as the flat and dark fields of raw counts (see
    :func:`.scanner.open_scan`); those left None are not given.  Where
    columns and views are as many, so that both orders have one shape, the
    layout must be given."""
    path = Path(path)
    form = projection_format(path)
    n_u, _, n_views = geometry.proj_shape
    if layout is None and not form.fixed_layout and n_u == n_views > 1:
        # Both orders have the same shape: reading the file in the wrong
        # one gives a wrong volume without any error.
        raise ValueError(f"{path}: {n_u} detector columns and {n_views} views, so the file's shape fits both "
                         f"layouts; give its layout (--layout detector or views)")
    return form.open(path, geometry, _layout(form, path, layout), **_given(form, path, options))


def write_projections(path: str | Path, proj: np.ndarray, layout: str = "detector") -> list[Path]:
    """Writes ``proj[n_u, n_v, n_views]`` in ``layout`` order."""
    path = Path(path)
    form = projection_format(path)
    if form.write is None:
        raise ValueError(f"{path}: projections are written as "
                         f"{_suffixes(PROJECTION_FORMATS, lambda f: f.write)} or raw float32 (any other suffix)")
    return form.write(path, in_detector_order(np.asarray(proj, dtype=np.float32), layout))


def check_encoding(path: str | Path, encoding: Encoding) -> None:
    """``ValueError`` when the format of ``path`` cannot hold ``encoding``."""
    if encoding.scaled and not volume_format(path).encodes:
        raise ValueError(f"{path}: holds float32 only; {encoding.dtype} with its scale is written as "
                         f"{_suffixes(VOLUME_FORMATS, lambda f: f.encodes)} or TIFF slices in a folder")


def check_volume_output(path: str | Path, shape: tuple[int, ...], encoding: Encoding = FLOAT32) -> None:
    """``ValueError`` when the format of ``path`` cannot hold a volume of
    ``shape`` stored as ``encoding``, or writing it there would leave other
    files read as part of it."""
    path = Path(path)
    check_encoding(path, encoding)
    form = volume_format(path)
    if form.check is not None:
        form.check(path, tuple(shape), encoding)


def write_volume(path: str | Path, volume: Any, grid: Grid | Geometry, depth: int | None = None,
                 encoding: Encoding = FLOAT32) -> list[Path]:
    """Writes ``volume[nx, ny, nz]`` (a numpy array, or any array that
    slices, ``depth`` z-planes at a time) with its grid, stored as
    ``encoding`` says (float32 unless given).  Returns the files written."""
    path = Path(path)
    form = volume_format(path)
    write = _writer(path, form)
    check_volume_output(path, volume.shape, encoding)
    grid = grid if isinstance(grid, Grid) else Grid.of(grid)
    if form.encodes:
        return write(path, volume, grid, depth, encoding)
    return write(path, volume, grid, depth)


def read_volume(path: str | Path, order: str = "library") -> tuple[Any, Grid | None]:
    """The volume in ``path`` (``vol[nx, ny, nz]``, an array that slices)
    and its grid, where the file records one.  ``order="numpy"`` gives
    ``vol[z, y, x]``: a view of a file's numpy array or memory map, or a
    Zarr volume read whole (its grid stays x, y, z)."""
    path = Path(path)
    check_order(order)
    volume, grid = volume_format(path, written=False).read(path)
    if order != "library" and not isinstance(volume, np.ndarray):
        volume = volume[...]
    return in_order(volume, order), grid
