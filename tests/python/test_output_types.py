"""dtype= of the extension, load, read_pixels and the xarray engine: float32 (bit for bit as
before), float64 computed in double, and native, the stored samples in this machine's byte
order."""
import pickle

import numpy as np
import pytest

import cubelift

AXES = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}
CODES = {1: "u1", 2: "i2", 3: "i4", 4: "f4", 5: "f8", 12: "u2", 13: "u4", 14: "i8", 15: "u8"}
BANDS, LINES, SAMPLES = 3, 5, 4


def stored(tmp_path, code, interleave, big_endian, seed=0):
    """A raw file of random samples of the type; returns its path, the cube (band, line,
    sample) in this machine's order, and the extension's layout keywords."""
    dtype = np.dtype(CODES[code])
    rng = np.random.default_rng(seed)
    if dtype.kind == "f":
        cube = rng.normal(0.0, 1e4, (BANDS, LINES, SAMPLES)).astype(dtype)
        cube.reshape(-1)[:3] = np.inf, np.nan, 0.1  # 0.1 as a double is no float32
    else:
        info = np.iinfo(dtype)
        cube = rng.integers(info.min, info.max, (BANDS, LINES, SAMPLES), dtype=dtype, endpoint=True)
    path = tmp_path / "x.raw"
    order = ">" if big_endian else "<"
    path.write_bytes(cube.transpose(AXES[interleave]).astype(dtype.newbyteorder(order)).tobytes())
    layout = {"interleave": interleave, "data_type": code, "byte_order": int(big_endian),
              "log_derive": False}
    return str(path), cube, layout


@pytest.mark.parametrize("big_endian", [False, True])
@pytest.mark.parametrize("code", sorted(CODES))
@pytest.mark.parametrize("interleave", sorted(AXES))
def test_native_gives_the_stored_samples_and_float64_their_exact_values(tmp_path, interleave, code,
                                                                        big_endian):
    path, cube, layout = stored(tmp_path, code, interleave, big_endian)
    native = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="native", **layout)
    assert native.dtype == cube.dtype and native.dtype.isnative
    assert native.tobytes() == cube.tobytes()
    part = cubelift.convert_window(path, SAMPLES, BANDS, 1, LINES, dtype="native", line_step=2,
                                   bands=[2, 0], samples=(1, 4, 2), **layout)
    assert part.tobytes() == np.ascontiguousarray(cube[[2, 0], 1::2, 1::2]).tobytes()
    pixels = cubelift.read_pixels(path, SAMPLES, BANDS, [4, 0, 4], [1, 3, 1], dtype="native",
                                  **layout)
    assert pixels.tobytes() == np.ascontiguousarray(cube[:, [4, 0, 4], [1, 3, 1]].T).tobytes()
    wide = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="float64", **layout)
    assert wide.dtype == np.float64 and np.array_equal(wide, cube.astype(np.float64), equal_nan=True)
    narrow = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, **layout)
    assert narrow.tobytes() == cube.astype(np.float32).tobytes()


def test_float64_computes_scaling_and_calibration_in_double(tmp_path):
    path, cube, layout = stored(tmp_path, 5, "bil", False)
    cube = np.where(np.isfinite(cube), cube, 1.0)
    (tmp_path / "x.raw").write_bytes(cube.transpose(AXES["bil"]).tobytes())
    gains, offsets = (0.1, 3.0, 0.7), (0.2, -0.3, 12.5)
    got = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="float64",
                                  scaling=(gains, offsets), **layout)
    expected = cube * np.array(gains)[:, None, None] + np.array(offsets)[:, None, None]
    assert got.tobytes() == expected.tobytes()
    dark = np.full((BANDS, SAMPLES), 0.5, np.float32)
    span = np.full((BANDS, SAMPLES), 3.0, np.float32)
    got = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="float64",
                                  calibration=(dark, span), **layout)
    assert got.tobytes() == ((cube - 0.5) / 3.0).tobytes()
    low, high = cubelift.capture_extrema(path, SAMPLES, BANDS, dtype="float64", **{
        key: value for key, value in layout.items() if key != "log_derive"})
    assert (low, high) == (cube.min(), cube.max())
    got = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="float64",
                                  normalize=True, extrema=(low, high), **layout)
    assert got.tobytes() == ((cube - low) / high).tobytes()


def test_an_out_array_of_the_asked_type_receives_the_result(tmp_path):
    path, cube, layout = stored(tmp_path, 2, "bip", True)
    out = np.zeros((BANDS, LINES + 2, SAMPLES), np.int16)
    got = cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="native",
                                  out=out[:, 1:-1], **layout)
    assert got.base is out and np.array_equal(out[:, 1:-1], cube)
    with pytest.raises(ValueError, match="out must be a 3-dimensional float64 array"):
        cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="float64",
                                out=np.empty((BANDS, LINES, SAMPLES), np.float32), **layout)


@pytest.mark.parametrize("options, named", [
    ({"normalize": True, "extrema": (0.0, 1.0)}, "normalize"),
    ({"log_derive": True}, "log_derive"),
    ({"scaling": 10000.0}, "scaling"),
    ({"ignore_value": -1}, "ignore_value"),
    ({"calibration": (np.zeros((BANDS, SAMPLES), np.float32),) * 2}, "calibration"),
])
def test_native_refuses_what_would_change_the_samples(tmp_path, options, named):
    path, _, layout = stored(tmp_path, 12, "bil", False)
    with pytest.raises(ValueError, match=f"dtype='native' gives the stored samples, which {named}"):
        cubelift.convert_window(path, SAMPLES, BANDS, 0, LINES, dtype="native",
                                **{**layout, **options})


@pytest.mark.parametrize("function, dtype", [("convert_window", "float16"),
                                             ("capture_extrema", "native")])
def test_an_unknown_dtype_is_refused(tmp_path, function, dtype):
    path, _, layout = stored(tmp_path, 12, "bil", False)
    del layout["log_derive"]
    arguments = (path, SAMPLES, BANDS, 0, LINES) if function == "convert_window" else (
        path, SAMPLES, BANDS)
    with pytest.raises(ValueError, match=f"dtype must be 'float32', 'float64'.*not '{dtype}'"):
        getattr(cubelift, function)(*arguments, dtype=dtype, **layout)


# dtype= on load, read_pixels, capture_extrema and the xarray engine

def write_capture(folder, cube, interleave="bil", big_endian=False, wavelengths=None):
    """`cube` (band, line, sample) as x.raw of its own type with x.hdr; returns the header."""
    from cubelift_tools.headers import write_header

    code = next(code for code, name in CODES.items() if np.dtype(name) == cube.dtype)
    order = ">" if big_endian else "<"
    stored_cube = cube.transpose(AXES[interleave]).astype(cube.dtype.newbyteorder(order))
    (folder / "x.raw").write_bytes(stored_cube.tobytes())
    bands, lines, samples = cube.shape
    write_header(folder / "x.hdr", samples, lines, bands, int(big_endian), wavelengths=wavelengths,
                 data_type=code, interleave=interleave)
    return str(folder / "x.hdr")


def read_with_numpy(header, cube):
    """The samples of the capture written by write_capture, as NumPy reads its file."""
    from cubelift_tools.capture import open_capture

    capture = open_capture(header)
    raw = np.fromfile(capture.raw_path, dtype=capture.dtype)
    order = (capture.height, capture.bands, capture.width)
    by_axis = {"bsq": (capture.bands, capture.height, capture.width), "bil": order,
               "bip": (capture.height, capture.width, capture.bands)}[capture.interleave]
    back = np.argsort(AXES[capture.interleave])
    return raw.reshape(by_axis).transpose(back).astype(cube.dtype.newbyteorder("="))


def doubles_that_float32_rounds():
    cube = np.random.default_rng(3).normal(0.0, 1e3, (BANDS, LINES, SAMPLES))
    cube.reshape(-1)[:2] = 0.1, -1e-300  # no float32 holds either
    return cube


@pytest.mark.parametrize("dtype", ["float64", np.float64, "f8", np.dtype("float64")])
def test_float64_keeps_the_values_float32_rounds(tmp_path, dtype):
    import cubelift_tools

    cube = doubles_that_float32_rounds()
    header = write_capture(tmp_path, cube, "bip")
    expected = read_with_numpy(header, cube)
    assert not np.array_equal(cubelift_tools.load(header), expected)
    got = cubelift_tools.load(header, dtype=dtype)
    assert got.dtype == np.float64 and got.tobytes() == expected.tobytes()
    pixels = cubelift_tools.read_pixels(header, [(4, 1), (0, 3)], dtype=dtype)
    assert pixels.tobytes() == np.ascontiguousarray(expected[:, [4, 0], [1, 3]].T).tobytes()
    low, high = cubelift_tools.capture_extrema(header, dtype=dtype)
    assert (low, high) == (expected.min(), expected.max())
    normalized = cubelift_tools.load(header, normalize=True, dtype=dtype)
    assert normalized.tobytes() == ((expected - low) / high).tobytes()


# Selections of load's keywords, and what they pick out of the cube.
NATIVE_SELECTIONS = {
    "whole": ({}, np.s_[:, :, :]),
    "steps": ({"bands": [2, 0], "lines": slice(1, None, 2), "samples": slice(0, 4, 3)},
              np.s_[[2, 0], 1::2, 0:4:3]),
    "reversed": ({"lines": slice(None, None, -1), "samples": slice(None, None, -2)},
                 np.s_[:, ::-1, ::-2]),
    "index lists": ({"bands": [1, 1, 2], "lines": [4, 0, 3], "samples": [3, 0, 2, 0]},
                    (np.array([1, 1, 2])[:, None, None], np.array([4, 0, 3])[None, :, None],
                     np.array([3, 0, 2, 0])[None, None, :])),
}


def int16_capture(folder, interleave, big_endian):
    cube = np.random.default_rng(5).integers(-32768, 32767, (BANDS, LINES, SAMPLES), np.int16,
                                             endpoint=True)
    return write_capture(folder, cube, interleave, big_endian), cube


@pytest.mark.parametrize("selection", sorted(NATIVE_SELECTIONS))
@pytest.mark.parametrize("big_endian", [False, True])
@pytest.mark.parametrize("interleave", sorted(AXES))
def test_native_gives_the_file_s_samples_in_this_machine_s_order(tmp_path, interleave, big_endian,
                                                                 selection):
    import cubelift_tools

    header, cube = int16_capture(tmp_path, interleave, big_endian)
    expected = read_with_numpy(header, cube)
    keywords, picked = NATIVE_SELECTIONS[selection]
    got = cubelift_tools.load(header, dtype="native", **keywords)
    assert got.dtype == np.int16 and got.dtype.isnative and got.flags.c_contiguous
    assert got.tobytes() == np.ascontiguousarray(expected[picked]).tobytes()
    bands = keywords.get("bands")
    pixels = cubelift_tools.read_pixels(header, [(4, 0), (-5, 3), (2, -1)], bands=bands,
                                        dtype="native")
    chosen = expected if bands is None else expected[bands]
    assert pixels.tobytes() == np.ascontiguousarray(chosen[:, [4, 0, 2], [0, 3, 3]].T).tobytes()


@pytest.mark.parametrize("dtype, stored", [("native", np.int16), ("float64", np.float64)])
def test_the_engine_reads_chunks_and_selections_in_the_asked_type(tmp_path, dtype, stored):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")

    if stored == np.int16:
        header, cube = int16_capture(tmp_path, "bsq", True)
    else:
        cube = doubles_that_float32_rounds()
        header = write_capture(tmp_path, cube, "bil")
    expected = read_with_numpy(header, cube)
    ds = xr.open_dataset(header, engine="cubelift", dtype=dtype, chunks={"band": 2, "y": 2})
    assert ds.cube.dtype == stored and ds.attrs["dtype"] == dtype
    assert ds.cube.values.tobytes() == expected.tobytes()
    assert pickle.loads(pickle.dumps(ds)).cube.values.tobytes() == expected.tobytes()
    part = ds.cube.isel(y=slice(None, None, -1), x=[3, 0, 2]).values
    assert part.tobytes() == np.ascontiguousarray(expected[:, ::-1][:, :, [3, 0, 2]]).tobytes()
    assert "dtype" not in xr.open_dataset(header, engine="cubelift").attrs


@pytest.mark.parametrize("held", ["http", "gzip"])
def test_remote_and_compressed_captures_read_in_their_stored_type(tmp_path, held):
    import gzip

    import cubelift_tools

    # A remote bsq file's bands are read apart; a compressed one is decompressed in memory.
    header, cube = int16_capture(tmp_path, "bsq", True)
    expected = read_with_numpy(header, cube)
    if held == "gzip":
        raw = tmp_path / "x.raw"
        raw.write_bytes(gzip.compress(raw.read_bytes()))
        with open(header, "a") as text:
            text.write("file compression = 1\n")
        got = cubelift_tools.load(header, dtype="native", lines=[4, 1], workers=2)
        pixels = cubelift_tools.read_pixels(header, [(3, 1), (0, 2)], bands=[2, 0], dtype="native")
    else:
        pytest.importorskip("fsspec")
        pytest.importorskip("aiohttp")
        from stores import http_server

        with http_server(tmp_path) as server:
            url = f"{server.url}/x.hdr"
            got = cubelift_tools.load(url, dtype="native", lines=[4, 1], workers=2)
            pixels = cubelift_tools.read_pixels(url, [(3, 1), (0, 2)], bands=[2, 0], dtype="native")
    assert got.dtype == np.int16
    assert got.tobytes() == np.ascontiguousarray(expected[:, [4, 1]]).tobytes()
    assert pixels.tobytes() == np.ascontiguousarray(expected[[2, 0]][:, [3, 0], [1, 2]].T).tobytes()


@pytest.mark.parametrize("options, named", [
    ({"dark": "dark.raw", "white": "white.raw"}, "dark='dark.raw'"),
    ({"references": "auto"}, "references='auto'"),
    ({"normalize": True}, "normalize=True"),
    ({"derivative": True}, "derivative=True"),
    ({"scale": True}, "scale=True"),
    ({"nodata": "nan"}, "nodata='nan'"),
])
@pytest.mark.parametrize("reader", ["load", "read_pixels", "engine"])
def test_native_refuses_options_that_change_the_samples_before_reading(tmp_path, monkeypatch,
                                                                       reader, options, named):
    import cubelift_tools

    if reader == "engine":
        pytest.importorskip("xarray")
    header, _ = int16_capture(tmp_path, "bil", False)
    # The references named do not exist: the refusal comes before anything is looked for.
    for function in ("convert_window", "read_pixels", "capture_extrema", "reference_means"):
        monkeypatch.setattr(cubelift, function, None)
    read = {"load": cubelift_tools.load,
            "read_pixels": lambda path, **kw: cubelift_tools.read_pixels(path, [(0, 0)], **kw),
            "engine": lambda path, **kw: cubelift_tools.open_cube(path, **kw)}[reader]
    with pytest.raises(ValueError) as refused:
        read(header, dtype="native", **options)
    assert str(refused.value) == (f"dtype='native' gives the stored samples unchanged, which "
                                  f"{named} would change: leave it out, or ask for "
                                  "dtype='float32' or 'float64'")


@pytest.mark.parametrize("dtype", ["float16", np.int16, ">f8", None, "Native"])
def test_other_types_are_refused_by_name(tmp_path, dtype):
    import cubelift_tools

    header, _ = int16_capture(tmp_path, "bil", False)
    with pytest.raises(ValueError, match=r"^dtype must be 'float32', 'float64' or 'native', not "):
        cubelift_tools.load(header, dtype=dtype)


def test_extrema_are_found_in_float32_or_float64_only(tmp_path):
    import cubelift_tools

    header, _ = int16_capture(tmp_path, "bil", False)
    with pytest.raises(ValueError, match=r"^capture_extrema's dtype must be 'float32' or 'float64', "
                                         "not 'native'$"):
        cubelift_tools.capture_extrema(header, dtype="native")
