"""Every class of bad input to each function: the exception type and a part of its message.

Rows name the files of the `files` fixture as "@name"; message parts may name them as
"{name}". Rows that could hang (a FIFO, /dev/zero) or allocate without bound (a
geometry far beyond the file) run in a subprocess with a time limit, and under an
address-space limit where it matters.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import write_raw

import cubelift

WIDTH, BANDS, LINES = 5, 4, 6
HUGE = 2**80  # beyond 64 bits

# Headers that the line parser must survive; all of them lack a usable width.
BAD_HEADERS = {
    "hdr_binary": bytes(np.random.default_rng(6).integers(0, 256, 4096, dtype=np.uint8)),
    "hdr_nuls": bytes(4096),
    "hdr_nul_before_envi": b"\0ENVI\nsamples = 5\nlines = 3\nbands = 2\n",
    "hdr_megabyte_line": b"samples = 5\n" + b"x" * 2**20 + b"\n",
    "hdr_megabyte_value": b"ENVI\nsamples = -" + b"9" * 2**20 + b"\n",
    "hdr_negative_beyond_64_bits": b"ENVI\nsamples = -%d\nlines = 3\n" % HUGE,
    "hdr_not_utf8_before_envi": b"\xff\xfeENVI\nsamples = 5\n",
}
# Headers with the same kinds of bytes that still describe a capture.
GOOD_HEADERS = {
    "hdr_megabyte_description": (b"ENVI\ndescription = " + b"x" * 2**20
                                 + b"\nsamples = 5\nlines = 3\nbands = 2\n"),
    "hdr_nul_inside_line": b"ENVI\nsamples = 5\0junk\nlines = 3\0\nbands = 2\n",
    "hdr_beyond_64_bits": b"ENVI\nsamples = %d\nlines = 3\nbands = %d\n" % (HUGE, HUGE),
    "hdr_not_utf8": b"ENVI\ndescription = caf\xe9 \xff\nsamples = 5\nlines = 3\nbands = 2\n",
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Paths by name: a capture with references, short files, non-regular files, headers."""
    root = tmp_path_factory.mktemp("bad_inputs")
    lines = np.arange(LINES * BANDS * WIDTH).reshape(LINES, BANDS, WIDTH) % 4000
    paths = {
        "capture": write_raw(root / "capture.raw", lines),
        "dark": write_raw(root / "dark.raw", lines[:3] // 10),
        "white": write_raw(root / "white.raw", lines[:3] + 4000),
        "one_line": write_raw(root / "one_line.raw", lines[0]),
        "line_and_a_half": write_raw(root / "line_and_a_half.raw", lines[:2].ravel()[:30]),
        "tiny": write_raw(root / "tiny.raw", np.arange(3)),
        "empty": write_raw(root / "empty.raw", np.arange(0)),
        "folder": str(root),
        "fifo": str(root / "fifo"),
        "zero": "/dev/zero",
        "null": "/dev/null",
        "absent": str(root / "absent.raw"),
        "nul": str(root / "capture.raw\0x"),
        "surrogate": str(root / "\udcff.raw"),
        "long_absent": str(root / ("d" * 250) / ("e" * 250) / "absent.hdr"),
    }
    if hasattr(os, "mkfifo"):
        os.mkfifo(paths["fifo"])
    for name, content in {**BAD_HEADERS, **GOOD_HEADERS}.items():
        (root / name).write_bytes(content)
        paths[name] = str(root / name)
    return paths


def resolve(value, files):
    if isinstance(value, str) and value.startswith("@"):
        return files[value[1:]]
    return value


def qualified_name(kind):
    return f"{kind.__module__}.{kind.__qualname__}"


ISOLATED_CALL = """
import json, resource, sys
import cubelift
name, args, kwargs, headroom = json.loads(sys.argv[1])
if headroom is not None:
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
try:
    getattr(cubelift, name)(*args, **kwargs)
    outcome = ["no exception", ""]
except Exception as e:
    outcome = [f"{type(e).__module__}.{type(e).__qualname__}", str(e)]
print(json.dumps(outcome))
"""


def call_isolated(name, args, kwargs, headroom=None, timeout=30):
    """Calls cubelift.<name> in a fresh interpreter; (qualified exception name, message)."""
    request = json.dumps([name, list(args), kwargs, headroom])
    done = subprocess.run([sys.executable, "-c", ISOLATED_CALL, request], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return tuple(json.loads(done.stdout.splitlines()[-1]))


def call_here(name, args, kwargs):
    try:
        getattr(cubelift, name)(*args, **kwargs)
    except Exception as e:
        return qualified_name(type(e)), str(e)
    return "no exception", ""


class Row:
    """One bad input: the call, the expected exception and a part of its message."""

    def __init__(self, id, args, kwargs, error, message, isolated=False, headroom=None):
        self.id, self.args, self.kwargs = id, args, kwargs
        self.error, self.message = error, message
        self.isolated = isolated or headroom is not None
        self.headroom = headroom


def check(name, row, files):
    if sys.platform == "win32" and (row.isolated or set(row.args) & POSIX_FILES):
        pytest.skip("not on Windows: FIFOs, /dev devices and address-space limits are POSIX's")
    args = [resolve(a, files) for a in row.args]
    kwargs = {k: resolve(v, files) for k, v in row.kwargs.items()}
    if row.isolated:
        kind, message = call_isolated(name, args, kwargs, row.headroom)
    else:
        kind, message = call_here(name, args, kwargs)
    expected = row.message.format(**files)
    assert (kind, expected in message) == (qualified_name(row.error), True), message


def table(rows):
    return pytest.mark.parametrize("row", [pytest.param(r, id=r.id) for r in rows])


# Files that are not regular: each must be refused at once, naming the file.
NON_REGULAR = [
    ("folder", False), ("fifo", True), ("zero", True), ("null", False),
]
NOT_REGULAR_TEXT = "Cannot read {%s}: not a regular file"
POSIX_FILES = {"@fifo", "@zero", "@null"}
GEOMETRY_RANGE = "must be between 1 and 65535, got "
SHORT_TEXT = "Cannot deduce height from file %s. Size = %d is not a multiple of (Width = 5 * Bands = 4)"
NO_WHOLE_LINE = "The %s {%s} holds no whole line of %d samples x %d bands (%d bytes)"
ROLE_NAMES = {"capture": "capture", "dark": "dark reference", "white": "white reference"}
# A 65535 x 65535 geometry on a small file: refused before anything large is allocated.
NO_ROOM = 64 << 20


def not_an_integer(value):
    """CPython's own message for a value given where an int is expected; 3.9 words it otherwise."""
    kind = type(value).__name__
    if sys.version_info >= (3, 10):
        return f"'{kind}' object cannot be interpreted as an integer"
    if isinstance(value, float):
        return "integer argument expected, got float"
    return f"an integer is required (got type {kind})"


def int_overflow():
    """CPython's own message for 2**31 given where a C int is expected: on Windows, whose C long
    holds 32 bits, the long it is read as first overflows."""
    if sys.platform == "win32":
        return "too large to convert to C long"
    return "signed integer is greater than maximum"


def unknown_keyword(name):
    """CPython's own message for an unknown keyword argument; 3.13 words it otherwise."""
    if sys.version_info >= (3, 13):
        return f"got an unexpected keyword argument '{name}'"
    return f"'{name}' is an invalid keyword argument"


def failed(text):
    return f"Failed to convert to numpy with error: `{text}"


def convert_short_file_rows(call_args, wrap):
    """convert needs more than one line in every file."""
    rows = []
    for file, size in (("one_line", 20), ("tiny", 3), ("empty", 0)):
        for role in ("capture", "dark", "white"):
            rows.append(Row(f"{role} is {file}", call_args(**{role: "@" + file}), {},
                            cubelift.error, wrap(SHORT_TEXT % (f"{file}.raw", size))))
    rows.append(Row("geometry beyond the file", call_args(width=65535, bands=65535), {},
                    cubelift.error,
                    wrap("Cannot deduce height from file capture.raw. Size = 120 is not a multiple "
                         "of (Width = 65535 * Bands = 65535)"),
                    headroom=NO_ROOM))
    return rows


def window_short_file_rows(call_args, wrap):
    """The window paths need one whole line in every file, and headerless references of
    whole lines."""
    rows = []
    for file, size in (("tiny", 6), ("empty", 0)):
        for role in ("capture", "dark", "white"):
            rows.append(Row(f"{role} is {file}", call_args(**{role: "@" + file}), {},
                            cubelift.error, NO_WHOLE_LINE % (ROLE_NAMES[role], file, 5, 4, size)))
    for role in ("dark", "white"):
        rows.append(Row(f"{role} is a line and a half", call_args(**{role: "@line_and_a_half"}), {},
                        cubelift.error,
                        f"The {role} reference {{line_and_a_half}} holds 60 bytes, not a whole number "
                        "of lines of 5 samples x 4 bands of unsigned 16-bit samples (40 bytes each); "
                        "if it is laid out otherwise, give its header"))
    rows.append(Row("geometry beyond the file", call_args(width=65535, bands=65535), {},
                    cubelift.error, NO_WHOLE_LINE % ("capture", "capture", 65535, 65535, 240),
                    headroom=NO_ROOM))
    return rows


def layout_rows(call_args):
    """The layout keywords of the window paths."""
    return [
        Row("unknown interleave", call_args(), {"interleave": "bsx"}, ValueError,
            "'interleave = bsx' is not supported; use bsq, bil or bip"),
        Row("interleave not a str", call_args(), {"interleave": 3}, TypeError, "must be str, not int"),
        Row("complex data type", call_args(), {"data_type": 6}, ValueError,
            "'data type = 6' is complex, which is not supported"),
        Row("unknown data type", call_args(), {"data_type": 7}, ValueError,
            "'data type = 7' is not an ENVI data type that is supported"),
        Row("layout not a dict", call_args(), {"dark_layout": 3}, TypeError,
            "dark_layout must be a dict with the keys interleave, data_type, byte_order, "
            "header_offset and scaling, or None"),
        Row("unknown layout key", call_args(), {"white_layout": {"lines": 3}}, TypeError,
            unknown_keyword("lines")),
        Row("layout of an unknown data type", call_args(), {"dark_layout": {"data_type": 9}},
            ValueError, "'data type = 9' is complex"),
    ]


def capture_file_rows(call_args, wrap, short_file_rows):
    """Rows shared by the three capture functions: bad capture and reference files."""
    rows = []
    for file, isolated in NON_REGULAR:
        for role in ("capture", "dark", "white"):
            args = call_args(**{role: "@" + file})
            rows.append(Row(f"{role} is {file}", args, {}, cubelift.error,
                            wrap(NOT_REGULAR_TEXT % file), isolated))
    for role in ("capture", "dark", "white"):
        args = call_args(**{role: "@nul"})
        rows.append(Row(f"NUL in {role} path", args, {}, ValueError, "embedded null character"))
        args = call_args(**{role: "@surrogate"})
        rows.append(Row(f"{role} path not encodable", args, {}, UnicodeEncodeError,
                        "surrogates not allowed"))
    rows += short_file_rows(call_args, wrap)
    for name, value, kind, text in (
        ("width", 0, ValueError, "width " + GEOMETRY_RANGE + "0"),
        ("width", -1, ValueError, "width " + GEOMETRY_RANGE + "-1"),
        ("width", 65536, ValueError, "width " + GEOMETRY_RANGE + "65536"),
        ("width", 2**31, OverflowError, int_overflow()),
        ("width", HUGE, OverflowError, "too large to convert to C long"),
        ("width", 5.0, TypeError, not_an_integer(5.0)),
        ("width", "5", TypeError, not_an_integer("5")),
        ("bands", 0, ValueError, "num_bands " + GEOMETRY_RANGE + "0"),
        ("bands", 70000, ValueError, "num_bands " + GEOMETRY_RANGE + "70000"),
        ("bands", None, TypeError, not_an_integer(None)),
        ("capture", b"x.raw", TypeError, "must be str, not bytes"),
        ("capture", None, TypeError, "must be str, not None"),
        ("dark", 3, TypeError, "must be str or None, not int"),
        ("white", b"w.raw", TypeError, "must be str or None, not bytes"),
    ):
        rows.append(Row(f"{name}={value!r}", call_args(**{name: value}), {}, kind, text))
    return rows


def convert_args(capture="@capture", width=WIDTH, bands=BANDS, dark="@dark", white="@white"):
    return (capture, width, bands, dark, white)


CONVERT_ROWS = capture_file_rows(convert_args, failed, convert_short_file_rows) + [
    Row("no arguments", (), {}, TypeError, "missing required argument 'cube_path'"),
    Row("too many arguments", convert_args() + (0, 1, 2), {}, TypeError,
        "takes at most 7 arguments (8 given)"),
    Row("unknown keyword", convert_args(), {"bands": 3}, TypeError,
        unknown_keyword("bands")),
    Row("normalize not an int", convert_args(), {"normalize": "yes"}, TypeError,
        not_an_integer("yes")),
    Row("log_derive None", convert_args(), {"log_derive": None}, TypeError,
        not_an_integer(None)),
    Row("flag beyond 64 bits", convert_args(), {"normalize": HUGE}, OverflowError,
        "too large to convert to C long"),
]


@table(CONVERT_ROWS)
def test_convert(files, row):
    check("convert", row, files)


def window_args(capture="@capture", width=WIDTH, bands=BANDS, dark="@dark", white="@white"):
    return (capture, width, bands, 0, 2, dark, white)


WINDOW_ROWS = capture_file_rows(window_args, str, window_short_file_rows) + layout_rows(window_args) + [
    Row("stop beyond the capture", ("@capture", WIDTH, BANDS, 0, LINES + 1), {}, cubelift.error,
        "Lines 0 to 7 lie outside {capture}, which holds 6 lines"),
    Row("start beyond the capture", ("@capture", WIDTH, BANDS, 2**62, 2**62), {}, cubelift.error,
        "Lines 4611686018427387904 to 4611686018427387904 lie outside"),
    Row("start after stop", ("@capture", WIDTH, BANDS, 3, 2), {}, ValueError,
        "need 0 <= start <= stop, got start=3, stop=2"),
    Row("negative start", ("@capture", WIDTH, BANDS, -1, 2), {}, ValueError,
        "need 0 <= start <= stop, got start=-1"),
    Row("stop beyond 64 bits", ("@capture", WIDTH, BANDS, 0, HUGE), {}, OverflowError,
        "too large to convert to C ssize_t"),
    Row("normalize without extrema", window_args(), {"normalize": True}, ValueError,
        "normalize=True needs extrema=(min, max)"),
    Row("extrema of one value", window_args(), {"normalize": True, "extrema": (1.0,)},
        TypeError, "extrema must be a pair (min, max) of numbers"),
    Row("extrema not numbers", window_args(), {"normalize": True, "extrema": "ab"}, TypeError,
        "extrema must be a pair (min, max) of numbers"),
    Row("extrema not a sequence", window_args(), {"normalize": True, "extrema": 3}, TypeError,
        "extrema must be a pair (min, max) of numbers"),
    Row("negative header offset", window_args(), {"header_offset": -1}, ValueError,
        "header_offset must be 0 or more, got -1"),
    Row("header offset beyond the file", window_args(), {"header_offset": 2**62},
        cubelift.error, "The header offset of 4611686018427387904 bytes lies beyond the end of"),
    Row("header offset leaving one line", window_args(), {"header_offset": 240 - 40},
        cubelift.error, "Lines 0 to 2 lie outside {capture}, which holds 1 lines"),
    Row("one-line capture", window_args(capture="@one_line"), {}, cubelift.error,
        "Lines 0 to 2 lie outside {one_line}, which holds 1 lines"),
    Row("byte order 2", window_args(), {"byte_order": 2}, ValueError,
        "byte_order must be 0 (little-endian) or 1 (big-endian), got 2"),
    Row("missing dark reference", window_args(dark="@absent"), {}, cubelift.error,
        "Can't find the dark reference file {absent}"),
    Row("missing white reference", window_args(white="@absent"), {}, cubelift.error,
        "Can't find the white reference file {absent}"),
    Row("missing capture", window_args(capture="@absent"), {}, cubelift.error,
        "Can't find the cube file."),
    Row("unknown keyword", window_args(), {"lines": 3}, TypeError,
        unknown_keyword("lines")),
]


@table(WINDOW_ROWS)
def test_convert_window(files, row):
    check("convert_window", row, files)


def extrema_args(capture="@capture", width=WIDTH, bands=BANDS, dark="@dark", white="@white"):
    return (capture, width, bands, dark, white)


EXTREMA_ROWS = capture_file_rows(extrema_args, str, window_short_file_rows) + layout_rows(extrema_args) + [
    Row("negative header offset", extrema_args(), {"header_offset": -5}, ValueError,
        "header_offset must be 0 or more, got -5"),
    Row("header offset beyond 64 bits", extrema_args(), {"header_offset": HUGE},
        OverflowError, "too large to convert to C ssize_t"),
    Row("header offset past the end", extrema_args(), {"header_offset": 241}, cubelift.error,
        "The header offset of 241 bytes lies beyond the end of {capture} (240 bytes)"),
    Row("byte order -1", extrema_args(), {"byte_order": -1}, ValueError,
        "byte_order must be 0 (little-endian) or 1 (big-endian), got -1"),
    Row("missing dark reference", extrema_args(dark="@absent"), {}, cubelift.error,
        "Can't find the dark reference file {absent}"),
    Row("missing capture", extrema_args(capture="@absent"), {}, cubelift.error,
        "Can't find the cube file."),
    Row("too many arguments", extrema_args() + (0,) * 15, {}, TypeError, "arguments (20 given)"),
]


@table(EXTREMA_ROWS)
def test_capture_extrema(files, row):
    check("capture_extrema", row, files)


def header_rows(not_regular, absent):
    """Rows shared by readHDRfile and read_header; `not_regular` and `absent` are the messages
    for such a path."""
    rows = [Row(f"header is {file}", ("@" + file,), {}, cubelift.error,
                not_regular % ("{%s}" % file), isolated) for file, isolated in NON_REGULAR]
    rows += [Row(f"header is {file}", ("@" + file,), {}, cubelift.error, absent % ("{%s}" % file))
             for file in ("absent", "long_absent")]
    rows += [
        Row("NUL in path", ("@nul",), {}, ValueError, "embedded null character"),
        Row("path not encodable", ("@surrogate",), {}, UnicodeEncodeError,
            "surrogates not allowed"),
        Row("no argument", (), {}, TypeError, "missing required argument 'cube_hdr_path'"),
    ]
    return rows


# readHDRfile takes a path only.
PATH_ONLY_ROWS = [
    Row("bytes path", (b"a.hdr",), {}, TypeError, "must be str, not bytes"),
    Row("None path", (None,), {}, TypeError, "must be str, not None"),
    Row("int path", (3,), {}, TypeError, "must be str, not int"),
    Row("two arguments", ("a.hdr", 1), {}, TypeError, "takes at most 1 argument (2 given)"),
    Row("unknown keyword", ("a.hdr",), {"path": "a.hdr"}, TypeError,
        "takes at most 1 argument (2 given)"),
]
# read_header takes a path or the header's bytes, and a name for them.
PATH_OR_BYTES_ROWS = [
    Row("bytes are the header's text", (b"a.hdr",), {}, cubelift.error,
        "the header's bytes is not an ENVI header"),
    Row("None path", (None,), {}, TypeError, "must be a str or bytes-like, not NoneType"),
    Row("int path", (3,), {}, TypeError, "must be a str or bytes-like, not int"),
    Row("source not a str", ("a.hdr", 1), {}, TypeError, "must be str or None, not int"),
    Row("unknown keyword", ("a.hdr",), {"path": "a.hdr"}, TypeError, unknown_keyword("path")),
]


READ_HDR_ROWS = header_rows("Could not parse header file at %s\n",
                            "Could not parse header file at %s\n") + PATH_ONLY_ROWS + [
    Row(name, ("@" + name,), {}, cubelift.error, "Could not parse header file at {%s}\n" % name)
    for name in BAD_HEADERS
]


@table(READ_HDR_ROWS)
def test_readHDRfile(files, row):
    check("readHDRfile", row, files)


READ_HEADER_ROWS = header_rows("Cannot read %s: not a regular file", "Cannot open file: %s") + \
    PATH_OR_BYTES_ROWS + [
    Row(name, ("@" + name,), {}, cubelift.error, "{%s} is not an ENVI header" % name)
    for name in ("hdr_binary", "hdr_nuls", "hdr_nul_before_envi", "hdr_megabyte_line",
                 "hdr_not_utf8_before_envi")
]


@table(READ_HEADER_ROWS)
def test_read_header(files, row):
    check("read_header", row, files)


@pytest.mark.parametrize("name, expected", [
    ("hdr_megabyte_description", {"width": 5, "height": 3, "bands": 2}),
    ("hdr_nul_inside_line", {"width": 5, "height": 3, "bands": 2}),
    # Numbers beyond the range of a 64-bit long are clamped to it, as strtol does.
    ("hdr_beyond_64_bits", {"width": 2**63 - 1, "height": 3, "bands": 2**63 - 1}),
    ("hdr_not_utf8", {"width": 5, "height": 3, "bands": 2}),
])
def test_readHDRfile_reads_geometry_through_odd_bytes(files, name, expected):
    assert cubelift.readHDRfile(files[name]) == expected


def test_read_header_tolerates_odd_bytes(files):
    # A header that is not UTF-8 is read as latin-1; a NUL stays in the value it is part of.
    values = cubelift.read_header(files["hdr_not_utf8"])
    assert values["description"] == "caf\xe9 \xff"
    assert cubelift.read_header(files["hdr_nul_inside_line"])["samples"] == "5\0junk"
    assert len(cubelift.read_header(files["hdr_megabyte_description"])["description"]) == 2**20


def test_a_single_non_regular_reference_is_not_read(files, capfd):
    # Calibration needs both references; one alone is ignored without opening it.
    plain = cubelift.convert(files["capture"], WIDTH, BANDS)
    for role in ("dark_ref_path", "white_ref_path"):
        for file in ("folder", "fifo", "zero"):
            result = cubelift.convert(files["capture"], WIDTH, BANDS, **{role: files[file]})
            assert np.array_equal(result, plain, equal_nan=True)
    assert capfd.readouterr().out == ""

