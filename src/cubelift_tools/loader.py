"""Whole captures into memory, read as their headers describe them.

    import cubelift_tools
    cube = cubelift_tools.load("scene.hdr", references="auto", derivative=True)

The result is float32 (band, line, sample), allocated once and filled in place window by
window, by several threads at once, so memory stays near the result's own size whatever the
file's layout; the references are read once.
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

from cubelift_tools.capture import open_capture
from cubelift_tools.pairing import PathLike
from cubelift_tools.parallel import check_workers
from cubelift_tools.plan import plan_windows
from cubelift_tools.references import ReferenceOption

WINDOW_BYTES = 16 * 1024 * 1024  # bytes of the result converted at a time


def load(path: PathLike, *, dark: ReferenceOption = None, white: ReferenceOption = None,
         references: Optional[str] = None,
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
    plan = plan_windows(open_capture(path), dark, white, references, normalize, derivative,
                        workers)
    result = np.empty(plan.shape, dtype=np.float32)
    plan.run(lambda start, stop: plan.convert(start, stop, out=result[:, start:stop, :]),
             plan.lines_per_window(WINDOW_BYTES), workers)
    return result
