"""Gzip-compressed data files (file compression = 1): streams checked to their end, data files
that are gzip without saying so, and the xarray engine reading them as load does."""
import gzip
import re

import numpy as np
import pytest
import xarray as xr

import cubelift_tools
from cubelift_tools.cli import main
from cubelift_tools.envi import CaptureError, open_capture

BANDS, LINES, WIDTH = 3, 10, 7
ORDER = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}


def stored_cube(seed=0):
    """uint16 (band, line, sample)."""
    return np.random.default_rng(seed).integers(0, 60000, (BANDS, LINES, WIDTH), dtype=np.uint16)


def write_capture(folder, cube, interleave="bil", data=None, compression="1"):
    """x.hdr and x.img holding `cube` as `interleave` lays it out, gzip-compressed unless `data`
    (a function of the raw bytes) says what the file holds; `compression` is the header's
    'file compression' (None: no such key)."""
    raw = cube.transpose(ORDER[interleave]).astype("<u2").tobytes()
    (folder / "x.img").write_bytes(gzip.compress(raw) if data is None else data(raw))
    key = "" if compression is None else f"file compression = {compression}\n"
    (folder / "x.hdr").write_text(
        f"ENVI\nsamples = {WIDTH}\nlines = {LINES}\nbands = {BANDS}\nheader offset = 0\n"
        f"data type = 12\ninterleave = {interleave}\nbyte order = 0\n{key}")
    return str(folder / "x.hdr")


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def with_byte(data, index, value):
    changed = bytearray(data)
    changed[index] = value
    return bytes(changed)


# Ways a read reaches the end of the data: each decompresses the whole stream.
READS_TO_THE_END = {
    "load": lambda header: cubelift_tools.load(header),
    "last lines": lambda header: cubelift_tools.load(header, lines=slice(LINES - 2, None)),
    "last pixel": lambda header: cubelift_tools.read_pixels(header, [(LINES - 1, WIDTH - 1)]),
    "engine": lambda header: xr.open_dataset(header, engine="cubelift").cube[:, -1:].values,
    "extrema": lambda header: cubelift_tools.capture_extrema(header),
}

BAD_STREAMS = {
    "no trailer": (lambda raw: gzip.compress(raw)[:-8], "ends before its gzip trailer"),
    "half a trailer": (lambda raw: gzip.compress(raw)[:-3], "ends before its gzip trailer"),
    "wrong check value": (lambda raw: with_byte(gzip.compress(raw), -8, gzip.compress(raw)[-8] ^ 1),
                          "incorrect data check"),
    "wrong length": (lambda raw: with_byte(gzip.compress(raw), -1, 7), "incorrect length check"),
    "garbage after": (lambda raw: gzip.compress(raw) + b"garbage", "not gzip data"),
    "zeros after": (lambda raw: gzip.compress(raw) + bytes(512), "not gzip data"),
    "a byte too many": (lambda raw: gzip.compress(raw + b"!"),
                        f"decompresses to {2 * BANDS * LINES * WIDTH + 1} bytes"),
    "a member too many": (lambda raw: gzip.compress(raw) + gzip.compress(b"more"),
                          f"decompresses to {2 * BANDS * LINES * WIDTH + 4} bytes"),
}


@pytest.mark.parametrize("read", READS_TO_THE_END.values(), ids=READS_TO_THE_END.keys())
@pytest.mark.parametrize("damage, message", BAD_STREAMS.values(), ids=BAD_STREAMS.keys())
def test_a_read_to_the_end_checks_the_whole_stream(tmp_path, damage, message, read):
    header = write_capture(tmp_path, stored_cube(), data=damage)
    with pytest.raises(CaptureError, match=message) as raised:
        read(header)
    text = str(raised.value)
    assert "\n" not in text and str(tmp_path / "x.img") in text


@pytest.mark.parametrize("interleave", ["bsq", "bil", "bip"])
@pytest.mark.parametrize("members", [
    pytest.param(lambda raw: gzip.compress(raw[:50]) + gzip.compress(raw[50:]), id="split"),
    pytest.param(lambda raw: gzip.compress(raw) + gzip.compress(b""), id="empty member after"),
    pytest.param(lambda raw: gzip.compress(b"") + gzip.compress(raw), id="empty member first"),
])
def test_gzip_members_one_after_the_other_are_one_file(tmp_path, members, interleave):
    cube = stored_cube()
    header = write_capture(tmp_path, cube, interleave, data=members)
    assert same_bits(cubelift_tools.load(header), cube.astype(np.float32))
    assert same_bits(cubelift_tools.load(header, lines=slice(LINES - 1, None)),
                     cube[:, LINES - 1:].astype(np.float32))


def test_a_stream_found_bad_stays_bad_for_every_later_read(tmp_path):
    header = write_capture(tmp_path, stored_cube(), data=lambda raw: gzip.compress(raw) + b"junk")
    cube = xr.open_dataset(header, engine="cubelift").cube
    for key in (slice(LINES - 1, None), slice(0, 1)):
        with pytest.raises(CaptureError, match="not gzip data"):
            cube[:, key].load()


LOOKS_GZIP = r"x\.img looks gzip-compressed.*'file compression = 1'"


@pytest.mark.parametrize("compression", [None, "0"])
def test_gzip_data_without_file_compression_says_it_looks_gzip(tmp_path, capsys, compression):
    header = write_capture(tmp_path, stored_cube(), compression=compression)
    for action in (open_capture, cubelift_tools.load):
        with pytest.raises(CaptureError, match=LOOKS_GZIP) as raised:
            action(header)
        assert "\n" not in str(raised.value)
    assert main(["info", header]) == 1
    error = capsys.readouterr().err
    assert re.search(f"^cubelift info: error: .*{LOOKS_GZIP}.*\n$", error)


def test_raw_data_that_starts_as_gzip_does_loads_as_raw(tmp_path):
    cube = stored_cube()
    cube[0, 0, 0] = 0x8B1F  # little-endian: the bytes 1f 8b
    header = write_capture(tmp_path, cube, data=lambda raw: raw, compression="0")
    assert same_bits(cubelift_tools.load(header), cube.astype(np.float32))


ENGINE_SELECTIONS = {
    "whole": {},
    "first lines": {"y": slice(0, 2)},
    "last lines": {"y": slice(LINES - 3, None)},
    "everything picked": {"band": [2, 0], "y": slice(7, 1, -2), "x": [6, 0, 3]},
}


@pytest.mark.parametrize("interleave", ["bsq", "bil", "bip"])
@pytest.mark.parametrize("chunks", [None, {"y": 4}, {"band": 1, "y": 3, "x": 5}],
                         ids=["no dask", "dask lines", "dask every dimension"])
@pytest.mark.parametrize("selection", ENGINE_SELECTIONS.values(), ids=ENGINE_SELECTIONS.keys())
def test_the_engine_reads_gzip_captures_as_load_does(tmp_path, interleave, chunks, selection):
    cube = stored_cube(1)
    header = write_capture(tmp_path, cube, interleave)
    loaded = cubelift_tools.load(header)
    dataset = xr.open_dataset(header, engine="cubelift", chunks=chunks)
    expected = loaded
    for axis, dim in enumerate(("band", "y", "x")):  # one axis at a time, as isel does
        expected = expected[(slice(None),) * axis + (selection.get(dim, slice(None)),)]
    assert same_bits(dataset.cube.isel(selection).values, expected)


def test_a_remote_gzip_capture_reads_as_the_local_one_and_is_checked_to_its_end(tmp_path):
    pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp")
    from stores import http_server

    cube = stored_cube(2)
    write_capture(tmp_path, cube, "bip")
    with http_server(tmp_path) as server:
        url = f"{server.url}/x.hdr"
        dataset = xr.open_dataset(url, engine="cubelift", chunks={"y": 4})
        assert same_bits(dataset.cube.values, cubelift_tools.load(url))
        assert same_bits(cubelift_tools.load(url), cube.astype(np.float32))
        write_capture(tmp_path, cube, "bip", data=lambda raw: gzip.compress(raw) + b"junk")
        with pytest.raises(CaptureError, match="not gzip data"):
            cubelift_tools.load(url)
