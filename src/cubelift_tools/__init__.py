"""Companions of the cubelift extension: ENVI file pairing, a header-driven loader, line
windows for xarray and Dask, Zarr export and the command line.

Every public name is importable from here. The writers take the path first (as np.save does);
`scale=True` always means "apply the header's scaling", and int16 output's factor is
`output_scale`."""
from importlib import import_module
from importlib.metadata import version
from typing import TYPE_CHECKING, Any, List

from cubelift_tools.envi import (
    Calibration,
    Capture,
    CaptureError,
    CaptureNotFound,
    CaptureWarning,
    ConversionError,
    Reference,
    Selection,
    SelectionError,
    WindowPlan,
    capture_name,
    find_header,
    find_pair,
    find_references,
    open_capture,
    open_reference,
    plan_windows,
    references_beside,
    resolve_references,
    write_header,
)
from cubelift_tools.envi_writer import EnviPaths, save_envi, write_envi
from cubelift_tools.library import read_library
from cubelift_tools.loader import capture_extrema, good_bands, load, read_pixels

if TYPE_CHECKING:
    from cubelift_tools.synthetic import SyntheticCapture, write_synthetic_capture

__version__ = version("cubelift")  # one version, pyproject.toml's, read from the installed package

# Imported when first asked for: the xarray extra's names, so that the package imports without
# xarray, Dask or Zarr installed; the synthetic capture's, so that `python3 -m
# cubelift_tools.synthetic` runs a module not imported before.
_LAZY = {"open_cube": "cubelift_tools.xarray_backend", "write_zarr": "cubelift_tools.zarr_export",
         "SyntheticCapture": "cubelift_tools.synthetic",
         "write_synthetic_capture": "cubelift_tools.synthetic"}

__all__ = [
    "Calibration", "Capture", "CaptureError", "CaptureNotFound", "CaptureWarning",
    "ConversionError", "EnviPaths", "Reference", "Selection", "SelectionError",
    "SyntheticCapture", "WindowPlan", "capture_extrema", "capture_name", "find_header",
    "find_pair", "find_references", "good_bands", "load", "open_capture", "open_cube",
    "open_reference", "plan_windows", "read_library", "read_pixels", "references_beside",
    "resolve_references", "save_envi", "write_envi", "write_header", "write_synthetic_capture",
    "write_zarr",
]


def __getattr__(name: str) -> Any:
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(_LAZY[name]), name)
    globals()[name] = value  # asked for once
    return value


def __dir__() -> List[str]:
    return sorted({*globals(), *_LAZY})
