"""Modules that only some files and commands need (Zarr, tifffile, h5py,
nibabel, matplotlib, mpi4py), imported when first used, so that the rest
works without them.  A missing one is one line naming the Debian package
that provides it, never a traceback."""
from __future__ import annotations

import importlib
from types import ModuleType


class MissingModule(ImportError, ValueError):
    """An optional module is not installed.  It is an ``ImportError`` to
    callers of the API and, as a ``ValueError``, one line on the command
    line."""


def missing(error: ImportError) -> str:
    """What to install for the module ``error`` found missing: Debian
    names each of these modules' packages python3-<module>."""
    name = (error.name or str(error)).split(".")[0]
    return f"the Python module {name} (Debian: python3-{name.replace('_', '-')})"


def require(module: str, needed_for: str, package: str | None = None) -> ModuleType:
    """``module`` imported (relative to ``package`` when it starts with a
    dot, for a reader that imports an optional module in turn);
    :class:`MissingModule` naming what ``needed_for`` lacks and its Debian
    package when a module is missing."""
    try:
        return importlib.import_module(module, package)
    except ImportError as error:
        raise MissingModule(f"{needed_for} needs {missing(error)}", name=error.name) from None
