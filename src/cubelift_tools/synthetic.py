"""A synthetic ENVI capture to try cubelift on: a small landscape of a few materials with
distinct spectra, with dark and white references and ENVI headers listing wavelengths. The
references are named as camera software names them (DARKREF_NAME and WHITEREF_NAME for the
capture NAME), so that references="auto" finds them.

    python3 -m cubelift_tools.synthetic FOLDER [--width W] [--lines L] [--bands B]
"""
from __future__ import annotations

import argparse
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.envi import PathLike, write_header
from cubelift_tools.references import reference_names

FloatArray = npt.NDArray[np.float64]

DARK_LEVEL = 400.0  # counts of a closed shutter
WHITE_LEVEL = 3600.0  # counts of the white reference panel
NOISE = 6.0  # sensor noise, in counts
REFERENCE_LINES = 20
BLOCK_LINES = 64  # lines computed at a time while writing
FIRST_WAVELENGTH, LAST_WAVELENGTH = 400.0, 1000.0  # nm


@dataclass(frozen=True)
class SyntheticCapture:
    """Paths of the files written, and the capture's geometry."""

    cube: str  # raw file of the capture
    header: str
    dark: str  # raw files of the references, each with a header beside it
    white: str
    width: int
    lines: int
    bands: int
    wavelengths: Tuple[float, ...]  # nm


def spectra(wavelengths: FloatArray) -> Dict[str, FloatArray]:
    """Reflectance (0 to 1) of each material at the given wavelengths in nm."""
    w = wavelengths

    def bump(centre: float, width: float) -> FloatArray:
        return np.exp(-(((w - centre) / width) ** 2))

    def step(edge: float, width: float) -> FloatArray:
        return 1.0 / (1.0 + np.exp(-(w - edge) / width))

    return {
        "grass": 0.05 + 0.13 * bump(550.0, 35.0) + 0.42 * step(715.0, 15.0),
        "forest": 0.03 + 0.09 * bump(550.0, 35.0) + 0.30 * step(720.0, 15.0),
        "wheat": 0.07 + 0.36 * step(535.0, 22.0) + 0.05 * (w - 400.0) / 600.0,
        "soil": 0.07 + 0.22 * (w - 400.0) / 600.0,
        "water": 0.02 + 0.08 * bump(465.0, 60.0),
        "road": 0.22 + 0.03 * (w - 400.0) / 600.0,
        "concrete": 0.42 + 0.03 * (w - 400.0) / 600.0,
        "red roof": 0.06 + 0.50 * step(605.0, 12.0),
        "blue pool": 0.05 + 0.45 * bump(470.0, 45.0),
    }


def _disc(x: FloatArray, y: FloatArray, cx: float, cy: float, rx: float,
          ry: Optional[float] = None) -> FloatArray:
    """Coverage (0 to 1, soft at the rim) of an ellipse."""
    ry = rx if ry is None else ry
    radius = np.sqrt(((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2)
    return np.clip((1.0 - radius) * min(rx, ry), 0.0, 1.0)


def _box(x: FloatArray, y: FloatArray, x0: float, y0: float, x1: float, y1: float) -> FloatArray:
    """Coverage (0 to 1, soft at the edges) of a rectangle."""
    inside_x = np.clip(np.minimum(x - x0, x1 - x), 0.0, 1.0)
    inside_y = np.clip(np.minimum(y - y0, y1 - y), 0.0, 1.0)
    coverage: FloatArray = inside_x * inside_y
    return coverage


def _strip(x: FloatArray, y: FloatArray, x0: float, y0: float, x1: float, y1: float,
           half_width: float) -> FloatArray:
    """Coverage of a straight strip from (x0, y0) to (x1, y1)."""
    dx, dy = x1 - x0, y1 - y0
    distance = np.abs(dy * (x - x0) - dx * (y - y0)) / np.hypot(dx, dy)
    coverage: FloatArray = np.clip(half_width - distance, 0.0, 1.0)
    return coverage


def _curve(x: FloatArray, y: FloatArray, centre: Callable[[FloatArray], FloatArray],
           half_width: float) -> FloatArray:
    """Coverage of a band of the given half height around the curve y = centre(x)."""
    return np.clip(half_width - np.abs(y - centre(x)), 0.0, 1.0)


def reflectance(width: int, lines: int, wavelengths: FloatArray, first_line: int = 0,
                line_count: Optional[int] = None) -> FloatArray:
    """The scene's reflectance from `first_line` on (all lines by default), shape
    (line_count, width, bands); the layout scales with the size of the whole scene."""
    materials = spectra(wavelengths)
    line_count = lines - first_line if line_count is None else line_count
    y, x = np.mgrid[first_line:first_line + line_count, 0:width].astype(np.float64)
    x, y = x * (320.0 / width), y * (240.0 / lines)  # the layout is drawn on 320 x 240
    trees = [(30.0, 30.0, 22.0), (62.0, 22.0, 18.0), (20.0, 70.0, 17.0), (55.0, 58.0, 20.0),
             (90.0, 45.0, 14.0), (40.0, 100.0, 12.0), (285.0, 200.0, 10.0)]
    houses = [(150.0, 95.0, 22.0, 16.0), (185.0, 108.0, 18.0, 14.0), (230.0, 122.0, 24.0, 16.0)]
    layers = [  # later layers lie on top of earlier ones
        ("wheat", _box(x, y, 205.0, 155.0, 312.0, 232.0)),
        ("soil", _box(x, y, 205.0, 8.0, 312.0, 70.0)),
        ("soil", _box(x, y, 120.0, 8.0, 195.0, 60.0)),
        ("water", _curve(x, y, lambda u: 172.0 + 22.0 * np.sin(u / 38.0), 11.0)),
        ("forest", np.maximum.reduce([_disc(x, y, cx, cy, r) for cx, cy, r in trees])),
        ("concrete", _box(x, y, 140.0, 92.0, 215.0, 130.0)),
        ("road", _strip(x, y, -10.0, 150.0, 330.0, 60.0, 4.5)),
        ("red roof", np.maximum.reduce([_box(x, y, hx, hy, hx + hw, hy + hh)
                                        for hx, hy, hw, hh in houses])),
        ("blue pool", _box(x, y, 158.0, 115.0, 175.0, 125.0)),
    ]
    scene = np.broadcast_to(materials["grass"], (line_count, width, wavelengths.size)).copy()
    for material, coverage in layers:
        weight = coverage[..., np.newaxis]
        scene = scene * (1.0 - weight) + materials[material] * weight
    # A gentle fall of the light from the upper left corner to the lower right.
    shading = 1.05 - 0.15 * (x / 320.0 + y / 240.0) / 2.0
    result: FloatArray = scene * shading[..., np.newaxis]
    return result


def _write_raw(path: Path, line_count: int, counts: Callable[[int, int], FloatArray],
               rng: np.random.Generator) -> None:
    """Writes counts(first_line, line_count), shape (lines, width, bands), plus noise, as
    uint16 band-interleaved-by-line in host byte order, a block of lines at a time."""
    with open(path, "wb") as out:
        for start in range(0, line_count, BLOCK_LINES):
            block = counts(start, min(BLOCK_LINES, line_count - start))
            noisy = block + rng.normal(0.0, NOISE, block.shape)
            samples = np.clip(np.rint(noisy), 0, 65535).astype(np.uint16)
            np.ascontiguousarray(samples.transpose(0, 2, 1)).tofile(out)


def write_synthetic_capture(folder: PathLike, width: int = 320, lines: int = 240,
                            bands: int = 48, seed: int = 0, name: str = "synthetic",
                            reference_lines: int = REFERENCE_LINES) -> SyntheticCapture:
    """Writes NAME.raw with NAME.hdr (NAME is `name`), and DARKREF_NAME.raw and
    WHITEREF_NAME.raw (`reference_lines` lines each, with their headers) into `folder`, which
    is created when missing."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    # Rounded as the header lists them, so that both tell the same wavelengths.
    wavelengths = np.round(np.linspace(FIRST_WAVELENGTH, LAST_WAVELENGTH, bands), 2)

    def scene(first: int, count: int) -> FloatArray:
        reflected = reflectance(width, lines, wavelengths, first, count)
        signal: FloatArray = DARK_LEVEL + reflected * (WHITE_LEVEL - DARK_LEVEL)
        return signal

    def level(value: float) -> Callable[[int, int], FloatArray]:
        return lambda first, count: np.full((count, width, bands), value)

    dark, white = reference_names(name)[0]
    files = ((name, lines, scene), (dark, reference_lines, level(DARK_LEVEL)),
             (white, reference_lines, level(WHITE_LEVEL)))
    for stem, line_count, counts in files:
        _write_raw(folder / f"{stem}.raw", line_count, counts, rng)
        write_header(folder / f"{stem}.hdr", width, line_count, bands,
                     wavelengths=wavelengths, description=f"cubelift synthetic {stem}")
    return SyntheticCapture(str(folder / f"{name}.raw"), str(folder / f"{name}.hdr"),
                            str(folder / f"{dark}.raw"), str(folder / f"{white}.raw"),
                            width, lines, bands, tuple(float(w) for w in wavelengths))


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python3 -m cubelift_tools.synthetic",
        description="Write a synthetic ENVI capture (synthetic.raw, synthetic.hdr) with dark "
                    "and white references (DARKREF_synthetic.*, WHITEREF_synthetic.*, which "
                    "--references auto finds) into FOLDER.")
    parser.add_argument("folder", metavar="FOLDER", help="where to write the files")
    parser.add_argument("--width", type=int, default=320, help="samples per line (default 320)")
    parser.add_argument("--lines", type=int, default=240, help="lines (default 240)")
    parser.add_argument("--bands", type=int, default=48,
                        help="bands from 400 to 1000 nm (default 48)")
    args = parser.parse_args(argv)
    capture = write_synthetic_capture(args.folder, args.width, args.lines, args.bands)
    print(f"wrote {capture.header} and {capture.cube} ({capture.width} samples, {capture.lines} "
          f"lines, {capture.bands} bands), with references {capture.dark} and {capture.white}")


if __name__ == "__main__":
    main()
