"""A capture: its header validated into geometry, sample layout and metadata.

What cubelift reads comes from the extension's own table, ``cubelift.formats``: the
interleaves, the ENVI data types and the largest samples and bands.
"""
from __future__ import annotations

import functools
import math
import mmap
import os
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Dict, Mapping, Optional, Tuple, TypedDict

import numpy as np

import cubelift
from cubelift_tools.band_meaning import BandMeaning, read_band_meaning
from cubelift_tools.errors import CaptureError, warn
from cubelift_tools.georeference import MAP_KEYS, Georeference, read_georeference
from cubelift_tools.gzip_data import GZIP_HEADER_START, is_gzip_start
from cubelift_tools.headers import HeaderValue, HeaderValues, integer, items, read_values, setting, text
from cubelift_tools.pairing import PathLike, find_pair
from cubelift_tools.storage import LOCAL, Storage, storage_of
from cubelift_tools.value_meaning import ValueMeaning, read_value_meaning

INTERLEAVES: Tuple[str, ...] = tuple(cubelift.formats["interleaves"])
# NumPy's name for the samples of each ENVI data type read, such as 12: "uint16".
DATA_TYPES = dict(cubelift.formats["data_types"])
MAX_SAMPLES = int(cubelift.formats["max_samples"])
MAX_BANDS = int(cubelift.formats["max_bands"])
# File types whose data file is a raw raster; any other names another format.
RASTER_FILE_TYPES = ("envi", "envi standard", "envi classification", "envi spectral library")
# Wavelength units read as lengths, with their factor to nanometres.
WAVELENGTH_UNITS = {
    "nm": 1.0, "nanometer": 1.0, "nanometers": 1.0, "nanometre": 1.0, "nanometres": 1.0,
    "um": 1000.0, "\u00b5m": 1000.0, "\u03bcm": 1000.0, "micrometer": 1000.0,
    "micrometers": 1000.0, "micrometre": 1000.0, "micrometres": 1000.0, "micron": 1000.0,
    "microns": 1000.0,
}


class Layout(TypedDict):
    """How samples lie in a raw file, as the extension's keywords say it."""

    header_offset: int
    byte_order: int
    interleave: str
    data_type: int


@functools.lru_cache(maxsize=None)
def sample_dtype(data_type: int, byte_order: int) -> np.dtype[Any]:
    """NumPy's type of samples of the ENVI data type `data_type` in the byte order
    `byte_order` (1: big-endian); made once, as every size of a read asks for it."""
    return np.dtype(DATA_TYPES[data_type]).newbyteorder(">" if byte_order else "<")


def data_type_name(data_type: int) -> str:
    """'unsigned 16-bit' for 12, and so on."""
    dtype = np.dtype(DATA_TYPES[data_type])
    bits = 8 * dtype.itemsize
    return {"u": f"unsigned {bits}-bit", "i": f"signed {bits}-bit"}.get(dtype.kind,
                                                                          f"{bits}-bit float")


def output_bands(bands: int, derivative: bool) -> int:
    """Bands of a converted cube: one fewer with the band-ratio derivative."""
    return bands - 1 if derivative and bands > 1 else bands


def _nanometres_per(units: Optional[str]) -> Optional[float]:
    """The factor from `units` to nanometres; nanometres when no units are given."""
    if units is None or not units.strip():
        return 1.0
    return WAVELENGTH_UNITS.get(" ".join(units.split()).lower())


def axis_units(units: Optional[str]) -> str:
    """The units wavelengths are given in: nm, or the header's own units when they are not a
    length."""
    return units if units is not None and _nanometres_per(units) is None else "nm"


@dataclass(frozen=True)
class Capture:
    """An ENVI capture: its two files and what its header says."""

    header_path: str
    raw_path: str
    width: int
    height: int
    bands: int
    data_type: int
    interleave: str  # as the header writes it
    byte_order: int
    header_offset: int
    wavelengths: Optional[Tuple[float, ...]]  # nanometres when the units are a length, else as listed
    wavelength_units: Optional[str]  # as the header writes them
    band_meaning: BandMeaning = BandMeaning()
    # The header's map keys, read into a map only when one is asked for: a plain load needs
    # none, nor warnings about a coordinate system it does not return.
    map_keys: Mapping[str, HeaderValue] = field(default_factory=dict, compare=False, repr=False)
    value_meaning: ValueMeaning = ValueMeaning()
    compressed: bool = False  # the data file is a gzip stream (file compression = 1)
    storage: Storage = LOCAL  # where both files are
    # The raw file's size as open_capture checked it (None: not checked).
    opened_size: Optional[int] = field(default=None, compare=False, repr=False)

    @property
    def dtype(self) -> np.dtype[Any]:
        """The samples as NumPy reads them from the raw file."""
        return sample_dtype(self.data_type, self.byte_order)

    @property
    def line_bytes(self) -> int:
        return self.width * self.bands * self.dtype.itemsize

    @property
    def expected_size(self) -> int:
        return self.header_offset + self.height * self.line_bytes

    @property
    def layout(self) -> Layout:
        return Layout(header_offset=self.header_offset, byte_order=self.byte_order,
                      interleave=self.interleave, data_type=self.data_type)

    @property
    def nanometres(self) -> Optional[Tuple[float, ...]]:
        """The wavelengths when they are in nanometres, else None."""
        return self.wavelengths if _nanometres_per(self.wavelength_units) is not None else None

    @property
    def wavelength_axis_units(self) -> str:
        """The units of `wavelengths`: nm, or the header's own units when they are not a length."""
        return axis_units(self.wavelength_units)

    def output_bands(self, derivative: bool) -> int:
        return output_bands(self.bands, derivative)

    @cached_property
    def georeference(self) -> Optional[Georeference]:
        return read_georeference(self.map_keys, self.header_path)

    def size_problem(self, size: int) -> Optional[str]:
        """Why a raw file of `size` bytes cannot be read as the header describes it (it is
        shorter, or looks gzip-compressed), or None (a compressed file's size is checked as
        it is decompressed; a longer file is read as far as the header describes)."""
        if self.compressed or size == self.expected_size:
            return None
        if _starts_as_gzip(self.storage, self.raw_path):
            return (f"{self.raw_path} looks gzip-compressed (it starts as a gzip stream does "
                    f"and holds {size} bytes, not the {self.expected_size} of its header "
                    f"{self.header_path}): if it is, add 'file compression = 1' to the header")
        if size > self.expected_size:
            return None
        described = (f"its header {self.header_path} describes {self.expected_size} "
                     f"({self.header_offset} + {self.height} lines of {self.line_bytes} bytes)")
        if size < self.header_offset:
            return (f"{self.raw_path} holds {size} bytes, but {described}: the file is shorter "
                    f"than its header offset of {self.header_offset} bytes")
        lines, left = divmod(size - self.header_offset, self.line_bytes)
        return (f"{self.raw_path} holds {size} bytes, but {described}: the file holds "
                f"{lines} whole lines and {left} bytes left over")

    def described_bytes(self) -> mmap.mmap:
        """The local raw file's bytes as far as the header describes them, mapped into memory."""
        with open(self.raw_path, "rb") as file:
            return mmap.mmap(file.fileno(), self.expected_size, access=mmap.ACCESS_READ)

    def raw_size(self) -> int:
        """The raw file's size: as it was when open_capture checked it, else as it is now.
        Plans of the capture take it as the size to find unchanged."""
        if self.opened_size is not None:
            return self.opened_size
        return self.storage.size(self.raw_path)

    def extra_bytes(self, size: int) -> int:
        """The bytes of a raw file of `size` bytes beyond what the header describes, which
        reads leave out (real files from GDAL's tests carry one)."""
        return 0 if self.compressed else max(0, size - self.expected_size)

    def check_size(self, longer: bool = True) -> None:
        """Refuses a raw file that cannot be read as the header describes it, and one longer
        than it describes unless `longer`; warns of the bytes of a longer one that are not
        read."""
        size = self.raw_size()
        problem = self.size_problem(size)
        if problem:
            raise CaptureError(problem)
        extra = self.extra_bytes(size)
        if not extra:
            return
        longer_by = (f"{self.raw_path} holds {size} bytes, {count_of_bytes(extra)} more than its "
                     f"header {self.header_path} describes ({self.header_offset} + {self.height} "
                     f"lines of {self.line_bytes} bytes)")
        if not longer:
            raise CaptureError(f"{longer_by}: a reference's means take every line of its data "
                               "file, which must hold just what its header describes")
        warn(f"{longer_by}; those are not read")


def count_of_bytes(count: int) -> str:
    """'1 byte', '2 bytes'."""
    return f"{count} byte" + ("" if count == 1 else "s")


def _check_raw_raster(values: HeaderValues, header: str) -> None:
    """Refuses headers whose data file is in another format than a raw raster."""
    file_type = text(values, "file type")
    if file_type is not None and " ".join(file_type.split()).lower() not in RASTER_FILE_TYPES:
        raise CaptureError(f"{header}: {setting(values, 'file type')} describes data in another "
                           "format; cubelift reads raw rasters (file type ENVI Standard, ENVI "
                           "Classification or ENVI Spectral Library)")


def _compressed(values: HeaderValues, header: str) -> bool:
    """Whether the data file is gzip-compressed (file compression = 1)."""
    compression = text(values, "file compression")
    if compression is None or compression == "0":
        return False
    if compression == "1":
        return True
    raise CaptureError(f"{header}: {setting(values, 'file compression')} is not supported; "
                       "cubelift reads 0 (raw) and 1 (gzip)")


def _starts_as_gzip(storage: Storage, path: str) -> bool:
    """Whether the file `path` starts as a gzip stream does."""
    with storage.open(path) as file:
        return is_gzip_start(file.read(GZIP_HEADER_START))


def _geometry(values: HeaderValues, header: str) -> Tuple[int, int, int]:
    limits = {"samples": MAX_SAMPLES, "bands": MAX_BANDS}
    sizes = []
    for name in ("samples", "lines", "bands"):
        value = integer(values, name, header)
        if name == "lines" and value < 1:
            raise CaptureError(f"{header}: {setting(values, name)} is not supported; "
                               "lines must be at least 1")
        if name in limits and not 1 <= value <= limits[name]:
            raise CaptureError(f"{header}: {setting(values, name)} is not supported; "
                               f"{name} must lie between 1 and {limits[name]}")
        sizes.append(value)
    return sizes[0], sizes[1], sizes[2]


def _data_type(values: HeaderValues, header: str) -> int:
    data_type = integer(values, "data type", header)
    if data_type not in DATA_TYPES:
        codes = ", ".join(str(code) for code in DATA_TYPES)
        raise CaptureError(f"{header}: {setting(values, 'data type')} is not supported; cubelift "
                           f"reads data types {codes} (complex values, 6 and 9, it does not)")
    return data_type


def _interleave(values: HeaderValues, header: str) -> str:
    interleave = text(values, "interleave")
    if interleave is None:
        quoted = ", ".join(f"'{name}'" for name in INTERLEAVES[:-1]) + f" or '{INTERLEAVES[-1]}'"
        raise CaptureError(f"{header} has no 'interleave': add 'interleave = {quoted[1:]}, as the "
                           "raw file is laid out")
    if interleave.lower() not in INTERLEAVES:
        names = ", ".join(INTERLEAVES[:-1]) + f" or {INTERLEAVES[-1]}"
        raise CaptureError(f"{header}: {setting(values, 'interleave')} is not supported; "
                           f"use {names}")
    return interleave


def is_library(values: HeaderValues) -> bool:
    file_type = text(values, "file type")
    return file_type is not None and " ".join(file_type.split()).lower() == "envi spectral library"


def read_wavelengths(values: HeaderValues, header: str, bands: int,
                     what: str = "bands") -> Tuple[Optional[Tuple[float, ...]], Optional[str]]:
    """The wavelengths of `bands` bands (or other `what`), in nanometres when their units are a
    length, and the units as written.

    They never stop a capture from being read: what cannot be used is left out, with a warning.
    """
    listed = values.get("wavelength")
    units = text(values, "wavelength units")
    if listed is None:
        return None, units
    try:
        wavelengths = [float(item) for item in items(listed)]
    except ValueError:
        warn(f"{header}: the wavelength list holds something that is not a number; "
             f"the {what} get no wavelengths")
        return None, units
    if len(wavelengths) != bands:
        warn(f"{header} lists {len(wavelengths)} wavelengths for {bands} {what}; "
             f"the {what} get no wavelengths")
        return None, units
    not_finite = [w for w in wavelengths if not math.isfinite(w)]
    if not_finite:
        warn(f"{header}: the wavelength list holds {not_finite[0]}, which is not a finite "
             f"number; the {what} get no wavelengths")
        return None, units
    factor = _nanometres_per(units)
    if factor is None:
        warn(f"{header}: {setting(values, 'wavelength units')} is not a unit of length that "
             "cubelift knows; the wavelengths are kept as listed, in those units")
        return tuple(wavelengths), units
    return tuple(w * factor for w in wavelengths), units


def _byte_order(values: HeaderValues, header: str) -> int:
    byte_order = integer(values, "byte order", header, default=0)
    if byte_order not in (0, 1):
        raise CaptureError(f"{header}: {setting(values, 'byte order')} is not supported; "
                           "use 0 (little-endian) or 1 (big-endian)")
    return byte_order


def _header_offset(values: HeaderValues, header: str) -> int:
    header_offset = integer(values, "header offset", header, default=0)
    if header_offset < 0:
        raise CaptureError(f"{header}: {setting(values, 'header offset')} is not supported; "
                           "it must be 0 or more bytes")
    return header_offset


def _map_keys(values: HeaderValues) -> Dict[str, HeaderValue]:
    return {key: values[key] for key in MAP_KEYS if key in values}


def open_capture(path: PathLike, check_size: bool = True,
                 storage_options: Optional[Mapping[str, Any]] = None,
                 data_needed: bool = True, storage: Optional[Storage] = None) -> Capture:
    """The capture of which `path` is the header or the raw file (or the name both share),
    checked for what cubelift reads. `path` may be a URL of a remote store (s3://, gs://,
    http(s)://, ...), reached with `storage_options`. A raw file longer than the header
    describes is read as far as it describes, with a warning. Without `data_needed` (and
    `check_size`), a header whose raw file is missing still opens, its raw_path the name the
    file would have. `storage`, when given, is where the files are instead."""
    path = os.fspath(path)
    storage = storage or storage_of(path, storage_options)
    header, raw = find_pair(path, storage, data_needed)
    values = read_values(header, storage)
    _check_raw_raster(values, header)
    compressed = _compressed(values, header)
    width, height, bands = _geometry(values, header)
    data_type = _data_type(values, header)
    interleave = _interleave(values, header)
    byte_order = _byte_order(values, header)
    header_offset = _header_offset(values, header)
    if is_library(values):  # its lists describe the points of each spectrum, not bands
        wavelengths, units, meaning = None, text(values, "wavelength units"), BandMeaning()
    else:
        wavelengths, units = read_wavelengths(values, header, bands)
        meaning = read_band_meaning(values, header, bands, _nanometres_per(units) or 1.0)
    capture = Capture(header, raw, width, height, bands, data_type, interleave, byte_order,
                      header_offset, wavelengths, units, meaning, _map_keys(values),
                      read_value_meaning(values, header, bands), compressed, storage,
                      storage.size(raw) if check_size else None)
    if check_size:
        capture.check_size()
    return capture
