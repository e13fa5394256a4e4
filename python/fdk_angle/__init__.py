"""Cone-beam FDK reconstruction for a circular orbit and an equal-angle
detector, around the ``interface_fdk_angle`` backprojection library.

    import fdk_angle
    volume = fdk_angle.fdk(projections, geometry)

Projections are ``proj[n_u, n_v, n_views]`` (column, row, view) and volumes
``vol[nx, ny, nz]`` (x, y, z), as the library lays them out.  A scan
described as CT users describe it (flat or cylindrical detector, short or
displaced-detector scans) is a :class:`Scan`; ``fdk`` takes one in place of
the library's record.
"""
from . import phantom
from ._native import load_library
from .backprojection import backproject
from .filtering import FILTERS, prepare
from .geometry import Geometry
from .pipeline import reconstruct_record, reconstruct_scan
from .scan import Scan

__all__ = ["FILTERS", "Geometry", "Scan", "backproject", "fdk", "load_library", "phantom", "prepare"]


def fdk(proj, geometry, shape=None, *, filter="ram-lak", out=None, library=None, non_finite="refuse",
        progress=False):
    """Reconstructs the attenuation from line integrals ``proj[n_u, n_v,
    n_views]``: :func:`prepare` then :func:`backproject` (see both).  The
    record is checked, its scratch memory included, before any work.  With
    a :class:`Scan` for ``geometry``, ``proj`` is on the scan's detector and
    the grid is the scan's (see :func:`fdk_angle.pipeline.reconstruct_scan`)."""
    if isinstance(geometry, Scan):
        if shape is not None:
            raise ValueError("shape: a Scan's grid is its volume_shape")
        return reconstruct_scan(proj, geometry, filter=filter, out=out, library=library, non_finite=non_finite,
                                progress=progress)
    return reconstruct_record(proj, geometry, shape, filter=filter, out=out, library=library,
                              non_finite=non_finite, progress=progress)
