"""FDK preparation of the projections for this detector: weighting and ramp
filtering, so that backprojecting the result gives the attenuation.

A sample at fan angle gamma and row height h (at ``src_det_dist`` along the
central ray) belongs to the ray of direction (1, tan gamma, kappa) in the
frame of the central ray, kappa = h / src_det_dist.  A detector row (fixed
kappa) therefore lies in one plane through the source, tilted by kappa, and
is filtered as a fan-beam projection in that plane:

1. weight by the cosine of the ray to the central ray,
   1 / sqrt(1 + tan^2 gamma + kappa^2);
2. convolve along the row with the equal-angle ramp kernel
   k(0) = 1 / (4 alpha^2), k(even n) = 0, k(odd n) = -1 / (pi^2 sin^2(n alpha)),
   alpha = the column pitch, times alpha (the integral over the fan angle);
3. weight by 1 + kappa^2 cos^2 gamma, the ratio of the squared 3-D distance
   from the source, by which the library divides, to the squared distance
   within the tilted plane that fan-beam reconstruction divides by;
4. negate, since the library scales its sum by -pi src_radius / n_views.

For an object that does not change along z every step is exact: the weight
of step 1 turns each tilted row into the same fan-beam projection, so the
reconstruction is exact at every height.
"""
from __future__ import annotations

import numpy as np

from .arrays import as_projections
from .geometry import Geometry

FILTERS = ("ram-lak", "shepp-logan", "cosine", "hann")

# Views filtered at once, to bound the FFT's working memory (~ 64 MB).
_WORKING_BYTES = 64 << 20


def _check_filter(filter: str) -> None:
    if filter not in FILTERS:
        raise ValueError(f"filter = {filter!r} must be one of {', '.join(FILTERS)}")


def ramp_kernel(n_u: int, alpha: float) -> np.ndarray:
    """The equal-angle ramp kernel k(n) for lags n = 0 .. n_u - 1."""
    n = np.arange(n_u)
    kernel = np.zeros(n_u)
    kernel[0] = 1.0 / (4.0 * alpha * alpha)
    odd = n[1::2]
    kernel[1::2] = -1.0 / (np.pi ** 2 * np.sin(odd * alpha) ** 2)
    return kernel


def fft_size(n_u: int) -> int:
    """Length of the zero-padded rows: the smallest 2^a 3^b 5^c that holds
    the linear convolution of n_u samples with lags -(n_u - 1) .. n_u - 1."""
    size = max(2 * n_u - 1, 1)
    while True:
        remainder = size
        for factor in (2, 3, 5):
            while remainder % factor == 0:
                remainder //= factor
        if remainder == 1:
            return size
        size += 1


def filter_response(n_u: int, alpha: float, filter: str = "ram-lak") -> np.ndarray:
    """Real frequency response (rfft bins) of the windowed ramp kernel, for
    rows of ``n_u`` samples zero-padded to ``fft_size(n_u)``."""
    _check_filter(filter)
    size = fft_size(n_u)
    lags = ramp_kernel(n_u, alpha)
    padded = np.zeros(size)
    padded[:n_u] = lags
    padded[size - n_u + 1:] = lags[:0:-1]  # negative lags, wrapped around
    response = np.fft.rfft(padded).real
    # Frequency in cycles per sample, 0 .. 1/2.
    f = np.fft.rfftfreq(size)
    window = {
        "ram-lak": np.ones_like(f),
        "shepp-logan": np.sinc(f),
        "cosine": np.cos(np.pi * f),
        "hann": 0.5 * (1.0 + np.cos(2.0 * np.pi * f)),
    }[filter]
    return response * window


def prepare(proj: np.ndarray, geometry: Geometry, filter: str = "ram-lak") -> np.ndarray:
    """Weights and filters projections ``proj[n_u, n_v, n_views]`` (line
    integrals of the attenuation) for :func:`fdk_angle.backproject`.

    ``filter`` windows the ramp: ``"ram-lak"`` (none, sharpest),
    ``"shepp-logan"``, ``"cosine"`` or ``"hann"`` (smoothest).  Returns a new
    float32 array of the same shape, ready for the library; ``proj`` is not
    changed.  The arithmetic is in double precision.
    """
    proj = as_projections(proj, geometry)
    _check_filter(filter)
    out = np.empty(proj.shape, dtype=np.float32)
    if proj.size == 0:
        return out
    response = filter_response(geometry.n_u, geometry.pitch_u, filter)
    size = fft_size(geometry.n_u)

    tan_gamma = np.tan(geometry.fan_angles())[:, None]
    kappa = geometry.row_slopes()[None, :]
    before = 1.0 / np.sqrt(1.0 + tan_gamma ** 2 + kappa ** 2)
    cos_gamma_sq = 1.0 / (1.0 + tan_gamma ** 2)
    after = -geometry.pitch_u * (1.0 + kappa ** 2 * cos_gamma_sq)

    # Rows run along the first axis; take a block of views at a time with
    # the columns last, where the FFT works on contiguous data.
    views_per_block = max(1, _WORKING_BYTES // (16 * size * geometry.n_v))
    for start in range(0, geometry.n_views, views_per_block):
        block = slice(start, start + views_per_block)
        rows = np.moveaxis(proj[:, :, block] * before[:, :, None], 0, -1)
        spectrum = np.fft.rfft(rows, n=size, axis=-1)
        spectrum *= response
        filtered = np.fft.irfft(spectrum, n=size, axis=-1)[..., :geometry.n_u]
        out[:, :, block] = np.moveaxis(filtered, -1, 0) * after[:, :, None]
    return out
