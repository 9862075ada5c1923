"""The Python API in a few calls: the extension `cubelift` and the package `cubelift_tools`.

    python3 examples/python_api.py

Everything happens on a small synthetic capture written into a temporary folder.
"""
from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import cubelift
import cubelift_tools
from cubelift_tools.envi import CaptureError, open_capture, write_header
from cubelift_tools.synthetic import write_synthetic_capture


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        synthetic = write_synthetic_capture(folder, width=64, lines=50, bands=16)

        # The extension: a header's geometry, then the whole capture, calibrated.
        header = cubelift.readHDRfile(synthetic.header)
        print(f"readHDRfile: {header}")
        cube = cubelift.convert(synthetic.cube, header["width"], header["bands"],
                                dark_ref_path=synthetic.dark, white_ref_path=synthetic.white,
                                normalize=False, log_derive=True)
        print(f"convert: {cube.shape} {cube.dtype} (log_derive=True: one band fewer)")

        # Every field of the header, lists as lists.
        fields = cubelift.read_header(synthetic.header)
        wavelengths = fields["wavelength"]
        print(f"read_header: {sorted(fields)}")
        print(f"  {len(wavelengths)} wavelengths, {wavelengths[0]} to {wavelengths[-1]} "
              f"{fields['wavelength units']}")

        # The companion: the header pairs with its raw file and says how to read it.
        capture = open_capture(synthetic.header)
        print(f"open_capture: {Path(capture.raw_path).name}, {capture.width} x {capture.height} "
              f"x {capture.bands}, interleave {capture.interleave}, dtype {capture.dtype}")
        loaded = cubelift_tools.load(synthetic.header, dark=synthetic.dark,
                                     white=synthetic.white, derivative=True)
        assert np.array_equal(loaded, cube, equal_nan=True)
        print(f"load(..., derivative=True) equals convert bit for bit: {loaded.shape}")

        # A capture of your own: write its samples and an ENVI header for them.
        samples = np.arange(3 * 4 * 5, dtype=np.uint16).reshape(3, 4, 5)  # (line, band, sample)
        samples.tofile(folder / "own.raw")
        write_header(folder / "own.hdr", width=5, height=3, bands=4)
        own = cubelift_tools.load(folder / "own.raw")
        assert np.array_equal(own, samples.transpose(1, 0, 2).astype(np.float32))
        print(f"write_header + load: {own.shape}, band 0 line 0: {own[0, 0].tolist()}")

        # Failures: cubelift.error from the extension, CaptureError (a ValueError) from the package.
        try:
            cubelift.readHDRfile(str(folder / "missing.hdr"))
        except cubelift.error as error:
            print(f"cubelift.error: {str(error).strip()}")  # readHDRfile prints it too
        try:
            cubelift_tools.load(folder / "missing.hdr")
        except CaptureError as error:
            print(f"{type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
