"""The lines of a chunk of virtual Zarr references: the most that divide the capture's lines and
stay within the largest chunk."""
import pytest

from cubelift_tools import virtual


@pytest.mark.parametrize("line_bytes, lines, expected", [
    (448000, 22400, 35),  # 40 and 560 divide 22400, both beyond the 37 lines that fit
    (1280, 1000, 1000),  # a whole band fits
    (286720, 1000, 50),
    (virtual.LARGEST_CHUNK + 1, 7, 1),  # a line larger than a chunk
    (286720, 997, 1),  # a prime number of lines
])
def test_lines_per_chunk(line_bytes, lines, expected):
    assert virtual.lines_per_chunk(line_bytes, lines) == expected
