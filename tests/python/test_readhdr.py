import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import write_raw

import cubelift


def write_header(tmp_path, text, name="capture.hdr", newline="\n"):
    """Writes header text with the given line ends; returns the path as str."""
    path = tmp_path / name
    path.write_bytes(text.replace("\n", newline).encode())
    return str(path)


def failure_line(path):
    return f"Could not parse header file at {path}\n"


def assert_fails(capfd, path):
    """readHDRfile prints the failure line and raises it as cubelift.error."""
    capfd.readouterr()
    with pytest.raises(cubelift.error) as raised:
        cubelift.readHDRfile(path)
    assert str(raised.value) == failure_line(path)
    assert capfd.readouterr().out == failure_line(path)


WORKED_EXAMPLE = """ENVI
description = {
  Test capture ; note}
samples = 640
lines   : 480
bands = 224 ; band count
wavelength = {
 400.0, 410.0,
420.0}
Exposure = 12
byte order = 0
"""


def test_worked_example_gives_width_height_bands_in_order(tmp_path, capfd):
    result = cubelift.readHDRfile(write_header(tmp_path, WORKED_EXAMPLE))
    assert list(result.items()) == [("width", 640), ("height", 480), ("bands", 224)]
    assert all(type(value) is int for value in result.values())
    assert capfd.readouterr().out == ""


def test_path_by_keyword(tmp_path):
    path = write_header(tmp_path, WORKED_EXAMPLE)
    assert cubelift.readHDRfile(cube_hdr_path=path) == {"width": 640, "height": 480, "bands": 224}


@pytest.mark.parametrize("key", ["samples", "Samples", "SAMPLES", "sAmPlEs"])
def test_keys_match_in_any_letter_case(tmp_path, key):
    path = write_header(tmp_path, f"ENVI\n{key} = 12\nLINES = 3\nBands = 4\n")
    assert cubelift.readHDRfile(path) == {"width": 12, "height": 3, "bands": 4}


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param("samples = 8\nbands = 6\n", (8, -1, 6), id="no lines"),
        pytest.param("samples = 8\nlines = 5\n", (8, 5, -1), id="no bands"),
        pytest.param("samples = 8\nlines = many\nbands = {6}\n", (8, -1, -1), id="not numbers"),
        pytest.param("samples = 8\nlines = -7\nbands = -2\n", (8, -7, -2), id="negative lines"),
        pytest.param("samples = 0\nlines = 0\nbands = 0\n", (0, 0, 0), id="zero width"),
        pytest.param("samples = 0x10\nlines = 010\nbands = 12abc\n", (16, 8, 12), id="bases"),
        pytest.param("samples = 08\nlines = 0X1f\nbands = +3\n", (0, 31, 3), id="octal stops"),
        pytest.param(f"samples = {2**32 + 5}\nlines = {2**31}\nbands = {-(2**31) - 1}\n",
                     (2**32 + 5, 2**31, -(2**31) - 1), id="beyond 32 bits"),
        pytest.param(f"samples = {2**63 - 1}\nlines = {2**70}\nbands = {-(2**70)}\n",
                     (2**63 - 1, 2**63 - 1, -(2**63)), id="clamped to 64 bits"),
        pytest.param("samples = 8\nsamples = 9\nlines = 5\nbands = 6\n", (8, 5, 6),
                     id="repeated key keeps the first number"),
    ],
)
def test_values_as_converted_integers(tmp_path, body, expected):
    result = cubelift.readHDRfile(write_header(tmp_path, "ENVI\n" + body))
    assert (result["width"], result["height"], result["bands"]) == expected


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("ENVI\nsamples = -3\nlines = 5\nbands = 6\n", id="negative width"),
        pytest.param("ENVI\nlines = 5\nbands = 6\n", id="no samples"),
        pytest.param("ENVI\nsamples = abc\nlines = 5\n", id="samples not a number"),
        pytest.param("ENVI\nsamples =\nlines = 5\n", id="samples empty"),
        pytest.param("samples = 8\nlines = 5\nbands = 6\n", id="no ENVI line"),
        pytest.param("envi\nsamples = 8\nlines = 5\n", id="lower-case envi line"),
        pytest.param("ENVI\nEnvironment Info = x\nsamples = 8\n",
                     id="keys moved to another section"),
        pytest.param("", id="empty file"),
    ],
)
def test_unusable_width_fails(tmp_path, capfd, text):
    assert_fails(capfd, write_header(tmp_path, text))


def test_missing_file_fails(tmp_path, capfd):
    assert_fails(capfd, str(tmp_path / "absent.hdr"))


def test_failure_line_is_flushed_at_once(tmp_path):
    # A buffered C stdout (a pipe, PYTHONUNBUFFERED unset) still delivers the line, even
    # when the process ends without flushing its streams.
    path = str(tmp_path / "absent.hdr")
    script = (
        "import os, sys, cubelift\n"
        "try:\n"
        "    cubelift.readHDRfile(sys.argv[1])\n"
        "except cubelift.error:\n"
        "    os._exit(0)\n"
        "os._exit(1)\n"
    )
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    done = subprocess.run([sys.executable, "-c", script, path], env=env, capture_output=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (0, failure_line(path).encode())


def test_very_long_missing_path_gives_the_whole_message(tmp_path, capfd):
    path = tmp_path.joinpath(*[f"level{i:02d}_" + "d" * 200 for i in range(30)], "absent.hdr")
    assert len(str(path)) > 6000
    assert_fails(capfd, str(path))


def test_header_in_deep_directories_is_read(tmp_path):
    folder = tmp_path.joinpath(*["d" * 200 for _ in range(10)])
    folder.mkdir(parents=True)
    path = write_header(folder, "ENVI\nsamples = 3\nlines = 2\nbands = 1\n")
    assert cubelift.readHDRfile(path) == {"width": 3, "height": 2, "bands": 1}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(("a.hdr", 1), {}, id="second argument"),
        pytest.param((), {}, id="no argument"),
        pytest.param((b"a.hdr",), {}, id="bytes path"),
        pytest.param((None,), {}, id="None path"),
        pytest.param((), {"path": "a.hdr"}, id="other keyword"),
        pytest.param(("a.hdr",), {"cube_hdr_path": "a.hdr"}, id="path twice"),
    ],
)
def test_bad_arguments_raise_type_error(capfd, args, kwargs):
    with pytest.raises(TypeError):
        cubelift.readHDRfile(*args, **kwargs)
    assert capfd.readouterr().out == ""


def realistic_header(samples, lines, bands):
    """An ENVI header as capture software writes it, with multi-line blocks."""
    wavelengths = [f"{400.0 + 10.25 * band:.2f}" for band in range(bands)]
    wavelength_lines = ",\n ".join(", ".join(wavelengths[i:i + 2]) for i in range(0, bands, 2))
    fwhm_lines = ",\n".join(["5.10"] * bands)  # no leading blank: error lines, harmless
    return (
        "ENVI\n"
        "description = {\n"
        "  Hyperspectral capture, HyperCam VNIR 1.4\n"
        "  Acquired [Tue Mar 05 10:21:44 2024]; integration time = 12 ms\n"
        "  Exposure Index 3, gain: 1}\n"
        f"samples = {samples}\n"
        f"lines   = {lines}\n"
        f"bands   = {bands}\n"
        "header offset = 0\n"
        "file type = ENVI Standard\n"
        "data type = 12\n"
        "interleave = bil\n"
        "sensor type = Unknown\n"
        "byte order = 0\n"
        "default bands = {3, 2, 1}\n"
        "wavelength units = Nanometers\n"
        "wavelength = {\n"
        f" {wavelength_lines}}}\n"
        "fwhm = {\n"
        f"{fwhm_lines}}}\n"
        "binning = {1, 1}"  # last line without line feed
    )


@pytest.mark.parametrize("newline", ["\r\n", "\n"], ids=["CRLF", "LF"])
def test_real_header_geometry_converts_its_capture(tmp_path, newline):
    samples, lines, bands = 8, 5, 6
    header = write_header(tmp_path, realistic_header(samples, lines, bands), newline=newline)
    assert not tmp_path.joinpath("capture.hdr").read_bytes().endswith(b"\n")

    geometry = cubelift.readHDRfile(header)
    assert geometry == {"width": samples, "height": lines, "bands": bands}

    rng = np.random.default_rng(3)
    raw = rng.integers(0, 4096, size=(lines, bands, samples), dtype=np.uint16)  # BIL order
    cube = cubelift.convert(write_raw(tmp_path / "capture.raw", raw), geometry["width"],
                            geometry["bands"], log_derive=False)
    assert cube.shape == (geometry["bands"], geometry["height"], geometry["width"])
    assert np.array_equal(cube, raw.transpose(1, 0, 2).astype(np.float32))


def test_real_header_with_bom_and_keys_after_long_lists(tmp_path):
    header = ("\ufeff" + realistic_header(640, 512, 224)).replace("samples = 640\n", "")
    header += "\nsamples = 640\n"
    assert cubelift.readHDRfile(write_header(tmp_path, header, newline="\r\n")) == {
        "width": 640, "height": 512, "bands": 224}
