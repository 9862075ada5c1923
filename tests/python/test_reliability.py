"""Reliability of the module under memory pressure, over many calls and across threads."""
import json
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import write_raw

import cubelift

# Run in a fresh interpreter: prints from the C++ side go to /dev/null, the result
# goes to the file named by the last argument.
PRELUDE = """
import ctypes, json, os, resource, sys
import numpy as np
import cubelift

# Large blocks come straight from mmap, so that an address-space limit meets every
# large allocation, however much free memory the heap holds.
ctypes.CDLL(None).mallopt(-3, 1 << 17)  # M_MMAP_THRESHOLD

def statm(field):
    with open("/proc/self/statm") as f:
        return int(f.read().split()[field]) * resource.getpagesize()

def address_space():
    return statm(0)

def resident():
    return statm(1)

def limit_address_space(size):
    resource.setrlimit(resource.RLIMIT_AS, (size, resource.RLIM_INFINITY))

def lift_limit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def report(result):
    with open(sys.argv[-1], "w") as f:
        json.dump(result, f)
"""


def run_script(body, *args, tmp_path, timeout=120):
    """Runs PRELUDE + body with args; returns what the script reported."""
    result = tmp_path / "result.json"
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, *map(str, args), str(result)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(result.read_text())


def sparse_file(path, size):
    """A file of `size` zero bytes that takes no room on disk where the file system allows."""
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


MB = 1 << 20

# Each call under a rising address-space limit, in steps of 64 KB, until it succeeds:
# it either raises MemoryError or gives the right result; afterwards the address
# space is back where it was and a small call works.
MEMORY_PRESSURE = """
name, capture, width, bands, small, low, high = sys.argv[1:8]
width, bands, low, high = int(width), int(bands), int(low), int(high)
lines = os.path.getsize(capture) // (width * bands * 2)
means = (np.zeros((bands, width), np.float32), np.ones((bands, width), np.float32))
out = np.empty((bands, lines, width), np.float32)
call = {
    "convert": lambda: cubelift.convert(capture, width, bands, log_derive=False),
    "capture_extrema": lambda: cubelift.capture_extrema(capture, width, bands),
    "calibration=": lambda: cubelift.convert_window(capture, width, bands, 0, lines,
                                                    log_derive=False, calibration=means),
    "out=": lambda: cubelift.convert_window(capture, width, bands, 0, lines, log_derive=False,
                                            out=out),
    "bands=": lambda: cubelift.convert_window(capture, width, bands, 0, lines, log_derive=False,
                                              bands=list(range(0, bands, 2)), samples=(1, width, 2)),
    "read_pixels": lambda: cubelift.read_pixels(capture, width, bands, list(range(lines)) * 8,
                                                list(range(0, width, width // 8)) * lines,
                                                log_derive=False),
}[name]
expected = np.copy(call()) if name != "capture_extrema" else call()
small_expected = cubelift.convert(small, 5, 4)
baseline = address_space()
outcomes, growth = [], []
for extra in range(low, high, 64 << 10):
    out.fill(np.nan)  # so that a result not written shows
    limit_address_space(baseline + extra)
    try:
        result, outcome = call(), None
    except MemoryError as error:
        result, outcome = None, "MemoryError from NumPy" if str(error) else "MemoryError"
    small_result = cubelift.convert(small, 5, 4)
    lift_limit()  # comparing takes memory too
    if outcome is None:
        same = result == expected if name == "capture_extrema" else np.array_equal(result, expected)
        outcome = "right result" if same else "WRONG RESULT"
    if not np.array_equal(small_result, small_expected):
        outcome += ", WRONG SMALL RESULT"
    del result, small_result
    outcomes.append(outcome)
    growth.append(address_space() - baseline)
    if outcome == "right result":
        break
report({"outcomes": outcomes, "growth": growth})
"""


@pytest.mark.parametrize("name, width, low, phases", [
    # The 4 MB array fails first, then the blocks of capture processing.
    ("convert", 256, 3 * MB, ["MemoryError from NumPy", "MemoryError", "right result"]),
    # Blocks only.
    ("capture_extrema", 256, 0, ["MemoryError", "right result"]),
    # convert_window: the copies of the two 256 KB calibration arrays fail first, as the
    # arguments are read, then the 4 MB array, then the blocks.
    ("calibration=", 1024, 0, ["MemoryError", "MemoryError from NumPy", "right result"]),
    # Blocks only, written into the caller's array.
    ("out=", 1024, 0, ["MemoryError", "right result"]),
    # Part of a window, 32 of 64 bands and every other sample: its 1 MB array, then the
    # reading's own buffers.
    ("bands=", 1024, 0, ["MemoryError from NumPy", "MemoryError", "right result"]),
    # 512 pixels: their 128 KB of spectra and the reading's own buffers, in an order that
    # depends on how the NumPy in use converts the index lists.
    ("read_pixels", 256, 0, None),
])
def test_memory_pressure_raises_memory_error_and_frees_everything(tmp_path, name, width, low, phases):
    # width x 64 samples a line, 2 MB / width lines: a 2 MB capture and a 4 MB result.
    capture = sparse_file(tmp_path / "large.raw", 256 * 64 * 2 * 64)
    small = write_raw(tmp_path / "small.raw", np.arange(6 * 4 * 5))
    got = run_script(MEMORY_PRESSURE, name, capture, width, 64, small, low, 64 * MB,
                     tmp_path=tmp_path)
    # Each kind of outcome in one run of limits, in this order (or in any order of failures).
    kinds = list(dict.fromkeys(got["outcomes"]))
    if phases is None:
        assert kinds[-1] == "right result" and set(kinds) <= {"MemoryError", "MemoryError from NumPy",
                                                               "right result"}, got["outcomes"]
    else:
        assert kinds == phases, got["outcomes"]
    # Nothing half-built stays mapped: no more than a few MB of the interpreter's own.
    assert max(got["growth"]) < 4 * MB, got["growth"]


def test_memory_error_leaves_the_interpreter_usable(tmp_path):
    # A conversion far beyond the limit, then ordinary work in the same interpreter.
    capture = sparse_file(tmp_path / "huge.raw", 4096 * 256 * 2 * 512)  # 2 GB result
    small = write_raw(tmp_path / "small.raw", np.arange(6 * 4 * 5))
    body = """
capture, small = sys.argv[1:3]
expected = cubelift.convert(small, 5, 4)
# A 17 GB calibration in 4 bytes, copied as the arguments are read.
huge = np.broadcast_to(np.float32(0), (65535, 65535))
limit_address_space(address_space() + 256 * 2**20)
errors = []
for call in (lambda: cubelift.convert(capture, 4096, 256, log_derive=False),
             lambda: cubelift.convert_window(capture, 4096, 256, 0, 512),
             lambda: cubelift.convert_window(capture, 65535, 65535, 0, 0, calibration=(huge, huge))):
    try:
        call()
        errors.append("no error")
    except MemoryError:
        errors.append("MemoryError")
report({"errors": errors,
        "small": bool(np.array_equal(cubelift.convert(small, 5, 4), expected)),
        "list": sum(list(range(100000)))})
"""
    got = run_script(body, capture, small, tmp_path=tmp_path)
    assert got == {"errors": ["MemoryError"] * 3, "small": True,
                   "list": sum(range(100000))}


# Every function and every error path, called many times after a warm-up.
LEAK_LOOP = """
folder = sys.argv[1]
def path(name):
    return os.path.join(folder, name)
width, bands = 64, 8
capture, dark, white, short = path("c.raw"), path("d.raw"), path("w.raw"), path("short.raw")
header, bad_header = path("c.hdr"), path("bad.hdr")
# Long paths make every message long, so that a leaked message shows.
absent = os.path.join(folder, *["a" * 250] * 12, "absent")
extrema = (0.0, 4000.0)
E = cubelift.error
CALLS = [
    (None, cubelift.convert, (capture, width, bands), {}),
    (None, cubelift.convert, (capture, width, bands, dark, white, True, True), {}),
    (None, cubelift.convert, (capture, width, bands, absent, white), {}),
    (None, cubelift.convert_window, (capture, width, bands, 2, 20),
     {"normalize": True, "extrema": extrema}),
    (None, cubelift.capture_extrema, (capture, width, bands, dark, white), {}),
    (None, cubelift.convert_window, (capture, width, bands, 2, 20, dark, white),
     {"line_step": 3, "bands": [4, 0, 4], "samples": (1, 60, 7)}),
    (None, cubelift.read_pixels, (capture, width, bands, [3, 60, 3], [0, 63, 9], dark, white),
     {"bands": [2, 6]}),
    (None, cubelift.readHDRfile, (header,), {}),
    (None, cubelift.read_header, (header,), {}),
    (E, cubelift.convert, (absent, width, bands), {}),
    (E, cubelift.convert, (folder, width, bands), {}),
    (E, cubelift.convert, (short, width, bands), {}),
    (E, cubelift.convert, (capture, width, bands, short, white), {}),
    (ValueError, cubelift.convert, (capture, 0, bands), {}),
    (TypeError, cubelift.convert, (capture, "x", bands), {}),
    (ValueError, cubelift.convert, (absent + "\\0", width, bands), {}),
    (E, cubelift.convert_window, (capture, width, bands, 0, 10**6), {}),
    (E, cubelift.convert_window, (capture, width, bands, 0, 2, absent, white), {}),
    (TypeError, cubelift.convert_window, (capture, width, bands, 0, 2),
     {"normalize": True, "extrema": "ab"}),
    (ValueError, cubelift.convert_window, (capture, width, bands, 0, 2),
     {"normalize": True}),
    (E, cubelift.convert_window, (capture, width, bands, 0, 10**6), {"bands": [1]}),
    (ValueError, cubelift.convert_window, (capture, width, bands, 0, 2), {"bands": [99]}),
    (TypeError, cubelift.convert_window, (capture, width, bands, 0, 2), {"bands": [0, "1"]}),
    (ValueError, cubelift.convert_window, (capture, width, bands, 0, 2), {"samples": (5, 2, 1)}),
    (ValueError, cubelift.read_pixels, (capture, width, bands, [1, 10**6], [0, 0]), {}),
    (ValueError, cubelift.read_pixels, (capture, width, bands, [1, 2], [0]), {}),
    (E, cubelift.read_pixels, (absent, width, bands, [1], [0]), {}),
    (E, cubelift.capture_extrema, (capture, width, bands, absent, white), {}),
    (E, cubelift.capture_extrema, (capture, width, bands), {"header_offset": 2**40}),
    (E, cubelift.readHDRfile, (absent,), {}),
    (E, cubelift.readHDRfile, (bad_header,), {}),
    (TypeError, cubelift.readHDRfile, (b"x",), {}),
    (E, cubelift.read_header, (absent,), {}),
    (E, cubelift.read_header, (folder,), {}),
]

def call_all():
    for expected, function, args, kwargs in CALLS:
        try:
            function(*args, **kwargs)
            raised = None
        except Exception as error:
            raised = type(error)
        assert raised is expected, (function.__name__, args, kwargs, raised)

def references():
    objects = [cubelift.error, extrema, absent, capture, header]
    return [sys.getrefcount(o) for o in objects]

for _ in range(300):
    call_all()
rss, refs = resident(), references()
for _ in range(int(sys.argv[2])):
    call_all()
report({"growth": resident() - rss, "refs_before": refs, "refs_after": references()})
"""


def test_no_leaks_over_thousands_of_calls(tmp_path):
    rng = np.random.default_rng(3)
    width, bands = 64, 8
    write_raw(tmp_path / "c.raw", rng.integers(0, 4000, (64, bands, width)))
    write_raw(tmp_path / "d.raw", rng.integers(0, 300, (4, bands, width)))
    write_raw(tmp_path / "w.raw", rng.integers(3000, 4000, (4, bands, width)))
    write_raw(tmp_path / "short.raw", np.arange(width * bands))
    (tmp_path / "c.hdr").write_text(f"ENVI\nsamples = {width}\nlines = 64\nbands = {bands}\n")
    (tmp_path / "bad.hdr").write_bytes(b"\xffENVI\nsamples = 3\n" + b"x" * 5000 + b"\n")
    got = run_script(LEAK_LOOP, tmp_path, 2000, tmp_path=tmp_path)
    # A leaked result would add 114 KB a call, a leaked message 3 KB.
    assert got["growth"] < 4 * MB, got
    assert got["refs_after"] == got["refs_before"], got


def same(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    return a == b


@pytest.fixture
def thread_tasks(tmp_path):
    """Calls on captures of different shapes, each with its single-thread result."""
    rng = np.random.default_rng(11)
    tasks = []
    for i, (width, bands, lines) in enumerate([(7, 5, 40), (16, 3, 100), (3, 9, 25), (64, 2, 50)]):
        cube = write_raw(tmp_path / f"c{i}.raw", rng.integers(0, 4000, (lines, bands, width)))
        dark = write_raw(tmp_path / f"d{i}.raw", rng.integers(0, 300, (3, bands, width)))
        white = write_raw(tmp_path / f"w{i}.raw", rng.integers(3000, 4000, (5, bands, width)))
        header = tmp_path / f"c{i}.hdr"
        header.write_text(f"ENVI\nsamples = {width}\nlines = {lines}\nbands = {bands}\n")
        tasks += [
            (cubelift.convert, (cube, width, bands), {}),
            (cubelift.convert, (cube, width, bands, dark, white, True, i % 2 == 0), {}),
            (cubelift.readHDRfile, (str(header),), {}),
            # These let other threads run while they work.
            (cubelift.convert_window, (cube, width, bands, 1, lines - 1, dark, white), {}),
            (cubelift.convert_window, (cube, width, bands, 1, lines - 1, dark, white),
             {"line_step": 2, "bands": [0, 0], "samples": (1, width, 2)}),
            (cubelift.read_pixels, (cube, width, bands, [0, lines - 1, 3], [1, width - 1, 0], dark,
                                    white), {}),
            (cubelift.capture_extrema, (cube, width, bands, dark, white), {}),
        ]
    return [(f, args, kwargs, f(*args, **kwargs)) for f, args, kwargs in tasks]


def test_threads_get_the_single_thread_results(thread_tasks):
    threads_count, rounds = 6, 20
    start = threading.Barrier(threads_count)
    problems = []

    def work(offset):
        start.wait()
        try:
            for r in range(rounds):
                for k in range(len(thread_tasks)):
                    function, args, kwargs, expected = thread_tasks[(k + offset + r) % len(thread_tasks)]
                    if not same(function(*args, **kwargs), expected):
                        problems.append((function.__name__, args))
        except Exception as error:  # reported below; an escaping one would only warn
            problems.append(repr(error))

    threads = [threading.Thread(target=work, args=(t * 3,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
