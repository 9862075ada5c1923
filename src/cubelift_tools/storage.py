"""Where a capture's files are: this machine's disks, or a remote store that a URL names
(``s3://``, ``gs://``, ``http(s)://`` or any other fsspec protocol), reached through fsspec with
its storage options (the ``cloud`` extra installs s3fs, gcsfs and aiohttp); the byte ranges of
S3 and HTTP objects are fetched with obstore where it can reach them (obstore_ranges).

Remote files are read by byte ranges: the ranges of one read are fetched side by side, a bounded
number at a time, and a range that fails is tried again a few times before the read fails with
a one-line error that names the URL. Each open sees the store as it is then (no listing of an
earlier one), and a read refuses an object that changed since its capture was opened.
"""
from __future__ import annotations

import difflib
import functools
import inspect
import json
import os
import posixpath
import re
import shutil
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any, ContextManager, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

from cubelift_tools import obstore_ranges
from cubelift_tools.errors import (
    CaptureError,
    CaptureNotFound,
    capped_answer,
    changed_size,
    changed_version,
    install_hint,
    one_line,
)

ByteRanges = Sequence[Tuple[int, int]]  # (start, stop) of each range
# Packages that give fsspec its filesystems for the usual protocols.
PACKAGES = {"s3": "s3fs", "s3a": "s3fs", "gs": "gcsfs", "gcs": "gcsfs", "http": "aiohttp",
            "https": "aiohttp", "az": "adlfs", "abfs": "adlfs", "abfss": "adlfs"}
MOST_REQUESTS = 16  # ranges in flight at once, per read
ATTEMPTS = 4  # of each range, before a read fails
FIRST_PAUSE = 0.1  # seconds before the second attempt; doubled before each further one
UNKNOWN_KEYWORD = re.compile(r"unexpected keyword argument '(\w+)'")
# What an option takes, by the type of its default in the filesystem's signature.
OPTION_KINDS = {bool: "true or false", int: "a whole number", str: "text"}


def protocol_of(path: str) -> Optional[str]:
    """The URL scheme of `path`, or None for a path on this machine (file:// too)."""
    scheme, found, _ = path.partition("://")
    if not found or not scheme.replace("+", "").replace("-", "").isalnum() or len(scheme) < 2:
        return None
    return None if scheme.lower() == "file" else scheme.lower()


def _frozen(options: Mapping[str, Any]) -> str:
    """The options as a key, without `asynchronous`: cubelift calls its filesystems
    synchronously, whatever others who share the options (fsspec's reference filesystem
    sets it in the dict it is given) use them for."""
    kept = {key: value for key, value in options.items() if key != "asynchronous"}
    return json.dumps(kept, sort_keys=True, default=repr)


class Version(NamedTuple):
    """A remote object as the store described it: its size, and its ETag where it gives one."""

    size: int
    tag: Optional[str] = None


def _version(info: Mapping[str, Any]) -> Version:
    """The version in fsspec's description of an object (S3 and HTTP say ETag, GCS etag)."""
    return Version(int(info["size"]), info.get("ETag") or info.get("etag"))


@functools.lru_cache(maxsize=16)
def _filesystem(protocol: str, options: str, process: int) -> Any:
    """fsspec's filesystem, made once per process: an async one made before a fork does not
    work in the child."""
    try:
        import fsspec  # type: ignore[import-untyped]  # ships no type information
        kind = fsspec.get_filesystem_class(protocol)
    except (ImportError, ValueError) as error:
        package = PACKAGES.get(protocol)
        wanted = f"{package} ({install_hint('cloud', [package])})" if package else \
            "the fsspec filesystem that handles it"
        raise CaptureError(f"No installed filesystem reads {protocol}:// URLs ({one_line(str(error))}); "
                           f"install {wanted}") from None
    values = json.loads(options)
    _check_option_types(kind, values)
    with _options_explained(kind, f"{protocol}://"):
        return kind(**values)


def _package(kind: type) -> str:
    return kind.__module__.partition(".")[0]


def _parameters(kind: Any) -> Mapping[str, inspect.Parameter]:
    """The keywords that the filesystem class `kind` names (fsspec's metaclass hides them from
    the class's own signature)."""
    return inspect.signature(kind.__init__).parameters


def _check_option_types(kind: type, options: Mapping[str, Any]) -> None:
    """Options whose default says what they take (anon=False: true or false) are given that."""
    parameters = _parameters(kind)
    for name, value in options.items():
        default = parameters[name].default if name in parameters else None
        if type(default) in OPTION_KINDS and type(value) is not type(default):
            raise CaptureError(f"Storage option {name}={value!r}: {_package(kind)} takes "
                               f"{OPTION_KINDS[type(default)]} there")


def _missing_credentials(error: BaseException) -> bool:
    try:
        from botocore.exceptions import NoCredentialsError, PartialCredentialsError  # type: ignore[import-untyped]  # no type information
    except ImportError:  # only S3's client finds credentials by itself
        return False
    return isinstance(error, (NoCredentialsError, PartialCredentialsError))


def _configuration_error(kind: type, path: str, error: BaseException) -> Optional[CaptureError]:
    """The one-line error for a failure that comes of the storage options rather than of the
    object: an option the filesystem does not take, or credentials it cannot find; else None."""
    unknown = UNKNOWN_KEYWORD.search(str(error)) if isinstance(error, TypeError) else None
    if unknown:
        name = unknown.group(1)
        known = [parameter.name for parameter in _parameters(kind).values()
                 if parameter.kind is parameter.POSITIONAL_OR_KEYWORD and parameter.name != "self"]
        close = difflib.get_close_matches(name, known, n=1)
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        return CaptureError(f"Storage option {name!r} is not one that {_package(kind)} takes{hint}")
    if _missing_credentials(error):
        return CaptureError(f"{path} needs credentials ({one_line(str(error))}): give the storage "
                            "options key and secret, set AWS_ACCESS_KEY_ID and "
                            "AWS_SECRET_ACCESS_KEY (or AWS_PROFILE), or give anon=true for a "
                            "public bucket")
    return None


@contextmanager
def _options_explained(kind: type, path: str) -> Iterator[None]:
    """Failures of the filesystem `kind` that come of the storage options, as one line that
    says what to change."""
    try:
        yield
    except Exception as error:
        problem = _configuration_error(kind, path, error)
        if problem is None:
            raise
        raise problem from None


@dataclass(frozen=True)
class Storage:
    """This machine's disks (no protocol), or a remote store by protocol and storage options.
    Small, and pickles, so Dask workers reach the same store."""

    protocol: Optional[str] = None
    options: str = "{}"  # the storage options, as JSON
    # Each remote object's version when its size was first taken: storage_of makes a Storage
    # per open, so that later fetches check they read the object that was opened.
    opened: Dict[str, Version] = field(default_factory=dict, compare=False, repr=False)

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

    def _reaching(self, path: str) -> ContextManager[None]:
        return _options_explained(type(self.filesystem), path)

    def isfile(self, path: str) -> bool:
        if not self.remote:
            return os.path.isfile(path)
        with self._reaching(path):  # fsspec's isfile would take any failure for "no file"
            try:
                return bool(self.filesystem.info(path)["type"] == "file")
            except (OSError, ValueError):
                return False

    def exists(self, path: str) -> bool:
        return os.path.exists(path) if not self.remote else self.isfile(path)

    def isdir(self, path: str) -> bool:
        if not self.remote:
            return os.path.isdir(path)
        with self._reaching(path):
            try:
                return bool(self.filesystem.isdir(path))
            except (OSError, ValueError):
                return False

    def listdir(self, folder: str) -> List[str]:
        """The names in `folder`, sorted; none when it cannot be listed."""
        if not self.remote:
            try:
                return sorted(os.listdir(folder or os.curdir))
            except (OSError, ValueError):
                return []
        with self._reaching(folder):
            try:
                return sorted(posixpath.basename(entry.rstrip("/"))
                              for entry in self.filesystem.ls(folder, detail=False))
            except (OSError, ValueError, NotImplementedError):
                return []

    def split(self, path: str) -> Tuple[str, str]:
        return posixpath.split(path) if self.remote else os.path.split(path)

    def join(self, folder: str, name: str) -> str:
        return posixpath.join(folder, name) if self.remote else os.path.join(folder, name)

    def size(self, path: str) -> int:
        """The file's size; a remote object's when this Storage first took it."""
        if not self.remote:
            return os.stat(path).st_size
        if path not in self.opened:
            self.opened[path] = self._version(path)
        return self.opened[path].size

    def _version(self, path: str) -> Version:
        """The object's version as the store describes it (or this open's listing of it)."""
        with self._reaching(path):
            try:
                return _version(self.filesystem.info(path))
            except FileNotFoundError:
                raise CaptureNotFound(f"No such object: {path}") from None
            except OSError as error:
                raise CaptureError(f"{path}: {one_line(str(error))}") from None

    def open(self, path: str) -> IO[bytes]:
        if not self.remote:
            return open(path, "rb")
        with self._reaching(path):
            opened: IO[bytes] = self.filesystem.open(path, "rb")
        return opened

    def read_bytes(self, path: str) -> bytes:
        with self.open(path) as file:
            return file.read()

    def fetch(self, path: str, ranges: ByteRanges, size: Optional[int] = None) -> List[bytes]:
        """The bytes of each range of the remote file `path`, fetched side by side; failed
        ranges, and ranges that a server answered with fewer bytes than the object holds there,
        are tried again, a few times, after short pauses. With `size`, the object must still be
        the one that was opened: that size, and the ETag it had then where the store gives one."""
        fetched: List[Any] = [None] * len(ranges)
        versions: Set[Version] = set()
        waiting = list(range(len(ranges)))
        for attempt in range(ATTEMPTS):
            if attempt:
                time.sleep(FIRST_PAUSE * 2 ** (attempt - 1))
            asked = [ranges[i] for i in waiting]
            results, seen = self._get_ranges(path, asked, size is not None)
            versions |= seen
            holds = max((version.size for version in seen), default=None)
            for i, bounds, result in zip(waiting, asked, results):
                fetched[i] = _whole_answer(bounds, result, holds)
            waiting = [i for i in waiting if isinstance(fetched[i], BaseException)]
            if not waiting:
                break
        if size is not None:
            self._check_unchanged(path, size, versions)
        if waiting:
            start, stop = ranges[waiting[0]]
            raise CaptureError(f"{path}: bytes {start} to {stop} could not be read in {ATTEMPTS} "
                               f"attempts: {one_line(str(fetched[waiting[0]]) or type(fetched[waiting[0]]).__name__)}")
        for (start, stop), data in zip(ranges, fetched):
            if len(data) > stop - start:
                raise CaptureError(f"{path}: {len(data)} bytes came for bytes {start} to {stop}; "
                                   "the server does not answer byte ranges")
            if len(data) < stop - start:
                raise CaptureError(f"{path} holds fewer bytes than asked for: {len(data)} from "
                                   f"byte {start}, not {stop - start}")
        return fetched

    def _check_unchanged(self, path: str, size: int, versions: Set[Version]) -> None:
        """The object's `versions` that the fetch saw are the one opened with `size` bytes."""
        opened = self.opened.get(path)
        for now in versions:
            if now.size != size:
                raise changed_size(path, size, now.size)
            if opened is not None and opened.tag and now.tag and now.tag != opened.tag:
                raise changed_version(path, opened.tag, now.tag)

    def _get_ranges(self, path: str, ranges: ByteRanges,
                    checked: bool) -> Tuple[List[Any], Set[Version]]:
        """Each range's bytes, or the exception its request ended with; and the object's
        versions that the answers gave (obstore's carry them). fsspec's answers carry none: the
        store is asked, once the ranges are in, when the object is `checked` or an answer
        came short."""
        assert self.protocol is not None
        target = obstore_ranges.store_and_key(self.protocol, self.options, path)
        if target is not None:
            results, seen = obstore_ranges.fetch_ranges(*target, ranges, MOST_REQUESTS)
            return results, {Version(*version) for version in seen}
        results = self._cat_ranges(path, ranges)
        if not checked and not any(_short(bounds, result) for bounds, result in zip(ranges, results)):
            return results, set()
        self.filesystem.invalidate_cache(path)  # this open's listing may be older than the ranges
        return results, {self._version(path)}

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


def _short(bounds: Tuple[int, int], answer: Any) -> bool:
    return not isinstance(answer, BaseException) and len(answer) < bounds[1] - bounds[0]


def _whole_answer(bounds: Tuple[int, int], answer: Any, holds: Optional[int]) -> Any:
    """The answer to the range `bounds`, or a failure in its place when it is shorter than the
    object of `holds` bytes has there: the server cut it short."""
    start, stop = bounds
    if holds is not None and _short(bounds, answer) and start + len(answer) < min(stop, holds):
        return capped_answer(start, stop, start + len(answer))
    return answer


LOCAL = Storage()


def storage_of(path: str, storage_options: Optional[Mapping[str, Any]] = None) -> Storage:
    """Where `path` is: a URL's store with `storage_options`, or this machine."""
    protocol = protocol_of(path)
    if protocol is None:
        return LOCAL
    storage = Storage(protocol, _frozen(storage_options or {}))
    # Fails now, in one line, without a filesystem; and lists the store afresh for this open.
    storage.filesystem.invalidate_cache()
    return storage
