"""The window plan: a capture in one mode, and the part of its cube to read, converted window
by window.

Every consumer (``load``, the ``.npy`` and Zarr exporters, ``preview``, the xarray engine) makes
one plan, which takes the references' means and, when normalising, the capture's extrema once,
then converts windows of the selected lines from it. Only the selected bands and samples of
those lines are read. A plan is small and pickles, so Dask ships it to worker processes.
"""
from __future__ import annotations

import dataclasses
from functools import partial
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

import cubelift
from cubelift_tools.byte_ranges import Ranges, pixel_ranges, whole_ranges, window_ranges
from cubelift_tools.capture import Capture
from cubelift_tools.errors import changed_size, converting
from cubelift_tools.gzip_data import GzipData
from cubelift_tools.parallel import Cancel, run_all
from cubelift_tools.references import Calibration, Reference, ReferenceOption, reference_means, resolve_references
from cubelift_tools.selection import Indices, Selection, ascending, runs, whole
from cubelift_tools.value_meaning import Number, ScalingKeyword, check_nodata

Span = Tuple[int, int]  # selected lines start to stop of a window
T = TypeVar("T")
# The types a plan converts to: float32, float64, or "native", the stored samples unchanged.
DTYPES = ("float32", "float64", "native")
DTypeOption = Union[str, "np.dtype[Any]", type]
# Reads of this many bytes on are converted in a window per thread at least: smaller ones
# are quicker in one window than a pool of threads is to start (about 0.5 ms).
SIDE_BY_SIDE_BYTES = 8 << 20


def checked_dtype(dtype: object, allowed: Sequence[str] = DTYPES, what: str = "dtype") -> str:
    """The name among `allowed` of `dtype`: the name itself, or NumPy's float32 or float64
    in any spelling of this machine's byte order (np.float32, "f4")."""
    if isinstance(dtype, str) and dtype in allowed:
        return dtype
    try:
        # np.dtype(None) is float64: None names no type here.
        given = None if dtype is None else np.dtype(dtype)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        given = None
    for name in allowed:
        if given is not None and name != "native" and given == np.dtype(name):
            return name
    names = ", ".join(f"'{name}'" for name in allowed[:-1]) + f" or '{allowed[-1]}'"
    raise ValueError(f"{what} must be {names}, not {dtype!r}")


def check_native_options(**options: object) -> None:
    """Refuses the options asked for (neither None nor False) that change the samples, which
    dtype="native" gives as stored."""
    for name, value in options.items():
        if value is not None and value is not False:
            raise ValueError(f"dtype='native' gives the stored samples unchanged, which "
                             f"{name}={value!r} would change: leave it out, or ask for "
                             "dtype='float32' or 'float64'")


@dataclasses.dataclass(frozen=True)
class WindowPlan:
    """A capture in one mode: its references, the extrema normalisation needs, and the
    references' means, all found once; and the selection to read (None: the whole cube).
    `scaling` and `ignore_value` are the extension's keywords for scale=True and
    nodata="nan"; `gzip` holds a compressed data file's bytes as far as they were needed;
    `dtype` is one of DTYPES."""

    capture: Capture
    raw_size: int  # bytes of the raw file when the plan was made
    dark: Optional[Reference] = None
    white: Optional[Reference] = None
    normalize: bool = False
    derivative: bool = False
    extrema: Optional[Tuple[float, float]] = None
    # Arrays, so left out of comparisons.
    calibration: Optional[Calibration] = dataclasses.field(default=None, compare=False, repr=False)
    selection: Optional[Selection] = None
    scaling: Optional[ScalingKeyword] = None
    ignore_value: Optional[Number] = None
    gzip: Optional[GzipData] = dataclasses.field(default=None, compare=False, repr=False)
    dtype: str = "float32"

    @property
    def result_dtype(self) -> np.dtype[Any]:
        """The type of the converted values: for "native", the stored type in this machine's
        byte order."""
        if self.dtype == "native":
            return self.capture.dtype.newbyteorder("=")
        return np.dtype(self.dtype)

    @property
    def cube_shape(self) -> Tuple[int, int, int]:
        """(bands, lines, samples) of the whole converted cube."""
        capture = self.capture
        return capture.output_bands(self.derivative), capture.height, capture.width

    @property
    def selected(self) -> Selection:
        return self.selection if self.selection is not None else whole(self.cube_shape)

    @property
    def shape(self) -> Tuple[int, int, int]:
        """(bands, lines, samples) of what the plan converts."""
        return self.selected.shape

    def select(self, selection: Selection) -> WindowPlan:
        return dataclasses.replace(self, selection=selection)

    def lines_per_window(self, window_bytes: int, workers: int = 1) -> int:
        """Lines whose converted samples fill about `window_bytes`, at least one; fewer, so
        that each of `workers` threads gets a window, when the read is large enough
        (SIDE_BY_SIDE_BYTES) for threads to gain more than they cost."""
        bands, lines, width = self.shape
        line_bytes = bands * width * self.result_dtype.itemsize
        by_size = max(1, window_bytes // line_bytes)
        # A band-interleaved-by-pixel file is read whole pixels at a time.
        read_bytes = self.capture.line_bytes if self.capture.interleave.lower() == "bip" else 0
        if workers == 1 or lines * max(line_bytes, read_bytes) < SIDE_BY_SIDE_BYTES:
            return by_size
        return min(by_size, -(-lines // workers))

    def _windows_of_bands(self) -> bool:
        """Whether the whole selection is best read a few bands at a time: for a remote
        band-sequential file, whose bands' lines then lie together, few long ranges instead of
        a short range per band and window of lines."""
        return self.capture.storage.remote and self.capture.interleave.lower() == "bsq"

    def spans(self, lines: int) -> Iterator[Span]:
        """The windows of `lines` selected lines (the last one shorter) that cover the selection."""
        height = self.shape[1]
        return ((start, min(start + lines, height)) for start in range(0, height, lines))

    def run(self, task: Callable[[int, int], T], lines: int, workers: int = 1,
            done: Optional[Callable[[T], object]] = None, cancel: Optional[Cancel] = None) -> None:
        """Runs task(start, stop) for every window of `lines` selected lines on `workers`
        threads, all or nothing (see cubelift_tools.parallel.run_all)."""
        windows = -(-self.shape[1] // lines)
        # No pool of threads for one window: small reads stay quick.
        run_all((partial(task, start, stop) for start, stop in self.spans(lines)),
                max(1, min(workers, windows)), done=done, cancel=cancel)

    def convert_all(self, window_bytes: int, workers: int = 1,
                    progress: Optional[Callable[[int], object]] = None) -> npt.NDArray[Any]:
        """The selection converted into one C-contiguous array, windows of about
        `window_bytes` side by side on `workers` threads, straight into it; `progress` gets
        the lines of each window done."""
        lines = self.lines_per_window(window_bytes, workers)
        if 0 < self.shape[1] <= lines and not self._windows_of_bands():
            # One window: read in this thread into the extension's own array, which is
            # what keeps a small read's fixed cost low.
            result = self.read_selection(self.selected)
            if progress is not None:
                progress(self.shape[1])
            return result
        result = np.empty(self.shape, dtype=self.result_dtype)
        if self._windows_of_bands():
            self._convert_by_bands(result, window_bytes, workers, progress)
            return result

        def convert_window(start: int, stop: int) -> int:
            self.convert(start, stop, out=result[:, start:stop, :])
            return stop - start

        self.run(convert_window, lines, workers, done=progress)
        return result

    def _convert_by_bands(self, result: npt.NDArray[Any], window_bytes: int, workers: int,
                          progress: Optional[Callable[[int], object]]) -> None:
        """The selection into `result`, windows of all its lines and a few of its bands;
        `progress` gets the lines that each window's share of the bands makes."""
        selected = self.selected
        bands, lines, width = self.shape
        step = max(1, window_bytes // (lines * width * self.result_dtype.itemsize))
        groups = [(first, min(bands, first + step)) for first in range(0, bands, step)]
        done = [0]  # bands converted so far

        def convert_group(first: int, stop: int) -> int:
            self.read_selection(dataclasses.replace(selected, bands=selected.bands[first:stop]),
                                out=result[first:stop])
            return stop - first

        def report(count: int) -> None:
            before = done[0] * lines // bands
            done[0] += count
            if progress is not None:
                progress(done[0] * lines // bands - before)

        run_all((partial(convert_group, first, stop) for first, stop in groups),
                max(1, min(workers, len(groups))), done=report)

    @property
    def nodata(self) -> Optional[str]:
        return None if self.ignore_value is None else "nan"

    def check_unchanged(self) -> None:
        """A local file still has its size (a remote read checks its object's as it fetches)."""
        if self.capture.storage.remote:
            return
        path = self.capture.raw_path
        size = self.capture.storage.size(path)
        if size != self.raw_size:
            raise changed_size(path, self.raw_size, size)

    def convert(self, start: int, stop: int,
                out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
        """Lines start to stop of the selection, shape (bands, stop - start, samples) of the
        selection, in its order; into `out` when given."""
        return self.read_selection(self.selected.window(start, stop), out)

    def read_selection(self, selection: Selection,
                       out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
        """Any selection of the converted cube, in its order, reading only its bands, lines
        and samples; into `out` when given."""
        lines, line_order = ascending(selection.lines)
        samples, sample_order = ascending(selection.samples)
        if line_order is None and sample_order is None:
            return self._read_ascending(selection.bands, lines, samples, out)
        read = self._read_ascending(selection.bands, lines, samples)
        if line_order is not None:
            read = read[:, line_order]
        if sample_order is not None:
            read = read[:, :, sample_order]
        return _placed(read, out)

    def _read_ascending(self, bands: Sequence[int], lines: Indices, samples: Indices,
                        out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
        """Bands `bands` of `lines` and `samples`, each ascending and once. Evenly spaced
        samples are read a window per evenly spaced run of the lines (the extension reads only
        the lines of a step, and each line's samples from the first to the last); any other
        samples pixel by pixel, which costs less than the many short windows they would make."""
        if isinstance(samples, range):
            if isinstance(lines, range):
                return self.read(bands, lines, samples, out)
            result = out if out is not None else np.empty((len(bands), len(lines), len(samples)),
                                                          dtype=self.result_dtype)
            first = 0
            for run in runs(lines):
                self.read(bands, run, samples, out=result[:, first:first + len(run)])
                first += len(run)
            return result
        if not lines:  # no pixels, which the extension refuses to read
            return out if out is not None else np.empty((len(bands), 0, len(samples)),
                                                        dtype=self.result_dtype)
        pixels = self.read_pixels(np.repeat(np.asarray(lines, np.intp), len(samples)),
                                  np.tile(np.asarray(samples, np.intp), len(lines)), bands)
        by_pixel = pixels.reshape(len(lines), len(samples), len(bands)).transpose(2, 0, 1)
        return _placed(by_pixel, out)

    def read(self, bands: Sequence[int], lines: range, samples: range,
             out: Optional[npt.NDArray[Any]] = None) -> npt.NDArray[Any]:
        """Bands `bands` (any order) of lines `lines` and samples `samples` (ranges with a
        positive step) of the converted cube, reading only those; into `out` when given."""
        if len(bands) == 0 or len(samples) == 0:
            return np.empty((len(bands), len(lines), len(samples)), dtype=self.result_dtype)
        self.check_unchanged()
        capture = self.capture
        stop = lines[-1] + 1 if lines else lines.start

        def remote() -> Ranges:  # only a remote read needs its ranges
            return window_ranges(capture, Selection(tuple(self._capture_bands(bands)), lines,
                                                    samples))

        with converting():
            return cubelift.convert_window(capture.raw_path, capture.width, capture.bands,
                                           lines.start, stop,
                                           **self._selection_keywords(bands, samples, lines),
                                           out=out, **self._mode_keywords(stop, remote))

    def read_pixels(self, lines: npt.NDArray[np.intp], samples: npt.NDArray[np.intp],
                    bands: Optional[Sequence[int]] = None, workers: int = 1) -> npt.NDArray[Any]:
        """The spectra of the pixels (lines[i], samples[i]), non-negative indices, shape
        (points, bands); the selected bands unless `bands` says which. Many pixels are read
        by up to `workers` threads, a share of them each."""
        self.check_unchanged()
        capture = self.capture
        bands = self.selected.bands if bands is None else bands

        def remote() -> Ranges:  # only a remote read needs its ranges
            return pixel_ranges(capture, self._capture_bands(bands), lines, samples)

        with converting():
            return cubelift.read_pixels(capture.raw_path, capture.width, capture.bands,
                                        lines, samples, workers=workers,
                                        **self._selection_keywords(bands, None),
                                        **self._mode_keywords(int(lines.max()) + 1, remote))

    def _capture_bands(self, bands: Sequence[int]) -> List[int]:
        """The capture bands that result bands `bands` are made of."""
        return sorted({*bands, *(band + 1 for band in bands if self.derivative)})

    def _selection_keywords(self, bands: Sequence[int], samples: Optional[range],
                            lines: Optional[range] = None) -> Dict[str, Any]:
        """The extension's keywords for a selection; none for what is whole."""
        keywords: Dict[str, Any] = {}
        if tuple(bands) != tuple(range(self.cube_shape[0])):
            keywords["bands"] = list(bands)
        if samples is not None and samples != range(self.capture.width):
            keywords["samples"] = (samples.start, samples[-1] + 1, samples.step)
        if lines is not None and lines.step != 1:
            keywords["line_step"] = lines.step
        return keywords

    def _mode_keywords(self, stop_line: int, remote: Callable[[], Ranges]) -> Dict[str, Any]:
        """The extension's keywords for the plan's mode, for a read of lines below
        `stop_line` that needs the byte ranges `remote()` of a remote file."""
        return {"normalize": self.normalize, "log_derive": self.derivative,
                "extrema": self.extrema, "calibration": self.calibration, "dtype": self.dtype,
                **_value_keywords(self.capture, self.scaling, self.ignore_value),
                **_held_data(self.capture, self.gzip, self.raw_size, stop_line, remote)}


def _placed(values: npt.NDArray[Any], out: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """`values` copied into `out`, or into a C-contiguous array of their own without one."""
    if out is None:
        return np.ascontiguousarray(values)
    out[...] = values
    return out


def _value_keywords(capture: Capture, scaling: Optional[ScalingKeyword],
                    ignore_value: Optional[Number]) -> Dict[str, Any]:
    """The extension's keywords for where the capture's samples lie and what they mean."""
    keywords: Dict[str, Any] = dict(capture.layout)
    if scaling is not None:
        keywords["scaling"] = scaling
    if ignore_value is not None:
        keywords["ignore_value"] = ignore_value
    return keywords


def _held_data(capture: Capture, gzip: Optional[GzipData], raw_size: int, stop_line: int,
               remote: Callable[[], Ranges]) -> Dict[str, Any]:
    """The capture's bytes that a read needs, when the extension cannot read them from the
    file itself: a compressed file's decompressed bytes as far as lines below `stop_line`
    need them, or the ranges `remote()` of a remote file, fetched."""
    if gzip is not None:
        # data_size tells the extension the whole file's size, so that a read of the first
        # lines (or of none, as the engine's check at open) needs only the bytes before them.
        whole = capture.interleave.lower() == "bsq" and stop_line > 0
        lines = capture.height if whole else stop_line
        return {"data": gzip.prefix(capture.header_offset + lines * capture.line_bytes),
                "data_size": capture.expected_size}
    # The extension counts a file's lines from its size: a longer file's size would add lines.
    if capture.storage.remote:
        ranges = remote()
        fetched = capture.storage.fetch(capture.raw_path, ranges, size=raw_size)
        return {"data": [(start, part) for (start, _), part in zip(ranges, fetched)],
                "data_size": capture.expected_size}
    if raw_size > capture.expected_size:
        return {"data": capture.described_bytes(), "data_size": capture.expected_size}
    return {}


def _extrema(capture: Capture, calibration: Optional[Calibration], workers: int, dtype: str,
             values: Dict[str, Any]) -> Tuple[float, float]:
    """(min, max) of the whole (calibrated) capture computed in `dtype`, read by `workers`
    threads side by side."""
    with converting():
        return cubelift.capture_extrema(capture.raw_path, capture.width, capture.bands,
                                        calibration=calibration, workers=workers, dtype=dtype,
                                        **values)


def _checked_extrema(extrema: object) -> Tuple[float, float]:
    if isinstance(extrema, (tuple, list)) and len(extrema) == 2:
        try:
            return float(extrema[0]), float(extrema[1])
        except (TypeError, ValueError):
            pass
    raise ValueError(f"extrema must be the pair (min, max) that normalisation uses, got {extrema!r}")


def plan_windows(capture: Capture, dark: ReferenceOption = None, white: ReferenceOption = None,
                 references: Optional[str] = None, normalize: bool = False,
                 derivative: bool = False, workers: int = 1,
                 extrema: Optional[Tuple[float, float]] = None, scale: bool = False,
                 nodata: Optional[str] = None, dtype: DTypeOption = "float32",
                 selection: Optional[Selection] = None) -> WindowPlan:
    """The plan of an opened capture in one mode: checks and reads the references and, when
    normalising, finds the capture's extrema (on `workers` threads) unless `extrema` gives
    them (as an earlier plan of the same capture and mode found them). `scale` scales the
    capture and the references, each by its own header; nodata="nan" reads the capture's
    no-data samples as NaN. `dtype` (see checked_dtype) is what the values are computed in
    and given as; "native" refuses every option that would change the stored samples, before
    anything is read. The plan reads `selection`, or the whole cube without one."""
    dtype = checked_dtype(dtype)
    check_nodata(nodata)
    if dtype == "native":
        check_native_options(dark=dark, white=white, references=references, normalize=normalize,
                             derivative=derivative, scale=scale, nodata=nodata)
    header = capture.header_path
    meaning = capture.value_meaning
    scaling = meaning.scaling(capture.bands, header) if scale else None
    ignore_value = meaning.no_data(header, capture.dtype) if nodata == "nan" else None
    raw_size = capture.raw_size()
    dark_file, white_file = resolve_references(capture, dark, white, references)
    calibration = None
    if dark_file is not None and white_file is not None:
        calibration = reference_means(capture, dark_file, white_file, bool(scale))
    gzip = (GzipData(capture.raw_path, capture.expected_size, capture.storage)
            if capture.compressed else None)
    if not normalize:
        extrema = None
    elif extrema is not None:
        extrema = _checked_extrema(extrema)
    else:
        values = {**_value_keywords(capture, scaling, ignore_value),
                  **_held_data(capture, gzip, raw_size, capture.height,
                               partial(whole_ranges, capture.expected_size))}
        extrema = _extrema(capture, calibration, workers, dtype, values)
    return WindowPlan(capture, raw_size, dark_file, white_file, bool(normalize), bool(derivative),
                      extrema, calibration, selection, scaling=scaling, ignore_value=ignore_value,
                      gzip=gzip, dtype=dtype)
