"""Line windows, the xarray engine with Dask, and Zarr export, checked against one convert.

    python3 examples/windows_and_xarray.py

Writes a synthetic capture with dark and white references into a temporary folder, converts
it whole, then window by window, through the lazy xarray Dataset in Dask chunks, and to a Zarr
store, and shows that every path gives the same float32 values, bit for bit.
"""
from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np
import xarray as xr

import cubelift
from cubelift_tools import write_zarr
from cubelift_tools.synthetic import write_synthetic_capture

CHUNK = 64  # lines per window, Dask chunk and Zarr chunk


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        s = write_synthetic_capture(folder, width=160, lines=200, bands=32)
        raw, width, bands, lines = s.cube, s.width, s.bands, s.lines

        # One window of lines is the same slice of the whole conversion (here calibrated,
        # normalised, and with convert's default log_derive=True: one band fewer).
        whole = cubelift.convert(raw, width, bands, s.dark, s.white, normalize=True)
        extrema = cubelift.capture_extrema(raw, width, bands, s.dark, s.white)
        window = cubelift.convert_window(raw, width, bands, 64, 128, s.dark, s.white,
                                         normalize=True, extrema=extrema)
        assert np.array_equal(window, whole[:, 64:128, :], equal_nan=True)
        print(f"convert: {whole.shape}; convert_window(64, 128): {window.shape}; "
              f"extrema {extrema[0]:.4f} to {extrema[1]:.4f}")

        # Windows written straight into a preallocated result; the references read once.
        calibration = cubelift.reference_means(s.dark, s.white, width, bands)
        result = np.empty_like(whole)
        for start in range(0, lines, CHUNK):
            stop = min(start + CHUNK, lines)
            cubelift.convert_window(raw, width, bands, start, stop, normalize=True,
                                    extrema=extrema, calibration=calibration,
                                    out=result[:, start:stop, :])
        assert np.array_equal(result, whole, equal_nan=True)
        print(f"{-(-lines // CHUNK)} windows of {CHUNK} lines into one array: equal to convert")

        # The xarray engine: a lazy Dataset whose Dask chunks convert only their own lines.
        ds = xr.open_dataset(s.header, engine="cubelift", chunks={"y": CHUNK},
                             dark=s.dark, white=s.white, derivative=True)
        cube = ds["cube"]
        print(f"xarray: {dict(cube.sizes)}, chunks along y {cube.chunksizes['y']}, "
              f"wavelength {float(cube['wavelength'][0]):.1f} to "
              f"{float(cube['wavelength'][-1]):.1f} nm")
        spectrum = cube.isel(y=slice(0, 40), x=slice(0, 40)).mean(("y", "x"))
        print("mean derivative of a 40 x 40 corner, first bands: "
              + ", ".join(f"{value:.4f}" for value in spectrum.values[:4]))
        derived = cubelift.convert(raw, width, bands, s.dark, s.white, log_derive=True)
        assert np.array_equal(cube.values, derived, equal_nan=True)
        print("the Dataset's values equal convert(..., log_derive=True)")

        # Zarr: written chunk by chunk, memory bounded by a few chunks whatever the capture's size.
        store = folder / "capture.zarr"
        write_zarr(s.header, store, dark=s.dark, white=s.white, derivative=True,
                   chunk_lines=CHUNK, progress=lambda done: print(f"  {done} lines written"))
        stored = xr.open_zarr(store)["cube"]
        assert np.array_equal(stored.values, derived, equal_nan=True)
        print(f"write_zarr: {store.name} {dict(stored.sizes)} equal to convert")


if __name__ == "__main__":
    main()
