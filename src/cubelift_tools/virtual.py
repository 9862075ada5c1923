"""ENVI captures as virtual Zarr: references to the byte ranges of their data files, built from
the header alone (no data byte is read), that any Zarr reader follows.

    from obspec_utils.registry import ObjectStoreRegistry
    from obstore.store import S3Store
    import virtualizarr as vz
    from cubelift_tools.virtual import EnviParser

    registry = ObjectStoreRegistry({"s3://bucket": S3Store("bucket", region="us-west-2")})
    vds = vz.open_virtual_dataset("s3://bucket/scene.hdr", registry=registry, parser=EnviParser())
    vds.vz.to_kerchunk("scene.json", format="json")

``EnviParser`` follows VirtualiZarr's parser protocol; :func:`kerchunk_refs` and
:func:`write_icechunk` (and ``cubelift refs``) make the same references without VirtualiZarr.

What the references hold:

- ``cube``: the stored samples in the file's own order of dimensions (bsq: band, y, x; bil:
  y, band, x; bip: y, x, band), its type and byte order (the ``bytes`` codec's endianness,
  or the kerchunk dtype's), no compression. ``ds.transpose("band", "y", "x")`` gives
  cubelift's order.
- Chunks are contiguous runs of the data file: blocks of lines of every band (bil, bip) or of
  one band (bsq). A block is the most lines that divide the capture's lines and stay within
  16 MB, so every chunk, the last included, is whole: Zarr's grid is regular and reads its
  last chunk at full length, which would run past the end of the data file. Lines that allow
  it give chunks of 8 to 16 MB (or the whole band or file when smaller); otherwise (a prime
  number of lines, say) the chunks are smaller and more.
- ``data ignore value`` as the fill value (``_FillValue``; none at all when the header gives
  none), and the header's scaling as CF ``scale_factor`` and ``add_offset``, so that xarray's
  decoding gives ``load(scale=True, nodata="nan", dtype="float64")`` (a reflectance scale
  factor f becomes scale_factor 1 / f, within one unit in the last place of dividing by f).
  Gains and offsets that differ by band, which CF cannot say, are the variables ``gain`` and
  ``offset`` on ``band`` instead: decoded values are ``ds.cube * ds.gain + ds.offset``.
- ``wavelength``, ``fwhm``, ``good_band`` and ``band_name`` on ``band``, ``x`` and ``y`` (a
  grid without rotation; a rotated one has its transform in ``spatial_ref`` only) and the grid
  mapping ``spatial_ref`` (``crs_wkt``, ``GeoTransform``), as the xarray engine gives them,
  written inline: small arrays held in the references themselves. VirtualiZarr's store holds
  no such arrays yet, so the parser's store serves them from memory and loads them into every
  virtual dataset it opens.
- Several captures of the same layout and band metadata (:class:`Collection`, or
  ``virtualizarr.open_virtual_mfdataset(urls, ..., combine="nested", concat_dim="capture")``)
  are one array along a new first dimension ``capture``.
- The data object's identity: its ETag (modification time on a local disk) as the attribute
  ``raw_etag`` (``raw_modified``) of ``cube``. :func:`write_icechunk` records it with every
  chunk, so that Icechunk refuses to read a chunk of an object that changed since; kerchunk
  and VirtualiZarr's own writers do not check it.

VirtualiZarr's ``to_kerchunk`` writes Zarr 3's fill value, which every array has (0 where the
header gives no data ignore value), as kerchunk's, which xarray then masks: for such a header,
real zeros read as NaN. :func:`kerchunk_refs` (``cubelift refs``) writes none.

A gzip-compressed data file cannot be read by ranges, and is refused.
"""
from __future__ import annotations

import base64
import datetime
import io
import json
import os
import posixpath
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from cubelift_tools.byte_ranges import window_ranges
from cubelift_tools.capture import Capture, open_capture
from cubelift_tools.errors import CaptureError, CaptureNotFound
from cubelift_tools.pairing import PathLike
from cubelift_tools.selection import Selection
from cubelift_tools.storage import Storage, Version, protocol_of

CUBE = "cube"
LARGEST_CHUNK = 16 << 20  # bytes; AWS advises ranges of 8 to 16 MB
ORDERS = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}  # file's axes in (band, y, x)
EXTRA = "python3 -m pip install 'cubelift[virtual]'"
ChunkKey = Tuple[int, ...]
Referenced = Union["References", "Collection"]


def _needed(module: str) -> Any:
    """The optional package `module`, or a one-line error naming the extra that installs it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"virtual Zarr references need {module.partition('.')[0]}: "
                          f"{EXTRA}") from None


def _dims() -> Tuple[str, str, str]:
    from cubelift_tools.xarray_backend import DIMS

    return DIMS


def _largest_divisor(total: int, most: int) -> int:
    """The largest divisor of `total` not above `most` (1 at least)."""
    best, n = 1, 1
    while n * n <= total:
        if total % n == 0:
            best = max([best, *(d for d in (n, total // n) if d <= most)])
        n += 1
    return best


def lines_per_chunk(line_bytes: int, lines: int) -> int:
    """The lines of a chunk: the most that divide `lines` and stay within LARGEST_CHUNK, one
    at least."""
    return _largest_divisor(lines, max(1, LARGEST_CHUNK // line_bytes))


@dataclass(frozen=True)
class References:
    """A capture as a Zarr array of its data file's byte ranges, with its small arrays."""

    capture: Capture
    url: str  # of the data file, as the references name it
    identity: Dict[str, str]  # raw_etag or raw_modified
    dims: Tuple[str, ...] = field(init=False)
    shape: Tuple[int, ...] = field(init=False)
    chunks: Tuple[int, ...] = field(init=False)

    def __post_init__(self) -> None:
        capture = self.capture
        order = ORDERS[capture.interleave.lower()]
        cube_shape = (capture.bands, capture.height, capture.width)
        bsq = order == ORDERS["bsq"]
        band_lines = capture.width * capture.dtype.itemsize * (1 if bsq else capture.bands)
        block = (1 if bsq else capture.bands, lines_per_chunk(band_lines, capture.height),
                 capture.width)
        object.__setattr__(self, "dims", tuple(_dims()[axis] for axis in order))
        object.__setattr__(self, "shape", tuple(cube_shape[axis] for axis in order))
        object.__setattr__(self, "chunks", tuple(block[axis] for axis in order))

    def ranges(self) -> Iterator[Tuple[ChunkKey, int, int]]:
        """(chunk key, offset, length) of every chunk, as the byte ranges of a read of its
        bands and lines give them."""
        capture = self.capture
        order = ORDERS[capture.interleave.lower()]
        lines = self.chunks[self.dims.index("y")]
        band_blocks = [(b,) for b in range(capture.bands)] if order == ORDERS["bsq"] else \
            [tuple(range(capture.bands))]
        for band_block, bands in enumerate(band_blocks):
            for line_block, first in enumerate(range(0, capture.height, lines)):
                window = Selection(bands, range(first, first + lines), range(capture.width))
                ((start, stop),) = window_ranges(capture, window, pieces=False)
                key = (band_block, line_block, 0)
                yield tuple(key[axis] for axis in order), start, stop - start

    @property
    def dtype(self) -> np.dtype[Any]:
        return self.capture.dtype

    def references(self) -> Iterator[Tuple[ChunkKey, "References", int, int]]:
        """(chunk key, capture, offset, length) of every chunk."""
        return ((key, self, offset, length) for key, offset, length in self.ranges())

    def fill_value(self) -> Optional[Any]:
        """The header's data ignore value as a stored sample, or None."""
        from cubelift_tools.value_meaning import unmatchable

        value = self.capture.value_meaning.ignore_value
        stored = self.capture.dtype.newbyteorder("=")
        if value is None or unmatchable(value, stored) is not None:
            return None
        return stored.type(value).item()

    def _scaling(self) -> Tuple[Dict[str, Any], Dict[str, Tuple[str, np.ndarray, Dict[str, Any]]]]:
        """The CF attributes of the header's scaling, or the gain and offset variables of one
        that differs by band."""
        meaning = self.capture.value_meaning
        scaling = meaning.scaling(self.capture.bands, self.capture.header_path)
        if scaling is None:
            return {}, {}
        if isinstance(scaling, float):
            return {"scale_factor": 1.0 / scaling}, {}
        gains, offsets = scaling
        if len(set(gains)) == 1 and len(set(offsets)) == 1:
            return {"scale_factor": gains[0], "add_offset": offsets[0]}, {}
        return {}, {"gain": ("band", np.asarray(gains, dtype=np.float64), {}),
                    "offset": ("band", np.asarray(offsets, dtype=np.float64), {})}

    def small_arrays(self) -> Dict[str, Tuple[Tuple[str, ...], np.ndarray, Dict[str, Any]]]:
        """The arrays written inline: per band, map coordinates and the grid mapping."""
        from cubelift_tools.plan import plan_windows
        from cubelift_tools.xarray_backend import _band_coords, _map_coords

        capture = self.capture
        arrays: Dict[str, Tuple[Tuple[str, ...], np.ndarray, Dict[str, Any]]] = {}
        coords = dict(_band_coords(plan_windows(capture, dtype="native")))
        grid = capture.georeference
        if grid is not None:
            coords.update((name, value) for name, value in
                          _map_coords(grid, range(capture.height), range(capture.width)).items()
                          if isinstance(value, tuple))  # not a rotated grid's centres
        coords.update(self._scaling()[1])
        for name, (dims, values, *attrs) in coords.items():
            values = np.asarray(values)
            if values.dtype == object:
                values = values.astype(str)
            arrays[name] = ((dims,) if isinstance(dims, str) else tuple(dims), values,
                            dict(attrs[0]) if attrs else {})
        return arrays

    def cube_attributes(self) -> Dict[str, Any]:
        attrs: Dict[str, Any] = {**self._scaling()[0], **self.identity}
        named = [name for name, (dims, _, _) in self.small_arrays().items()
                 if dims != (name,) and name not in ("gain", "offset")]
        if named:
            attrs["coordinates"] = " ".join(named)
        if "spatial_ref" in named:
            attrs["grid_mapping"] = "spatial_ref"
        return attrs

    def attributes(self) -> Dict[str, Any]:
        """The Dataset's attributes: what the header says of the file."""
        capture = self.capture
        attrs: Dict[str, Any] = {
            "header_path": capture.header_path, "raw_path": capture.raw_path,
            "samples": capture.width, "lines": capture.height, "bands": capture.bands,
            "data_type": capture.data_type, "interleave": capture.interleave,
            "byte_order": capture.byte_order, "header_offset": capture.header_offset}
        if capture.wavelength_units is not None:
            attrs["header_wavelength_units"] = capture.wavelength_units
        attrs.update(capture.value_meaning.attributes())
        return attrs


@dataclass(frozen=True)
class Collection:
    """Captures of the same layout and band metadata as one array, along a new first
    dimension ``capture``, with each capture's name, data file and identity on it."""

    members: Tuple[References, ...]
    names: Tuple[str, ...]

    def __post_init__(self) -> None:
        first = self.members[0]
        for other in self.members[1:]:
            if (other.dims, other.shape, other.chunks, other.dtype) != \
                    (first.dims, first.shape, first.chunks, first.dtype) or \
                    self._described(other) != self._described(first):
                raise CaptureError(
                    f"{other.capture.header_path}: its layout or band metadata differ from "
                    f"{first.capture.header_path}'s, so the two cannot be one array; give "
                    "them separately")

    @staticmethod
    def _described(references: References) -> Any:
        arrays = references.small_arrays()
        attrs = {key: value for key, value in references.cube_attributes().items()
                 if key not in references.identity}
        return attrs, references.fill_value(), {
            name: (dims, values.tolist(), attrs) for name, (dims, values, attrs) in arrays.items()}

    @property
    def dims(self) -> Tuple[str, ...]:
        return ("capture",) + self.members[0].dims

    @property
    def shape(self) -> Tuple[int, ...]:
        return (len(self.members),) + self.members[0].shape

    @property
    def chunks(self) -> Tuple[int, ...]:
        return (1,) + self.members[0].chunks

    @property
    def dtype(self) -> np.dtype[Any]:
        return self.members[0].dtype

    def references(self) -> Iterator[Tuple[ChunkKey, References, int, int]]:
        for index, member in enumerate(self.members):
            for key, offset, length in member.ranges():
                yield (index,) + key, member, offset, length

    def fill_value(self) -> Optional[Any]:
        return self.members[0].fill_value()

    def _identities(self) -> Dict[str, List[str]]:
        keys = sorted({key for member in self.members for key in member.identity})
        return {key: [member.identity.get(key, "") for member in self.members] for key in keys}

    def small_arrays(self) -> Dict[str, Tuple[Tuple[str, ...], np.ndarray, Dict[str, Any]]]:
        along = {"capture": list(self.names),
                 "raw_path": [member.capture.raw_path for member in self.members],
                 **self._identities()}
        return {**self.members[0].small_arrays(),
                **{name: (("capture",), np.asarray(values, dtype=str), {})
                   for name, values in along.items()}}

    def cube_attributes(self) -> Dict[str, Any]:
        first = self.members[0]
        attrs = {key: value for key, value in first.cube_attributes().items()
                 if key not in first.identity}
        named = " ".join(["raw_path", *self._identities()])
        attrs["coordinates"] = f"{attrs['coordinates']} {named}" if "coordinates" in attrs \
            else named
        return attrs

    def attributes(self) -> Dict[str, Any]:
        return {key: value for key, value in self.members[0].attributes().items()
                if key not in ("header_path", "raw_path")}


# --- where the files are --------------------------------------------------------------------

@dataclass(frozen=True)
class RegistryStorage(Storage):
    """A remote store reached through an ObjectStoreRegistry's store (obstore's, or any other
    with obspec's head, get and list_with_delimiter), so that the header is read as the
    references will be."""

    registry: Any = field(default=None, compare=False, repr=False)

    def _located(self, url: str) -> Tuple[Any, str]:
        store, key = self.registry.resolve(url)
        return store, str(key).lstrip("/")

    def _head(self, url: str) -> Optional[Mapping[str, Any]]:
        store, key = self._located(url)
        try:
            return store.head(key)  # type: ignore[no-any-return]
        except FileNotFoundError:
            return None

    def isfile(self, path: str) -> bool:
        return self._head(path) is not None

    def isdir(self, path: str) -> bool:
        store, key = self._located(path.rstrip("/") + "/")
        listed = store.list_with_delimiter(key)
        return bool(listed["objects"] or listed["common_prefixes"])

    def listdir(self, folder: str) -> List[str]:
        store, key = self._located(folder.rstrip("/") + "/")
        listed = store.list_with_delimiter(key)
        names = [entry["path"] for entry in listed["objects"]] + list(listed["common_prefixes"])
        return sorted(posixpath.basename(name.rstrip("/")) for name in names)

    def size(self, path: str) -> int:
        if path not in self.opened:
            head = self._head(path)
            if head is None:
                raise CaptureNotFound(f"No such object: {path}")
            self.opened[path] = Version(int(head["size"]), head.get("e_tag"))
        return self.opened[path].size

    def open(self, path: str) -> io.BytesIO:
        store, key = self._located(path)
        return io.BytesIO(bytes(store.get(key).bytes()))


def _identity(capture: Capture) -> Dict[str, str]:
    """What tells the data object's version: its ETag, or its modification time on disk."""
    if capture.storage.remote:
        capture.storage.size(capture.raw_path)
        tag = capture.storage.opened[capture.raw_path].tag
        return {"raw_etag": tag} if tag else {}
    modified = os.stat(capture.raw_path).st_mtime
    when = datetime.datetime.fromtimestamp(modified, datetime.timezone.utc)
    return {"raw_modified": when.isoformat()}


def referenced(capture: Capture, url: Optional[str] = None) -> References:
    """The references of an opened capture; `url` names its data file (else its path)."""
    if capture.compressed:
        raise CaptureError(f"{capture.header_path}: its data file is gzip-compressed, which "
                           "cannot be read by byte ranges; decompress it to reference it")
    raw = capture.raw_path
    return References(capture, url or (raw if capture.storage.remote else os.path.abspath(raw)),
                      _identity(capture))


def open_references(path: PathLike, storage_options: Optional[Mapping[str, Any]] = None
                    ) -> References:
    """The references of the capture at `path` (either file, or a URL)."""
    return referenced(open_capture(path, storage_options=storage_options))


# --- Zarr metadata, written by zarr itself --------------------------------------------------

def _zarr_tree(references: Referenced, zarr_format: int, store: Any = None, group: str = "",
               separator: str = ".") -> Tuple[Any, Dict[str, Any]]:
    """A store (a new one in memory unless given) holding, in `group`, the group, the metadata
    of ``cube`` (without chunks) and the small arrays with their chunks, in Zarr format
    `zarr_format` with chunk keys separated by `separator`; and the store's contents."""
    zarr = _needed("zarr")
    from zarr.codecs import BytesCodec
    from zarr.core.sync import sync

    store = zarr.storage.MemoryStore() if store is None else store
    root = zarr.create_group(store, path=group or None, zarr_format=zarr_format,
                             attributes=references.attributes())
    stored = references.dtype
    v2 = zarr_format == 2
    cube_attrs = references.cube_attributes()
    fill = references.fill_value()
    if not v2 and fill is not None:
        cube_attrs["_FillValue"] = fill
    layout: Dict[str, Any] = ({"dtype": stored, "fill_value": fill} if v2 else
                              {"dtype": stored.newbyteorder("="), "fill_value": fill or 0,
                               "serializer": BytesCodec(endian="big" if stored.byteorder == ">"
                                                        else "little")})
    _array(root, CUBE, references.dims, cube_attrs, v2, separator, shape=references.shape,
           chunks=references.chunks, **layout)
    for name, (dims, values, attrs) in references.small_arrays().items():
        # Zarr 3 has a specified type for text of any length only, not NumPy's fixed one.
        dtype = values.dtype if v2 or values.dtype.kind != "U" else str
        array = _array(root, name, dims, attrs, v2, separator, shape=values.shape,
                       chunks=values.shape or None, dtype=dtype,
                       fill_value=None if v2 else _default_fill(values))
        array[...] = values
    if not isinstance(store, zarr.storage.MemoryStore):
        return store, {}
    contents = {key: bytes(buffer.to_bytes()) for key, buffer in sync(_items(store))}
    return store, contents


def _default_fill(values: np.ndarray) -> Any:
    return "" if values.dtype.kind == "U" else values.dtype.type(0).item()


def _array(root: Any, name: str, dims: Sequence[str], attrs: Dict[str, Any], v2: bool,
           separator: str, **layout: Any) -> Any:
    extra: Dict[str, Any] = ({"chunk_key_encoding": {"name": "v2", "separator": separator}}
                             if v2 else {"dimension_names": list(dims), "chunk_key_encoding": {
                                 "name": "default", "separator": separator}})
    if v2:
        attrs = {**attrs, "_ARRAY_DIMENSIONS": list(dims)}
    if layout.get("chunks") is None:
        layout.pop("chunks")
    return root.create_array(name, attributes=attrs, compressors=None, filters=None,
                             **extra, **layout)


async def _items(store: Any) -> List[Tuple[str, Any]]:
    from zarr.core.buffer import default_buffer_prototype

    found = []
    async for key in store.list():
        found.append((key, await store.get(key, default_buffer_prototype())))
    return found


# --- kerchunk -------------------------------------------------------------------------------

def _kerchunk_value(key: str, data: bytes) -> str:
    """Metadata as its JSON text; chunks in base64, as kerchunk inlines them."""
    if key.endswith((".zgroup", ".zattrs", ".zarray")):
        return data.decode("utf-8")
    return "base64:" + base64.b64encode(data).decode("ascii")


def kerchunk_refs(references: Referenced) -> Dict[str, Any]:
    """The kerchunk references (version 1) of a capture or a collection: Zarr format 2
    metadata, the small arrays inline and a [url, offset, length] per chunk of ``cube``;
    ``xarray.open_dataset(refs, engine="kerchunk")`` opens them."""
    _, contents = _zarr_tree(references, 2)
    refs: Dict[str, Any] = {key: _kerchunk_value(key, value) for key, value in contents.items()}
    for key, member, offset, length in references.references():
        refs[f"{CUBE}/{'.'.join(map(str, key))}"] = [member.url, offset, length]
    return {"version": 1, "refs": refs}


def write_refs(paths: Sequence[PathLike], output: Optional[PathLike] = None,
               icechunk: Optional[PathLike] = None,
               storage_options: Optional[Mapping[str, Any]] = None) -> Referenced:
    """Writes the references of the captures at `paths` (several: a Collection) as kerchunk
    JSON at `output` or into a new local Icechunk repository at `icechunk`, whose virtual
    chunk containers reach the data files' stores (with `storage_options`' credentials)."""
    from cubelift_tools.pairing import capture_name

    captures = [open_references(path, storage_options) for path in paths]
    references: Referenced = captures[0] if len(captures) == 1 else Collection(
        tuple(captures), tuple(capture_name(refs.capture.raw_path) for refs in captures))
    if output is not None:
        refs = dumps(kerchunk_refs(references))
        with open(output, "w", encoding="utf-8") as file:
            file.write(refs)
    if icechunk is not None:
        repository = _new_repository(os.fspath(icechunk), captures, storage_options or {})
        session = repository.writable_session("main")
        write_icechunk(references, session.store)
        session.commit(f"references of {len(captures)} ENVI capture(s)")
    return references


def _container_prefixes(urls: Sequence[str]) -> List[str]:
    """The stores the data files are in, as Icechunk's virtual chunk containers name them: a
    bucket, or the folder that holds every local one."""
    local = [os.path.dirname(url) for url in urls if protocol_of(url) is None]
    prefixes = {f"{protocol_of(url)}://{url.split('://', 1)[1].split('/', 1)[0]}/"
                for url in urls if protocol_of(url) is not None}
    if local:
        prefixes.add(_file_url(os.path.commonpath(local)).rstrip("/") + "/")
    return sorted(prefixes)


def _new_repository(path: str, captures: Sequence[References],
                    options: Mapping[str, Any]) -> Any:
    """A new local Icechunk repository whose containers reach every capture's data file."""
    icechunk = _needed("icechunk")
    config = icechunk.RepositoryConfig.default()
    credentials: Dict[str, Any] = {}
    for prefix in _container_prefixes([refs.url for refs in captures]):
        config.set_virtual_chunk_container(
            icechunk.VirtualChunkContainer(prefix, _container_store(icechunk, prefix, options)))
        if prefix.startswith("s3://"):
            credentials[prefix] = _s3_credentials(icechunk, options)
    return icechunk.Repository.create(
        icechunk.local_filesystem_storage(path), config,
        authorize_virtual_chunk_access=icechunk.containers_credentials(credentials) or None)


def _container_store(icechunk: Any, prefix: str, options: Mapping[str, Any]) -> Any:
    if prefix.startswith("file://"):
        return icechunk.local_filesystem_store(_local_path(prefix))
    if prefix.startswith("s3://"):
        client = dict(options.get("client_kwargs") or {})
        endpoint = options.get("endpoint_url") or client.get("endpoint_url")
        return icechunk.s3_store(region=client.get("region_name"), endpoint_url=endpoint,
                                 allow_http=bool(endpoint and endpoint.startswith("http://")),
                                 s3_compatible=bool(endpoint), force_path_style=bool(endpoint))
    raise CaptureError(f"{prefix}: Icechunk references are written for local files and S3 here")


def _s3_credentials(icechunk: Any, options: Mapping[str, Any]) -> Any:
    if options.get("anon"):
        return icechunk.s3_anonymous_credentials()
    if "key" in options and "secret" in options:
        return icechunk.s3_static_credentials(access_key_id=options["key"],
                                              secret_access_key=options["secret"],
                                              session_token=options.get("token"))
    return icechunk.s3_from_env_credentials()


# --- VirtualiZarr ---------------------------------------------------------------------------

def _file_url(path: str) -> str:
    from pathlib import Path

    return Path(path).absolute().as_uri()


def _local_path(url: str) -> str:
    from urllib.parse import unquote, urlparse

    return unquote(urlparse(url).path) if url.startswith("file://") else url


def _manifest_store_class() -> Any:
    manifests = _needed("virtualizarr.manifests")
    from zarr.core.buffer import default_buffer_prototype

    class EnviManifestStore(manifests.ManifestStore):  # type: ignore[misc, name-defined]
        """VirtualiZarr's store of the capture's chunks, which also serves the small arrays
        from memory, and loads them into every virtual dataset it opens (their chunks are
        nowhere in the data file)."""

        def __init__(self, group: Any, registry: Any, small: Any, names: Sequence[str]) -> None:
            super().__init__(group, registry=registry)
            self._small, self._small_names = small, tuple(names)

        async def get(self, key: str, prototype: Any, byte_range: Any = None) -> Any:
            if key.partition("/")[0] in self._small_names:
                return await self._small.get(key, prototype or default_buffer_prototype(),
                                             byte_range)
            return await super().get(key, prototype, byte_range)

        async def list_dir(self, prefix: str) -> Any:
            async for name in super().list_dir(prefix):
                yield name
            if prefix.strip("/") == "":
                for name in self._small_names:
                    yield name

        def to_virtual_dataset(self, group: str = "", loadable_variables: Any = None,
                               decode_times: Any = None) -> Any:
            loaded = list(loadable_variables or ()) + [
                name for name in self._small_names if name not in (loadable_variables or ())]
            return super().to_virtual_dataset(group, loaded, decode_times)

    return EnviManifestStore


class EnviParser:
    """VirtualiZarr's parser of ENVI captures: ``parser(url, registry)`` gives the
    ManifestStore of the capture whose header or data file `url` names (a local path or
    file:// URL, or a URL of a store the registry holds, whose header is read through it)."""

    def __call__(self, url: str, registry: Any) -> Any:
        manifests = _needed("virtualizarr.manifests")
        import zarr

        remote = protocol_of(url) is not None
        if remote:
            capture = open_capture(url, storage=RegistryStorage(protocol_of(url), registry=registry))
            references = referenced(capture)
        else:
            references = referenced(open_capture(_local_path(url)))
            references = References(references.capture, _file_url(references.url),
                                    references.identity)
        small, _ = _zarr_tree(references, 3)
        metadata = zarr.open_array(small, path=CUBE, mode="r").metadata
        manifest = manifests.ChunkManifest({
            ".".join(map(str, key)): {"path": references.url, "offset": offset, "length": length}
            for key, offset, length in references.ranges()})
        group = manifests.ManifestGroup(
            arrays={CUBE: manifests.ManifestArray(metadata=metadata, chunkmanifest=manifest)},
            attributes=references.attributes())
        return _manifest_store_class()(group, registry, small, list(references.small_arrays()))


# --- Icechunk -------------------------------------------------------------------------------

def write_icechunk(references: Referenced, store: Any) -> None:
    """Writes the references of a capture or a collection into the writable Icechunk `store`
    (a session's): the metadata and small arrays as Zarr, and each chunk as a virtual reference
    that records its data object's ETag (or modification time), so that reading a chunk of an
    object changed since fails."""
    icechunk = _needed("icechunk")
    _zarr_tree(references, 3, store, separator="/")  # Icechunk's keys
    store.set_virtual_refs(array_path=CUBE, chunks=[
        icechunk.VirtualChunkSpec(index=list(key), location=_url(member.url), offset=offset,
                                  length=length, **_checksum(member.identity))
        for key, member, offset, length in references.references()])


def _url(location: str) -> str:
    return location if protocol_of(location) else _file_url(location)


def _checksum(identity: Mapping[str, str]) -> Dict[str, Any]:
    if "raw_etag" in identity:
        return {"etag_checksum": identity["raw_etag"]}
    if "raw_modified" in identity:
        modified = datetime.datetime.fromisoformat(identity["raw_modified"])
        # Icechunk keeps whole seconds: a file written within this second still reads
        return {"last_updated_at_checksum": modified.replace(microsecond=0)
                + datetime.timedelta(seconds=1)}
    return {}


def dumps(refs: Mapping[str, Any]) -> str:
    return json.dumps(refs, separators=(",", ":"))
