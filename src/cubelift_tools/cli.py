"""The command line `cubelift`: describe, convert and preview ENVI captures.

Results go to standard output, errors to standard error, one line each. Exit status:
0 success, 1 when the work failed (for a batch: when any capture failed), 2 for a
usage error, 130 when interrupted (the results complete by then are kept, no partial one).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import textwrap
import threading
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from functools import partial
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, TextIO, Tuple, Type, Union

import numpy as np
from numpy.lib.format import open_memmap

import cubelift
from cubelift_tools import __version__, envi_writer, preview
from cubelift_tools.atomic import TargetExists, replaced_when_complete
from cubelift_tools.capture import (
    WAVELENGTH_UNITS,
    Capture,
    count_of_bytes,
    data_type_name,
    is_library,
    open_capture,
)
from cubelift_tools.compression import COMPRESSORS, DEFAULT_COMPRESSOR
from cubelift_tools.envi_writer import DTYPES, INTERLEAVES, checked_encoding
from cubelift_tools.errors import CaptureError, install_hint
from cubelift_tools.georeference import Georeference
from cubelift_tools.headers import HeaderValues, read_values
from cubelift_tools.library import library_header
from cubelift_tools.loader import band_wavelengths, selection_of
from cubelift_tools.pairing import capture_name, data_file_names
from cubelift_tools.parallel import Abandoned, Cancel, default_workers, run_all
from cubelift_tools.plan import WindowPlan, plan_windows
from cubelift_tools.references import references_among, references_beside
from cubelift_tools.selection import BandsOption, SelectionError, bands_within, parse_axis

# The output format of each result suffix: ENVI output is named by its header or data file.
OUTPUT_FORMATS = {".npy": "npy", ".zarr": "zarr", ".hdr": "envi", ".img": "envi", ".dat": "envi",
                  ".bsq": "envi", ".bil": "envi", ".bip": "envi"}
HELP_WIDTH = 78
DEFAULT_CHUNK_LINES = 64
NAMES_SHOWN = 5  # of a spectral library's spectra, by `info`
# The lengths of capture.WAVELENGTH_UNITS by their factor to nanometres, and the names of
# wavenumbers (cm-1) in headers.
LENGTH_NAMES = {1.0: "nm", 1000.0: "micrometres"}
WAVENUMBER_UNITS = ("wavenumber", "wavenumbers", "cm-1", "cm^-1", "1/cm")
CLIPPED_LIMIT = 0.001  # of an int16 result's values clipped to its range, past which it fails
# Failures of the work on one capture; anything else is a fault of this program.
WORK_ERRORS = (CaptureError, SelectionError, preview.PreviewError, cubelift.error, OSError, ValueError,
               MemoryError, RuntimeError)

DEFAULTS_DIFFER = (
    "The band-ratio derivative and the normalisation are off unless asked for, as in the "
    "xarray engine. The Python function cubelift.convert differs: its log_derive is on "
    "unless turned off.")


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line on standard error, status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


class Progress:
    """Progress bars on standard error (tqdm), shown only when it is a terminal."""

    def __init__(self) -> None:
        try:
            from tqdm import tqdm
        except ImportError:  # progress bars are optional
            self._tqdm: Any = None
        else:
            self._tqdm = tqdm

    @contextmanager
    def bar(self, total: int, unit: str, description: Optional[str] = None, leave: bool = True,
            shown: bool = True) -> Iterator[Callable[[int], object]]:
        """Yields a function that advances the bar by its argument."""
        if self._tqdm is None or not shown:
            yield lambda count: None
            return
        with self._tqdm(total=total, unit=unit, desc=description, leave=leave, disable=None,
                        file=sys.stderr) as bar:
            yield bar.update

    def say(self, text: str, stream: TextIO) -> None:
        """Writes a line without tearing a bar that is shown."""
        if self._tqdm is None:
            print(text, file=stream, flush=True)
        else:
            self._tqdm.write(text, file=stream)


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    if isinstance(error, WORK_ERRORS):
        return text or type(error).__name__
    return f"{type(error).__name__}: {text}"


def _triple_of(kind: Callable[[str], Any], what: str) -> Callable[[str], Tuple[Any, ...]]:
    def parse(text: str) -> Tuple[Any, ...]:
        try:
            values = tuple(kind(item) for item in text.split(","))
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not three {what} separated by commas") from None
        if len(values) != 3:
            raise argparse.ArgumentTypeError(f"'{text}' is not three {what} separated by commas") from None
        return values
    return parse


def _axis_of(text: str) -> Union[slice, Tuple[int, ...]]:
    """A range A:B[:S] or indices separated by commas, as the selection reads them."""
    try:
        return parse_axis(text)
    except SelectionError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


GOOD_BANDS = "good"


def _bands_of(text: str) -> Union[slice, Tuple[int, ...], str]:
    """A range A:B[:S], band numbers separated by commas, or 'good'."""
    return text if text == GOOD_BANDS else _axis_of(text)


def _wavelength_range(text: str) -> Tuple[float, float]:
    try:
        low, high = (float(part) for part in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a range of wavelengths LOW:HIGH in "
                                         "nm") from None
    return low, high


def _storage_option(text: str) -> Tuple[str, Any]:
    """KEY=VALUE, the value read as JSON when it is (true, 3, {...}), else as text."""
    key, found, value = text.partition("=")
    if not found or not key:
        raise argparse.ArgumentTypeError(f"'{text}' is not KEY=VALUE")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value


def _add_storage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--storage-option", metavar="KEY=VALUE", type=_storage_option,
                        action="append", default=[], dest="storage_options",
                        help="an option of the remote store that URLs (s3://, gs://, "
                             "https://, ...) name, such as endpoint_url=http://host:9000 or "
                             "anon=true; repeat for more")


def _add_region(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--lines", metavar="A:B", type=_axis_of,
                        help="only these lines (A:B or A:B:S, counted from 0, end excluded; "
                             "or numbers separated by commas)")
    parser.add_argument("--samples", metavar="A:B", type=_axis_of,
                        help="only these samples (A:B or A:B:S, counted from 0, end excluded; "
                             "or numbers separated by commas)")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number of 1 or more")
    return value


def _add_references(parser: argparse.ArgumentParser, use: str) -> None:
    parser.add_argument("--dark", metavar="D", help=f"dark reference (raw file or header) {use}")
    parser.add_argument("--white", metavar="W", help=f"white reference (raw file or header) {use}")
    parser.add_argument("--references", choices=("auto",),
                        help="'auto': the references beside the capture, DARKREF_NAME and "
                             "WHITEREF_NAME or darkReference and whiteReference, each with "
                             "its header (instead of --dark and --white)")


def _add_value_meaning(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--scale", action="store_true",
                        help="scale the stored values as the header says (data gain and offset "
                             "values, or reflectance scale factor), references by their own "
                             "headers, before anything else (off unless given)")
    parser.add_argument("--nodata", choices=("nan",),
                        help="'nan': samples equal to the header's data ignore value become NaN "
                             "(normalisation passes over them)")


def _check_references_go_together(args: argparse.Namespace,
                                  parser: argparse.ArgumentParser) -> None:
    if (args.dark is None) != (args.white is None):
        parser.error("--dark and --white go together: give both or neither")
    if args.references is not None and args.dark is not None:
        parser.error("--references auto replaces --dark and --white: give one or the other")


def _plan(args: argparse.Namespace, capture: Capture, bands: Union[BandsOption, str] = None,
          workers: int = 1,
          normalize: bool = False, derivative: bool = False) -> WindowPlan:
    """The capture in the mode asked for, with the references asked for, and the bands, lines
    and samples asked for (checked first, before anything is read)."""
    chosen: BandsOption
    if isinstance(bands, str):  # 'good': with the derivative, each band's lower capture band decides
        chosen = capture.band_meaning.good_bands(capture.output_bands(derivative))
    else:
        chosen = bands
    within: Optional[Tuple[float, float]] = getattr(args, "wavelengths_within", None)
    if within is not None:
        listed = band_wavelengths(capture, derivative)
        chosen = bands_within(within[0], within[1], listed, capture.header_path)
    selection = selection_of(capture, derivative, chosen, None, args.lines, args.samples)
    plan = plan_windows(capture, args.dark, args.white, args.references, normalize, derivative,
                        workers, scale=args.scale, nodata=args.nodata)
    return plan.select(selection)


def _paragraphs(*texts: str) -> str:
    """Texts as paragraphs of the width help is printed in."""
    return "\n\n".join(textwrap.fill(text, HELP_WIDTH, break_on_hyphens=False) for text in texts)


def build_parser() -> Parser:
    parser = Parser(prog="cubelift", formatter_class=argparse.RawDescriptionHelpFormatter,
                    description=_paragraphs(
                        "Describe, convert and preview ENVI raw captures, read as their headers "
                        "describe them (interleave bsq, bil or bip; data types 1, 2, 3, 4, 5, "
                        "12, 13, 14 and 15; either byte order; any header offset).",
                        "Each PATH may be the header of a capture (x.hdr, x.raw.hdr), its raw "
                        "file of any extension (x.raw, x.dat, x.img, x.bil, x.rdr, ..., or x), "
                        "or the name x that both share. A raw file longer than its header "
                        "describes is read as far as the header describes, with a warning. "
                        "Exit status: 0 success, 1 failure of the work, 2 usage error."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    verbs = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    info = verbs.add_parser(
        "info", help="what the header says, and whether the raw file's size matches it",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_paragraphs(
            "Print the capture's geometry, data type, interleave, byte order, header offset, "
            "wavelength range in the units the header gives, scaling values, map, the "
            "references found beside it and whether the raw file's size matches the header; "
            "for a spectral library, its count of spectra, their names and the wavelengths of "
            "their points.",
            "Exit status 0 when the raw file holds what the header describes (the bytes of a "
            "longer one that are not read are counted), or when it is missing (the header is "
            "described, and the names looked for given); 1 when it is shorter (the message "
            "says how many whole lines it holds) or the capture cannot be read."))
    info.add_argument("path", metavar="PATH", help="header or raw file of the capture")
    _add_storage_options(info)
    info.set_defaults(run=run_info, parser=info)

    convert = verbs.add_parser(
        "convert", help="convert captures to float32 .npy, .zarr or ENVI",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_paragraphs(
            "Convert captures to float32 arrays of shape (bands, lines, samples), as "
            "cubelift_tools.load does, streaming windows of lines so that memory stays bounded.",
            DEFAULTS_DIFFER,
            "With one PATH and an OUT ending in .npy or .zarr, the result is written there; "
            "ending in .hdr (data in .img) or .img, .dat, .bsq, .bil, .bip (header in .hdr), "
            "an ENVI file is written, with the source's wavelengths, band lists and map. "
            "Otherwise OUT is a folder (created when missing) that gets one result per "
            "capture, named after it. A capture that fails is reported and the others are "
            "still converted; the exit status is then 1. Zarr output needs the xarray extra.",
            "A result that exists is refused (an error, exit status 1) unless --overwrite is "
            "given. Each result is written under a temporary name beside it and takes its name "
            "only when complete; an ENVI result's header and data file replace the old ones "
            "together, so a failure leaves the old pair or the new pair, never a mix. "
            "Interrupted (Ctrl-C), the command stops after the windows under way, removes what "
            "it had begun, keeps and reports every result already complete and exits with "
            "status 130; a second Ctrl-C stops at once. Run again, it removes what a killed run "
            "left."))
    convert.add_argument("paths", metavar="PATH", nargs="+", help="header or raw file of a capture")
    _add_storage_options(convert)
    convert.add_argument("-o", "--output", metavar="OUT", required=True,
                         help="result file (.npy, .zarr, or ENVI .hdr/.img/.bsq/.bil/.bip) for "
                              "one capture, or a folder")
    _add_references(convert, "to calibrate against; give both or neither")
    convert.add_argument("--normalize", action="store_true",
                         help="subtract the cube's minimum, then divide by its maximum "
                              "(off unless given)")
    convert.add_argument("--derivative", action="store_true",
                         help="band-ratio derivative band[b+1]/band[b] - 1, one band fewer "
                              "(off unless given)")
    _add_value_meaning(convert)
    bands = convert.add_mutually_exclusive_group()
    bands.add_argument("--bands", metavar="A:B", type=_bands_of,
                       help="only these bands of the result: a range A:B[:S] or numbers "
                            "separated by commas, counted from 0; or 'good', the bands the "
                            "header's bad band list marks good")
    bands.add_argument("--wavelengths", metavar="LOW:HIGH", type=_wavelength_range,
                       dest="wavelengths_within",
                       help="only the bands whose wavelengths lie between LOW and HIGH nm")
    _add_region(convert)
    convert.add_argument("--chunk-lines", metavar="N", type=_positive, default=DEFAULT_CHUNK_LINES,
                         help=f"lines converted at a time, and the Zarr chunk height "
                              f"(default {DEFAULT_CHUNK_LINES})")
    convert.add_argument("--format", choices=("npy", "zarr", "envi"),
                         help="format of the results written into a folder (default npy; envi "
                              "writes NAME.hdr and NAME.img)")
    convert.add_argument("--interleave", choices=INTERLEAVES,
                         help="interleave of ENVI output (default bsq, or as -o x.bil names it)")
    convert.add_argument("--dtype", choices=DTYPES,
                         help="sample type of ENVI output (default float32; int16 needs "
                              "--output-scale)")
    convert.add_argument("--output-scale", metavar="F", type=float,
                         help="int16 ENVI output stores value × F, rounded (such as 10000), and "
                              "records F as its reflectance scale factor. Values beyond "
                              "-32767..32767 once scaled are clipped and counted: a warning "
                              f"when they are at most {100 * CLIPPED_LIMIT:g}%% of the values; "
                              "when more, the capture fails (exit status 1), its result kept")
    convert.add_argument("--overwrite", action="store_true",
                         help="replace results that exist (refused unless given)")
    convert.add_argument("-j", "--jobs", metavar="N", type=_positive, default=default_workers(),
                         help="threads converting at once: windows of a capture side by "
                              "side, and up to N captures of a batch at once (default: the "
                              f"machine's cores, at most 8; here {default_workers()})")
    convert.add_argument("--zarr-compressor", choices=COMPRESSORS, default=DEFAULT_COMPRESSOR,
                         help=f"compressor of Zarr chunks (default {DEFAULT_COMPRESSOR}, the "
                              "quickest to write; blosc-lz4 stores less)")
    convert.set_defaults(run=run_convert, parser=convert)

    pick = verbs.add_parser(
        "preview", help="a quick-look RGB picture (PNG)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_paragraphs(
            "Write a quick-look RGB picture, one pixel per sample and line.",
            "Red, green and blue are the bands nearest the given wavelengths (default "
            "640,550,460 nm); a wavelength farther from its nearest band than that band's FWHM "
            "(without fwhm in the header, half the largest gap between bands) is refused, unless "
            "--wavelength-tolerance allows it. "
            "Without wavelengths in nanometres, evenly spaced bands are shown (and "
            "a note says so). Each channel is stretched between its 2nd and 98th percentiles."))
    pick.add_argument("path", metavar="PATH", help="header or raw file of the capture")
    _add_storage_options(pick)
    pick.add_argument("-o", "--output", metavar="PNG", required=True,
                      help="the picture to write (.png)")
    choice = pick.add_mutually_exclusive_group()
    choice.add_argument("--wavelengths", metavar="R,G,B", type=_triple_of(float, "wavelengths"),
                        help="wavelengths in nm for red, green and blue (default 640,550,460)")
    choice.add_argument("--bands", metavar="R,G,B", type=_triple_of(int, "band numbers"),
                        help="band numbers for red, green and blue, counted from 0 as in the "
                             "converted cube without derivative; no distance check")
    pick.add_argument("--wavelength-tolerance", metavar="NM", type=float,
                      help="how far in nm a wavelength may lie from its nearest band (default: "
                           "that band's FWHM, else half the largest gap between bands)")
    _add_region(pick)
    _add_references(pick, "to calibrate against before stretching; give both or neither")
    _add_value_meaning(pick)
    pick.set_defaults(run=run_preview, parser=pick)

    refs = verbs.add_parser(
        "refs", help="virtual Zarr references to the captures' data files (kerchunk, Icechunk)",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_paragraphs(
            "Write references that let any Zarr reader read the captures where they are, "
            "without a copy: chunks of whole lines (of one band in bsq files) of 8 to 16 MB, "
            "the header's band metadata, map, no-data value and scaling with them. Only the "
            "headers are read. Several captures of the same layout and band metadata are one "
            "array along a new first dimension, capture.",
            "Needs the virtual extra: in cubelift's source folder, python3 -m pip install "
            "'.[virtual]'."))
    refs.add_argument("paths", metavar="PATH", nargs="+", help="header or raw file of a capture")
    _add_storage_options(refs)
    target = refs.add_mutually_exclusive_group(required=True)
    target.add_argument("-o", "--output", metavar="JSON", help="kerchunk references to write")
    target.add_argument("--icechunk", metavar="PATH",
                        help="a new Icechunk repository to write, which records each data "
                             "file's ETag (or modification time) and refuses changed ones")
    refs.set_defaults(run=run_refs, parser=refs)
    return parser


# info


def _references_beside(capture: Capture) -> List[str]:
    """A line for each reference beside the capture: whether it fits, and why not."""
    found = references_beside(capture)
    if not found:
        return ["none beside the capture"]
    return [f"{beside.path}: " + ("fits" if beside.problem is None
                                  else f"does not fit: {beside.problem}") for beside in found]


def _band_meaning_rows(capture: Capture) -> List[Tuple[str, str]]:
    """Rows for what the header says of the bands, their values and the map, when it says it."""
    meaning = capture.band_meaning
    rows = []
    if meaning.good is not None:
        bad = [str(band) for band, good in enumerate(meaning.good) if not good]
        rows.append(("bad bands", f"{len(bad)} of {capture.bands}" + (f": {', '.join(bad)}" if bad else "")))
    if meaning.default_bands is not None:
        shown = ", ".join(str(band) for band in meaning.default_bands)
        rows.append(("default bands", f"{shown} (counted from 0)"))
    values = capture.value_meaning
    scaling = values.described_scaling()
    if scaling is not None:
        rows.append(("scaling", scaling + " (with --scale)"))
    if values.ignore_value is not None:
        rows.append(("no-data value", str(values.ignore_value)))
    georeference = capture.georeference
    if georeference is not None:
        rows.extend(_map_rows(georeference, capture.width, capture.height))
    return rows


def _map_rows(georeference: Georeference, samples: int, lines: int) -> List[Tuple[str, str]]:
    """The coordinate system (its EPSG code where it has one), the pixel size in its units and
    the coordinates of the raster's outer corners."""
    crs_row, units = "no coordinate reference system", ""
    if georeference.crs_wkt is not None:
        from pyproj import CRS  # present: the CRS was read with it

        crs = CRS.from_wkt(georeference.crs_wkt)
        authority = crs.to_authority(min_confidence=100)
        crs_row = f"{':'.join(authority)}  {crs.name}" if authority else crs.name
        units = f" {crs.axis_info[0].unit_name}" if crs.axis_info else ""
    x0, dxc, dxl, y0, dyc, dyl = georeference.transform
    size = f"{math.hypot(dxc, dxl):g} x {math.hypot(dyc, dyl):g}{units}"  # as map info gives them
    corners = ", ".join(
        f"{name} ({x0 + column * dxc + line * dxl:.12g}, {y0 + column * dyc + line * dyl:.12g})"
        for name, column, line in (("upper left", 0, 0), ("upper right", samples, 0),
                                   ("lower left", 0, lines), ("lower right", samples, lines)))
    return [("map", crs_row + (", rotated" if georeference.rotated else "")),
            ("pixel size", size), ("corners", corners)]


def _size_row(capture: Capture, size: int) -> str:
    """What the raw file's size of `size` bytes says of it."""
    if capture.compressed:
        return "gzip-compressed (file compression = 1): its size is checked as it is decompressed"
    if capture.size_problem(size):
        return "does not match the header"
    extra = capture.extra_bytes(size)
    if extra:
        return (f"{count_of_bytes(extra)} more than the header describes "
                f"({capture.expected_size}); those are not read")
    return "matches the header"


def _wavelength_row(wavelengths: Optional[Tuple[float, ...]], units: Optional[str]) -> str:
    """The range of `wavelengths` (in nanometres when `units` are a length) in the units the
    header gives, which are never taken for nanometres when it gives none."""
    if wavelengths is None:
        return "none listed"
    low, high = min(wavelengths), max(wavelengths)
    if units is None or not units.strip():
        return (f"{low:g} to {high:g}, units not given (no 'wavelength units'; selections by "
                "wavelength take them as nm)")
    written = " ".join(units.split())
    header = f"(header: {written})"
    per_unit = WAVELENGTH_UNITS.get(written.lower())
    if per_unit == 1.0:
        return f"{low:g} to {high:g} nm {header}"
    if per_unit is not None:
        return (f"{low / per_unit:g} to {high / per_unit:g} {LENGTH_NAMES[per_unit]}, "
                f"{low:g} to {high:g} nm {header}")
    if written.lower() in WAVENUMBER_UNITS:
        return f"{low:g} to {high:g} wavenumbers, cm-1 {header}"
    return f"{low:g} to {high:g}, units unknown {header}"


def _library_rows(capture: Capture, values: HeaderValues) -> List[Tuple[str, str]]:
    """Rows for a spectral library: its spectra, a line each, and the wavelengths of their
    points."""
    library = library_header(capture, values)
    if library.names is None:
        names = "not named (no 'spectra names')"
    else:
        names = ", ".join(library.names[:NAMES_SHOWN])
        if len(library.names) > NAMES_SHOWN:
            names += f", ... ({len(library.names)} names)"
    wavelengths = _wavelength_row(library.wavelengths, library.wavelength_units)
    return [("library", f"ENVI Spectral Library of {capture.height} spectra, {capture.width} "
                        "points each (a spectrum per line)"),
            ("spectra", names),
            ("wavelengths", wavelengths + (", one per point" if library.wavelengths else ""))]


def _describe(capture: Capture, size: Optional[int]) -> List[str]:
    """The rows of `info`; a `size` of None says that the raw file is missing."""
    order = {0: "little-endian", 1: "big-endian"}[capture.byte_order]
    values = read_values(capture.header_path, capture.storage)
    rows = [
        ("header", capture.header_path),
        ("raw file", capture.raw_path if size is not None else
         f"missing: looked for {data_file_names(capture.header_path)}"),
        ("samples", str(capture.width)),
        ("lines", str(capture.height)),
        ("bands", str(capture.bands)),
        ("data type", f"{capture.data_type} ({data_type_name(capture.data_type)})"),
        ("interleave", capture.interleave),
        ("byte order", f"{capture.byte_order} ({order})"),
        ("header offset", f"{capture.header_offset} bytes"),
        *(_library_rows(capture, values) if is_library(values) else
          [("wavelengths", _wavelength_row(capture.wavelengths, capture.wavelength_units))]),
        *_band_meaning_rows(capture),
        *(("references" if i == 0 else "", line)
          for i, line in enumerate(_references_beside(capture))),
    ]
    if size is not None:
        rows.append(("size", f"{size} bytes, {_size_row(capture, size)}"))
    return [f"{name + ':' if name else '':<15}{value}" for name, value in rows]


def run_info(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        capture = open_capture(args.path, check_size=False,
                               storage_options=dict(args.storage_options), data_needed=False)
        storage = capture.storage
        size = storage.size(capture.raw_path) if storage.isfile(capture.raw_path) else None
        problem = None if size is None else capture.size_problem(size)
        print("\n".join(_describe(capture, size)))
    except WORK_ERRORS as error:
        return _fail(parser, _one_line(error))
    if problem:
        return _fail(parser, problem)
    return 0


# convert


def _targets(args: argparse.Namespace, parser: argparse.ArgumentParser) -> List[Path]:
    """Where each capture's result goes; a usage error when that cannot be decided."""
    output = Path(args.output)
    suffix = output.suffix.lower()
    if len(args.paths) == 1 and suffix in OUTPUT_FORMATS:
        if args.format is not None and args.format != OUTPUT_FORMATS[suffix]:
            parser.error(f"--format {args.format} does not agree with -o {args.output}")
        args.format = OUTPUT_FORMATS[suffix]
        _check_envi_options(args, parser, suffix)
        return [output]
    if suffix in OUTPUT_FORMATS:
        parser.error(f"{len(args.paths)} captures need a folder for -o, not {args.output}")
    args.format = args.format or "npy"
    _check_envi_options(args, parser, "")
    extension = ".hdr" if args.format == "envi" else f".{args.format}"
    targets = [output / (capture_name(path) + extension) for path in args.paths]
    seen: Dict[Path, str] = {}
    for path, target in zip(args.paths, targets):
        if target in seen:
            parser.error(f"{seen[target]} and {path} would both be written to {target}")
        seen[target] = path
    return targets


def _check_envi_options(args: argparse.Namespace, parser: argparse.ArgumentParser,
                       suffix: str) -> None:
    """Checks the ENVI output options, and takes the interleave from a .bsq, .bil or .bip
    result when none is given."""
    if args.format != "envi":
        given = [option for option, value in (("--interleave", args.interleave),
                                               ("--dtype", args.dtype),
                                               ("--output-scale", args.output_scale))
                 if value is not None]
        if given:
            parser.error(f"{', '.join(given)} apply to ENVI output (-o x.hdr), not {args.format}")
        return
    named = suffix[1:] if suffix in (".bsq", ".bil", ".bip") else None
    if args.interleave is not None and named is not None and args.interleave != named:
        parser.error(f"--interleave {args.interleave} does not agree with -o {args.output}")
    args.interleave = args.interleave or named or "bsq"
    args.dtype = args.dtype or "float32"
    try:
        args.encoding = checked_encoding(args.interleave, args.dtype, args.output_scale, None)
    except ValueError as error:
        parser.error(str(error).replace("output_scale", "--output-scale", 1))


def write_envi_file(plan: WindowPlan, target: Path, args: argparse.Namespace, workers: int,
                    cancel: Cancel, progress: Callable[[int], object]) -> Optional[str]:
    """Streams the converted capture into an ENVI file, windows of lines side by side. Values
    clipped to int16's range are a warning, or, past CLIPPED_LIMIT of them, a problem that
    fails the capture (returned; the result is kept)."""
    _, clipping = envi_writer.write_plan(plan, target, args.encoding, args.chunk_lines, workers,
                                         progress, cancel, overwrite=args.overwrite)
    if clipping.fraction > CLIPPED_LIMIT:
        return (f"{clipping.message()}: more than {100 * CLIPPED_LIMIT:g}% of the values; the "
                "result is kept (a smaller --output-scale keeps them in range)")
    clipping.warn()
    return None


def write_npy(plan: WindowPlan, target: Path, args: argparse.Namespace, workers: int,
              cancel: Cancel, progress: Callable[[int], object]) -> None:
    """Streams the converted capture into a .npy file, windows of lines side by side.

    The file is written under a temporary name beside the target and renamed when complete
    (cubelift_tools.atomic). Each window is converted straight into a fresh mapping of the
    file, so the pages written leave this process's resident memory once the window is done.
    """
    with replaced_when_complete([os.fspath(target)], args.overwrite) as (unfinished,):
        def convert_window(start: int, stop: int) -> int:
            result = open_memmap(unfinished, mode="r+")
            plan.convert(start, stop, out=result[:, start:stop, :])
            del result
            return stop - start

        open_memmap(unfinished, mode="w+", dtype=np.float32, shape=plan.shape)  # header, sparse data
        plan.run(convert_window, args.chunk_lines, workers, done=progress, cancel=cancel)


def write_zarr_store(plan: WindowPlan, target: Path, args: argparse.Namespace, workers: int,
                     cancel: Cancel, progress: Callable[[int], object]) -> None:
    """Writes the converted capture as a Zarr store (beside the target until complete)."""
    try:
        from cubelift_tools.zarr_export import write_plan
    except ImportError as error:
        raise RuntimeError(f"Zarr output needs cubelift's xarray extra ({error}): "
                           f"{install_hint('xarray')}") from None
    written = 0

    def lines_written(total: int) -> None:  # the Zarr export reports the lines written so far
        nonlocal written
        progress(total - written)
        written = total

    write_plan(plan, str(target), chunk_lines=args.chunk_lines, compressor=args.zarr_compressor,
               workers=workers, progress=lines_written, cancel=cancel, overwrite=args.overwrite)


def convert_one(path: str, target: Path, args: argparse.Namespace, bars: Progress, workers: int,
                cancel: Cancel) -> Tuple[str, Optional[str]]:
    """Converts one capture on `workers` threads; returns the line that reports its result, and
    the problem, if any, that fails it all the same."""
    plan = _plan(args, open_capture(path, storage_options=dict(args.storage_options)), args.bands,
                 workers, args.normalize, args.derivative)
    target.parent.mkdir(parents=True, exist_ok=True)
    write = {"zarr": write_zarr_store, "envi": write_envi_file, "npy": write_npy}[args.format]
    with bars.bar(plan.shape[1], "line", capture_name(path), leave=False) as advance:
        problem = write(plan, target, args, workers, cancel, advance)
    stored = args.encoding.describe() if args.format == "envi" else "float32"
    return f"{path} -> {target} {plan.shape} {stored}", problem


@dataclass(frozen=True)
class Report:
    """What a capture's conversion shows: its result's line on standard output, its failure's
    on standard error; a result kept despite a problem has both."""

    result: Optional[str]
    failure: Optional[str]


class InOrder:
    """Shows the reports of captures converted side by side in the order they were given: each
    as soon as those before it are shown. Reports are recorded by the threads that convert, so
    a capture that completes while the batch is being interrupted is still reported."""

    def __init__(self, bars: Progress, advance: Callable[[int], object]) -> None:
        self._bars = bars
        self._advance = advance
        self._lock = threading.Lock()
        self.reports: Dict[int, Report] = {}
        self._shown = 0

    def record(self, index: int, report: Report) -> None:
        with self._lock:
            self.reports[index] = report

    def show_ready(self, _: object = None) -> None:
        """Shows the reports that every earlier one is shown before."""
        while True:
            with self._lock:
                report = self.reports.get(self._shown)
            if report is None:
                return
            self._show(report)
            self._shown += 1

    def show_the_rest(self) -> None:
        """Shows the reports still held back by one that never came (after an interrupt)."""
        self.show_ready()
        with self._lock:
            held_back = [self.reports[index] for index in sorted(self.reports) if index > self._shown]
        for report in held_back:
            self._show(report)

    def _show(self, report: Report) -> None:
        if report.result is not None:
            self._bars.say(report.result, sys.stdout)
        if report.failure is not None:
            self._bars.say(report.failure, sys.stderr)
        self._advance(1)


@contextmanager
def _interrupt_cancels(cancel: Cancel) -> Iterator[threading.Event]:
    """Yields an event set by Ctrl-C, which sets `cancel` instead of raising wherever the main
    thread is: conversions stop after their windows under way, and a result that has taken its
    name is always reported. A second Ctrl-C raises at once."""
    interrupted = threading.Event()
    if threading.current_thread() is not threading.main_thread():
        yield interrupted
        return

    def stop(number: int, frame: Any) -> None:
        interrupted.set()
        cancel.set()
        signal.signal(signal.SIGINT, previous)

    previous = signal.signal(signal.SIGINT, stop)
    try:
        yield interrupted
    finally:
        signal.signal(signal.SIGINT, previous)


def _leave_out_references(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Leaves out of a batch the references of its own captures (as demo/*.hdr names them),
    with a note for each: a capture's references are not captures to convert."""
    references = references_among(args.paths)
    for path, (role, capture) in references.items():
        print(f"{parser.prog}: note: {path} is the {role} reference of {capture}, not a capture: "
              "it is left out", file=sys.stderr)
    args.paths = [path for path in args.paths if path not in references]


def run_convert(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    _check_references_go_together(args, parser)
    _leave_out_references(args, parser)
    targets = _targets(args, parser)
    bars = Progress()
    # -j threads in all: captures side by side, each with its share of threads for windows.
    at_once = min(args.jobs, len(args.paths))
    batch = Cancel()

    def convert_and_record(reports: InOrder, index: int, path: str, target: Path) -> None:
        result: Optional[str] = None
        try:
            result, problem = convert_one(path, target, args, bars, args.jobs // at_once,
                                          Cancel(batch))
        except TargetExists as error:
            problem = f"{error.path} exists; pass --overwrite to replace it"
        except Exception as error:  # reported; the other captures go on
            problem = _one_line(error)
        failure = None if problem is None else f"{parser.prog}: error: {path}: {problem}"
        reports.record(index, Report(result, failure))

    with bars.bar(len(args.paths), "capture", shown=len(args.paths) > 1) as advance, \
            _interrupt_cancels(batch) as interrupted:
        reports = InOrder(bars, advance)
        tasks = [partial(convert_and_record, reports, index, path, target)
                 for index, (path, target) in enumerate(zip(args.paths, targets))]
        try:
            run_all(tasks, at_once, done=reports.show_ready, cancel=batch)
        except Abandoned:
            if not interrupted.is_set():  # the batch is cancelled by Ctrl-C only
                raise
        finally:
            reports.show_the_rest()
    if interrupted.is_set():
        raise KeyboardInterrupt
    failures = sum(report.failure is not None for report in reports.reports.values())
    if failures and len(args.paths) > 1:
        bars.say(f"{parser.prog}: {failures} of {len(args.paths)} captures failed", sys.stderr)
    return 1 if failures else 0


# preview


def run_preview(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    _check_references_go_together(args, parser)
    if Path(args.output).suffix.lower() != ".png":
        parser.error(f"-o {args.output} must name a .png file")
    try:
        capture = open_capture(args.path, storage_options=dict(args.storage_options))
        choice = preview.choose_bands(capture, args.wavelengths, args.bands,
                                      args.wavelength_tolerance)
        plan = _plan(args, capture)
        if choice.note:
            print(f"{parser.prog}: note: {choice.note}", file=sys.stderr)
        bars = Progress()
        with bars.bar(plan.shape[1], "line", capture_name(args.path), leave=False) as advance:
            rgb = preview.render(plan, choice, advance)
        preview.write_png(args.output, rgb)
    except WORK_ERRORS as error:
        return _fail(parser, _one_line(error))
    _, lines, samples = plan.shape
    print(f"{args.output}: {samples} x {lines} pixels, {choice.describe()}")
    return 0


# refs


def run_refs(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from cubelift_tools import virtual

    try:
        written = virtual.write_refs(args.paths, args.output, args.icechunk,
                                     dict(args.storage_options))
    except (*WORK_ERRORS, ImportError) as error:
        return _fail(parser, _one_line(error))
    shape = " x ".join(f"{size} {dim}" for dim, size in zip(written.dims, written.shape))
    print(f"{args.output or args.icechunk}: cube of {shape} in {len(list(written.references()))} "
          "chunks")
    return 0


@contextmanager
def _warnings_on_one_line(prog: str) -> Iterator[None]:
    """Shows warnings as one line each on standard error, as errors are shown."""
    def show(message: Union[Warning, str], category: Type[Warning], filename: str, lineno: int,
             file: Optional[TextIO] = None, line: Optional[str] = None) -> None:
        print(f"{prog}: warning: {' '.join(str(message).split())}", file=sys.stderr)

    with warnings.catch_warnings():
        warnings.showwarning = show
        yield


def _fail(parser: argparse.ArgumentParser, message: str) -> int:
    print(f"{parser.prog}: error: {message}", file=sys.stderr)
    return 1


Runner = Callable[[argparse.Namespace, argparse.ArgumentParser], int]


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    run: Runner = args.run
    verb: argparse.ArgumentParser = args.parser
    try:
        with _warnings_on_one_line(verb.prog):
            return run(args, verb)
    except KeyboardInterrupt:
        print(f"{verb.prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output went away: say nothing more, not even at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as error:  # a fault of this program, still reported on one line
        return _fail(verb, _one_line(error))


if __name__ == "__main__":
    sys.exit(main())
