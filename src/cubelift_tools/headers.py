"""A header's fields as typed values, with messages that quote them; and writing a header."""
from __future__ import annotations

import os
import re
from typing import Iterable, List, Mapping, Optional, Union

import cubelift
from cubelift_tools.errors import CaptureError, one_line
from cubelift_tools.pairing import PathLike
from cubelift_tools.storage import LOCAL, Storage

HeaderValue = Union[str, List[str]]
UTF8_BOM = b"\xef\xbb\xbf"
HeaderValues = Mapping[str, HeaderValue]


MOST_HEADER_BYTES = 64 << 20  # as the extension reads at most


def read_values(header: str, storage: Storage = LOCAL) -> HeaderValues:
    """Every field of the header, as cubelift.read_header gives them."""
    try:
        if not storage.remote:
            return cubelift.read_header(header)
        if storage.size(header) > MOST_HEADER_BYTES:
            raise CaptureError(f"{header} is too large for an ENVI header")
        return cubelift.read_header(storage.read_bytes(header), source=header)
    except cubelift.error as error:
        raise CaptureError(one_line(str(error))) from None


def is_envi_header(path: PathLike) -> bool:
    """Whether the file starts, after blanks and a byte-order mark, with ENVI."""
    if not os.path.isfile(path):  # a FIFO would block the read
        return False
    try:
        with open(path, "rb") as file:
            start = file.read(256)
    except OSError:
        return False
    return start.lstrip().removeprefix(UTF8_BOM).lstrip().startswith(b"ENVI")


def written(value: HeaderValue) -> str:
    return "{" + ", ".join(value) + "}" if isinstance(value, list) else value.strip()


def setting(values: HeaderValues, name: str) -> str:
    """`name = value` as the header writes it, for messages."""
    return f"'{name} = {written(values[name])}'"


def text(values: HeaderValues, name: str) -> Optional[str]:
    value = values.get(name)
    return None if value is None else written(value)


def items(value: HeaderValue) -> List[str]:
    """The items of a list, whether the header braces it or not."""
    joined = ",".join(value) if isinstance(value, list) else value
    return [item for item in re.split(r"[\s,]+", joined) if item]


def integer(values: HeaderValues, name: str, header: str, default: Optional[int] = None) -> int:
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
        raise CaptureError(f"{header}: {setting(values, name)} is not a whole number") from None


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
    # UTF-8 and \n whatever the system's defaults (Windows: its ANSI code page and \r\n).
    with open(path, "w", encoding="utf-8", newline="\n") as header:
        header.write("\n".join(lines) + "\n")
