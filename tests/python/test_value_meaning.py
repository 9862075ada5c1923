"""What stored values mean: scaling (scale=True), no-data (nodata="nan") and gzip-compressed
data files, through load, read_pixels, capture_extrema, the engine and the command line, checked
bit for bit against NumPy and against what Spectral Python and rasterio read from the same files."""
import gzip
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools.envi import CaptureError, CaptureWarning, open_capture

WIDTH, LINES, BANDS = 5, 9, 4
IGNORE = -9999
GAINS, OFFSETS = (0.1, 3.0, 0.7, 1.0), (0.0, -0.3, 12.5, 0.0)
SCALINGS = {
    "factor": "reflectance scale factor = 10000\n",
    "gains": ("data gain values = {0.1, 3.0, 0.7, 1.0}\n"
              "data offset values = {0.0, -0.3, 12.5, 0.0}\n"),
}
ORDER = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}
ENVI_TYPES = {1: "u1", 2: "i2", 3: "i4", 4: "f4", 5: "f8", 12: "u2", 13: "u4", 14: "i8", 15: "u8"}


def stored_cube(seed=0):
    """int16 (band, line, sample) with no-data samples, the first of all among them."""
    cube = np.random.default_rng(seed).integers(-3000, 30000, (BANDS, LINES, WIDTH)).astype(np.int16)
    cube[:, 0, 0] = IGNORE
    cube[2, 4, 1:3] = IGNORE
    return cube


def write_capture(folder, name, cube, interleave="bil", extra="", compressed=False,
                  byte_order=0):
    order = "<" if byte_order == 0 else ">"
    data = cube.transpose(ORDER[interleave]).astype(cube.dtype.newbyteorder(order)).tobytes()
    (folder / f"{name}.img").write_bytes(gzip.compress(data) if compressed else data)
    bands, lines, samples = cube.shape
    type_code = {np.dtype(code): number for number, code in ENVI_TYPES.items()}[cube.dtype]
    (folder / f"{name}.hdr").write_text(
        f"ENVI\nsamples = {samples}\nlines = {lines}\nbands = {bands}\nheader offset = 0\n"
        f"data type = {type_code}\ninterleave = {interleave}\nbyte order = {byte_order}\n"
        f"file compression = {int(compressed)}\n{extra}")
    return str(folder / f"{name}.hdr")


def scaled(cube, kind):
    """What scale=True gives: float32 steps, as NumPy rounds each."""
    values = cube.astype(np.float32)
    if kind == "factor":
        return values / np.float32(10000)
    gains = np.array(GAINS, np.float32)[:, None, None]
    offsets = np.array(OFFSETS, np.float32)[:, None, None]
    return values * gains + offsets


def with_nan(values, cube):
    values = values.copy()
    values[cube == IGNORE] = np.nan
    return values


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("compressed", [False, True], ids=["raw", "gzip"])
@pytest.mark.parametrize("interleave", ["bsq", "bil", "bip"])
@pytest.mark.parametrize("kind", ["factor", "gains"])
def test_scaling_and_no_data_in_every_layout(tmp_path, kind, interleave, compressed):
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube, interleave,
                           SCALINGS[kind] + f"data ignore value = {IGNORE}\n", compressed,
                           byte_order=int(interleave == "bip"))
    expected = with_nan(scaled(cube, kind), cube)
    assert same_bits(cubelift_tools.load(header), cube.astype(np.float32))  # off unless asked
    assert same_bits(cubelift_tools.load(header, scale=True, nodata="nan"), expected)
    assert same_bits(cubelift_tools.load(header, scale=True), scaled(cube, kind))
    part = cubelift_tools.load(header, scale=True, nodata="nan", bands=[3, 1],
                               lines=slice(2, 8, 2), samples=slice(1, 5))
    assert same_bits(part, expected[[3, 1], 2:8:2, 1:5])
    pixels = cubelift_tools.read_pixels(header, [(0, 0), (4, 2), (8, 4)], scale=True, nodata="nan")
    assert same_bits(pixels, expected[:, [0, 4, 8], [0, 2, 4]].T)


@pytest.mark.parametrize("interleave", ["bsq", "bip"])
@pytest.mark.parametrize("derivative", [False, True])
def test_normalisation_takes_the_extrema_of_the_other_samples(tmp_path, interleave, derivative):
    cube = stored_cube(1)
    header = write_capture(tmp_path, "x", cube, interleave,
                           SCALINGS["gains"] + f"data ignore value = {IGNORE}\n")
    values = with_nan(scaled(cube, "gains"), cube)
    low, high = np.nanmin(values), np.nanmax(values)
    normalised = (values - low) / high
    with np.errstate(divide="ignore", invalid="ignore"):  # the band at the minimum is 0
        expected = normalised[1:] / normalised[:-1] - np.float32(1) if derivative else normalised
    got = cubelift_tools.load(header, scale=True, nodata="nan", normalize=True,
                              derivative=derivative)
    assert same_bits(got, expected)
    extrema = cubelift_tools.capture_extrema(header, scale=True, nodata="nan")
    assert extrema == (float(low), float(high))
    window = cubelift_tools.load(header, scale=True, nodata="nan", normalize=True,
                                 derivative=derivative, lines=slice(3, 7), extrema=extrema)
    assert same_bits(window, expected[:, 3:7])


def test_no_data_is_compared_in_the_stored_type(tmp_path):
    # 16777217 and 16777216 are one float32; only the first is no data.
    cube = np.full((1, 2, 2), 16777216, np.int32)
    cube[0, 1, 1] = 16777217
    header = write_capture(tmp_path, "x", cube, extra="data ignore value = 16777217\n")
    got = cubelift_tools.load(header, nodata="nan")
    assert np.isnan(got).tolist() == [[[False, False], [False, True]]]


@pytest.mark.parametrize("dtype, written, shown, why", [
    (np.float32, "1e39", "1e+39", "lies beyond the range of float32 samples"),
    (np.float32, "-1e39", "-1e+39", "lies beyond the range of float32 samples"),
    (np.uint16, "70000", "70000", "lies beyond the range of uint16 samples (0 to 65535)"),
    (np.uint8, "-1", "-1", "lies beyond the range of uint8 samples (0 to 255)"),
    (np.int16, "1.5", "1.5", "is not a whole number, as int16 samples are"),
])
def test_a_value_no_sample_can_equal_marks_nothing_and_says_so_once(tmp_path, dtype, written,
                                                                     shown, why):
    # As a float32, 1e39 would become infinity and mark the real infinities.
    cube = np.arange(BANDS * LINES * WIDTH).reshape(BANDS, LINES, WIDTH).astype(dtype)
    if dtype == np.float32:
        cube[0, 0, :2] = np.inf, -np.inf
    header = write_capture(tmp_path, "x", cube, extra=f"data ignore value = {written}\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = cubelift_tools.load(header, nodata="nan")
    assert [(w.category, str(w.message)) for w in caught] == [
        (CaptureWarning, f"{header}: 'data ignore value = {shown}' {why}; no sample is marked "
                         "as no data")]
    assert same_bits(got, cube.astype(np.float32))


def test_references_are_scaled_by_their_own_headers(tmp_path):
    cube = stored_cube(2)
    cube[cube == IGNORE] = 7
    header = write_capture(tmp_path, "x", cube, extra=SCALINGS["gains"])
    dark = np.full((BANDS, 3, WIDTH), 20, np.int16)
    white = np.full((BANDS, 3, WIDTH), 2000, np.int16)
    dark_header = write_capture(tmp_path, "dark", dark, extra="reflectance scale factor = 4\n")
    white_header = write_capture(tmp_path, "white", white, "bsq")  # no scaling: as stored
    got = cubelift_tools.load(header, dark=dark_header, white=white_header, scale=True)
    dark_mean = np.float32(20) / np.float32(4)  # every line alike, so the mean is the value
    expected = (scaled(cube, "gains") - dark_mean) / (np.float32(2000) - dark_mean)
    assert same_bits(got, expected)


@pytest.mark.parametrize("byte_order", [0, 1])
@pytest.mark.parametrize("code", sorted(ENVI_TYPES.values()))
@pytest.mark.parametrize("interleave", sorted(ORDER))
def test_without_the_keys_scale_and_nodata_return_the_stored_values(tmp_path, interleave, code,
                                                                     byte_order):
    cube = (np.arange(BANDS * LINES * WIDTH) * 7 % 251).reshape(BANDS, LINES, WIDTH).astype(code)
    header = write_capture(tmp_path, "x", cube, interleave, byte_order=byte_order)
    expected = cube.astype(np.float32)
    assert same_bits(cubelift_tools.load(header, scale=True, nodata="nan"), expected)
    assert same_bits(cubelift_tools.read_pixels(header, [(0, 4), (8, 1)], scale=True, nodata="nan"),
                     expected[:, [0, 8], [4, 1]].T)


def test_the_engine_says_nothing_was_scaled_or_marked(tmp_path):
    xr = pytest.importorskip("xarray")
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube)
    ds = xr.open_dataset(header, engine="cubelift", scale=True, nodata="nan")
    assert ds.attrs["scaled"] == 0 and "nodata" not in ds.attrs
    assert "data_ignore_value" not in ds.attrs
    assert same_bits(ds["cube"].values, cube.astype(np.float32))


@pytest.mark.parametrize("reference_scaling", ["", SCALINGS["factor"]], ids=["none", "factor"])
def test_a_reference_header_problem_counts_only_for_the_keys_used(tmp_path, reference_scaling):
    cube = stored_cube(3)
    cube[cube == IGNORE] = 7
    header = write_capture(tmp_path, "x", cube, extra=SCALINGS["gains"])
    dark = np.full((BANDS, 3, WIDTH), 20, np.int16)
    white = np.full((BANDS, 3, WIDTH), 2000, np.int16)
    with pytest.warns(CaptureWarning, match="'data ignore value = abc' is not a number"):
        dark_header = write_capture(tmp_path, "dark", dark,
                                    extra="data ignore value = abc\n" + reference_scaling)
        got = cubelift_tools.load(header, dark=dark_header,
                                  white=write_capture(tmp_path, "white", white), scale=True)
    dark_mean = np.float32(20) / np.float32(10000) if reference_scaling else np.float32(20)
    expected = (scaled(cube, "gains") - dark_mean) / (np.float32(2000) - dark_mean)
    assert same_bits(got, expected)


def test_the_engine_records_the_factors_and_converts_as_load(tmp_path):
    xr = pytest.importorskip("xarray")
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube, "bsq", SCALINGS["gains"] +
                           f"data ignore value = {IGNORE}\n", compressed=True)
    plain = xr.open_dataset(header, engine="cubelift")
    assert plain.attrs["data_gain_values"] == list(GAINS)
    assert plain.attrs["data_offset_values"] == list(OFFSETS)
    assert plain.attrs["data_ignore_value"] == IGNORE and plain.attrs["scaled"] == 0
    ds = xr.open_dataset(header, engine="cubelift", scale=True, nodata="nan", chunks={"y": 4})
    assert ds.attrs["scaled"] == 1 and ds.attrs["nodata"] == "nan"
    assert same_bits(ds["cube"].values, with_nan(scaled(cube, "gains"), cube))
    assert same_bits(ds["cube"][1:3, 2:7, ::2].values,
                     with_nan(scaled(cube, "gains"), cube)[1:3, 2:7, ::2])


def test_peers_read_the_same_factors_and_values(tmp_path):
    spectral = pytest.importorskip("spectral")
    rasterio = pytest.importorskip("rasterio")
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube, "bil", SCALINGS["factor"] +
                           f"data ignore value = {IGNORE}\n")
    ours = cubelift_tools.load(header, scale=True)
    theirs = spectral.envi.open(header).load(scale=True)  # (line, sample, band)
    assert same_bits(ours, np.asarray(theirs, np.float32).transpose(2, 0, 1))
    header = write_capture(tmp_path, "y", cube, "bil", SCALINGS["gains"] +
                           f"data ignore value = {IGNORE}\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rasterio: no geotransform
        with rasterio.open(str(tmp_path / "y.img")) as peer:
            assert peer.scales == GAINS and peer.offsets == OFFSETS and peer.nodata == IGNORE
            masked = peer.read(masked=True)
    expected = with_nan(scaled(cube, "gains"), cube)
    assert np.array_equal(np.isnan(expected), masked.mask)
    assert same_bits(cubelift_tools.load(header, scale=True, nodata="nan"), expected)


@pytest.mark.parametrize("extra, request_, message", [
    (SCALINGS["factor"] + SCALINGS["gains"], {"scale": True}, "gives both"),
    ("data gain values = {1, 2}\n", {"scale": True}, "lists 2 values of 'data gain values' for 4 bands"),
    ("reflectance scale factor = 0\n", {"scale": True}, "'reflectance scale factor = 0' cannot divide"),
    ("data ignore value = none\n", {"nodata": "nan"}, "'data ignore value = none' is not a number"),
])
def test_requests_the_header_cannot_meet_fail_in_one_line(tmp_path, extra, request_, message):
    header = write_capture(tmp_path, "x", stored_cube(), extra=extra)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CaptureWarning)
        assert cubelift_tools.load(header).shape == (BANDS, LINES, WIDTH)  # still loads
        with pytest.raises(ValueError, match=message) as raised:
            cubelift_tools.load(header, **request_)
    assert "\n" not in str(raised.value)


def test_a_key_that_cannot_be_used_is_left_out_with_a_warning(tmp_path):
    header = write_capture(tmp_path, "x", stored_cube(), extra="data offset values = {1, x, 3, 4}\n")
    with pytest.warns(CaptureWarning, match="'data offset values' holds something that is not a "
                                            "number; 'data offset values' is left out"):
        open_capture(header)
        with pytest.raises(ValueError, match="nodata must be None or 'nan'"):
            cubelift_tools.load(header, nodata=0)


@pytest.mark.parametrize("damage, message", [
    (lambda data: data[:len(data) // 2], "the gzip data ends after"),
    (lambda data: data[:40] + bytes(64) + data[104:], "the gzip data is damaged"),
    (lambda data: b"not gzip at all" * 20, "the gzip data is damaged"),
])
def test_a_damaged_or_short_gzip_stream_is_a_one_line_error(tmp_path, damage, message):
    header = write_capture(tmp_path, "x", stored_cube(), compressed=True)
    raw = tmp_path / "x.img"
    raw.write_bytes(damage(raw.read_bytes()))
    with pytest.raises(CaptureError, match=message) as raised:
        cubelift_tools.load(header)
    assert "\n" not in str(raised.value) and str(raw) in str(raised.value)


def test_gzip_members_one_after_the_other_read_as_one_file(tmp_path):
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube, "bsq", compressed=True)
    data = cube.tobytes()
    (tmp_path / "x.img").write_bytes(gzip.compress(data[:100]) + gzip.compress(data[100:]))
    assert same_bits(cubelift_tools.load(header), cube.astype(np.float32))


def test_the_command_line_scales_marks_no_data_and_shows_both(tmp_path):
    cube = stored_cube()
    header = write_capture(tmp_path, "x", cube, "bip", SCALINGS["factor"] +
                           f"data ignore value = {IGNORE}\n", compressed=True)
    run = [sys.executable, "-m", "cubelift_tools.cli"]
    subprocess.run(run + ["convert", header, "-o", str(tmp_path / "x.npy"), "--scale",
                          "--nodata", "nan"], check=True, capture_output=True)
    assert same_bits(np.load(tmp_path / "x.npy"), with_nan(scaled(cube, "factor"), cube))
    shown = subprocess.run(run + ["info", header], capture_output=True, text=True).stdout
    assert "scaling:       values / 10000 (reflectance scale factor) (with --scale)" in shown
    assert f"no-data value: {IGNORE}" in shown
    assert "gzip-compressed" in shown
