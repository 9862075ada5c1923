"""Every ENVI layout cubelift reads, and every way of giving it references.

    python3 examples/every_envi_layout.py

In a temporary folder, writes one small scene in each interleave (bsq, bil, bip), each data
type (1, 2, 3, 4, 5, 12, 13, 14, 15), both byte orders and with or without a header offset,
loads each file with cubelift_tools.load and checks it against NumPy. Then calibrates a capture
against references given as headerless raw files, as files with headers of their own (one of
them averaged to one float32 line), and found beside the capture with references="auto".
"""
from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import List

import numpy as np
import numpy.typing as npt

import cubelift_tools
from cubelift_tools.envi import DATA_TYPES, CaptureError, write_header

LINES, BANDS, SAMPLES = 12, 5, 7
# (line, band, sample) -> the order in which each interleave stores the axes
AXES = {"bsq": (1, 0, 2), "bil": (0, 1, 2), "bip": (0, 2, 1)}


def write_envi(stem: Path, samples: npt.NDArray[np.generic], interleave: str = "bil",
               data_type: int = 12, byte_order: int = 0, header_offset: int = 0) -> Path:
    """Writes samples (line, band, sample) as a raw file with its header STEM.hdr."""
    lines, bands, width = samples.shape
    dtype = np.dtype(DATA_TYPES[data_type]).newbyteorder(">" if byte_order else "<")
    laid_out = np.ascontiguousarray(samples.transpose(AXES[interleave]), dtype=dtype)
    stem.with_suffix(".raw").write_bytes(b"\0" * header_offset + laid_out.tobytes())
    write_header(stem.with_suffix(".hdr"), width, lines, bands, byte_order, header_offset,
                 data_type=data_type, interleave=interleave)
    return stem.with_suffix(".hdr")


def every_layout(folder: Path) -> None:
    scene = np.random.default_rng(0).integers(0, 200, (LINES, BANDS, SAMPLES))
    expected = scene.transpose(1, 0, 2).astype(np.float32)  # (band, line, sample)
    for interleave in AXES:
        read: List[str] = []
        for data_type, name in DATA_TYPES.items():
            for byte_order, header_offset in ((0, 0), (1, 512)):
                stem = folder / f"{interleave}_{data_type}_{byte_order}"
                header = write_envi(stem, scene.astype(name), interleave, data_type,
                                    byte_order, header_offset)
                cube = cubelift_tools.load(header)
                assert cube.dtype == np.float32 and cube.flags.c_contiguous
                assert np.array_equal(cube, expected), header
            read.append(str(data_type))
        print(f"{interleave}: data types {', '.join(read)}; little-endian without offset and "
              f"big-endian after a 512-byte offset: all equal to NumPy's {expected.shape}")

    # What cubelift does not read is refused with the header's own words.
    write_envi(folder / "complex", scene.astype(np.uint16))
    header = folder / "complex.hdr"
    header.write_text(header.read_text().replace("data type = 12", "data type = 6"))
    try:
        cubelift_tools.load(header)
    except CaptureError as error:
        print(f"refused: {str(error).replace(str(folder) + os.sep, '')}")


def every_reference(folder: Path) -> None:
    rng = np.random.default_rng(1)
    dark_line = rng.integers(380, 420, (1, BANDS, SAMPLES))
    white_line = rng.integers(3500, 3700, (1, BANDS, SAMPLES))
    scene = rng.integers(600, 3400, (LINES, BANDS, SAMPLES)).astype(np.uint16)
    capture = write_envi(folder / "scene", scene)

    # Headerless raw references: uint16, bil, this machine's byte order, whole lines.
    np.repeat(dark_line, 20, axis=0).astype(np.uint16).tofile(folder / "dark.raw")
    np.repeat(white_line, 20, axis=0).astype(np.uint16).tofile(folder / "white.raw")
    raw = cubelift_tools.load(capture, dark=folder / "dark.raw", white=folder / "white.raw")

    # References with headers, read as those say: a full dark capture, and a white reference
    # already averaged to one line of float32, band-interleaved-by-pixel.
    dark_header = write_envi(folder / "dark_ref", np.repeat(dark_line, 20, axis=0))
    white_header = write_envi(folder / "white_ref", white_line.astype(np.float32), "bip", 4)
    described = cubelift_tools.load(capture, dark=dark_header, white=white_header)

    # references="auto": DARKREF_NAME and WHITEREF_NAME beside the capture NAME ...
    write_envi(folder / "DARKREF_scene", np.repeat(dark_line, 20, axis=0))
    write_envi(folder / "WHITEREF_scene", white_line.astype(np.float32), "bip", 4)
    beside = cubelift_tools.load(capture, references="auto")

    # ... or darkReference and whiteReference in the capture's folder.
    other = folder / "camera"
    other.mkdir()
    write_envi(other / "capture", scene)
    write_envi(other / "darkReference", np.repeat(dark_line, 20, axis=0))
    write_envi(other / "whiteReference", np.repeat(white_line, 20, axis=0))
    in_folder = cubelift_tools.load(other / "capture.raw", references="auto")

    formula = (scene.transpose(1, 0, 2) - dark_line.transpose(1, 0, 2)) \
        / (white_line - dark_line).transpose(1, 0, 2)
    for name, cube in (("headers", described), ("DARKREF_/WHITEREF_", beside),
                       ("darkReference/whiteReference", in_folder)):
        assert np.array_equal(cube, raw, equal_nan=True), name
    assert np.allclose(raw, formula, rtol=1e-6)
    print(f"calibrated {raw.shape}, {raw.min():.3f} to {raw.max():.3f}: the same with raw "
          "references, references with headers, DARKREF_/WHITEREF_ and "
          "darkReference/whiteReference found by references='auto'")


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        every_layout(folder)
        every_reference(folder)


if __name__ == "__main__":
    main()
