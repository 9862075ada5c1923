"""The public surface: every name from cubelift_tools itself, one spelling per meaning (the old
ones still work for a while, with a DeprecationWarning naming the new one), and write_zarr with
the selections, scaling and no-data marking of load."""
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools import SelectionError

BANDS, LINES, SAMPLES = 4, 9, 7
IGNORE = -9999


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.fixture
def cube():
    values = np.random.default_rng(8).uniform(-0.2, 1.2, (BANDS, LINES, SAMPLES)).astype(np.float32)
    values[1, 3, 2] = np.nan
    return values


@pytest.fixture
def capture(tmp_path):
    """An int16 bsq capture with a reflectance scale factor, a data ignore value and
    wavelengths."""
    stored = np.random.default_rng(9).integers(-3000, 30000, (BANDS, LINES, SAMPLES)).astype("<i2")
    stored[:, 0, 0] = IGNORE
    stored[2, 5, 1:4] = IGNORE
    stored.tofile(tmp_path / "scene.img")
    (tmp_path / "scene.hdr").write_text(
        f"ENVI\nsamples = {SAMPLES}\nlines = {LINES}\nbands = {BANDS}\nheader offset = 0\n"
        "data type = 2\ninterleave = bsq\nbyte order = 0\nreflectance scale factor = 10000\n"
        f"data ignore value = {IGNORE}\nwavelength units = Nanometers\n"
        "wavelength = {450.0, 550.0, 650.0, 750.0}\n")
    return str(tmp_path / "scene.hdr")


def files_of(targets):
    return [Path(path).read_bytes() for path in targets]


def data_array(values):
    xr = pytest.importorskip("xarray")
    return xr.DataArray(values, dims=("band", "y", "x"), name="reflectance")


# Each old spelling, and the new one that writes or reads the same bytes.
DEPRECATED = {
    "save_envi scale=": (
        lambda folder, cube: cubelift_tools.save_envi(folder / "x.hdr", cube, dtype="int16",
                                                      scale=10000),
        lambda folder, cube: cubelift_tools.save_envi(folder / "x.hdr", cube, dtype="int16",
                                                      output_scale=10000),
        "save_envi's scale= is now output_scale="),
    "write_envi scale=": (
        lambda folder, cube: cubelift_tools.write_envi(folder / "x.hdr", data_array(cube),
                                                       dtype="int16", scale=10000),
        lambda folder, cube: cubelift_tools.write_envi(folder / "x.hdr", data_array(cube),
                                                       dtype="int16", output_scale=10000),
        "write_envi's scale= is now output_scale="),
    "write_envi(array, path)": (
        lambda folder, cube: cubelift_tools.write_envi(data_array(cube), folder / "x.hdr",
                                                       interleave="bip"),
        lambda folder, cube: cubelift_tools.write_envi(folder / "x.hdr", data_array(cube),
                                                       interleave="bip"),
        r"write_envi\(array, path\) is now write_envi\(path, array\)"),
}


@pytest.mark.parametrize("old, new, message", DEPRECATED.values(), ids=DEPRECATED)
def test_a_writer_s_old_spelling_writes_what_the_new_one_does(tmp_path, cube, old, new, message):
    (tmp_path / "old").mkdir()
    (tmp_path / "new").mkdir()
    with pytest.warns(DeprecationWarning, match=message):
        written = old(tmp_path / "old", cube)
    expected = new(tmp_path / "new", cube)
    assert files_of(written) == files_of(expected)


@pytest.mark.parametrize("write", [
    lambda folder, cube: cubelift_tools.save_envi(folder / "x.hdr", cube, dtype="int16",
                                                  scale=100, output_scale=100),
    lambda folder, cube: cubelift_tools.write_envi(folder / "x.hdr", data_array(cube),
                                                   dtype="int16", scale=100, output_scale=100),
], ids=["save_envi", "write_envi"])
def test_scale_and_output_scale_together_are_refused(tmp_path, cube, write):
    with pytest.raises(TypeError, match="give output_scale only: scale is its old name"):
        write(tmp_path, cube)
    assert list(tmp_path.iterdir()) == []


POINTS = np.array([[0, 6], [8, 0], [3, 2], [3, 2], [-1, -7]])


@pytest.mark.parametrize("points", [POINTS, POINTS.tolist(), [tuple(p) for p in POINTS]],
                         ids=["array", "list of lists", "list of tuples"])
def test_read_pixels_takes_line_and_sample_pairs(capture, points):
    whole = cubelift_tools.load(capture, scale=True, nodata="nan")
    spectra = cubelift_tools.read_pixels(capture, points, scale=True, nodata="nan")
    assert same_bits(spectra, whole[:, POINTS[:, 0], POINTS[:, 1]].T)


def test_read_pixels_of_a_mask_are_its_pixels_in_load_s_order(capture):
    whole = cubelift_tools.load(capture, scale=True, nodata="nan")
    mask = whole[1] > 0.5
    spectra = cubelift_tools.read_pixels(capture, np.argwhere(mask), bands=[3, 1], scale=True,
                                         nodata="nan")
    assert same_bits(spectra, whole[[3, 1]][:, mask].T)


@pytest.mark.parametrize("call", [
    lambda path: cubelift_tools.read_pixels(path, [0, 8, -1], [6, 0, -7]),
    lambda path: cubelift_tools.read_pixels(path, lines=[0, 8, -1], samples=[6, 0, -7]),
    lambda path: cubelift_tools.read_pixels(path, [0, 8, -1], samples=[6, 0, -7]),
], ids=["positional", "keywords", "mixed"])
def test_read_pixels_with_lines_and_samples_still_reads_them(capture, call):
    with pytest.warns(DeprecationWarning, match=r"read_pixels\(path, lines, samples\) is now "
                                                r"read_pixels\(path, points\)"):
        spectra = call(capture)
    assert same_bits(spectra, cubelift_tools.read_pixels(capture, [[0, 6], [8, 0], [-1, -7]]))


@pytest.mark.parametrize("call, error, message", [
    (lambda path: cubelift_tools.read_pixels(path, [[0, 0]], lines=[1], samples=[1]), TypeError,
     r"read_pixels takes points, or \(deprecated\) lines and samples, not both"),
    (lambda path: cubelift_tools.read_pixels(path, lines=[1]), TypeError,
     "read_pixels's deprecated lines and samples go together: give points"),
    (lambda path: cubelift_tools.read_pixels(path), TypeError,
     r"read_pixels needs points, \(line, sample\) pairs"),
    (lambda path: cubelift_tools.read_pixels(path, [1, 2], [3]), SelectionError,
     "lines and samples must be of one length, got 2 lines and 1 samples"),
])
def test_read_pixels_refuses_points_it_cannot_pair(capture, call, error, message):
    with pytest.raises(error, match=message), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        call(capture)


def test_every_public_name_imports_from_the_package():
    assert len(set(cubelift_tools.__all__)) == len(cubelift_tools.__all__)
    assert {"write_zarr", "open_cube", "Selection", "SelectionError", "EnviPaths", "CaptureError",
            "CaptureNotFound", "CaptureWarning", "ConversionError", "write_header",
            "open_capture"} <= set(cubelift_tools.__all__)
    pytest.importorskip("xarray")  # open_cube and write_zarr import it when first used
    for name in cubelift_tools.__all__:
        assert getattr(cubelift_tools, name) is not None, name
    namespace = {}
    exec("from cubelift_tools import *", namespace)
    assert set(cubelift_tools.__all__) <= set(namespace)


def test_the_package_imports_without_xarray_or_zarr():
    code = ("import sys, cubelift_tools; "
            "print(sorted(m for m in ('xarray', 'zarr', 'dask') if m in sys.modules))")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert shown.stdout.strip() == "[]"


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="module 'cubelift_tools' has no attribute 'loads'"):
        cubelift_tools.loads  # noqa: B018


@pytest.mark.parametrize("selection", [
    {"bands": [3, 1], "lines": slice(1, 8, 3), "samples": [6, 0, 2]},
    {"wavelengths": [560, 440], "lines": [5, 0, 2], "samples": slice(None, None, -2)},
], ids=["bands", "wavelengths"])
def test_write_zarr_selects_scales_and_marks_as_load_does(capture, tmp_path, selection):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    store = tmp_path / "out.zarr"
    cubelift_tools.write_zarr(capture, store, scale=True, nodata="nan", chunk_lines=2,
                              **selection)
    expected = cubelift_tools.load(capture, scale=True, nodata="nan", **selection)
    with xr.open_zarr(store) as stored:
        assert same_bits(stored.cube.values, expected)
        assert stored.attrs["scaled"] == 1 and stored.attrs["nodata"] == "nan"


def test_write_zarr_refuses_a_selection_that_does_not_fit_before_writing(capture, tmp_path):
    pytest.importorskip("zarr")
    with pytest.raises(SelectionError, match="line 9 lies outside the cube's 9 lines"):
        cubelift_tools.write_zarr(capture, tmp_path / "out.zarr", lines=[0, 9])
    assert sorted(path.name for path in tmp_path.iterdir()) == ["scene.hdr", "scene.img"]


@pytest.mark.parametrize("dtype, options", [
    ("float64", {"scale": True, "nodata": "nan"}),
    ("native", {"lines": [7, 2], "samples": slice(1, None, 2)}),
])
@pytest.mark.parametrize("compressor", ["none", "blosc-lz4"])
def test_write_zarr_gives_the_type_load_gives(capture, tmp_path, dtype, options, compressor):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    store = tmp_path / "out.zarr"
    cubelift_tools.write_zarr(capture, store, dtype=dtype, chunk_lines=2, compressor=compressor,
                              **options)
    with xr.open_zarr(store) as stored:
        assert same_bits(stored.cube.values, cubelift_tools.load(capture, dtype=dtype, **options))
