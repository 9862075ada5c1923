"""The byte ranges of a read, which remote reads fetch: the extension's, from the code that reads
them, and exactly the bytes a local read reads, in every layout; a read from memory holding only
those ranges gives the local read's samples bit for bit."""
from __future__ import annotations

import numpy as np
import pytest

import cubelift
from cubelift_tools import byte_ranges
from cubelift_tools.byte_ranges import pixel_ranges, whole_ranges, window_ranges
from cubelift_tools.capture import Capture
from cubelift_tools.errors import ConversionError
from cubelift_tools.selection import Selection

WIDTH, HEIGHT, BANDS = 11, 9, 5

# A selection's capture bands with its lines and samples, or with pixels (lines, samples).
SELECTIONS = {
    "whole": Selection(tuple(range(BANDS)), range(HEIGHT), range(WIDTH)),
    "bands apart": Selection((3, 0), range(HEIGHT), range(WIDTH)),
    "region": Selection((1, 2), range(2, 7), range(3, 9)),
    "stepped": Selection((4,), range(0, HEIGHT, 2), range(1, WIDTH, 3)),
    "pixels": ((2, 0, 4), (np.array([8, 0, 3, 3]), np.array([10, 0, 4, 5]))),
}


def _capture(folder, interleave, data_type, byte_order, header_offset):
    """A capture of random bytes."""
    capture = Capture(str(folder / "c.hdr"), str(folder / "c.raw"), WIDTH, HEIGHT, BANDS,
                      data_type, interleave, byte_order, header_offset, None, None)
    random = np.random.default_rng(data_type)
    (folder / "c.raw").write_bytes(random.bytes(capture.expected_size))
    return capture


def _read(capture, selection, **keywords):
    """The stored samples of `selection`, read by the extension."""
    common = {"log_derive": False, "dtype": "native", **capture.layout, **keywords}
    if isinstance(selection, Selection):
        lines, samples = selection.lines, selection.samples
        return cubelift.convert_window(capture.raw_path, WIDTH, BANDS, lines.start, lines[-1] + 1,
                                       line_step=lines.step, bands=list(selection.bands),
                                       samples=(samples.start, samples.stop, samples.step),
                                       **common)
    bands, (lines, samples) = selection
    return cubelift.read_pixels(capture.raw_path, WIDTH, BANDS, lines, samples,
                                bands=list(bands), **common)


def _ranges(capture, selection):
    if isinstance(selection, Selection):
        return window_ranges(capture, selection, pieces=False)
    bands, (lines, samples) = selection
    return pixel_ranges(capture, bands, lines, samples)


@pytest.mark.parametrize("name", SELECTIONS)
@pytest.mark.parametrize("byte_order, header_offset", [(1, 7), (0, 0)])
@pytest.mark.parametrize("interleave", ["bsq", "bil", "BIP"])
@pytest.mark.parametrize("data_type", sorted(cubelift.formats["data_types"]),
                         ids=cubelift.formats["data_types"].get)
def test_ranges_are_the_bytes_a_local_read_reads_and_all_a_remote_read_needs(
        tmp_path, data_type, interleave, byte_order, header_offset, name, monkeypatch):
    monkeypatch.setattr(byte_ranges, "MERGED_GAP", 0)  # each range as the extension gives it
    capture = _capture(tmp_path, interleave, data_type, byte_order, header_offset)
    selection = SELECTIONS[name]
    ranges = _ranges(capture, selection)
    assert ranges == [tuple(row) for row in _read(capture, selection, ranges_only=True).tolist()]
    before = cubelift._bytes_read()
    local = _read(capture, selection)
    assert cubelift._bytes_read() - before == sum(stop - start for start, stop in ranges)

    with open(capture.raw_path, "rb") as file:
        raw = file.read()
    held = [(start, raw[start:stop]) for start, stop in ranges]
    remote = _read(capture, selection, data=held, data_size=len(raw))
    assert remote.dtype == local.dtype and remote.tobytes() == local.tobytes()


def test_ranges_need_only_the_size_of_the_file(tmp_path):
    """From the header alone: a capture whose data file does not exist yet."""
    capture = Capture(str(tmp_path / "c.hdr"), str(tmp_path / "absent.raw"), WIDTH, HEIGHT, BANDS,
                      12, "bsq", 0, 0, None, None)
    band = WIDTH * HEIGHT * 2
    assert window_ranges(capture, Selection((1,), range(HEIGHT), range(WIDTH)),
                         pieces=False) == [(band, 2 * band)]


@pytest.mark.parametrize("interleave, bands", [("bil", tuple(range(BANDS))), ("bip", (0, 4)),
                                               ("bsq", (2,))])
def test_whole_lines_are_one_range_uncut_and_pieces_when_cut(interleave, bands, monkeypatch):
    monkeypatch.setattr(byte_ranges, "PIECE_BYTES", 1000)
    capture = Capture("c.hdr", "c.raw", 100, 40, BANDS, 12, interleave, 0, 3, None, None)
    lines = range(10, 30)
    ranges = window_ranges(capture, Selection(bands, lines, range(100)), pieces=False)
    assert len(ranges) == 1
    start, stop = ranges[0]
    cut = window_ranges(capture, Selection(bands, lines, range(100)))
    assert cut == [(piece, min(stop, piece + 1000)) for piece in range(start, stop, 1000)]


def test_ranges_close_together_are_fetched_as_one():
    capture = Capture("c.hdr", "c.raw", 100, 40, BANDS, 12, "bil", 0, 0, None, None)
    # Bands 1 and 3 of lines 0 and 2 are 4 ranges of 20 bytes, lines 1000 bytes apart.
    assert window_ranges(capture, Selection((1, 3), range(0, 4, 2), range(10, 20))) == [
        (220, 2640)]
    assert whole_ranges(20 << 20) == [(0, 8 << 20), (8 << 20, 16 << 20), (16 << 20, 20 << 20)]


def test_a_selection_outside_the_capture_is_refused_in_one_line():
    capture = Capture("c.hdr", "c.raw", 10, 4, BANDS, 12, "bil", 0, 0, None, None)
    with pytest.raises(ConversionError, match=r"^Lines 3 to 5 lie outside c\.raw, which holds 4 lines$"):
        window_ranges(capture, Selection((0,), range(3, 5), range(10)))
