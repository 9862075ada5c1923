"""Companions of the cubelift extension: ENVI file pairing, a header-driven loader, line
windows for xarray and Dask, Zarr export and the command line."""
from importlib.metadata import version

from cubelift_tools.envi_writer import save_envi, write_envi
from cubelift_tools.library import read_library
from cubelift_tools.loader import capture_extrema, good_bands, load, read_pixels

__version__ = version("cubelift")  # one version, pyproject.toml's, read from the installed package

__all__ = ["capture_extrema", "good_bands", "load", "read_library", "read_pixels", "save_envi",
           "write_envi"]
