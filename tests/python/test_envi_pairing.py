import os
import re

import numpy as np
import pytest

import cubelift
from cubelift_tools.envi import (
    CaptureError,
    CaptureWarning,
    find_pair,
    open_capture,
    open_reference,
    plan_windows,
    write_header,
)

WIDTH, BANDS, LINES = 5, 4, 6
HEADER = {
    "samples": "5", "lines": "6", "bands": "4", "header offset": "0", "data type": "12",
    "interleave": "bil", "byte order": "0",
}


def write_envi_header(path, **changes):
    """An ENVI header of HEADER's values, changed by `changes` (None drops a value)."""
    values = {**HEADER, **{name.replace("_", " "): value for name, value in changes.items()}}
    path.write_text("ENVI\n" + "".join(f"{name} = {value}\n" for name, value in values.items()
                                       if value is not None))
    return str(path)


def touch(folder, *names):
    for name in names:
        (folder / name).write_bytes(b"")


# ---------------------------------------------------------------- pairing

@pytest.mark.parametrize("files, given, pair", [
    (["x.hdr", "x.raw"], "x.hdr", ("x.hdr", "x.raw")),
    (["x.hdr", "x.raw"], "x.raw", ("x.hdr", "x.raw")),
    (["x.raw.hdr", "x.raw"], "x.raw.hdr", ("x.raw.hdr", "x.raw")),
    (["x.raw.hdr", "x.raw"], "x.raw", ("x.raw.hdr", "x.raw")),
    (["x.hdr", "x.dat"], "x.dat", ("x.hdr", "x.dat")),
    (["x.hdr", "x.dat"], "x.hdr", ("x.hdr", "x.dat")),
    (["x.hdr", "x.img"], "x.img", ("x.hdr", "x.img")),
    (["x.hdr", "x.img"], "x.hdr", ("x.hdr", "x.img")),
    (["x.bil.hdr", "x.bil"], "x.bil", ("x.bil.hdr", "x.bil")),
    (["x.hdr", "x.bil"], "x.hdr", ("x.hdr", "x.bil")),
    (["x.hdr", "x.bin"], "x.bin", ("x.hdr", "x.bin")),
    (["x.hdr", "x.bin"], "x.hdr", ("x.hdr", "x.bin")),
    (["x.bin.hdr", "x.bin"], "x.bin", ("x.bin.hdr", "x.bin")),
    (["x.hdr", "x.BSQ"], "x.hdr", ("x.hdr", "x.BSQ")),
    (["x.bip.hdr", "x.bip"], "x", ("x.bip.hdr", "x.bip")),
    (["x.hdr", "x"], "x", ("x.hdr", "x")),  # a raw file without extension
    (["x.hdr", "x"], "x.hdr", ("x.hdr", "x")),
    (["x.hdr", "x.raw"], "x", ("x.hdr", "x.raw")),  # the name both files share
    (["x.dat.hdr", "x.dat"], "x", ("x.dat.hdr", "x.dat")),
    (["X.HDR", "X.RAW"], "X.RAW", ("X.HDR", "X.RAW")),
    (["X.HDR", "X.RAW"], "X.HDR", ("X.HDR", "X.RAW")),
    (["x.raw.hdr", "x.hdr", "x.raw"], "x.raw", ("x.raw.hdr", "x.raw")),  # the longer name first
    (["x.hdr", "x.raw", "x"], "x.hdr", ("x.hdr", "x.raw")),  # an extension before none
    (["x.y.hdr", "x.y"], "x.y", ("x.y.hdr", "x.y")),
    (["x.hdr", "x.sli"], "x.hdr", ("x.hdr", "x.sli")),  # spectral libraries
    (["x.hdr", "x.sli"], "x.sli", ("x.hdr", "x.sli")),
    (["x.sli.hdr", "x.sli"], "x.sli", ("x.sli.hdr", "x.sli")),
    (["x.sli.hdr", "x.sli"], "x", ("x.sli.hdr", "x.sli")),
    (["m.hdr", "m.Raw"], "m.hdr", ("m.hdr", "m.Raw")),  # extensions in any letter case
    (["m.hdr", "m.Raw"], "m.Raw", ("m.hdr", "m.Raw")),
    (["q.Hdr", "q.raw"], "q.raw", ("q.Hdr", "q.raw")),
    (["q.Hdr", "q.raw"], "q.Hdr", ("q.Hdr", "q.raw")),
    (["q.Hdr", "q.raw"], "q", ("q.Hdr", "q.raw")),
    (["x.Raw.hDr", "x.Raw"], "x.Raw", ("x.Raw.hDr", "x.Raw")),
    (["m.hdr", "m.RAW", "m.raw"], "m.hdr", ("m.hdr", "m.raw")),  # the exact case first
    (["q.HDR", "q.hdr", "q.raw"], "q.raw", ("q.hdr", "q.raw")),
])
def test_either_file_finds_its_partner(tmp_path, files, given, pair):
    touch(tmp_path, *files)
    # Names compare as the system compares them: in any letter case on Windows, where the
    # exact-case name pairing tries first is the file of any case.
    assert (tuple(map(os.path.normcase, find_pair(tmp_path / given)))
            == tuple(os.path.normcase(tmp_path / name) for name in pair))


@pytest.mark.parametrize("files, given, message", [
    (["x.hdr"], "x.hdr", "No raw file found for header {d}/x.hdr; looked for {d}/x.raw, {d}/x.dat, "
                         "{d}/x.img, {d}/x.bil, {d}/x.bsq, {d}/x.bip, {d}/x.bin, {d}/x.sli, {d}/x "
                         "(extensions in any letter case)"),
    (["x.raw.hdr", "x.dat"], "x.raw.hdr", "No raw file found for header {d}/x.raw.hdr; looked for {d}/x.raw "),
    (["x.raw"], "x.raw", "No header found for raw file {d}/x.raw; looked for {d}/x.raw.hdr, {d}/x.hdr "),
    (["x"], "x", "No header found for raw file {d}/x; looked for {d}/x.hdr "),
    (["y.hdr", "y.raw"], "x.raw", "No such file: {d}/x.raw"),
    ([], "x", "No such file: {d}/x"),
])
def test_a_missing_partner_names_what_was_looked_for(tmp_path, files, given, message):
    touch(tmp_path, *files)
    with pytest.raises(FileNotFoundError) as caught:
        find_pair(tmp_path / given)
    assert str(caught.value).startswith(message.format(d=tmp_path).replace("/", os.sep))


def test_a_folder_is_not_a_capture(tmp_path):
    (tmp_path / "x.raw").mkdir()
    with pytest.raises(FileNotFoundError, match="is a folder"):
        find_pair(tmp_path / "x.raw")


# ---------------------------------------------------------------- validation

@pytest.fixture
def samples():
    return np.random.default_rng(3).integers(0, 65535, size=(LINES, BANDS, WIDTH), dtype=np.uint16)


@pytest.fixture
def raw(tmp_path, samples):
    path = tmp_path / "x.raw"
    samples.tofile(path)
    return path


def test_a_valid_header_gives_the_capture(tmp_path, raw):
    capture = open_capture(write_envi_header(tmp_path / "x.hdr", interleave="BIL"))
    assert (capture.width, capture.height, capture.bands) == (WIDTH, LINES, BANDS)
    assert (capture.data_type, capture.interleave, capture.byte_order, capture.header_offset) == \
        (12, "BIL", 0, 0)
    assert capture.raw_path == str(raw) and capture.wavelengths is None


@pytest.mark.parametrize("changes, message", [
    ({"data_type": "6"}, "'data type = 6' is not supported; cubelift reads data types 1, 2, 3, 4, 5, "
                         "12, 13, 14, 15 (complex values, 6 and 9, it does not)"),
    ({"data_type": "9"}, "'data type = 9' is not supported"),
    ({"interleave": "tiled"}, "'interleave = tiled' is not supported; use bsq, bil or bip"),
    ({"interleave": None}, "has no 'interleave': add 'interleave = bsq', 'bil' or 'bip'"),
    ({"byte_order": "2"}, "'byte order = 2' is not supported; use 0 (little-endian) or 1 (big-endian)"),
    ({"header_offset": "-8"}, "'header offset = -8' is not supported; it must be 0 or more bytes"),
    ({"samples": "abc"}, "'samples = abc' is not a whole number"),
    ({"lines": "0"}, "'lines = 0' is not supported; lines must be at least 1"),
    ({"bands": "0"}, "'bands = 0' is not supported; bands must lie between 1 and 65535"),
    ({"bands": None}, "has no 'bands'"),
    ({"data_type": None}, "has no 'data type'"),
    ({"file_compression": "2"}, "'file compression = 2' is not supported"),
    *(({"file_type": name}, f"'file type = {name}' describes data in another format")
      for name in ("TIFF", "HDF Scientific Data", "ENVI Meta File", "ENVI Virtual Mosaic")),
])
def test_what_cubelift_cannot_read_is_refused_quoting_the_header(tmp_path, raw, changes, message):
    header = write_envi_header(tmp_path / "x.hdr", **changes)
    with pytest.raises(CaptureError) as caught:
        open_capture(header)
    assert message in str(caught.value) and header in str(caught.value)


@pytest.mark.parametrize("file_type", [None, "ENVI", "ENVI Standard", "envi  standard", "ENVI Classification",
                                       "ENVI Spectral Library"])
def test_raw_raster_file_types_are_read(tmp_path, raw, file_type):
    header = write_envi_header(tmp_path / "x.hdr", file_type=file_type, file_compression="0")
    assert open_capture(header).raw_path == str(raw)


def test_a_file_that_is_not_an_envi_header_is_refused(tmp_path, raw):
    (tmp_path / "x.hdr").write_text("samples = 5\nlines = 6\n")
    with pytest.raises(CaptureError, match="is not an ENVI header"):
        open_capture(tmp_path / "x.raw")


@pytest.mark.parametrize("size, header_lines, offset, message", [
    (3 * 40 + 5, 6, 0, "holds 125 bytes, but its header {h} describes 240 (0 + 6 lines of 40 bytes): "
                       "the file holds 3 whole lines and 5 bytes left over"),
    (5 * 40, 6, 0, "holds 200 bytes, but its header {h} describes 240 (0 + 6 lines of 40 bytes): "
                   "the file holds 5 whole lines and 0 bytes left over"),
    (100 + 2 * 40 + 1, 6, 100, "describes 340 (100 + 6 lines of 40 bytes): the file holds 2 whole "
                               "lines and 1 bytes left over"),
    (60, 6, 100, "holds 60 bytes, but its header {h} describes 340 (100 + 6 lines of 40 bytes): "
                 "the file is shorter than its header offset of 100 bytes"),
])
def test_a_size_mismatch_says_how_many_lines_the_file_holds(tmp_path, size, header_lines, offset, message):
    (tmp_path / "x.raw").write_bytes(bytes(size))
    header = write_envi_header(tmp_path / "x.hdr", lines=str(header_lines), header_offset=str(offset))
    with pytest.raises(CaptureError) as caught:
        open_capture(header)
    assert message.format(h=header) in str(caught.value)
    capture = open_capture(header, check_size=False)  # still described, for `cubelift info`
    assert capture.size_problem(size) == str(caught.value)


@pytest.mark.parametrize("units, factor", [(None, 1.0), ("Nanometers", 1.0), ("nm", 1.0),
                                           ("Micrometers", 1000.0), ("um", 1000.0)])
def test_wavelengths_are_given_in_nanometres(tmp_path, raw, units, factor):
    header = write_envi_header(tmp_path / "x.hdr", wavelength_units=units,
                               wavelength="{0.45, 0.55,\n  0.65, 0.75}")
    capture = open_capture(header)
    assert capture.wavelengths == tuple(w * factor for w in (0.45, 0.55, 0.65, 0.75))
    assert capture.wavelength_units == units


@pytest.mark.parametrize("changes, warning, wavelengths", [
    ({"wavelength_units": "GHz", "wavelength": "{1, 2, 3, 4}"},
     "'wavelength units = GHz' is not a unit of length that cubelift knows", (1.0, 2.0, 3.0, 4.0)),
    ({"wavelength": "{400, 500}"}, "lists 2 wavelengths for 4 bands; the bands get no wavelengths", None),
    ({"wavelength": "{400, 500, red, 700}"}, "the wavelength list holds something that is not a number",
     None),
    *(({"wavelength": f"{{400, 500, {value}, 700}}"}, f"the wavelength list holds {value}, which is not a "
       "finite number; the bands get no wavelengths", None) for value in ("nan", "inf", "-inf")),
])
def test_wavelengths_that_cannot_be_used_only_warn(tmp_path, raw, changes, warning, wavelengths):
    header = write_envi_header(tmp_path / "x.hdr", **changes)
    with pytest.warns(CaptureWarning, match=warning):
        capture = open_capture(header)
    assert capture.wavelengths == wavelengths and capture.nanometres is None


def test_a_long_wavelength_list_written_by_write_header_is_read_whole(tmp_path):
    wavelengths = np.linspace(400.0, 1000.0, 50)
    (tmp_path / "x.raw").write_bytes(bytes(2 * WIDTH * 50))
    write_header(tmp_path / "x.hdr", WIDTH, 1, 50, wavelengths=wavelengths)
    capture = open_capture(tmp_path / "x.raw")
    assert capture.wavelengths == tuple(round(w, 2) for w in wavelengths)


# ------------------------------------------- offset and byte order, read by the streaming core

MODES = {
    "plain": {},
    "calibrated, normalised, derivative": {"calibrated": True, "normalize": True, "derivative": True},
}


@pytest.mark.parametrize("offset", [0, 7, 512])
@pytest.mark.parametrize("byte_order", [0, 1])
@pytest.mark.parametrize("mode", MODES)
def test_offset_and_byte_order_give_the_native_result(tmp_path, samples, offset, byte_order, mode):
    native = tmp_path / "native.raw"
    samples.tofile(native)
    stored = samples.astype(">u2" if byte_order else "<u2")
    (tmp_path / "x.raw").write_bytes(b"\x5a" * offset + stored.tobytes())
    write_envi_header(tmp_path / "x.hdr", header_offset=str(offset), byte_order=str(byte_order))
    rng = np.random.default_rng(5)
    dark = tmp_path / "dark.raw"
    white = tmp_path / "white.raw"
    rng.integers(0, 300, size=(3, BANDS, WIDTH), dtype=np.uint16).tofile(dark)
    rng.integers(3000, 4000, size=(3, BANDS, WIDTH), dtype=np.uint16).tofile(white)
    flags = MODES[mode]
    references = (str(dark), str(white)) if flags.get("calibrated") else (None, None)
    normalize, derivative = flags.get("normalize", False), flags.get("derivative", False)

    plan = plan_windows(open_capture(tmp_path / "x.hdr"), *references, normalize=normalize,
                        derivative=derivative)
    result = np.concatenate([plan.convert(start, min(start + 4, LINES)) for start in (0, 4)], axis=1)
    expected = cubelift.convert(str(native), WIDTH, BANDS, *references, normalize, derivative)
    assert result.shape == expected.shape == plan.shape
    assert np.array_equal(result, expected, equal_nan=True)


# ---------------------------------------------------------------- references

def test_references_come_as_raw_files_or_by_their_headers(tmp_path, raw):
    capture = open_capture(write_envi_header(tmp_path / "x.hdr"))
    (tmp_path / "plain_dark.raw").write_bytes(bytes(2 * 40))
    assert open_reference(tmp_path / "plain_dark.raw", capture).raw_path == str(tmp_path / "plain_dark.raw")
    (tmp_path / "dark.raw").write_bytes(bytes(3 * 40))
    write_envi_header(tmp_path / "dark.hdr", lines="3")
    assert open_reference(tmp_path / "dark.hdr", capture).raw_path == str(tmp_path / "dark.raw")
    assert open_reference(tmp_path / "dark.raw", capture).raw_path == str(tmp_path / "dark.raw")


@pytest.mark.parametrize("changes, message", [
    ({"samples": "3", "lines": "5"}, "has 3 samples and 4 bands, but the capture {h} has 5 and 4"),
    ({"bands": "2", "lines": "6"}, "has 5 samples and 2 bands, but the capture {h} has 5 and 4"),
])
def test_a_reference_that_cannot_calibrate_the_capture_is_refused(tmp_path, raw, changes, message):
    capture = open_capture(write_envi_header(tmp_path / "x.hdr"))
    (tmp_path / "dark.raw").write_bytes(bytes(3 * 40))
    write_envi_header(tmp_path / "dark.hdr", **{"lines": "3", **changes})
    with pytest.raises(CaptureError) as caught:
        open_reference(tmp_path / "dark.raw", capture)
    assert message.format(h=capture.header_path) in str(caught.value)


def test_a_missing_reference_is_an_error(tmp_path, raw):
    capture = open_capture(write_envi_header(tmp_path / "x.hdr"))
    with pytest.raises(FileNotFoundError, match=f"No such file: {re.escape(os.path.join(tmp_path, 'dark.raw'))}"):
        open_reference(tmp_path / "dark.raw", capture)
