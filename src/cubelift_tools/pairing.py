"""Finding the two files of a capture: its header and its raw (data) file.

A header is ``x.EXT.hdr`` or ``x.hdr`` for a raw file ``x.EXT`` of any extension (radar and
atmospheric tools write ``x.rdr``, ``x.slc``), or ``x.hdr`` for one named ``x``, as GDAL pairs
them. A header ``x.hdr`` looks for ``x`` with the usual raw extensions (RAW_EXTENSIONS), then
``x`` itself, and last for the one other file ``x.EXT`` beside it (not a header, an extension
without dots, so that sidecars such as ``x.slc.aux.xml`` do not count); when several are there,
none is guessed. Extensions match in any letter case (``m.Raw``, ``q.Hdr``); a name in the exact
case asked for is taken first. The same names are looked for in a remote store (see
cubelift_tools.storage).
"""
from __future__ import annotations

import os
from typing import List, Optional, Sequence, Tuple, Union

from cubelift_tools.errors import CaptureNotFound
from cubelift_tools.storage import LOCAL, Storage

PathLike = Union[str, "os.PathLike[str]"]

# Tried in this order when a header's raw file is looked for; the last candidate
# is the name without extension.
RAW_EXTENSIONS = (".raw", ".dat", ".img", ".bil", ".bsq", ".bip", ".bin", ".sli")
HEADER_EXTENSION = ".hdr"


def _has_extension(name: str, extension: str) -> bool:
    return name.lower().endswith(extension)


def _raw_extension(name: str) -> str:
    """The raw-file extension `name` ends in, in lower case, or ''."""
    extension = os.path.splitext(name)[1].lower()
    return extension if extension in RAW_EXTENSIONS else ""


def _existing(stem: str, extension: str, storage: Storage) -> Optional[str]:
    """The file `stem` + `extension`: the exact name when it is there, else the same stem
    with the extension in another letter case."""
    exact = stem + extension
    if storage.isfile(exact):
        return exact
    if not extension:
        return None
    folder, base = storage.split(stem)
    for name in storage.listdir(folder):
        if name.startswith(base) and name[len(base):].lower() == extension.lower():
            candidate = storage.join(folder, name)
            if storage.isfile(candidate):
                return candidate
    return None


def _first_existing(candidates: Sequence[Tuple[str, str]], storage: Storage) -> Optional[str]:
    """The first (stem, extension) of `candidates` that names a file."""
    for stem, extension in candidates:
        found = _existing(stem, extension, storage)
        if found is not None:
            return found
    return None


def _header_candidates(raw: str) -> List[Tuple[str, str]]:
    """Headers that may describe the raw file `raw`: x.EXT.hdr first, then x.hdr."""
    candidates = [(raw, HEADER_EXTENSION)]
    stem, extension = os.path.splitext(raw)
    if extension:
        candidates.append((stem, HEADER_EXTENSION))
    return candidates


def _raw_candidates(header: str) -> List[Tuple[str, str]]:
    """Raw files that the header `header` may describe."""
    stem = header[:-len(HEADER_EXTENSION)]
    extension = _raw_extension(stem)
    if extension:  # x.raw.hdr names its raw file
        return [(stem[:-len(extension)], stem[-len(extension):])]
    return [(stem, extension) for extension in RAW_EXTENSIONS] + [(stem, "")]


def _looked_for(candidates: Sequence[Tuple[str, str]]) -> str:
    names = ", ".join(dict.fromkeys(stem + extension for stem, extension in candidates))
    return names + " (extensions in any letter case)"


def _other_data_files(header: str, storage: Storage) -> List[str]:
    """The files x.EXT beside the header x.hdr that are not headers, EXT without dots."""
    folder, base = storage.split(header[:-len(HEADER_EXTENSION)])
    names = (name for name in storage.listdir(folder) if name.startswith(base + "."))
    extensions = ((name, name[len(base) + 1:]) for name in names)
    found = (storage.join(folder, name) for name, extension in extensions
             if extension and "." not in extension and extension.lower() != HEADER_EXTENSION[1:])
    return [path for path in found if storage.isfile(path)]


def _names(paths: Sequence[str]) -> str:
    """'a', 'a and b', 'a, b and c'."""
    return " and ".join([", ".join(paths[:-1]), paths[-1]] if len(paths) > 1 else paths)


def data_file_names(header: str) -> str:
    """The names the raw file of the header `header` is looked for by, as messages say them."""
    candidates = _raw_candidates(header)
    if len(candidates) == 1:  # x.EXT.hdr names its raw file
        return _looked_for(candidates)
    stem = header[:-len(HEADER_EXTENSION)]
    return f"{_looked_for(candidates)}, then the one other file {stem}.EXT"


class DataFileMissing(CaptureNotFound):
    """A header whose raw file is not there."""


def _data_file(header: str, storage: Storage, needed: bool) -> str:
    """The raw file of `header`; when it is not there and not `needed`, the name it would
    have."""
    candidates = _raw_candidates(header)
    found = _first_existing(candidates, storage)
    if found is not None:
        return found
    others = _other_data_files(header, storage) if len(candidates) > 1 else []
    if len(others) == 1:
        return others[0]
    if not needed:
        return candidates[0][0] + candidates[0][1]
    message = f"No raw file found for header {header}; looked for {data_file_names(header)}"
    if others:
        message += f"; {_names(others)} could each be it: give the data file"
    raise DataFileMissing(message)


def capture_name(path: PathLike) -> str:
    """The name of a capture given by either file: x for x.hdr, x.raw.hdr, x.raw or x."""
    path = os.fspath(path)
    name = os.path.basename(os.path.normpath(path)) if "://" not in path else \
        path.rstrip("/").rsplit("/", 1)[-1]
    if _has_extension(name, HEADER_EXTENSION):
        name = name[:-len(HEADER_EXTENSION)]
    extension = _raw_extension(name)
    return name[:-len(extension)] if extension else name


def find_header(path: PathLike, storage: Storage = LOCAL) -> Optional[str]:
    """The header of the raw file `path`, or None when it has none."""
    return _first_existing(_header_candidates(os.fspath(path)), storage)


def find_pair(path: PathLike, storage: Storage = LOCAL,
              data_needed: bool = True) -> Tuple[str, str]:
    """(header, raw) for either file of a capture, or for the name both files start with.

    CaptureNotFound (a FileNotFoundError) names the files that were looked for. Without
    `data_needed`, a header whose raw file is missing pairs with the name it would have.
    """
    path = os.fspath(path)
    if not storage.isfile(path):  # a file, the usual case, is known by one look
        if storage.isdir(path):
            raise CaptureNotFound(f"{path} is a folder, not a capture file")
        if not storage.exists(path):
            # The name both files share: x for x.hdr with x.raw, or x.raw.hdr with x.raw
            named = [found for found in files_of_name(path, storage) if is_header_name(found)]
            if not named:
                raise CaptureNotFound(f"No such file: {path}")
            path = named[0]
    if is_header_name(path):
        return path, _data_file(path, storage, data_needed)
    candidates = _header_candidates(path)
    found = _first_existing(candidates, storage)
    if found is None:
        raise CaptureNotFound(f"No header found for raw file {path}; looked for "
                              + _looked_for(candidates))
    return found, path


def is_header_name(path: str) -> bool:
    return _has_extension(path, HEADER_EXTENSION)


def files_of_name(name: str, storage: Storage = LOCAL) -> List[str]:
    """The files there of the capture named `name` (x: x.hdr, x.EXT.hdr, x.EXT, x), headers
    first."""
    headers = [(name, HEADER_EXTENSION)] + [(name + extension, HEADER_EXTENSION)
                                            for extension in RAW_EXTENSIONS]
    raws = [(name, extension) for extension in RAW_EXTENSIONS] + [(name, "")]
    found = (_existing(stem, extension, storage) for stem, extension in headers + raws)
    return [path for path in found if path is not None]
