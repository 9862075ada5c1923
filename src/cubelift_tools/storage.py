"""Where a capture's files are: this machine's disks, or a remote store that a URL names
(``s3://``, ``gs://``, ``http(s)://`` or any other fsspec protocol), reached through fsspec with
its storage options (the ``cloud`` extra installs s3fs, gcsfs and aiohttp); the byte ranges of
S3 and HTTP objects are fetched with obstore where it can reach them (obstore_ranges).

Remote files are read by byte ranges: the ranges of one read are fetched side by side, a bounded
number at a time, and a range that fails is tried again a few times before the read fails with
a one-line error that names the URL.
"""
from __future__ import annotations

import functools
import json
import os
import posixpath
import shutil
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Any, Dict, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

from cubelift_tools import obstore_ranges
from cubelift_tools.errors import CaptureError, CaptureNotFound, changed_size, one_line

ByteRanges = Sequence[Tuple[int, int]]  # (start, stop) of each range
# Packages that give fsspec its filesystems for the usual protocols.
PACKAGES = {"s3": "s3fs", "s3a": "s3fs", "gs": "gcsfs", "gcs": "gcsfs", "http": "aiohttp",
            "https": "aiohttp", "az": "adlfs", "abfs": "adlfs", "abfss": "adlfs"}
MOST_REQUESTS = 16  # ranges in flight at once, per read
ATTEMPTS = 4  # of each range, before a read fails
FIRST_PAUSE = 0.1  # seconds before the second attempt; doubled before each further one


def protocol_of(path: str) -> Optional[str]:
    """The URL scheme of `path`, or None for a path on this machine (file:// too)."""
    scheme, found, _ = path.partition("://")
    if not found or not scheme.replace("+", "").replace("-", "").isalnum() or len(scheme) < 2:
        return None
    return None if scheme.lower() == "file" else scheme.lower()


def _frozen(options: Mapping[str, Any]) -> str:
    return json.dumps(dict(options), sort_keys=True, default=repr)


@functools.lru_cache(maxsize=16)
def _filesystem(protocol: str, options: str, process: int) -> Any:
    """fsspec's filesystem, made once per process: an async one made before a fork does not
    work in the child."""
    try:
        import fsspec  # type: ignore[import-untyped]  # ships no type information
        return fsspec.filesystem(protocol, **json.loads(options))
    except (ImportError, ValueError) as error:
        package = PACKAGES.get(protocol)
        wanted = f"{package} (python3 -m pip install 'cubelift[cloud]')" if package else \
            "the fsspec filesystem that handles it"
        raise CaptureError(f"No installed filesystem reads {protocol}:// URLs ({one_line(str(error))}); "
                           f"install {wanted}") from None


@dataclass(frozen=True)
class Storage:
    """This machine's disks (no protocol), or a remote store by protocol and storage options.
    Small, and pickles, so Dask workers reach the same store."""

    protocol: Optional[str] = None
    options: str = "{}"  # the storage options, as JSON

    @property
    def remote(self) -> bool:
        return self.protocol is not None

    @property
    def option_values(self) -> Dict[str, Any]:
        values: Dict[str, Any] = json.loads(self.options)
        return values

    @property
    def filesystem(self) -> Any:
        assert self.protocol is not None
        return _filesystem(self.protocol, self.options, os.getpid())

    def isfile(self, path: str) -> bool:
        if not self.remote:
            return os.path.isfile(path)
        try:
            return bool(self.filesystem.isfile(path))
        except (OSError, ValueError):
            return False

    def exists(self, path: str) -> bool:
        return os.path.exists(path) if not self.remote else self.isfile(path)

    def isdir(self, path: str) -> bool:
        if not self.remote:
            return os.path.isdir(path)
        try:
            return bool(self.filesystem.isdir(path))
        except (OSError, ValueError):
            return False

    def listdir(self, folder: str) -> List[str]:
        """The names in `folder`, sorted; none when it cannot be listed."""
        try:
            if not self.remote:
                return sorted(os.listdir(folder or os.curdir))
            return sorted(posixpath.basename(entry.rstrip("/"))
                          for entry in self.filesystem.ls(folder, detail=False))
        except (OSError, ValueError, NotImplementedError):
            return []

    def split(self, path: str) -> Tuple[str, str]:
        return posixpath.split(path) if self.remote else os.path.split(path)

    def join(self, folder: str, name: str) -> str:
        return posixpath.join(folder, name) if self.remote else os.path.join(folder, name)

    def size(self, path: str) -> int:
        if not self.remote:
            return os.stat(path).st_size
        try:
            return int(self.filesystem.size(path))
        except FileNotFoundError:
            raise CaptureNotFound(f"No such object: {path}") from None
        except OSError as error:
            raise CaptureError(f"{path}: {one_line(str(error))}") from None

    def open(self, path: str) -> IO[bytes]:
        if not self.remote:
            return open(path, "rb")
        opened: IO[bytes] = self.filesystem.open(path, "rb")
        return opened

    def read_bytes(self, path: str) -> bytes:
        with self.open(path) as file:
            return file.read()

    def fetch(self, path: str, ranges: ByteRanges, size: Optional[int] = None) -> List[bytes]:
        """The bytes of each range of the remote file `path`, fetched side by side; failed
        ranges are tried again, a few times, after short pauses. With `size`, the file must
        still hold that many bytes."""
        fetched: List[Any] = [None] * len(ranges)
        sizes = set()
        waiting = list(range(len(ranges)))
        for attempt in range(ATTEMPTS):
            if attempt:
                time.sleep(FIRST_PAUSE * 2 ** (attempt - 1))
            results, seen = self._get_ranges(path, [ranges[i] for i in waiting])
            sizes |= seen
            for i, result in zip(waiting, results):
                fetched[i] = result
            waiting = [i for i in waiting if isinstance(fetched[i], BaseException)]
            if not waiting:
                break
        if waiting:
            start, stop = ranges[waiting[0]]
            raise CaptureError(f"{path}: bytes {start} to {stop} could not be read in {ATTEMPTS} "
                               f"attempts: {one_line(str(fetched[waiting[0]]) or type(fetched[waiting[0]]).__name__)}")
        if size is not None:
            self._check_size(path, size, sizes)
        for (start, stop), data in zip(ranges, fetched):
            if len(data) > stop - start:
                raise CaptureError(f"{path}: {len(data)} bytes came for bytes {start} to {stop}; "
                                   "the server does not answer byte ranges")
            if len(data) < stop - start:
                raise CaptureError(f"{path} holds fewer bytes than asked for: {len(data)} from "
                                   f"byte {start}, not {stop - start}")
        return fetched

    def _check_size(self, path: str, size: int, seen: Set[int]) -> None:
        """The file holds `size` bytes: by the sizes its answers gave, or else by asking."""
        for now in seen or {self.size(path)}:
            if now != size:
                raise changed_size(path, size, now)

    def _get_ranges(self, path: str, ranges: ByteRanges) -> Tuple[List[Any], Set[int]]:
        """Each range's bytes, or the exception its request ended with; and the file sizes
        that the answers gave (obstore's carry them, fsspec's do not)."""
        assert self.protocol is not None
        target = obstore_ranges.store_and_key(self.protocol, self.options, path)
        if target is not None:
            return obstore_ranges.fetch_ranges(*target, ranges, MOST_REQUESTS)
        return self._cat_ranges(path, ranges), set()

    def _cat_ranges(self, path: str, ranges: ByteRanges) -> List[Any]:
        fs = self.filesystem
        starts, stops = [start for start, _ in ranges], [stop for _, stop in ranges]
        keywords: Dict[str, Any] = {"on_error": "return"}
        if getattr(fs, "async_impl", False):
            keywords["batch_size"] = MOST_REQUESTS
        try:
            results: List[Any] = fs.cat_ranges([path] * len(ranges), starts, stops, **keywords)
        except Exception as error:  # a filesystem that fails the whole call: every range failed
            return [error] * len(ranges)
        return results

    @contextmanager
    def local_copy(self, path: str) -> Iterator[str]:
        """A path on this machine with the file's bytes: the file itself, or a temporary
        copy of a remote one."""
        if not self.remote:
            yield path
            return
        folder = tempfile.mkdtemp(prefix="cubelift-")
        try:
            copy = os.path.join(folder, posixpath.basename(path) or "file")
            with self.open(path) as source, open(copy, "wb") as target:
                shutil.copyfileobj(source, target, 1 << 20)
            yield copy
        finally:
            shutil.rmtree(folder, ignore_errors=True)


LOCAL = Storage()


def storage_of(path: str, storage_options: Optional[Mapping[str, Any]] = None) -> Storage:
    """Where `path` is: a URL's store with `storage_options`, or this machine."""
    protocol = protocol_of(path)
    if protocol is None:
        return LOCAL
    storage = Storage(protocol, _frozen(storage_options or {}))
    _filesystem(protocol, storage.options, os.getpid())  # fails now, in one line, without one
    return storage
