"""Captures of more than 65,535 lines: the window paths read them whole; convert keeps its limit."""
import subprocess
import sys

import numpy as np
import pytest

import cubelift
from cubelift_tools.envi import write_header

LINES, WIDTH, BANDS = 70_000, 3, 2
HEAD = np.array([[[1, 2, 3], [4, 5, 6]]], dtype=np.uint16)  # line 0
TAIL = np.array([[[7, 8, 9], [65535, 0, 11]]], dtype=np.uint16)  # last line


@pytest.fixture(scope="module")
def tall(tmp_path_factory):
    """A sparse capture of 70,000 lines: zeros but for its first and last lines."""
    folder = tmp_path_factory.mktemp("tall")
    raw = folder / "tall.raw"
    line_bytes = WIDTH * BANDS * 2
    with open(raw, "wb") as out:
        out.write(HEAD.tobytes())
        out.seek((LINES - 1) * line_bytes)
        out.write(TAIL.tobytes())
    write_header(folder / "tall.hdr", WIDTH, LINES, BANDS)
    return {"raw": str(raw), "header": str(folder / "tall.hdr")}


def expected_window(start, stop):
    """Lines start to stop as (band, line, sample) floats."""
    lines = np.zeros((stop - start, BANDS, WIDTH), dtype=np.float32)
    if start == 0:
        lines[0] = HEAD[0]
    if stop == LINES:
        lines[-1] = TAIL[0]
    return lines.transpose(1, 0, 2)


@pytest.mark.parametrize("start, stop", [(0, 2), (LINES - 3, LINES), (65_534, 65_537)])
def test_windows_near_both_ends(tall, start, stop):
    window = cubelift.convert_window(tall["raw"], WIDTH, BANDS, start, stop, log_derive=False)
    assert np.array_equal(window, expected_window(start, stop))


def test_extrema_cover_every_line(tall):
    assert cubelift.capture_extrema(tall["raw"], WIDTH, BANDS) == (0.0, 65535.0)


def test_convert_keeps_its_limit(tall):
    with pytest.raises(cubelift.error, match="holds 70000 lines; at most 65535 lines are supported"):
        cubelift.convert(tall["raw"], WIDTH, BANDS)


def test_the_xarray_engine_reads_both_ends(tall):
    xr = pytest.importorskip("xarray")
    cube = xr.open_dataset(tall["header"], engine="cubelift")["cube"]
    assert cube.shape == (BANDS, LINES, WIDTH)
    assert np.array_equal(cube[:, :2, :].values, expected_window(0, 2))
    assert np.array_equal(cube[:, -2:, :].values, expected_window(LINES - 2, LINES))


def test_the_command_line_converts_it_whole(tall, tmp_path):
    out = tmp_path / "tall.npy"
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", tall["header"],
                          "-o", str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    result = np.load(out, mmap_mode="r")
    assert result.shape == (BANDS, LINES, WIDTH)
    assert np.array_equal(result[:, :2, :], expected_window(0, 2))
    assert np.array_equal(result[:, -2:, :], expected_window(LINES - 2, LINES))
