"""Pairing of ENVI headers with their raw files, and validation of what cubelift reads.

Given either file of a capture (``x.hdr``, ``x.raw.hdr``, ``x.raw``, ``x.dat``,
``x.img``, ``x.bil`` or ``x`` without extension), :func:`open_capture` finds the
partner, reads the header with cubelift's own header parser and checks that the
capture is one cubelift converts: data type 12 (unsigned 16-bit), band-interleaved-
by-line, either byte order, any header offset, and a raw file whose size matches.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Tuple, Union

import cubelift

PathLike = Union[str, "os.PathLike[str]"]

RAW_EXTENSIONS = (".raw", ".dat", ".img", ".bil")
# Units accepted for wavelengths, with their factor to nanometres.
WAVELENGTH_UNITS = {
    "nm": 1.0, "nanometer": 1.0, "nanometers": 1.0, "nanometre": 1.0, "nanometres": 1.0,
    "um": 1000.0, "µm": 1000.0, "micrometer": 1000.0, "micrometers": 1000.0,
    "micrometre": 1000.0, "micrometres": 1000.0, "micron": 1000.0, "microns": 1000.0,
}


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
        data = max(size - self.header_offset, 0)
        lines, left = divmod(data, self.line_bytes)
        return (f"{self.raw_path} holds {size} bytes, but its header {self.header_path} describes "
                f"{self.expected_size} ({self.header_offset} + {self.height} lines of {self.line_bytes} "
                f"bytes): the file holds {lines} whole lines and {left} bytes left over")

    def check_size(self) -> None:
        problem = self.size_problem()
        if problem:
            raise CaptureError(problem)


def _first_existing(candidates: list) -> Optional[str]:
    for candidate in candidates:
        if os.path.isfile(candidate):
            return candidate
    return None


def find_pair(path: PathLike) -> Tuple[str, str]:
    """(header, raw) for either file of a capture; FileNotFoundError names what was tried."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"No such file: {path}")
    if path.lower().endswith(".hdr"):
        stem = path[:-4]
        has_raw_extension = os.path.splitext(stem)[1].lower() in RAW_EXTENSIONS
        candidates = [stem] if has_raw_extension else [stem + ext for ext in RAW_EXTENSIONS] + [stem]
        raw = _first_existing(candidates)
        if raw is None:
            raise FileNotFoundError(f"No raw file found for header {path}; looked for "
                                    + ", ".join(candidates))
        return path, raw
    stem, extension = os.path.splitext(path)
    candidates = [path + ".hdr"]
    if extension.lower() in RAW_EXTENSIONS:
        candidates.append(stem + ".hdr")
    header = _first_existing(candidates)
    if header is None:
        raise FileNotFoundError(f"No header found for raw file {path}; looked for "
                                + ", ".join(candidates))
    return header, path


def _integer(values: dict, name: str, header: str, default: Optional[int] = None) -> int:
    text = values.get(name)
    if text is None:
        if default is not None:
            return default
        raise CaptureError(f"{header} has no '{name}'")
    try:
        return int(text.strip(), 0)
    except ValueError:
        raise CaptureError(f"{header}: '{name} = {text}' is not a whole number") from None


def _wavelengths(values: dict, header: str, bands: int) -> Tuple[Optional[Tuple[float, ...]], Optional[str]]:
    text = values.get("wavelength")
    units = values.get("wavelength units")
    if text is None:
        return None, units
    numbers = [item for item in re.split(r"[\s,{}]+", text) if item]
    try:
        wavelengths = [float(item) for item in numbers]
    except ValueError:
        raise CaptureError(f"{header}: the wavelength list holds something that is not a number") from None
    if len(wavelengths) != bands:
        raise CaptureError(f"{header} lists {len(wavelengths)} wavelengths for {bands} bands "
                           "(header lines longer than 199 bytes are not read whole: wrap the list "
                           "over several indented lines)")
    factor = 1.0 if units is None else WAVELENGTH_UNITS.get(units.strip().lower())
    if factor is None:
        raise CaptureError(f"{header}: 'wavelength units = {units}' is not supported; "
                           "use nanometers or micrometers")
    return tuple(w * factor for w in wavelengths), units


def open_capture(path: PathLike, check_size: bool = True) -> Capture:
    """The capture of which `path` is the header or the raw file, checked for what cubelift reads."""
    header, raw = find_pair(path)
    try:
        values = cubelift.read_header(header)
    except cubelift.error as error:
        raise CaptureError(str(error)) from None
    if not values:
        raise CaptureError(f"{header} is not an ENVI header (no 'ENVI' line before its values)")
    width = _integer(values, "samples", header)
    height = _integer(values, "lines", header)
    bands = _integer(values, "bands", header)
    for name, value in (("samples", width), ("lines", height), ("bands", bands)):
        if not 1 <= value <= 65535:
            raise CaptureError(f"{header}: '{name} = {value}' is outside 1 to 65535")
    data_type = _integer(values, "data type", header)
    if data_type != 12:
        raise CaptureError(f"{header}: 'data type = {values['data type']}' is not supported; "
                           "only 12 (unsigned 16-bit integers) is")
    interleave = values.get("interleave", "bil").strip()
    if interleave.lower() != "bil":
        raise CaptureError(f"{header}: 'interleave = {interleave}' is not supported; only bil is")
    byte_order = _integer(values, "byte order", header, default=0)
    if byte_order not in (0, 1):
        raise CaptureError(f"{header}: 'byte order = {values['byte order']}' is not supported; "
                           "use 0 (little-endian) or 1 (big-endian)")
    header_offset = _integer(values, "header offset", header, default=0)
    if header_offset < 0:
        raise CaptureError(f"{header}: 'header offset = {header_offset}' is negative")
    wavelengths, units = _wavelengths(values, header, bands)
    capture = Capture(header, raw, width, height, bands, data_type, interleave, byte_order,
                      header_offset, wavelengths, units)
    if check_size:
        capture.check_size()
    return capture


def write_header(path: PathLike, width: int, height: int, bands: int, byte_order: int = 0,
                 header_offset: int = 0, wavelengths: Optional[list] = None,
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
