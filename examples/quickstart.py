"""Convert an ENVI raw capture with cubelift and describe the result.

    python examples/quickstart.py                       # a synthetic capture, made on the fly
    python examples/quickstart.py CAPTURE WIDTH BANDS [--dark D --white W] [--normalize] [--no-derive]
"""
from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import cubelift
from cubelift_tools.synthetic import write_synthetic_capture


def describe(cube: npt.NDArray[np.float32], seconds: float) -> None:
    finite = cube[np.isfinite(cube)]
    low, high = (finite.min(), finite.max()) if finite.size else (np.nan, np.nan)
    print(f"shape (bands, lines, samples): {cube.shape}")
    print(f"dtype: {cube.dtype}")
    print(f"value range (finite values): {low:.6g} to {high:.6g}")
    print(f"time: {seconds * 1000:.1f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("capture", nargs="?", help="raw capture file (uint16, band-interleaved-by-line)")
    parser.add_argument("width", nargs="?", type=int, help="samples per line")
    parser.add_argument("bands", nargs="?", type=int, help="number of bands")
    parser.add_argument("--dark", help="dark reference capture")
    parser.add_argument("--white", help="white reference capture")
    parser.add_argument("--normalize", action="store_true", help="min/max normalisation")
    parser.add_argument("--no-derive", action="store_true", help="keep the bands (no band-ratio derivative)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        if args.capture is None:
            synthetic = write_synthetic_capture(Path(folder))
            print(f"No capture given: converting a synthetic {synthetic.width} x {synthetic.lines} "
                  f"capture of {synthetic.bands} bands, calibrated against dark and white references.")
            args.capture, args.width, args.bands = synthetic.cube, synthetic.width, synthetic.bands
            args.dark, args.white = synthetic.dark, synthetic.white
        elif args.width is None or args.bands is None:
            parser.error("give the capture's width and band count after its path")
        start = time.perf_counter()
        cube = cubelift.convert(args.capture, args.width, args.bands, args.dark, args.white,
                                normalize=args.normalize, log_derive=not args.no_derive)
        describe(cube, time.perf_counter() - start)


if __name__ == "__main__":
    main()
