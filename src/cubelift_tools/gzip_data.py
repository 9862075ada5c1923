"""Data files stored as gzip streams (`file compression = 1`), decompressed as reads need them.

A gzip stream can only be read from its start, so the decompressed bytes are kept in memory
from the start of the file as far as the reads so far have needed: a whole load decompresses
the file once, while a window or a partial read decompresses from the start up to the last byte
it needs (slower than the same read of an uncompressed file, and band-sequential files always
need all of it). The extension converts those bytes from memory, as it converts a file.

Whenever a read decompresses the last byte the header describes, the rest of the file is read
too, so that the stream is checked to its end as an uncompressed file's size is: it must end
there, with its trailer (whose check value and length zlib verifies), and nothing but further
empty gzip members may follow. A partial read that stops earlier does not read the rest.
"""

from __future__ import annotations

import threading
import zlib
from typing import IO, Any, Optional, Tuple

from cubelift_tools.errors import CaptureError
from cubelift_tools.storage import LOCAL, Storage

READ_BYTES = 1 << 20  # compressed bytes read at a time
GZIP_ONLY = 16 + zlib.MAX_WBITS
GZIP_MAGIC = b"\x1f\x8b"  # the first two bytes of every gzip member
GZIP_HEADER_START = 4  # bytes that is_gzip_start looks at
DEFLATE = 8  # the one compression method that gzip defines
RESERVED_FLAGS = 0xE0


def is_gzip_start(start: bytes) -> bool:
    """Whether a file's first GZIP_HEADER_START bytes `start` begin a gzip stream: the magic
    bytes, deflate and no reserved flag, which few raw files match by chance."""
    return (len(start) == GZIP_HEADER_START and start.startswith(GZIP_MAGIC)
            and start[2] == DEFLATE and not start[3] & RESERVED_FLAGS)


class GzipData:
    """The decompressed bytes of the gzip data file `path`, which its header says holds `size`
    bytes. Shared by the threads of a process; pickles without its bytes."""

    def __init__(self, path: str, size: int, storage: Storage = LOCAL) -> None:
        self.path = path
        self.size = size
        self.storage = storage
        self._lock = threading.Lock()
        self._bytes = bytearray()
        self._filled = 0
        self._stream: Any = zlib.decompressobj(GZIP_ONLY)
        self._read = 0  # compressed bytes read so far
        self._pending = b""  # compressed bytes read but not yet decompressed
        self._failure: Optional[str] = None  # why the file cannot be read, once found

    def __getstate__(self) -> Tuple[str, int, Storage]:
        return self.path, self.size, self.storage

    def __setstate__(self, state: Tuple[str, int, Storage]) -> None:
        self.__init__(*state)  # type: ignore[misc]

    def prefix(self, end: int) -> memoryview:
        """The first `end` bytes of the decompressed file (at most `size`)."""
        end = min(end, self.size)
        with self._lock:
            if self._failure is None and self._filled < end:
                try:
                    # Growing by at least half again keeps the copies of what is held few.
                    self._fill(min(self.size, max(end, self._filled * 3 // 2)))
                except zlib.error as error:
                    self._failure = f"{self.path}: the gzip data is damaged ({error})"
                except CaptureError as error:
                    self._failure = str(error)
            # A file found bad fails every later read, however little it needs.
            if self._failure is not None:
                raise CaptureError(self._failure)
            # The bytearray is never resized, so the view stays valid for the readers.
            return memoryview(self._bytes)[:end]

    def _fill(self, target: int) -> None:
        grown = bytearray(target)
        grown[:self._filled] = memoryview(self._bytes)[:self._filled]
        self._bytes = grown
        # Opened for each fill, so that no file stays open between reads.
        with self.storage.open(self.path) as file:
            file.seek(self._read)
            while self._filled < target:
                out = self._decompress(file, target - self._filled)
                if not out:
                    raise CaptureError(f"{self.path}: the gzip data ends after {self._filled} "
                                       f"decompressed bytes, but its header describes {self.size}")
                grown[self._filled:self._filled + len(out)] = out
                self._filled += len(out)
            if self._filled == self.size:
                self._check_end(file)

    def _check_end(self, file: IO[bytes]) -> None:
        """Refuses a file that goes on decompressing after `size` bytes, or ends without the
        trailer of its last member."""
        extra = 0
        while True:
            out = self._decompress(file, READ_BYTES)
            if not out:
                break
            extra += len(out)
        if extra:
            raise CaptureError(f"{self.path}: the gzip data decompresses to {self.size + extra} "
                               f"bytes, but its header describes {self.size}")
        if not self._stream.eof:
            raise CaptureError(f"{self.path}: the file ends before its gzip trailer (the check "
                               "value and length that close the stream); it may be cut short")

    def _decompress(self, file: IO[bytes], limit: int) -> bytes:
        """Up to `limit` further decompressed bytes, going on into the next gzip member when one
        ends (as `cat a.gz b.gz` writes them); none at the end of the file."""
        while True:
            if self._stream.eof and not self._next_member(file):
                return b""
            if not self._pending:
                self._pending = self._read_from(file)
                if not self._pending:
                    return b""
            out: bytes = self._stream.decompress(self._pending, limit)
            self._pending = self._stream.unconsumed_tail
            if out:
                return out

    def _next_member(self, file: IO[bytes]) -> bool:
        """Starts the gzip member that follows the one just ended; False at the end of the file."""
        rest = self._stream.unused_data
        while len(rest) < len(GZIP_MAGIC):
            more = self._read_from(file)
            if not more:
                break
            rest += more
        if not rest:
            return False
        if not rest.startswith(GZIP_MAGIC):
            raise CaptureError(f"{self.path}: the gzip data ends at byte {self._read - len(rest)}, "
                               "but the file goes on with bytes that are not gzip data")
        self._stream = zlib.decompressobj(GZIP_ONLY)
        self._pending = rest
        return True

    def _read_from(self, file: IO[bytes]) -> bytes:
        read = file.read(READ_BYTES)
        self._read += len(read)
        return read
