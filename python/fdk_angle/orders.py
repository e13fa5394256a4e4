"""The two orders a caller may hold its arrays in, and the views between
them: the library's, projections ``proj[column, row, view]`` and volumes
``vol[x, y, z]``; or numpy's habit, ``proj[view, row, column]`` and
``vol[z, y, x]``.  Each is the other reversed."""
from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from .errors import check_choice

ORDERS = ("library", "numpy")


def check_order(order: str) -> None:
    check_choice("order", order, ORDERS)


def in_order(array: Any, order: str) -> Any:
    """``array`` (a projection stack or a volume) held in ``order`` seen in
    the other order: the same array for ``"library"``, its reversed axes
    (a view, never a copy) for ``"numpy"``.  The reversal is its own
    inverse, so the same call turns a result back to the caller's order."""
    check_order(order)
    return array if order == "library" else array.transpose(2, 1, 0)


def projections_in_library_order(proj: Any, order: str) -> np.ndarray:
    """The caller's projections as ``proj[column, row, view]``."""
    check_order(order)
    proj = np.asarray(proj)
    if proj.ndim != 3:
        raise ValueError(f"proj must have 3 axes, not {proj.ndim}")
    return in_order(proj, order)


def shape_in_order(shape: tuple[int, int, int], order: str) -> tuple[int, int, int]:
    """A library-order shape as a caller in ``order`` holds it."""
    check_order(order)
    return shape if order == "library" else volume_shape(shape)[::-1]


def shape_error(what: str, shape: Sequence[int], expected: tuple[int, int, int], axes: tuple[str, str, str],
                order: str, source: str = "") -> ValueError:
    """The refusal of the array ``what`` of ``shape`` (as the caller holds
    it, in ``order``) where the library-order shape ``expected``, whose
    axes are named ``axes`` and which ``source`` says where it comes from,
    was due.  An array held in the other order has the expected shape
    reversed: the error then says which order to pass."""
    held, names = shape_in_order(expected, order), axes if order == "library" else axes[::-1]
    message = f"{what} shape {tuple(shape)} must be ({', '.join(names)}) = {held}{source}"
    if tuple(shape) == held[::-1]:
        other = ORDERS[1 - ORDERS.index(order)]
        message += f": it is ({', '.join(names[::-1])}), so pass order={other!r}"
    return ValueError(message)


def volume_shape(shape: Sequence[int]) -> tuple[int, int, int]:
    try:
        values = tuple(shape)
    except TypeError:
        raise ValueError(f"shape = {shape!r} must be (nx, ny, nz)") from None
    if len(values) != 3:
        raise ValueError(f"shape = {shape!r} must be (nx, ny, nz)")
    return values
