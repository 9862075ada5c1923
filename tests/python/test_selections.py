"""Bands, wavelengths, lines, samples and pixels of a capture, read alone: each selection equals
the slice of a whole load bit for bit, in every mode and layout, and reads only its part."""
import subprocess
import sys

import numpy as np
import pytest

import cubelift
import cubelift_tools
from cubelift_tools.envi import SelectionError, write_header

WIDTH, LINES, BANDS = 9, 12, 7
WAVELENGTHS = [400.0, 450.0, 500.0, 550.0, 600.0, 650.0, 700.0]
AXES = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}  # (band, line, sample) -> stored


def same_bits(a, b):
    a, b = np.asarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype == np.float32 and a.shape == b.shape and a.tobytes() == b.tobytes()


def write_scene(tmp_path, interleave, code):
    """A capture of the given layout with wavelengths and headerless uint16 references."""
    rng = np.random.default_rng(3)
    cube = rng.integers(1, 4000, (BANDS, LINES, WIDTH)).astype(code)
    cube[2, 5, 4] = 0  # infinities and NaNs in the derivative
    cube.transpose(AXES[interleave]).tofile(tmp_path / "scene.raw")
    write_header(tmp_path / "scene.hdr", WIDTH, LINES, BANDS, wavelengths=WAVELENGTHS)
    header = tmp_path / "scene.hdr"
    text = header.read_text().replace("interleave = bil", f"interleave = {interleave}")
    header.write_text(text.replace("data type = 12", f"data type = {dict(u2=12, f4=4, i2=2)[code]}"))
    rng.integers(0, 300, (2, BANDS, WIDTH), dtype=np.uint16).tofile(tmp_path / "dark.raw")
    rng.integers(3000, 4000, (3, BANDS, WIDTH), dtype=np.uint16).tofile(tmp_path / "white.raw")
    return {"header": str(header), "dark": str(tmp_path / "dark.raw"), "white": str(tmp_path / "white.raw")}


@pytest.fixture(params=[("bsq", "u2"), ("bil", "u2"), ("bip", "u2"), ("bsq", "f4"), ("bip", "i2")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def scene(request, tmp_path):
    return write_scene(tmp_path, *request.param)


@pytest.fixture
def bsq_scene(tmp_path):
    return write_scene(tmp_path, "bsq", "u2")


MODES = {
    "raw": {},
    "calibrated": {"calibrated": True},
    "normalised": {"normalize": True},
    "derivative": {"derivative": True},
    "all three": {"calibrated": True, "normalize": True, "derivative": True},
}


def mode_options(scene, calibrated=False, **flags):
    references = {"dark": scene["dark"], "white": scene["white"]} if calibrated else {}
    return {**references, **flags}


SELECTIONS = {
    "band slice": {"bands": slice(2, 5)},
    "bands in any order, repeated, negative": {"bands": [4, 0, 4, -1]},
    "one band": {"bands": [3]},
    "lines with a step": {"lines": slice(1, 11, 3)},
    "samples from 3": {"samples": slice(3, None)},
    "samples backwards with a step": {"samples": slice(None, None, -2)},
    "lines backwards": {"lines": slice(9, 2, -1)},
    "region of some bands": {"bands": [1, 5], "lines": slice(4, 8), "samples": slice(2, 7)},
    "last line, last sample": {"lines": slice(-1, None), "samples": slice(-1, None)},
    "lines and samples as indices": {"lines": [0, 11, 5, 5, 7], "samples": [8, 1, 2, 3, -1]},
    "evenly spaced indices backwards": {"bands": [1], "lines": [9, 6, 3], "samples": [4, 2, 0]},
}


def sliced(whole, bands=None, lines=None, samples=None):
    picked = whole if bands is None else whole[bands if isinstance(bands, slice) else np.asarray(bands)]
    return picked[:, lines or slice(None)][:, :, samples or slice(None)]


@pytest.mark.parametrize("selection", SELECTIONS)
@pytest.mark.parametrize("mode", MODES)
def test_a_selection_is_the_slice_of_the_whole_load(scene, mode, selection):
    options = mode_options(scene, **MODES[mode])
    whole = cubelift_tools.load(scene["header"], **options)
    part = cubelift_tools.load(scene["header"], **SELECTIONS[selection], **options, workers=2)
    assert part.flags.c_contiguous and same_bits(part, sliced(whole, **SELECTIONS[selection]))


@pytest.mark.parametrize("derivative, wavelengths, expected", [
    (False, [560, 380, 720], [3, 0, 6]),
    (True, [560, 380, 670], [3, 0, 5]),  # the ratios' bands end at 650 nm
])
def test_wavelengths_take_the_nearest_band(scene, derivative, wavelengths, expected):
    whole = cubelift_tools.load(scene["header"], derivative=derivative)
    part = cubelift_tools.load(scene["header"], wavelengths=wavelengths, derivative=derivative)
    assert same_bits(part, whole[expected])


def with_fwhm(scene, fwhm):
    if fwhm is not None:
        with open(scene["header"], "a") as header:
            header.write("fwhm = {" + ", ".join(map(str, fwhm)) + "}\n")
    return scene["header"]


@pytest.mark.parametrize("fwhm, options, expected", [
    (None, {"wavelengths": [425, 676]}, [0, 6]),  # half the largest gap, 25 nm, from a band
    ([10] * BANDS, {"wavelengths": [508, 691]}, [2, 6]),  # the nearest band's width
    ([10] * BANDS, {"wavelengths": [5000], "wavelength_tolerance": 4300}, [6]),
])
def test_wavelengths_within_the_tolerance_take_their_band(bsq_scene, fwhm, options, expected):
    header = with_fwhm(bsq_scene, fwhm)
    whole = cubelift_tools.load(header)
    assert same_bits(cubelift_tools.load(header, **options), whole[expected])
    spectra = cubelift_tools.read_pixels(header, [(1, 2), (4, 0)], **options)
    assert same_bits(spectra, whole[expected][:, [1, 4], [2, 0]].T)


@pytest.mark.parametrize("fwhm, options, message", [
    (None, {"wavelengths": [500, 5000, 100]},
     "wavelength 5000 nm lies 4300 nm from the nearest band of {} (band 6, 700 nm), beyond the "
     "tolerance of 25 nm: choose a wavelength the capture covers, or allow it with wavelength_tolerance "
     "(--wavelength-tolerance)"),
    (None, {"wavelengths": [100]}, "wavelength 100 nm lies 300 nm from the nearest band of {} (band 0, "
     "400 nm), beyond the tolerance of 25 nm"),
    ([10] * BANDS, {"wavelengths": [520]}, "wavelength 520 nm lies 20 nm from the nearest band of {} "
     "(band 2, 500 nm), beyond the tolerance of 10 nm"),
    (None, {"wavelengths": [5000], "wavelength_tolerance": 100}, "(band 6, 700 nm), beyond the tolerance "
     "of 100 nm"),
])
def test_a_wavelength_far_from_every_band_is_refused(bsq_scene, no_read, fwhm, options, message):
    header = with_fwhm(bsq_scene, fwhm)
    for call in (lambda: cubelift_tools.load(header, **options),
                 lambda: cubelift_tools.read_pixels(header, [(0, 0)], **options)):
        with pytest.raises(SelectionError) as caught:
            call()
        assert message.format(header) in str(caught.value) and "\n" not in str(caught.value)


def test_extrema_found_once_can_be_given_again(scene, monkeypatch):
    options = mode_options(scene, calibrated=True, normalize=True)
    whole = cubelift_tools.load(scene["header"], **options)
    extrema = cubelift_tools.capture_extrema(scene["header"], dark=scene["dark"], white=scene["white"])

    def no_scan(*args, **kwargs):
        raise AssertionError("the extrema were given")

    monkeypatch.setattr(cubelift, "capture_extrema", no_scan)
    part = cubelift_tools.load(scene["header"], bands=[2], lines=slice(3, 5), extrema=extrema, **options)
    assert same_bits(part, whole[[2], 3:5])


@pytest.mark.parametrize("mode", MODES)
def test_pixels_are_the_spectra_of_the_whole_load(scene, mode):
    options = mode_options(scene, **MODES[mode])
    whole = cubelift_tools.load(scene["header"], **options)
    lines, samples = [0, 11, 5, 5, -1], [8, 0, 4, 4, 3]
    points = np.column_stack([lines, samples])
    spectra = cubelift_tools.read_pixels(scene["header"], points, **options)
    assert same_bits(spectra, whole[:, lines, samples].T)
    some = cubelift_tools.read_pixels(scene["header"], points, bands=[1, 0], **options)
    assert same_bits(some, whole[[1, 0]][:, lines, samples].T)


@pytest.fixture
def no_read(monkeypatch):
    """Fails any conversion: the errors below come before anything is read."""
    def refuse(*args, **kwargs):
        raise AssertionError("read before the selection was checked")

    for name in ("convert_window", "read_pixels", "capture_extrema", "reference_means"):
        monkeypatch.setattr(cubelift, name, refuse, raising=False)


@pytest.mark.parametrize("options, message", [
    ({"bands": [7]}, "band 7 lies outside the cube's 7 bands"),
    ({"bands": [-8]}, "band -8 lies outside the cube's 7 bands"),
    ({"bands": [6], "derivative": True}, "band 6 lies outside the cube's 6 bands"),
    ({"bands": []}, "bands selects no band"),
    ({"bands": [1.5]}, "bands must be whole numbers"),
    ({"bands": slice(3, 3)}, "the slice of bands 3:3 selects none of the cube's 7 bands"),
    ({"lines": slice(0, 5, 0)}, "the slice of lines has a step of 0"),
    ({"lines": slice(20, None)}, "the slice of lines 20: selects none of the cube's 12 lines"),
    ({"samples": slice(5, 2)}, "the slice of samples 5:2 selects none of the cube's 9 samples"),
    ({"samples": 3}, "samples must be a slice or a sequence of indices, got 3"),
    ({"lines": [0, 12]}, "line 12 lies outside the cube's 12 lines"),
    ({"samples": []}, "samples selects no sample"),
    ({"bands": [1], "wavelengths": [500]}, "give bands or wavelengths, not both"),
    ({"wavelengths": []}, "wavelengths selects no band"),
])
def test_a_selection_that_does_not_fit_is_refused_before_reading(bsq_scene, no_read, options, message):
    with pytest.raises(ValueError) as caught:
        cubelift_tools.load(bsq_scene["header"], normalize=True, **mode_options(bsq_scene, calibrated=True),
                            **options)
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_wavelengths_need_a_wavelength_list(bsq_scene, no_read):
    header = bsq_scene["header"]
    with open(header) as file:
        text = file.read()
    with open(header, "w") as file:
        file.write(text[:text.index("wavelength units")])
    with pytest.raises(ValueError, match="lists no wavelengths in nanometres: choose bands by number"):
        cubelift_tools.load(header, wavelengths=[500])


@pytest.mark.parametrize("points, message", [
    ([(1, 2, 3)], r"points must be \(line, sample\) pairs, an array of shape \(N, 2\), not one of "
                  r"shape \(1, 3\)"),
    ([(1, 2), (3,)], "not rows of several lengths"),
    ([3, 2], r"not one of shape \(2,\)"),  # one pixel is [(3, 2)]
    ([(0.5, 1)], "lines must be whole numbers, got 0.5"),
    (np.empty((0, 2), int), "no pixels asked for: points is empty"),
    ([(12, 0)], "line 12 lies outside the cube's 12 lines"),
    ([(0, -10)], "sample -10 lies outside the cube's 9 samples"),
])
def test_pixels_that_do_not_fit_are_refused_before_reading(bsq_scene, no_read, points, message):
    with pytest.raises(ValueError, match=message):
        cubelift_tools.read_pixels(bsq_scene["header"], points)


# ---------------------------------------------------------------- the xarray engine

@pytest.fixture
def reads(monkeypatch):
    """The (lines, bands, samples) each conversion of the engine reads."""
    calls = []
    real = cubelift.convert_window

    def spy(*args, **kwargs):
        lines = range(args[3], args[4], kwargs.get("line_step", 1))
        calls.append((lines, kwargs.get("bands"), kwargs.get("samples")))
        return real(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", spy)
    return calls


def test_engine_selections_read_only_what_they_select(bsq_scene, reads):
    xr = pytest.importorskip("xarray")
    ds = xr.open_dataset(bsq_scene["header"], engine="cubelift", derivative=True)
    whole = cubelift_tools.load(bsq_scene["header"], derivative=True)
    reads.clear()
    part = ds["cube"].isel(band=[5, 1], y=slice(2, 9, 3), x=slice(1, 4)).values
    assert same_bits(part, whole[[5, 1]][:, 2:9:3, 1:4])
    assert reads == [(range(2, 9, 3), [1, 5], (1, 4, 1))]  # xarray asks in ascending order
    reads.clear()
    band = ds["cube"].sel(wavelength=548, method="nearest").values
    assert same_bits(band, whole[3])
    assert [(lines, bands) for lines, bands, _ in reads] == [(range(0, LINES), [3])]
    assert isinstance(ds.indexes["wavelength"].to_numpy(), np.ndarray)


def test_dask_chunks_along_every_dimension_read_only_their_part(bsq_scene, reads):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    options = mode_options(bsq_scene, calibrated=True, normalize=True)
    ds = xr.open_dataset(bsq_scene["header"], engine="cubelift", chunks={"band": 3, "y": 5, "x": 4},
                         **options)
    whole = cubelift_tools.load(bsq_scene["header"], **options)
    reads.clear()
    assert same_bits(ds["cube"].values, whole)
    chunks = {(lines.start, lines.stop, tuple(bands or range(BANDS)), samples or (0, WIDTH, 1))
              for lines, bands, samples in reads}
    assert chunks == {(line, min(line + 5, LINES), tuple(range(band, min(band + 3, BANDS))),
                       (sample, min(sample + 4, WIDTH), 1))
                      for line in (0, 5, 10) for band in (0, 3, 6) for sample in (0, 4, 8)}


# Index arrays of the engine: windows of runs of lines, or pixel by pixel for uneven samples.
INDEX_ARRAYS = {
    "two far lines": {"y": [0, LINES - 1]},
    "lines out of order, twice": {"y": [9, 2, 9, 3, 4, 5, 11]},
    "uneven samples of some lines": {"y": [1, 2, 7], "x": [0, 4, 5, 8]},
    "bands and samples": {"band": [6, 0], "x": [7, 1, 2]},
}


@pytest.mark.parametrize("indexers", INDEX_ARRAYS)
@pytest.mark.parametrize("interleave", ["bsq", "bil"])
def test_engine_index_arrays_read_only_their_bands_lines_and_samples(tmp_path, interleave, indexers):
    xr = pytest.importorskip("xarray")
    scene = write_scene(tmp_path, interleave, "u2")
    whole = cubelift_tools.load(scene["header"])
    cube = xr.open_dataset(scene["header"], engine="cubelift").cube
    before = cubelift._bytes_read()
    part = cube.isel(INDEX_ARRAYS[indexers]).values
    read = cubelift._bytes_read() - before
    bands, lines, samples = (np.unique(INDEX_ARRAYS[indexers].get(dim, range(size))).size
                             for dim, size in (("band", BANDS), ("y", LINES), ("x", WIDTH)))
    assert read == bands * lines * samples * 2
    axes = {"band": "bands", "y": "lines", "x": "samples"}
    assert same_bits(part, sliced(whole, **{axes[dim]: value for dim, value in INDEX_ARRAYS[indexers].items()}))


def test_engine_nearest_wavelength_on_bands_out_of_order(bsq_scene):
    xr = pytest.importorskip("xarray")
    header = bsq_scene["header"]
    with open(header) as file:
        text = file.read()
    with open(header, "w") as file:  # two spectrometers that overlap
        file.write(text.replace("550.00, 600.00", "675.6, 664.1"))
    ds = xr.open_dataset(header, engine="cubelift")
    whole = cubelift_tools.load(header)
    assert same_bits(ds.cube.sel(wavelength=670, method="nearest").values, whole[3])
    assert same_bits(ds.cube.sel(wavelength=[660, 401, 690], method="nearest").values, whole[[4, 0, 6]])
    assert same_bits(cubelift_tools.load(header, wavelengths=[660, 670]), whole[[4, 3]])
    assert same_bits(ds.cube.sel(wavelength=450).values, whole[1])
    with pytest.raises(KeyError, match="no band's wavelength lies within 1 of 530"):
        ds.cube.sel(wavelength=530, method="nearest", tolerance=1)


# ---------------------------------------------------------------- the command line

def cli(*arguments):
    return subprocess.run([sys.executable, "-m", "cubelift_tools.cli", *map(str, arguments)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("flags, selection", [
    (["--bands", "1:4", "--lines", "2:10:2", "--samples", "3:"],
     {"bands": slice(1, 4), "lines": slice(2, 10, 2), "samples": slice(3, None)}),
    (["--bands", "6,0,2"], {"bands": [6, 0, 2]}),
    (["--wavelengths", "480:610"], {"bands": [2, 3, 4]}),
    (["--lines", "9,2,2,3", "--samples", "8,0,4", "--bands", "5"], {"bands": [5], "lines": [9, 2, 2, 3],
                                                                     "samples": [8, 0, 4]}),
])
def test_convert_writes_the_selection(bsq_scene, tmp_path, flags, selection):
    run = cli("convert", bsq_scene["header"], "-o", tmp_path / "part.npy", *flags)
    assert run.returncode == 0, run.stderr
    whole = cubelift_tools.load(bsq_scene["header"])
    assert same_bits(np.load(tmp_path / "part.npy"), sliced(whole, **selection))


def test_preview_reads_only_its_lines_and_three_bands(bsq_scene, tmp_path):
    run = cli("preview", bsq_scene["header"], "-o", tmp_path / "part.png", "--lines", "2:8", "--samples", "1:5",
              "--bands", "4,2,0")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"{tmp_path / 'part.png'}: 4 x 6 pixels")


@pytest.mark.parametrize("flags, message", [
    (["--bands", "0:9:0"], "the slice of bands has a step of 0"),
    (["--wavelengths", "1000:2000"], "no band of"),
    (["--lines", "40:50"], "selects none of the cube's 12 lines"),
    (["--samples", "1,9"], "sample 9 lies outside the cube's 9 samples"),
])
def test_convert_refuses_a_selection_that_does_not_fit(bsq_scene, tmp_path, flags, message):
    run = cli("convert", bsq_scene["header"], "-o", tmp_path / "part.npy", *flags)
    assert run.returncode == 1 and message in run.stderr and len(run.stderr.splitlines()) == 1
    assert not (tmp_path / "part.npy").exists()
