"""Raw little-endian float32 projections, their shape given by the
geometry."""
from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from .atomic import replacing, write_blocks


def open_array(path: Path, shape: tuple[int, ...]) -> np.ndarray:
    """The samples of ``path`` as a read-only memory map of ``shape``."""
    expected = 4 * math.prod(shape)
    actual = Path(path).stat().st_size
    if actual != expected:
        raise ValueError(f"{path}: {actual} bytes, but {shape} float32 samples take {expected}")
    if expected == 0:
        return np.zeros(shape, dtype="<f4")
    return np.memmap(path, dtype="<f4", mode="r", shape=shape)


def write(path: Path, data: np.ndarray) -> list[Path]:
    data = np.asarray(data, dtype="<f4")
    with replacing(path) as temporary:
        write_blocks(temporary, [data], data.nbytes)
    return [Path(path)]
