"""Companions of the cubelift extension: ENVI file pairing, line windows for xarray
and Dask, Zarr export and the command line."""
