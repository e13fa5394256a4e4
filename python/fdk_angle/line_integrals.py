"""What tells line integrals from the detector counts they are made of.

A line integral is ``-log`` of the fraction of the open beam that came
through: a 16-bit detector resolves transmissions down to about 1.5e-5, a
line integral of 11, and the package's readers of counts floor it at 13.8.
Counts are whole numbers, hundreds to tens of thousands.  Reconstructed as
line integrals they give a volume of the right shape and nonsense values
(-1017 to 1504 for a micro-CT scan), with nothing to show why.

So integer arrays are refused: an integer line integral would quantise the
whole range a detector measures into a dozen steps, and no program writes
them.  A real array is looked at along the detector's middle row: whole
numbers whose median is past :data:`LARGEST_LINE_INTEGRAL` are counts
converted to floating point, and refused; other values that large are
warned of but reconstructed, since a simulated phantom of unit densities
in a small length unit (micrometres) reaches them legitimately.
"""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from .errors import ArgumentError

# No measured line integral comes near: a transmission of exp(-50), 2e-22.
LARGEST_LINE_INTEGRAL = 50.0

_COUNTS_FIX = ("turn counts I into line integrals -log((I - dark) / (flat - dark)) with the scan's open-beam (flat) "
               "and dark images, as the package's readers of TIFF and HDF5 counts do given {flat} and {dark}")


class CountsWarning(UserWarning):
    """Projections whose values no measured line integral reaches."""


def check_not_counts(what: str, dtype: Any) -> None:
    """Refuses an integer array ``what``: counts, not line integrals."""
    if np.dtype(dtype).kind in "iu":
        raise ArgumentError(f"{what} holds {np.dtype(dtype).name} integers, which are detector counts, not line "
                            f"integrals: {_COUNTS_FIX}", "flat", "dark")


def check_line_integrals(what: str, proj: np.ndarray) -> None:
    """Refuses ``proj[column, row, view]`` that are counts, by their type
    or by their values along the middle row, and warns of values no
    measured line integral reaches (see the module's notes)."""
    check_not_counts(what, proj.dtype)
    if proj.size == 0:
        return
    row = np.asarray(proj[:, proj.shape[1] // 2, :], dtype=np.float64)
    median = float(np.median(row))
    if not median > LARGEST_LINE_INTEGRAL:  # NaN included: refused or replaced elsewhere
        return
    if np.array_equal(row, np.round(row)):
        raise ArgumentError(f"{what} holds whole numbers around {median:.6g} along the detector's middle row, which "
                            f"are detector counts, not line integrals: {_COUNTS_FIX}", "flat", "dark")
    fix = _COUNTS_FIX.format(flat="flat", dark="dark")
    warnings.warn(f"{what}: half the samples of the detector's middle row are {median:.6g} or more, line integrals "
                  f"of a transmission no detector measures; if these are counts, {fix}", CountsWarning, stacklevel=4)
