"""Byte ranges of S3 and HTTP objects fetched with obstore, when it is installed: it fetches the
ranges of a read in a fraction of fsspec's time (bench/RESULTS.md, object storage).

obstore is used only where the storage options say everything it needs to reach the same
object as fsspec would: the options it understands, credentials given (or anonymous access), and
an endpoint or a region. Anything else (profiles, signed URLs, options of s3fs or aiohttp it has
no equivalent for) stays with fsspec, which finds those by itself.
"""
from __future__ import annotations

import asyncio
import functools
import json
import os
import re
import threading
import urllib.parse
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple, cast

from cubelift_tools.errors import capped_answer

try:
    import obstore
    from obstore.store import HTTPStore, S3Store
except ImportError:  # the cloud extra is optional; fsspec fetches then
    obstore = None  # type: ignore[assignment]
if TYPE_CHECKING:
    from obstore.store import RetryConfig, S3Config

# Options of fsspec's own caches of listings and instances: nothing for a ranged read.
CACHE_OPTIONS = {"skip_instance_cache", "use_listings_cache", "listings_expiry_time",
                 "max_paths", "default_block_size", "default_fill_cache", "default_cache_type"}
S3_CREDENTIALS = {"key": "access_key_id", "secret": "secret_access_key", "token": "session_token"}
# The caller retries failed ranges itself, a bounded number of times.
NO_RETRIES = cast("RetryConfig", {"max_retries": 0})
# obstore's words for a range that a server answered with fewer bytes than were asked.
CAPPED = re.compile(r"Requested (\d+)\.\.(\d+), got (\d+)\.\.(\d+)")


def _s3_config(options: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """obstore's S3 settings for s3fs's storage `options`; None when some are beyond them."""
    client = dict(options.pop("client_kwargs", None) or {})
    endpoint = options.pop("endpoint_url", None) or client.pop("endpoint_url", None)
    region = client.pop("region_name", None) or os.environ.get("AWS_REGION") or \
        os.environ.get("AWS_DEFAULT_REGION")
    anonymous = bool(options.pop("anon", False))
    config: Dict[str, Any] = {S3_CREDENTIALS[name]: options.pop(name)
                              for name in list(options) if name in S3_CREDENTIALS}
    if options or client or not isinstance(endpoint, (str, type(None))):
        return None
    if anonymous:
        config = {"skip_signature": True}
    elif not ("access_key_id" in config and "secret_access_key" in config or
              "AWS_ACCESS_KEY_ID" in os.environ and "AWS_PROFILE" not in os.environ):
        return None  # credentials from a profile, a file or the instance: fsspec finds them
    if endpoint:
        config["endpoint"] = endpoint
    elif not region:
        return None  # fsspec asks which region the bucket is in
    if region:
        config["region"] = region
    return config


@functools.lru_cache(maxsize=16)
def _store(protocol: str, options: str, place: str, process: int) -> Optional[Any]:
    """An obstore store for the bucket (S3) or the server (HTTP) `place`, made once per
    process; None when fsspec is to fetch."""
    settings = {key: value for key, value in json.loads(options).items()
                if key not in CACHE_OPTIONS}
    if protocol in ("s3", "s3a"):
        config = _s3_config(settings)
        if config is None:
            return None
        allow_http = str(config.get("endpoint", "")).startswith("http://")
        return S3Store(place, config=cast("S3Config", config), client_options={"allow_http": allow_http},
                       retry_config=NO_RETRIES)
    if protocol in ("http", "https") and not settings:
        return HTTPStore.from_url(place, client_options={"allow_http": protocol == "http"},
                                  retry_config=NO_RETRIES)
    return None


# HTTP paths obstore is given as they are: no escapes to undo, nothing it would escape otherwise.
PLAIN_URL_PATH = re.compile(r"[A-Za-z0-9._/+=,;:@!$&'()*-]*")


def _bucket_and_key(path: str) -> Tuple[str, str]:
    """An S3 object's bucket and key, the key as it is (s3fs undoes no escapes either)."""
    bucket, _, key = path.split("://", 1)[-1].partition("/")
    return bucket, key


def _server_and_path(path: str) -> Optional[Tuple[str, str]]:
    """An HTTP URL's scheme and server, and its path: only plain paths, without query or
    fragment, so that obstore asks for exactly the URL that fsspec would."""
    parts = urllib.parse.urlsplit(path)
    if parts.query or parts.fragment or not parts.netloc or not PLAIN_URL_PATH.fullmatch(parts.path):
        return None
    return f"{parts.scheme}://{parts.netloc}", parts.path.lstrip("/")


def store_and_key(protocol: str, options: str, path: str) -> Optional[Tuple[Any, str]]:
    """The obstore store and the object's key in it for the object `path`, or None when
    fsspec is to fetch it."""
    if obstore is None or _runtime_pid not in (None, os.getpid()):
        return None
    place_and_key = _bucket_and_key(path) if protocol in ("s3", "s3a") else _server_and_path(path)
    if place_and_key is None:
        return None
    place, key = place_and_key
    if not place or any(part in ("", ".", "..") for part in key.split("/")):
        return None  # names obstore refuses as keys
    store = _store(protocol, options, place, os.getpid())
    return None if store is None else (store, key)


# The process whose requests started obstore's runtime. A process forked from it inherits the
# runtime without its threads, where a request would wait forever: fsspec fetches there.
_runtime_pid: Optional[int] = None
_loop_lock = threading.Lock()
_loop: Optional[asyncio.AbstractEventLoop] = None


def _event_loop() -> asyncio.AbstractEventLoop:
    """The loop for the requests, on a thread of its own, so that reads from any thread (and
    from a notebook whose loop is running) wait for it alike."""
    global _loop, _runtime_pid
    with _loop_lock:
        _runtime_pid = os.getpid()
        if _loop is None:
            _loop = asyncio.new_event_loop()
            threading.Thread(target=_loop.run_forever, name="cubelift-fetch", daemon=True).start()
        return _loop


async def _fetch_all(store: Any, key: str, ranges: Sequence[Tuple[int, int]],
                     most: int) -> List[Any]:
    slots = asyncio.Semaphore(most)

    async def fetch(start: int, stop: int) -> Tuple[Tuple[int, Optional[str]], Any]:
        async with slots:
            answer = await obstore.get_async(store, key, options={"range": (start, stop)})
            return (answer.meta["size"], answer.meta["e_tag"]), await answer.bytes_async()

    answers: List[Any] = await asyncio.gather(*(fetch(start, stop) for start, stop in ranges),
                                              return_exceptions=True)
    return answers


def _reason(error: BaseException) -> OSError:
    """obstore's error in short: its first line without the answer's body, but with the
    message of a store's XML error; an answer cut short in the words of fsspec's."""
    text = str(error)
    capped = CAPPED.search(text)
    if capped:
        start, stop, _, answered_stop = map(int, capped.groups())
        return capped_answer(start, stop, answered_stop)
    status = text.split("\n", 1)[0].partition(": <")[0]
    message = re.search(r"<Message>(.*?)</Message>", text)
    return OSError(f"{status}: {message.group(1)}" if message else status)


def fetch_ranges(store: Any, key: str, ranges: Sequence[Tuple[int, int]],
                 most: int) -> Tuple[List[Any], Set[Tuple[int, Optional[str]]]]:
    """The bytes of each (start, stop) range of the object, or the error its request ended
    with, at most `most` requests in flight; and the object's (size, ETag) that the answers
    gave."""
    running = asyncio.run_coroutine_threadsafe(_fetch_all(store, key, ranges, most), _event_loop())
    answers = running.result()
    return ([_reason(answer) if isinstance(answer, BaseException) else answer[1]
             for answer in answers],
            {answer[0] for answer in answers if not isinstance(answer, BaseException)})
