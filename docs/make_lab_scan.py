"""Writes a simulated lab micro-CT scan as a scanner stores it, to try the
user guide's walkthrough without a scanner: 720 uint16 TIFF views of a
512 x 384 flat panel of 0.2 mm pixels, a stack of 10 flats and 10 darks.

Source 400 mm from the axis and 600 mm from the detector; the rotation axis
falls 3.7 columns right of the detector's centre, as it would on a real
bench, and a small dense ball stands at +x, +y, +z beside a Shepp-Logan
head, so that a mirrored or turned volume shows.

    PYTHONPATH=python /usr/bin/python3 docs/make_lab_scan.py lab_scan
"""
import dataclasses
import sys
from pathlib import Path

import numpy as np
import tifffile

from fdk_angle import Scan
from fdk_angle.phantom import Ellipsoid, project_scan, shepp_logan

SCANNER = Scan(source_to_isocentre=400.0, source_to_detector=600.0, detector_shape=(512, 384),
               pixel_size=(0.2, 0.2), row_direction="down", detector_offset=(3.7, 0.0), n_views=720,
               voxel_size=(0.2, 0.2, 0.2), volume_shape=(64, 64, 64))
# Attenuation per mm of a light sample: the head's skull 0.04/mm.
SAMPLE = [dataclasses.replace(e, density=0.04 * e.density) for e in shepp_logan(22.0)]
MARKER = Ellipsoid((16.0, 10.0, 14.0), (2.0, 2.0, 2.0), 0.0, 0.08)
OPEN_BEAM, DARK = 50000.0, 100.0


def main(folder: Path) -> None:
    rng = np.random.default_rng(1)
    n_u, n_v = SCANNER.detector_shape
    columns, rows = np.meshgrid(np.linspace(-1, 1, n_u), np.linspace(-1, 1, n_v))
    gain = 1.0 - 0.15 * (columns ** 2 + rows ** 2)           # the beam falls off toward the panel's edges
    beam = OPEN_BEAM * gain
    images = project_scan(SAMPLE + [MARKER], SCANNER).transpose(2, 1, 0)   # [view][row][column], row 0 at the top
    (folder / "views").mkdir(parents=True)
    for view, line_integrals in enumerate(images):
        counts = DARK + rng.poisson(beam * np.exp(-line_integrals))
        tifffile.imwrite(folder / "views" / f"proj_{view:04d}.tif", counts.astype(np.uint16))
    tifffile.imwrite(folder / "flat.tif", (DARK + rng.poisson(beam, (10, n_v, n_u))).astype(np.uint16))
    tifffile.imwrite(folder / "dark.tif", (DARK + rng.normal(0, 2, (10, n_v, n_u))).round().astype(np.uint16))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
