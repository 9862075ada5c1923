"""Pairing of ENVI headers with their raw files, and validation of what cubelift reads.

Given either file of a capture (``x.hdr``, ``x.raw.hdr``, ``x.raw``, ``x.dat``, ``x.img``,
``x.bil``, ``x.bsq``, ``x.bip``, ``x.bin``, ``x`` without extension, or the name ``x`` shared
by the header and the raw file), :func:`open_capture` finds the partner, reads the header with
cubelift's header reader and checks that the capture is one cubelift converts: any interleave
(bsq, bil, bip), the data types 1, 2, 3, 4, 5, 12, 13, 14 and 15, either byte order, any
header offset, and a raw file whose size matches the header.

Dark and white references come as headerless files (unsigned 16-bit, band-interleaved-by-line,
in this machine's byte order) or with a header of their own, which then says how to read them
(:func:`open_reference`); :func:`find_references` finds them beside a capture as camera
software writes them.
"""
from __future__ import annotations

import os
import re
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

import cubelift

PathLike = Union[str, "os.PathLike[str]"]
HeaderValue = Union[str, List[str]]
# (dark means, white means - dark means), each (bands, samples), from cubelift.reference_means
Calibration = Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]

# Tried in this order when a header's raw file is looked for; the last candidate
# is the name without extension.
RAW_EXTENSIONS = (".raw", ".dat", ".img", ".bil", ".bsq", ".bip", ".bin")
HEADER_EXTENSIONS = (".hdr", ".HDR")
MAX_GEOMETRY = 65535  # widths and band counts are 16-bit in the extension; lines are unlimited
INTERLEAVES = ("bsq", "bil", "bip")
# The ENVI data types read: NumPy's code for their samples, and their names.
DATA_TYPES: Dict[int, Tuple[str, str]] = {
    1: ("u1", "unsigned 8-bit"), 2: ("i2", "signed 16-bit"), 3: ("i4", "signed 32-bit"),
    4: ("f4", "32-bit float"), 5: ("f8", "64-bit float"), 12: ("u2", "unsigned 16-bit"),
    13: ("u4", "unsigned 32-bit"), 14: ("i8", "signed 64-bit"), 15: ("u8", "unsigned 64-bit"),
}
# Wavelength units read as lengths, with their factor to nanometres.
WAVELENGTH_UNITS = {
    "nm": 1.0, "nanometer": 1.0, "nanometers": 1.0, "nanometre": 1.0, "nanometres": 1.0,
    "um": 1000.0, "\u00b5m": 1000.0, "\u03bcm": 1000.0, "micrometer": 1000.0,
    "micrometers": 1000.0, "micrometre": 1000.0, "micrometres": 1000.0, "micron": 1000.0,
    "microns": 1000.0,
}
# Where camera software puts the references of a capture NAME, in the capture's folder.
REFERENCE_NAMES = (("DARKREF_{name}", "WHITEREF_{name}"), ("darkReference", "whiteReference"))


class Layout(TypedDict):
    """How samples lie in a raw file, as the extension's keywords say it."""

    header_offset: int
    byte_order: int
    interleave: str
    data_type: int


class CaptureError(ValueError):
    """A capture that cubelift cannot read as its header describes it."""


class CaptureNotFound(CaptureError, FileNotFoundError):
    """A capture file, or its partner, that is not there."""


class ConversionError(CaptureError, cubelift.error):
    """A failure of the extension while it reads a capture, on one line."""


class CaptureWarning(UserWarning):
    """Something in a header that is ignored, or read otherwise than it may be meant."""


def _nanometres_per(units: Optional[str]) -> Optional[float]:
    """The factor from `units` to nanometres; nanometres when no units are given."""
    if units is None or not units.strip():
        return 1.0
    return WAVELENGTH_UNITS.get(" ".join(units.split()).lower())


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

    @property
    def dtype(self) -> np.dtype[Any]:
        """The samples as NumPy reads them from the raw file."""
        return np.dtype((">" if self.byte_order else "<") + DATA_TYPES[self.data_type][0])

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
        units = self.wavelength_units
        return units if units is not None and _nanometres_per(units) is None else "nm"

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

    def reference_means(self, dark: ReferenceFile,
                        white: ReferenceFile) -> Optional[Calibration]:
        """The references' means, read once for many windows (as `calibration`); None
        without references."""
        dark_file, white_file = _as_reference(dark), _as_reference(white)
        if dark_file is None or white_file is None:
            return None
        with _converting():
            return cubelift.reference_means(dark_file.raw_path, white_file.raw_path, self.width,
                                            self.bands, dark_layout=dark_file.layout,
                                            white_layout=white_file.layout)

    def extrema(self, dark: ReferenceFile = None, white: ReferenceFile = None,
                calibration: Optional[Calibration] = None, workers: int = 1) -> Tuple[float, float]:
        """(min, max) of the whole (calibrated) capture, as normalisation needs them; `workers`
        threads read parts of it side by side."""
        with _converting():
            return cubelift.capture_extrema(self.raw_path, self.width, self.bands,
                                            calibration=calibration, workers=workers,
                                            **_reference_keywords(dark, white), **self.layout)

    def window(self, start: int, stop: int, dark: ReferenceFile = None,
               white: ReferenceFile = None, normalize: bool = False, derivative: bool = False,
               extrema: Optional[Tuple[float, float]] = None,
               calibration: Optional[Calibration] = None,
               out: Optional[npt.NDArray[np.float32]] = None) -> npt.NDArray[np.float32]:
        """Lines start to stop, converted as cubelift.convert converts a whole uint16 bil
        capture; into `out` when given. `calibration` replaces the references."""
        with _converting():
            return cubelift.convert_window(self.raw_path, self.width, self.bands, start, stop,
                                           normalize=normalize, log_derive=derivative,
                                           extrema=extrema, calibration=calibration, out=out,
                                           **_reference_keywords(dark, white), **self.layout)


@dataclass(frozen=True)
class Reference:
    """A dark or white reference: its raw file and, when it has a header, what that says."""

    raw_path: str
    described: Optional[Capture] = None

    @property
    def layout(self) -> Optional[Layout]:
        """None for a headerless file (unsigned 16-bit, bil, this machine's byte order)."""
        return None if self.described is None else self.described.layout


# A reference as the window functions take it: a str is the path of a headerless file.
ReferenceFile = Union[Reference, str, None]


def _as_reference(reference: ReferenceFile) -> Optional[Reference]:
    return Reference(reference) if isinstance(reference, str) else reference


class _ReferenceKeywords(TypedDict):
    dark_ref_path: Optional[str]
    white_ref_path: Optional[str]
    dark_layout: Optional[Layout]
    white_layout: Optional[Layout]


def _reference_keywords(dark: ReferenceFile, white: ReferenceFile) -> _ReferenceKeywords:
    """The extension's keywords for the references; a str is a headerless file."""
    dark_file, white_file = _as_reference(dark), _as_reference(white)
    return _ReferenceKeywords(
        dark_ref_path=None if dark_file is None else dark_file.raw_path,
        white_ref_path=None if white_file is None else white_file.raw_path,
        dark_layout=None if dark_file is None else dark_file.layout,
        white_layout=None if white_file is None else white_file.layout)


@contextmanager
def _converting() -> Iterator[None]:
    """Raises the extension's failures as the companion's own, on one line."""
    try:
        yield
    except cubelift.error as error:
        if isinstance(error, CaptureError):
            raise
        raise ConversionError(" ".join(str(error).split())) from None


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


def capture_name(path: str) -> str:
    """The name of a capture given by either file: x for x.hdr, x.raw.hdr, x.raw or x."""
    name = os.path.basename(os.path.normpath(path))
    if name.lower().endswith(".hdr"):
        name = name[:-len(".hdr")]
    stem, extension = os.path.splitext(name)
    return stem if extension.lower() in RAW_EXTENSIONS else name


def find_header(path: PathLike) -> Optional[str]:
    """The header of the raw file `path`, or None when it has none."""
    return _first_file(_header_candidates(os.fspath(path)))


def find_pair(path: PathLike) -> Tuple[str, str]:
    """(header, raw) for either file of a capture, or for the name both files start with.

    CaptureNotFound (a FileNotFoundError) names the files that were looked for.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise CaptureNotFound(f"{path} is a folder, not a capture file")
    if not os.path.exists(path):
        # The capture's name without extension: x for x.hdr with x.raw, x.dat, ...
        header = _first_file([path + ext for ext in HEADER_EXTENSIONS]
                             + [path + raw + ".hdr" for raw in RAW_EXTENSIONS])
        if header is None:
            raise CaptureNotFound(f"No such file: {path}")
        path = header
    if _is_header_name(path):
        candidates = _raw_candidates(path)
        raw = _first_file(candidates)
        if raw is None:
            raise CaptureNotFound(f"No raw file found for header {path}; looked for "
                                  + _looked_for(candidates))
        return path, raw
    candidates = _header_candidates(path)
    header = _first_file(candidates)
    if header is None:
        raise CaptureNotFound(f"No header found for raw file {path}; looked for "
                              + _looked_for(candidates))
    return header, path


# ---------------------------------------------------------------- header values

def _written(value: HeaderValue) -> str:
    return "{" + ", ".join(value) + "}" if isinstance(value, list) else value.strip()


def _setting(values: Mapping[str, HeaderValue], name: str) -> str:
    """`name = value` as the header writes it, for messages."""
    return f"'{name} = {_written(values[name])}'"


def _text(values: Mapping[str, HeaderValue], name: str) -> Optional[str]:
    value = values.get(name)
    return None if value is None else _written(value)


def _items(value: HeaderValue) -> List[str]:
    """The items of a list, whether the header braces it or not."""
    text = ",".join(value) if isinstance(value, list) else value
    return [item for item in re.split(r"[\s,]+", text) if item]


def _integer(values: Mapping[str, HeaderValue], name: str, header: str,
             default: Optional[int] = None) -> int:
    value = values.get(name)
    if value is None:
        if default is not None:
            return default
        raise CaptureError(f"{header} has no '{name}': an ENVI header needs samples, lines, "
                           "bands, data type and interleave")
    try:
        if isinstance(value, list):
            raise ValueError(name)
        return int(value.strip(), 0)
    except ValueError:
        raise CaptureError(f"{header}: {_setting(values, name)} is not a whole number") from None


def _geometry(values: Mapping[str, HeaderValue], header: str) -> Tuple[int, int, int]:
    sizes = []
    for name in ("samples", "lines", "bands"):
        value = _integer(values, name, header)
        if name == "lines" and value < 1:
            raise CaptureError(f"{header}: {_setting(values, name)} is not supported; "
                               "lines must be at least 1")
        if name != "lines" and not 1 <= value <= MAX_GEOMETRY:
            raise CaptureError(f"{header}: {_setting(values, name)} is not supported; "
                               f"{name} must lie between 1 and {MAX_GEOMETRY}")
        sizes.append(value)
    return sizes[0], sizes[1], sizes[2]


def _data_type(values: Mapping[str, HeaderValue], header: str) -> int:
    data_type = _integer(values, "data type", header)
    if data_type not in DATA_TYPES:
        codes = ", ".join(str(code) for code in DATA_TYPES)
        raise CaptureError(f"{header}: {_setting(values, 'data type')} is not supported; cubelift "
                           f"reads data types {codes} (complex values, 6 and 9, it does not)")
    return data_type


def _interleave(values: Mapping[str, HeaderValue], header: str) -> str:
    interleave = _text(values, "interleave")
    if interleave is None:
        raise CaptureError(f"{header} has no 'interleave': add 'interleave = bsq', 'bil' or "
                           "'bip', as the raw file is laid out")
    if interleave.lower() not in INTERLEAVES:
        raise CaptureError(f"{header}: {_setting(values, 'interleave')} is not supported; "
                           "use bsq, bil or bip")
    return interleave


def _warn(message: str) -> None:
    warnings.warn(message, CaptureWarning, stacklevel=4)


def _wavelengths(values: Mapping[str, HeaderValue], header: str,
                 bands: int) -> Tuple[Optional[Tuple[float, ...]], Optional[str]]:
    """The wavelengths, in nanometres when their units are a length, and the units as written.

    They never stop a capture from being read: what cannot be used is left out, with a warning.
    """
    listed = values.get("wavelength")
    units = _text(values, "wavelength units")
    if listed is None:
        return None, units
    try:
        wavelengths = [float(item) for item in _items(listed)]
    except ValueError:
        _warn(f"{header}: the wavelength list holds something that is not a number; "
              "the bands get no wavelengths")
        return None, units
    if len(wavelengths) != bands:
        _warn(f"{header} lists {len(wavelengths)} wavelengths for {bands} bands; "
              "the bands get no wavelengths")
        return None, units
    factor = _nanometres_per(units)
    if factor is None:
        _warn(f"{header}: {_setting(values, 'wavelength units')} is not a unit of length that "
              "cubelift knows; the wavelengths are kept as listed, in those units")
        return tuple(wavelengths), units
    return tuple(w * factor for w in wavelengths), units


def _read_header(header: str) -> Mapping[str, HeaderValue]:
    try:
        return cubelift.read_header(header)
    except cubelift.error as error:
        raise CaptureError(" ".join(str(error).split())) from None


def open_capture(path: PathLike, check_size: bool = True) -> Capture:
    """The capture of which `path` is the header or the raw file (or the name both share),
    checked for what cubelift reads."""
    header, raw = find_pair(path)
    values = _read_header(header)
    width, height, bands = _geometry(values, header)
    data_type = _data_type(values, header)
    interleave = _interleave(values, header)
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


# ---------------------------------------------------------------- references

def open_reference(path: Union[PathLike, Reference], capture: Capture) -> Reference:
    """A dark or white reference for `capture`.

    A raw file without header is taken as it is; one with a header (given by either file) is
    read as its header describes it, and must have the capture's samples and bands.
    """
    if isinstance(path, Reference):
        return path
    path = os.fspath(path)
    if os.path.isfile(path) and not _is_header_name(path) and find_header(path) is None:
        return Reference(path)
    reference = open_capture(path)
    if (reference.width, reference.bands) != (capture.width, capture.bands):
        raise CaptureError(f"reference {reference.header_path} has {reference.width} samples and "
                           f"{reference.bands} bands, but the capture {capture.header_path} has "
                           f"{capture.width} and {capture.bands}")
    return Reference(reference.raw_path, reference)


def _described_file(path: str) -> Optional[str]:
    """The header of the capture named `path`, when it is there with its raw file."""
    try:
        return find_pair(path)[0]
    except CaptureNotFound:
        return None


def find_references(capture: Capture) -> Tuple[str, str]:
    """The headers of the dark and white references beside `capture`, as camera software
    writes them: DARKREF_NAME and WHITEREF_NAME for a capture NAME, or darkReference and
    whiteReference, each with its header."""
    folder = os.path.dirname(capture.raw_path)
    name = capture_name(capture.raw_path)
    looked_for = []
    for names in REFERENCE_NAMES:
        dark, white = (pattern.format(name=name) for pattern in names)
        headers = _described_file(os.path.join(folder, dark)), \
            _described_file(os.path.join(folder, white))
        if headers[0] is not None and headers[1] is not None:
            return headers[0], headers[1]
        looked_for.append(f"{dark} and {white}")
    raise CaptureError(f"No references found beside {capture.raw_path}: looked in "
                       f"{folder or os.curdir} for " + ", or ".join(looked_for)
                       + ", each with its header")


def resolve_references(capture: Capture, dark: Union[PathLike, Reference, None] = None,
                       white: Union[PathLike, Reference, None] = None,
                       references: Optional[str] = None
                       ) -> Tuple[Optional[Reference], Optional[Reference]]:
    """The references to calibrate `capture` with: `dark` and `white`, or with
    references="auto" those beside the capture; (None, None) for none."""
    if references is not None:
        if references != "auto":
            raise CaptureError(f"references must be 'auto' or None, not {references!r}")
        if dark is not None or white is not None:
            raise CaptureError("give references='auto' or dark and white references, not both")
        dark, white = find_references(capture)
    if (dark is None) != (white is None):
        raise CaptureError("dark and white references calibrate together: give both or neither")
    if dark is None or white is None:
        return None, None
    return open_reference(dark, capture), open_reference(white, capture)


def write_header(path: PathLike, width: int, height: int, bands: int, byte_order: int = 0,
                 header_offset: int = 0, wavelengths: Optional[Iterable[float]] = None,
                 description: str = "cubelift capture") -> None:
    """Writes an ENVI header for a uint16 band-interleaved-by-line capture."""
    lines = ["ENVI", f"description = {{{description}}}", f"samples = {width}", f"lines = {height}",
             f"bands = {bands}", f"header offset = {header_offset}", "file type = ENVI Standard",
             "data type = 12", "interleave = bil", f"byte order = {byte_order}"]
    if wavelengths is not None:
        # Eight values to a line, as ENVI writes long lists.
        values = [f"{w:.2f}" for w in wavelengths]
        rows = [", ".join(values[i:i + 8]) for i in range(0, len(values), 8)]
        lines.append("wavelength units = Nanometers")
        lines.append("wavelength = {\n " + ",\n ".join(rows) + "}")
    Path(path).write_text("\n".join(lines) + "\n")
