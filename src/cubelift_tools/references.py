"""Dark and white references: found beside a capture, opened, checked against it, and their
means taken once.

A reference is a raw file without header (unsigned 16-bit, band-interleaved-by-line, this
machine's byte order) or a pair with a header, which then says how to read it. Camera software
writes them beside the capture as ``DARKREF_NAME`` and ``WHITEREF_NAME`` for a capture ``NAME``,
or as ``darkReference`` and ``whiteReference`` in its folder, each with its header.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import cubelift
from cubelift_tools.capture import Capture, Layout, open_capture
from cubelift_tools.errors import CaptureError, converting
from cubelift_tools.pairing import PathLike, capture_name, files_of_name, find_header, find_pair, is_header_name
from cubelift_tools.storage import LOCAL, Storage, storage_of

# (dark means, white means - dark means), each (bands, samples), from cubelift.reference_means
Calibration = Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]
# Where camera software puts the references of a capture NAME, in the capture's folder.
REFERENCE_NAMES = (("DARKREF_{name}", "WHITEREF_{name}"), ("darkReference", "whiteReference"))


@dataclass(frozen=True)
class Reference:
    """A dark or white reference: its raw file and, when it has a header, what that says."""

    raw_path: str
    described: Optional[Capture] = None
    storage: Storage = LOCAL  # where the raw file is

    @property
    def layout(self) -> Optional[Layout]:
        """None for a headerless file (unsigned 16-bit, bil, this machine's byte order)."""
        return None if self.described is None else self.described.layout

    def scaled_layout(self) -> Optional[Dict[str, Any]]:
        """The layout with the scaling its own header gives, when it gives any."""
        if self.described is None:
            return None
        layout: Dict[str, Any] = dict(self.described.layout)
        scaling = self.described.value_meaning.scaling(self.described.bands,
                                                       self.described.header_path)
        if scaling is not None:
            layout["scaling"] = scaling
        return layout

    @property
    def shown_path(self) -> str:
        """The file a user knows it by: its header when it has one."""
        return self.raw_path if self.described is None else self.described.header_path


ReferenceOption = Union[PathLike, Reference, None]


def open_reference(path: Union[PathLike, Reference], capture: Capture) -> Reference:
    """A dark or white reference for `capture`.

    A raw file without header is taken as it is; one with a header (given by either file) is
    read as its header describes it, and must have the capture's samples and bands.
    """
    if isinstance(path, Reference):
        return path
    path = os.fspath(path)
    options = capture.storage.option_values  # a remote reference is reached as its capture is
    storage = storage_of(path, options)
    if storage.isfile(path) and not is_header_name(path) and find_header(path, storage) is None:
        return Reference(path, storage=storage)
    reference = open_capture(path, check_size=False, storage_options=options)
    reference.check_size(longer=False)
    if reference.compressed:
        raise CaptureError(f"reference {reference.header_path}: its data file is compressed, "
                           "which cubelift reads for captures only; decompress it first")
    if (reference.width, reference.bands) != (capture.width, capture.bands):
        raise CaptureError(f"reference {reference.header_path} has {reference.width} samples and "
                           f"{reference.bands} bands, but the capture {capture.header_path} has "
                           f"{capture.width} and {capture.bands}")
    return Reference(reference.raw_path, reference, reference.storage)


@dataclass(frozen=True)
class Beside:
    """What stands beside a capture under a reference's name: the reference when it can
    calibrate the capture, else why not."""

    path: str  # the file found: the header when there is one
    reference: Optional[Reference]
    problem: Optional[str]


def _beside(capture: Capture, name: str) -> Optional[Beside]:
    """The reference `name` in the capture's folder; None when no file of that name is there."""
    storage = capture.storage
    found = files_of_name(storage.join(storage.split(capture.raw_path)[0], name), storage)
    if not found:
        return None
    try:
        header, _ = find_pair(found[0], storage)  # a header without data file, or the reverse, fails
        return Beside(header, open_reference(header, capture), None)
    except CaptureError as error:
        return Beside(found[0], None, str(error))


def reference_names(name: str) -> List[Tuple[str, str]]:
    """The names (dark, white) that camera software gives the references of a capture `name`,
    in its folder."""
    return [(dark.format(name=name), white.format(name=name)) for dark, white in REFERENCE_NAMES]


def _name_pairs(capture: Capture) -> List[Tuple[str, str]]:
    return reference_names(capture_name(capture.raw_path))


def _folder_of(path: str) -> str:
    return path.rstrip("/").rsplit("/", 1)[0] if "://" in path else \
        os.path.dirname(os.path.abspath(path))


def references_among(paths: Sequence[str]) -> Dict[str, Tuple[str, str]]:
    """Those of `paths` named as the references of another of them, a capture in the same
    folder: for each, ("dark" or "white", that capture's path)."""
    places = {(_folder_of(path), capture_name(path)): path for path in paths}
    found: Dict[str, Tuple[str, str]] = {}
    for path in paths:
        for pair in reference_names(capture_name(path)):
            for role, name in zip(("dark", "white"), pair):
                reference = places.get((_folder_of(path), name))
                if reference is not None and reference != path:
                    found.setdefault(reference, (role, path))
    return found


def references_beside(capture: Capture) -> List[Beside]:
    """Every reference file beside `capture`, each with whether it can calibrate it."""
    found = (_beside(capture, name) for pair in _name_pairs(capture) for name in pair)
    return [beside for beside in found if beside is not None]


def find_references(capture: Capture) -> Tuple[Reference, Reference]:
    """The dark and white references beside `capture`, as camera software writes them:
    DARKREF_NAME and WHITEREF_NAME for a capture NAME, or darkReference and whiteReference,
    each with its header. The error says what was looked for, or why what is there cannot be
    used."""
    problems = []
    for names in _name_pairs(capture):
        dark, white = (_beside(capture, name) for name in names)
        if dark is not None and white is not None and dark.reference and white.reference:
            return dark.reference, white.reference
        if dark is None and white is None:
            continue
        for name, beside in zip(names, (dark, white)):
            if beside is None:
                problems.append(f"{name} is not there")
            elif beside.problem is not None:
                problems.append(beside.problem)
    folder = capture.storage.split(capture.raw_path)[0] or os.curdir
    if problems:
        raise CaptureError(f"The references beside {capture.raw_path} cannot be used: "
                           + "; ".join(problems))
    looked_for = ", or ".join(f"{dark} and {white}" for dark, white in _name_pairs(capture))
    raise CaptureError(f"No references found beside {capture.raw_path}: looked in {folder} for "
                       f"{looked_for}, each with its header")


def resolve_references(capture: Capture, dark: ReferenceOption = None,
                       white: ReferenceOption = None, references: Optional[str] = None
                       ) -> Tuple[Optional[Reference], Optional[Reference]]:
    """The references to calibrate `capture` with: `dark` and `white`, or with
    references="auto" those beside the capture; (None, None) for none."""
    if references is not None:
        if references != "auto":
            raise CaptureError(f"references must be 'auto' or None, not {references!r}")
        if dark is not None or white is not None:
            raise CaptureError("give references='auto' or dark and white references, not both")
        return find_references(capture)
    if dark is None and white is None:
        return None, None
    if dark is None or white is None:
        missing = "dark" if dark is None else "white"
        raise CaptureError(f"dark and white references calibrate together: the {missing} "
                           "reference is missing")
    return open_reference(dark, capture), open_reference(white, capture)


def reference_means(capture: Capture, dark: Reference, white: Reference,
                    scale: bool = False) -> Calibration:
    """The references' means, read once for every window of `capture`; with `scale`, of each
    reference's values scaled as its own header says (as stored when it says nothing)."""
    dark_layout, white_layout = ((dark.scaled_layout(), white.scaled_layout()) if scale
                                 else (dark.layout, white.layout))
    # A remote reference is copied here first: references are small, and read whole.
    with dark.storage.local_copy(dark.raw_path) as dark_path, \
            white.storage.local_copy(white.raw_path) as white_path, converting():
        return cubelift.reference_means(dark_path, white_path, capture.width, capture.bands,
                                        dark_layout=dark_layout, white_layout=white_layout)
