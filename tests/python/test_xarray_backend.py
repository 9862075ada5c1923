import io
from pathlib import Path

import numpy as np
import pytest
import xarray as xr
import zarr
from conftest import write_raw
from distributed import Client, LocalCluster

import cubelift
from cubelift_tools import envi
from cubelift_tools.xarray_backend import CubeliftBackendEntrypoint
from cubelift_tools.zarr_export import write_zarr

WIDTH, BANDS, LINES = 6, 5, 11
WAVELENGTHS = [400.0, 450.5, 500.0, 550.25, 600.0]

MODES = [
    pytest.param(refs, normalize, derivative,
                 id=f"refs={refs}-normalize={normalize}-derivative={derivative}")
    for refs in (False, True)
    for normalize in (False, True)
    for derivative in (False, True)
]


@pytest.fixture
def capture(tmp_path):
    """A capture with a header and wavelengths; its dark reference has a header, its white
    reference none."""
    rng = np.random.default_rng(5)
    samples = rng.integers(0, 4000, size=(LINES, BANDS, WIDTH), dtype=np.uint16)
    samples[2, 1, 3] = 0  # infinities and NaNs in the derivative
    raw = write_raw(tmp_path / "scene.raw", samples)
    envi.write_header(tmp_path / "scene.hdr", WIDTH, LINES, BANDS, wavelengths=WAVELENGTHS)
    dark = write_raw(tmp_path / "dark.raw", rng.integers(0, 300, size=(3, BANDS, WIDTH)))
    envi.write_header(tmp_path / "dark.hdr", WIDTH, 3, BANDS)
    white = write_raw(tmp_path / "white.raw", rng.integers(3000, 4000, size=(4, BANDS, WIDTH)))
    return {"raw": raw, "header": str(tmp_path / "scene.hdr"), "dark": dark,
            "dark_header": str(tmp_path / "dark.hdr"), "white": white, "folder": tmp_path}


def expected_cube(capture, refs, normalize, derivative):
    dark, white = (capture["dark"], capture["white"]) if refs else (None, None)
    return cubelift.convert(capture["raw"], WIDTH, BANDS, dark, white, normalize, derivative)


def engine_options(capture, refs, normalize, derivative):
    options = {"normalize": normalize, "derivative": derivative}
    if refs:
        options.update(dark=capture["dark_header"], white=capture["white"])
    return options


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.fixture
def window_calls(monkeypatch):
    """The (start, stop) of every convert_window call made after the fixture is set up."""
    calls = []
    real = cubelift.convert_window

    def spy(*args, **kwargs):
        calls.append(tuple(args[3:5]))
        return real(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", spy)
    return calls


# ---------------------------------------------------------------- the engine

def test_the_engine_is_registered():
    assert isinstance(xr.backends.list_engines()["cubelift"], CubeliftBackendEntrypoint)


@pytest.mark.parametrize("by", ["header", "raw"])
def test_open_by_header_or_raw_path(capture, by):
    ds = xr.open_dataset(capture[by], engine="cubelift")
    cube = ds["cube"]
    assert cube.dims == ("band", "y", "x")
    assert cube.shape == (BANDS, LINES, WIDTH) and cube.dtype == np.float32
    assert list(ds.data_vars) == ["cube"] and list(ds.coords) == ["wavelength"]
    assert ds["wavelength"].dims == ("band",) and ds["wavelength"].attrs["units"] == "nm"
    assert ds["wavelength"].values.tolist() == WAVELENGTHS
    assert ds.attrs == {
        "header_path": capture["header"], "raw_path": capture["raw"], "samples": WIDTH,
        "lines": LINES, "bands": BANDS, "data_type": 12, "interleave": "bil", "byte_order": 0,
        "header_offset": 0, "calibrated": 0, "normalize": 0, "derivative": 0, "scaled": 0,
        "header_wavelength_units": "Nanometers",
    }
    # Off unless asked: the plain samples, band-sequential.
    assert same_bits(cube.values, expected_cube(capture, False, False, False))


def test_derivative_bands_carry_the_lower_and_upper_wavelengths(capture):
    ds = xr.open_dataset(capture["header"], engine="cubelift", derivative=True, normalize=True,
                         dark=capture["dark"], white=capture["white"])
    assert ds["cube"].shape == (BANDS - 1, LINES, WIDTH)
    assert ds["wavelength"].values.tolist() == WAVELENGTHS[:-1]
    assert ds["upper_wavelength"].values.tolist() == WAVELENGTHS[1:]
    assert "lower band" in ds.attrs["band_meaning"]
    low, high = cubelift.capture_extrema(capture["raw"], WIDTH, BANDS, capture["dark"], capture["white"])
    assert (ds.attrs["normalize_min"], ds.attrs["normalize_max"]) == (low, high)
    assert (ds.attrs["calibrated"], ds.attrs["normalize"], ds.attrs["derivative"]) == (1, 1, 1)
    assert (ds.attrs["dark_reference"], ds.attrs["white_reference"]) == (capture["dark"], capture["white"])


def test_micrometre_wavelengths_become_nanometres(capture):
    header = Path(capture["header"])
    envi.write_header(header, WIDTH, LINES, BANDS, wavelengths=[w / 1000 for w in WAVELENGTHS])
    header.write_text(header.read_text().replace("Nanometers", "Micrometers"))
    ds = xr.open_dataset(capture["header"], engine="cubelift")
    np.testing.assert_allclose(ds["wavelength"].values, [400, 450, 500, 550, 600])  # 2 decimals in the header


def test_no_wavelengths_no_coordinate_and_dropped_variables(capture):
    envi.write_header(capture["header"], WIDTH, LINES, BANDS)
    assert list(xr.open_dataset(capture["raw"], engine="cubelift").coords) == []
    envi.write_header(capture["header"], WIDTH, LINES, BANDS, wavelengths=WAVELENGTHS)
    ds = xr.open_dataset(capture["raw"], engine="cubelift", drop_variables=["cube", "wavelength"])
    assert list(ds.variables) == []


@pytest.mark.parametrize("refs, normalize, derivative", MODES)
@pytest.mark.parametrize("chunks", [None, {"y": 4}])
def test_values_are_convert_bit_for_bit(capture, refs, normalize, derivative, chunks):
    ds = xr.open_dataset(capture["header"], engine="cubelift", chunks=chunks,
                         **engine_options(capture, refs, normalize, derivative))
    assert same_bits(ds["cube"].values, expected_cube(capture, refs, normalize, derivative))


def test_selections_read_only_the_lines_they_need(capture, window_calls):
    ds = xr.open_dataset(capture["header"], engine="cubelift", derivative=True)
    whole = expected_cube(capture, False, False, True)
    assert window_calls == [(0, 0)]  # open reads no line, only checks the files
    cases = [
        ({"y": slice(3, 5)}, [(3, 5)]),
        ({"y": 7, "x": 2}, [(7, 8)]),
        ({"band": 1, "y": 2, "x": 3}, [(2, 3)]),
        ({"y": slice(1, 10, 4), "band": 2}, [(1, 10)]),
        ({"y": slice(9, 2, -3)}, [(3, 10)]),
        ({"y": slice(5, 5)}, [(0, 0)]),
    ]
    for selection, reads in cases:
        del window_calls[:]
        got = ds["cube"].isel(selection).values
        assert window_calls == reads, selection
        assert same_bits(got, whole[tuple(selection.get(d, slice(None)) for d in ("band", "y", "x"))])


def test_dask_chunks_read_only_their_own_lines(capture, window_calls):
    ds = xr.open_dataset(capture["header"], engine="cubelift", chunks={"y": 4})
    assert ds["cube"].chunks == ((BANDS,), (4, 4, 3), (WIDTH,))
    del window_calls[:]
    ds["cube"].isel(y=6).load()
    assert window_calls and all(4 <= start <= stop <= 8 for start, stop in window_calls)


def test_a_header_that_does_not_match_the_file_says_how_many_lines_it_holds(capture):
    with open(capture["raw"], "r+b") as raw:
        raw.truncate(LINES * WIDTH * BANDS * 2 - 7)
    with pytest.raises(envi.CaptureError, match=f"the file holds {LINES - 1} whole lines and "
                                                f"{WIDTH * BANDS * 2 - 7} bytes left over"):
        xr.open_dataset(capture["header"], engine="cubelift")


def test_a_capture_that_changes_size_after_open_is_refused(capture):
    ds = xr.open_dataset(capture["raw"], engine="cubelift", chunks={"y": 4})
    with open(capture["raw"], "ab") as raw:
        raw.write(bytes(2 * WIDTH * BANDS))
    with pytest.raises(envi.CaptureError, match=r"scene\.raw changed size since it was opened "
                                                r"\(660 bytes then, 720 now\)"):
        ds["cube"].load()


def test_reference_problems_are_errors(capture):
    def open_with(**options):
        return xr.open_dataset(capture["header"], engine="cubelift", **options)

    with pytest.raises(ValueError, match="the white reference is missing"):
        open_with(dark=capture["dark"])
    with pytest.raises(FileNotFoundError, match="nope.raw"):
        open_with(dark=capture["dark"], white=str(capture["folder"] / "nope.raw"))
    envi.write_header(capture["dark_header"], WIDTH, 3, BANDS, byte_order=1)
    assert open_with(dark=capture["dark"], white=capture["white"]).attrs["calibrated"] == 1  # read by its header
    envi.write_header(capture["dark_header"], WIDTH // 2, 6, BANDS)  # the same file size
    with pytest.raises(envi.CaptureError, match="has 3 samples and 5 bands, but the capture"):
        open_with(dark=capture["dark_header"], white=capture["white"])
    short = write_raw(capture["folder"] / "short.raw", np.arange(WIDTH * BANDS - 1))
    with pytest.raises(cubelift.error, match=r"The white reference \S*short.raw holds no whole line"):
        open_with(dark=capture["white"], white=short)


def test_guess_can_open_by_file_name(capture):
    entry = CubeliftBackendEntrypoint()
    lone = write_raw(capture["folder"] / "lone.raw", np.zeros(4))
    assert entry.guess_can_open(capture["header"])
    assert entry.guess_can_open(Path(capture["raw"]))
    assert not entry.guess_can_open(lone)
    assert not entry.guess_can_open(str(capture["folder"] / "scene.nc"))
    assert not entry.guess_can_open(io.BytesIO(b""))
    other = capture["folder"] / "other.hdr"  # another format's header, left to other engines
    other.write_text("BYTEORDER I\nLAYOUT BIL\nNROWS 4\n")
    write_raw(capture["folder"] / "other.raw", np.zeros(4))
    assert not entry.guess_can_open(other) and not entry.guess_can_open(capture["folder"] / "other.raw")
    marked = capture["folder"] / "marked.hdr"
    marked.write_bytes(b"\xef\xbb\xbf\n  ENVI\nsamples = 1\n")
    assert entry.guess_can_open(marked)
    with pytest.raises(TypeError, match="opens captures by path"):
        entry.open_dataset(io.BytesIO(b""))


# ---------------------------------------------------------------- Zarr

def read_back(store):
    ds = xr.open_zarr(store)
    assert ds["cube"].dims == ("band", "y", "x")
    return ds["cube"].values


def test_zarr_chunks_metadata_and_progress(capture):
    store = str(capture["folder"] / "scene.zarr")
    done = []
    write_zarr(capture["raw"], store, derivative=True, chunk_lines=4, progress=done.append)
    assert sorted(done) == done and done[-1] == LINES and len(done) == 3
    array = zarr.open_array(store, path="cube", mode="r")
    assert array.chunks == (BANDS - 1, 4, WIDTH) and array.fill_value is None
    back = xr.open_zarr(store)
    assert back.attrs["derivative"] == 1 and back.attrs["raw_path"] == capture["raw"]
    assert back["wavelength"].values.tolist() == WAVELENGTHS[:-1]
    assert same_bits(back["cube"].values, expected_cube(capture, False, False, True))


@pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")  # rioxarray's use of affine's `*`
@pytest.mark.parametrize("nodata", [None, "nan"])
def test_the_zarr_store_keeps_the_map_for_rioxarray_and_masks_no_values(tmp_path, nodata):
    pytest.importorskip("rioxarray")
    cube = np.arange(2 * 6 * 5, dtype=np.int16).reshape(2, 6, 5)
    cube[0, 0, 0] = -9999
    raw = str(tmp_path / "mapped.raw")
    cube.transpose(1, 0, 2).astype("<i2").tofile(raw)  # bil, little-endian as the header says
    envi.write_header(tmp_path / "mapped.hdr", 5, 6, 2, data_type=2)
    with open(tmp_path / "mapped.hdr", "a") as header:
        header.write("map info = {UTM, 1, 1, 500000, 4100000, 2.0, 3.0, 33, North, WGS-84}\n"
                     "data ignore value = -9999\n")
    write_zarr(raw, str(tmp_path / "mapped.zarr"), chunk_lines=4, nodata=nodata)
    engine = xr.open_dataset(raw, engine="cubelift", nodata=nodata).cube
    back = xr.open_zarr(tmp_path / "mapped.zarr").cube
    assert back.dims == ("band", "y", "x")
    assert back.rio.crs == engine.rio.crs and back.rio.crs.to_epsg() == 32633
    assert back.rio.transform() == engine.rio.transform()
    assert zarr.open_array(str(tmp_path / "mapped.zarr"), path="cube", mode="r").fill_value is None
    assert same_bits(back.values, engine.values)


@pytest.mark.parametrize("compressor", ["none", "blosc-lz4"])
def test_a_store_that_is_no_folder_is_written_through_zarr(capture, compressor):
    store = zarr.storage.MemoryStore()
    write_zarr(capture["raw"], store, derivative=True, chunk_lines=4, compressor=compressor)
    assert same_bits(read_back(store), expected_cube(capture, False, False, True))


def test_chunks_of_zeros_are_stored_too(tmp_path):
    """With no fill value, a chunk left out would read as whatever a reader makes of it."""
    raw = write_raw(tmp_path / "zeros.raw", np.zeros((8, 3, 4), dtype=np.uint16))
    envi.write_header(tmp_path / "zeros.hdr", 4, 8, 3)
    store = tmp_path / "zeros.zarr"
    write_zarr(raw, str(store), chunk_lines=2)
    array = zarr.open_array(str(store), path="cube", mode="r")
    assert array.nchunks_initialized == array.nchunks == 4
    assert same_bits(array[:], np.zeros((3, 8, 4), dtype=np.float32))


def test_a_failed_chunk_reaches_the_caller(capture, windows_fail_from_line_8):
    with pytest.raises(cubelift.error, match="disk on fire"):
        write_zarr(capture["raw"], str(capture["folder"] / "scene.zarr"), chunk_lines=4)


def test_only_a_zarr_store_or_an_empty_folder_is_replaced(capture):
    folder = capture["folder"] / "photos"
    folder.mkdir()
    (folder / "holiday.jpg").write_bytes(b"precious")
    with pytest.raises(FileExistsError, match="photos exists and is not a Zarr store"):
        write_zarr(capture["raw"], str(folder))
    assert (folder / "holiday.jpg").read_bytes() == b"precious"
    with pytest.raises(FileExistsError):
        write_zarr(capture["raw"], capture["header"])
    store = capture["folder"] / "empty"
    store.mkdir()
    for _ in range(2):  # an empty folder, then a store
        write_zarr(capture["raw"], str(store), chunk_lines=4)
        assert same_bits(read_back(str(store)), expected_cube(capture, False, False, False))


@pytest.mark.parametrize("chunk_lines", [0, -4, 2.5, True])
def test_chunk_lines_must_be_a_positive_whole_number(capture, chunk_lines):
    with pytest.raises(ValueError, match="chunk_lines must be a whole number of at least 1"):
        write_zarr(capture["raw"], str(capture["folder"] / "scene.zarr"), chunk_lines=chunk_lines)


@pytest.fixture(scope="module")
def cluster_client():
    # Any free loopback port: another cluster on the machine may hold the default dashboard port,
    # and the warning about it would fail the test.
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        yield client


@pytest.mark.parametrize("refs, normalize, derivative", MODES)
def test_zarr_on_a_two_process_cluster_is_convert_bit_for_bit(capture, cluster_client, refs,
                                                               normalize, derivative):
    store = str(capture["folder"] / "scene.zarr")
    done = []
    write_zarr(capture["header"], store, chunk_lines=3, progress=done.append,
               **engine_options(capture, refs, normalize, derivative))
    assert sorted(done) == done and done[-1] == LINES and len(done) == 4
    assert same_bits(read_back(store), expected_cube(capture, refs, normalize, derivative))


def test_a_failed_chunk_on_the_cluster_reaches_the_caller(capture, cluster_client):
    # The functions run on the workers are pickled by value; the extension module is imported
    # there by its import name (its __name__, "cubeliftModule", is not one).
    def install():
        import cubelift

        real = cubelift.convert_window

        def failing(*args, **kwargs):
            if args[3] >= 6:
                raise cubelift.error("worker disk on fire")
            return real(*args, **kwargs)

        failing.real = real
        cubelift.convert_window = failing

    def uninstall():
        import cubelift

        cubelift.convert_window = getattr(cubelift.convert_window, "real", cubelift.convert_window)

    cluster_client.run(install)
    try:
        with pytest.raises(cubelift.error, match="worker disk on fire"):
            write_zarr(capture["raw"], str(capture["folder"] / "scene.zarr"), chunk_lines=3)
    finally:
        cluster_client.run(uninstall)
