"""Writing ENVI: save_envi, write_envi and convert -o x.hdr, read back by cubelift, Spectral Python
and rasterio; headers that carry the source's metadata; errors that leave nothing behind."""
import contextlib
import errno
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import cubelift
import cubelift_tools
from cubelift_tools import envi_writer
from cubelift_tools.envi import open_capture
from cubelift_tools.synthetic import write_synthetic_capture

BANDS, LINES, SAMPLES = 6, 11, 9
WAVELENGTHS = [400.0, 450.5, 500.0, 550.0, 600.25, 650.0]
NAMES = ["blue", "blue 2", "green", "yellow", "red", "deep red"]


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


@pytest.fixture
def cube():
    values = np.random.default_rng(3).uniform(-0.5, 1.5, (BANDS, LINES, SAMPLES)).astype(np.float32)
    values[2, 4, 5] = np.nan
    values[0, 0, :3] = (3.3, -3.3, 0.00005)  # beyond int16's range × 10000, and a tie
    return values


def int16_values(cube, scale):
    """What the int16 output stores, by NumPy: value × scale rounded half to even, clipped."""
    stored = np.clip(np.rint(cube.astype(np.float64) * scale), -32767, 32767)
    stored[np.isnan(stored)] = -32768
    return stored.astype(np.int16)


def quiet_rasterio(path):
    rasterio = pytest.importorskip("rasterio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # no geotransform
        with rasterio.open(str(path)) as dataset:
            return dataset.read(), dataset.descriptions, dataset.transform, dataset.crs


def saved(folder, cube, interleave, dtype, byte_order):
    """The cube saved with wavelengths and band names, and the values stored."""
    scale = 10000 if dtype == "int16" else None
    # The cube's 3.3 and -3.3 are beyond int16's range × 10000.
    clipping = (pytest.warns(UserWarning, match=r"out.img: 2 of 594 values \(0.337%\) were beyond")
                if dtype == "int16" else contextlib.nullcontext())
    with clipping:
        targets = cubelift_tools.save_envi(
            folder / "out.hdr", cube, interleave=interleave, dtype=dtype, output_scale=scale,
            byte_order=byte_order,
            metadata={"wavelength": WAVELENGTHS, "wavelength units": "Nanometers",
                      "band names": NAMES})
    return targets, cube if dtype == "float32" else int16_values(cube, scale)


LAYOUTS = pytest.mark.parametrize("interleave, dtype, byte_order", [
    (interleave, dtype, byte_order) for interleave in ("bsq", "bil", "bip")
    for dtype in ("float32", "int16") for byte_order in (0, 1)])


@LAYOUTS
def test_round_trips_read_back_bit_for_bit(tmp_path, cube, interleave, dtype, byte_order):
    targets, stored = saved(tmp_path, cube, interleave, dtype, byte_order)
    assert (targets.header, targets.data) == (str(tmp_path / "out.hdr"), str(tmp_path / "out.img"))
    assert same_bits(cubelift_tools.load(targets.header), stored.astype(np.float32))
    if dtype == "int16":
        assert same_bits(cubelift_tools.load(targets.header, scale=True),
                         stored.astype(np.float32) / np.float32(10000))
    written = open_capture(targets.header)
    assert written.wavelengths == tuple(WAVELENGTHS) and written.band_meaning.names == tuple(NAMES)


@LAYOUTS
def test_spectral_python_and_rasterio_read_the_same(tmp_path, cube, interleave, dtype, byte_order):
    spectral = pytest.importorskip("spectral")
    targets, stored = saved(tmp_path, cube, interleave, dtype, byte_order)
    theirs = spectral.envi.open(targets.header)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NaN values
        loaded = np.asarray(theirs.load(scale=False), stored.dtype)
    assert same_bits(loaded.transpose(2, 0, 1), stored)
    assert theirs.bands.centers == WAVELENGTHS and theirs.metadata["band names"] == NAMES
    values, descriptions, _, _ = quiet_rasterio(targets.data)
    assert same_bits(values, stored)
    assert list(descriptions) == [f"{n} ({w!r} Nanometers)" for n, w in zip(NAMES, WAVELENGTHS)]


def test_the_header_lists_wrap_at_80_characters_and_say_what_was_written(tmp_path, cube):
    wavelengths = np.linspace(400.123456, 2500.654321, BANDS).tolist()
    header = cubelift_tools.save_envi(tmp_path / "x.bil", cube, interleave="bil",
                                      metadata={"wavelength": wavelengths, "fwhm": [10] * BANDS,
                                                "bbl": [1, 1, 0, 1, 1, 1]}).header
    text = (tmp_path / "x.hdr").read_text()
    assert header == str(tmp_path / "x.hdr") and text.startswith("ENVI\ndescription = {\n  cubelift ")
    assert all(len(line) <= 80 for line in text.splitlines())
    assert "interleave = bil\n" in text and "data type = 4\n" in text
    capture = open_capture(header)
    assert capture.wavelengths == pytest.approx(wavelengths, abs=0)  # written exactly
    assert capture.band_meaning.good == (True, True, False, True, True, True)


def test_a_cube_that_is_not_c_contiguous_is_written_as_its_values(tmp_path, cube):
    fortran = np.asfortranarray(cube)
    for interleave in ("bsq", "bip"):
        header = cubelift_tools.save_envi(tmp_path / f"{interleave}.hdr", fortran[:, ::-1],
                                          interleave=interleave).header
        assert same_bits(cubelift_tools.load(header), cube[:, ::-1])


@pytest.fixture
def mapped_capture(tmp_path):
    """A calibrated capture with a map, band lists and default bands."""
    pytest.importorskip("pyproj")  # the map's coordinate reference system
    scene = write_synthetic_capture(tmp_path / "scene", width=30, lines=24, bands=12)
    with open(scene.header, "a") as header:
        header.write("map info = {UTM, 1, 1, 500000, 4000000, 2, 3, 33, North, WGS-84, "
                     "units=Meters}\nfwhm = {" + ", ".join(str(5 + b) for b in range(12)) +
                     "}\nbbl = {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1}\ndefault bands = {6, 4, 3}\n")
    return scene


@pytest.mark.parametrize("output, options", [
    ("out.hdr", []),
    ("out.bil", ["--derivative", "--bands", "1:9", "--lines", "2:20:2", "--samples", "3:27"]),
    ("out.img", ["--interleave", "bip", "--dtype", "int16", "--output-scale", "10000",
                 "--lines", "5:9"]),
])
def test_convert_writes_envi_with_the_source_s_metadata(mapped_capture, tmp_path, output, options):
    scene = mapped_capture
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert", scene.header,
                          "-o", str(tmp_path / output), "--dark", scene.dark, "--white",
                          scene.white, "--chunk-lines", "3", *options],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    selection = {"--bands": "bands", "--lines": "lines", "--samples": "samples"}
    chosen = {selection[o]: slice(*map(int, v.split(":"))) for o, v in zip(options, options[1:])
              if o in selection}
    mode = {"derivative": "--derivative" in options, "dark": scene.dark, "white": scene.white}
    expected = cubelift_tools.load(scene.header, **mode, **chosen)
    written = open_capture(tmp_path / "out.hdr")
    if "int16" in options:
        expected = int16_values(expected, 10000).astype(np.float32) / np.float32(10000)
        assert same_bits(cubelift_tools.load(written.header_path, scale=True), expected)
    else:
        assert same_bits(cubelift_tools.load(written.header_path), expected)
    source = open_capture(scene.header)
    bands = range(12)[chosen.get("bands", slice(None))]
    assert written.nanometres == tuple(source.nanometres[b] for b in bands)
    assert written.band_meaning.fwhm == tuple(source.band_meaning.fwhm[b] for b in bands)
    assert written.band_meaning.good == tuple(source.band_meaning.good[b] for b in bands)
    assert written.band_meaning.default_bands == tuple(
        list(bands).index(b) for b in source.band_meaning.default_bands)  # among the bands
    lines = range(24)[chosen.get("lines", slice(None))]
    samples = range(30)[chosen.get("samples", slice(None))]
    shifted = source.georeference.shifted(samples.start, samples.step, lines.start, lines.step)
    _, _, transform, crs = quiet_rasterio(written.raw_path)
    assert tuple(transform)[:6] == pytest.approx((shifted.transform[1], shifted.transform[2],
                                                  shifted.transform[0], shifted.transform[4],
                                                  shifted.transform[5], shifted.transform[3]))
    assert crs.to_epsg() == 32633
    description = " ".join(cubelift.read_header(written.header_path)["description"].split())
    assert f"cubelift {cubelift_tools.__version__}: converted from {scene.cube}" in description
    assert "; calibrated against " in description


@pytest.mark.parametrize("chunks", [{"y": 5}, {"band": 2, "x": 4}])
@pytest.mark.parametrize("interleave", ["bsq", "bip"])
def test_write_envi_writes_each_dask_chunk_in_place(mapped_capture, tmp_path, chunks, interleave):
    xr = pytest.importorskip("xarray")
    scene = mapped_capture
    ds = xr.open_dataset(scene.header, engine="cubelift", chunks=chunks)
    part = ds.cube.isel(y=slice(2, 20), x=slice(1, 29, 2))
    targets = cubelift_tools.write_envi(tmp_path / "out.hdr", part, interleave=interleave)
    assert same_bits(cubelift_tools.load(targets.header), part.values)
    written = open_capture(targets.header)
    assert written.nanometres == pytest.approx(ds.wavelength.values.tolist(), abs=0)
    assert written.band_meaning.good == tuple(ds.good_band.values.tolist())
    assert written.georeference.transform == pytest.approx(
        open_capture(scene.header).georeference.shifted(1, 2, 2, 1).transform)


def clipped_by_numpy(values, scale):
    scaled = np.rint(values.astype(np.float64) * scale)
    return int(np.count_nonzero(np.abs(scaled) > 32767))


@pytest.mark.parametrize("chunks", [None, {"y": 3}, {"band": 2, "x": 4}])
@pytest.mark.parametrize("interleave", ["bsq", "bip"])
def test_values_clipped_to_int16_are_counted_in_one_warning(tmp_path, monkeypatch, chunks,
                                                            interleave):
    values = np.random.default_rng(5).uniform(-4, 4, (BANDS, LINES, SAMPLES)).astype(np.float32)
    values[1, 2, :4] = (np.nan, np.inf, -np.inf, 3.27675)  # NaN is no-data, not clipped
    expected = clipped_by_numpy(values, 10000)
    monkeypatch.setattr(envi_writer, "PIECE_BYTES", 64)  # many pieces, on several threads
    with pytest.warns(UserWarning) as warned:
        if chunks is None:
            cubelift_tools.save_envi(tmp_path / "x.hdr", values, interleave=interleave,
                                     dtype="int16", output_scale=10000, workers=3)
        else:
            xr = pytest.importorskip("xarray")
            pytest.importorskip("dask")
            array = xr.DataArray(values, dims=("band", "y", "x")).chunk(chunks)
            cubelift_tools.write_envi(tmp_path / "x.hdr", array, interleave=interleave,
                                      dtype="int16", output_scale=10000)
    assert [str(warning.message) for warning in warned] == [
        f"{tmp_path / 'x.img'}: {expected} of {values.size} values "
        f"({100 * expected / values.size:.3g}%) were beyond int16's range once multiplied by "
        "10000 and were clipped to -32767..32767"]
    assert same_bits(cubelift_tools.load(tmp_path / "x.hdr"),
                     int16_values(values, 10000).astype(np.float32))


def test_write_envi_on_worker_processes(mapped_capture, tmp_path):
    xr = pytest.importorskip("xarray")
    dask = pytest.importorskip("dask")
    ds = xr.open_dataset(mapped_capture.header, engine="cubelift", chunks={"y": 6})
    with dask.config.set(scheduler="processes", num_workers=2):
        targets = cubelift_tools.write_envi(tmp_path / "out.img", ds.cube, interleave="bil")
    assert same_bits(cubelift_tools.load(targets.header), ds.cube.values)


def files_in(folder):
    return sorted(path.name for path in folder.iterdir())


@pytest.mark.parametrize("call, error, message", [
    (lambda c: {"cube": c[0]}, ValueError, "three-dimensional float32"),
    (lambda c: {"cube": c.astype(np.float64)}, ValueError, "three-dimensional float32"),
    (lambda c: {"interleave": "bsi"}, ValueError, "interleave must be one of bsq, bil, bip"),
    (lambda c: {"dtype": "uint8"}, ValueError, "dtype must be one of float32, int16"),
    (lambda c: {"dtype": "int16"}, ValueError, "dtype='int16' needs output_scale"),
    (lambda c: {"metadata": {"wavelength": [1, 2]}}, ValueError, "'wavelength' has 2 values for 6"),
    (lambda c: {"metadata": {"band names": ["a,b"] * BANDS}}, ValueError, "a comma"),
    (lambda c: {"metadata": {"lines": 3}}, ValueError, "cannot set 'lines'"),
])
def test_bad_requests_fail_before_anything_is_written(tmp_path, cube, call, error, message):
    arguments = {"cube": cube, **call(cube)}
    with pytest.raises(error, match=message):
        cubelift_tools.save_envi(tmp_path / "x.hdr", arguments.pop("cube"), **arguments)
    assert files_in(tmp_path) == []


def test_an_existing_target_needs_overwrite(tmp_path, cube):
    (tmp_path / "x.img").write_bytes(b"keep")
    with pytest.raises(FileExistsError, match="x.img exists; pass overwrite=True"):
        cubelift_tools.save_envi(tmp_path / "x.hdr", cube)
    assert files_in(tmp_path) == ["x.img"] and (tmp_path / "x.img").read_bytes() == b"keep"
    cubelift_tools.save_envi(tmp_path / "x.hdr", cube, overwrite=True)
    assert same_bits(cubelift_tools.load(tmp_path / "x.hdr"), cube)


def test_a_full_disk_or_an_unwritable_folder_leaves_nothing_behind(tmp_path, cube, monkeypatch):
    def full(descriptor, data, offset):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(envi_writer.os, "pwrite", full)
    with pytest.raises(OSError, match="No space left on device"):
        cubelift_tools.save_envi(tmp_path / "x.hdr", cube)
    assert files_in(tmp_path) == []
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        cubelift_tools.save_envi(tmp_path / "file" / "x.hdr", cube)
    assert files_in(tmp_path) == ["file"]
