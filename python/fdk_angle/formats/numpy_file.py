"""numpy's ``.npy`` files, read memory-mapped and written in blocks."""
from __future__ import annotations

import os
import tokenize
from pathlib import Path
from typing import Any

import numpy as np

from .atomic import replacing, reserve

# What numpy raises on a damaged header: it parses the header as a Python
# literal, so a cut or garbled one fails in the tokenizer or the parser.
_DAMAGED_HEADER = (ValueError, SyntaxError, tokenize.TokenError, OverflowError, EOFError, TypeError)


def open_array(path: Path) -> np.ndarray:
    """The array in ``path``, memory-mapped read-only (nothing is read
    until used)."""
    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except _DAMAGED_HEADER as error:
        raise ValueError(f"{path}: not a numpy array file ({error})") from None


def write(path: Path, data: Any, depth: int | None = None) -> list[Path]:
    """Writes ``data`` (any 3-D array that slices) as float32, ``depth``
    planes of the last axis at a time."""
    path = Path(path)
    depth = max(depth or data.shape[-1], 1)
    with replacing(path) as temporary:
        out = np.lib.format.open_memmap(temporary, mode="w+", dtype=np.float32, shape=tuple(data.shape))
        with open(temporary, "r+b") as file:
            reserve(file, file.seek(0, os.SEEK_END))
        for z0 in range(0, data.shape[-1], depth):
            out[..., z0:z0 + depth] = data[..., z0:z0 + depth]
        out.flush()
        del out
    return [path]
