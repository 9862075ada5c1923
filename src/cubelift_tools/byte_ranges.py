"""The byte ranges of a capture's data file that a read needs, for reading a remote file by
ranges. The extension says which bytes a read of a selection touches, as its local read
computes them; here those ranges are fetched by the policy of remote reads: ranges that lie
close together merged, and long ones cut into pieces that are fetched side by side.
"""
from __future__ import annotations

from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import cubelift
from cubelift_tools.capture import Capture
from cubelift_tools.errors import converting
from cubelift_tools.selection import Selection, runs

Ranges = List[Tuple[int, int]]  # (start, stop) in bytes
MERGED_GAP = 256 << 10  # ranges closer than this are fetched as one: a request costs more
PIECE_BYTES = 8 << 20  # longest range fetched in one request


def _merged(bounds: npt.NDArray[np.int64], pieces: bool = True) -> Ranges:
    """Ranges, rows of (start, stop), merged where they touch or lie less than MERGED_GAP
    apart, then (with `pieces`) cut into pieces of at most PIECE_BYTES."""
    if not len(bounds):
        return []
    bounds = bounds[np.argsort(bounds[:, 0], kind="stable")]
    starts, furthest = bounds[:, 0], np.maximum.accumulate(bounds[:, 1])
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


def _layout_keywords(capture: Capture, bands: Sequence[int]) -> Dict[str, Any]:
    """The extension's keywords for the byte ranges of capture bands `bands`, from the
    header alone: no file is opened."""
    return {"bands": list(bands), "log_derive": False, "ranges_only": True,
            "data_size": capture.expected_size, **capture.layout}


def window_ranges(capture: Capture, window: Selection, *, pieces: bool = True) -> Ranges:
    """The ranges of a window of the capture's own bands: its bands of its lines, its samples
    (evenly spaced and ascending) from the first to the last. With `pieces` False the merged
    ranges are not cut into PIECE_BYTES pieces: a window of whole lines of all bands (by line
    or by pixel) or of lines of one band (band-sequential) is one range."""
    samples = window.samples
    keywords = _layout_keywords(capture, window.bands)
    with converting():
        found = [cubelift.convert_window(capture.raw_path, capture.width, capture.bands,
                                         lines.start, lines[-1] + 1, line_step=lines.step,
                                         samples=(samples[0], samples[-1] + 1, 1), **keywords)
                 for lines in runs(window.lines) if lines]
    return _merged(np.concatenate(found) if found else np.empty((0, 2), np.int64), pieces)


def pixel_ranges(capture: Capture, bands: Sequence[int], lines: npt.NDArray[np.intp],
                 samples: npt.NDArray[np.intp]) -> Ranges:
    """The ranges of capture bands `bands` of the pixels (lines[i], samples[i])."""
    with converting():
        return _merged(cubelift.read_pixels(capture.raw_path, capture.width, capture.bands,
                                            lines, samples, **_layout_keywords(capture, bands)))


def whole_ranges(size: int) -> Ranges:
    return _merged(np.array([[0, size]], dtype=np.int64))
