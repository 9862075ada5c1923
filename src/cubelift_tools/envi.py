"""The public names of cubelift's ENVI capture model, gathered in one module.

- pairing (:mod:`cubelift_tools.pairing`): given either file of a capture (``x.hdr``,
  ``x.raw.hdr``, ``x.raw``, ``x.dat``, ``x.img``, ``x.bil``, ``x.bsq``, ``x.bip``, ``x.bin``,
  ``x.sli``, ``x`` without extension, or the name ``x`` both files share), :func:`find_pair`
  finds the other;
- the capture (:mod:`cubelift_tools.capture`): :func:`open_capture` reads the header and checks
  that the capture is one cubelift converts (a raw raster in any interleave and data type of
  ``cubelift.formats``, either byte order, any header offset, a raw file whose size matches);
- references (:mod:`cubelift_tools.references`): :func:`open_reference` opens a dark or white
  reference, with or without header, :func:`find_references` finds them beside a capture as
  camera software writes them;
- the window plan (:mod:`cubelift_tools.plan`): a capture in one mode, converted window by
  window.
"""
from cubelift_tools.capture import DATA_TYPES, INTERLEAVES, Capture, Layout, open_capture
from cubelift_tools.errors import CaptureError, CaptureNotFound, CaptureWarning, ConversionError
from cubelift_tools.headers import HeaderValue, write_header
from cubelift_tools.pairing import RAW_EXTENSIONS, PathLike, capture_name, find_header, find_pair
from cubelift_tools.plan import WindowPlan, plan_windows
from cubelift_tools.references import (
    Calibration,
    Reference,
    find_references,
    open_reference,
    references_beside,
    resolve_references,
)
from cubelift_tools.selection import Selection, SelectionError

__all__ = [
    "DATA_TYPES", "INTERLEAVES", "RAW_EXTENSIONS", "Calibration", "Capture", "CaptureError",
    "CaptureNotFound", "CaptureWarning", "ConversionError", "HeaderValue", "Layout", "PathLike",
    "Reference", "Selection", "SelectionError", "WindowPlan", "capture_name", "find_header",
    "find_pair", "find_references", "open_capture", "open_reference", "plan_windows",
    "references_beside", "resolve_references", "write_header",
]
