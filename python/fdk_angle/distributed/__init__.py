"""Reconstruction of one volume by many processes, one z-slab each, into one
Zarr output: :mod:`.driver` (the slabs a process reconstructs), :mod:`.store`
(the output), :mod:`.launch` (which process this is)."""
from .driver import reconstruct, run
from .launch import process_identity
from .store import SlabVolume

__all__ = ["SlabVolume", "process_identity", "reconstruct", "run"]
