"""Reading only what is asked for: a few bands, the bands nearest some wavelengths, a region,
the spectra of some pixels, and the same through the xarray engine.

    python3 examples/partial_reads.py

Everything happens on a synthetic capture (200 bands) written into a
temporary folder. Each selection equals the slice of the whole cube, bit for bit, but reads
only its own bytes.
"""
from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np
import xarray as xr

import cubelift_tools
from cubelift_tools.synthetic import write_synthetic_capture


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        scene = write_synthetic_capture(Path(name), width=120, lines=90, bands=200)
        dark, white = scene.dark, scene.white
        whole = cubelift_tools.load(scene.header, dark=dark, white=white)

        # Three bands by number, and the bands nearest three wavelengths (nm).
        three = cubelift_tools.load(scene.header, bands=[120, 70, 20], dark=dark, white=white)
        rgb = cubelift_tools.load(scene.header, wavelengths=[640, 550, 460], dark=dark, white=white)
        assert np.array_equal(three, whole[[120, 70, 20]], equal_nan=True)
        print(f"bands=[120, 70, 20]: {three.shape}; wavelengths=[640, 550, 460]: {rgb.shape}")

        # A region of every tenth band, with steps along the lines.
        region = cubelift_tools.load(scene.header, bands=slice(None, None, 10),
                                     lines=slice(10, 60, 2), samples=slice(30, 80), dark=dark, white=white)
        assert np.array_equal(region, whole[::10, 10:60:2, 30:80], equal_nan=True)
        print(f"every tenth band of a region: {region.shape}")

        # The spectra of some pixels, (line, sample) pairs: (points, bands).
        points = [(5, 0), (40, 60), (89, 119)]
        spectra = cubelift_tools.read_pixels(scene.header, points, dark=dark, white=white)
        lines, samples = zip(*points)
        assert np.array_equal(spectra, whole[:, lines, samples].T, equal_nan=True)
        print(f"read_pixels at {points}: {spectra.shape}")

        # The xarray engine reads only what a selection or a Dask chunk covers.
        ds = xr.open_dataset(scene.header, engine="cubelift", chunks={"band": 50, "y": 30},
                             dark=dark, white=white)
        green = ds["cube"].sel(wavelength=550, method="nearest")
        print(f"engine: band nearest 550 nm is at {float(green['wavelength']):.1f} nm, "
              f"{dict(green.sizes)}")
        patch = ds["cube"].isel(band=[20, 70], y=slice(0, 30), x=slice(0, 40)).values
        assert np.array_equal(patch, whole[[20, 70], :30, :40], equal_nan=True)
        print(f"engine isel: {patch.shape}")


if __name__ == "__main__":
    main()
