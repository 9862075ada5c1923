"""Parts of a capture: convert_window's line_step, bands and samples, and read_pixels.

Every part equals the same slice of the whole conversion bit for bit, in every mode, and
only the bytes that hold it are read.
"""
import re
import sys
import threading
import time

import numpy as np
import pytest

import cubelift

WIDTH, BANDS, LINES = 9, 6, 8


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


# How each capture is stored: the axes of (band, line, sample) in file order, and
# extension arguments. Each layout has another sample type and byte order.
LAYOUTS = {
    "bsq": ((0, 1, 2), {"interleave": "bsq", "data_type": 12, "byte_order": 0}),
    "bil": ((1, 0, 2), {"interleave": "bil", "data_type": 4, "byte_order": 1, "header_offset": 7}),
    "bip": ((1, 2, 0), {"interleave": "bip", "data_type": 2, "byte_order": 0, "header_offset": 3}),
}
DTYPES = {12: np.dtype("<u2"), 4: np.dtype(">f4"), 2: np.dtype("<i2")}


def write_capture(path, layout, samples):
    """samples (band, line, sample) stored as `layout` says; returns the extension's arguments."""
    axes, arguments = LAYOUTS[layout]
    stored = samples.transpose(axes).astype(DTYPES[arguments["data_type"]])
    with open(path, "wb") as f:
        f.write(b"h" * arguments.get("header_offset", 0))
        f.write(stored.tobytes())
    return arguments


@pytest.fixture(params=LAYOUTS)
def stored(request, tmp_path):
    """A capture in one layout, with dark and white references and their means."""
    rng = np.random.default_rng(17)
    samples = rng.integers(0, 40, (BANDS, LINES, WIDTH))
    samples[2, 3, 4] = 0  # a zero makes infinities and NaN in ratios
    layout = write_capture(tmp_path / "c.raw", request.param, samples)
    if layout["data_type"] == 4:
        samples = samples.astype(np.float32)
        samples[1, 2, 3] = np.nan
    dark = rng.integers(0, 5, (2, BANDS, WIDTH), dtype=np.uint16)
    white = rng.integers(30, 60, (3, BANDS, WIDTH), dtype=np.uint16)
    dark.tofile(tmp_path / "d.raw")
    white.tofile(tmp_path / "w.raw")
    references = (str(tmp_path / "d.raw"), str(tmp_path / "w.raw"))
    return {
        "path": str(tmp_path / "c.raw"),
        "layout": layout,
        "references": references,
        "means": cubelift.reference_means(*references, WIDTH, BANDS),
    }


# (calibration, normalize, log_derive); calibration by paths or by their means.
MODES = {
    "raw": (None, False, False),
    "calibrated": ("paths", False, False),
    "calibrated_by_means": ("means", False, False),
    "normalised": (None, True, False),
    "derivative": (None, False, True),
    "all_three": ("means", True, True),
    "all_three_by_paths": ("paths", True, True),
}


def mode_arguments(stored, mode):
    calibration, normalize, derive = MODES[mode]
    arguments = dict(stored["layout"], normalize=normalize, log_derive=derive)
    if calibration == "paths":
        arguments.update(dark_ref_path=stored["references"][0], white_ref_path=stored["references"][1])
    elif calibration == "means":
        arguments["calibration"] = stored["means"]
    if normalize:
        extrema_arguments = {k: v for k, v in arguments.items() if k not in ("normalize", "log_derive")}
        arguments["extrema"] = cubelift.capture_extrema(stored["path"], WIDTH, BANDS, **extrema_arguments)
    return arguments


def whole(stored, arguments):
    return cubelift.convert_window(stored["path"], WIDTH, BANDS, 0, LINES, **arguments)


# start, stop and the selection keywords; bands below 5, which every mode's result has.
WINDOWS = {
    "bands_in_any_order_with_repeats": (0, LINES, {"bands": [3, 0, 3, 1]}),
    "bands_as_an_array": (1, 7, {"bands": np.array([4, 2], dtype=np.int64)}),
    "sample_step": (0, LINES, {"samples": (1, WIDTH, 3)}),
    "line_step": (1, LINES, {"line_step": 3}),
    "all_three": (2, 8, {"line_step": 2, "bands": [2, 2, 0], "samples": (2, 9, 2)}),
    "last_line_sample_and_band": (7, 8, {"bands": [4], "samples": (8, 9, 1)}),
    "a_region_of_every_band": (3, 6, {"samples": (2, 5, 1)}),
    "no_lines": (4, 4, {"bands": [1]}),
}


def sliced(result, start, stop, selection):
    bands = selection.get("bands", range(len(result)))
    lines = range(start, stop, selection.get("line_step", 1))
    samples = range(*selection.get("samples", (0, WIDTH, 1)))
    return result[np.asarray(bands)][:, lines][:, :, samples]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("window", WINDOWS)
def test_a_window_part_is_the_slice_of_the_whole_window(stored, mode, window):
    arguments = mode_arguments(stored, mode)
    start, stop, selection = WINDOWS[window]
    part = cubelift.convert_window(stored["path"], WIDTH, BANDS, start, stop, **arguments, **selection)
    assert same_bits(part, sliced(whole(stored, arguments), start, stop, selection))


PIXELS = {
    "one": ([5], [2], {}),
    "any_order_with_repeats": ([7, 0, 3, 0, 3], [8, 0, 4, 0, 1], {}),
    "chosen_bands": ([1, 6, 6], [2, 2, 7], {"bands": [4, 0, 4]}),
    "as_arrays": (np.array([2, 5]), np.array([8, 0], dtype=np.int32), {"bands": np.array([1, 2])}),
    "as_unsigned_arrays": (np.array([2, 5], dtype=np.uint64), np.array([8, 0], dtype=np.uint8), {}),
    # Enough samples for three threads, each reading a share of the pixels.
    "many_in_shares": (np.arange(40000) % LINES, np.arange(40000) * 7 % WIDTH, {"workers": 3}),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("pixels", PIXELS)
def test_pixels_are_the_spectra_of_the_whole_capture(stored, mode, pixels):
    arguments = mode_arguments(stored, mode)
    lines, samples, selection = PIXELS[pixels]
    spectra = cubelift.read_pixels(stored["path"], WIDTH, BANDS, lines, samples, **arguments, **selection)
    result = whole(stored, arguments)
    bands = np.asarray(selection.get("bands", range(len(result))))
    assert same_bits(spectra, np.ascontiguousarray(result[bands][:, lines, samples].T))


def test_out_receives_a_part(stored):
    selection = {"bands": [4, 1], "line_step": 2, "samples": (1, 8, 3)}
    expected = cubelift.convert_window(stored["path"], WIDTH, BANDS, 1, 7, **stored["layout"], **selection)
    big = np.full((3, 5, 4), 7, np.float32)
    out = big[1:, 1:4, :3]
    got = cubelift.convert_window(stored["path"], WIDTH, BANDS, 1, 7, **stored["layout"], out=out,
                                  **selection)
    assert got is out and same_bits(out, expected)
    assert (big[0] == 7).all() and (big[:, 0] == 7).all() and (big[:, 4] == 7).all() and (big[:, :, 3] == 7).all()
    with pytest.raises(ValueError, match=r"out must have the shape \(2, 3, 3\) of the result"):
        cubelift.convert_window(stored["path"], WIDTH, BANDS, 1, 7, **stored["layout"],
                                out=np.empty((2, 6, 3), np.float32), **selection)


@pytest.fixture
def capture(tmp_path):
    """A uint16 band-interleaved-by-line capture, 5 result bands with the derivative."""
    path = tmp_path / "c.raw"
    np.arange(LINES * BANDS * WIDTH, dtype=np.uint16).tofile(path)
    return str(path)


def window_error(capture, **keywords):
    return lambda: cubelift.convert_window(capture, WIDTH, BANDS, 0, 4, **keywords)


def pixels_error(capture, lines, samples, **keywords):
    return lambda: cubelift.read_pixels(capture, WIDTH, BANDS, lines, samples, **keywords)


ARGUMENT_ERRORS = {
    "line_step_zero": (ValueError, "line_step must be at least 1, got 0", {"line_step": 0}),
    "line_step_negative": (ValueError, "line_step must be at least 1, got -2", {"line_step": -2}),
    "line_step_text": (TypeError, "cannot be interpreted as an integer", {"line_step": "2"}),
    "no_bands": (ValueError, "bands must name at least one band", {"bands": []}),
    "band_beyond_the_derivative": (
        ValueError, r"bands\[1\] = 5 lies outside the result's 5 bands \(0 to 4\)", {"bands": [0, 5]}),
    "negative_band": (ValueError, r"bands\[0\] = -1 lies outside", {"bands": [-1]}),
    "huge_band": (ValueError, r"bands\[0\] = \d+ lies outside", {"bands": [2**80]}),
    "float_band": (TypeError, r"bands\[0\] must be an int, not float", {"bands": [1.0]}),
    "bool_band": (TypeError, r"bands\[0\] must be an int, not bool", {"bands": [True]}),
    "bands_not_a_sequence": (TypeError, "bands must be a sequence of ints, not int", {"bands": 3}),
    "bands_text": (TypeError, "bands must be a sequence of ints, not str", {"bands": "01"}),
    "bands_a_set": (TypeError, "bands must be a sequence of ints, not set", {"bands": {0, 1}}),
    "samples_empty": (ValueError, r"0 <= start < stop <= width \(9\) and step >= 1, got \(3, 3, 1\)",
                      {"samples": (3, 3, 1)}),
    "samples_beyond_the_width": (ValueError, r"got \(0, 10, 1\)", {"samples": (0, 10, 1)}),
    "samples_negative": (ValueError, r"got \(-1, 4, 1\)", {"samples": (-1, 4, 1)}),
    "samples_step_zero": (ValueError, r"got \(0, 4, 0\)", {"samples": [0, 4, 0]}),
    "samples_pair": (ValueError, "got 2 values", {"samples": (0, 4)}),
    "samples_float": (TypeError, r"samples\[1\] must be an int, not float", {"samples": (0, 4.0, 1)}),
}


@pytest.mark.parametrize("error, match, keywords", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS)
def test_window_argument_errors_come_before_any_file_is_read(tmp_path, error, match, keywords):
    absent = str(tmp_path / "absent.raw")  # refused before the capture is looked for
    with pytest.raises(error, match=match) as raised:
        window_error(absent, **keywords)()
    assert raised.type is error and "\n" not in str(raised.value)


PIXEL_ERRORS = {
    "lengths_differ": (ValueError, "got 2 lines and 1 samples", ([1, 2], [3]), {}),
    "no_pixels": (ValueError, "at least one pixel each", ([], []), {}),
    "negative_line": (ValueError, r"lines\[1\] = -1 is negative", ([0, -1], [0, 0]), {}),
    "sample_beyond_the_width": (
        ValueError, r"samples\[0\] = 9 lies outside the capture's 9 samples \(0 to 8\)", ([0], [9]), {}),
    "lines_not_a_sequence": (TypeError, "lines must be a sequence of ints, not int", (3, [3]), {}),
    "float_sample": (TypeError, r"samples\[0\] must be an int, not float", ([0], [0.5]), {}),
    "bool_array": (TypeError, r"lines\[0\] must be an int, not numpy.bool", (np.array([True]), [0]), {}),
    "band_beyond_the_result": (ValueError, r"bands\[0\] = 6 lies outside the result's 6 bands",
                               ([0], [0]), {"bands": [6], "log_derive": False}),
}


@pytest.mark.parametrize("error, match, points, keywords", PIXEL_ERRORS.values(), ids=PIXEL_ERRORS)
def test_pixel_argument_errors_come_before_any_file_is_read(tmp_path, error, match, points, keywords):
    absent = str(tmp_path / "absent.raw")
    with pytest.raises(error, match=match) as raised:
        pixels_error(absent, *points, **keywords)()
    assert raised.type is error and "\n" not in str(raised.value)


def test_a_pixel_beyond_the_last_line_is_refused_before_the_references_are_read(capture, tmp_path):
    empty = tmp_path / "empty.raw"
    empty.write_bytes(b"")  # reading it as a reference would fail with another message
    with pytest.raises(ValueError, match=rf"^lines\[1\] = 8 lies outside {re.escape(capture)}, which holds 8 lines$"):
        cubelift.read_pixels(capture, WIDTH, BANDS, [7, 8], [0, 0], dark_ref_path=str(empty),
                             white_ref_path=str(empty))


def test_window_lines_beyond_the_capture_raise_its_error(capture):
    with pytest.raises(cubelift.error, match="Lines 4 to 9 lie outside"):
        cubelift.convert_window(capture, WIDTH, BANDS, 4, 9, bands=[0])


# ---------------------------------------------------------------- bytes read

def read_by(call):
    """The bytes the extension's file reads delivered to a call on this thread."""
    before = cubelift._bytes_read()
    call()
    return cubelift._bytes_read() - before


# (layout, derivative, call keywords, bytes) on a capture of 2-byte samples. The bytes,
# counted by hand: a sample per band, line and selected sample, from the first selected
# sample to the last; a band-interleaved-by-pixel file gives every band between the first
# and the last needed of each pixel, and of the pixels between them.
READS = {
    "bsq_two_bands": ("bsq", False, {"bands": [4, 1]}, 2 * LINES * WIDTH * 2),
    "bsq_a_ratio_needs_two_bands": ("bsq", True, {"bands": [2]}, 2 * LINES * WIDTH * 2),
    "bsq_sample_step": ("bsq", False, {"bands": [0], "samples": (1, 8, 3)}, LINES * 7 * 2),
    "bil_line_step": ("bil", False, {"line_step": 3}, 3 * BANDS * WIDTH * 2),
    "bil_a_region": ("bil", False, {"samples": (2, 5, 1), "line_step": 2}, 4 * BANDS * 3 * 2),
    "bip_two_bands": ("bip", False, {"bands": [1, 3]}, LINES * ((WIDTH - 1) * BANDS + 3) * 2),
    "bip_a_region": ("bip", False, {"samples": (2, 5, 1)}, LINES * 3 * BANDS * 2),
    "bsq_pixels": ("bsq", False, {"lines": [7, 0, 7], "samples": [1, 8, 1], "bands": [5, 0]}, 3 * 2 * 2),
    "bil_pixels": ("bil", True, {"lines": [2, 4], "samples": [3, 3]}, 2 * BANDS * 2),
    "bip_pixels": ("bip", False, {"lines": [2, 4], "samples": [3, 3], "bands": [1, 3]}, 2 * 3 * 2),
}


@pytest.mark.parametrize("layout, derive, keywords, expected", READS.values(), ids=READS)
def test_only_the_bytes_of_the_part_are_read(tmp_path, layout, derive, keywords, expected):
    path = str(tmp_path / "c.raw")
    samples = np.arange(BANDS * LINES * WIDTH, dtype=np.uint16).reshape(BANDS, LINES, WIDTH)
    samples.transpose(LAYOUTS[layout][0]).tofile(path)
    arguments = {"interleave": layout, "byte_order": int(sys.byteorder == "big"), "log_derive": derive}
    if "lines" in keywords:
        assert read_by(lambda: cubelift.read_pixels(path, WIDTH, BANDS, **keywords, **arguments)) == expected
    else:
        assert read_by(lambda: cubelift.convert_window(path, WIDTH, BANDS, 0, LINES, **keywords,
                                                       **arguments)) == expected


def rchar():
    with open("/proc/self/io") as counters:
        return next(int(line.split()[1]) for line in counters if line.startswith("rchar:"))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="/proc/self/io is Linux's")
def test_the_process_reads_no_more_than_the_extension_counts(tmp_path):
    # Two bands of 64 KB each come through read calls, short ranges from a mapping of the
    # file: either way the system's count of bytes read stays within the extension's.
    width, bands, lines = 256, 8, 128
    path = str(tmp_path / "c.raw")
    np.arange(width * bands * lines, dtype=np.uint16).tofile(path)
    calls = [
        lambda: cubelift.convert_window(path, width, bands, 0, lines, log_derive=False, interleave="bsq",
                                        bands=[6, 2]),
        lambda: cubelift.convert_window(path, width, bands, 10, 90, log_derive=False, samples=(3, 40, 2)),
        lambda: cubelift.read_pixels(path, width, bands, list(range(0, 128, 3)), [5] * 43, log_derive=False),
    ]
    own = rchar()
    own = rchar() - own  # reading the counters counts too
    for call in calls:
        before_system, before = rchar(), cubelift._bytes_read()
        call()
        system, counted = rchar() - before_system - own, cubelift._bytes_read() - before
        assert 0 < counted < width * bands * lines * 2 // 3
        assert system <= counted
    before_system = rchar()
    calls[0]()
    assert rchar() - before_system - own == 2 * width * lines * 2


@pytest.mark.parametrize("call", ["convert_window", "read_pixels"])
def test_parts_let_other_python_threads_run(tmp_path, call):
    # With a switch interval far longer than the test, a thread gives up the interpreter
    # lock only when it releases it itself: the main thread sees `inside` set only if the
    # call releases the lock while it reads.
    width, bands, lines = 64, 16, 3000
    path = str(tmp_path / "tall.raw")
    np.random.default_rng(3).integers(1, 4000, (lines, bands, width), dtype=np.uint16).tofile(path)
    pixels = np.random.default_rng(4).integers(0, [lines, width], (200000, 2))
    calls = {
        "convert_window": lambda: cubelift.convert_window(path, width, bands, 0, lines, line_step=2,
                                                          bands=[7, 2], samples=(1, 60, 3)),
        "read_pixels": lambda: cubelift.read_pixels(path, width, bands, pixels[:, 0], pixels[:, 1]),
    }
    state = {"inside": False, "seen": 0}

    def work():  # until the main thread has run 100 times meanwhile, or 10 s have passed
        state["inside"] = True
        deadline = time.monotonic() + 10
        while state["seen"] < 100 and time.monotonic() < deadline:
            calls[call]()
        state["inside"] = False

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            state["seen"] += state["inside"]
            time.sleep(0)  # lets the worker take the lock back
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["seen"] >= 100
