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

import os
from typing import Any, Dict, Iterable, Optional, Tuple, Union

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from cubelift_tools.capture import Capture, open_capture
from cubelift_tools.headers import is_envi_header
from cubelift_tools.pairing import RAW_EXTENSIONS, PathLike, find_pair, is_header_name
from cubelift_tools.plan import WindowPlan, plan_windows
from cubelift_tools.references import ReferenceOption

DIMS = ("band", "line", "sample")
DERIVATIVE_MEANING = ("band b is capture band b + 1 / capture band b - 1; its wavelength is the "
                      "lower band's (capture band b), upper_wavelength the higher band's")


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

    def __init__(self, plan: WindowPlan) -> None:
        self.plan = plan
        self.shape = plan.shape
        self.dtype = np.dtype(np.float32)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> Any:
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.BASIC,
                                                  self._read)

    def _read(self, key: Tuple[Any, ...]) -> np.ndarray:
        band_key, line_key, sample_key = key
        start, stop, in_window = _line_span(line_key, self.shape[1])
        window = self.plan.convert(start, stop)
        picked = np.asarray(window[band_key, in_window, sample_key])
        # A smaller view would keep the whole window alive.
        return picked.copy() if picked.base is window and picked.size < window.size else picked


def _wavelength_coords(capture: Capture, derivative: bool) -> Dict[str, Any]:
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


def _attributes(plan: WindowPlan) -> Dict[str, Any]:
    capture = plan.capture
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
        "calibrated": int(plan.dark is not None),
        "normalize": int(plan.normalize),
        "derivative": int(plan.derivative),
    }
    if plan.dark is not None and plan.white is not None:
        attrs.update(dark_reference=plan.dark.raw_path, white_reference=plan.white.raw_path)
    if plan.extrema is not None:
        attrs.update(normalize_min=plan.extrema[0], normalize_max=plan.extrema[1])
    if capture.wavelength_units is not None:
        attrs["header_wavelength_units"] = capture.wavelength_units
    if plan.shape[0] < capture.bands:
        attrs["band_meaning"] = DERIVATIVE_MEANING
    return attrs


def open_cube(path: PathLike, *, dark: ReferenceOption = None,
              white: ReferenceOption = None, references: Optional[str] = None,
              normalize: bool = False, derivative: bool = False,
              drop_variables: Union[str, Iterable[str], None] = None) -> xr.Dataset:
    """The lazy Dataset of a capture (what ``xr.open_dataset(path, engine="cubelift")`` returns
    before xarray chunks it)."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"The cubelift engine opens captures by path, not {type(path).__name__}")
    plan = plan_windows(open_capture(path), dark, white, references, normalize, derivative)
    return dataset_of(plan, drop_variables)


def dataset_of(plan: WindowPlan,
               drop_variables: Union[str, Iterable[str], None] = None) -> xr.Dataset:
    """The lazy Dataset of a window plan."""
    if not plan.normalize:  # normalising has read the capture already
        plan.convert(0, 0)  # fails now, not at the first chunk, on files the extension refuses
    dropped = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
    data_vars = {}
    if "cube" not in dropped:
        data = indexing.LazilyIndexedArray(CubeliftArray(plan))
        data_vars["cube"] = xr.Variable(DIMS, data)
    coords = {name: value for name, value in _wavelength_coords(plan.capture, plan.derivative).items()
              if name not in dropped}
    return xr.Dataset(data_vars, coords=coords, attrs=_attributes(plan))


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
        """Yes for an ENVI header, or a raw file beside one; other formats' .hdr files are left
        to other engines."""
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        path = os.fspath(filename_or_obj)
        if not is_header_name(path):
            if os.path.splitext(path)[1].lower() not in RAW_EXTENSIONS:
                return False
            try:
                path = find_pair(path)[0]
            except (OSError, ValueError):
                return False
        return is_envi_header(path)
