"""The optional modules some files need (Zarr, tifffile, h5py), imported
when first needed, so that the rest works without them."""
from __future__ import annotations

import importlib
from pathlib import Path
from types import ModuleType


def missing(error: ImportError) -> str:
    """What to install for the module ``error`` found missing."""
    name = error.name or str(error)
    return f"the {name} module (Debian: python3-{name.split('.')[0].replace('_', '-')})"


def needed(module: str, path: str | Path) -> ModuleType:
    """Module ``module`` (relative to this package when it starts with a
    dot), which reading or writing ``path`` needs; ``ValueError`` naming
    the file and what to install when it is missing."""
    try:
        return importlib.import_module(module, __package__)
    except ImportError as error:
        raise ValueError(f"{path}: reading or writing it needs {missing(error)}") from None
