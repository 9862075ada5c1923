"""Files as real tools leave them: a data file longer than its header describes (GDAL's test
files carry one extra byte) is read as far as the header describes, with one warning; a data
file of any extension pairs with its header; `info` describes a header whose data file is
missing; and `cubelift --version`."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import cubelift_tools
from cubelift_tools.envi import CaptureError, CaptureWarning, find_pair, open_capture
from cubelift_tools.xarray_backend import CubeliftBackendEntrypoint

WIDTH, LINES, BANDS = 5, 4, 3
LINE_BYTES = WIDTH * BANDS * 2
CLI = [sys.executable, "-m", "cubelift_tools.cli"]


def cubelift_cli(*arguments):
    return subprocess.run([*CLI, *map(str, arguments)], capture_output=True, text=True)


def write_pair(folder, name, interleave="bsq", extra=0, data_name=None):
    """A uint16 capture NAME.hdr with its data file (NAME.raw, or `data_name`), followed by
    `extra` bytes of 0xFF, which would be the largest samples if they were read."""
    cube = np.random.default_rng(5).integers(1, 4000, size=(BANDS, LINES, WIDTH), dtype=np.uint16)
    axes = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}[interleave]
    header = Path(folder) / f"{name}.hdr"
    header.write_text(f"ENVI\nsamples = {WIDTH}\nlines = {LINES}\nbands = {BANDS}\n"
                      f"data type = 12\ninterleave = {interleave}\nbyte order = 0\n")
    data = Path(folder) / (data_name or f"{name}.raw")
    data.write_bytes(cube.transpose(axes).astype("<u2").tobytes() + b"\xff" * extra)
    return header


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


# ---------------------------------------------------------------- a longer data file

READS = {
    "load": lambda path: cubelift_tools.load(path),
    "load normalised": lambda path: cubelift_tools.load(path, normalize=True, derivative=True),
    "load a selection": lambda path: cubelift_tools.load(path, bands=[2, 0], lines=slice(3, None, -2)),
    "read_pixels": lambda path: cubelift_tools.read_pixels(path, [(3, 4), (0, 1)]),
    "capture_extrema": lambda path: np.array(cubelift_tools.capture_extrema(path)),
    "engine": lambda path: xr.open_dataset(path, engine="cubelift").cube.values,
    "engine normalised": lambda path: xr.open_dataset(path, engine="cubelift",
                                                      normalize=True).cube[:, 2:].values,
}
# One byte, as GDAL's test files; part of a line; two whole lines, which a band-sequential
# file read by its size would take as lines of its bands.
EXTRA = [1, LINE_BYTES - 1, 2 * LINE_BYTES]


@pytest.mark.parametrize("interleave", ["bsq", "bil", "bip"])
@pytest.mark.parametrize("extra", EXTRA)
@pytest.mark.parametrize("read", READS)
def test_a_longer_data_file_reads_as_its_header_describes_with_one_warning(tmp_path, interleave,
                                                                           extra, read):
    exact = write_pair(tmp_path, "exact", interleave)
    longer = write_pair(tmp_path, "longer", interleave, extra=extra)
    expected = READS[read](exact)
    with pytest.warns(CaptureWarning) as caught:
        got = READS[read](longer)
    assert same_bits(got, expected)
    assert len(caught) == 1
    more = "1 byte" if extra == 1 else f"{extra} bytes"
    assert str(caught[0].message) == (
        f"{tmp_path / 'longer.raw'} holds {LINES * LINE_BYTES + extra} bytes, {more} more than its "
        f"header {longer} describes (0 + {LINES} lines of {LINE_BYTES} bytes); those are not read")


def test_a_shorter_data_file_stays_an_error(tmp_path):
    header = write_pair(tmp_path, "x")
    with open(tmp_path / "x.raw", "r+b") as data:
        data.truncate(LINES * LINE_BYTES - 1)
    with pytest.raises(CaptureError, match="holds 119 bytes, but its header .* describes 120"):
        cubelift_tools.load(header)


def test_a_longer_remote_data_file_reads_as_its_header_describes(tmp_path):
    pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp")
    from stores import http_server

    write_pair(tmp_path, "exact")
    write_pair(tmp_path, "longer", extra=2 * LINE_BYTES)
    with http_server(tmp_path) as server:
        with pytest.warns(CaptureWarning, match="holds 180 bytes, 60 bytes more than its header"):
            got = cubelift_tools.load(f"{server.url}/longer.hdr", normalize=True)
    assert same_bits(got, cubelift_tools.load(tmp_path / "exact.hdr", normalize=True))


def test_the_command_line_converts_a_longer_data_file_and_info_says_what_is_left_out(tmp_path):
    header = write_pair(tmp_path, "x", extra=3)
    run = cubelift_cli("convert", header, "-o", tmp_path / "x.npy")
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == [
        f"cubelift convert: warning: {tmp_path / 'x.raw'} holds 123 bytes, 3 bytes more than its "
        f"header {header} describes (0 + 4 lines of 30 bytes); those are not read"]
    with pytest.warns(CaptureWarning):
        assert same_bits(np.load(tmp_path / "x.npy"), cubelift_tools.load(header))
    info = cubelift_cli("info", header)
    assert info.returncode == 0 and info.stderr == ""
    assert ("size:          123 bytes, 3 bytes more than the header describes (120); those are not "
            "read") in info.stdout.splitlines()


# ---------------------------------------------------------------- data files of any extension

@pytest.mark.parametrize("files, given, pair", [
    (["x.hdr", "x.rdr"], "x.rdr", ("x.hdr", "x.rdr")),
    (["x.rdr.hdr", "x.hdr", "x.rdr"], "x.rdr", ("x.rdr.hdr", "x.rdr")),  # the longer name first
    (["x.hdr", "x.slc"], "x.hdr", ("x.hdr", "x.slc")),  # the one other file of its name
    (["x.hdr", "x.SLC"], "x", ("x.hdr", "x.SLC")),
    (["x.hdr", "x.slc", "x.slc.aux.xml", "x.rdr.hdr"], "x.hdr", ("x.hdr", "x.slc")),
    (["x.hdr", "x.slc", "x.raw"], "x.hdr", ("x.hdr", "x.raw")),  # known extensions first
    (["x.hdr", "x.slc", "x"], "x.hdr", ("x.hdr", "x")),
    (["x.hdr", "x.slc", "xy.rdr"], "x.hdr", ("x.hdr", "x.slc")),
])
def test_a_data_file_of_any_extension_pairs_with_its_header(tmp_path, files, given, pair):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    assert find_pair(tmp_path / given) == tuple(str(tmp_path / name) for name in pair)


def test_a_header_beside_two_data_files_of_unknown_extensions_names_both(tmp_path):
    for name in ("x.hdr", "x.rdr", "x.slc"):
        (tmp_path / name).write_bytes(b"")
    with pytest.raises(FileNotFoundError) as caught:
        find_pair(tmp_path / "x.hdr")
    assert str(caught.value).endswith(
        f"; {tmp_path / 'x.rdr'} and {tmp_path / 'x.slc'} could each be it: give the data file")


def test_the_engine_and_the_command_line_open_a_data_file_of_any_extension(tmp_path):
    write_pair(tmp_path, "x", data_name="x.rdr")
    write_pair(tmp_path, "exact")
    expected = cubelift_tools.load(tmp_path / "exact.hdr")
    assert CubeliftBackendEntrypoint().guess_can_open(str(tmp_path / "x.rdr"))
    assert same_bits(xr.open_dataset(tmp_path / "x.rdr").cube.values, expected)
    assert same_bits(cubelift_tools.load(tmp_path / "x.hdr"), expected)
    info = cubelift_cli("info", tmp_path / "x.rdr")
    assert info.returncode == 0 and f"raw file:      {tmp_path / 'x.rdr'}" in info.stdout


def test_the_engine_leaves_other_files_alone(tmp_path):
    (tmp_path / "x.nc").write_bytes(b"CDF\x01")
    (tmp_path / "y.hdr").write_text("ENVI\nsamples = 1\n")
    assert not CubeliftBackendEntrypoint().guess_can_open(str(tmp_path / "x.nc"))
    assert not CubeliftBackendEntrypoint().guess_can_open(str(tmp_path / "y"))  # no such file


# ---------------------------------------------------------------- info without a data file

def test_info_describes_a_header_whose_data_file_is_missing(tmp_path):
    header = write_pair(tmp_path, "x")
    (tmp_path / "x.raw").unlink()
    run = cubelift_cli("info", header)
    assert run.returncode == 0 and run.stderr == ""
    lines = run.stdout.splitlines()
    assert lines[0] == f"header:        {header}"
    assert lines[1].startswith(f"raw file:      missing: looked for {tmp_path / 'x.raw'}, ")
    for line in ["samples:       5", "lines:         4", "bands:         3", "interleave:    bsq",
                 "data type:     12 (unsigned 16-bit)"]:
        assert line in lines
    assert not any(line.startswith("size:") for line in lines)
    assert open_capture(header, check_size=False, data_needed=False).raw_path == str(tmp_path / "x.raw")


def test_a_header_without_its_data_file_still_fails_to_load_and_convert(tmp_path):
    header = write_pair(tmp_path, "x")
    (tmp_path / "x.raw").unlink()
    with pytest.raises(FileNotFoundError, match="No raw file found for header"):
        cubelift_tools.load(header)
    run = cubelift_cli("convert", header, "-o", tmp_path / "x.npy")
    assert run.returncode == 1 and "No raw file found for header" in run.stderr


# ---------------------------------------------------------------- the version

def test_the_command_line_says_its_version():
    run = cubelift_cli("--version")
    assert (run.returncode, run.stdout, run.stderr) == (0, f"cubelift {cubelift_tools.__version__}\n", "")


def test_a_reference_longer_than_its_header_describes_is_refused(tmp_path):
    header = write_pair(tmp_path, "x", interleave="bil")
    white = write_pair(tmp_path, "white", interleave="bil", extra=LINE_BYTES)
    with pytest.raises(CaptureError) as caught:
        cubelift_tools.load(header, dark=white, white=white)
    assert str(caught.value) == (
        f"{tmp_path / 'white.raw'} holds 150 bytes, 30 bytes more than its header {white} describes "
        f"(0 + 4 lines of 30 bytes): a reference's means take every line of its data file, which "
        "must hold just what its header describes")
