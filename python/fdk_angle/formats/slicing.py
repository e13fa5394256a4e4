"""Selections of the stacks the readers slice lazily."""
from __future__ import annotations

from typing import Any


def three_slices(selection: Any) -> tuple[slice, slice, slice]:
    """A selection of slices of a 3-D array, those left out whole."""
    selection = selection if isinstance(selection, tuple) else (selection,)
    if not all(isinstance(part, slice) for part in selection) or len(selection) > 3:
        raise TypeError(f"a lazy projection array takes up to three slices, not {selection!r}")
    return selection + (slice(None),) * (3 - len(selection))
