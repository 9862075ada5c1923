"""Data files stored as gzip streams (`file compression = 1`), decompressed as reads need them.

A gzip stream can only be read from its start, so the decompressed bytes are kept in memory
from the start of the file as far as the reads so far have needed: a whole load decompresses
the file once, while a window or a partial read decompresses from the start up to the last byte
it needs (slower than the same read of an uncompressed file, and band-sequential files always
need all of it). The extension converts those bytes from memory, as it converts a file.
"""
from __future__ import annotations

import threading
import zlib
from typing import IO, Any, Tuple

from cubelift_tools.errors import CaptureError
from cubelift_tools.storage import LOCAL, Storage

READ_BYTES = 1 << 20  # compressed bytes read at a time
GZIP_ONLY = 16 + zlib.MAX_WBITS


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

    def __getstate__(self) -> Tuple[str, int, Storage]:
        return self.path, self.size, self.storage

    def __setstate__(self, state: Tuple[str, int, Storage]) -> None:
        self.__init__(*state)  # type: ignore[misc]

    def prefix(self, end: int) -> memoryview:
        """The first `end` bytes of the decompressed file (at most `size`)."""
        end = min(end, self.size)
        with self._lock:
            if self._filled < end:
                # Growing by at least half again keeps the copies of what is held few.
                self._fill(min(self.size, max(end, self._filled * 3 // 2)))
            # The bytearray is never resized, so the view stays valid for the readers.
            return memoryview(self._bytes)[:end]

    def _fill(self, target: int) -> None:
        grown = bytearray(target)
        grown[:self._filled] = memoryview(self._bytes)[:self._filled]
        self._bytes = grown
        # Opened for each fill, so that no file stays open between reads.
        with self.storage.open(self.path) as file:
            file.seek(self._read)
            try:
                self._decompress_into(grown, target, file)
            except zlib.error as error:
                raise CaptureError(f"{self.path}: the gzip data is damaged ({error})") from None

    def _decompress_into(self, grown: bytearray, target: int, file: IO[bytes]) -> None:
        while self._filled < target:
            if not self._pending:
                if self._stream.eof and self._stream.unused_data:
                    # Another gzip member follows, as `cat a.gz b.gz` writes them.
                    self._pending = self._stream.unused_data
                    self._stream = zlib.decompressobj(GZIP_ONLY)
                    continue
                self._pending = file.read(READ_BYTES)
                self._read += len(self._pending)
                if not self._pending:
                    raise CaptureError(f"{self.path}: the gzip data ends after {self._filled} "
                                       f"decompressed bytes, but its header describes {self.size}")
                if self._stream.eof:
                    self._stream = zlib.decompressobj(GZIP_ONLY)
            out = self._stream.decompress(self._pending, target - self._filled)
            self._pending = self._stream.unconsumed_tail
            grown[self._filled:self._filled + len(out)] = out
            self._filled += len(out)
