"""Companions of the cubelift extension: ENVI file pairing, a header-driven loader, line
windows for xarray and Dask, Zarr export and the command line."""
from importlib.metadata import version

from cubelift_tools.loader import load

__version__ = version("cubelift")  # one version, pyproject.toml's, read from the installed package

__all__ = ["load"]
