"""Compressors of the cube's chunks in Zarr exports, by the names that write_zarr and the
command line take; importable without the xarray extra, so that the command line can offer
them.

Their write times and stored sizes are measured in bench/RESULTS.md. The default, no
compression, writes at about the speed of a conversion into memory; Blosc with LZ4 and byte
shuffle stores 0.4 × the bytes without the derivative (floats of integer samples compress well)
and 0.8 × with it, but takes about three times as long, and Zstandard stores a little less again
in twice LZ4's time. Named rather than left to Zarr, whose own default may change between
versions.
"""
from __future__ import annotations

from typing import Any, Dict

COMPRESSORS = ("none", "zarr-default", "blosc-lz4", "blosc-zstd")
DEFAULT_COMPRESSOR = "none"


def _codec(name: str) -> Any:
    import numcodecs  # type: ignore[import-untyped]  # ships no type information

    if name == "none":
        return None
    cname = {"blosc-lz4": "lz4", "blosc-zstd": "zstd"}[name]
    level = 5 if cname == "lz4" else 1  # LZ4's level changes its speed little, Zstandard's much
    return numcodecs.Blosc(cname=cname, clevel=level, shuffle=numcodecs.Blosc.SHUFFLE)


def zarr_encoding(name: str) -> Dict[str, Any]:
    """The cube's encoding for the compressor `name`, in the form the installed Zarr takes."""
    if name not in COMPRESSORS:
        raise ValueError(f"compressor must be one of {', '.join(COMPRESSORS)}, not {name!r}")
    if name == "zarr-default":
        return {}
    import zarr

    codec = _codec(name)
    if int(zarr.__version__.split(".")[0]) >= 3:  # Zarr 3 takes a list, for format 2 too
        return {"compressors": None if codec is None else (codec,)}
    return {"compressor": codec}
