"""The byte ranges of a capture's data file that a read needs, for reading a remote file by
ranges: per band and line the selected samples (band-sequential and band-interleaved-by-line),
per line the selected pixels' bands (band-interleaved-by-pixel); then ranges that lie close
together merged, and long ones cut into pieces that are fetched side by side.
"""
from __future__ import annotations

from typing import List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.capture import Capture
from cubelift_tools.selection import Selection

Ranges = List[Tuple[int, int]]  # (start, stop) in bytes
MERGED_GAP = 256 << 10  # ranges closer than this are fetched as one: a request costs more
PIECE_BYTES = 8 << 20  # longest range fetched in one request


def _strides(capture: Capture) -> Tuple[int, int, int]:
    """Samples between neighbouring bands, lines and columns."""
    width, height, bands = capture.width, capture.height, capture.bands
    return {"bsq": (height * width, width, 1), "bil": (width, bands * width, 1),
            "bip": (1, width * bands, bands)}[capture.interleave.lower()]


def _merged(starts: npt.NDArray[np.int64], stops: npt.NDArray[np.int64],
            pieces: bool = True) -> Ranges:
    """Ranges merged where they touch or lie less than MERGED_GAP apart, then (with `pieces`)
    cut into pieces of at most PIECE_BYTES."""
    if not len(starts):
        return []
    order = np.argsort(starts, kind="stable")
    starts, stops = starts[order], stops[order]
    furthest = np.maximum.accumulate(stops)
    # A range starts a new request when it begins beyond the gap after all before it.
    new = np.empty(len(starts), dtype=bool)
    new[0] = True
    new[1:] = starts[1:] > furthest[:-1] + MERGED_GAP
    firsts = np.flatnonzero(new)
    lasts = np.append(firsts[1:], len(starts)) - 1
    merged = zip(starts[firsts].tolist(), furthest[lasts].tolist())
    if not pieces:
        return list(merged)
    ranges: Ranges = []
    for start, stop in merged:
        ranges.extend((piece, min(stop, piece + PIECE_BYTES))
                      for piece in range(start, stop, PIECE_BYTES))
    return ranges


def window_ranges(capture: Capture, window: Selection, *, pieces: bool = True) -> Ranges:
    """The ranges of a window of the capture's own bands: its bands of its lines, its samples
    (evenly spaced and ascending) from the first to the last. With `pieces` False the merged
    ranges are not cut into PIECE_BYTES pieces: a window of whole lines of all bands (by line
    or by pixel) or of lines of one band (band-sequential) is one range."""
    band_stride, line_stride, column_stride = _strides(capture)
    item, offset = capture.dtype.itemsize, capture.header_offset
    bands, samples = window.bands, window.samples
    line_starts = (np.asarray(window.lines, dtype=np.int64) * line_stride
                   + samples[0] * column_stride)
    if capture.interleave.lower() == "bip":  # a run of each line's pixels, their bands together
        first = line_starts + min(bands)
        ends = line_starts + (samples[-1] - samples[0]) * column_stride + max(bands) + 1
    else:
        band_starts = np.asarray(sorted(set(bands)), dtype=np.int64) * band_stride
        first = (band_starts[:, None] + line_starts[None, :]).ravel()
        ends = first + samples[-1] - samples[0] + 1
    return _merged(offset + first * item, offset + ends * item, pieces)


def pixel_ranges(capture: Capture, bands: Sequence[int], lines: npt.NDArray[np.intp],
                 samples: npt.NDArray[np.intp]) -> Ranges:
    """The ranges of capture bands `bands` of the pixels (lines[i], samples[i])."""
    band_stride, line_stride, column_stride = _strides(capture)
    item, offset = capture.dtype.itemsize, capture.header_offset
    pixels = lines.astype(np.int64) * line_stride + samples.astype(np.int64) * column_stride
    if capture.interleave.lower() == "bip":
        first = pixels + min(bands)
        ends = pixels + max(bands) + 1
    else:
        band_starts = np.asarray(sorted(set(bands)), dtype=np.int64) * band_stride
        first = (band_starts[:, None] + pixels[None, :]).ravel()
        ends = first + 1
    return _merged(offset + first * item, offset + ends * item)


def whole_ranges(size: int) -> Ranges:
    return _merged(np.array([0], dtype=np.int64), np.array([size], dtype=np.int64))
