"""Airborne reflectance as it is delivered: int16 values × 10000, -9999 over the edges of the
flight line, and the data file gzip-compressed; loaded as stored, then scaled with no data as NaN.

    python3 examples/scaled_reflectance.py

The capture is written into a temporary folder.
"""
from __future__ import annotations

import gzip
import tempfile
from pathlib import Path

import numpy as np

import cubelift_tools

HEADER = """ENVI
samples = 40
lines = 30
bands = 6
header offset = 0
file type = ENVI Standard
data type = 2
interleave = bil
byte order = 0
file compression = 1
reflectance scale factor = 10000
data ignore value = -9999
wavelength units = Nanometers
wavelength = {450, 550, 650, 750, 850, 950}
"""


def write_flight_line(folder: Path) -> Path:
    rng = np.random.default_rng(7)
    reflectance = rng.uniform(0.02, 0.6, (6, 30, 40))  # (band, line, sample)
    stored = np.round(reflectance * 10000).astype(np.int16)
    stored[:, :, :3] = -9999  # no data beyond the swath's edge
    (folder / "flight.img").write_bytes(gzip.compress(stored.transpose(1, 0, 2).tobytes()))
    (folder / "flight.hdr").write_text(HEADER)
    return folder / "flight.hdr"


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        header = write_flight_line(Path(name))
        stored = cubelift_tools.load(header)
        print(f"as stored: {stored.dtype}, from {stored.min():g} to {stored.max():g}")

        reflectance = cubelift_tools.load(header, scale=True, nodata="nan")
        expected = stored / np.float32(10000)
        expected[stored == -9999] = np.nan
        assert np.array_equal(reflectance, expected, equal_nan=True)
        print(f"scaled: from {np.nanmin(reflectance):.4f} to {np.nanmax(reflectance):.4f}, "
              f"{int(np.isnan(reflectance).sum())} samples of no data")

        # Normalisation takes the extrema of the samples that hold data.
        normalised = cubelift_tools.load(header, scale=True, nodata="nan", normalize=True)
        print(f"normalised: from {np.nanmin(normalised):g}")


if __name__ == "__main__":
    main()
