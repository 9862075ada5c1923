"""Paths as people write them: folder and file names beyond ASCII, and on Windows drive letters,
backslashes, forward slashes and relative paths. Every reader gives the bits it gives for the
same capture at a plain path, and the command line converts and describes it."""
import os
import subprocess
import sys

import numpy as np
import pytest

import cubelift
import cubelift_tools
from cubelift_tools.synthetic import write_synthetic_capture

SIZE = {"width": 8, "lines": 5, "bands": 4}


def read_everything(header, raw, dark, white):
    """What each reader makes of a capture given by these paths, in a form that compares."""
    pair = {"dark": dark, "white": white}
    fields = cubelift.read_header(header)
    return {
        "convert": cubelift.convert(raw, SIZE["width"], SIZE["bands"], dark, white, log_derive=False),
        "convert_window": cubelift.convert_window(raw, SIZE["width"], SIZE["bands"], 1, 4, dark, white),
        "load": cubelift_tools.load(header, **pair),
        "load of the raw file": cubelift_tools.load(raw, bands=[3, 0], **pair),
        "read_pixels": cubelift_tools.read_pixels(header, [(0, 7), (4, 1)], **pair),
        "readHDRfile": cubelift.readHDRfile(header),
        "read_header": {key: value for key, value in fields.items() if key != "description"},
    }


def assert_same(got, expected):
    assert got.keys() == expected.keys()
    for reader, value in expected.items():
        if isinstance(value, np.ndarray):
            assert np.array_equal(got[reader], value, equal_nan=True), reader
        else:
            assert got[reader] == value, reader


def paths_of(capture):
    return capture.header, capture.cube, capture.dark, capture.white


@pytest.fixture
def plain(tmp_path):
    return write_synthetic_capture(tmp_path / "plain", **SIZE)


def cli(*arguments):
    # Python writes to a pipe in Windows' ANSI code page, which cannot show every name, unless
    # in its UTF-8 mode (README).
    return subprocess.run([sys.executable, "-m", "cubelift_tools.cli", *arguments], capture_output=True,
                          encoding="utf-8", env={**os.environ, "PYTHONUTF8": "1"})


@pytest.mark.parametrize("folder, name", [
    pytest.param("Messreihe Übersicht", "Aufnahme é", id="latin"),
    pytest.param("測定データ", "撮影", id="cjk"),
    pytest.param("снимки ☃", "кадр", id="cyrillic-and-symbol"),
])
def test_names_beyond_ascii_read_as_plain_ones(tmp_path, plain, folder, name):
    capture = write_synthetic_capture(tmp_path / folder, name=name, **SIZE)
    assert_same(read_everything(*paths_of(capture)), read_everything(*paths_of(plain)))
    assert cubelift.read_header(capture.header)["description"] == f"cubelift synthetic {name}"

    out = tmp_path / folder / f"{name}.npy"
    run = cli("convert", capture.header, "-o", str(out), "--dark", capture.dark, "--white", capture.white)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.load(out), cubelift_tools.load(plain.header, dark=plain.dark, white=plain.white))
    info = cli("info", capture.header)
    assert info.returncode == 0, info.stderr
    assert f"raw file:      {capture.cube}" in info.stdout


def drive_relative(path):
    return os.path.splitdrive(path)[1]


@pytest.mark.skipif(sys.platform != "win32", reason="drive letters and backslashes are Windows' spellings")
@pytest.mark.parametrize("spell", [
    pytest.param(lambda path: path.replace("\\", "/"), id="forward slashes"),
    pytest.param(lambda path: path[:3] + path[3:].replace("\\", "/", 2), id="both slashes"),
    pytest.param(lambda path: path[0].swapcase() + path[1:], id="drive letter in the other case"),
    pytest.param(drive_relative, id="without the drive letter"),
    pytest.param(os.path.relpath, id="relative"),
])
def test_windows_spellings_of_a_path_read_the_same_capture(plain, monkeypatch, spell):
    monkeypatch.chdir(os.path.dirname(plain.header))  # on the capture's drive, for relative paths
    assert plain.header[1:3] == ":\\"  # a drive letter and backslashes, as Windows gives paths
    assert_same(read_everything(*map(spell, paths_of(plain))), read_everything(*paths_of(plain)))
