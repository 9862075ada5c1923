import re
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numpy_reference
import pytest
from conftest import write_raw

import cubelift

MODES = [
    pytest.param(refs, normalize, derive, id=f"refs={refs}-normalize={normalize}-derive={derive}")
    for refs in (False, True)
    for normalize in (False, True)
    for derive in (False, True)
]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def mode_arguments(capture, refs, normalize, derive):
    """(references, flags) for convert and the extra keywords convert_window needs."""
    dark, white = (capture["dark"], capture["white"]) if refs else (None, None)
    extrema = None
    if normalize:
        extrema = cubelift.capture_extrema(capture["cube"], capture["width"], capture["bands"],
                                           dark, white)
    return (dark, white, normalize, derive), {"extrema": extrema}


@pytest.mark.parametrize("refs, normalize, derive", MODES)
def test_every_window_is_the_slice_of_convert(capture, capfd, refs, normalize, derive):
    args = (capture["cube"], capture["width"], capture["bands"])
    mode, extra = mode_arguments(capture, refs, normalize, derive)
    whole = cubelift.convert(*args, *mode)
    capfd.readouterr()
    lines = capture["lines"]
    for start in range(lines + 1):
        for stop in range(start, lines + 1):
            window = cubelift.convert_window(*args, start, stop, *mode, **extra)
            assert same_bits(window, np.ascontiguousarray(whole[:, start:stop, :])), (start, stop)
            assert window.flags.c_contiguous and window.flags.owndata
    assert capfd.readouterr().out == ""


def test_windows_by_keyword_and_defaults(capture):
    whole = cubelift.convert(capture["cube"], capture["width"], capture["bands"])
    window = cubelift.convert_window(cube_path=capture["cube"], width=capture["width"],
                                     num_bands=capture["bands"], start=2, stop=5)
    assert same_bits(window, np.ascontiguousarray(whole[:, 2:5]))  # the derivative is on, as in convert


def calibration_capture(tmp_path, white_rows, at_dark):
    """A 2 x 2 x 3 capture of samples 150 (100, the dark level, at the (line, band, column) keys
    `at_dark`) with a dark of 100 and a white of 200 (but for `white_rows`, (band, column) -> level)."""
    width, bands = 2, 2
    dark = np.full((2, bands, width), 100, dtype=np.uint16)
    white = np.full((2, bands, width), 200, dtype=np.uint16)
    samples = np.full((3, bands, width), 150, dtype=np.uint16)
    for (band, column), level in white_rows.items():
        white[:, band, column] = level
    for where in at_dark:
        samples[where] = 100
    return (write_raw(tmp_path / "c.raw", samples), width, bands,
            write_raw(tmp_path / "d.raw", dark), write_raw(tmp_path / "w.raw", white))


ALL = slice(None)


@pytest.mark.parametrize("white_rows, samples, expect", [
    # (sample - dark) / (white - dark) with dark 100: a sample of 100 gives -0 where white is 0
    # and +0 where white is 200, the other samples 0.5; the zero first in band order is kept.
    ({(0, 0): 0}, [(ALL, 0, 0), (1, 1, 1)], "-0"),
    ({(1, 1): 0}, [(0, 0, 0), (ALL, 1, 1)], "+0"),
    # 0 / 0 as the very first value: NaN is kept as both extrema.
    ({(0, 0): 100}, [(ALL, 0, 0)], "nan"),
    # NaNs further on are passed over.
    ({(1, 0): 100}, [(ALL, 1, 0)], "finite"),
])
def test_extrema_follow_the_scan_rule(tmp_path, white_rows, samples, expect):
    cube, width, bands, dark, white = calibration_capture(tmp_path, white_rows, samples)
    low, high = cubelift.capture_extrema(cube, width, bands, dark, white)
    assert type(low) is float and type(high) is float
    calibrated = numpy_reference.convert(cube, width, bands, dark, white, log_derive=False)
    for found, pick in ((low, np.min), (high, np.max)):
        expected = numpy_reference.scan_extremum(calibrated, pick)
        assert np.float32(found).tobytes() == expected.tobytes()
    if expect == "nan":
        assert np.isnan(low) and np.isnan(high)
    elif expect == "finite":
        assert np.isfinite(low) and np.isfinite(high)
    else:
        assert low == 0 and np.signbit(low) == (expect == "-0")


def test_extrema_without_references_are_the_samples_extremes(capture):
    low, high = cubelift.capture_extrema(capture["cube"], capture["width"], capture["bands"])
    assert (low, high) == (float(capture["samples"].min()), float(capture["samples"].max()))


def reordered(samples, byte_order, offset):
    """The capture's bytes in the given byte order after `offset` bytes of header."""
    ordered = samples.astype(">u2" if byte_order == 1 else "<u2")
    return b"\xa5" * offset + ordered.tobytes()


@pytest.mark.parametrize("byte_order, offset", [(0, 0), (0, 13), (1, 0), (1, 512)])
def test_header_offset_and_byte_order_read_the_same_samples(capture, tmp_path, byte_order, offset):
    path = tmp_path / "moved.raw"
    path.write_bytes(reordered(capture["samples"], byte_order, offset))
    args = (capture["width"], capture["bands"])
    layout = {"header_offset": offset, "byte_order": byte_order}
    refs = (capture["dark"], capture["white"])  # references stay in host order
    extrema = cubelift.capture_extrema(capture["cube"], *args, *refs)
    assert cubelift.capture_extrema(str(path), *args, *refs, **layout) == extrema
    whole = cubelift.convert(capture["cube"], *args, *refs, True, True)
    window = cubelift.convert_window(str(path), *args, 1, 5, *refs, True, True, extrema, **layout)
    assert same_bits(window, np.ascontiguousarray(whole[:, 1:5]))


def call_window(capture, **changes):
    kwargs = {"cube_path": capture["cube"], "width": capture["width"],
              "num_bands": capture["bands"], "start": 0, "stop": 1}
    kwargs.update(changes)
    return cubelift.convert_window(**kwargs)


@pytest.mark.parametrize("changes, error, match", [
    ({"start": 3, "stop": 2}, ValueError, r"need 0 <= start <= stop, got start=3, stop=2"),
    ({"start": -1}, ValueError, r"need 0 <= start <= stop, got start=-1"),
    ({"stop": 7}, cubelift.error, r"^Lines 0 to 7 lie outside .*cube\.raw, which holds 6 lines$"),
    ({"start": 7, "stop": 7}, cubelift.error, r"^Lines 7 to 7 lie outside"),
    ({"normalize": True}, ValueError, r"normalize=True needs extrema=\(min, max\)"),
    ({"normalize": True, "extrema": 3.0}, TypeError, r"extrema must be a pair \(min, max\) of numbers"),
    ({"normalize": True, "extrema": (1.0, "x")}, TypeError, r"extrema must be a pair"),
    ({"normalize": True, "extrema": (1.0, 2.0, 3.0)}, TypeError, r"extrema must be a pair"),
    ({"byte_order": 2}, ValueError, r"byte_order must be 0 \(little-endian\) or 1 \(big-endian\), got 2"),
    ({"header_offset": -1}, ValueError, r"header_offset must be 0 or more, got -1"),
    ({"header_offset": 10**6}, cubelift.error, r"header offset of 1000000 bytes lies beyond the end"),
    ({"width": 0}, ValueError, r"width must be between 1 and 65535, got 0"),
    ({"cube_path": "/nonexistent/cube.raw"}, cubelift.error, r"^Can't find the cube file"),
    ({"dark_ref_path": "/nonexistent/d.raw", "white_ref_path": "/nonexistent/w.raw"},
     cubelift.error, r"^Can't find the dark reference file /nonexistent/d\.raw$"),
    ({"start": 1.0}, TypeError, None),
])
def test_window_errors_are_clear_and_silent(capture, capfd, changes, error, match):
    with pytest.raises(error, match=match):
        call_window(capture, **changes)
    assert capfd.readouterr().out == ""


def test_a_missing_reference_raises_instead_of_being_skipped(capture, capfd, tmp_path):
    missing = str(tmp_path / "nope.raw")
    for dark, white, kind in ((missing, capture["white"], "dark"), (capture["dark"], missing, "white")):
        with pytest.raises(cubelift.error, match=f"^Can't find the {kind} reference file {re.escape(missing)}$"):
            call_window(capture, dark_ref_path=dark, white_ref_path=white)
        with pytest.raises(cubelift.error, match=f"{kind} reference"):
            cubelift.capture_extrema(capture["cube"], capture["width"], capture["bands"], dark, white)
    assert capfd.readouterr().out == ""


def test_short_files_fail_silently(tmp_path, capfd):
    short = write_raw(tmp_path / "short.raw", np.arange(19))  # not one whole line of 5 x 4
    for call in (lambda: cubelift.convert_window(short, 5, 4, 0, 0),
                 lambda: cubelift.capture_extrema(short, 5, 4)):
        with pytest.raises(cubelift.error, match=r"^The capture \S*short.raw holds no whole line of "
                                                 r"5 samples x 4 bands \(38 bytes\)$"):
            call()
    assert capfd.readouterr().out == ""


@pytest.fixture
def tall_capture(tmp_path):
    """A capture of 3000 lines of 64 samples x 16 bands (6 MB), with references."""
    rng = np.random.default_rng(3)
    width, bands, lines = 64, 16, 3000
    return {
        "cube": write_raw(tmp_path / "tall.raw", rng.integers(1, 4000, (lines, bands, width))),
        "dark": write_raw(tmp_path / "d.raw", rng.integers(0, 300, (4, bands, width))),
        "white": write_raw(tmp_path / "w.raw", rng.integers(3000, 4000, (4, bands, width))),
        "width": width, "bands": bands, "lines": lines,
    }


def test_threads_running_windows_at_once_get_the_single_thread_result(tall_capture):
    args = (tall_capture["cube"], tall_capture["width"], tall_capture["bands"])
    refs = (tall_capture["dark"], tall_capture["white"])
    extrema = cubelift.capture_extrema(*args, *refs)
    whole = cubelift.convert(*args, *refs, True, True)
    bounds = [(start, min(start + 250, tall_capture["lines"]))
              for start in range(0, tall_capture["lines"], 250)] * 3
    with ThreadPoolExecutor(max_workers=4) as pool:
        windows = list(pool.map(
            lambda span: cubelift.convert_window(*args, *span, *refs, True, True, extrema), bounds))
    for (start, stop), window in zip(bounds, windows):
        assert same_bits(window, np.ascontiguousarray(whole[:, start:stop]))


def test_a_window_lets_other_python_threads_run(tall_capture):
    # With a switch interval far longer than the test, a thread gives up the interpreter
    # lock only when it releases it itself: the main thread can see `inside` set only if
    # convert_window releases the lock.
    args = (tall_capture["cube"], tall_capture["width"], tall_capture["bands"])
    state = {"inside": False, "seen": 0}

    def work():
        state["inside"] = True
        for _ in range(3):
            cubelift.convert_window(*args, 0, tall_capture["lines"], tall_capture["dark"],
                                    tall_capture["white"])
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
    assert state["seen"] > 0
