"""The window plan: a capture in one mode, converted window by window.

Every consumer (``load``, the ``.npy`` and Zarr exporters, ``preview``, the xarray engine) makes
one plan, which takes the references' means and, when normalising, the capture's extrema once,
then converts windows of lines from it. A plan is small and pickles, so Dask ships it to worker
processes.
"""
from __future__ import annotations

import dataclasses
import os
from functools import partial
from typing import Callable, Iterator, Optional, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

import cubelift
from cubelift_tools.capture import Capture
from cubelift_tools.errors import CaptureError, converting
from cubelift_tools.parallel import Cancel, run_all
from cubelift_tools.references import Calibration, Reference, ReferenceOption, reference_means, resolve_references

Span = Tuple[int, int]  # lines start to stop of a window
T = TypeVar("T")
FLOAT32_BYTES = 4


@dataclasses.dataclass(frozen=True)
class WindowPlan:
    """A capture in one mode: its references, the extrema normalisation needs, and the
    references' means, all found once."""

    capture: Capture
    raw_size: int  # bytes of the raw file when the plan was made
    dark: Optional[Reference] = None
    white: Optional[Reference] = None
    normalize: bool = False
    derivative: bool = False
    extrema: Optional[Tuple[float, float]] = None
    # Arrays, so left out of comparisons.
    calibration: Optional[Calibration] = dataclasses.field(default=None, compare=False, repr=False)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(bands, lines, samples) of the converted cube."""
        capture = self.capture
        return capture.output_bands(self.derivative), capture.height, capture.width

    def lines_per_window(self, window_bytes: int) -> int:
        """Lines whose converted samples fill about `window_bytes`, at least one."""
        bands, _, width = self.shape
        return max(1, window_bytes // (bands * width * FLOAT32_BYTES))

    def spans(self, lines: int) -> Iterator[Span]:
        """The windows of `lines` lines (the last one shorter) that cover the capture."""
        height = self.capture.height
        return ((start, min(start + lines, height)) for start in range(0, height, lines))

    def run(self, task: Callable[[int, int], T], lines: int, workers: int = 1,
            done: Optional[Callable[[T], object]] = None, cancel: Optional[Cancel] = None) -> None:
        """Runs task(start, stop) for every window of `lines` lines on `workers` threads,
        all or nothing (see cubelift_tools.parallel.run_all)."""
        run_all((partial(task, start, stop) for start, stop in self.spans(lines)), workers,
                done=done, cancel=cancel)

    def check_unchanged(self) -> None:
        path = self.capture.raw_path
        size = os.stat(path).st_size
        if size != self.raw_size:
            raise CaptureError(f"{path} changed size since it was opened ({self.raw_size} "
                               f"bytes then, {size} now): reopen the capture")

    def convert(self, start: int, stop: int,
                out: Optional[npt.NDArray[np.float32]] = None) -> npt.NDArray[np.float32]:
        """Lines start to stop of the converted cube, shape (bands, stop - start, samples);
        into `out` when given."""
        self.check_unchanged()
        capture = self.capture
        with converting():
            return cubelift.convert_window(capture.raw_path, capture.width, capture.bands, start,
                                           stop, normalize=self.normalize,
                                           log_derive=self.derivative, extrema=self.extrema,
                                           calibration=self.calibration, out=out,
                                           **capture.layout)


def _extrema(capture: Capture, calibration: Optional[Calibration],
             workers: int) -> Tuple[float, float]:
    """(min, max) of the whole (calibrated) capture, read by `workers` threads side by side."""
    with converting():
        return cubelift.capture_extrema(capture.raw_path, capture.width, capture.bands,
                                        calibration=calibration, workers=workers, **capture.layout)


def plan_windows(capture: Capture, dark: ReferenceOption = None, white: ReferenceOption = None,
                 references: Optional[str] = None, normalize: bool = False,
                 derivative: bool = False, workers: int = 1) -> WindowPlan:
    """The plan of an opened capture in one mode: checks and reads the references and, when
    normalising, finds the capture's extrema (on `workers` threads)."""
    raw_size = os.stat(capture.raw_path).st_size
    dark_file, white_file = resolve_references(capture, dark, white, references)
    calibration = None
    if dark_file is not None and white_file is not None:
        calibration = reference_means(capture, dark_file, white_file)
    extrema = _extrema(capture, calibration, workers) if normalize else None
    return WindowPlan(capture, raw_size, dark_file, white_file, bool(normalize), bool(derivative),
                      extrema, calibration)
