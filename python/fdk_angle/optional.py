"""Modules that only some files and commands need, imported when used.  A
missing one is one line naming the Debian package that provides it, never a
traceback."""
from __future__ import annotations

import importlib
from types import ModuleType


class MissingModule(ImportError, ValueError):
    """An optional module is not installed.  It is an ``ImportError`` to
    callers of the API and, as a ``ValueError``, one line on the command
    line."""


def require(module: str, debian_package: str, *, needed_for: str = "this") -> ModuleType:
    """``module`` imported; :class:`MissingModule` naming it, what needs it
    and ``debian_package`` when it is missing."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingModule(f"{needed_for} needs the Python module {module} (Debian: {debian_package})",
                            name=module) from None
