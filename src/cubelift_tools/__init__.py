"""Companions of the cubelift extension: ENVI file pairing, a header-driven loader, line
windows for xarray and Dask, Zarr export and the command line."""
from cubelift_tools.loader import load

__all__ = ["load"]
