"""Writes NPY files with NumPy's own writer for the C++ reader tests.

Usage: python make_npy_fixtures.py <directory>

For every case <name> the directory gets:
  <name>.npy   the array as NumPy writes it
  <name>.meta  what NumPy's own reader sees: "shape <extents...>", "word_size <n>",
               "fortran_order <0|1>" (an empty shape line for a scalar)
  <name>.bin   the data bytes in file order
and manifest.txt lists the case names, one a line.
"""
import pathlib
import sys

import numpy as np


def pattern(shape, dtype):
    """Distinct values per element, so that any misplaced byte shows."""
    count = int(np.prod(shape, dtype=np.int64))
    values = np.arange(1, count + 1).reshape(shape)
    if np.dtype(dtype).kind == "b":
        return (values % 3 == 0).astype(dtype)
    if np.dtype(dtype).kind == "c":
        return (values * (1.5 - 0.25j)).astype(dtype)
    if np.dtype(dtype).kind == "f":
        return (values * -0.75).astype(dtype)
    return (values * 37 - 50).astype(dtype)


def odd_float_values():
    """Values whose bits are easy to get wrong: NaN, infinities, negative zero, subnormals."""
    values = [np.nan, np.inf, -np.inf, -0.0, 0.0, np.finfo(np.float32).smallest_subnormal,
              1.0 / 3.0, -1e30, 65504.0, 2.5e-3, -7.0, 1e-45]
    return np.array(values, dtype=np.float32).reshape(3, 4)


# name: (array, NPY format version or None for np.save)
CASES = {
    "uint8_1d": (pattern((7,), np.uint8), None),
    "int16_2d": (pattern((3, 4), np.int16), None),
    "int16_2d_fortran": (np.asfortranarray(pattern((3, 4), np.int16)), None),
    "float32_odd_values_fortran": (np.asfortranarray(odd_float_values()), None),
    "float64_5d": (pattern((2, 1, 3, 2, 2), np.float64), None),
    "float64_5d_fortran": (np.asfortranarray(pattern((2, 1, 3, 2, 2), np.float64)), None),
    "complex128_1d": (pattern((5,), np.complex128), None),
    "bool_2d": (pattern((2, 5), np.bool_), None),
    "bigendian_int32_1d": (pattern((4,), ">i4"), None),
    "uint8_empty_0x3": (np.zeros((0, 3), np.uint8), None),
    "float64_empty_5d": (np.zeros((2, 0, 1, 3, 4), np.float64), None),
    "int16_scalar": (np.array(-1234, np.int16), None),
    "float64_version2": (pattern((3, 2), np.float64), (2, 0)),
    "int16_version2_fortran": (np.asfortranarray(pattern((4, 3), np.int16)), (2, 0)),
    "uint8_version3": (pattern((2, 3), np.uint8), (3, 0)),
    # Sixty-two extents of 1 push the padded header past 255 bytes.
    "int16_long_header": (pattern((1,) * 62 + (2, 3), np.int16), None),
    "float32_long_header_version2": (pattern((1,) * 62 + (3, 2), np.float32), (2, 0)),
}

LONG_HEADER_CASES = ("int16_long_header", "float32_long_header_version2")


def write(path, array, version):
    if version is None:
        np.save(path, array)
    else:
        with open(path, "wb") as f:
            np.lib.format.write_array(f, array, version=version)


def header_as_numpy_reads_it(path):
    """Shape, order flag, dtype and data offset, read back with NumPy's own header reader."""
    with open(path, "rb") as f:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            header = np.lib.format.read_array_header_1_0(f)
        else:  # versions 2.0 and 3.0 share the four-byte header length
            header = np.lib.format.read_array_header_2_0(f)
        shape, fortran_order, dtype = header
        return shape, fortran_order, dtype, f.tell()


def make_case(directory, name, array, version):
    npy = directory / f"{name}.npy"
    write(npy, array, version)
    shape, fortran_order, dtype, data_offset = header_as_numpy_reads_it(npy)
    data = array.tobytes(order="F" if fortran_order else "C")

    # The fixture must be what the tests claim it is.
    content = npy.read_bytes()
    assert content[data_offset:] == data, name
    assert (version or (1, 0)) == tuple(content[6:8]), name
    if name in LONG_HEADER_CASES:
        assert data_offset - (12 if content[6] >= 2 else 10) > 255, name

    (directory / f"{name}.bin").write_bytes(data)
    (directory / f"{name}.meta").write_text(
        f"shape {' '.join(str(extent) for extent in shape)}\n"
        f"word_size {dtype.itemsize}\n"
        f"fortran_order {int(fortran_order)}\n")


def main():
    directory = pathlib.Path(sys.argv[1])
    directory.mkdir(parents=True, exist_ok=True)
    for name, (array, version) in CASES.items():
        make_case(directory, name, array, version)
    (directory / "manifest.txt").write_text("".join(f"{name}\n" for name in CASES))


if __name__ == "__main__":
    main()
