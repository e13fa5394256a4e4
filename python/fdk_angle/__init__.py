"""Cone-beam FDK reconstruction for a circular orbit and an equal-angle
detector, around the ``interface_fdk_angle`` backprojection library.

    import fdk_angle
    volume = fdk_angle.fdk(projections, geometry)

Projections are ``proj[n_u, n_v, n_views]`` (column, row, view) and volumes
``vol[nx, ny, nz]`` (x, y, z), as the library lays them out; with
``order="numpy"`` they are ``proj[view, row, column]`` and ``vol[z, y, x]``.  A scan
described as CT users describe it (flat or cylindrical detector, short or
displaced-detector scans) is a :class:`Scan`; ``fdk`` takes one in place of
the library's record.
"""
import os
import sys

# The C module itself: ``signal`` imports enum, which takes long enough to
# be interrupted in.
import _signal


def _starting_command() -> bool:
    """Whether this import starts the command line (``python3 -m
    fdk_angle``, which names the module "-m" while it is found, or the
    ``fdk-angle`` script)."""
    return sys.argv[:1] == ["-m"] or os.path.basename(sys.argv[0] if sys.argv else "") == "fdk-angle"


def interrupted_while_starting(signum, frame) -> None:
    """Ctrl-C while the command's modules load: nothing is open or written
    yet, so the process ends at once with one line.  A KeyboardInterrupt
    would surface inside whatever import runs, as a traceback (numpy even
    turns it into an ImportError).  The command's ``main`` puts Python's
    handler back when the work begins."""
    try:
        os.write(2, b"fdk_angle: interrupted\n")
    except OSError:  # standard error closed
        pass
    os._exit(130)


# Only where Ctrl-C is Python's to handle: a process started with it
# ignored (in the background, under nohup) keeps ignoring it.
if _starting_command() and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, interrupted_while_starting)

# After the handler, which covers these imports.
from . import phantom  # noqa: E402
from .native.library import load_library  # noqa: E402
from .orders import ORDERS  # noqa: E402
from .backprojection import backproject  # noqa: E402
from .centre import find_centre  # noqa: E402
from .filtering import FILTERS  # noqa: E402
from .preparation import prepare  # noqa: E402
from .geometry import Geometry  # noqa: E402
from .pipeline import reconstruct_record, reconstruct_scan  # noqa: E402
from .scan import Scan  # noqa: E402
from .summary import summarise  # noqa: E402

# The package's version, that of the library whose record it fills
# (pyproject.toml reads it from here).
__version__ = "1.1.0"

__all__ = ["FILTERS", "Geometry", "ORDERS", "Scan", "backproject", "fdk", "find_centre", "load_library", "phantom",
           "prepare", "summarise"]


def fdk(proj, geometry, shape=None, *, filter="ram-lak", cutoff=1.0, out=None, library=None, non_finite="refuse",
        rings=None, progress=False, order="library"):
    """Reconstructs the attenuation from line integrals ``proj[n_u, n_v,
    n_views]``: :func:`prepare` then :func:`backproject` (see both).  The
    record is checked, its scratch memory included, before any work.  With
    a :class:`Scan` for ``geometry``, ``proj`` is on the scan's detector and
    the grid is the scan's (see :func:`fdk_angle.pipeline.reconstruct_scan`).
    ``rings``, the width of a median in detector columns (odd, 3 or more;
    9 is a good start), suppresses rings (see :mod:`fdk_angle.rings`).
    ``order="numpy"`` takes ``proj[view, row, column]`` and returns
    ``vol[z, y, x]`` (``shape`` and ``out`` in that order too), the same
    voxels as the library's order, seen through reversed axes: no copy."""
    if isinstance(geometry, Scan):
        if shape is not None:
            raise ValueError("shape: a Scan's grid is its volume_shape")
        return reconstruct_scan(proj, geometry, filter=filter, cutoff=cutoff, out=out, library=library,
                                non_finite=non_finite, rings=rings, progress=progress, order=order)
    return reconstruct_record(proj, geometry, shape, filter=filter, cutoff=cutoff, out=out, library=library,
                              non_finite=non_finite, rings=rings, progress=progress, order=order)
