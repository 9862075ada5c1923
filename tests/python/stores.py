"""Servers that tests read captures from, on 127.0.0.1 only: moto's S3-compatible server, and a
small HTTP server that answers range requests (with faults on demand)."""
from __future__ import annotations

import http.server
import logging
import os
import re
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Dict, Iterator, Optional, Tuple

RANGE = re.compile(r"bytes=(\d+)-(\d+)?$")


@contextmanager
def s3_server() -> Iterator[Tuple[str, Dict[str, str]]]:
    """A moto S3 server: its URL and the storage options that reach it."""
    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # the server's line per request
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        url = f"http://{host}:{port}"
        yield url, {"key": "testing", "secret": "testing", "endpoint_url": url}
    finally:
        server.stop()


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves the files of the server's folder, whole or by one byte range (unless the server's
    `ranges_ignored`), a range at most the server's `longest_answer` bytes long (the rest is
    left out, as its Content-Range says); a file named in the server's `failures` answers its
    next range requests with 500, that many times."""

    server: "RangeServer"

    def log_message(self, *args: object) -> None:  # quiet
        pass

    def _file(self) -> Path | None:
        path = self.server.folder / self.path.lstrip("/").split("?")[0]
        return path if path.is_file() else None

    def do_HEAD(self) -> None:
        path = self._file()
        if path is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(path.stat().st_size))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def do_GET(self) -> None:
        path = self._file()
        if path is None:
            self.send_error(404)
            return
        data = path.read_bytes()
        asked = RANGE.match(self.headers.get("Range", ""))
        if asked is None or self.server.ranges_ignored:
            self.send_response(200)
        else:
            with self.server.lock:
                left = self.server.failures.get(path.name, 0)
                self.server.failures[path.name] = max(0, left - 1)
            if left:
                self.send_error(500, "injected fault")
                return
            start = int(asked.group(1))
            stop = min(len(data), int(asked.group(2)) + 1) if asked.group(2) else len(data)
            if self.server.longest_answer is not None:
                stop = min(stop, start + self.server.longest_answer)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{stop - 1}/{len(data)}")
            data = data[start:stop]
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.write(data)


class RangeServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder: os.PathLike[str]) -> None:
        super().__init__(("127.0.0.1", 0), RangeHandler)
        self.folder = Path(folder)
        self.failures: Dict[str, int] = {}
        self.ranges_ignored = False  # answer every request with the whole file, as some servers do
        self.longest_answer: Optional[int] = None  # bytes, as servers that cap their answers do
        self.lock = threading.Lock()

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"


@contextmanager
def http_server(folder: os.PathLike[str]) -> Iterator[RangeServer]:
    server = RangeServer(folder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
