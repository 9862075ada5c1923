import os
import struct
import subprocess
import sys
import sysconfig
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import cubelift
from cubelift_tools import storage
from cubelift_tools.envi import CaptureError, open_capture, write_header
from cubelift_tools.synthetic import write_synthetic_capture

CLI = [sys.executable, "-m", "cubelift_tools.cli"]


def cubelift_cli(*arguments, cwd=None):
    return subprocess.run([*CLI, *map(str, arguments)], capture_output=True, text=True, cwd=cwd)


def assert_one_line_error(run, status, *parts):
    assert run.returncode == status, run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in run.stderr, run.stderr
    for part in parts:
        assert part in lines[0]


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory):
    """A small synthetic capture (24 samples, 10 lines, 6 bands) with references and headers."""
    return write_synthetic_capture(tmp_path_factory.mktemp("synthetic"), width=24, lines=10, bands=6)


def expected_cube(capture, calibrated=False, normalize=False, derivative=False):
    references = (capture.dark, capture.white) if calibrated else (None, None)
    return cubelift.convert(capture.cube, capture.width, capture.bands, *references,
                            normalize=normalize, log_derive=derivative)


def flags_of(capture, calibrated=False, normalize=False, derivative=False):
    flags = ["--dark", capture.dark, "--white", capture.white] if calibrated else []
    return flags + ["--normalize"] * normalize + ["--derivative"] * derivative


MODES = [
    {},
    {"calibrated": True},
    {"normalize": True},
    {"derivative": True},
    {"calibrated": True, "normalize": True, "derivative": True},
]


# ---------------------------------------------------------------- info

def test_info_describes_a_capture_that_matches_its_header(synthetic):
    run = cubelift_cli("info", synthetic.header)
    assert run.returncode == 0 and run.stderr == ""
    for line in ["raw file:      " + synthetic.cube, "samples:       24", "lines:         10",
                 "bands:         6", "data type:     12 (unsigned 16-bit)", "interleave:    bil",
                 "byte order:    0 (little-endian)", "header offset: 0 bytes",
                 "wavelengths:   400 to 1000 nm (header: Nanometers)",
                 "size:          2880 bytes, matches the header"]:
        assert line in run.stdout.splitlines()


def test_info_on_a_shorter_raw_file_describes_it_and_fails(tmp_path):
    capture = write_synthetic_capture(tmp_path, width=24, lines=10, bands=6)
    with open(capture.cube, "r+b") as raw:
        raw.truncate(2880 - 7)
    run = cubelift_cli("info", capture.cube)
    assert "size:          2873 bytes, does not match the header" in run.stdout
    assert_one_line_error(run, 1, "cubelift info: error:", "holds 9 whole lines and 281 bytes left over")


@pytest.mark.parametrize("setting, message", [
    ("data type = 6", "'data type = 6' is not supported"),
    ("interleave = tiled", "'interleave = tiled' is not supported"),
])
def test_info_refuses_what_cubelift_cannot_read(tmp_path, setting, message):
    capture = write_synthetic_capture(tmp_path, width=24, lines=10, bands=6)
    header = Path(capture.header)
    name = setting.split(" = ")[0]
    header.write_text("".join(line if not line.startswith(name + " =") else setting + "\n"
                              for line in header.read_text().splitlines(keepends=True)))
    run = cubelift_cli("info", header)
    assert run.stdout == ""
    assert_one_line_error(run, 1, message)


def test_info_on_a_missing_file_fails(tmp_path):
    assert_one_line_error(cubelift_cli("info", tmp_path / "none.raw"), 1, "No such file")


def info_rows(run):
    """The rows `info` printed, by name (rows that continue the one above are left out)."""
    return {line[:15].strip().rstrip(":"): line[15:] for line in run.stdout.splitlines()
            if line[:15].strip()}


def write_small_capture(folder, extra, bands=2):
    """x.raw of zeros (4 samples, 3 lines) with a header that ends in the lines `extra`."""
    np.zeros((3, bands, 4), dtype=np.uint16).tofile(folder / "x.raw")
    write_header(folder / "x.hdr", 4, 3, bands)
    with open(folder / "x.hdr", "a") as header:
        header.write(extra)
    return folder / "x.hdr"


UNKNOWN_UNITS = "'wavelength units = {}' is not a unit of length that cubelift knows"


@pytest.mark.parametrize("listed, shown, warning", [
    ("wavelength units = Nanometers\nwavelength = {500.5, 400}",
     "400 to 500.5 nm (header: Nanometers)", None),
    ("wavelength units = Micrometers\nwavelength = {0.35, 2.5}",
     "0.35 to 2.5 micrometres, 350 to 2500 nm (header: Micrometers)", None),
    # An FTIR header listing wavenumbers without saying so: not taken for nanometres.
    ("wavelength = {4000, 650}",
     "650 to 4000, units not given (no 'wavelength units'; selections by wavelength take them "
     "as nm)", None),
    ("wavelength units = Wavenumber\nwavelength = {4000, 650}",
     "650 to 4000 wavenumbers, cm-1 (header: Wavenumber)", UNKNOWN_UNITS.format("Wavenumber")),
    ("wavelength units = Unknown\nwavelength = {1, 2}", "1 to 2, units unknown (header: Unknown)",
     UNKNOWN_UNITS.format("Unknown")),
    ("", "none listed", None),
], ids=["nanometres", "micrometres", "wavenumbers without units", "wavenumbers", "unknown units",
        "none"])
def test_info_gives_the_wavelength_units_the_header_gives(tmp_path, listed, shown, warning):
    run = cubelift_cli("info", write_small_capture(tmp_path, listed + "\n"))
    assert run.returncode == 0, run.stderr
    assert info_rows(run)["wavelengths"] == shown
    assert (warning in run.stderr) if warning else run.stderr == ""


@pytest.mark.parametrize("scaling, shown", [
    ("data gain values = {0.01, 0.02}\ndata offset values = {5, 5}",
     "value × gain + offset: gain 0.01 to 0.02 by band, offset 5 (data gain and offset values)"),
    ("data gain values = {2, 2}",
     "value × gain + offset: gain 2, offset 0 (not given) (data gain and offset values)"),
    ("data offset values = {-1.5, 0.25}",
     "value × gain + offset: gain 1 (not given), offset -1.5 to 0.25 by band (data gain and "
     "offset values)"),
    ("reflectance scale factor = 10000", "values / 10000 (reflectance scale factor)"),
], ids=["gains and offsets", "gains", "offsets", "factor"])
def test_info_gives_the_scaling_values(tmp_path, scaling, shown):
    run = cubelift_cli("info", write_small_capture(tmp_path, scaling + "\n"))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert info_rows(run)["scaling"] == shown + " (with --scale)"


def write_spectral_library(folder, names):
    """minerals.sli: float32 spectra of 2151 points, 350 to 2500 nm as a field spectrometer
    gives them, listed in micrometres."""
    points = np.arange(350, 2501)
    np.zeros((len(names), points.size), dtype="<f4").tofile(folder / "minerals.sli")
    listed = ", ".join(f"{point / 1000:g}" for point in points)
    (folder / "minerals.hdr").write_text(
        f"ENVI\nsamples = {points.size}\nlines = {len(names)}\nbands = 1\nheader offset = 0\n"
        "file type = ENVI Spectral Library\ndata type = 4\ninterleave = bsq\nbyte order = 0\n"
        f"wavelength units = Micrometers\nwavelength = {{{listed}}}\n"
        f"spectra names = {{{', '.join(names)}}}\n")
    return folder / "minerals.sli"


@pytest.mark.parametrize("names, shown", [
    (["quartz", "olivine; weathered", "kaolinite"], "quartz, olivine; weathered, kaolinite"),
    ([f"sample {number}" for number in range(12)],
     "sample 0, sample 1, sample 2, sample 3, sample 4, ... (12 names)"),
], ids=["3 spectra", "12 spectra"])
def test_info_says_a_spectral_library_is_one(tmp_path, names, shown):
    run = cubelift_cli("info", write_spectral_library(tmp_path, names))
    assert run.returncode == 0 and run.stderr == "", run.stderr
    rows = info_rows(run)
    assert rows["library"] == (f"ENVI Spectral Library of {len(names)} spectra, 2151 points each "
                               "(a spectrum per line)")
    assert rows["spectra"] == shown
    assert rows["wavelengths"] == ("0.35 to 2.5 micrometres, 350 to 2500 nm (header: "
                                   "Micrometers), one per point")


def message_of(read):
    """The message of the warning that `read()` gives, or of the CaptureError it raises."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            read()
        except CaptureError as error:
            return str(error)
    return str(caught[-1].message)


@pytest.mark.parametrize("missing, read, extra", [
    ("pyproj", lambda folder: open_capture(write_small_capture(
        folder, "map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 33, North, WGS-84}\n")
    ).georeference, "geo"),
    ("s3fs", lambda folder: open_capture("s3://bucket/x.hdr", storage_options={"anon": True}),
     "cloud"),
])
def test_a_missing_package_is_named_as_it_installs(tmp_path, monkeypatch, missing, read, extra):
    monkeypatch.setitem(sys.modules, missing, None)  # not installed
    if missing == "s3fs":  # nor known to fsspec or cubelift from an earlier test
        known = pytest.importorskip("fsspec.registry")._registry
        monkeypatch.delitem(known, "s3", raising=False)
        storage._filesystem.cache_clear()
    message = message_of(lambda: read(tmp_path))
    # cubelift is installed from its source folder: 'cubelift[geo]' names nothing installable.
    assert f"python3 -m pip install {missing}, or, in cubelift's source folder, python3 -m pip " \
           f"install '.[{extra}]'" in message and "cubelift[" not in message


# ---------------------------------------------------------------- usage

@pytest.mark.parametrize("arguments, message", [
    ([], "the following arguments are required: COMMAND"),
    (["explode"], "invalid choice: 'explode'"),
    (["convert", "x.raw"], "the following arguments are required: -o/--output"),
    (["convert", "x.raw", "-o", "x.npy", "--dark", "d.raw"], "--dark and --white go together"),
    (["convert", "x.raw", "-o", "x.npy", "--chunk-lines", "0"], "'0' is not a whole number of 1 or more"),
    (["convert", "a.raw", "b.raw", "-o", "x.npy"], "2 captures need a folder for -o, not x.npy"),
    (["convert", "a/x.raw", "b/x.hdr", "-o", "out"],
     f"a/x.raw and b/x.hdr would both be written to {os.path.join('out', 'x.npy')}"),
    (["convert", "x.raw", "-o", "x.npy", "--format", "zarr"], "--format zarr does not agree with -o x.npy"),
    (["preview", "x.raw"], "the following arguments are required: -o/--output"),
    (["preview", "x.raw", "-o", "x.png", "--bands", "1,2,3", "--wavelengths", "6,5,4"],
     "not allowed with argument"),
    (["preview", "x.raw", "-o", "x.png", "--bands", "1,2"], "'1,2' is not three band numbers"),
    (["preview", "x.raw", "-o", "x.png", "--wavelengths", "red,550,460"], "is not three wavelengths"),
    (["preview", "x.raw", "-o", "x.jpg"], "-o x.jpg must name a .png file"),
    (["preview", "x.raw", "-o", "x.png", "--white", "w.raw"], "--dark and --white go together"),
])
def test_usage_errors_are_one_line_with_status_2(tmp_path, arguments, message):
    run = cubelift_cli(*arguments, cwd=tmp_path)
    assert_one_line_error(run, 2, message)
    assert not list(tmp_path.iterdir())  # nothing written


@pytest.mark.parametrize("command, expected", [
    ([], ["info", "convert", "preview"]),
    (["info"], ["usage: cubelift info", "matches"]),
    (["convert"], ["usage: cubelift convert", "--chunk-lines", "--derivative", "cubelift.convert differs",
                   "log_derive is on"]),
    (["preview"], ["usage: cubelift preview", "--wavelengths", "--bands", "98th"]),
])
def test_every_subcommand_has_help(command, expected):
    run = cubelift_cli(*command, "--help")
    assert run.returncode == 0 and run.stderr == ""
    text = " ".join(run.stdout.split())
    for part in expected:
        assert part in text


def test_the_console_script_is_installed():
    script = Path(sysconfig.get_path("scripts")) / "cubelift"
    run = subprocess.run([str(script), "--help"], capture_output=True, text=True)
    assert run.returncode == 0 and run.stdout.startswith("usage: cubelift")


# ---------------------------------------------------------------- convert

@pytest.mark.parametrize("mode", MODES, ids=lambda mode: "+".join(mode) or "plain")
def test_npy_is_bit_identical_to_convert(synthetic, tmp_path, mode):
    out = tmp_path / "cube.npy"
    run = cubelift_cli("convert", synthetic.header, "-o", out, "--chunk-lines", 3,
                       *flags_of(synthetic, **mode))
    assert run.returncode == 0, run.stderr
    expected = expected_cube(synthetic, **mode)
    assert run.stdout == f"{synthetic.header} -> {out} {expected.shape} float32\n"
    assert np.array_equal(np.load(out), expected, equal_nan=True)
    assert [path.name for path in tmp_path.iterdir()] == ["cube.npy"]  # no partial file left


def test_references_may_be_given_by_their_headers(synthetic, tmp_path):
    out = tmp_path / "cube.npy"
    dark, white = (str(Path(path).with_suffix(".hdr")) for path in (synthetic.dark, synthetic.white))
    run = cubelift_cli("convert", synthetic.cube, "-o", out, "--dark", dark, "--white", white)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.load(out), expected_cube(synthetic, calibrated=True), equal_nan=True)


def test_an_offset_big_endian_capture_converts_like_its_native_file(synthetic, tmp_path):
    samples = np.fromfile(synthetic.cube, dtype=np.uint16)
    (tmp_path / "swapped.raw").write_bytes(b"\0" * 96 + samples.astype(">u2").tobytes())
    header = Path(synthetic.header).read_text()
    header = header.replace("header offset = 0", "header offset = 96").replace("byte order = 0", "byte order = 1")
    (tmp_path / "swapped.hdr").write_text(header)
    out = tmp_path / "swapped.npy"
    flags = {"calibrated": True, "normalize": True, "derivative": True}
    run = cubelift_cli("convert", tmp_path / "swapped.raw", "-o", out, *flags_of(synthetic, **flags))
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.load(out), expected_cube(synthetic, **flags), equal_nan=True)


def test_a_batch_writes_one_result_per_capture_and_goes_on_past_a_bad_one(tmp_path):
    captures = {name: write_synthetic_capture(tmp_path / name, width=24, lines=10, bands=6,
                                              seed=seed, name=name)
                for seed, name in enumerate(["first", "second", "third"])}
    with open(captures["second"].cube, "r+b") as raw:
        raw.truncate(2880 - 3)
    paths = [captures["first"].header, captures["second"].cube,
             str(tmp_path / "third" / "third")]  # the name the header and raw file share
    out = tmp_path / "results"
    run = cubelift_cli("convert", *paths, "-o", out, "--derivative")

    assert run.returncode == 1
    errors = run.stderr.splitlines()
    assert len(errors) == 2 and "Traceback" not in run.stderr
    assert errors[0].startswith(f"cubelift convert: error: {paths[1]}: ")
    assert "holds 9 whole lines and 285 bytes left over" in errors[0]
    assert errors[1] == "cubelift convert: 1 of 3 captures failed"
    assert run.stdout.splitlines() == [f"{paths[0]} -> {out / 'first.npy'} (5, 10, 24) float32",
                                       f"{paths[2]} -> {out / 'third.npy'} (5, 10, 24) float32"]
    assert sorted(path.name for path in out.iterdir()) == ["first.npy", "third.npy"]
    for name in ("first", "third"):
        expected = expected_cube(captures[name], derivative=True)
        assert np.array_equal(np.load(out / f"{name}.npy"), expected, equal_nan=True)


LEFT_OUT = "cubelift convert: note: demo/{}REF_synthetic.{} is the {} reference of demo/synthetic.{}, " \
           "not a capture: it is left out"


@pytest.mark.parametrize("names, extension", [
    (["synthetic"], "hdr"),
    (["DARKREF_synthetic", "WHITEREF_synthetic", "synthetic"], "hdr"),  # demo/*.hdr
    (["DARKREF_synthetic", "synthetic", "WHITEREF_synthetic"], "raw"),
], ids=["the capture", "the folder's headers", "the folder's raw files"])
def test_the_demo_converts_with_its_references_found_beside_it(tmp_path, names, extension):
    demo = write_synthetic_capture(tmp_path / "demo", width=24, lines=10, bands=6)
    paths = [f"demo/{name}.{extension}" for name in names]
    run = cubelift_cli("convert", *paths, "-o", "demo/results", "--references", "auto",
                       cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    left_out = [LEFT_OUT.format(role.upper(), extension, role, extension)
                for role in ("dark", "white") if f"{role.upper()}REF_synthetic" in names]
    assert run.stderr.splitlines() == left_out
    results = tmp_path / "demo" / "results"
    assert [path.name for path in results.iterdir()] == ["synthetic.npy"]
    assert np.array_equal(np.load(results / "synthetic.npy"), expected_cube(demo, calibrated=True),
                          equal_nan=True)


def test_a_reference_given_without_its_capture_converts_as_one(synthetic, tmp_path):
    run = cubelift_cli("convert", Path(synthetic.dark).with_suffix(".hdr"), synthetic.white,
                       "-o", tmp_path)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["DARKREF_synthetic.npy",
                                                                "WHITEREF_synthetic.npy"]


def test_a_failed_capture_leaves_no_file(synthetic, tmp_path):
    out = tmp_path / "cube.npy"
    run = cubelift_cli("convert", synthetic.header, "-o", out, "--dark", tmp_path / "none.raw",
                       "--white", synthetic.white)
    assert_one_line_error(run, 1, "No such file")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("mode", [{}, {"calibrated": True, "normalize": True, "derivative": True}],
                         ids=["plain", "calibrated+normalize+derivative"])
def test_zarr_is_bit_identical_to_convert(synthetic, tmp_path, mode):
    zarr = pytest.importorskip("zarr", reason="Zarr output needs the xarray extra")
    pytest.importorskip("cubelift_tools.zarr_export", reason="Zarr output needs the xarray extra")
    out = tmp_path / "cube.zarr"
    run = cubelift_cli("convert", synthetic.header, "-o", out, "--chunk-lines", 4,
                       *flags_of(synthetic, **mode))
    assert run.returncode == 0, run.stderr
    cube = zarr.open_group(str(out), mode="r")["cube"]
    assert cube.chunks == (synthetic.bands - ("derivative" in mode), 4, synthetic.width)
    assert np.array_equal(cube[...], expected_cube(synthetic, **mode), equal_nan=True)


@pytest.mark.parametrize("output", ["cube.npy", "cube.zarr"])
def test_a_capture_is_opened_once_so_each_header_warning_shows_once(tmp_path, output):
    if output.endswith(".zarr"):
        pytest.importorskip("cubelift_tools.zarr_export", reason="Zarr output needs the xarray extra")
    np.zeros((3, 2, 4), dtype=np.uint16).tofile(tmp_path / "x.raw")
    write_header(tmp_path / "x.hdr", 4, 3, 2)
    with open(tmp_path / "x.hdr", "a") as header:
        header.write("wavelength = {400, 500, 600}\n")
    run = cubelift_cli("convert", tmp_path / "x.hdr", "-o", tmp_path / output)
    assert run.returncode == 0, run.stderr
    assert run.stderr.count("lists 3 wavelengths for 2 bands") == 1, run.stderr


def test_progress_is_shown_on_standard_error_only_when_it_is_a_terminal(tmp_path):
    pytest.importorskip("tqdm")
    # POSIX's modules, imported here so that the other tests run on Windows.
    import fcntl
    import pty
    import termios

    paths = [write_synthetic_capture(tmp_path, width=24, lines=10, bands=6, name=name).header
             for name in ("a", "b")]
    arguments = ["convert", *paths, "-o", tmp_path / "out", "--chunk-lines", 2]
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    shown = []
    reader = threading.Thread(target=read_terminal, args=(leader, shown))
    reader.start()
    try:
        on_terminal = subprocess.run([*CLI, *map(str, arguments)], stdout=subprocess.PIPE,
                                     stderr=follower, text=True)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    terminal = b"".join(shown).decode()
    assert on_terminal.returncode == 0
    assert "2/2" in terminal and "capture/s" in terminal and "line/s" in terminal  # both bars
    assert len(on_terminal.stdout.splitlines()) == 2

    piped = cubelift_cli(*arguments, "--overwrite")  # the same results again
    assert piped.returncode == 0 and piped.stderr == ""
    assert piped.stdout == on_terminal.stdout


def read_terminal(leader, shown):
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # EIO: the other end is closed and everything was read
            return
        if not chunk:
            return
        shown.append(chunk)


def files_under(folder):
    """Every file under `folder` with its bytes."""
    return {path.relative_to(folder): path.read_bytes() for path in sorted(folder.rglob("*"))
            if path.is_file()}


def read_result(path):
    if path.suffix == ".zarr":
        zarr = pytest.importorskip("zarr")
        return zarr.open_group(str(path), mode="r")["cube"][...]
    if path.suffix == ".hdr":
        from cubelift_tools import load
        return load(path)
    return np.load(path)


@pytest.mark.parametrize("output, result", [
    ("cube.npy", "cube.npy"), ("cube.zarr", "cube.zarr"), ("cube.hdr", "cube.hdr"),
    ("results", os.path.join("results", "synthetic.npy")),
])
def test_convert_refuses_an_existing_result_unless_overwrite(synthetic, tmp_path, output, result):
    if output.endswith(".zarr"):
        pytest.importorskip("cubelift_tools.zarr_export", reason="Zarr output needs the xarray extra")
    out = tmp_path / output
    assert cubelift_cli("convert", synthetic.header, "-o", out, "--bands", "0:2").returncode == 0
    before = files_under(tmp_path)
    refused = cubelift_cli("convert", synthetic.header, "-o", out)
    assert_one_line_error(refused, 1, f"{tmp_path / result} exists; pass --overwrite to replace it")
    assert refused.stdout == "" and files_under(tmp_path) == before
    replaced = cubelift_cli("convert", synthetic.header, "-o", out, "--overwrite")
    assert replaced.returncode == 0, replaced.stderr
    written = out if output != "results" else tmp_path / result
    assert np.array_equal(read_result(written), expected_cube(synthetic), equal_nan=True)


@pytest.mark.parametrize("beyond, status, kind", [
    (1, 0, "warning"),  # 1 of 1440 values: within the 0.1% allowed
    (2, 1, "error"),  # 2 of 1440: more
    (1440, 1, "error"),  # every value, as when stored values are scaled again
])
def test_values_clipped_to_int16_are_counted_and_too_many_fail(tmp_path, beyond, status, kind):
    values = np.full((10, 6, 24), 0.1234, dtype=np.float32)  # lines, bands, samples (bil)
    values.reshape(-1)[:beyond] = 4  # 4 × 10000 is beyond int16's range
    values.tofile(tmp_path / "x.raw")
    write_header(tmp_path / "x.hdr", 24, 10, 6, data_type=4)
    run = cubelift_cli("convert", tmp_path / "x.hdr", "-o", tmp_path / "out.hdr", "--dtype",
                       "int16", "--output-scale", 10000)
    assert run.returncode == status, run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"cubelift convert: {kind}: "), run.stderr
    assert f"{tmp_path / 'out.img'}: {beyond} of 1440 values" in lines[0]
    assert ("more than 0.1%" in lines[0]) == (kind == "error")
    # The result is kept and reported either way.
    assert run.stdout.startswith(f"{tmp_path / 'x.hdr'} -> {tmp_path / 'out.hdr'} (6, 10, 24)")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.hdr", "out.img", "x.hdr",
                                                                "x.raw"]
