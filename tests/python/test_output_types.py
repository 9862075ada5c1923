"""The extension's dtype=: float32 (bit for bit as before), float64 computed in double, and
native, the stored samples in this machine's byte order."""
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
