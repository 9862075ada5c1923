"""A capture to Zarr in bounded memory, through the ``cubelift`` xarray engine and Dask.

    from cubelift_tools.zarr_export import write_zarr
    write_zarr("capture.hdr", "capture.zarr", chunk_lines=64)

The store holds the engine's Dataset: ``cube`` (band, line, sample) float32 in chunks of
``chunk_lines`` lines × all bands × all samples, the ``wavelength`` coordinates and the
attributes, bit for bit what ``xr.open_dataset(path, engine="cubelift", ...)`` gives (so
derivative and normalisation are off unless asked, unlike ``cubelift.convert``). The store is
Zarr format 2 with consolidated metadata, which every Zarr reader opens without warnings;
``cube`` has no fill value, so no reader masks or rewrites any of its values, NaNs included.

The work runs on Dask's current scheduler: a ``dask.distributed`` Client when one is active
(its workers read the capture by path, so it must be on a file system they share, and so
must the store), else the one ``dask.config`` names (threads by default). Memory stays near
a few chunks per worker thread whatever the capture's size.

``progress``, when given, is called in the calling process after each chunk is written, with
the number of lines written so far (chunks finish in any order). If a chunk fails, its
exception reaches the caller and the remaining chunks are cancelled; the store is then
incomplete and must not be used.
"""
from __future__ import annotations

import contextlib
import numbers
import os
from typing import Any, Callable, ContextManager, List, Optional, Tuple, Union

import dask
import xarray as xr
from dask.base import get_scheduler
from dask.callbacks import Callback
from dask.delayed import Delayed

from cubelift_tools.envi import PathLike, Reference

VARIABLE = "cube"
LINE = "line"

Progress = Callable[[int], object]
ChunkWrite = Tuple[Delayed, int]  # a deferred region write and its line count


ZARR_MARKERS = (".zgroup", ".zarray", "zarr.json")  # a Zarr store's root holds one of them


def _check_replaceable(store: Any) -> None:
    """Refuses a path that holds something other than a Zarr store: writing empties the folder."""
    if not isinstance(store, (str, os.PathLike)) or not os.path.exists(store):
        return
    if os.path.isdir(store) and (not os.listdir(store) or any(
            os.path.exists(os.path.join(store, marker)) for marker in ZARR_MARKERS)):
        return
    raise FileExistsError(f"{os.fspath(store)} exists and is not a Zarr store: not replacing it")


def _open_chunked(path: PathLike, chunk_lines: int, **mode: Any) -> xr.Dataset:
    dataset = xr.open_dataset(path, engine="cubelift", chunks={LINE: chunk_lines}, **mode)
    # The coordinates are tiny: in memory, they are written with the metadata.
    return dataset.assign_coords({name: dataset[name].compute() for name in dataset.coords})


def _chunk_writes(dataset: xr.Dataset, store: Any) -> List[ChunkWrite]:
    """One deferred region write per chunk of lines, as (delayed, line count)."""
    cube = dataset[[VARIABLE]].drop_vars(list(dataset.coords))
    writes = []
    start = 0
    for lines in cube.chunks[LINE]:
        region = slice(start, start + lines)
        delayed = cube.isel({LINE: region}).to_zarr(store, region={LINE: region}, compute=False,
                                                    write_empty_chunks=True)
        writes.append((delayed, lines))
        start += lines
    return writes


class _LinesWritten(Callback):
    """Reports each finished chunk write of a local Dask scheduler (callbacks run in the
    calling thread)."""

    def __init__(self, writes: List[ChunkWrite], progress: Progress) -> None:
        super().__init__()  # type: ignore[no-untyped-call]
        self._lines = {delayed.key: lines for delayed, lines in writes}
        self._progress = progress
        self._done = 0

    def _posttask(self, key: object, result: object, dsk: object, state: object,
                  worker_id: object) -> None:
        lines = self._lines.get(key)
        if lines is not None:
            self._done += lines
            self._progress(self._done)


def _distributed_client() -> Any:
    """The active dask.distributed Client that dask.compute would use, or None."""
    client = getattr(get_scheduler(), "__self__", None)  # type: ignore[no-untyped-call]
    try:
        from distributed import Client
    except ImportError:
        return None
    return client if isinstance(client, Client) else None


def _run_on_client(client: Any, writes: List[ChunkWrite], progress: Progress) -> None:
    from distributed import as_completed

    futures = client.compute([delayed for delayed, _ in writes])
    lines = {future.key: count for future, (_, count) in zip(futures, writes)}
    done = 0
    try:
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            future.result()  # raises the chunk's exception here
            done += lines[future.key]
            progress(done)
    finally:
        client.cancel(futures)


def write_zarr(path: PathLike, store: Any, *, dark: Union[PathLike, Reference, None] = None,
               white: Union[PathLike, Reference, None] = None, references: Optional[str] = None,
               normalize: bool = False, derivative: bool = False, chunk_lines: int = 64,
               progress: Optional[Progress] = None) -> None:
    """Converts the capture at `path` (header or raw file) into the Zarr store `store` (a path
    or a Zarr store), replacing what is there, in chunks of `chunk_lines` lines. A path that
    holds anything but a Zarr store or an empty folder is refused. The options are the
    engine's (references="auto" takes the references beside the capture)."""
    if isinstance(chunk_lines, bool) or not isinstance(chunk_lines, numbers.Integral) or chunk_lines < 1:
        raise ValueError(f"chunk_lines must be a whole number of at least 1, got {chunk_lines!r}")
    _check_replaceable(store)
    dataset = _open_chunked(path, chunk_lines, dark=dark, white=white, references=references,
                            normalize=normalize, derivative=derivative)
    # Metadata and coordinates now; the cube's deferred write is replaced by the chunk writes.
    dataset.to_zarr(store, mode="w", compute=False, zarr_format=2, consolidated=True,
                    encoding={VARIABLE: {"_FillValue": None}})
    writes = _chunk_writes(dataset, store)
    client = _distributed_client()
    if client is not None:
        _run_on_client(client, writes, progress or (lambda lines: None))
        return
    reporting: ContextManager[object] = (_LinesWritten(writes, progress) if progress
                                         else contextlib.nullcontext())
    with reporting:
        dask.compute(*(delayed for delayed, _ in writes))
