"""The xarray engine ``"cubelift"``: an ENVI capture as a lazy Dataset.

    import xarray as xr
    ds = xr.open_dataset("capture.hdr", engine="cubelift", chunks={"line": 64},
                         dark="dark.raw", white="white.raw", normalize=False, derivative=False)

The path may be the header or the raw file (see :func:`cubelift_tools.envi.open_capture`);
the header may describe any interleave (bsq, bil, bip), the data types 1, 2, 3, 4, 5, 12, 13,
14 and 15, either byte order and any header offset, and the raw file's size must match it.

The Dataset holds one variable, ``cube``, float32 with dimensions (band, line, sample),
whose values are bit for bit those of ``cubelift_tools.load`` in the same mode (and so of
``cubelift.convert`` on a uint16 bil capture). Nothing is read at open (apart from the
references, whose means are taken once and shipped with every chunk, and one pass over the
capture when normalising): each selection, or each Dask
chunk, converts only the lines it covers through ``cubelift.convert_window``, which releases
the interpreter lock, so Dask's threads run in parallel.

Options, and how they differ from ``convert``:

- ``dark`` and ``white``: references of the capture's samples and bands, given together or
  not at all: a raw file without header (unsigned 16-bit, bil, this machine's byte order), or
  either file of a pair with a header, which says how to read it. ``references="auto"``
  takes those beside the capture instead (``DARKREF_NAME`` and ``WHITEREF_NAME``, or
  ``darkReference`` and ``whiteReference``). Unlike ``convert``, a missing reference is an
  error, never a silently skipped calibration.
- ``normalize`` (default False, as in ``convert``): the capture's minimum and maximum are
  found once, at open, and every chunk is normalised with them.
- ``derivative`` (default **False**, where ``convert``'s ``log_derive`` defaults to True):
  band b becomes band b + 1 / band b - 1, one band fewer. ``derivative=True`` is
  ``log_derive=True``.

Wavelengths: when the header lists one per band, ``wavelength`` is a coordinate on ``band`` in
nanometres (the header may give nanometres or micrometres, as ``wavelength units``; without
units, nanometres are assumed). Other units (``Unknown``, wavenumbers, a camera's own code)
keep the listed values, with the attribute ``units`` as the header writes them. With the
derivative, band b's ``wavelength`` is the lower band's (capture band b) and
``upper_wavelength`` is capture band b + 1's; the attribute ``band_meaning`` says so.

Chunk along ``line`` only (``chunks={"line": N}``): a chunk that holds some of the bands or
samples still converts its lines whole, so chunks="auto", which may split every dimension,
converts each line several times.

A capture whose raw file changes size after open is refused at the next read, since the
Dataset's shape no longer describes it.
"""
from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, Iterable, Optional, Tuple, Union

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from cubelift_tools import envi

DIMS = ("band", "line", "sample")
DERIVATIVE_MEANING = ("band b is capture band b + 1 / capture band b - 1; its wavelength is the "
                      "lower band's (capture band b), upper_wavelength the higher band's")


@dataclasses.dataclass(frozen=True)
class CaptureWindows:
    """A capture in one mode, converted window by window; small and picklable, so that Dask
    can ship it to worker processes."""

    capture: envi.Capture
    raw_size: int  # bytes of the raw file at open
    dark: Optional[envi.Reference] = None
    white: Optional[envi.Reference] = None
    normalize: bool = False
    derivative: bool = False
    extrema: Optional[Tuple[float, float]] = None
    # The references' means, taken once at open; arrays, so left out of comparisons.
    calibration: Optional[envi.Calibration] = dataclasses.field(default=None, compare=False,
                                                                repr=False)

    @property
    def shape(self) -> Tuple[int, int, int]:
        capture = self.capture
        return capture.output_bands(self.derivative), capture.height, capture.width

    def check_unchanged(self) -> None:
        path = self.capture.raw_path
        size = os.stat(path).st_size
        if size != self.raw_size:
            raise envi.CaptureError(f"{path} changed size since it was opened ({self.raw_size} "
                                    f"bytes then, {size} now): reopen the capture")

    def window(self, start: int, stop: int, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Lines start to stop of the result, shape (bands, stop - start, width); into `out`
        when given."""
        self.check_unchanged()
        return self.capture.window(start, stop, normalize=self.normalize,
                                   derivative=self.derivative, extrema=self.extrema,
                                   calibration=self.calibration, out=out)


def _line_span(key: Union[int, slice], height: int) -> Tuple[int, int, Union[int, slice, np.ndarray]]:
    """The window (start, stop) that holds the lines a basic key selects, and the key that picks
    them out of that window."""
    if isinstance(key, (int, np.integer)):
        line = range(height)[key]  # IndexError for lines outside the capture
        return line, line + 1, 0
    lines = range(height)[key]
    if len(lines) == 0:
        return 0, 0, slice(None)
    low, high = min(lines), max(lines) + 1
    if lines.step == 1:
        return low, high, slice(None)
    return low, high, np.asarray(lines) - low


class CubeliftArray(BackendArray):
    """The converted cube of a capture, read lazily window by window."""

    def __init__(self, windows: CaptureWindows) -> None:
        self.windows = windows
        self.shape = windows.shape
        self.dtype = np.dtype(np.float32)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> Any:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC,
                                                  self._read)

    def _read(self, key: Tuple[Any, ...]) -> np.ndarray:
        band_key, line_key, sample_key = key
        start, stop, in_window = _line_span(line_key, self.shape[1])
        window = self.windows.window(start, stop)
        picked = np.asarray(window[band_key, in_window, sample_key])
        # A smaller view would keep the whole window alive.
        return picked.copy() if picked.base is window and picked.size < window.size else picked


ReferenceOption = Union[envi.PathLike, envi.Reference, None]


def capture_windows(capture: envi.Capture, dark: ReferenceOption = None,
                    white: ReferenceOption = None, normalize: bool = False,
                    derivative: bool = False, references: Optional[str] = None,
                    workers: int = 1) -> CaptureWindows:
    """The windows of an opened capture in one mode; checks the references and, when normalising,
    finds the capture's extrema (on `workers` threads)."""
    raw_size = os.stat(capture.raw_path).st_size
    dark_file, white_file = envi.resolve_references(capture, dark, white, references)
    calibration = capture.reference_means(dark_file, white_file)
    extrema = capture.extrema(calibration=calibration, workers=workers) if normalize else None
    windows = CaptureWindows(capture, raw_size, dark_file, white_file, bool(normalize),
                             bool(derivative), extrema, calibration)
    if not normalize:
        windows.window(0, 0)  # fails now, not at the first chunk, on files convert_window refuses
    return windows


def _wavelength_coords(capture: envi.Capture, derivative: bool) -> Dict[str, Any]:
    if capture.wavelengths is None:
        return {}
    listed = np.asarray(capture.wavelengths, dtype=np.float64)
    units = capture.wavelength_axis_units
    if capture.output_bands(derivative) == capture.bands:
        return {"wavelength": ("band", listed, {"units": units, "long_name": "wavelength"})}
    return {
        "wavelength": ("band", listed[:-1], {"units": units,
                                             "long_name": "wavelength of the lower band"}),
        "upper_wavelength": ("band", listed[1:], {"units": units,
                                                  "long_name": "wavelength of the upper band"}),
    }


def _attributes(capture: envi.Capture, windows: CaptureWindows) -> Dict[str, Any]:
    attrs: Dict[str, Any] = {
        "header_path": capture.header_path,
        "raw_path": capture.raw_path,
        "samples": capture.width,
        "lines": capture.height,
        "bands": capture.bands,  # of the capture; the cube has one fewer with the derivative
        "data_type": capture.data_type,
        "interleave": capture.interleave,
        "byte_order": capture.byte_order,
        "header_offset": capture.header_offset,
        "calibrated": int(windows.dark is not None),
        "normalize": int(windows.normalize),
        "derivative": int(windows.derivative),
    }
    if windows.dark is not None and windows.white is not None:
        attrs.update(dark_reference=windows.dark.raw_path, white_reference=windows.white.raw_path)
    if windows.extrema is not None:
        attrs.update(normalize_min=windows.extrema[0], normalize_max=windows.extrema[1])
    if capture.wavelength_units is not None:
        attrs["header_wavelength_units"] = capture.wavelength_units
    if windows.shape[0] < capture.bands:
        attrs["band_meaning"] = DERIVATIVE_MEANING
    return attrs


def open_cube(path: envi.PathLike, *, dark: ReferenceOption = None,
              white: ReferenceOption = None, references: Optional[str] = None,
              normalize: bool = False, derivative: bool = False,
              drop_variables: Union[str, Iterable[str], None] = None) -> xr.Dataset:
    """The lazy Dataset of a capture (what ``xr.open_dataset(path, engine="cubelift")`` returns
    before xarray chunks it)."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"The cubelift engine opens captures by path, not {type(path).__name__}")
    capture = envi.open_capture(path)
    windows = capture_windows(capture, dark, white, normalize, derivative, references)
    return dataset_of(capture, windows, drop_variables)


def dataset_of(capture: envi.Capture, windows: CaptureWindows,
               drop_variables: Union[str, Iterable[str], None] = None) -> xr.Dataset:
    """The lazy Dataset of an opened capture's windows."""
    dropped = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
    data_vars = {}
    if "cube" not in dropped:
        data = indexing.LazilyIndexedArray(CubeliftArray(windows))
        data_vars["cube"] = xr.Variable(DIMS, data)
    coords = {name: value for name, value in _wavelength_coords(capture, windows.derivative).items()
              if name not in dropped}
    return xr.Dataset(data_vars, coords=coords, attrs=_attributes(capture, windows))


class CubeliftBackendEntrypoint(BackendEntrypoint):
    """``xr.open_dataset(path, engine="cubelift", ...)`` for ENVI captures."""

    description = "ENVI raw captures converted by cubelift, read lazily by lines"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "dark", "white", "references",
                               "normalize", "derivative")

    def open_dataset(
            self, filename_or_obj: Any, *, drop_variables: Union[str, Iterable[str], None] = None,
            dark: ReferenceOption = None, white: ReferenceOption = None,
            references: Optional[str] = None, normalize: bool = False,
            derivative: bool = False) -> xr.Dataset:
        return open_cube(filename_or_obj, dark=dark, white=white, references=references,
                         normalize=normalize, derivative=derivative,
                         drop_variables=drop_variables)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        path = os.fspath(filename_or_obj)
        if path.lower().endswith(".hdr"):
            return True
        if os.path.splitext(path)[1].lower() not in envi.RAW_EXTENSIONS:
            return False
        try:
            envi.find_pair(path)
        except (OSError, ValueError):
            return False
        return True
