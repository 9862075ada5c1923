"""Load an ENVI capture as its header describes it, calibrated against the references beside it.

    python3 examples/real_envi_files.py            # a camera's folder, written on the fly
    python3 examples/real_envi_files.py CAPTURE    # your own capture (its header or raw file)
"""
from __future__ import annotations

import sys
import tempfile
from pathlib import Path
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

import cubelift
import cubelift_tools
from cubelift_tools.envi import CaptureError, open_capture, write_header

LINES, BANDS, SAMPLES = 50, 16, 32
# (line, band, sample) -> the order each interleave stores the axes in
AXES = {"bil": (0, 1, 2), "bip": (0, 2, 1)}


def write_envi(stem: Path, samples: npt.NDArray[np.generic], interleave: str, data_type: int,
               wavelengths: Optional[Sequence[float]] = None) -> None:
    """Writes samples (line, band, sample) as STEM.raw with its header STEM.hdr."""
    lines, bands, width = samples.shape
    samples.transpose(AXES[interleave]).astype(samples.dtype.newbyteorder("<")).tofile(
        stem.with_suffix(".raw"))
    write_header(stem.with_suffix(".hdr"), width, lines, bands, wavelengths=wavelengths,
                 data_type=data_type, interleave=interleave)


def write_camera_folder(folder: Path) -> Path:
    """scene.raw (uint16, bil) with DARKREF_scene.raw, a full dark capture, and
    WHITEREF_scene.raw, a white reference already averaged to one line of float32 (bip)."""
    rng = np.random.default_rng(0)
    scene = rng.integers(600, 3400, (LINES, BANDS, SAMPLES), dtype=np.uint16)
    write_envi(folder / "scene", scene, "bil", 12, np.linspace(400.0, 1000.0, BANDS).tolist())
    write_envi(folder / "DARKREF_scene", rng.integers(380, 420, (20, BANDS, SAMPLES),
                                                       dtype=np.uint16), "bil", 12)
    white = np.full((1, BANDS, SAMPLES), 3600.0, dtype=np.float32)
    write_envi(folder / "WHITEREF_scene", white, "bip", 4)
    return folder / "scene.hdr"


def describe(path: Path) -> None:
    capture = open_capture(path)
    header = cubelift.read_header(capture.header_path)
    print(f"{capture.raw_path}: {capture.width} samples x {capture.height} lines x "
          f"{capture.bands} bands, interleave {capture.interleave}, data type {capture.data_type}")
    print(f"header fields: {', '.join(sorted(header))}")
    cube = cubelift_tools.load(path)  # the samples as float32, (band, line, sample)
    print(f"as stored: {cube.shape} {cube.dtype}, {cube.min():g} to {cube.max():g}")
    try:
        reflectance = cubelift_tools.load(path, references="auto")
    except CaptureError as error:
        print(f"not calibrated: {error}")
        return
    print(f"calibrated: {reflectance.shape} {reflectance.dtype}, "
          f"{reflectance.min():.3f} to {reflectance.max():.3f}")


def main() -> None:
    if len(sys.argv) > 1:
        try:
            describe(Path(sys.argv[1]))
        except CaptureError as error:  # its message says what is wrong, on one line
            sys.exit(f"error: {error}")
        return
    with tempfile.TemporaryDirectory() as folder:
        describe(write_camera_folder(Path(folder)))


if __name__ == "__main__":
    main()
