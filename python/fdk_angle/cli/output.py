"""What the command line says: the lines on standard output, the answers
a command exists to give, the versions, and every error as one line."""
from __future__ import annotations

import argparse
import importlib
import os
import sys
from pathlib import Path
from typing import NoReturn

from .. import __version__
from ..centre import CentreFit
from ..errors import ArgumentError
from ..native import library as _native
from ..native import preparation as native_preparation
from ..progress import say
from .parser import COMMAND, UsageError

PROGRAM = "fdk_angle"
# Optional modules --version reports, with what needs each.
OPTIONAL_MODULES = {"matplotlib": "demo, preview, show-projection", "tifffile": "TIFF", "h5py": "HDF5/NeXus", "zarr": "Zarr",
                    "mpi4py": "MPI", "nibabel": "NIfTI"}
# The options of the Python functions' arguments whose names differ.
OPTION_NAMES = {"slab_count": "--slabs"}


def line(text: str) -> None:
    """A line of what a command did, on standard output."""
    say(text, sys.stdout)


def wrote(written: list[Path]) -> None:
    if len(written) > 2:  # slices
        line(f"Wrote {len(written)} files, {written[0]} to {written[-1]}")
    else:
        line("Wrote " + " and ".join(map(str, written)))


def centre_fit(fit: CentreFit) -> None:
    line(f"Rays of detector row {fit.row:.4g} (the orbit's plane) against their conjugates: RMS mismatch "
         f"{fit.rms_mismatch:.3g}, {100 * fit.mismatch_share:.2g} % of that of rays paired at random")


def offset_shown(offset: float) -> float:
    """The column offset found, to a thousandth of a pixel (0.0, not -0.0,
    for a hair below zero)."""
    return round(offset, 3) + 0.0


def offset_line(offset: float) -> str:
    """The line that states the column offset found."""
    return f"detector_offset_column = {offset_shown(offset):.3f}"


def give_answer(lines: list[str]) -> None:
    """Writes a command's answer on standard output.  The answer is the
    command's product: not written (a closed output, a full disk, a reader
    gone), the command fails, saying so with the answer's last line."""
    try:
        sys.stdout.write("".join(text + "\n" for text in lines))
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


class Versions(argparse.Action):
    """Prints :func:`versions`, found only when asked (it loads the library
    and imports every optional module), and exits."""

    def __call__(self, parser, namespace, values, option_string=None) -> NoReturn:
        print(versions())
        parser.exit()


def versions() -> str:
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


def message(error: BaseException) -> str:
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


def error(text: str) -> None:
    say(f"{PROGRAM}: error: {text}")


def show_warning(warning, category, filename, lineno, file=None, line=None) -> None:
    say(f"{PROGRAM}: warning: {warning}")
