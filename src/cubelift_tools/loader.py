"""Captures into memory, read as their headers describe them: whole, or only the bands, lines,
samples or pixels asked for.

    import cubelift_tools
    cube = cubelift_tools.load("scene.hdr", references="auto", derivative=True)
    rgb = cubelift_tools.load("scene.hdr", wavelengths=[640, 550, 460], lines=slice(0, 500))
    spectra = cubelift_tools.read_pixels("scene.hdr", [(10, 5), (20, 7)])  # (line, sample)

The result is float32 (band, line, sample), or float64 or the stored type as dtype= asks,
allocated once and filled in place window by window, by several threads at once, so memory
stays near the result's own size whatever the file's layout; the references are read once.
A selection reads only the bytes it needs.
"""
from __future__ import annotations

import warnings
from typing import Any, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.capture import Capture, open_capture
from cubelift_tools.pairing import PathLike
from cubelift_tools.parallel import check_workers, default_workers
from cubelift_tools.plan import DTypeOption, checked_dtype, plan_windows
from cubelift_tools.references import ReferenceOption
from cubelift_tools.selection import AxisOption, Selection, SelectionError, checked_indices, select

WINDOW_BYTES = 16 * 1024 * 1024  # bytes of the result converted at a time


def band_wavelengths(capture: Capture, derivative: bool) -> Optional[Tuple[float, ...]]:
    """The nanometres of the converted cube's bands: with the derivative, each band's lower
    capture band's."""
    known = capture.nanometres
    return None if known is None else known[:capture.output_bands(derivative)]


def selection_of(capture: Capture, derivative: bool, bands: AxisOption = None,
                 wavelengths: Optional[Sequence[float]] = None, lines: AxisOption = None,
                 samples: AxisOption = None,
                 wavelength_tolerance: Optional[float] = None) -> Selection:
    """The selection asked for, checked against the capture's converted cube."""
    shape = (capture.output_bands(derivative), capture.height, capture.width)
    fwhm = capture.band_meaning.fwhm if capture.nanometres is not None else None
    return select(shape, bands=bands, wavelengths=wavelengths, lines=lines, samples=samples,
                  listed=band_wavelengths(capture, derivative), fwhm=fwhm,
                  tolerance=wavelength_tolerance, header=capture.header_path)


def load(path: PathLike, *, bands: AxisOption = None, wavelengths: Optional[Sequence[float]] = None,
         lines: AxisOption = None, samples: AxisOption = None,
         wavelength_tolerance: Optional[float] = None,
         dark: ReferenceOption = None, white: ReferenceOption = None,
         references: Optional[str] = None, normalize: bool = False, derivative: bool = False,
         extrema: Optional[Tuple[float, float]] = None, scale: bool = False,
         nodata: Optional[str] = None, workers: Optional[int] = None,
         storage_options: Optional[Mapping[str, Any]] = None,
         dtype: DTypeOption = "float32") -> npt.NDArray[Any]:
    """The capture whose header or raw file is `path`, as a C-contiguous float32 array of
    shape (bands, lines, samples) (or of the type `dtype` asks for, below).

    Without options, every sample as NumPy's astype(np.float32) gives it. `dark` and `white`
    (given together; raw files, or either file of a pair with a header) calibrate it as
    (sample - dark) / (white - dark), with the references' means over their lines;
    references="auto" takes the ones beside the capture (DARKREF_NAME and WHITEREF_NAME, or
    darkReference and whiteReference). `normalize` subtracts the minimum, then divides by the
    maximum; `derivative` gives band b + 1 / band b - 1, one band fewer. The values are those
    of cubelift.convert on the same samples, bit for bit: derivative=True is convert's
    log_derive=True, which convert turns on by default for its legacy callers and load leaves
    off unless asked for.

    Selections read only what they need and give load(path, <same options>)[bands][:, lines][:,
    :, samples] bit for bit: `bands`, `lines` and `samples` each a slice (with any step but 0)
    or a sequence of indices of the result (any order, negative indices as NumPy counts them);
    or `wavelengths` in nanometres instead of `bands`, each taking the band nearest to it.
    A wavelength farther from its nearest band than `wavelength_tolerance` nanometres is
    refused; the default tolerance is that band's full width at half maximum where the header
    lists `fwhm`, else half the largest gap between neighbouring listed wavelengths.
    Calibration uses the references' means over their whole lines and samples, normalisation
    the extrema of the whole capture: found once, or given again as `extrema` (from
    capture_extrema).

    `scale` applies the header's scaling to the stored values before anything else, in
    float32 (or float64, as `dtype` asks): value × gain + offset per band (`data gain values`, `data offset values`) or
    value / `reflectance scale factor`; references are scaled by their own headers.
    nodata="nan" turns the samples equal to the header's `data ignore value` (compared in the
    stored type) into NaN, whatever the mode; normalisation then takes the extrema of the
    other values. Either returns the stored values where the header has no such key (nothing to
    scale, nothing to mark), and raises ValueError when the key it needs cannot be used.
    A gzip-compressed data file (`file compression = 1`) is decompressed once, in memory.

    `path` may be a URL (s3://, gs://, http(s)://, any fsspec protocol) reached with
    `storage_options`; the header and data objects are paired by the same names as files, and
    each window reads only its byte ranges, a bounded number of requests at a time.

    `workers` threads convert windows of lines side by side, straight into the result (default:
    the machine's cores, at most 8); 1 converts in one thread. A failure in any window fails the
    load with that error, once every thread has stopped.

    `dtype` says what the values are computed in and given as: "float32" (the default), or
    "float64", which reads and computes every step in double precision (a float64 file keeps
    the values float32 would round); NumPy's float32 and float64 (np.float64, "f8") name them
    too. "native" gives the stored samples unchanged, in the file's type but this machine's
    byte order (an int16 file gives int16, big-endian or not); it refuses
    dark, white, references, normalize, derivative, scale and nodata="nan" with a ValueError
    before anything is read, since each would change the samples.

    Failures raise CaptureError (a ValueError) with a one-line message; a selection that does
    not fit the cube raises SelectionError (a ValueError) before anything is read.
    """
    workers = check_workers(workers)
    capture = open_capture(path, storage_options=storage_options)
    selection = selection_of(capture, derivative, bands, wavelengths, lines, samples,
                             wavelength_tolerance)
    plan = plan_windows(capture, dark, white, references, normalize, derivative, workers, extrema,
                        scale, nodata, dtype, selection)
    return plan.convert_all(WINDOW_BYTES, workers)


def good_bands(path: PathLike,
               storage_options: Optional[Mapping[str, Any]] = None) -> List[int]:
    """The bands the header's bad band list (`bbl`) marks good (1), for load(..., bands=...);
    every band when it has none."""
    capture = open_capture(path, check_size=False, storage_options=storage_options)
    return capture.band_meaning.good_bands(capture.bands)


def capture_extrema(path: PathLike, *, dark: ReferenceOption = None, white: ReferenceOption = None,
                    references: Optional[str] = None, scale: bool = False,
                    nodata: Optional[str] = None, workers: Optional[int] = None,
                    storage_options: Optional[Mapping[str, Any]] = None,
                    dtype: DTypeOption = "float32") -> Tuple[float, float]:
    """(min, max) of the whole (calibrated) capture, as normalisation uses them: pass them as
    `extrema` to later loads of parts of the same capture in the same calibration, scaling,
    no-data marking and `dtype`, "float32" or "float64", the precision they are found in."""
    workers = check_workers(workers)
    dtype = checked_dtype(dtype, ("float32", "float64"), "capture_extrema's dtype")
    plan = plan_windows(open_capture(path, storage_options=storage_options), dark, white,
                        references, normalize=True, workers=workers, scale=scale, nodata=nodata,
                        dtype=dtype)
    assert plan.extrema is not None  # a normalising plan has them
    return plan.extrema


def read_pixels(path: PathLike, points: Any = None, samples: Optional[Sequence[int]] = None, *,
                bands: AxisOption = None, wavelengths: Optional[Sequence[float]] = None,
                wavelength_tolerance: Optional[float] = None,
                dark: ReferenceOption = None, white: ReferenceOption = None,
                references: Optional[str] = None, normalize: bool = False,
                derivative: bool = False,
                extrema: Optional[Tuple[float, float]] = None, scale: bool = False,
                nodata: Optional[str] = None,
                storage_options: Optional[Mapping[str, Any]] = None,
                dtype: DTypeOption = "float32",
                lines: Optional[Sequence[int]] = None) -> npt.NDArray[Any]:
    """The spectra of the pixels `points`, (line, sample) pairs as an array-like of shape
    (N, 2) such as np.argwhere(mask) gives, as float32 of shape (N, bands): load(path, <same
    options>)[:, points[:, 0], points[:, 1]].T, bit for bit, reading only those pixels' bytes.
    Indices may be negative, as NumPy counts them; `bands`, `wavelengths` and
    `wavelength_tolerance` choose the bands as in load.

    The old spelling read_pixels(path, lines, samples), positional or by keyword, still works
    with a DeprecationWarning: its lists pair up into points, where load's `lines` and
    `samples` select every sample of every line.

    `dtype` as in load: "float32", "float64" or "native".
    """
    pairs = _pairs_asked(points, lines, samples)
    capture = open_capture(path, storage_options=storage_options)
    pixels = _points(pairs, capture)
    selection = selection_of(capture, derivative, bands, wavelengths,
                             wavelength_tolerance=wavelength_tolerance)
    plan = plan_windows(capture, dark, white, references, normalize, derivative, extrema=extrema,
                        scale=scale, nodata=nodata, dtype=dtype, selection=selection)
    return plan.read_pixels(*pixels, workers=default_workers())


def _pairs_asked(points: Any, lines: Optional[Sequence[int]],
                 samples: Optional[Sequence[int]]) -> Any:
    """The (line, sample) pairs read_pixels is asked for: `points`, or the deprecated `lines`
    and `samples` paired up (given by position, the lines arrive as `points`)."""
    if lines is None and samples is None:
        if points is None:
            raise TypeError("read_pixels needs points, (line, sample) pairs")
        return points
    if lines is None:
        lines, points = points, None
    if points is not None:
        raise TypeError("read_pixels takes points, or (deprecated) lines and samples, not both")
    if lines is None or samples is None:
        raise TypeError("read_pixels's deprecated lines and samples go together: give points")
    warnings.warn("read_pixels(path, lines, samples) is now read_pixels(path, points), points "
                  "being (line, sample) pairs such as np.argwhere(mask) or "
                  "np.column_stack([lines, samples]); the old form will be refused from version "
                  "0.7", DeprecationWarning, stacklevel=3)
    line_array, sample_array = np.asarray(lines).reshape(-1), np.asarray(samples).reshape(-1)
    if len(line_array) != len(sample_array):
        raise SelectionError(f"lines and samples must be of one length, got {len(line_array)} lines "
                             f"and {len(sample_array)} samples")
    return np.stack([line_array, sample_array], axis=1)


def _points(points: Any,
            capture: Capture) -> Tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """The pixels' lines and samples, checked, as non-negative indices."""
    shape_error = "points must be (line, sample) pairs, an array of shape (N, 2)"
    try:
        with warnings.catch_warnings():
            # NumPy before 1.24 warns of rows of several lengths where later ones refuse them
            warnings.simplefilter("error", getattr(np, "VisibleDeprecationWarning", Warning))
            pairs = np.asarray(points)
    except (ValueError, Warning):  # rows of several lengths
        raise SelectionError(f"{shape_error}, not rows of several lengths") from None
    if pairs.ndim != 2 or pairs.shape[1] != 2:
        raise SelectionError(f"{shape_error}, not one of shape {pairs.shape}")
    if not len(pairs):
        raise SelectionError("no pixels asked for: points is empty")
    return (checked_indices(pairs[:, 0], capture.height, "lines"),
            checked_indices(pairs[:, 1], capture.width, "samples"))
