"""Writing ENVI files: a header and a raw data file in band-sequential, band-interleaved-by-line
or band-interleaved-by-pixel order, as float32 or as int16 multiplied by a factor.

    cubelift_tools.save_envi("out.hdr", cube, interleave="bil")          # a cube in memory
    cubelift_tools.write_envi("out.hdr", ds.cube)                        # a Dask-backed DataArray
    cubelift convert scene.hdr -o out.hdr --references auto              # a capture, streamed

Both writers take the path first, as np.save does. The int16 factor is `output_scale`: `scale`
means "apply the header's scaling" to every reader of cubelift.

Both files are written under temporary names beside their targets (``.NAME.part``) and take
their names together only when both are complete (cubelift_tools.atomic): a failure at any
step leaves the old pair or the new pair, never a mix. Values clipped to int16's range are
counted as they are encoded, and said in one warning per file. Blocks of the cube are written
in place at their offsets, so windows of a conversion and Dask chunks are written side by side,
each by the thread or worker that computed it.
"""
from __future__ import annotations

import os
import sys
import threading
import warnings
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from cubelift_tools.atomic import replaced_when_complete
from cubelift_tools.envi_metadata import (
    Given,
    checked_metadata,
    dataarray_fields,
    plan_fields,
    standard_fields,
)
from cubelift_tools.headers import HeaderValue, write_fields
from cubelift_tools.pairing import RAW_EXTENSIONS, PathLike
from cubelift_tools.parallel import Cancel, check_workers, default_workers, run_all
from cubelift_tools.plan import WindowPlan
from cubelift_tools.storage import storage_of

INTERLEAVES = ("bsq", "bil", "bip")
DTYPES = ("float32", "int16")
DATA_TYPES = {"float32": 4, "int16": 2}
INT16_NO_DATA = -32768
INT16_MOST = 32767
# The axes of a (band, line, sample) cube in the order of the file.
FILE_AXES = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}
BLOCK_BYTES = 16 * 1024 * 1024  # bytes of a cube in memory that one thread writes at a time
PIECE_BYTES = 1024 * 1024  # encoded at a time: a piece and its copy stay in the cache
DATA_EXTENSION = ".img"
# Not every system has positional writes; there, writes to one file take turns.
_seek_and_write = threading.Lock()
_pieces = threading.local()  # each thread's buffer for encoded pieces


def _piece_buffer(shape: Tuple[int, ...], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    """This thread's buffer as an array of `shape`; valid until the thread asks again."""
    size = int(np.prod(shape)) * dtype.itemsize
    held: Optional[npt.NDArray[np.uint8]] = getattr(_pieces, "buffer", None)
    if held is None or held.size < size:
        held = _pieces.buffer = np.empty(size, np.uint8)
    return held[:size].view(dtype).reshape(shape)


@dataclass(frozen=True)
class Encoding:
    """How the values are stored: interleave, sample type (int16 values are value ×
    output_scale), byte order."""

    interleave: str
    dtype: str
    output_scale: Optional[float]
    byte_order: int

    @property
    def stored(self) -> np.dtype[Any]:
        return np.dtype(self.dtype).newbyteorder(">" if self.byte_order else "<")

    @property
    def axes(self) -> Tuple[int, int, int]:
        return FILE_AXES[self.interleave]

    def encode(self, block: npt.NDArray[np.float32]) -> Tuple[npt.NDArray[Any], int]:
        """A (band, line, sample) block in the file's order and sample type, C-contiguous (the
        block itself when it already is, else in this thread's piece buffer), and how many of
        its values were clipped to the sample type's range."""
        ordered = block.transpose(self.axes)
        if self.dtype == "float32":
            if ordered.flags.c_contiguous and ordered.dtype == self.stored:
                return ordered, 0
            encoded = _piece_buffer(ordered.shape, self.stored)
            np.copyto(encoded, ordered)
            return encoded, 0
        scaled = np.multiply(ordered, np.float64(self.output_scale), dtype=np.float64)
        np.rint(scaled, out=scaled)  # half to even
        # Counted on the piece while it is in the cache; NaN is neither above nor below.
        clipped = (np.count_nonzero(scaled > INT16_MOST)
                   + np.count_nonzero(scaled < -INT16_MOST))
        np.clip(scaled, -INT16_MOST, INT16_MOST, out=scaled)
        scaled[np.isnan(scaled)] = INT16_NO_DATA
        return scaled.astype(self.stored, order="C"), int(clipped)

    def fields(self) -> Dict[str, HeaderValue]:
        """The keys that the sample type adds to the header."""
        if self.dtype == "float32":
            return {}
        return {"data ignore value": str(INT16_NO_DATA),
                "reflectance scale factor": repr(float(self.output_scale or 1.0))}

    def describe(self) -> str:
        stored = ("float32" if self.dtype == "float32"
                  else f"int16 of value × {self.output_scale:g} (NaN as {INT16_NO_DATA})")
        return f"stored as {stored}, {self.interleave}, byte order {self.byte_order}"


def checked_encoding(interleave: str, dtype: str, output_scale: Optional[float],
                     byte_order: Optional[int]) -> Encoding:
    """The encoding the options ask for; ValueError for one outside the lists."""
    if interleave not in INTERLEAVES:
        raise ValueError(f"interleave must be one of {', '.join(INTERLEAVES)}, not {interleave!r}")
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(DTYPES)}, not {dtype!r}")
    if dtype == "int16":
        if output_scale is None:
            raise ValueError("dtype='int16' needs output_scale, the factor values are multiplied "
                             "by (such as 10000)")
        if not (np.isfinite(output_scale) and output_scale > 0):
            raise ValueError(f"output_scale must be a finite number above 0, not {output_scale!r}")
    elif output_scale is not None:
        raise ValueError("output_scale applies to dtype='int16' only")
    if byte_order is None:
        byte_order = int(sys.byteorder == "big")
    if byte_order not in (0, 1):
        raise ValueError(f"byte_order must be 0 (little-endian) or 1 (big-endian), not {byte_order!r}")
    return Encoding(interleave, dtype, None if output_scale is None else float(output_scale),
                    byte_order)


def renamed_scale(function: str, output_scale: Optional[float],
                  scale: Optional[float]) -> Optional[float]:
    """The factor of int16 output, given by its name or, deprecated, by its old name `scale`."""
    if scale is None:
        return output_scale
    if output_scale is not None:
        raise TypeError(f"{function}: give output_scale only: scale is its old name")
    warnings.warn(f"{function}'s scale= is now output_scale= (scale=True means applying a "
                  "header's scaling when reading); scale= will be removed in version 0.7",
                  DeprecationWarning, stacklevel=3)
    return scale


class EnviPaths(NamedTuple):
    """The header's and the data file's paths of an ENVI file: `header, data = save_envi(...)`."""

    header: str
    data: str


def envi_targets(path: PathLike) -> EnviPaths:
    """The header and data file that `path`, either of them, names: x.hdr with x.img (x.raw.hdr
    with x.raw), or x.img, x.bsq, x.dat, ... with x.hdr."""
    path = os.fspath(path)
    base, extension = os.path.splitext(path)
    if extension.lower() == ".hdr":
        if os.path.splitext(base)[1].lower() in RAW_EXTENSIONS:
            return EnviPaths(path, base)
        return EnviPaths(path, base + DATA_EXTENSION)
    if not extension:
        raise ValueError(f"{path}: name the header (x.hdr) or the data file (x.img, x.bsq, ...)")
    return EnviPaths(base + ".hdr", path)


def _write_at(descriptor: int, data: memoryview, offset: int) -> None:
    while len(data):
        if hasattr(os, "pwrite"):
            written = os.pwrite(descriptor, data, offset)
        else:
            with _seek_and_write:
                os.lseek(descriptor, offset, os.SEEK_SET)
                written = os.write(descriptor, data)
        data, offset = data[written:], offset + written


@dataclass(frozen=True)
class DataFile:
    """A data file of a (band, line, sample) cube of `shape`, written block by block in place.
    Pickles as its path, so Dask workers write their own chunks."""

    path: str
    shape: Tuple[int, int, int]
    encoding: Encoding

    @property
    def byte_size(self) -> int:
        return int(np.prod(self.shape)) * self.encoding.stored.itemsize

    def create(self) -> None:
        """The file at its full size, its blocks still to be written."""
        with open(self.path, "wb") as file:
            file.truncate(self.byte_size)

    def write_block(self, origin: Tuple[int, int, int], block: npt.NDArray[np.float32]) -> int:
        """Writes `block` of the cube, whose first value is at (band, line, sample) `origin`,
        a piece along the file's outer axis at a time; returns how many values were clipped."""
        outer = self.encoding.axes[0]
        count = block.shape[outer]
        unit_bytes = block.size // max(1, count) * self.encoding.stored.itemsize
        step = max(1, PIECE_BYTES // max(1, unit_bytes))
        clipped = 0
        descriptor = os.open(self.path, os.O_WRONLY | getattr(os, "O_BINARY", 0))
        try:
            for first in range(0, count, step):
                index: List[slice] = [slice(None)] * 3
                index[outer] = slice(first, first + step)
                at = list(origin)
                at[outer] += first
                clipped += self._write_piece(descriptor, at, block[tuple(index)])
        finally:
            os.close(descriptor)
        return clipped

    def _write_piece(self, descriptor: int, origin: Sequence[int],
                     piece: npt.NDArray[np.float32]) -> int:
        encoded, clipped = self.encoding.encode(piece)
        axes = self.encoding.axes
        dims = [self.shape[axis] for axis in axes]
        start = [origin[axis] for axis in axes]
        item = encoded.itemsize
        count0, count1, count2 = encoded.shape

        def write(i0: int, i1: int, part: npt.NDArray[Any]) -> None:
            offset = (((start[0] + i0) * dims[1] + start[1] + i1) * dims[2] + start[2]) * item
            _write_at(descriptor, part.reshape(-1).view(np.uint8).data, offset)

        # Whole rows of the file's inner axes lie together: as few writes as they allow.
        if count2 == dims[2] and count1 == dims[1]:
            write(0, 0, encoded)
        elif count2 == dims[2]:
            for i0 in range(count0):
                write(i0, 0, encoded[i0])
        else:
            for i0 in range(count0):
                for i1 in range(count1):
                    write(i0, i1, encoded[i0, i1])
        return clipped


def _checked_cube(cube: Any) -> npt.NDArray[np.float32]:
    array: npt.NDArray[np.float32] = np.asanyarray(cube)
    if array.ndim != 3 or array.dtype != np.float32:
        raise ValueError(f"cube must be a three-dimensional float32 array (band, line, sample), "
                         f"not {array.ndim}-dimensional {array.dtype}")
    return array


def _blocks(shape: Tuple[int, int, int], encoding: Encoding) -> Iterator[Tuple[int, slice]]:
    """Blocks of about BLOCK_BYTES along the file's outer axis (bands of a band-sequential
    file, else lines), each a contiguous range of the file: (axis, its slice)."""
    axis = encoding.axes[0]
    others = int(np.prod(shape)) // max(1, shape[axis])
    step = max(1, BLOCK_BYTES // max(1, others * 4))
    for first in range(0, shape[axis], step):
        yield axis, slice(first, min(shape[axis], first + step))


def _header_fields(shape: Tuple[int, int, int], encoding: Encoding,
                   described: Mapping[str, HeaderValue],
                   metadata: Optional[Mapping[str, Given]]) -> Dict[str, HeaderValue]:
    """The header: the description first, then the standard keys, what is known of the
    source, the given metadata, and the sample type's keys."""
    fields: Dict[str, HeaderValue] = {"description": described.get("description", "")}
    fields.update(standard_fields(shape, encoding.interleave, DATA_TYPES[encoding.dtype],
                                  encoding.byte_order))
    fields.update({key: value for key, value in described.items() if key != "description"})
    fields.update(checked_metadata(metadata, shape[0]))
    fields.update(encoding.fields())
    return fields


@dataclass(frozen=True)
class Clipping:
    """How many of the values written were beyond the sample type's range, and clipped."""

    path: str
    clipped: int
    total: int
    output_scale: Optional[float]

    @property
    def fraction(self) -> float:
        return self.clipped / max(1, self.total)

    def message(self) -> str:
        return (f"{self.path}: {self.clipped} of {self.total} values ({100 * self.fraction:.3g}%) "
                f"were beyond int16's range once multiplied by {self.output_scale:g} and were clipped "
                f"to -{INT16_MOST}..{INT16_MOST}")

    def warn(self) -> None:
        if self.clipped:
            warnings.warn(self.message(), UserWarning, stacklevel=3)


def _write_files(targets: EnviPaths, overwrite: bool, shape: Tuple[int, int, int],
                 encoding: Encoding, fields: Mapping[str, HeaderValue],
                 fill: Callable[[DataFile], int],
                 storage_options: Optional[Mapping[str, Any]] = None
                 ) -> Tuple[EnviPaths, Clipping]:
    """Writes the data file (`fill` writes its values and says how many it clipped) and the
    header, both replacing the targets together once complete (a remote pair: written here,
    then uploaded)."""
    storage = storage_of(targets.header, storage_options)
    with replaced_when_complete(targets, overwrite, storage) as (header_path, data_path):
        data = DataFile(data_path, shape, encoding)
        data.create()
        clipped = fill(data)
        write_fields(header_path, fields)
    return targets, Clipping(targets.data, clipped, int(np.prod(shape)), encoding.output_scale)


def _description(source: str, encoding: Encoding) -> Dict[str, HeaderValue]:
    from cubelift_tools import __version__
    return {"description": f"cubelift {__version__}: {source}; {encoding.describe()}"}


def save_envi(path: PathLike, cube: Any, *, interleave: str = "bsq", dtype: str = "float32",
              output_scale: Optional[float] = None, byte_order: Optional[int] = None,
              metadata: Optional[Mapping[str, Given]] = None, overwrite: bool = False,
              workers: Optional[int] = None,
              storage_options: Optional[Mapping[str, Any]] = None,
              scale: Optional[float] = None) -> EnviPaths:
    """Writes a float32 cube of shape (band, line, sample) as an ENVI file; returns the header's
    and the data file's paths.

    `path` is the header (x.hdr; the data goes to x.img) or the data file (x.img, x.bsq, x.dat,
    ...; the header is x.hdr). `interleave` is bsq, bil or bip; `dtype` float32, or int16 with
    `output_scale`: each value × output_scale rounded half to even, clipped to -32767..32767
    (the values clipped counted in one warning), NaN written as -32768 (`data ignore value`),
    `reflectance scale factor` set to output_scale, so that load(..., scale=True) reads the
    values back. `scale` is output_scale's old name, deprecated. `byte_order` is this
    machine's unless given (0 little-endian, 1 big-endian). `metadata` adds header keys
    (wavelength, wavelength units, fwhm, bbl, band names, default bands, map info, ...), a list
    for the per-band ones. An existing target is an error unless `overwrite`. `workers`
    threads write blocks side by side (default: the machine's cores, at most 8). A URL of a
    remote store (with `storage_options`) is written here first, then uploaded.
    """
    output_scale = renamed_scale("save_envi", output_scale, scale)
    encoding = checked_encoding(interleave, dtype, output_scale, byte_order)
    array = _checked_cube(cube)
    shape = (array.shape[0], array.shape[1], array.shape[2])
    fields = _header_fields(shape, encoding, _description("written from an array", encoding),
                            metadata)

    paths, clipping = _write_files(envi_targets(path), overwrite, shape, encoding, fields,
                                   partial(_write_array, array, check_workers(workers)),
                                   storage_options)
    clipping.warn()
    return paths


def _write_array(array: Any, workers: int, data: DataFile) -> int:
    """Writes a cube block by block, each a contiguous range of the file, `workers` blocks
    side by side; returns how many values were clipped."""
    def write(axis: int, part: slice) -> int:
        index = [slice(None)] * 3
        index[axis] = part
        origin = [0, 0, 0]
        origin[axis] = part.start
        block = np.asarray(array[tuple(index)], dtype=np.float32)  # a Dask block is computed
        return data.write_block((origin[0], origin[1], origin[2]), block)

    clipped = 0

    def block_done(count: int) -> None:
        nonlocal clipped
        clipped += count

    run_all((partial(write, axis, part) for axis, part in _blocks(data.shape, data.encoding)),
            workers, done=block_done)
    return clipped


def _write_chunk(block: npt.NDArray[np.float32], data: DataFile,
                 block_info: Optional[Dict[Any, Any]] = None) -> npt.NDArray[np.int64]:
    """Writes a Dask chunk in place in the data file; how many of its values were clipped, as
    a 1 x 1 x 1 array that sums up with the other chunks'."""
    assert block_info is not None
    origin = [start for start, _ in block_info[0]["array-location"]]
    clipped = data.write_block((origin[0], origin[1], origin[2]), np.asarray(block, np.float32))
    return np.full((1, 1, 1), clipped, np.int64)


def _write_chunks(array: Any, data: DataFile) -> int:
    """Writes a Dask array chunk by chunk, each by the worker that computed it; returns how
    many values were clipped."""
    counts = array.map_blocks(_write_chunk, data, dtype=np.int64,
                              chunks=tuple((1,) * len(sizes) for sizes in array.chunks))
    return int(counts.sum().compute())


def write_envi(path: PathLike, array: Any, *, interleave: str = "bsq", dtype: str = "float32",
               output_scale: Optional[float] = None, byte_order: Optional[int] = None,
               metadata: Optional[Mapping[str, Given]] = None, overwrite: bool = False,
               storage_options: Optional[Mapping[str, Any]] = None,
               scale: Optional[float] = None) -> EnviPaths:
    """Writes a float32 xarray DataArray of dimensions (band, y, x), bands first, such as the
    cube of the cubelift engine or a raster opened with rioxarray.open_rasterio, to `path` as
    save_envi does; a Dask-backed one chunk by chunk, each written in place by the worker that
    computed it (for a remote target, written here block by block, then uploaded). Its
    coordinates give the header's wavelength, fwhm, bbl (good_band), band names (band_name)
    and map (the GeoTransform and CRS of spatial_ref, as rioxarray writes them, placed by x
    and y); `metadata` adds to them.

    The old order write_envi(array, path), `scale` (output_scale's old name) and arrays of
    dimensions (band, line, sample) still work, with a DeprecationWarning."""
    path, array = _path_first(path, array)
    array = _bands_first(array)
    if array.dtype != np.float32:
        raise ValueError(f"write_envi writes float32 arrays, not {array.dtype}: convert it with "
                         "array.astype('float32') first")
    output_scale = renamed_scale("write_envi", output_scale, scale)
    encoding = checked_encoding(interleave, dtype, output_scale, byte_order)
    shape = (array.shape[0], array.shape[1], array.shape[2])
    name = f"the DataArray {array.name!r}" if array.name is not None else "a DataArray"
    described = {**_description(f"written from {name}", encoding), **dataarray_fields(array)}
    fields = _header_fields(shape, encoding, described, metadata)
    data = array.data
    targets = envi_targets(path)
    if not hasattr(data, "dask"):
        data = np.asarray(data)
    if not hasattr(data, "dask") or storage_of(targets.header, storage_options).remote:
        fill = partial(_write_array, data, default_workers())
    else:
        fill = partial(_write_chunks, data)
    paths, clipping = _write_files(targets, overwrite, shape, encoding, fields, fill,
                                   storage_options)
    clipping.warn()
    return paths


def _bands_first(array: Any) -> Any:
    """The array, whose dimensions are (band, y, x) whatever its first is named; one of the
    engine's former (band, line, sample) renamed, with a DeprecationWarning."""
    dims = tuple(array.dims)
    if dims == ("band", "line", "sample"):
        warnings.warn("write_envi: (band, line, sample) arrays are now (band, y, x), as the "
                      "cubelift engine and rioxarray name them: rename them with "
                      "array.swap_dims(line='y', sample='x'); the old names will be refused "
                      "from version 0.7", DeprecationWarning, stacklevel=3)
        return array.swap_dims(line="y", sample="x")
    if len(dims) != 3 or dims[1:] != ("y", "x"):
        raise ValueError(f"write_envi writes arrays of dimensions (band, y, x), bands first as "
                         f"the cubelift engine and rioxarray give them, not {dims}")
    return array


def _path_first(path: Any, array: Any) -> Tuple[PathLike, Any]:
    """write_envi's arguments in their order, where a caller gave them in the old one, array
    first (with a DeprecationWarning)."""
    if isinstance(path, (str, os.PathLike)) or not isinstance(array, (str, os.PathLike)):
        return path, array
    warnings.warn("write_envi(array, path) is now write_envi(path, array), the path first as "
                  "in save_envi and np.save; the old order will be refused from version 0.7",
                  DeprecationWarning, stacklevel=3)
    return array, path


def write_plan(plan: WindowPlan, path: PathLike, encoding: Encoding, window_lines: int,
               workers: int = 1, progress: Optional[Callable[[int], object]] = None,
               cancel: Optional[Cancel] = None,
               overwrite: bool = True) -> Tuple[EnviPaths, Clipping]:
    """Converts a capture window by window straight into an ENVI file, `workers` windows side
    by side; memory stays at a few windows whatever the size of the capture. Returns the paths
    and how many values were clipped, for the caller to judge."""
    shape = plan.shape
    described = plan_fields(plan, encoding.describe(), encoding.output_scale)
    fields = _header_fields(shape, encoding, described, None)
    buffers = threading.local()

    def window_buffer(lines: int) -> npt.NDArray[np.float32]:
        """A (band, line, sample) buffer for a window, laid out as the file is where the
        extension can write such a view, so that it needs no copy to be written."""
        if getattr(buffers, "lines", None) != lines:
            order = encoding.axes if encoding.interleave != "bip" else (0, 1, 2)
            window = (shape[0], lines, shape[2])
            buffers.array = np.empty([window[axis] for axis in order], np.float32)
            buffers.view = buffers.array.transpose(np.argsort(order))
            buffers.lines = lines
        view: npt.NDArray[np.float32] = buffers.view
        return view

    def fill(data: DataFile) -> int:
        clipped = 0

        def convert_window(start: int, stop: int) -> Tuple[int, int]:
            window = plan.convert(start, stop, out=window_buffer(stop - start))
            return stop - start, data.write_block((0, start, 0), window)

        def window_done(written: Tuple[int, int]) -> None:
            nonlocal clipped
            clipped += written[1]
            if progress is not None:
                progress(written[0])

        plan.run(convert_window, window_lines, workers, done=window_done, cancel=cancel)
        return clipped

    return _write_files(envi_targets(path), overwrite, shape, encoding, fields, fill)
