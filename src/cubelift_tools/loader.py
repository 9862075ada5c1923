"""Whole captures into memory, read as their headers describe them.

    import cubelift_tools
    cube = cubelift_tools.load("scene.hdr", references="auto", derivative=True)

The result is float32 (band, line, sample), allocated once and filled in place window by
window, by several threads at once, so memory stays near the result's own size whatever the
file's layout; the references are read once.
"""
from __future__ import annotations

from functools import partial
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from cubelift_tools.envi import PathLike, Reference, open_capture, resolve_references
from cubelift_tools.parallel import check_workers, run_all

WINDOW_BYTES = 16 * 1024 * 1024  # bytes of the result converted at a time


def load(path: PathLike, *, dark: Union[PathLike, Reference, None] = None,
         white: Union[PathLike, Reference, None] = None, references: Optional[str] = None,
         normalize: bool = False, derivative: bool = False,
         workers: Optional[int] = None) -> npt.NDArray[np.float32]:
    """The capture whose header or raw file is `path`, as a C-contiguous float32 array of
    shape (bands, lines, samples).

    Without options, every sample as NumPy's astype(np.float32) gives it. `dark` and `white`
    (given together; raw files, or either file of a pair with a header) calibrate it as
    (sample - dark) / (white - dark), with the references' means over their lines;
    references="auto" takes the ones beside the capture (DARKREF_NAME and WHITEREF_NAME, or
    darkReference and whiteReference). `normalize` subtracts the minimum, then divides by the
    maximum; `derivative` gives band b + 1 / band b - 1, one band fewer. The values are those
    of cubelift.convert on the same samples, bit for bit, but the derivative is off unless
    asked for.

    `workers` threads convert windows of lines side by side, straight into the result (default:
    the machine's cores, at most 8); 1 converts in one thread. A failure in any window fails the
    load with that error, once every thread has stopped.

    Failures raise CaptureError (a ValueError) with a one-line message.
    """
    workers = check_workers(workers)
    capture = open_capture(path)
    calibration = capture.reference_means(*resolve_references(capture, dark, white, references))
    extrema = capture.extrema(calibration=calibration, workers=workers) if normalize else None
    bands = capture.output_bands(derivative)
    result = np.empty((bands, capture.height, capture.width), dtype=np.float32)
    step = max(1, WINDOW_BYTES // (bands * capture.width * result.itemsize))
    windows = (partial(capture.window, start, min(start + step, capture.height),
                       normalize=normalize, derivative=derivative, extrema=extrema,
                       calibration=calibration, out=result[:, start:start + step, :])
               for start in range(0, capture.height, step))
    run_all(windows, workers)
    return result
