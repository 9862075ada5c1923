"""A header's fields as typed values, with messages that quote them; and the one writer of
headers, which every header cubelift writes goes through."""
from __future__ import annotations

import os
import re
import warnings
from typing import Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, Tuple, Union

import cubelift
from cubelift_tools.errors import CaptureError, CaptureWarning, one_line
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


# ------------------------------------------------------------------ writing a header

LINE_WIDTH = 80
# Keys whose text is written in braces on one line, as the ENVI program writes them.
BRACED_TEXT_KEYS = ("map info", "coordinate system string")
EMPTY_ITEM = "-"
_UNENCODABLE = re.compile("[\ud800-\udfff]")  # lone surrogates, as undecodable file names hold
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_BRACE = re.compile("[{}]")
_COMMA = re.compile(",")


class Substitution(NamedTuple):
    """A kind of character a header cannot hold where it stands: what a value holds, and what
    the writer writes instead."""

    held: str
    written: str


UNENCODABLE = Substitution("a character that UTF-8 cannot encode", "U+FFFD for characters "
                           "UTF-8 cannot encode")
CONTROL = Substitution("a control character or line break", "spaces for control characters "
                       "and line breaks")
BRACE = Substitution("a brace", "braces as parentheses")
COMMA = Substitution("a comma in an item of a list", "commas in items as semicolons")
EMPTY = Substitution("an empty item", f"empty items as '{EMPTY_ITEM}'")


def writable(value: str, in_list: bool = False) -> Tuple[str, List[Substitution]]:
    """`value` as a header holds it, and the substitutions that took. Blanks around it are
    dropped without a word, as the reader drops them."""
    found: List[Substitution] = []

    def substitute(pattern: "re.Pattern[str]",
                   replacement: Union[str, Callable[["re.Match[str]"], str]],
                   kind: Substitution) -> None:
        nonlocal value
        value, count = pattern.subn(replacement, value)
        if count:
            found.append(kind)

    substitute(_UNENCODABLE, "\ufffd", UNENCODABLE)
    substitute(_CONTROL, " ", CONTROL)
    substitute(_BRACE, lambda brace: "(" if brace.group() == "{" else ")", BRACE)
    if in_list:
        substitute(_COMMA, ";", COMMA)
    value = value.strip(" ")
    if in_list and not value:
        value = EMPTY_ITEM
        found.append(EMPTY)
    return value, found


def header_key(key: str) -> str:
    """`key` as the reader gives it back: lower case, each run of blanks one space."""
    return " ".join(key.split()).lower()


def key_problem(key: str) -> Optional[str]:
    """Why a (normalised) key cannot be written, or None."""
    if not key:
        return "is empty"
    if key.startswith(";"):
        return "starts with ';', which makes its line a comment"
    if "=" in key:
        return "holds '=', which ends a key"
    found = writable(key)[1]
    return f"holds {found[0].held}" if found else None


def _wrapped(key: str, pieces: List[str], indent: str) -> str:
    """`key = {`, then the pieces, a blank between two, on lines of at most 80 characters that
    start with `indent`; the last piece closes the brace."""
    closed = pieces[:-1] + [pieces[-1] + "}"] if pieces else ["}"]
    lines = [f"{key} = {{"]
    row = ""
    for piece in closed:
        if row and len(row) + 1 + len(piece) > LINE_WIDTH:
            lines.append(row)
            row = ""
        row = f"{row} {piece}" if row else indent + piece
    lines.append(row)
    return "\n".join(lines)


def _field_line(key: str, value: HeaderValue) -> Tuple[str, List[Substitution]]:
    """The line(s) of one field, and the substitutions its value took."""
    if isinstance(value, list):
        written = [writable(item, in_list=True) for item in value]
        items = [text for text, _ in written]
        found = [kind for _, kinds in written for kind in kinds]
        return _wrapped(key, [item + "," for item in items[:-1]] + items[-1:], " "), found
    if key == "description":
        # Prose: its blanks are the writer's to lay out, line breaks included.
        text, found = writable(" ".join(value.split()))
        if len(f"{key} = {{{text}}}") <= LINE_WIDTH:
            return f"{key} = {{{text}}}", found
        return _wrapped(key, text.split(), "  "), found
    text, found = writable(value)
    if key in BRACED_TEXT_KEYS:
        return f"{key} = {{{text}}}", found
    return f"{key} = {text}", found


def header_text(fields: Mapping[str, HeaderValue]) -> str:
    """The header: ENVI, then each field in order; lists and the description wrapped at 80
    characters, map info and the coordinate system on one line, as the ENVI program writes
    them. Every header it writes reads back, through cubelift.read_header, to the values
    written, where ENVI can say them as they are. ENVI has no escapes, so elsewhere it
    substitutes, with one CaptureWarning for each key that names what was substituted:

    - characters UTF-8 cannot encode (lone surrogates) become U+FFFD;
    - control characters and line breaks become a space;
    - braces become parentheses: '{' '(', '}' ')';
    - in an item of a list, a comma becomes a semicolon, and an empty item '-'.

    Blanks around a value or an item are dropped, as the reader drops them. The description
    is prose: it reads back with each run of blanks one space. Metadata given by the user is
    checked before (envi_metadata.checked_metadata) and refused where it would be substituted.
    A key that cannot be written (empty, not as the reader gives keys back, starting with ';'
    or holding '=') is a ValueError.
    """
    lines = ["ENVI"]
    for key, value in fields.items():
        problem = key_problem(key)
        if problem is not None or header_key(key) != key:
            raise ValueError(f"header key {key!r} cannot be written: "
                             f"{problem or 'it is not in lower case with single spaces'}")
        if key == "description" and isinstance(value, list):
            raise ValueError("the header's description is text, not a list")
        line, found = _field_line(key, value)
        if found:
            substituted = ", ".join(dict.fromkeys(kind.written for kind in found))
            warnings.warn(f"header key '{key}' is written with {substituted}: an ENVI header "
                          "cannot hold them there", CaptureWarning, stacklevel=3)
        lines.append(line)
    return "\n".join(lines) + "\n"


def write_fields(path: PathLike, fields: Mapping[str, HeaderValue]) -> None:
    """Writes the header of `fields` (see header_text) at `path`."""
    text = header_text(fields)
    # UTF-8 and \n whatever the system's defaults (Windows: its ANSI code page and \r\n).
    with open(path, "w", encoding="utf-8", newline="\n") as header:
        header.write(text)


def write_header(path: PathLike, width: int, height: int, bands: int, byte_order: int = 0,
                 header_offset: int = 0, wavelengths: Optional[Iterable[float]] = None,
                 description: str = "cubelift capture", *, data_type: int = 12,
                 interleave: str = "bil") -> None:
    """Writes an ENVI header for a capture, by default uint16 (data type 12) and
    band-interleaved-by-line; wavelengths in nanometres, written to two decimals."""
    fields: Dict[str, HeaderValue] = {
        "description": description, "samples": str(width), "lines": str(height),
        "bands": str(bands), "header offset": str(header_offset),
        "file type": "ENVI Standard", "data type": str(data_type), "interleave": interleave,
        "byte order": str(byte_order)}
    if wavelengths is not None:
        fields["wavelength units"] = "Nanometers"
        fields["wavelength"] = [f"{w:.2f}" for w in wavelengths]
    write_fields(path, fields)
