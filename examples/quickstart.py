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

import cubelift


def write_synthetic_capture(folder: Path, width: int = 160, lines: int = 120, bands: int = 48) -> dict:
    """Writes a capture of a few shapes with distinct spectra, plus dark and white
    references of 20 lines, as raw uint16 band-interleaved-by-line files."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:lines, 0:width]
    wavelengths = np.linspace(400.0, 1000.0, bands)
    background = 0.15 + 0.05 * (wavelengths - 400) / 600
    vegetation = np.where(wavelengths < 700, 0.08, 0.55) + 0.1 * np.exp(-((wavelengths - 550) / 30) ** 2)
    water = 0.12 * np.exp(-(wavelengths - 400) / 150)
    red_paint = np.where(wavelengths > 600, 0.7, 0.05)
    reflectance = np.broadcast_to(background, (lines, width, bands)).copy()
    reflectance[(x - 45) ** 2 + (y - 60) ** 2 < 30**2] = vegetation
    reflectance[(abs(x - 115) < 30) & (abs(y - 35) < 20)] = water
    reflectance[(abs(x - 115) < 25) & (abs(y - 90) < 18)] = red_paint

    dark_level, white_level = 400.0, 3600.0
    signal = dark_level + reflectance * (white_level - dark_level)
    cube = signal + rng.normal(0, 8, signal.shape)
    paths = {"cube": folder / "synthetic.raw", "dark": folder / "dark.raw", "white": folder / "white.raw"}
    for name, level in (("cube", cube), ("dark", np.full((20, width, bands), dark_level)),
                        ("white", np.full((20, width, bands), white_level))):
        noisy = level if name == "cube" else level + rng.normal(0, 8, level.shape)
        # (lines, width, bands) -> band-interleaved-by-line (lines, bands, width)
        samples = np.clip(np.rint(noisy), 0, 65535).astype(np.uint16).transpose(0, 2, 1)
        samples.tofile(paths[name])
    return {"cube": str(paths["cube"]), "dark": str(paths["dark"]), "white": str(paths["white"]),
            "width": width, "bands": bands, "lines": lines}


def describe(cube: np.ndarray, seconds: float) -> None:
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
            print(f"No capture given: converting a synthetic {synthetic['width']} x {synthetic['lines']} "
                  f"capture of {synthetic['bands']} bands, calibrated against dark and white references.")
            args.capture, args.width, args.bands = synthetic["cube"], synthetic["width"], synthetic["bands"]
            args.dark, args.white = synthetic["dark"], synthetic["white"]
        elif args.width is None or args.bands is None:
            parser.error("give the capture's width and band count after its path")
        start = time.perf_counter()
        cube = cubelift.convert(args.capture, args.width, args.bands, args.dark, args.white,
                                normalize=args.normalize, log_derive=not args.no_derive)
        describe(cube, time.perf_counter() - start)


if __name__ == "__main__":
    main()
