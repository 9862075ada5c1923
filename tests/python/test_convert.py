import pathlib
import shutil
import subprocess

import numpy as np
import numpy_reference
import pytest
from conftest import write_raw

import cubelift

CONVERT_DOC = (
    "convert(cube_path: str, width: int, num_bands: int, dark_ref_path: Optional[str] = None, \n"
    "                white_ref_path: Optional[str] = None,\n"
    "                normalize: bool = False, log_derive: bool = False) -> np.ndarray\n"
    "--\n"
    "Convert a capture given the paths and return numpy array."
)
READ_HDR_DOC = "readHDRfile(cube_hdr_path: str) -> dict\n--\nRead properties from HDR file."
CUBE_MISSING = "Can't find the cube file. Make sure you point at the correct location."
DARK_MISSING = (
    "Can't find the dark reference file. Make sure you point at the correct location. "
    "Skipping dark and white correction.\n"
)
WHITE_MISSING = (
    "Can't find the white reference file. Make sure you point at the correct location."
    "Skipping dark and white correction.\n"
)


def failure_text(what):
    return f"Failed to convert to numpy with error: `{what}` \n"


def test_module_surface():
    assert cubelift.__name__ == "cubeliftModule"
    assert cubelift.__doc__ == "A Python tool for reading ENVI related stuff."
    assert issubclass(cubelift.error, Exception)
    assert (cubelift.error.__name__, cubelift.error.__module__) == ("error", "cubelift")
    assert cubelift.convert.__doc__ == CONVERT_DOC and len(CONVERT_DOC) == 285
    assert cubelift.readHDRfile.__doc__ == READ_HDR_DOC and len(READ_HDR_DOC) == 73
    assert cubelift.convert.__text_signature__ is None
    assert cubelift.readHDRfile.__text_signature__ is None


def test_header_and_npy_readers_are_exported_from_the_library():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    symbols = subprocess.run([nm, "-DC", "--defined-only", cubelift.__file__],
                             capture_output=True, text=True, check=True).stdout
    for name in ("ini_parse(", "INIReader::GetInteger(", "cnpy::npy_load(", "PyInit_cubelift"):
        assert name in symbols


MODES = [
    pytest.param(refs, normalize, derive, id=f"refs={refs}-normalize={normalize}-derive={derive}")
    for refs in (False, True)
    for normalize in (False, True)
    for derive in (False, True)
]


@pytest.mark.parametrize("refs, normalize, derive", MODES)
def test_matches_numpy_bit_for_bit(capture, refs, normalize, derive):
    args = (capture["cube"], capture["width"], capture["bands"])
    dark, white = (capture["dark"], capture["white"]) if refs else (None, None)
    result = cubelift.convert(*args, dark, white, normalize, derive)
    expected = numpy_reference.convert(*args, dark, white, normalize, derive)
    assert result.dtype == np.float32 and result.shape == expected.shape
    assert np.array_equal(result, expected, equal_nan=True)


def test_uncalibrated_values_are_the_samples_band_sequential(capture):
    result = cubelift.convert(capture["cube"], capture["width"], capture["bands"], log_derive=False)
    assert np.array_equal(result, capture["samples"].transpose(1, 0, 2).astype(np.float32))
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert result.base is None


def test_random_captures_with_odd_sizes(tmp_path):
    rng = np.random.default_rng(11)
    for width, bands, lines in [(1, 1, 2), (3, 2, 9), (17, 7, 3)]:
        samples = rng.integers(0, 65536, size=lines * bands * width + 1, dtype=np.uint16)
        refs = [write_raw(tmp_path / name, rng.integers(0, 65536, size=(2, bands, width)))
                for name in ("d.raw", "w.raw")]
        cube = write_raw(tmp_path / "c.raw", samples)  # a partial last line is cut
        for kwargs in ({}, {"normalize": True}, {"dark_ref_path": refs[0], "white_ref_path": refs[1],
                                                "normalize": True}):
            result = cubelift.convert(cube, width, bands, **kwargs)
            expected = numpy_reference.convert(cube, width, bands, **kwargs)
            assert np.array_equal(result, expected, equal_nan=True), (width, bands, kwargs)


def band_count(capture, **kwargs):
    return cubelift.convert(capture["cube"], capture["width"], capture["bands"], **kwargs).shape[0]


@pytest.mark.parametrize("kwargs, derived, normalized", [
    ({}, True, False),
    ({"normalize": True}, True, True),
    ({"log_derive": False}, False, False),
    ({"log_derive": 256}, True, False),
    ({"normalize": 256, "log_derive": 0}, False, True),
])
def test_flags_are_independent(capture, kwargs, derived, normalized):
    result = cubelift.convert(capture["cube"], capture["width"], capture["bands"], **kwargs)
    expected = numpy_reference.convert(capture["cube"], capture["width"], capture["bands"],
                                       normalize=normalized, log_derive=derived)
    assert np.array_equal(result, expected, equal_nan=True)


def test_keywords_and_positions_agree(capture):
    by_position = cubelift.convert(capture["cube"], capture["width"], capture["bands"],
                                   capture["dark"], capture["white"], True, False)
    by_keyword = cubelift.convert(log_derive=False, normalize=True, white_ref_path=capture["white"],
                                  dark_ref_path=capture["dark"], num_bands=capture["bands"],
                                  width=capture["width"], cube_path=capture["cube"])
    assert by_position.tobytes() == by_keyword.tobytes()


@pytest.mark.parametrize("given", ["absent", None, ""])
def test_absent_none_and_empty_reference_paths_are_alike(capture, capfd, given):
    plain = cubelift.convert(capture["cube"], capture["width"], capture["bands"])
    for name in ("dark_ref_path", "white_ref_path"):
        kwargs = {} if given == "absent" else {name: given}
        result = cubelift.convert(capture["cube"], capture["width"], capture["bands"], **kwargs)
        assert np.array_equal(result, plain, equal_nan=True)
    assert capfd.readouterr().out == ""


def test_single_reference_means_no_calibration_and_no_message(capture, capfd):
    plain = cubelift.convert(capture["cube"], capture["width"], capture["bands"])
    for kwargs in ({"dark_ref_path": capture["dark"]}, {"white_ref_path": capture["white"]}):
        result = cubelift.convert(capture["cube"], capture["width"], capture["bands"], **kwargs)
        assert np.array_equal(result, plain, equal_nan=True)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("dark, white, printed", [
    ("missing", "given", DARK_MISSING),
    ("given", "missing", WHITE_MISSING),
    ("", "missing", WHITE_MISSING),
    ("missing", "missing", DARK_MISSING + WHITE_MISSING),
])
def test_missing_references_are_reported_and_skipped(capture, capfd, tmp_path, dark, white, printed):
    paths = {"given": None, "missing": str(tmp_path / "nope.raw"), "": ""}
    dark_path = paths[dark] if dark != "given" else capture["dark"]
    white_path = paths[white] if white != "given" else capture["white"]
    result = cubelift.convert(capture["cube"], capture["width"], capture["bands"], dark_path, white_path)
    assert capfd.readouterr().out == printed
    plain = cubelift.convert(capture["cube"], capture["width"], capture["bands"])
    assert np.array_equal(result, plain, equal_nan=True)


def test_missing_capture_raises(capfd, tmp_path):
    with pytest.raises(cubelift.error) as info:
        cubelift.convert(str(tmp_path / "nope.raw"), 4, 3, str(tmp_path / "d"), str(tmp_path / "w"))
    assert str(info.value) == failure_text(CUBE_MISSING)
    assert capfd.readouterr().out == CUBE_MISSING + "\n"


def test_short_files_fail_with_the_height_message(tmp_path, capfd, capture):
    short = write_raw(tmp_path / "short.raw", np.arange(20))  # exactly one line of 5 x 4
    message = ("Cannot deduce height from file short.raw. Size = 20 is not a multiple of "
               "(Width = 5 * Bands = 4)\n")
    with pytest.raises(cubelift.error) as info:
        cubelift.convert(short, 5, 4)
    assert str(info.value) == failure_text(message)
    assert capfd.readouterr().out == message
    with pytest.raises(cubelift.error) as info:
        cubelift.convert(capture["cube"], 5, 4, short, capture["white"])
    assert "short.raw" in str(info.value)
    assert capfd.readouterr().out == message


def test_non_regular_capture_fails_clearly(tmp_path):
    with pytest.raises(cubelift.error, match="not a regular file"):
        cubelift.convert(str(tmp_path), 4, 3)


def test_too_many_lines_fail_and_long_messages_are_cut_at_1023_bytes(tmp_path):
    folder = tmp_path
    for letter in "abcde":
        folder = folder / (letter * 200)
    folder.mkdir(parents=True)
    path = write_raw(folder / "tall.raw", np.ones(65536))  # 65536 lines of one sample
    with pytest.raises(cubelift.error) as info:
        cubelift.convert(path, 1, 1)
    text = str(info.value)
    assert len(text.encode()) == 1023
    assert text == failure_text(f"{path} holds 65536 lines; at most 65535 lines are supported")[:1023]


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),
    (("c", 1), {}, TypeError),
    ((b"c", 1, 1), {}, TypeError),
    ((pathlib.Path("c"), 1, 1), {}, TypeError),
    (("c", 1.5, 1), {}, TypeError),
    (("c", 1, 1, None, None, False, True, 0), {}, TypeError),
    (("c", 1, 1), {"bands": 3}, TypeError),
    (("c", 1, 1), {"dark_ref_path": 3}, TypeError),
    (("c\0x", 1, 1), {}, ValueError),
    (("c", 2**31, 1), {}, OverflowError),
])
def test_bad_arguments_are_the_interpreters_errors(capfd, args, kwargs, error):
    with pytest.raises(error):
        cubelift.convert(*args, **kwargs)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("width, bands, name", [
    (0, 3, "width"), (-1, 3, "width"), (65536, 3, "width"), (65536 + 5, 3, "width"),
    (4, 0, "num_bands"), (4, -1, "num_bands"), (4, 70000, "num_bands"),
])
def test_geometry_outside_16_bits_is_refused_before_opening_files(capfd, tmp_path, width, bands, name):
    with pytest.raises(ValueError, match=f"^{name} must be between 1 and 65535, got "):
        cubelift.convert(str(tmp_path / "does-not-exist.raw"), width, bands)
    assert capfd.readouterr().out == ""


def test_largest_geometry_is_accepted(tmp_path):
    path = write_raw(tmp_path / "wide.raw", np.arange(2 * 65535) % 65536)
    result = cubelift.convert(path, 65535, 1)
    assert result.shape == (1, 2, 65535)
    assert result[0, 1, 0] == 65535


def test_normalisation_follows_the_scan_rule_on_nans_and_infinities(tmp_path):
    # Band 1 has equal dark and white means: its samples become NaN (0 / 0) or
    # infinities. A NaN as the very first value is kept as both extrema, so
    # every normalised value is NaN; NaNs met later are passed over.
    width, bands = 4, 3
    dark = np.full((2, bands, width), 100, dtype=np.uint16)
    white = np.full((2, bands, width), 200, dtype=np.uint16)
    white[:, 1, :] = 100
    samples = np.full((5, bands, width), 150, dtype=np.uint16)
    samples[:, 1, ::2] = 100
    cube = write_raw(tmp_path / "c.raw", samples)
    for nan_first in (False, True):
        if nan_first:
            white[:, 0, 0] = 100
            samples[0, 0, 0] = 100
        refs = [write_raw(tmp_path / "d.raw", dark), write_raw(tmp_path / "w.raw", white)]
        cube = write_raw(tmp_path / "c.raw", samples)
        result = cubelift.convert(cube, width, bands, *refs, True, False)
        expected = numpy_reference.convert(cube, width, bands, *refs, True, False)
        assert np.array_equal(result, expected, equal_nan=True)
        assert np.isnan(result).all() == nan_first
