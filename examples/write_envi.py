"""Calibrated reflectance written back as ENVI, the format every other tool reads: from an array
in memory, from the xarray engine chunk by chunk, and streamed by the command line.

    python3 examples/write_envi.py

Everything happens on a synthetic capture written into a temporary folder.
"""
from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import xarray as xr

import cubelift_tools
from cubelift_tools.envi import open_capture
from cubelift_tools.synthetic import write_synthetic_capture


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        scene = write_synthetic_capture(folder, width=64, lines=48, bands=30)

        # A cube in memory, with its wavelengths.
        reflectance = cubelift_tools.load(scene.header, dark=scene.dark, white=scene.white)
        wavelengths = open_capture(scene.header).nanometres or ()
        written = cubelift_tools.save_envi(folder / "reflectance.hdr", reflectance, interleave="bil",
                                           metadata={"wavelength": list(wavelengths),
                                                     "wavelength units": "Nanometers"})
        assert np.array_equal(cubelift_tools.load(written.header), reflectance, equal_nan=True)
        print(f"save_envi: {written.header} and {written.data}")

        # int16 × 10000, as airborne reflectance is often delivered.
        small = cubelift_tools.save_envi(folder / "reflectance_int16.bsq", reflectance,
                                         dtype="int16", output_scale=10000)
        rounded = cubelift_tools.load(small.header, scale=True)
        print(f"int16 × 10000: largest difference {np.nanmax(abs(rounded - reflectance)):.5f}")

        # The xarray engine's cube, each Dask chunk written in place; wavelengths come along.
        ds = xr.open_dataset(scene.header, engine="cubelift", dark=scene.dark, white=scene.white,
                             chunks={"y": 16})
        engine = cubelift_tools.write_envi(folder / "part.hdr", ds.cube.isel(y=slice(8, 40)))
        print(f"write_envi: {engine.header}")

        # The command line converts and writes window by window, with the source's metadata.
        target = folder / "converted.hdr"
        subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", scene.header,
                        "-o", str(target), "--dark", scene.dark, "--white", scene.white,
                        "--interleave", "bip"], check=True)
        assert np.array_equal(cubelift_tools.load(target), reflectance, equal_nan=True)
        print(f"cubelift convert -o {target.name}: equal to load, bit for bit")


if __name__ == "__main__":
    main()
