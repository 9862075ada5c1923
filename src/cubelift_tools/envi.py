"""Pairing of ENVI headers with their raw files, and validation of what cubelift reads.

Given either file of a capture (``x.hdr``, ``x.raw.hdr``, ``x.raw``, ``x.dat``,
``x.img``, ``x.bil``, ``x`` without extension, or the name ``x`` shared by the
header and the raw file), :func:`open_capture` finds the partner, reads the header
with cubelift's own header parser and checks that the capture is one cubelift
converts: data type 12 (unsigned 16-bit), band-interleaved-by-line, either byte
order, any header offset, and a raw file whose size matches the header.
"""
from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import cubelift

PathLike = Union[str, "os.PathLike[str]"]

# Tried in this order when a header's raw file is looked for; the last candidate
# is the name without extension.
RAW_EXTENSIONS = (".raw", ".dat", ".img", ".bil")
HEADER_EXTENSIONS = (".hdr", ".HDR")
MAX_GEOMETRY = 65535  # widths, band counts and line counts are 16-bit in the extension
# Units accepted for wavelengths, with their factor to nanometres.
WAVELENGTH_UNITS = {
    "nm": 1.0, "nanometer": 1.0, "nanometers": 1.0, "nanometre": 1.0, "nanometres": 1.0,
    "um": 1000.0, "µm": 1000.0, "micrometer": 1000.0, "micrometers": 1000.0,
    "micrometre": 1000.0, "micrometres": 1000.0, "micron": 1000.0, "microns": 1000.0,
}
HOST_BYTE_ORDER = 1 if sys.byteorder == "big" else 0


class CaptureError(ValueError):
    """A capture that cubelift cannot read as its header describes it."""


@dataclass(frozen=True)
class Capture:
    """An ENVI capture: its two files and what its header says."""

    header_path: str
    raw_path: str
    width: int
    height: int
    bands: int
    data_type: int
    interleave: str
    byte_order: int
    header_offset: int
    wavelengths: Optional[Tuple[float, ...]]  # nanometres
    wavelength_units: Optional[str]  # as the header writes them

    @property
    def line_bytes(self) -> int:
        return self.width * self.bands * 2

    @property
    def expected_size(self) -> int:
        return self.header_offset + self.height * self.line_bytes

    def size_problem(self) -> Optional[str]:
        """What is wrong with the raw file's size, or None when it matches the header."""
        size = os.path.getsize(self.raw_path)
        if size == self.expected_size:
            return None
        described = (f"its header {self.header_path} describes {self.expected_size} "
                     f"({self.header_offset} + {self.height} lines of {self.line_bytes} bytes)")
        if size < self.header_offset:
            return (f"{self.raw_path} holds {size} bytes, but {described}: the file is shorter "
                    f"than its header offset of {self.header_offset} bytes")
        lines, left = divmod(size - self.header_offset, self.line_bytes)
        return (f"{self.raw_path} holds {size} bytes, but {described}: the file holds "
                f"{lines} whole lines and {left} bytes left over")

    def check_size(self) -> None:
        problem = self.size_problem()
        if problem:
            raise CaptureError(problem)

    def output_bands(self, derivative: bool) -> int:
        """Bands of a converted cube: one fewer with the band-ratio derivative."""
        return self.bands - 1 if derivative and self.bands > 1 else self.bands

    def extrema(self, dark: Optional[str] = None,
                white: Optional[str] = None) -> Tuple[float, float]:
        """(min, max) of the whole (calibrated) capture, as normalisation needs them."""
        return cubelift.capture_extrema(self.raw_path, self.width, self.bands, dark, white,
                                        header_offset=self.header_offset,
                                        byte_order=self.byte_order)

    def window(self, start: int, stop: int, dark: Optional[str] = None,
               white: Optional[str] = None, normalize: bool = False, derivative: bool = False,
               extrema: Optional[Tuple[float, float]] = None) -> npt.NDArray[np.float32]:
        """Lines start to stop converted as cubelift.convert converts the whole capture."""
        return cubelift.convert_window(self.raw_path, self.width, self.bands, start, stop, dark,
                                       white, normalize, derivative, extrema,
                                       header_offset=self.header_offset,
                                       byte_order=self.byte_order)


def _first_file(candidates: Sequence[str]) -> Optional[str]:
    for candidate in candidates:
        if os.path.isfile(candidate):
            return candidate
    return None


def _is_header_name(path: str) -> bool:
    return path.lower().endswith(".hdr")


def _header_candidates(path: str) -> List[str]:
    """Headers that may describe the raw file `path`: x.raw.hdr first, then x.hdr."""
    candidates = [path + ext for ext in HEADER_EXTENSIONS]
    stem, extension = os.path.splitext(path)
    if extension.lower() in RAW_EXTENSIONS:
        candidates += [stem + ext for ext in HEADER_EXTENSIONS]
    return candidates


def _raw_candidates(header: str) -> List[str]:
    """Raw files that the header `header` may describe."""
    stem = header[:-len(".hdr")]
    if os.path.splitext(stem)[1].lower() in RAW_EXTENSIONS:
        return [stem]  # x.raw.hdr names its raw file
    return [stem + ext for raw in RAW_EXTENSIONS for ext in (raw, raw.upper())] + [stem]


def _looked_for(candidates: Sequence[str]) -> str:
    return ", ".join(dict.fromkeys(candidates))  # without repeats, in order


def find_header(path: PathLike) -> Optional[str]:
    """The header of the raw file `path`, or None when it has none."""
    return _first_file(_header_candidates(os.fspath(path)))


def find_pair(path: PathLike) -> Tuple[str, str]:
    """(header, raw) for either file of a capture, or for the name both files start with.

    FileNotFoundError names the files that were looked for.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise FileNotFoundError(f"{path} is a folder, not a capture file")
    if not os.path.exists(path):
        # The capture's name without extension: x for x.hdr with x.raw, x.dat, ...
        header = _first_file([path + ext for ext in HEADER_EXTENSIONS]
                             + [path + raw + ".hdr" for raw in RAW_EXTENSIONS])
        if header is None:
            raise FileNotFoundError(f"No such file: {path}")
        path = header
    if _is_header_name(path):
        candidates = _raw_candidates(path)
        raw = _first_file(candidates)
        if raw is None:
            raise FileNotFoundError(f"No raw file found for header {path}; looked for "
                                    + _looked_for(candidates))
        return path, raw
    candidates = _header_candidates(path)
    header = _first_file(candidates)
    if header is None:
        raise FileNotFoundError(f"No header found for raw file {path}; looked for "
                                + _looked_for(candidates))
    return header, path


def _setting(values: Mapping[str, str], name: str) -> str:
    """`name = value` as the header writes it, for messages."""
    return f"'{name} = {values[name].strip()}'"


def _integer(values: Mapping[str, str], name: str, header: str,
             default: Optional[int] = None) -> int:
    text = values.get(name)
    if text is None:
        if default is not None:
            return default
        raise CaptureError(f"{header} has no '{name}': an ENVI header needs samples, lines, "
                           "bands, data type and interleave")
    try:
        return int(text.strip(), 0)
    except ValueError:
        raise CaptureError(f"{header}: {_setting(values, name)} is not a whole number") from None


def _geometry(values: Mapping[str, str], header: str) -> Tuple[int, int, int]:
    sizes = []
    for name in ("samples", "lines", "bands"):
        value = _integer(values, name, header)
        if not 1 <= value <= MAX_GEOMETRY:
            raise CaptureError(f"{header}: {_setting(values, name)} is not supported; "
                               f"{name} must lie between 1 and {MAX_GEOMETRY}")
        sizes.append(value)
    return sizes[0], sizes[1], sizes[2]


def _wavelengths(values: Mapping[str, str], header: str,
                 bands: int) -> Tuple[Optional[Tuple[float, ...]], Optional[str]]:
    text = values.get("wavelength")
    units = values.get("wavelength units")
    if text is None:
        return None, units
    numbers = [item for item in re.split(r"[\s,{}]+", text) if item]
    try:
        wavelengths = [float(item) for item in numbers]
    except ValueError:
        raise CaptureError(f"{header}: the wavelength list holds something that is not "
                           "a number") from None
    if len(wavelengths) != bands:
        raise CaptureError(f"{header} lists {len(wavelengths)} wavelengths for {bands} bands "
                           "(header lines longer than 199 bytes are not read whole: wrap the list "
                           "over several indented lines)")
    factor = 1.0 if units is None else WAVELENGTH_UNITS.get(units.strip().lower())
    if factor is None:
        raise CaptureError(f"{header}: {_setting(values, 'wavelength units')} is not supported; "
                           "use nanometers or micrometers")
    return tuple(w * factor for w in wavelengths), units


def _read_header(header: str) -> Mapping[str, str]:
    try:
        values = cubelift.read_header(header)
    except cubelift.error as error:
        raise CaptureError(str(error)) from None
    if not values:
        raise CaptureError(f"{header} is not an ENVI header (no 'ENVI' line before its values)")
    return values


def open_capture(path: PathLike, check_size: bool = True) -> Capture:
    """The capture of which `path` is the header or the raw file (or the name both share),
    checked for what cubelift reads."""
    header, raw = find_pair(path)
    values = _read_header(header)
    width, height, bands = _geometry(values, header)
    data_type = _integer(values, "data type", header)
    if data_type != 12:
        raise CaptureError(f"{header}: {_setting(values, 'data type')} is not supported; "
                           "only 12 (unsigned 16-bit integers) is")
    if "interleave" not in values:
        raise CaptureError(f"{header} has no 'interleave'; only bil (band-interleaved-by-line) is "
                           "supported: add 'interleave = bil' if the file is laid out that way")
    interleave = values["interleave"].strip()
    if interleave.lower() != "bil":
        raise CaptureError(f"{header}: {_setting(values, 'interleave')} is not supported; "
                           "only bil (band-interleaved-by-line) is")
    byte_order = _integer(values, "byte order", header, default=0)
    if byte_order not in (0, 1):
        raise CaptureError(f"{header}: {_setting(values, 'byte order')} is not supported; "
                           "use 0 (little-endian) or 1 (big-endian)")
    header_offset = _integer(values, "header offset", header, default=0)
    if header_offset < 0:
        raise CaptureError(f"{header}: {_setting(values, 'header offset')} is not supported; "
                           "it must be 0 or more bytes")
    wavelengths, units = _wavelengths(values, header, bands)
    capture = Capture(header, raw, width, height, bands, data_type, interleave, byte_order,
                      header_offset, wavelengths, units)
    if check_size:
        capture.check_size()
    return capture


def reference_path(path: PathLike, capture: Capture) -> str:
    """The raw file of a dark or white reference for `capture`, checked against its header.

    A reference may come as a raw file without header. One with a header must have the
    capture's samples and bands, and lie at offset 0 in this machine's byte order.
    """
    path = os.fspath(path)
    if os.path.isfile(path) and not _is_header_name(path) and find_header(path) is None:
        return path
    reference = open_capture(path)
    if (reference.width, reference.bands) != (capture.width, capture.bands):
        raise CaptureError(f"reference {reference.header_path} has {reference.width} samples and "
                           f"{reference.bands} bands, but the capture {capture.header_path} has "
                           f"{capture.width} and {capture.bands}")
    if reference.header_offset != 0 or reference.byte_order != HOST_BYTE_ORDER:
        raise CaptureError(f"reference {reference.header_path}: 'header offset = "
                           f"{reference.header_offset}' and 'byte order = {reference.byte_order}' "
                           f"are not supported for references; only offset 0 and byte order "
                           f"{HOST_BYTE_ORDER} (this machine's) are")
    return reference.raw_path


def write_header(path: PathLike, width: int, height: int, bands: int, byte_order: int = 0,
                 header_offset: int = 0, wavelengths: Optional[Iterable[float]] = None,
                 description: str = "cubelift capture") -> None:
    """Writes an ENVI header for a uint16 band-interleaved-by-line capture."""
    lines = ["ENVI", f"description = {{{description}}}", f"samples = {width}", f"lines = {height}",
             f"bands = {bands}", f"header offset = {header_offset}", "file type = ENVI Standard",
             "data type = 12", "interleave = bil", f"byte order = {byte_order}"]
    if wavelengths is not None:
        # Eight values to a line: header lines must stay short to be read whole.
        values = [f"{w:.2f}" for w in wavelengths]
        rows = [", ".join(values[i:i + 8]) for i in range(0, len(values), 8)]
        lines.append("wavelength units = Nanometers")
        lines.append("wavelength = {\n " + ",\n ".join(rows) + "}")
    Path(path).write_text("\n".join(lines) + "\n")
