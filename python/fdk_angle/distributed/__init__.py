"""Reconstruction of one volume by many processes, one z-slab each, into one
Zarr output: :mod:`.driver` (the slabs a process reconstructs),
:mod:`fdk_angle.formats.slab_store` (the output, which the formats read),
:mod:`.launch` (which process this is)."""
from ..formats.slab_store import SlabVolume
from .driver import reconstruct, run
from .launch import process_identity

__all__ = ["SlabVolume", "process_identity", "reconstruct", "run"]
