#!/usr/bin/env python3
"""Times loading a capture from an S3 server: cubelift_tools.load by byte ranges, rasterio through GDAL's
/vsis3/, and downloading the object whole then loading it; and the two S3 clients cubelift could fetch with.

    python3 bench/bench_remote.py                  # default size: updates the remote section of bench/RESULTS.md
    python3 bench/bench_remote.py --size small     # seconds-long smoke run, writes no file

It writes the scene of cubelift_tools.synthetic as a uint16 band-sequential ENVI pair (bench_partial.py's file)
and uploads it to moto's S3 server, which runs on 127.0.0.1 in a helper process that this script starts and stops,
with a counting proxy in front of it. Two reads, the whole capture and three bands, each by

- cubelift_tools.load("s3://.../x.hdr", storage_options=..., bands=...): the byte ranges the read needs;
- rasterio through GDAL's /vsis3/ on the same server: read() or read(indexes=...), then astype(float32);
- the data and header objects downloaded whole (fsspec get_file), then cubelift_tools.load of the local copy.

Every method's values are checked equal, bit for bit, before anything is timed. Each round runs every method
once, in a shuffled order. The bytes each method transfers are counted by the proxy (the response bodies the
server sent, every request included) in separate, untimed runs, and for cubelift also by the ranges it asked
Storage.fetch for. Then the ranges of three reads are fetched by Storage.fetch with each client it can use
(obstore, as shipped when it is installed, and fsspec/s3fs), checked equal byte for byte and timed the same way.
"""
from __future__ import annotations

import argparse
import dataclasses
import http.client
import http.server
import io
import multiprocessing
import os
import sys
import tempfile
import threading
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timezone
from functools import partial
from multiprocessing.connection import Connection
from pathlib import Path
from typing import Callable, Iterator, Optional

import fsspec  # type: ignore[import-untyped]
import moto
import numpy as np
import s3fs  # type: ignore[import-untyped]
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
from bench_layouts import LayoutFile, scene_counts, write_layout
from bench_partial import SIZES as PARTIAL_SIZES
from bench_partial import UINT16, megabytes
from bench_partial import Size as PartialSize
from bench_write import min_and_median, rows_of, target_lines
from report_sections import write_section

import cubelift_tools
import cubelift_tools.loader
from cubelift_tools import obstore_ranges
from cubelift_tools.byte_ranges import Ranges, whole_ranges, window_ranges
from cubelift_tools.capture import open_capture
from cubelift_tools.selection import Selection
from cubelift_tools.storage import Storage, storage_of

try:
    import rasterio
    from rasterio.session import AWSSession
except ImportError:
    rasterio = None
try:
    import obstore
except ImportError:
    obstore = None

BENCH_DIR = Path(__file__).resolve().parent
BUCKET = "cubelift-bench"
KEY, SECRET, REGION = "testing", "testing", "us-east-1"
HELPER_START_SECONDS = 120

CUBELIFT = "cubelift_tools.load by ranges"
ONE_WINDOW = "the same, every line in one window (diagnostic)"
RASTERIO = "rasterio through /vsis3/"
DOWNLOAD = "download whole, then cubelift_tools.load"
TOOLS = (CUBELIFT, RASTERIO, DOWNLOAD)
WHOLE_TOOLS = (CUBELIFT, ONE_WINDOW, RASTERIO, DOWNLOAD)
FSSPEC = "Storage.fetch by fsspec/s3fs"
OBSTORE = "Storage.fetch by obstore"
RASTERIO_LIMIT, DOWNLOAD_LIMIT, BYTES_LIMIT = 0.5, 1.2, 1.2
UINT16_BYTES = 2


@dataclass(frozen=True)
class Size:
    scene: PartialSize  # the capture and its three bands, as bench_partial.py reads them
    rounds: int  # of the loads
    client_rounds: int  # of each set of ranges, per client


SIZES = {"default": Size(PARTIAL_SIZES["default"], rounds=3, client_rounds=5),
         "small": Size(PARTIAL_SIZES["small"], rounds=2, client_rounds=2)}


# ---------------------------------------------------------------- the servers, in a helper process
# Not in this process: GDAL's /vsis3/ hung there (the server thread blocked writing an answer that GDAL, called
# from this process's interpreter, never read), and a Python server here would share the interpreter lock with the
# clients it is timed for.

def keep_objects_as_bytes() -> None:
    """moto spools each object to a temporary file and reads all of it back on every GET, ranged or not: 310 ms
    for this capture's 287 MB, and a whole load by ranges took 26 minutes, when measured while writing this
    benchmark. Here each object stays one bytes object, which BytesIO hands back whole without copying it."""
    from moto.s3.models import FakeKey

    def store(key: FakeKey, value: bytes) -> None:
        key._value_buffer = io.BytesIO(bytes(value))
        key.contentsize = len(value)

    FakeKey.value = property(FakeKey.value.fget, store)


UNFORWARDED = {"connection", "keep-alive", "transfer-encoding"}
RELAYED_PIECE = 1 << 20  # bytes of an answer's body copied at a time


class CountingHandler(http.server.BaseHTTPRequestHandler):
    """Forwards each request to the server and its answer back, counting the answer's body bytes that
    reached the client."""

    server: CountingProxy

    def log_message(self, *args: object) -> None:  # quiet
        pass

    def forward(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        upstream = http.client.HTTPConnection(*self.server.upstream)
        try:
            upstream.request(self.command, self.path, body, dict(self.headers))
            answer = upstream.getresponse()
            self.send_response_only(answer.status, answer.reason)
            for name, value in answer.getheaders():
                if name.lower() not in UNFORWARDED:
                    self.send_header(name, value)
            self.send_header("Connection", "close")  # so the body may end with the connection
            self.end_headers()
            self.server.count_request()
            self.relay(answer)
        finally:
            upstream.close()

    def relay(self, answer: http.client.HTTPResponse) -> None:
        """The body a piece at a time, counted as it goes: a client that hangs up early (s3fs's get_file
        drops a first, unranged GET once it has the headers) is not counted for the rest."""
        while piece := answer.read(RELAYED_PIECE):
            try:
                self.wfile.write(piece)
            except (BrokenPipeError, ConnectionResetError):
                return
            self.server.count_bytes(len(piece))

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = forward


class CountingProxy(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, upstream: tuple[str, int]) -> None:
        super().__init__(("127.0.0.1", 0), CountingHandler)
        self.upstream = upstream
        self.lock = threading.Lock()
        self.bytes = self.requests = 0

    def count_request(self) -> None:
        with self.lock:
            self.requests += 1

    def count_bytes(self, body_bytes: int) -> None:
        with self.lock:
            self.bytes += body_bytes

    def take_count(self) -> tuple[int, int]:
        """(body bytes, requests) since the last call."""
        with self.lock:
            taken = self.bytes, self.requests
            self.bytes = self.requests = 0
        return taken

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"


def serve_until_stopped(connection: Connection) -> None:
    """The helper process: moto's S3 server and the counting proxy; answers each message with the proxy's count
    since the last one, until "stop"."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # a line per request otherwise
    keep_objects_as_bytes()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    proxy = CountingProxy(server.get_host_and_port())
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    host, port = server.get_host_and_port()
    connection.send((f"http://{host}:{port}", proxy.url))
    try:
        while connection.recv() != "stop":
            connection.send(proxy.take_count())
    finally:
        proxy.shutdown()
        server.stop()


@dataclass(frozen=True)
class Transfer:
    bytes: int  # response bodies the server sent
    requests: int


class Servers:
    def __init__(self, connection: Connection, s3_url: str, proxy_url: str) -> None:
        self.connection, self.s3_url, self.proxy_url = connection, s3_url, proxy_url

    def _count(self) -> tuple[int, int]:
        self.connection.send("count")
        counted: tuple[int, int] = self.connection.recv()
        return counted

    def transfer_of(self, call: Callable[[], object]) -> Transfer:
        """What the server sent for call(), which must reach it through proxy_url."""
        self._count()
        call()
        return Transfer(*self._count())


@contextmanager
def servers() -> Iterator[Servers]:
    spawn = multiprocessing.get_context("spawn")
    ours, theirs = spawn.Pipe()
    helper = spawn.Process(target=serve_until_stopped, args=(theirs,), daemon=True)
    helper.start()
    try:
        if not ours.poll(HELPER_START_SECONDS):
            raise RuntimeError("moto's S3 server did not start in its helper process")
        yield Servers(ours, *ours.recv())
    finally:
        if helper.is_alive():
            ours.send("stop")
        helper.join(HELPER_START_SECONDS)


# ---------------------------------------------------------------- the capture in the bucket

@dataclass(frozen=True)
class Remote:
    """The capture in the bucket, reached through `endpoint` (the server, or the counting proxy)."""

    endpoint: str
    file: LayoutFile  # the local original
    downloads: Path  # where the download method puts its copy

    @property
    def header_key(self) -> str:
        return os.path.basename(self.file.header)

    @property
    def data_key(self) -> str:
        return os.path.basename(self.file.raw)

    @property
    def header_url(self) -> str:
        return f"s3://{BUCKET}/{self.header_key}"

    @property
    def data_url(self) -> str:
        return f"s3://{BUCKET}/{self.data_key}"

    @property
    def storage_options(self) -> dict[str, str]:
        return {"key": KEY, "secret": SECRET, "endpoint_url": self.endpoint}

    @property
    def filesystem(self) -> s3fs.S3FileSystem:
        return fsspec.filesystem("s3", **self.storage_options)


def upload(remote: Remote) -> None:
    remote.filesystem.mkdir(BUCKET)
    for path in (remote.file.header, remote.file.raw):
        remote.filesystem.put_file(path, f"{BUCKET}/{os.path.basename(path)}")


# ---------------------------------------------------------------- the methods (bands=None: the whole capture)

def cubelift_load(remote: Remote, bands: Optional[list[int]]) -> np.ndarray:
    return cubelift_tools.load(remote.header_url, storage_options=remote.storage_options, bands=bands)


@contextmanager
def one_window() -> Iterator[None]:
    """load's window raised past the result's size, so one Storage.fetch call gets the ranges of every line:
    for a band-sequential file they all touch, so they merge and are cut into pieces of up to 8 MB. Not how
    load reads today; it shows what the shipped windows' many small requests cost."""
    kept = cubelift_tools.loader.WINDOW_BYTES
    cubelift_tools.loader.WINDOW_BYTES = 1 << 62
    try:
        yield
    finally:
        cubelift_tools.loader.WINDOW_BYTES = kept


def cubelift_load_one_window(remote: Remote, bands: Optional[list[int]]) -> np.ndarray:
    with one_window():
        return cubelift_load(remote, bands)


@contextmanager
def gdal_reaching(remote: Remote) -> Iterator[None]:
    """GDAL's configuration for the server. rasterio takes the credentials, the region and the endpoint only
    through a session, which sets AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION and AWS_S3_ENDPOINT.
    CPL_VSIL_CURL_NON_CACHED keeps /vsis3/ from serving a later open from the bytes an earlier one fetched."""
    session = AWSSession(aws_access_key_id=KEY, aws_secret_access_key=SECRET, region_name=REGION,
                         endpoint_url=remote.endpoint.removeprefix("http://"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the capture has no georeference
        with rasterio.Env(session=session, AWS_HTTPS="NO", AWS_VIRTUAL_HOSTING="FALSE",
                          CPL_VSIL_CURL_NON_CACHED=f"/vsis3/{BUCKET}/"):
            yield


def rasterio_read(remote: Remote, bands: Optional[list[int]]) -> np.ndarray:
    with gdal_reaching(remote), rasterio.open(f"/vsis3/{BUCKET}/{remote.data_key}") as dataset:
        indexes = None if bands is None else [band + 1 for band in bands]
        return dataset.read(indexes=indexes).astype(np.float32)


def download_then_load(remote: Remote, bands: Optional[list[int]]) -> np.ndarray:
    """Both objects fetched whole (over the copies of the previous call), then loaded from this machine."""
    for key in (remote.header_key, remote.data_key):
        remote.filesystem.get_file(f"{BUCKET}/{key}", str(remote.downloads / key))
    return cubelift_tools.load(remote.downloads / remote.header_key, bands=bands)


READERS = {CUBELIFT: cubelift_load, ONE_WINDOW: cubelift_load_one_window, RASTERIO: rasterio_read,
           DOWNLOAD: download_then_load}


@dataclass(frozen=True)
class Read:
    name: str
    bands: Optional[list[int]]
    tools: tuple[str, ...]

    def method_name(self, tool: str) -> str:
        return f"{self.name}: {tool}"

    def needed_bytes(self, file: LayoutFile) -> int:
        bands = file.bands if self.bands is None else len(self.bands)
        return bands * file.lines * file.width * UINT16_BYTES


def build_reads(size: Size) -> list[Read]:
    three = list(size.scene.three_bands)
    return [Read("whole capture", None, WHOLE_TOOLS), Read(f"{len(three)} bands {tuple(three)}", three, TOOLS)]


def build_methods(reads: list[Read]) -> list[Method]:
    methods = []
    for read in reads:
        anchor = read.method_name(CUBELIFT)
        methods += [Method(read.method_name(tool), partial(READERS[tool], bands=read.bands),
                           matches=None if tool == CUBELIFT else anchor,
                           missing="rasterio" if tool == RASTERIO and rasterio is None else None)
                    for tool in read.tools]
    return methods


# ---------------------------------------------------------------- bytes transferred

@contextmanager
def fetches_recorded() -> Iterator[list[Ranges]]:
    """The ranges of each Storage.fetch call while the context lasts."""
    recorded: list[Ranges] = []
    original = Storage.fetch

    def recording(self: Storage, path: str, ranges: Ranges, size: Optional[int] = None) -> list[bytes]:
        recorded.append(list(ranges))
        return original(self, path, ranges, size)

    Storage.fetch = recording  # type: ignore[method-assign]
    try:
        yield recorded
    finally:
        Storage.fetch = original  # type: ignore[method-assign]


@dataclass(frozen=True)
class Counted:
    first: Transfer
    second: Transfer  # the same unless something cached what the first fetched
    fetches: list[Ranges]  # Storage.fetch calls of the first run

    @property
    def fetched_bytes(self) -> int:
        return sum(stop - start for ranges in self.fetches for start, stop in ranges)

    @property
    def fetched_ranges(self) -> int:
        return sum(len(ranges) for ranges in self.fetches)


def count_transfers(method: Method, counted: Remote, servers: Servers) -> Counted:
    with fetches_recorded() as fetches:
        first = servers.transfer_of(partial(method.run, counted))
    return Counted(first, servers.transfer_of(partial(method.run, counted)), fetches)


# ---------------------------------------------------------------- the two clients

@dataclass(frozen=True)
class RangeSet:
    name: str
    ranges: Ranges


def range_sets(remote: Remote, reads: list[Read], counted: dict[str, Counted]) -> list[RangeSet]:
    """The whole capture's ranges as whole_ranges cuts them, one window of the whole load as it fetches
    them today, and the three bands' ranges, as window_ranges computes them."""
    capture = open_capture(remote.header_url, storage_options=remote.storage_options)
    size = storage_of(remote.data_url, remote.storage_options).size(remote.data_url)
    whole_load = counted[reads[0].method_name(CUBELIFT)].fetches
    three = reads[1]
    return [RangeSet("the whole file, `whole_ranges`", whole_ranges(size)),
            RangeSet(f"one window of the whole load (1 of {len(whole_load)} fetches)", whole_load[0]),
            RangeSet(f"{three.name}, `window_ranges`",
                     window_ranges(capture, Selection(tuple(three.bands), range(capture.height),
                                                        range(capture.width))))]


def fsspec_fetch(remote: Remote, ranges: Ranges) -> list[bytes]:
    """Storage.fetch with obstore out of the way: what cubelift fetches with when obstore is not installed."""
    store_and_key = obstore_ranges.store_and_key
    obstore_ranges.store_and_key = lambda *args: None
    try:
        return storage_of(remote.data_url, remote.storage_options).fetch(remote.data_url, ranges)
    finally:
        obstore_ranges.store_and_key = store_and_key


def obstore_fetch(remote: Remote, ranges: Ranges) -> list:
    """Storage.fetch as shipped: obstore's get_async with a range, 16 ranges in flight."""
    storage = storage_of(remote.data_url, remote.storage_options)
    if obstore_ranges.store_and_key(storage.protocol, storage.options, remote.data_url) is None:
        raise Mismatch("obstore does not reach the benchmark's server with these storage options")
    return storage.fetch(remote.data_url, ranges)


def client_methods(remote: Remote) -> list[Method]:
    if obstore is None:
        return [Method(FSSPEC, partial(fsspec_fetch, remote)), Method(OBSTORE, list, missing="obstore")]  # never run
    return [Method(FSSPEC, partial(fsspec_fetch, remote)), Method(OBSTORE, partial(obstore_fetch, remote))]


def check_clients(methods: list[Method], ranges: RangeSet) -> None:
    expected, *others = [m for m in methods if m.available]
    fetched = expected.run(ranges.ranges)
    for method in others:
        if [bytes(part) for part in method.run(ranges.ranges)] != fetched:
            raise Mismatch(f"{ranges.name}: {method.name} fetched other bytes than {expected.name}")


def time_clients(remote: Remote, sets: list[RangeSet], rounds: int) -> dict[str, dict[str, Row]]:
    methods = client_methods(remote)
    timed = {}
    for ranges in sets:
        check_clients(methods, ranges)
        print(f"timing the clients on {ranges.name}, {rounds} rounds", flush=True)
        timed[ranges.name] = rows_of(methods, time_rounds(methods, ranges.ranges, rounds))
    return timed


# ---------------------------------------------------------------- one run

@dataclass
class Measured:
    file: LayoutFile
    reads: list[Read]
    rows: dict[str, Row]
    counted: dict[str, Counted]
    sets: list[RangeSet]
    clients: dict[str, dict[str, Row]]
    loads: tuple[float, float]

    def best(self, read: Read, tool: str) -> Optional[float]:
        return self.rows[read.method_name(tool)].best

    def served(self, read: Read, tool: str) -> Optional[int]:
        counted = self.counted.get(read.method_name(tool))
        return counted.first.bytes if counted else None


def measure(folder: Path, size: Size) -> Measured:
    load_before = os.getloadavg()[0]
    print(f"writing the scene to {folder}", flush=True)
    file = write_layout(folder, scene_counts(folder, size.scene), "bsq", UINT16)
    downloads = folder / "downloaded"
    downloads.mkdir(exist_ok=True)
    reads = build_reads(size)
    methods = build_methods(reads)
    with servers() as running:
        remote = Remote(running.s3_url, file, downloads)
        counted_remote = dataclasses.replace(remote, endpoint=running.proxy_url)
        print("uploading the capture", flush=True)
        upload(remote)
        print("checking every method against cubelift bit for bit", flush=True)
        check_results(methods, remote)
        print(f"timing the loads, {size.rounds} rounds", flush=True)
        rows = rows_of(methods, time_rounds(methods, remote, size.rounds))
        print("counting the bytes each method transfers", flush=True)
        counted = {m.name: count_transfers(m, counted_remote, running) for m in methods if m.available}
        sets = range_sets(remote, reads, counted)
        clients = time_clients(remote, sets, size.client_rounds)
    return Measured(file, reads, rows, counted, sets, clients, (load_before, os.getloadavg()[0]))


# ---------------------------------------------------------------- report

def load_rows(m: Measured, read: Read) -> list[str]:
    rasterio_best, download_best = m.best(read, RASTERIO), m.best(read, DOWNLOAD)
    lines = []
    for tool in read.tools:
        row = m.rows[read.method_name(tool)]
        counted = m.counted.get(row.method.name)
        served = f"{megabytes(counted.first.bytes)} | {counted.first.requests}" if counted else "| "
        fetched = (f"{megabytes(counted.fetched_bytes)} in {counted.fetched_ranges} ranges, "
                   f"{len(counted.fetches)} fetches" if counted and counted.fetches else "")
        lines.append(f"| {read.name} | {tool} | {min_and_median(row)} | {shown(ratio(row.best, rasterio_best), '×')} "
                     f"| {shown(ratio(row.best, download_best), '×')} | {served} | {fetched} "
                     f"| {megabytes(read.needed_bytes(m.file))} |")
    return lines


def loads_table(m: Measured) -> str:
    lines = ["| read | method | min / median (ms) | × rasterio | × download then load | served (MB) | requests "
             "| cubelift's Storage.fetch | needed (MB) |",
             "|---|---|---:|---:|---:|---:|---:|---|---:|"]
    for read in m.reads:
        lines += load_rows(m, read)
    return "\n".join(lines)


def clients_table(m: Measured) -> str:
    lines = [f"| ranges | count, MB | {FSSPEC} min / median (ms) | {OBSTORE} min / median (ms) "
             "| obstore ÷ fsspec (min) |",
             "|---|---:|---:|---:|---:|"]
    for ranges in m.sets:
        rows = m.clients[ranges.name]
        total = sum(stop - start for start, stop in ranges.ranges)
        lines.append(f"| {ranges.name} | {len(ranges.ranges)}, {megabytes(total)} "
                     f"| {min_and_median(rows[FSSPEC])} | {min_and_median(rows[OBSTORE])} "
                     f"| {shown(ratio(rows[OBSTORE].best, rows[FSSPEC].best), '×')} |")
    return "\n".join(lines)


def targets(m: Measured) -> list[Target]:
    whole, three = m.reads
    served = m.served(three, CUBELIFT)
    return [
        Target("must", f"{whole.name}: {CUBELIFT} ≤ {RASTERIO_LIMIT} × {RASTERIO}",
               ratio(m.best(whole, CUBELIFT), m.best(whole, RASTERIO)), RASTERIO_LIMIT),
        Target("must", f"{whole.name}: {CUBELIFT} ≤ {DOWNLOAD_LIMIT} × {DOWNLOAD}",
               ratio(m.best(whole, CUBELIFT), m.best(whole, DOWNLOAD)), DOWNLOAD_LIMIT),
        Target("must", f"{three.name}: {CUBELIFT} transfers ≤ {BYTES_LIMIT} × the bytes it needs (all it was "
               "served: the header and listings too)", ratio(served, three.needed_bytes(m.file)), BYTES_LIMIT),
    ]


def cache_check(m: Measured) -> str:
    cached = [name for name, counted in m.counted.items() if counted.second.bytes < counted.first.bytes]
    if cached:
        return "**a second run was served fewer bytes than the first, so something cached them:** " + "; ".join(cached)
    return "every method's second run was served as many bytes as its first: nothing was cached between calls"


def request_cost(m: Measured) -> str:
    """How the whole load fetches its bytes, against the same load in one window and against fetching the
    same file in long ranges."""
    whole = m.reads[0]
    counted, joined = (m.counted[whole.method_name(tool)] for tool in (CUBELIFT, ONE_WINDOW))
    pieces = m.sets[0]
    return (f"How the whole load fetches: {counted.fetched_ranges} ranges of about "
            f"{megabytes(counted.fetched_bytes // max(counted.fetched_ranges, 1))} MB in {len(counted.fetches)} "
            "calls of Storage.fetch, one per window of a few bands and every line (the bands of a "
            "band-sequential file lie together, so a window is one range, cut into 8 MB pieces), windows side "
            "by side on the load's threads. The diagnostic row reads the same bytes with one call, in "
            f"{joined.fetched_ranges} pieces of up to 8 MB: "
            f"{shown(ratio(m.best(whole, ONE_WINDOW), m.best(whole, CUBELIFT)), '×')} the time of the load as "
            f"shipped and {shown(ratio(m.best(whole, ONE_WINDOW), m.best(whole, DOWNLOAD)), '×')} the download "
            f"then load; the whole file in {len(pieces.ranges)} ranges of up to 8 MB (`whole_ranges`) took "
            f"{milliseconds(m.clients[pieces.name][OBSTORE].best)} ms to fetch with obstore and "
            f"{milliseconds(m.clients[pieces.name][FSSPEC].best)} ms with fsspec/s3fs.")


def client_verdict(m: Measured) -> str:
    rows = [m.clients[ranges.name] for ranges in m.sets]
    if not all(r[OBSTORE].method.available for r in rows):
        return "obstore is not installed: no comparison of the clients."
    ratios = [ratio(r[OBSTORE].best, r[FSSPEC].best) for r in rows]
    faster = "obstore" if all(value < 1 for value in ratios) else "neither client on every set"
    each = ", ".join(f"{shown(value, '×')} on {ranges.name}" for value, ranges in zip(ratios, m.sets))
    return (f"Faster here: {faster} (obstore's min time over fsspec's: {each}). Both rows are `Storage.fetch` "
            "with the same ranges, 16 in flight, one request each: by fsspec/s3fs's `cat_ranges`, and by obstore's "
            "`get_async` with a range, which cubelift uses for S3 and HTTP objects when obstore is installed and the "
            "storage options say all it needs (credentials or anonymous access, an endpoint or a region); "
            "otherwise, and for other stores, it fetches with fsspec.")


NOTES = (
    "What bounds these figures: moto is a Python server (Flask under Werkzeug's threaded server, one interpreter "
    "lock, a new connection for every request), so every request costs it milliseconds of CPU, and it shares "
    "the machine's 2 cores with the clients. A read made of many small requests is bound by the server here, "
    "not by the bytes; on a real store each request costs a round trip instead, with far more of them in "
    "flight. As shipped, moto also reads the whole object back for every GET (310 ms for this 287 MB object, "
    "and 26 minutes for a whole load by ranges, measured while writing this benchmark), which no real store "
    "does: this benchmark's server keeps each object as one bytes object instead (`keep_objects_as_bytes`), so "
    "a range costs its own bytes. The servers run in a helper process: with moto in the benchmark's own "
    "process, GDAL's /vsis3/ hung on the request for a missing `.msk` object. The machine is shared and its "
    "load changes during a run: rerun on a quiet machine before reading much into ratios near a target.")


def report(m: Measured, size_name: str, rounds: int, client_rounds: int) -> str:
    file = m.file
    software = [versions(), f"fsspec {fsspec.__version__}", f"s3fs {s3fs.__version__}", f"moto {moto.__version__}",
                f"obstore {obstore.__version__}" if obstore else "obstore not installed",
                f"cubelift {cubelift_tools.__version__}"]
    lines = [
        "## Captures in object storage: a local S3 server",
        "",
        f"- Machine: {machine_description()}; load average over one minute: {m.loads[0]:.2f} before the run, "
        f"{m.loads[1]:.2f} after it",
        f"- Software: {', '.join(software)}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: {file.width} samples × {file.lines} lines × {file.bands} bands, the scene of "
        f"cubelift_tools.synthetic as uint16 counts, band-sequential (bench_partial.py's bsq file), "
        f"{file.size_mb:.1f} MB, uploaded with its header to `s3://{BUCKET}/` on moto's S3 server "
        "(`ThreadedMotoServer` on 127.0.0.1, in a helper process the benchmark starts and stops)",
        f"- {CUBELIFT}: `cubelift_tools.load('s3://{BUCKET}/{os.path.basename(file.header)}', storage_options="
        "{'key': ..., 'secret': ..., 'endpoint_url': ...}, bands=...)` with load's default threads. "
        f"{RASTERIO}: `rasterio.Env(session=AWSSession(..., endpoint_url=host:port), AWS_HTTPS='NO', "
        "AWS_VIRTUAL_HOSTING='FALSE', CPL_VSIL_CURL_NON_CACHED=...)`, `rasterio.open('/vsis3/...raw')`, "
        "`read()` or `read(indexes=[b + 1, ...])`, `.astype(np.float32)`; GDAL's block cache keeps its default "
        f"and `CPL_VSIL_CURL_NON_CACHED` stops /vsis3/ from reusing bytes between opens. {DOWNLOAD}: "
        "`fs.get_file` of the data and header objects to a local folder, then `cubelift_tools.load` of the copy "
        "with the same bands. The diagnostic row is cubelift_tools.load with `cubelift_tools.loader.WINDOW_BYTES` "
        "raised for the call, so that one window covers every line: not how load reads today, and not in the "
        "targets",
        f"- {rounds} rounds, interleaved: each round runs every method once, in a shuffled order. Times are "
        "wall-clock, min / median; ratios are of min times in the same run",
        "- Checked before timing: every method's float32 values equal cubelift's by ranges "
        "(`np.array_equal`, NaN equal to NaN)",
        "- Bytes: served is the sum of the response bodies the server sent for one call (every request: "
        "listings, the header, data; HEAD answers carry none), counted by a proxy in front of moto in "
        f"separate untimed runs, twice each: {cache_check(m)}. Requests are the proxy's too. cubelift's "
        "Storage.fetch column sums the byte ranges it asked for. Needed: the samples the read returns, as "
        "stored",
        "",
        loads_table(m),
        "",
        "Targets (ratios of min times; bytes served over the bytes needed):",
        "",
    ]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)",
                  ""]
    lines += target_lines(targets(m))
    lines += [
        "",
        "Choosing the client: the same ranges fetched by each, checked equal byte for byte first, "
        f"{client_rounds} rounds, interleaved, one call at a time:",
        "",
        clients_table(m),
        "",
        client_verdict(m),
        "",
        request_cost(m),
        "",
        NOTES,
        "",
        "Rerun: `python3 bench/bench_remote.py` (`--data DIR` keeps the capture, `--rounds N`).",
        "",
    ]
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224; small: 64 × 40 × 16, a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds of the loads (default 3; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder that keeps the capture (default: a temporary one)")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    return parser.parse_args()


def main() -> int:
    args = parse_arguments()
    size = SIZES[args.size]
    if args.rounds:
        size = dataclasses.replace(size, rounds=args.rounds)
    try:
        if args.data:
            args.data.mkdir(parents=True, exist_ok=True)
            measured = measure(args.data, size)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-remote-") as folder:
                measured = measure(Path(folder), size)
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    text = report(measured, args.size, size.rounds, size.client_rounds)
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "remote", text)
        print(f"wrote the remote section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
