"""A plain NumPy implementation of cubelift.convert, step by step.

It follows the same single-precision operations in the same order, so its
results are bit-identical to cubelift's; the benchmark times it and the tests
compare against it.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

ONE = np.float32(1)


def read_lines(path: str, width: int, bands: int) -> np.ndarray:
    """The whole lines of a raw capture as uint16, shape (lines, bands, width)."""
    samples = np.fromfile(path, dtype=np.uint16)
    lines = samples.size // (width * bands)
    return samples[: lines * width * bands].reshape(lines, bands, width)


def reference_means(path: str, width: int, bands: int) -> np.ndarray:
    """Per band and column means: single-precision sums in line order, then divided."""
    lines = read_lines(path, width, bands)
    sums = np.zeros((bands, width), dtype=np.float32)
    for line in lines:
        sums += line
    return sums / np.float32(len(lines))


def scan_extremum(cube: np.ndarray, pick) -> np.float32:
    """The value a sequential scan keeps: the first value in cube order that the
    extremum equals (so the sign of a zero survives), or a leading NaN."""
    flat = cube.reshape(-1)
    if np.isnan(flat[0]):
        return flat[0]
    target = pick(flat[~np.isnan(flat)])
    return flat[np.argmax(flat == target)]


def convert(
    cube_path: str,
    width: int,
    num_bands: int,
    dark_ref_path: Optional[str] = None,
    white_ref_path: Optional[str] = None,
    normalize: bool = False,
    log_derive: bool = True,
) -> np.ndarray:
    with np.errstate(divide="ignore", invalid="ignore"):
        cube = read_lines(cube_path, width, num_bands).astype(np.float32)
        if dark_ref_path and white_ref_path:
            dark = reference_means(dark_ref_path, width, num_bands)
            white = reference_means(white_ref_path, width, num_bands)
            cube = (cube - dark) / (white - dark)
        cube = np.ascontiguousarray(cube.transpose(1, 0, 2))  # (bands, lines, width)
        if normalize:
            low = scan_extremum(cube, np.min)
            high = scan_extremum(cube, np.max)
            cube = (cube - low) / high
        if log_derive and num_bands >= 2:
            cube = cube[1:] / cube[:-1] - ONE
        return cube
