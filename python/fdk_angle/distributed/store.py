"""The Zarr output of a slab reconstruction.

The output is a Zarr group:

- ``volume``: float32 ``[nx, ny, nz]``, chunked by whole x-y planes, chunk
  boundaries on slab boundaries so that no two processes write one chunk;
  a chunk nobody wrote reads as NaN;
- ``completed/<slab>``: one JSON record per finished slab, written after its
  chunks (rows read, bytes, seconds, peak memory); a slab without one is
  redone by a rerun, which skips the others;
- attributes: the geometry, the slab bounds, the filter, and whether the
  slabs equal one whole-volume call bit for bit.
"""
from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import Mapping, Sequence

import numpy as np

from ..geometry import Geometry

VOLUME = "volume"
COMPLETED = "completed"
# Volume chunks stay below this size where slab bounds allow.
CHUNK_BYTES = 64 << 20


def _zarr():
    # Imported on use: the rest of the package does not need Zarr.
    import zarr
    return zarr


def chunk_depth(geometry: Geometry, bounds: Sequence[tuple[int, int]]) -> int:
    """Slices per volume chunk: a divisor of every slab boundary, as large
    as keeps a chunk within :data:`CHUNK_BYTES`."""
    common = math.gcd(*(i0 for i0, _ in bounds), geometry.nz) or 1
    plane = max(geometry.nx * geometry.ny * 4, 1)
    return max((d for d in range(1, common + 1) if common % d == 0 and d * plane <= CHUNK_BYTES), default=1)


class SlabVolume:
    """The Zarr output of a slab reconstruction (see the module's text)."""

    def __init__(self, path: str | os.PathLike, mode: str = "r",
                 bounds: Sequence[tuple[int, int]] | None = None):
        zarr = _zarr()
        self.path = Path(path)
        if mode == "r" and not (self.path / ".zgroup").is_file():
            raise ValueError(f"{self.path}: not a slab reconstruction (no Zarr group)")
        self.store = zarr.DirectoryStore(str(self.path))
        self.group = zarr.open_group(self.store, mode=mode)
        # A writer knows its slabs before rank 0 may have recorded them.
        if bounds is None and "slabs" not in self.group.attrs:
            raise ValueError(f"{self.path}: no slab metadata yet (rank 0 writes it); rerun the reconstruction")
        self.bounds = list(bounds) if bounds is not None else [tuple(b) for b in self.group.attrs["slabs"]]

    @classmethod
    def create_or_open(cls, path: str | os.PathLike, geometry: Geometry, bounds: Sequence[tuple[int, int]],
                       attributes: Mapping, write_attributes: bool) -> "SlabVolume":
        """Opens the output for writing, creating it if missing; processes
        may race to do so.  An existing output must hold the same geometry,
        slabs and filter as ``attributes``, which rank 0 writes."""
        zarr = _zarr()
        for attempt in range(3):
            try:
                volume = cls(path, mode="a", bounds=bounds)
                if VOLUME not in volume.group:
                    volume.group.create_dataset(
                        VOLUME, shape=geometry.shape, dtype="<f4", fill_value=np.nan,
                        chunks=(geometry.nx, geometry.ny, chunk_depth(geometry, bounds)))
                break
            except (zarr.errors.ContainsGroupError, zarr.errors.ContainsArrayError):
                if attempt == 2:
                    raise
        written = volume.attrs
        compared = ("geometry", "slabs", "filter")
        if volume.array.shape != geometry.shape or (
                written and any(written.get(key) != attributes[key] for key in compared)):
            raise ValueError(f"{path} holds a reconstruction of another geometry, slab count or filter "
                             f"({len(written.get('slabs', []))} slabs, filter {written.get('filter')}); "
                             f"remove it or write elsewhere")
        if write_attributes:
            volume.group.attrs.put(dict(attributes))
        return volume

    @property
    def array(self):
        return self.group[VOLUME]

    @property
    def attrs(self) -> dict:
        return dict(self.group.attrs)

    def completed(self) -> dict[int, dict]:
        """The completion record of every finished slab, by slab index."""
        return {int(name): json.loads(self.store[f"{COMPLETED}/{name}"])
                for name in self.store.listdir(COMPLETED)}

    def missing(self) -> list[int]:
        """Indices of the non-empty slabs not yet finished."""
        done = self.completed()
        return [index for index, (i0, i1) in enumerate(self.bounds) if i1 > i0 and index not in done]

    def write_slab(self, index: int, slab: np.ndarray, record: Mapping) -> None:
        """Writes the slab's chunks, then its completion record: a process
        that dies before the record leaves its slab to be redone."""
        i0, i1 = self.bounds[index]
        self.array[:, :, i0:i1] = slab
        self.store[f"{COMPLETED}/{index}"] = json.dumps(dict(record)).encode()

    def geometry(self) -> Geometry:
        return Geometry.from_dict(self.attrs["geometry"])

    def complete_array(self):
        """The volume array, once every slab is finished."""
        missing = self.missing()
        if missing:
            raise ValueError(f"{self.path}: slab(s) {', '.join(map(str, missing))} of {len(self.bounds)} "
                             f"not finished; rerun the reconstruction to complete them")
        return self.array


def existing_slab_count(path: Path) -> int | None:
    """The slab count recorded in an existing output, if any."""
    try:
        return len(SlabVolume(path).bounds)
    except ValueError:
        return None
