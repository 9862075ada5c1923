"""A capture to Zarr in bounded memory, through the ``cubelift`` xarray engine.

    from cubelift_tools import write_zarr
    write_zarr("capture.hdr", "capture.zarr", chunk_lines=64, workers=2)
    write_zarr("capture.hdr", "part.zarr", wavelengths=[640, 550, 460], lines=slice(0, 500),
               scale=True, nodata="nan")

The store holds the engine's Dataset: ``cube`` (band, y, x) float32 (or the type
``dtype`` asks for, as in ``load``) in chunks of
``chunk_lines`` lines × all bands × all samples, the ``wavelength`` coordinates and the
attributes, bit for bit what ``xr.open_dataset(path, engine="cubelift", ...)`` gives (so
derivative and normalisation are off unless asked, unlike ``cubelift.convert``); with a
selection (the bands, lines and samples of ``load``), its part, bit for bit what ``load``
gives with the same options. The store is
Zarr format 2 with consolidated metadata, which every Zarr reader opens without warnings;
``cube`` has no fill value, so no reader masks or rewrites any of its values, NaNs included.
The references' means are taken once and given to every chunk.

Into a store in a local folder, each chunk is converted into a chunk-sized array and written
straight to its file, as Zarr 2 lays chunks out; other stores are written through Zarr. The
chunks are converted and written on a ``dask.distributed`` Client when one is active (its
workers read the capture by path, so it must be on a file system they share, and so must the
store; a chunk whose worker dies is written again by another), else on ``workers`` threads of
this process. Memory stays near a few chunks per worker thread whatever the capture's size.

A store given by path is written into a folder beside it, ``.NAME.part``, which replaces it
only once complete (cubelift_tools.atomic): a failed or interrupted export leaves the path as
it was, and the next export to the same path first removes whatever a killed one left beside
it. One export at a time per path.

``progress``, when given, is called in the calling process after each chunk is written, with
the number of lines written so far (chunks finish in any order). If a chunk fails, its
exception reaches the caller once the other chunks have been cancelled or have finished.
"""
from __future__ import annotations

import json
import numbers
import os
import threading
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import dask
import numcodecs  # type: ignore[import-untyped]  # ships no type information
import numpy as np
import zarr
from dask.base import get_scheduler

from cubelift_tools.atomic import replaced_when_complete
from cubelift_tools.capture import open_capture
from cubelift_tools.compression import DEFAULT_COMPRESSOR, zarr_encoding
from cubelift_tools.loader import selection_of
from cubelift_tools.pairing import PathLike
from cubelift_tools.parallel import Cancel, check_workers
from cubelift_tools.plan import DTypeOption, Span, WindowPlan, plan_windows
from cubelift_tools.references import ReferenceOption
from cubelift_tools.selection import AxisOption
from cubelift_tools.storage import protocol_of
from cubelift_tools.xarray_backend import dataset_of

VARIABLE = "cube"
LINE = "y"  # the dimension of the lines

Progress = Callable[[int], object]

ZARR_MARKERS = (".zgroup", ".zarray", "zarr.json")  # a Zarr store's root holds one of them


def _check_replaceable(store: Any) -> None:
    """Refuses a path that holds something other than a Zarr store: writing empties the folder."""
    if not isinstance(store, (str, os.PathLike)) or not os.path.exists(store):
        return
    if os.path.isdir(store) and (not os.listdir(store) or any(
            os.path.exists(os.path.join(store, marker)) for marker in ZARR_MARKERS)):
        return
    raise FileExistsError(f"{os.fspath(store)} exists and is not a Zarr store: not replacing it")


def _is_local_path(store: Any) -> bool:
    return isinstance(store, (str, os.PathLike)) and "://" not in os.fspath(store)


@contextmanager
def _written_whole(store: Any, overwrite: bool) -> Iterator[Any]:
    """Yields where to write `store`: for a path, a folder beside it that takes its place once
    the body has run; any other store is written in place."""
    if not _is_local_path(store):
        yield store
        return
    with replaced_when_complete([os.fspath(store)], overwrite) as (partial_store,):
        yield partial_store


class ChunkBuffers(threading.local):
    """Each thread's chunk-sized array, reused chunk after chunk: fresh memory for every chunk
    would cost the kernel's clearing of its pages each time."""

    array: Optional[np.ndarray] = None

    def chunk(self, shape: Tuple[int, int, int], dtype: np.dtype) -> np.ndarray:
        if self.array is None or self.array.shape != shape or self.array.dtype != dtype:
            self.array = np.empty(shape, dtype=dtype)
        return self.array


@dataclass(frozen=True)
class ChunkFiles:
    """How a store in a local folder keeps the cube's chunks, as Zarr 2 lays them out: a file
    per chunk named by its indices, holding the chunk in C order encoded by the array's
    compressor; a chunk at the end is padded to the full chunk shape."""

    folder: str
    chunk_lines: int
    compressor: Optional[Dict[str, Any]]

    @classmethod
    def of(cls, store: Any, dtype: np.dtype) -> Optional[ChunkFiles]:
        """The layout of the cube of values of `dtype` in `store`, or None unless it is one
        written here may take."""
        if not _is_local_path(store):
            return None
        folder = os.path.join(os.fspath(store), VARIABLE)
        with open(os.path.join(folder, ".zarray"), encoding="utf-8") as file:
            meta = json.load(file)
        bands, _, width = meta["shape"]
        chunk_bands, chunk_lines, chunk_width = meta["chunks"]
        if (np.dtype(meta["dtype"]) != dtype or meta["order"] != "C"
                or meta.get("filters") or meta.get("dimension_separator", ".") != "."
                or (chunk_bands, chunk_width) != (bands, width)):
            return None
        return cls(folder, chunk_lines, meta["compressor"])

    def write(self, plan: WindowPlan, span: Span, buffers: Optional[ChunkBuffers]) -> None:
        start, stop = span
        bands, _, width = plan.shape
        shape = (bands, self.chunk_lines, width)
        dtype = plan.result_dtype
        chunk = buffers.chunk(shape, dtype) if buffers is not None else np.empty(shape, dtype)
        plan.convert(start, stop, out=chunk[:, :stop - start, :])
        chunk[:, stop - start:, :] = 0  # an end chunk's padding, the same bytes every time
        data = chunk.data if self.compressor is None else numcodecs.get_codec(
            self.compressor).encode(chunk)
        # A chunk written again (its worker died) is written whole over the first attempt.
        with open(os.path.join(self.folder, f"0.{start // self.chunk_lines}.0"), "wb") as file:
            file.write(data)


def write_chunk(plan: WindowPlan, store: Any, span: Span, files: Optional[ChunkFiles] = None,
                buffers: Optional[ChunkBuffers] = None) -> int:
    """Converts lines start to stop into the store's cube; returns how many. Writing a chunk
    again writes the same bytes, so a chunk whose worker died is simply redone. With `files`,
    the chunk goes straight to its file (into a chunk of `buffers` when given)."""
    start, stop = span
    if files is not None:
        files.write(plan, span, buffers)
        return stop - start
    cube = zarr.open_array(store, path=VARIABLE, mode="r+")
    # Every chunk holds data. Zarr 3 would compare each with the fill value before writing it,
    # a slow pass over the chunk; Zarr 2, without with_config, writes every chunk as it is.
    with_config = getattr(cube, "with_config", None)
    if with_config is not None:
        cube = with_config({"write_empty_chunks": True})
    cube[:, start:stop, :] = plan.convert(start, stop)
    return stop - start


def _lines_counter(progress: Optional[Progress]) -> Callable[[int], None]:
    """Adds up the lines of finished chunks and reports the total."""
    done = 0

    def count(lines: int) -> None:
        nonlocal done
        done += lines
        if progress is not None:
            progress(done)
    return count


def _distributed_client() -> Any:
    """The active dask.distributed Client that dask.compute would use, or None."""
    client = getattr(get_scheduler(), "__self__", None)  # type: ignore[no-untyped-call]
    try:
        from distributed import Client
    except ImportError:
        return None
    return client if isinstance(client, Client) else None


def _run_on_client(client: Any, plan: WindowPlan, store: Any, files: Optional[ChunkFiles],
                   spans: List[Span], count: Callable[[int], None]) -> None:
    from distributed import as_completed

    # One graph key holds the plan, so each worker receives it (and the references' means)
    # once, and the scheduler can hand it again to a worker that replaces a dead one.
    shared = dask.delayed(plan, pure=True)  # type: ignore[attr-defined]
    # Not pure: a write must run again in the next export, never be taken from a former one.
    chunk = dask.delayed(write_chunk, pure=False)  # type: ignore[attr-defined]
    futures = client.compute([chunk(shared, store, span, files) for span in spans])
    try:
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            count(future.result())  # raises the chunk's exception here
    finally:
        client.cancel(futures)


def _checked_options(store: Any, chunk_lines: int, compressor: str,
                     workers: Optional[int]) -> Tuple[Dict[str, Any], int]:
    """The cube's encoding and the number of workers, once the options are checked; before
    anything is read."""
    if isinstance(chunk_lines, bool) or not isinstance(chunk_lines, numbers.Integral) or chunk_lines < 1:
        raise ValueError(f"chunk_lines must be a whole number of at least 1, got {chunk_lines!r}")
    encoding = {"_FillValue": None, **zarr_encoding(compressor)}
    workers = check_workers(workers)
    _check_replaceable(store)
    return encoding, workers


def write_zarr(path: PathLike, store: Any, *, bands: AxisOption = None,
               wavelengths: Optional[Sequence[float]] = None,
               wavelength_tolerance: Optional[float] = None, lines: AxisOption = None,
               samples: AxisOption = None, dark: ReferenceOption = None,
               white: ReferenceOption = None, references: Optional[str] = None,
               normalize: bool = False, derivative: bool = False, scale: bool = False,
               nodata: Optional[str] = None, dtype: DTypeOption = "float32",
               chunk_lines: int = 64, compressor: str = DEFAULT_COMPRESSOR,
               workers: Optional[int] = None, progress: Optional[Progress] = None,
               cancel: Optional[Cancel] = None,
               storage_options: Optional[Dict[str, Any]] = None) -> None:
    """Converts the capture at `path` (header or raw file) into the Zarr store `store` (a path
    or a Zarr store), replacing what is there, in chunks of `chunk_lines` lines. `path` and
    `store` may be URLs of remote stores, reached with `storage_options`. A path that
    holds anything but a Zarr store or an empty folder is refused.

    The options are load's, and so ``cubelift convert -o x.zarr``'s: `bands` or `wavelengths`
    (with `wavelength_tolerance`), `lines` and `samples` choose the part written; `dark`,
    `white` or references="auto" (the references beside the capture) calibrate it; `scale`
    applies the header's scaling, nodata="nan" marks its no-data samples; `normalize`,
    `derivative` and `dtype` ("float32", "float64" or "native") as in load. A selection that
    does not fit is a SelectionError before anything is read or written.

    `compressor` is one of cubelift_tools.compression.COMPRESSORS: "none" (the default, the
    quickest to write), "blosc-lz4" (Blosc, LZ4, byte shuffle: less to store, about three times
    the write time), "zarr-default" (the installed Zarr's own choice) or "blosc-zstd" (Blosc,
    Zstandard level 1, byte shuffle). Without a dask.distributed
    Client, `workers` threads write chunks side by side (default: the machine's cores, at
    most 8), and setting `cancel` from another thread abandons the export."""
    encoding, workers = _checked_options(store, chunk_lines, compressor, workers)
    capture = open_capture(path, storage_options=storage_options)
    selection = selection_of(capture, derivative, bands, wavelengths, lines, samples,
                             wavelength_tolerance)
    plan = plan_windows(capture, dark, white, references, normalize, derivative, workers,
                        scale=scale, nodata=nodata, dtype=dtype)
    _write(plan.select(selection), _remote_store(store, storage_options), chunk_lines, encoding,
           workers, progress, cancel, overwrite=True)


def _remote_store(store: Any, storage_options: Optional[Dict[str, Any]]) -> Any:
    """A URL of a remote store as a Zarr store with its options; anything else as it is."""
    if not isinstance(store, str) or protocol_of(store) is None:
        return store
    from zarr.storage import FsspecStore
    return FsspecStore.from_url(store, storage_options=storage_options or {})


def write_plan(plan: WindowPlan, store: Any, *, chunk_lines: int = 64,
               compressor: str = DEFAULT_COMPRESSOR, workers: Optional[int] = None,
               progress: Optional[Progress] = None, cancel: Optional[Cancel] = None,
               overwrite: bool = True) -> None:
    """Writes the cube of a window plan into the Zarr store `store`, as write_zarr does; a
    store given by path that exists is TargetExists unless `overwrite`."""
    encoding, workers = _checked_options(store, chunk_lines, compressor, workers)
    _write(plan, store, chunk_lines, encoding, workers, progress, cancel, overwrite)


def _write(plan: WindowPlan, store: Any, chunk_lines: int, encoding: Dict[str, Any], workers: int,
           progress: Optional[Progress], cancel: Optional[Cancel], overwrite: bool) -> None:
    dataset = dataset_of(plan)
    cube = dataset[VARIABLE].variable
    # The cube keeps its grid mapping, and has no fill value, so no reader masks its values.
    encoding = {**{key: value for key, value in cube.encoding.items() if key == "grid_mapping"},
                **encoding}
    # Only the cube is deferred; the coordinates, in memory, are written with the metadata.
    dataset[VARIABLE] = (cube.dims, cube.chunk({LINE: chunk_lines}).data,
                         {key: value for key, value in cube.attrs.items() if key != "_FillValue"})
    count = _lines_counter(progress)
    with _written_whole(store, overwrite) as target:
        # Metadata and coordinates only: the cube's deferred write is left undone.
        dataset.to_zarr(target, mode="w", compute=False, zarr_format=2, consolidated=True,
                        encoding={VARIABLE: encoding})
        files = ChunkFiles.of(target, plan.result_dtype)
        client = _distributed_client()
        if client is not None:
            _run_on_client(client, plan, target, files, list(plan.spans(chunk_lines)), count)
        else:
            buffers = ChunkBuffers()
            plan.run(lambda start, stop: write_chunk(plan, target, (start, stop), files, buffers),
                     chunk_lines, workers, done=count, cancel=cancel)
