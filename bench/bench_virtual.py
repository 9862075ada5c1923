#!/usr/bin/env python3
"""Times ENVI captures as virtual Zarr: building their references, and reading through them from an S3 server
against cubelift_tools.load by ranges and rasterio's /vsis3/.

    python3 bench/bench_virtual.py                  # default size: updates the virtual section of bench/RESULTS.md
    python3 bench/bench_virtual.py --size small     # seconds-long smoke run, writes no file

It needs the virtual extra (zarr 3, VirtualiZarr, kerchunk, obstore); without it, it says so and stops.

Building: the scene of cubelift_tools.synthetic as uint16 band-sequential and band-interleaved-by-line ENVI
pairs (bench_remote.py's file and its by-line twin), and a 10 GB capture of each interleave given as a header and
a sparse data file (truncated to its size: no sample is ever written). For each, the references are built the
two ways cubelift offers: kerchunk JSON (open_references, kerchunk_refs, the JSON text) and VirtualiZarr's
parser (EnviParser, which gives a ManifestStore). The bytes the process reads while building are taken from
/proc/self/io (rchar, every read of any file or socket) and from the extension's own count; the header's
bytes are the only ones expected. The band-sequential scene's references are also built by the parser from
the S3 server, where a proxy counts what the server sends and a wrapper of the store what it returns by object.

Reading: both scene files uploaded to moto's S3 server (bench_remote.py's helper process, proxy and upload),
each read whole and as three bands, into float32 (band, line, sample), by

- cubelift_tools.load by ranges (bench_remote.py's call);
- rasterio through GDAL's /vsis3/ (bench_remote.py's call);
- Zarr through cubelift's references: zarr-python 3 reading the ManifestStore of EnviParser, whose registry
  reaches the bucket with obstore; the store is made once, before timing, as a user's persisted references
  are; each timed read opens the array, reads the selection and casts it;
- the same through kerchunk JSON with xarray's engine="kerchunk" (fsspec/s3fs underneath);
- Zarr through references chunked as VirtualiZarr's prototype ENVI parser chunks (one chunk per band of a
  band-sequential file, one per line of the others), made by changing the chunk shape of cubelift's own
  references; where that shape is cubelift's, the row is not repeated.

Every method's values are checked equal, bit for bit, to cubelift's before anything is timed. Each round runs
every method once, in a shuffled order. Requests and bytes are counted by the proxy in separate, untimed runs.
"""
from __future__ import annotations

import argparse
import dataclasses
import importlib
import math
import os
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timezone
from functools import partial
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, Iterator, Optional

import numpy as np
from bench_convert import (
    Method,
    Mismatch,
    Row,
    Target,
    check_results,
    machine_description,
    milliseconds,
    ratio,
    shown,
    time_rounds,
    versions,
)
from bench_layouts import LayoutFile, scene_counts, write_envi_header, write_layout
from bench_partial import SIZES as PARTIAL_SIZES
from bench_partial import UINT16, bytes_read_by, megabytes
from bench_partial import Size as PartialSize
from bench_write import min_and_median, rows_of, target_lines
from report_sections import write_section

import cubelift
import cubelift_tools

try:  # the virtual extra, and the S3 server bench_remote.py runs
    import xarray as xr
    import zarr
    from bench_remote import (
        BUCKET,
        CUBELIFT,
        KEY,
        RASTERIO,
        REGION,
        SECRET,
        Remote,
        Servers,
        Transfer,
        cubelift_load,
        rasterio,
        rasterio_read,
        servers,
        upload,
    )
    from obspec_utils.registry import ObjectStoreRegistry
    from obstore.store import LocalStore, S3Store

    from cubelift_tools import virtual

    for package in ("virtualizarr", "kerchunk"):  # what EnviParser and engine="kerchunk" import when called
        importlib.import_module(package)
except ImportError as error:
    MISSING: Optional[str] = str(error.name).partition(".")[0]
else:
    MISSING = None

BENCH_DIR = Path(__file__).resolve().parent
INTERLEAVES = ("bsq", "bil")
KERCHUNK_BUILD = "kerchunk JSON: open_references, kerchunk_refs, JSON text"
PARSER_BUILD = "VirtualiZarr parser: EnviParser → ManifestStore"
ZARR = "Zarr through cubelift's references (ManifestStore, obstore)"
KERCHUNK = "xarray engine='kerchunk' through cubelift's references (fsspec/s3fs)"
PROTOTYPE = "Zarr through the prototype's chunking (ManifestStore, obstore)"
BUILD_LIMIT, ZARR_LIMIT, RASTERIO_LIMIT = 0.050, 1.5, 1.0  # seconds; × cubelift's load; × rasterio's read
GIGABYTE = 1e9
SOFTWARE = ("zarr", "xarray", "virtualizarr", "kerchunk", "obstore", "moto")


@dataclass(frozen=True)
class Size:
    scene: PartialSize  # the capture and its three bands, as bench_remote.py reads them
    rounds: int  # of the reads
    big: tuple[int, int, int]  # samples, lines, bands of the sparse capture
    build_rounds: int


SIZES = {"default": Size(PARTIAL_SIZES["default"], rounds=3, big=(1000, 22400, 224), build_rounds=7),  # 10.0 GB
         "small": Size(PARTIAL_SIZES["small"], rounds=2, big=(100, 400, 32), build_rounds=3)}


# ---------------------------------------------------------------- the prototype's chunking

@contextmanager
def prototype_chunking(interleave: str) -> Iterator[None]:
    """References made while this lasts are chunked as VirtualiZarr's prototype ENVI parser chunks: a whole band
    of a band-sequential file, one line (of every band) of the others."""
    kept = virtual.lines_per_chunk
    virtual.lines_per_chunk = lambda line_bytes, lines: lines if interleave == "bsq" else 1
    try:
        yield
    finally:
        virtual.lines_per_chunk = kept


# ---------------------------------------------------------------- building references

def local_registry() -> ObjectStoreRegistry:
    return ObjectStoreRegistry({"file://": LocalStore()})


def build_kerchunk(header: str, storage_options: Optional[dict[str, str]] = None) -> str:
    return virtual.dumps(virtual.kerchunk_refs(virtual.open_references(header, storage_options)))


def build_manifest(header: str, registry: ObjectStoreRegistry) -> Any:
    return virtual.EnviParser()(header, registry)


@dataclass(frozen=True)
class Built:
    """References built for one capture, one way."""

    capture: str
    builder: str
    chunks: int
    data_bytes: int  # of the capture
    header_bytes: int
    row: Row
    read: Optional[int]  # rchar over the build, or, from the server, the bytes it sent
    data_read: Optional[int]  # of the data file
    extension_read: Optional[int] = None  # the extension's own count (local files)
    requests: Optional[int] = None  # from the server
    ranges_seconds: Optional[float] = None  # the min time of the chunk ranges alone


def extension_bytes_by(call: Callable[[], object]) -> int:
    before = cubelift._bytes_read()
    call()
    return cubelift._bytes_read() - before


def times_of(call: Callable[[], object], rounds: int) -> list[float]:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def chunk_count(header: str) -> int:
    return sum(1 for _ in virtual.open_references(header).ranges())


def build_locally(file: LayoutFile, name: str, rounds: int) -> list[Built]:
    """Both builders on a local capture: their times, and what the process read while building (the first call,
    before any timing, warms imports and caches)."""
    builders = {KERCHUNK_BUILD: partial(build_kerchunk, file.header),
                PARSER_BUILD: partial(build_manifest, file.header, local_registry())}
    own = bytes_read_by(lambda: None)  # reading /proc/self/io itself
    references = virtual.open_references(file.header)
    ranges = min(times_of(lambda: list(references.ranges()), rounds))
    built = []
    for builder, call in builders.items():
        call()
        read = bytes_read_by(call)
        read = None if read is None or own is None else read - own
        header = os.path.getsize(file.header)
        built.append(Built(name, builder, chunk_count(file.header), os.path.getsize(file.raw), header,
                           Row(Method(builder, call), times_of(call, rounds)), read,
                           None if read is None else read - header, extension_bytes_by(call),
                           ranges_seconds=ranges))
    return built


def sparse_capture(folder: Path, interleave: str, big: tuple[int, int, int]) -> LayoutFile:
    """A header and a data file of its full size that holds no written byte."""
    width, lines, bands = big
    stem = folder / f"sparse_{interleave}"
    file = LayoutFile(f"{stem}.hdr", f"{stem}.raw", interleave, "uint16", UINT16.envi_code, "uint16",
                      width, lines, bands)
    with open(file.raw, "wb") as raw:
        raw.truncate(width * lines * bands * np.dtype(file.dtype).itemsize)
    write_envi_header(file)
    return file


class CountingStore:
    """An object store that names every call made of it, and counts the body bytes that get() returns by key."""

    def __init__(self, store: Any) -> None:
        self.store, self.calls, self.got = store, [], {}

    def __getattr__(self, name: str) -> Any:
        method = getattr(self.store, name)
        if not callable(method):
            return method

        def recorded(*args: Any, **kwargs: Any) -> Any:
            self.calls.append((name, args[0] if args else None))
            answer = method(*args, **kwargs)
            if name != "get":
                return answer
            body = bytes(answer.bytes())
            self.got[args[0]] = self.got.get(args[0], 0) + len(body)
            return SimpleNamespace(bytes=lambda: body)

        return recorded

    def data_bytes(self, key: str) -> Optional[int]:
        """What get() returned of `key`; None when another reading call reached it, uncounted."""
        uncounted = [name for name, of in self.calls if of == key and name.startswith("get") and name != "get"]
        return None if uncounted else self.got.get(key, 0)


def build_from_server(remote: Remote, counted: Remote, running: Servers, rounds: int) -> Built:
    """The parser's ManifestStore of the capture in the bucket: its time, and in a separate run through the
    proxy, what the server sent and what the store's calls returned of the data object."""
    call = partial(build_manifest, remote.header_url, s3_registry(remote.endpoint))
    call()
    store = CountingStore(s3_store(counted.endpoint))
    registry = ObjectStoreRegistry({f"s3://{BUCKET}": store})
    transfer = running.transfer_of(partial(build_manifest, counted.header_url, registry))
    return Built(f"{capture_name(remote.file)}, from the S3 server", PARSER_BUILD, chunk_count(remote.file.header),
                 os.path.getsize(remote.file.raw), os.path.getsize(remote.file.header),
                 Row(Method(PARSER_BUILD, call), times_of(call, rounds)), transfer.bytes,
                 store.data_bytes(remote.data_key), requests=transfer.requests)


# ---------------------------------------------------------------- reading through references

def s3_store(endpoint: str) -> S3Store:
    return S3Store(BUCKET, endpoint=endpoint, access_key_id=KEY, secret_access_key=SECRET, region=REGION,
                   client_options={"allow_http": True})


def s3_registry(endpoint: str) -> ObjectStoreRegistry:
    return ObjectStoreRegistry({f"s3://{BUCKET}": s3_store(endpoint)})


@dataclass(frozen=True)
class Reached:
    """A capture in the bucket, with its references made beforehand (as persisted references are), all reaching
    the server through one endpoint."""

    remote: Remote
    ours: Any  # ManifestStore
    prototype: Any  # ManifestStore, or None where its chunks are ours
    refs: dict[str, Any]  # kerchunk

    @property
    def kerchunk_options(self) -> dict[str, Any]:
        return {"remote_protocol": "s3", "remote_options": {**self.remote.storage_options, "asynchronous": True}}


def reach(remote: Remote) -> Reached:
    registry = s3_registry(remote.endpoint)
    ours = build_manifest(remote.header_url, registry)
    with prototype_chunking(remote.file.interleave):
        prototype = build_manifest(remote.header_url, registry)
    same = prototype_references(remote).chunks == our_references(remote).chunks
    refs = virtual.kerchunk_refs(virtual.open_references(remote.header_url, remote.storage_options))
    return Reached(remote, ours, None if same else prototype, refs)


def our_references(remote: Remote) -> virtual.References:
    return virtual.open_references(remote.file.header)


def prototype_references(remote: Remote) -> virtual.References:
    with prototype_chunking(remote.file.interleave):
        return virtual.open_references(remote.file.header)


def band_line_sample(values: np.ndarray, dims: tuple[str, ...]) -> np.ndarray:
    """Stored values in the file's order of dimensions as float32 (band, line, sample), as the others give."""
    order = [dims.index(name) for name in ("band", "y", "x")]
    return np.ascontiguousarray(values.transpose(order), dtype=np.float32)


def selection(dims: tuple[str, ...], bands: Optional[list[int]]) -> tuple[Any, ...]:
    return tuple(bands if name == "band" and bands is not None else slice(None) for name in dims)


def zarr_read(store: Any, bands: Optional[list[int]]) -> np.ndarray:
    array = zarr.open_array(store, path=virtual.CUBE, mode="r")
    dims = tuple(array.metadata.dimension_names)
    return band_line_sample(array.oindex[selection(dims, bands)], dims)


def zarr_through_ours(reached: Reached, bands: Optional[list[int]]) -> np.ndarray:
    return zarr_read(reached.ours, bands)


def zarr_through_prototype(reached: Reached, bands: Optional[list[int]]) -> np.ndarray:
    return zarr_read(reached.prototype, bands)


def kerchunk_read(reached: Reached, bands: Optional[list[int]]) -> np.ndarray:
    with xr.open_dataset(reached.refs, engine="kerchunk", mask_and_scale=False,
                         storage_options=reached.kerchunk_options) as ds:
        cube = ds[virtual.CUBE]
        if bands is not None:
            cube = cube.isel(band=bands)
        return band_line_sample(cube.values, cube.dims)


def remote_of(reader: Callable[[Remote, Optional[list[int]]], np.ndarray]) -> Callable[..., np.ndarray]:
    return lambda reached, bands: reader(reached.remote, bands)


def readers() -> dict[str, Callable[[Reached, Optional[list[int]]], np.ndarray]]:
    return {CUBELIFT: remote_of(cubelift_load), RASTERIO: remote_of(rasterio_read), ZARR: zarr_through_ours,
            KERCHUNK: kerchunk_read, PROTOTYPE: zarr_through_prototype}


@dataclass(frozen=True)
class Read:
    interleave: str
    name: str
    bands: Optional[list[int]]

    def method_name(self, tool: str) -> str:
        return f"{self.interleave}, {self.name}: {tool}"


def build_reads(interleave: str, size: Size) -> list[Read]:
    three = list(size.scene.three_bands)
    return [Read(interleave, "whole capture", None), Read(interleave, f"{len(three)} bands {tuple(three)}", three)]


def tools_of(reached: Reached) -> tuple[str, ...]:
    return tuple(tool for tool in readers() if tool != PROTOTYPE or reached.prototype is not None)


def build_methods(reads: list[Read], reached: Reached) -> list[Method]:
    methods = []
    for read in reads:
        anchor = read.method_name(CUBELIFT)
        methods += [Method(read.method_name(tool), partial(readers()[tool], bands=read.bands),
                           matches=None if tool == CUBELIFT else anchor,
                           missing="rasterio" if tool == RASTERIO and rasterio is None else None)
                    for tool in tools_of(reached)]
    return methods


def chunks_read(references: virtual.References, bands: Optional[list[int]]) -> int:
    """The chunks a read of `bands` (all: None) of every line touches."""
    per_axis = [len({band // chunk for band in bands}) if name == "band" and bands is not None
                else math.ceil(extent / chunk)
                for name, extent, chunk in zip(references.dims, references.shape, references.chunks)]
    return math.prod(per_axis)


# ---------------------------------------------------------------- one run

@dataclass
class FileReads:
    file: LayoutFile
    reads: list[Read]
    tools: tuple[str, ...]
    rows: dict[str, Row]
    counted: dict[str, Transfer]
    chunks: dict[str, int]  # by method name

    def best(self, read: Read, tool: str) -> Optional[float]:
        row = self.rows.get(read.method_name(tool))
        return row.best if row else None


@dataclass
class Measured:
    built: list[Built]
    files: list[FileReads]
    loads: tuple[float, float]


def capture_name(file: LayoutFile) -> str:
    return f"{file.interleave} scene"


def sparse_name(file: LayoutFile) -> str:
    return f"{file.interleave} header, sparse data file"


def file_size(nbytes: int) -> str:
    return f"{nbytes / GIGABYTE:.2f} GB" if nbytes >= GIGABYTE else f"{megabytes(nbytes)} MB"


def upload_beside(remote: Remote) -> None:
    """Another capture into the bucket that upload() made."""
    for path in (remote.file.header, remote.file.raw):
        remote.filesystem.put_file(path, f"{BUCKET}/{os.path.basename(path)}")


def chunks_of(reached: Reached, reads: list[Read], tools: tuple[str, ...]) -> dict[str, int]:
    references = {ZARR: our_references(reached.remote), KERCHUNK: our_references(reached.remote),
                  PROTOTYPE: prototype_references(reached.remote)}
    return {read.method_name(tool): chunks_read(references[tool], read.bands)
            for read in reads for tool in tools if tool in references}


def measure_reads(remote: Remote, counted_remote: Remote, running: Servers, size: Size) -> FileReads:
    reached, counted = reach(remote), reach(counted_remote)
    reads = build_reads(remote.file.interleave, size)
    methods = build_methods(reads, reached)
    tools = tools_of(reached)
    print(f"checking every method against cubelift bit for bit ({remote.file.interleave})", flush=True)
    check_results(methods, reached)
    print(f"timing the reads of the {remote.file.interleave} file, {size.rounds} rounds", flush=True)
    rows = rows_of(methods, time_rounds(methods, reached, size.rounds))
    print("counting requests", flush=True)
    transfers = {m.name: running.transfer_of(partial(m.run, counted)) for m in methods if m.available}
    return FileReads(remote.file, reads, tools, rows, transfers, chunks_of(reached, reads, tools))


def measure(folder: Path, size: Size) -> Measured:
    load_before = os.getloadavg()[0]
    print(f"writing the scene to {folder}", flush=True)
    counts = scene_counts(folder, size.scene)
    files = [write_layout(folder, counts, interleave, UINT16) for interleave in INTERLEAVES]
    sparse = [sparse_capture(folder, interleave, size.big) for interleave in INTERLEAVES]
    print(f"building references, {size.build_rounds} rounds", flush=True)
    built = [entry for file in files for entry in build_locally(file, capture_name(file), size.build_rounds)]
    built += [entry for file in sparse for entry in build_locally(file, sparse_name(file), size.build_rounds)]
    downloads = folder / "downloaded"
    downloads.mkdir(exist_ok=True)
    with servers() as running:
        remotes = [Remote(running.s3_url, file, downloads) for file in files]
        print("uploading the captures", flush=True)
        upload(remotes[0])
        for remote in remotes[1:]:
            upload_beside(remote)
        counted = [dataclasses.replace(remote, endpoint=running.proxy_url) for remote in remotes]
        built.append(build_from_server(remotes[0], counted[0], running, size.build_rounds))
        reads = [measure_reads(remote, proxied, running, size) for remote, proxied in zip(remotes, counted)]
    return Measured(built, reads, (load_before, os.getloadavg()[0]))


# ---------------------------------------------------------------- report

def build_table(m: Measured) -> str:
    lines = ["| capture | data file | chunks | references built by | min / median (ms) | read (bytes) "
             "| the extension read (bytes) | header (bytes) | data bytes read |",
             "|---|---:|---:|---|---:|---:|---:|---:|---:|"]
    for b in m.built:
        read = "—" if b.read is None else f"{b.read}" + (f" in {b.requests} requests" if b.requests else "")
        extension = "—" if b.extension_read is None else str(b.extension_read)
        lines.append(f"| {b.capture} | {file_size(b.data_bytes)} | {b.chunks} | {b.builder} "
                     f"| {min_and_median(b.row)} | {read} | {extension} | {b.header_bytes} "
                     f"| {shown(b.data_read, digits=0)} |")
    return "\n".join(lines)


def ranges_note(m: Measured) -> str:
    slowest = max((b for b in m.built if b.ranges_seconds is not None), key=lambda b: b.ranges_seconds or 0)
    return (f"Where the time goes: the chunks' byte ranges come from one `window_ranges` call per chunk, which "
            "the extension answers line by line before the lines are merged into one range; for the "
            f"{slowest.capture} capture ({slowest.chunks} chunks) the ranges alone took "
            f"{milliseconds(slowest.ranges_seconds)} ms of its {milliseconds(slowest.row.best)} ms; the rest is "
            "the header, Zarr's metadata, the small arrays and the JSON text or the manifest.")


def reads_table(m: Measured) -> str:
    lines = ["| file | read | method | min / median (ms) | × cubelift's load | × rasterio | chunks | requests "
             "| served (MB) |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|"]
    for f in m.files:
        for read in f.reads:
            for tool in f.tools:
                name = read.method_name(tool)
                row, counted = f.rows[name], f.counted.get(name)
                served = f"{counted.requests} | {megabytes(counted.bytes)}" if counted else " | "
                lines.append(f"| {f.file.interleave} | {read.name} | {tool} | {min_and_median(row)} "
                             f"| {shown(ratio(row.best, f.best(read, CUBELIFT)), '×')} "
                             f"| {shown(ratio(row.best, f.best(read, RASTERIO)), '×')} "
                             f"| {f.chunks.get(name, '')} | {served} |")
    return "\n".join(lines)


def targets(m: Measured) -> list[Target]:
    found = [Target("must", f"{b.capture}, {b.builder}: data bytes read ÷ the data file's bytes ≤ 0",
                    ratio(b.data_read, b.data_bytes), 0) for b in m.built]
    found += [Target("must", f"{b.capture}, {b.builder}: time ÷ {BUILD_LIMIT * 1000:.0f} ms ≤ 1",
                     ratio(b.row.best, BUILD_LIMIT), 1.0) for b in m.built if b.requests is None]
    for f in m.files:
        for read in f.reads:
            found.append(Target("must", f"{read.method_name(ZARR)} ≤ {ZARR_LIMIT} × {CUBELIFT}",
                                ratio(f.best(read, ZARR), f.best(read, CUBELIFT)), ZARR_LIMIT))
            found += [Target("must", f"{read.method_name(tool)} < {RASTERIO}",
                             ratio(f.best(read, tool), f.best(read, RASTERIO)), RASTERIO_LIMIT)
                      for tool in f.tools if tool not in (RASTERIO, PROTOTYPE)]
    return found


def same_chunking_note(m: Measured) -> str:
    same = [f.file.interleave for f in m.files if PROTOTYPE not in f.tools]
    if not same:
        return ""
    return (f"The prototype's chunking of the {', '.join(same)} file is cubelift's own (a whole band is "
            f"{megabytes(m.files[0].file.width * m.files[0].file.lines * 2)} MB, under the 16 MB a chunk may "
            "hold, so both make one chunk per band): no separate row. ")


def report(m: Measured, size_name: str, size: Size) -> str:
    scene = m.files[0].file
    software = [versions(), *(f"{name} {version_of(name)}" for name in SOFTWARE),
                f"cubelift {cubelift_tools.__version__}"]
    lines = [
        "## ENVI as virtual Zarr: references",
        "",
        f"- Machine: {machine_description()}; load average over one minute: {m.loads[0]:.2f} before the run, "
        f"{m.loads[1]:.2f} after it",
        f"- Software: {', '.join(software)}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: the scene of cubelift_tools.synthetic, {scene.width} samples × {scene.lines} lines × "
        f"{scene.bands} bands of uint16 counts, as bench_remote.py's band-sequential file and a band-interleaved-"
        f"by-line twin; and headers of {size.big[0]} × {size.big[1]} × {size.big[2]} uint16 captures of each "
        "interleave over sparse data files of their full size (truncated, never written)",
        "",
        "### Building references, from the header alone",
        "",
        f"{size.build_rounds} rounds each, one after another, after a first untimed call. Read is what the "
        "process read during one build (/proc/self/io's rchar, every file and socket, less the reading of that "
        "counter), and data bytes read are that less the header's bytes; the extension's count is of its own file "
        "reads. From the S3 server (the parser with an obstore `S3Store` in its registry), read is what the "
        "server sent (every response body, listings included, through the proxy) and data bytes read are what "
        "the store's calls returned of the data object; the 50 ms target is for local captures. "
        f"{KERCHUNK_BUILD} is `cubelift refs`'s work without the file write; {PARSER_BUILD} is what "
        "`virtualizarr.open_virtual_dataset(url, parser=EnviParser(), registry=...)` calls.",
        "",
        build_table(m),
        "",
        ranges_note(m),
        "",
        "### Reading through references from the local S3 server",
        "",
        f"moto's S3 server as in the remote section (bench_remote.py's helper process and proxy). {ZARR}: "
        "`zarr.open_array(store, path='cube', mode='r').oindex[...]` on the ManifestStore of "
        f"`EnviParser()('s3://{BUCKET}/...hdr', registry)` whose registry holds an obstore `S3Store` of the "
        f"bucket (zarr's default of {zarr.config.get('async.concurrency')} chunks in flight); {KERCHUNK}: "
        "`xr.open_dataset(refs, engine='kerchunk', mask_and_scale=False, storage_options={'remote_protocol': "
        "'s3', ...})` then `.isel(band=...)`; both cast to float32 (band, line, sample). The references are made "
        f"once before timing, as a user's persisted references are. {CUBELIFT} and {RASTERIO} are "
        f"bench_remote.py's calls. {PROTOTYPE}: the same store with the chunk shape changed to the prototype's "
        "(one chunk per band of the bsq file, per line of the bil one). Chunks: those the read touches; "
        "requests and served bytes: the proxy's, in a separate untimed run. "
        f"{size.rounds} rounds, interleaved, each method once per round in a shuffled order; ratios are of "
        "min times in the same run. Checked before timing: every method's float32 values equal cubelift's "
        "(`np.array_equal`, NaN equal to NaN).",
        "",
        reads_table(m),
        "",
        same_chunking_note(m) + "Three bands of the bil file: a chunk of cubelift's references holds lines of "
        "every band (that is what makes it one contiguous run of bytes), so Zarr reads the whole file for them, "
        "where cubelift's load asks for the three bands' bytes of each line.",
        "",
        "Targets:",
        "",
    ]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)",
                  ""]
    lines += target_lines(targets(m))
    lines += [
        "",
        "Rerun: `python3 bench/bench_virtual.py` (`--data DIR` keeps the files, `--rounds N`).",
        "",
    ]
    return "\n".join(lines)


def version_of(package: str) -> str:
    from importlib.metadata import version

    return version(package)


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224 and 10 GB sparse; small: a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds of the reads (default 3; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder that keeps the files (default: a temporary one)")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    return parser.parse_args()


def main() -> int:
    args = parse_arguments()
    if MISSING:
        print(f"bench_virtual.py needs {MISSING}: python3 -m pip install '.[virtual,cloud]' 'moto[server]' "
              "from cubelift's source folder; nothing measured", file=sys.stderr)
        return 0
    size = SIZES[args.size]
    if args.rounds:
        size = dataclasses.replace(size, rounds=args.rounds)
    try:
        if args.data:
            args.data.mkdir(parents=True, exist_ok=True)
            measured = measure(args.data, size)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-virtual-") as folder:
                measured = measure(Path(folder), size)
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    text = report(measured, args.size, size)
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "virtual", text)
        print(f"wrote the virtual section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
