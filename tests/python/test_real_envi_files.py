"""ENVI files as real writers make them: every layout and data type, the header styles seen in
the wild, references with layouts of their own, capture folders of push-broom cameras, and what
is refused. Values are checked against NumPy reading the same bytes and, where they read the
file, against Spectral Python and GDAL (through rasterio)."""
import os
import re
import subprocess
import sys
import tracemalloc
import warnings
from pathlib import Path

import numpy as np
import pytest

import cubelift
import cubelift_tools
from cubelift_tools import envi, loader, preview

# (band, line, sample) -> the order the raw file stores the axes in
AXES = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}
# ENVI data type -> NumPy's code for its samples
NUMPY_CODES = {1: "u1", 2: "i2", 3: "i4", 4: "f4", 5: "f8", 12: "u2", 13: "u4", 14: "i8", 15: "u8"}
SAMPLES, LINES, BANDS = 3, 4, 2


def header_text(samples, lines, bands, *, data_type=12, interleave="bil", byte_order=0, offset=0,
                extra=""):
    return (f"ENVI\nsamples = {samples}\nlines = {lines}\nbands = {bands}\nheader offset = {offset}\n"
            f"file type = ENVI Standard\ndata type = {data_type}\ninterleave = {interleave}\n"
            f"byte order = {byte_order}\n{extra}")


def write_capture(folder, name, cube, *, interleave="bil", byte_order=0, offset=0, raw=".raw",
                  extra=""):
    """Writes `cube` (band, line, sample) of an ENVI type as NAME<raw> with NAME.hdr; returns
    the header's path."""
    data_type = next(code for code, numpy_code in NUMPY_CODES.items() if np.dtype(numpy_code) == cube.dtype)
    stored = cube.transpose(AXES[interleave.lower()]).astype(cube.dtype.newbyteorder(">" if byte_order else "<"))
    (folder / f"{name}{raw}").write_bytes(b"\xa5" * offset + stored.tobytes())
    header = folder / f"{name}.hdr"
    bands, lines, samples = cube.shape
    header.write_text(header_text(samples, lines, bands, data_type=data_type, interleave=interleave,
                                  byte_order=byte_order, offset=offset, extra=extra))
    return str(header)


def extreme_samples(numpy_code, shape, seed=0):
    """Random samples of a type, with its extremes and, for floats, NaN, infinities, -0 and a
    subnormal number among them."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(numpy_code)
    if dtype.kind == "f":
        values = rng.normal(0.0, 1e4, shape).astype(dtype)
        specials = [np.nan, np.inf, -np.inf, -0.0, np.finfo(dtype).max, np.finfo(dtype).smallest_subnormal]
    else:
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
        specials = [info.min, info.max]
    values.reshape(-1)[:len(specials)] = specials
    return values


def as_float32(values):
    with np.errstate(all="ignore"):  # float64 beyond float32's range becomes infinite, as it should
        return np.asarray(values).astype(np.float32)


def same_bits(result, expected):
    return (result.dtype == np.float32 and result.shape == expected.shape
            and result.tobytes() == np.ascontiguousarray(expected, dtype=np.float32).tobytes())


def spectral_values(header, raw):
    spectral = pytest.importorskip("spectral")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it warns about capitalised keys
        image = spectral.envi.open(header, raw)
        return np.asarray(image.load()).transpose(2, 0, 1), image.bands.centers


def gdal_values(raw):
    rasterio = pytest.importorskip("rasterio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        with rasterio.open(raw) as dataset:
            return dataset.read()


# ---------------------------------------------------------------- layouts and types

@pytest.mark.parametrize("byte_order", [0, 1])
@pytest.mark.parametrize("data_type", sorted(NUMPY_CODES))
@pytest.mark.parametrize("interleave", sorted(AXES))
def test_every_layout_and_type_loads_as_numpy_reads_it(tmp_path, interleave, data_type, byte_order):
    cube = extreme_samples(NUMPY_CODES[data_type], (BANDS, LINES, SAMPLES), seed=data_type)
    header = write_capture(tmp_path, "x", cube, interleave=interleave.upper(), byte_order=byte_order,
                           offset=7)
    result = cubelift_tools.load(header)
    assert result.flags.c_contiguous and same_bits(result, as_float32(cube))


@pytest.mark.parametrize("interleave, data_type, byte_order, raw", [
    ("bsq", 2, 1, ".bsq"), ("bil", 12, 0, ".bil"), ("bip", 4, 1, ".bip"), ("bip", 5, 0, ".bin"),
    ("bsq", 13, 0, ".img"), ("bil", 1, 1, ".dat"), ("bip", 14, 1, ".raw"), ("bsq", 15, 0, ""),
    ("bil", 3, 1, ".bin"),
])
def test_spectral_python_and_gdal_read_the_same_values(tmp_path, interleave, data_type, byte_order, raw):
    dtype = np.dtype(NUMPY_CODES[data_type])
    low = -128 if dtype.kind in "if" else 0  # small, so that every reader's float32 is exact
    cube = np.random.default_rng(data_type).integers(low, low + 256, (BANDS, LINES + 3, SAMPLES + 2)).astype(dtype)
    header = write_capture(tmp_path, "x", cube, interleave=interleave, byte_order=byte_order,
                           offset=16, raw=raw)
    result = cubelift_tools.load(str(tmp_path / f"x{raw}"))
    from_spectral, _ = spectral_values(header, str(tmp_path / f"x{raw}"))
    from_gdal = gdal_values(str(tmp_path / f"x{raw}"))
    assert same_bits(result, as_float32(from_spectral))
    assert same_bits(result, as_float32(from_gdal))


MODES = [pytest.param(references, normalize, derivative,
                      id=f"references={references}-normalize={normalize}-derivative={derivative}")
         for references in (False, True) for normalize in (False, True) for derivative in (False, True)]


@pytest.fixture
def uint16_bil(tmp_path):
    """A uint16 bil capture with headerless references, as cubelift.convert reads them."""
    rng = np.random.default_rng(11)
    cube = rng.integers(0, 4000, (6, 9, 5), dtype=np.uint16)  # band, line, sample
    cube[2, 3, 1] = 0  # infinities and NaNs in the derivative
    header = write_capture(tmp_path, "scene", cube)
    for name, low, high in (("dark", 0, 300), ("white", 3000, 4000)):
        rng.integers(low, high, (3, 6, 5), dtype=np.uint16).tofile(tmp_path / f"{name}.raw")
    return {"header": header, "raw": str(tmp_path / "scene.raw"), "dark": str(tmp_path / "dark.raw"),
            "white": str(tmp_path / "white.raw"), "cube": cube}


@pytest.mark.parametrize("references, normalize, derivative", MODES)
def test_a_uint16_bil_capture_loads_as_convert_converts_it(uint16_bil, references, normalize, derivative):
    pair = (uint16_bil["dark"], uint16_bil["white"]) if references else (None, None)
    result = cubelift_tools.load(uint16_bil["header"], dark=pair[0], white=pair[1], normalize=normalize,
                                 derivative=derivative)
    expected = cubelift.convert(uint16_bil["raw"], 5, 6, *pair, normalize, log_derive=derivative)
    assert result.flags.c_contiguous and same_bits(result, expected)


def test_load_fills_one_result_in_place_window_by_window(tmp_path, monkeypatch):
    cube = np.random.default_rng(2).integers(0, 4000, (32, 512, 64), dtype=np.uint16)
    header = write_capture(tmp_path, "tall", cube, interleave="bip")
    window = 64 * 32 * 4 * 16  # 16 lines of the result
    monkeypatch.setattr(loader, "WINDOW_BYTES", window)
    calls = []
    real = cubelift.convert_window

    def spy(*args, **kwargs):
        calls.append(args[3:5])
        return real(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", spy)
    tracemalloc.start()
    try:
        result = cubelift_tools.load(header, workers=1)  # one thread: windows in order
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert calls == [(start, start + 16) for start in range(0, 512, 16)]
    assert result.nbytes <= peak < result.nbytes + window // 4  # filled in place: no window beside it
    assert same_bits(result, as_float32(cube))


# ---------------------------------------------------------------- header styles

WAVELENGTHS = [400.5, 500.25, 600.0]
STYLES = {
    "one value per line": ("wavelength = {\n400.5,\n500.25,\n600}\n", True),
    "leading commas": ("wavelength = {400.5\n,500.25\n,600}\n", True),
    "trailing comma": ("wavelength = {400.5, 500.25, 600,}\n", False),  # Spectral Python gives up
    "indented blocks": ("wavelength = {\n  400.500000,  500.250000,\n  600.000000}\n", True),
    "capitalised keys": ("Wavelength Units = Nanometers\nWavelength = {400.5, 500.25, 600}\n", True),
}


@pytest.mark.parametrize("style", STYLES)
def test_wavelengths_are_read_in_every_style(tmp_path, style):
    text, peer_reads_it = STYLES[style]
    cube = np.arange(3 * 2 * 5, dtype=np.uint16).reshape(3, 2, 5)
    header = write_capture(tmp_path, "x", cube, extra=text)
    assert envi.open_capture(header).wavelengths == tuple(WAVELENGTHS)
    if peer_reads_it:
        assert spectral_values(header, str(tmp_path / "x.raw"))[1] == WAVELENGTHS


def test_a_3_kb_one_line_list_with_crlf_line_ends(tmp_path):
    bands = 300
    wavelengths = np.round(np.linspace(400.0, 1000.0, bands), 6)
    cube = np.arange(bands * 2, dtype=np.uint16).reshape(bands, 1, 2)
    listed = "wavelength = {" + ", ".join(f"{w:.6f}" for w in wavelengths) + "}\n"
    assert len(listed) > 3000
    header = Path(write_capture(tmp_path, "x", cube, extra=listed))
    header.write_bytes(header.read_bytes().replace(b"\n", b"\r\n"))
    capture = envi.open_capture(header)
    assert capture.wavelengths == tuple(wavelengths) and (capture.width, capture.bands) == (2, bands)
    assert spectral_values(str(header), str(tmp_path / "x.raw"))[1] == list(wavelengths)
    assert same_bits(cubelift_tools.load(header), cube.astype(np.float32))


def test_a_megabyte_list_on_one_line_is_read(tmp_path):
    names = [f"spectrum {i}" for i in range(100_000)]
    header = write_capture(tmp_path, "x", np.ones((2, 2, 2), dtype=np.uint16),
                           extra="spectra names = {" + ", ".join(names) + "}\n")
    assert Path(header).stat().st_size > 2**20
    assert cubelift.read_header(header)["spectra names"] == names
    assert same_bits(cubelift_tools.load(header), np.ones((2, 2, 2), dtype=np.float32))


def test_read_header_gives_lists_and_text(tmp_path):
    path = tmp_path / "x.hdr"
    path.write_bytes(b"ENVI\n; a comment\nDescription = {a scene, = with\n  two lines}\n"
                     b"Wavelength   Units=Micrometers\nband names = { red ,, green , }\nnot a field\n"
                     b"sensor type = caf\xe9\n")
    with pytest.warns(UserWarning, match="'not a field' is not 'key = value'"):
        values = cubelift.read_header(str(path))
    assert values == {"description": "a scene, = with\n  two lines", "wavelength units": "Micrometers",
                      "band names": ["red", "green"], "sensor type": "caf\xe9"}


# ---------------------------------------------------------------- wavelength units

@pytest.mark.parametrize("units, listed, expected, attribute, warning", [
    (None, b"{400, 500}", [400.0, 500.0], "nm", None),
    (b"Nanometers", b"{400, 500}", [400.0, 500.0], "nm", None),
    (b"nm", b"{400, 500}", [400.0, 500.0], "nm", None),
    (b"Micrometers", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),
    (b"micrometres", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),
    (b"um", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),
    (b"\xc2\xb5m", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),  # micro sign, UTF-8
    (b"\xce\xbcm", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),  # Greek mu, UTF-8
    (b"\xb5m", b"{0.5, 0.625}", [500.0, 625.0], "nm", None),  # micro sign, latin-1
    (b"Unknown", b"{1, 2}", [1.0, 2.0], "Unknown", "'wavelength units = Unknown' is not a unit of length"),
    (b"Wavenumber", b"{25000, 20000}", [25000.0, 20000.0], "Wavenumber", "not a unit of length"),
    (b"SPX7", b"{1, 2}", [1.0, 2.0], "SPX7", "not a unit of length"),
    (b"nm", b"{400, 500, 600}", None, None, "lists 3 wavelengths for 2 bands"),
])
def test_wavelengths_become_a_coordinate_in_nanometres_or_in_their_own_units(
        tmp_path, units, listed, expected, attribute, warning):
    xr = pytest.importorskip("xarray")
    header = Path(write_capture(tmp_path, "x", np.ones((2, 3, 4), dtype=np.uint16)))
    lines = b"wavelength = " + listed + b"\n" + (b"" if units is None else b"wavelength units = " + units + b"\n")
    header.write_bytes(header.read_bytes() + lines)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = xr.open_dataset(header, engine="cubelift")
    warned = [(w.category, warning in str(w.message)) for w in caught]
    assert warned == ([(envi.CaptureWarning, True)] if warning else [])
    if expected is None:
        assert "wavelength" not in dataset.coords
    else:
        assert dataset["wavelength"].values.tolist() == expected
        assert dataset["wavelength"].attrs["units"] == attribute


@pytest.mark.parametrize("listed, note", [
    ("wavelength units = Unknown\nwavelength = {1, 2, 3, 4, 5, 6}\n",
     "lists no wavelengths in nanometres (its units: Unknown)"),
    ("wavelength = {640, 550, nan, 460, 500, 600}\n", "lists no wavelengths"),  # NaN would take every channel
])
def test_without_nanometres_previews_show_evenly_spaced_bands(tmp_path, listed, note):
    header = write_capture(tmp_path, "x", np.ones((6, 2, 2), dtype=np.uint16), extra=listed)
    with pytest.warns(envi.CaptureWarning):
        capture = envi.open_capture(header)
    choice = preview.choose_bands(capture)
    assert choice.bands == preview.evenly_spaced_bands(6) and choice.wavelengths is None
    assert choice.note == f"{header} {note}: showing evenly spaced bands 5, 3 and 1 as red, green and blue"
    with pytest.raises(preview.PreviewError, match=re.escape(f"{note}; choose bands by number")):
        preview.choose_bands(capture, wavelengths=(640.0, 550.0, 460.0))


# ---------------------------------------------------------------- references

def equivalent_headerless(path, cube):
    """`cube` (band, line, sample) as a headerless reference: uint16, bil, this machine's order."""
    cube.astype(np.uint16).transpose(1, 0, 2).tofile(path)
    return str(path)


@pytest.mark.parametrize("normalize, derivative", [(False, False), (True, True)])
def test_references_are_read_by_their_own_headers(uint16_bil, tmp_path, normalize, derivative):
    rng = np.random.default_rng(4)
    dark = rng.integers(0, 300, (6, 3, 5), dtype=np.uint16)
    write_capture(tmp_path, "dark_bsq", dark, interleave="bsq", byte_order=1, offset=128, raw=".bin")
    # An averaged white reference: one line of float32, band-interleaved-by-pixel. Read as two
    # equal lines of uint16, it has the same mean.
    white = rng.integers(3000, 4000, (6, 1, 5)).astype(np.float32)
    write_capture(tmp_path, "white_line", white, interleave="bip")
    result = cubelift_tools.load(uint16_bil["raw"], dark=str(tmp_path / "dark_bsq.bin"),
                                 white=str(tmp_path / "white_line.hdr"), normalize=normalize,
                                 derivative=derivative)
    expected = cubelift.convert(uint16_bil["raw"], 5, 6, equivalent_headerless(tmp_path / "d.raw", dark),
                                equivalent_headerless(tmp_path / "w.raw", np.repeat(white, 2, axis=1)),
                                normalize, derivative)
    assert same_bits(result, expected)


def specim_folder(folder):
    """NAME.raw with DARKREF_NAME.raw and WHITEREF_NAME.raw, full uint16 captures."""
    rng = np.random.default_rng(8)
    scene = write_capture(folder, "scene", rng.integers(0, 4000, (6, 7, 5), dtype=np.uint16))
    dark = write_capture(folder, "DARKREF_scene", rng.integers(0, 300, (6, 4, 5), dtype=np.uint16))
    white = write_capture(folder, "WHITEREF_scene", rng.integers(3000, 4000, (6, 2, 5), dtype=np.uint16))
    return scene, dark, white


def averaged_folder(folder):
    """capture.bin with darkReference and whiteReference: one averaged float32 bip line each."""
    rng = np.random.default_rng(9)
    scene = write_capture(folder, "capture", rng.integers(0, 4000, (6, 7, 5), dtype=np.uint16), raw=".bin")
    dark = write_capture(folder, "darkReference", rng.normal(200, 20, (6, 1, 5)).astype(np.float32),
                         interleave="bip", raw="")
    white = write_capture(folder, "whiteReference", rng.normal(3500, 20, (6, 1, 5)).astype(np.float32),
                          interleave="bip", raw="")
    return scene, dark, white


FOLDERS = {"DARKREF_ and WHITEREF_": specim_folder, "darkReference and whiteReference": averaged_folder}


@pytest.fixture(params=FOLDERS)
def camera_folder(request, tmp_path):
    return FOLDERS[request.param](tmp_path)


def test_references_auto_finds_them_beside_the_capture(camera_folder):
    scene, dark, white = camera_folder
    found = cubelift_tools.load(scene, references="auto", derivative=True)
    assert same_bits(found, cubelift_tools.load(scene, dark=dark, white=white, derivative=True))
    assert not same_bits(found, cubelift_tools.load(scene, derivative=True))
    found = envi.find_references(envi.open_capture(scene))
    assert tuple(reference.shown_path for reference in found) == (dark, white)


def test_references_auto_on_the_engine_and_zarr(camera_folder, tmp_path):
    xr = pytest.importorskip("xarray")
    from cubelift_tools.zarr_export import write_zarr

    scene = camera_folder[0]
    expected = cubelift_tools.load(scene, references="auto", normalize=True)
    dataset = xr.open_dataset(scene, engine="cubelift", references="auto", normalize=True)
    assert same_bits(dataset["cube"].values, expected)
    write_zarr(scene, str(tmp_path / "out.zarr"), references="auto", normalize=True, chunk_lines=3)
    assert same_bits(xr.open_zarr(str(tmp_path / "out.zarr"))["cube"].values, expected)


def cli(*arguments):
    return subprocess.run([sys.executable, "-m", "cubelift_tools.cli", *map(str, arguments)],
                          capture_output=True, text=True)


def test_the_command_line_describes_and_uses_the_references_beside_a_capture(camera_folder, tmp_path):
    scene, dark, white = camera_folder
    info = cli("info", scene)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    assert lines[lines.index(f"references:    {dark}: fits") + 1] == f"{'':15}{white}: fits"
    out = tmp_path / "out.npy"
    run = cli("convert", scene, "-o", out, "--references", "auto", "--derivative")
    assert run.returncode == 0, run.stderr
    assert same_bits(np.load(out), cubelift_tools.load(scene, references="auto", derivative=True))
    picture = cli("preview", scene, "-o", tmp_path / "quick.png", "--references", "auto")
    assert picture.returncode == 0, picture.stderr
    both = cli("convert", scene, "-o", out, "--references", "auto", "--dark", dark, "--white", white)
    assert both.returncode == 2 and "--references auto replaces --dark and --white" in both.stderr


@pytest.mark.parametrize("data_type, interleave, name", [
    (4, "bip", "32-bit float"), (15, "bsq", "unsigned 64-bit"), (1, "BIL", "unsigned 8-bit"),
])
def test_info_names_the_layout_and_says_when_no_references_are_beside(tmp_path, data_type, interleave, name):
    cube = np.zeros((2, 3, 4), dtype=NUMPY_CODES[data_type])
    header = write_capture(tmp_path, "x", cube, interleave=interleave, byte_order=1)
    run = cli("info", header)
    assert run.returncode == 0, run.stderr
    for line in (f"data type:     {data_type} ({name})", f"interleave:    {interleave}",
                 "byte order:    1 (big-endian)", "references:    none beside the capture"):
        assert line in run.stdout.splitlines()


def test_info_says_why_a_reference_beside_the_capture_does_not_fit(scene):
    break_reference(scene, "DARKREF_scene", samples=2)
    break_reference(scene, "WHITEREF_scene")
    run = cli("info", scene)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    dark, white = scene.with_name("DARKREF_scene.hdr"), scene.with_name("WHITEREF_scene.hdr")
    at = lines.index(f"references:    {dark}: does not fit: reference {dark} has 2 samples and 2 bands, "
                     f"but the capture {scene} has 3 and 2")
    assert lines[at + 1] == f"{'':15}{white}: fits"


def test_info_shows_header_warnings_on_one_line(tmp_path):
    header = write_capture(tmp_path, "x", np.zeros((2, 3, 4), dtype=np.uint16),
                           extra="wavelength = {1, 2, 3}\n")
    run = cli("info", header)
    assert run.returncode == 0
    assert run.stderr == (f"cubelift info: warning: {header} lists 3 wavelengths for 2 bands; "
                          "the bands get no wavelengths\n")


# ---------------------------------------------------------------- refused

@pytest.fixture
def scene(tmp_path):
    """A 3 x 4 x 2 uint16 capture to break, and a good headerless reference."""
    header = write_capture(tmp_path, "scene", np.ones((BANDS, LINES, SAMPLES), dtype=np.uint16))
    np.ones((2, BANDS, SAMPLES), dtype=np.uint16).tofile(tmp_path / "plain.raw")
    return Path(header)


def replace_header(header, **values):
    text = header.read_text()
    for key, value in values.items():
        name = key.replace("_", " ")
        text = "".join(f"{name} = {value}\n" if line.startswith(f"{name} =") else line
                       for line in text.splitlines(keepends=True))
    header.write_text(text)


def truncate(path, size):
    with open(path, "r+b") as raw:
        raw.truncate(size)


def break_reference(scene, name, **values):
    """A reference NAME with a header of the scene's layout, changed by `values`."""
    header = scene.with_name(f"{name}.hdr")
    header.write_text(scene.read_text())
    replace_header(header, **values)
    samples, bands = int(values.get("samples", SAMPLES)), int(values.get("bands", BANDS))
    header.with_suffix(".raw").write_bytes(bytes(2 * samples * bands * LINES))
    return {"dark": str(header), "white": str(scene.with_name("plain.raw"))}


def part_line_reference(scene):
    """The headerless reference cut to a line and a half."""
    plain = scene.with_name("plain.raw")
    truncate(plain, 18)
    return {"dark": str(plain), "white": str(plain)}


REFUSED = {
    "complex data type": (lambda s: replace_header(s, data_type=6), {},
                          "'data type = 6' is not supported; cubelift reads data types 1, 2, 3, 4, 5, 12"),
    "unknown data type": (lambda s: replace_header(s, data_type=7), {}, "'data type = 7' is not supported"),
    "unknown interleave": (lambda s: replace_header(s, interleave="bls"), {},
                           "'interleave = bls' is not supported; use bsq, bil or bip"),
    "offset past the end": (lambda s: replace_header(s, header_offset=1000), {},
                            "holds 48 bytes, but its header {h} describes 1048 (1000 + 4 lines of 12 "
                            "bytes): the file is shorter than its header offset of 1000 bytes"),
    "bsq short by a byte": (lambda s: (replace_header(s, interleave="bsq"), truncate(s.with_suffix(".raw"), 47)),
                            {}, "holds 47 bytes, but its header {h} describes 48"),
    "bil short by a line": (lambda s: truncate(s.with_suffix(".raw"), 36), {},
                            "holds 36 bytes, but its header {h} describes 48 (0 + 4 lines of 12 bytes): "
                            "the file holds 3 whole lines and 0 bytes left over"),
    "float64 bip short": (lambda s: replace_header(s, data_type=5, interleave="bip"), {},
                          "holds 48 bytes, but its header {h} describes 192 (0 + 4 lines of 48 bytes)"),
    "unterminated brace": (lambda s: s.write_text(s.read_text() + "wavelength = {400,\n 500\n"), {},
                           "{h}: the value of 'wavelength' opened with '{{' on line 10 is never closed"),
    "not an ENVI header": (lambda s: s.write_text("BYTEORDER I\nLAYOUT BIL\nNROWS 4\nNCOLS 3\nNBANDS 2\n"),
                           {}, "{h} is not an ENVI header"),
    "reference of other samples": (lambda s: break_reference(s, "narrow", samples=2), None,
                                   "has 2 samples and 2 bands, but the capture {h} has 3 and 2"),
    "reference of other bands": (lambda s: break_reference(s, "deep", bands=5), None,
                                 "has 3 samples and 5 bands, but the capture {h} has 3 and 2"),
    "headerless reference of part lines": (part_line_reference, None,
                                           "The dark reference {d}/plain.raw holds 18 bytes, not a "
                                           "whole number of lines"),
    "no references beside": (lambda s: None, {"references": "auto"},
                             "No references found beside {d}/scene.raw: looked in {d} for DARKREF_scene "
                             "and WHITEREF_scene, or darkReference and whiteReference, each with its header"),
    "auto: a reference header without its data": (
        lambda s: (break_reference(s, "DARKREF_scene"), s.with_name("DARKREF_scene.raw").unlink(),
                   break_reference(s, "WHITEREF_scene")), {"references": "auto"},
        "The references beside {d}/scene.raw cannot be used: No raw file found for header "
        "{d}/DARKREF_scene.hdr; looked for {d}/DARKREF_scene.raw"),
    "auto: a reference of other bands": (
        lambda s: (break_reference(s, "darkReference", bands=5), break_reference(s, "whiteReference")),
        {"references": "auto"}, "The references beside {d}/scene.raw cannot be used: reference "
                                "{d}/darkReference.hdr has 3 samples and 5 bands, but the capture {h} has 3 and 2"),
    "auto: a reference without its partner": (
        lambda s: break_reference(s, "WHITEREF_scene"), {"references": "auto"},
        "The references beside {d}/scene.raw cannot be used: DARKREF_scene is not there"),
    "references not auto": (lambda s: None, {"references": "beside"},
                            "references must be 'auto' or None, not 'beside'"),
    "dark without white": (lambda s: None, {"dark": "plain.raw"},
                           "dark and white references calibrate together: the white reference is missing"),
    "auto and a reference": (lambda s: None, {"references": "auto", "dark": "plain.raw", "white": "plain.raw"},
                             "give references='auto' or dark and white references, not both"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_what_cannot_be_loaded_is_refused_on_one_line(scene, case):
    spoil, options, message = REFUSED[case]
    made = spoil(scene)
    options = made if options is None else options
    with pytest.raises(envi.CaptureError) as caught:
        cubelift_tools.load(scene, **options)
    text = str(caught.value)
    assert isinstance(caught.value, ValueError) and "\n" not in text
    assert message.format(h=scene, d=scene.parent).replace("/", os.sep) in text
