"""Captures as virtual Zarr: kerchunk references, VirtualiZarr's parser and Icechunk, read back
by plain Zarr readers and compared with cubelift's own loads."""
import builtins
import itertools
import json
import os
import subprocess
import sys
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("zarr", minversion="3")
pytest.importorskip("kerchunk")
xr = pytest.importorskip("xarray")

from stores import s3_server  # noqa: E402

import cubelift  # noqa: E402
import cubelift_tools  # noqa: E402
from cubelift_tools import virtual  # noqa: E402
from cubelift_tools.capture import open_capture  # noqa: E402
from cubelift_tools.errors import CaptureError, CaptureWarning  # noqa: E402
from cubelift_tools.headers import write_fields  # noqa: E402

BANDS, LINES, WIDTH = 3, 7, 5
TYPES = {1: "u1", 2: "i2", 3: "i4", 4: "f4", 5: "f8", 12: "u2", 13: "u4", 14: "i8", 15: "u8"}
AXES = {"bsq": (0, 1, 2), "bil": (1, 0, 2), "bip": (1, 2, 0)}
MAP_INFO = ["UTM", "1", "1", "500000", "4000000", "30", "30", "11", "North", "WGS-84"]


def samples_of(data_type, seed=3):
    """A (band, line, sample) cube of the type, with a zero and extreme values."""
    dtype = np.dtype(TYPES[data_type])
    rng = np.random.default_rng(seed)
    if dtype.kind == "f":
        cube = rng.normal(0, 1000, (BANDS, LINES, WIDTH)).astype(dtype)
    else:
        info = np.iinfo(dtype)
        cube = rng.integers(info.min, info.max, (BANDS, LINES, WIDTH), dtype=dtype, endpoint=True)
    cube[0, 0, 0] = 0
    return cube


def write_capture(folder, name, cube, interleave="bil", byte_order=0, offset=0, data_type=12,
                  **fields):
    """Writes a capture by hand: `offset` bytes of header before the samples."""
    stored = cube.transpose(AXES[interleave]).astype(cube.dtype.newbyteorder(">" if byte_order else "<"))
    raw = folder / f"{name}.raw"
    raw.write_bytes(b"\xab" * offset + stored.tobytes())
    bands, lines, width = cube.shape
    write_fields(folder / f"{name}.hdr", {
        "samples": str(width), "lines": str(lines), "bands": str(bands),
        "header offset": str(offset), "data type": str(data_type), "interleave": interleave,
        "byte order": str(byte_order), **fields})
    return str(folder / f"{name}.hdr")


def open_refs(refs, **options):
    return xr.open_dataset(refs, engine="kerchunk", **options)


def stored(ds):
    return ds.cube.transpose("band", "y", "x").values


@pytest.mark.parametrize("interleave, data_type, byte_order, offset", list(itertools.product(
    AXES, TYPES, (0, 1), (0, 13))))
def test_references_read_the_stored_samples(tmp_path, interleave, data_type, byte_order, offset):
    header = write_capture(tmp_path, "c", samples_of(data_type), interleave, byte_order, offset,
                           data_type)
    refs = virtual.kerchunk_refs(virtual.open_references(header))
    ds = open_refs(refs, mask_and_scale=False)
    assert ds.cube.dims == tuple(("band", "y", "x")[axis] for axis in AXES[interleave])
    expected = cubelift_tools.load(header, dtype="native")
    assert np.array_equal(stored(ds), expected, equal_nan=True)
    assert stored(ds).dtype == expected.dtype


GDAL_FILES = sorted((Path(__file__).resolve().parents[1] / "data" / "gdal").glob("*/*.hdr"))


@pytest.mark.parametrize("header", GDAL_FILES, ids=lambda path: path.stem)
def test_real_files_read_through_references(header):
    """Each file cubelift loads, read through references; files it refuses (complex values)
    and gzip-compressed ones are refused."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CaptureWarning)  # their datums and extra bytes
        try:
            expected = cubelift_tools.load(header, dtype="native")
        except CaptureError:
            with pytest.raises(CaptureError, match="not supported"):
                virtual.open_references(header)
            return
        capture = open_capture(header)
        if capture.compressed:
            with pytest.raises(CaptureError, match="gzip-compressed"):
                virtual.referenced(capture)
            return
        refs = virtual.kerchunk_refs(virtual.referenced(capture))
        decoded = cubelift_tools.load(header, scale=True, nodata="nan", dtype="float64")
    assert np.array_equal(stored(open_refs(refs, mask_and_scale=False)), expected, equal_nan=True)
    assert np.array_equal(stored(open_refs(refs)).astype(np.float64), decoded, equal_nan=True)


@pytest.fixture
def described(tmp_path):
    """A uint16 capture whose header gives band metadata, a map and a no-data value."""
    cube = samples_of(12)
    cube[1, 2, 3] = 65000
    fields = {"wavelength": ["400", "500", "600"], "fwhm": ["10", "11", "12"],
              "bbl": ["1", "0", "1"], "band names": ["blue", "green", "red"],
              "map info": MAP_INFO, "data ignore value": "65000"}
    return SimpleNamespace(folder=tmp_path, cube=cube, fields=fields, header=write_capture(
        tmp_path, "described", cube, "bip", 1, 7, **fields))


def test_band_metadata_and_map_are_inline(described):
    refs = virtual.kerchunk_refs(virtual.open_references(described.header))
    ds = open_refs(refs)
    engine = xr.open_dataset(described.header, engine="cubelift")
    for name in ("wavelength", "fwhm", "good_band", "band_name", "x", "y"):
        assert np.array_equal(ds[name].values, engine[name].values), name
        assert name in ds.coords
    assert ds.spatial_ref.attrs["crs_wkt"] == engine.spatial_ref.attrs["crs_wkt"]
    assert ds.spatial_ref.attrs["GeoTransform"] == engine.spatial_ref.attrs["GeoTransform"]
    assert all(not key.startswith("cube/") or key.count("/") == 1 for key in refs["refs"])


# rioxarray computes transforms with affine's `*`, which newer affine releases warn about.
@pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")
def test_crs_and_transform_are_rasterio_s(described):
    rasterio = pytest.importorskip("rasterio")
    pytest.importorskip("rioxarray")
    ds = open_refs(virtual.kerchunk_refs(virtual.open_references(described.header)),
                   decode_coords="all")
    with rasterio.open(described.folder / "described.raw") as source:
        assert ds.cube.rio.crs == source.crs
        assert ds.cube.rio.transform() == pytest.approx(source.transform, abs=1e-9)


SCALINGS = {
    "gain and offset for every band": {"data gain values": ["0.5"] * BANDS,
                                       "data offset values": ["-3.25"] * BANDS},
    "gains and offsets by band": {"data gain values": ["0.5", "0.1", "3"],
                                  "data offset values": ["-3.25", "0", "1e-3"]},
    "reflectance scale factor": {"reflectance scale factor": "10000"},
    "none": {},
}


@pytest.mark.parametrize("scaling", SCALINGS)
@pytest.mark.parametrize("data_type", [2, 12, 4])
@pytest.mark.parametrize("ignore", [None, "0"])
def test_decoded_values_are_load_s_scaled_ones(tmp_path, scaling, data_type, ignore):
    fields = dict(SCALINGS[scaling])
    if ignore is not None:
        fields["data ignore value"] = ignore
    header = write_capture(tmp_path, "c", samples_of(data_type), "bil", 0, 0, data_type, **fields)
    ds = open_refs(virtual.kerchunk_refs(virtual.open_references(header)))
    expected = cubelift_tools.load(header, scale=True, nodata="nan", dtype="float64")
    if "gain" in ds:  # gains that differ by band are variables beside the cube
        decoded = (ds.cube * ds.gain + ds.offset).transpose("band", "y", "x").values
    else:
        decoded = stored(ds)
    assert decoded.dtype == np.float64 or scaling == "none"
    decoded = decoded.astype(np.float64)
    assert np.array_equal(np.isnan(decoded), np.isnan(expected))
    if scaling == "reflectance scale factor":  # CF multiplies by 1 / factor
        ulps = np.abs(decoded - expected) / np.spacing(np.abs(expected))
        assert np.nanmax(ulps) <= 1
    else:
        assert np.array_equal(decoded, expected, equal_nan=True)
    # the stored zero is kept unless it means no data: no fill value without one
    assert np.isnan(decoded[0, 0, 0]) == (ignore is not None)


def test_a_gzip_data_file_is_refused_in_one_line(tmp_path):
    import gzip

    header = write_capture(tmp_path, "c", samples_of(12), **{"file compression": "1"})
    raw = tmp_path / "c.raw"
    raw.write_bytes(gzip.compress(raw.read_bytes()))
    with pytest.raises(CaptureError, match="gzip-compressed, which cannot be read by byte ranges") as error:
        virtual.open_references(header)
    assert "\n" not in str(error.value)


def test_chunks_are_whole_runs_of_8_to_16_mb(tmp_path):
    """A 287 MB bil capture (a sparse file) in chunks of whole lines; a prime number of lines
    makes one-line chunks, as no other block divides them."""
    bands, width = 224, 640
    line_bytes = bands * width * 2
    for lines, chunk_lines in ((1000, 50), (997, 1)):
        raw = tmp_path / f"big{lines}.raw"
        with open(raw, "wb") as file:
            file.truncate(lines * line_bytes)
        write_fields(tmp_path / f"big{lines}.hdr", {
            "samples": str(width), "lines": str(lines), "bands": str(bands), "data type": "12",
            "interleave": "bil", "byte order": "0"})
        references = virtual.open_references(tmp_path / f"big{lines}.hdr")
        assert references.chunks == (chunk_lines, bands, width)
        ranges = sorted((offset, length) for _, offset, length in references.ranges())
        assert ranges == [(line * line_bytes, chunk_lines * line_bytes)
                          for line in range(0, lines, chunk_lines)]
    assert 8 << 20 <= 50 * line_bytes <= 16 << 20


def test_bsq_chunks_are_lines_of_one_band(tmp_path):
    cube = samples_of(12)
    header = write_capture(tmp_path, "c", cube, "bsq", 0, 5)
    references = virtual.open_references(header)
    assert references.chunks == (1, LINES, WIDTH)
    band_bytes = LINES * WIDTH * 2
    assert sorted(references.ranges()) == [((b, 0, 0), 5 + b * band_bytes, band_bytes)
                                           for b in range(BANDS)]


@pytest.fixture
def opened_files(monkeypatch):
    """The files that Python opens, by path."""
    opened = []
    real = builtins.open

    def recording(file, *args, **kwargs):
        opened.append(os.fspath(file) if isinstance(file, (str, os.PathLike)) else file)
        return real(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", recording)
    return opened


def test_building_references_reads_no_data_byte(described, opened_files):
    before = cubelift._bytes_read()
    virtual.kerchunk_refs(virtual.open_references(described.header))
    assert cubelift._bytes_read() - before == os.path.getsize(described.header)  # its header's
    assert not [path for path in opened_files if str(path).endswith(".raw")]


def test_identity_is_recorded(described):
    attrs = open_refs(virtual.kerchunk_refs(virtual.open_references(described.header))).cube.attrs
    assert set(attrs) >= {"raw_modified"}


# VirtualiZarr and Icechunk

def local_registry():
    from obspec_utils.registry import ObjectStoreRegistry
    from obstore.store import LocalStore

    return ObjectStoreRegistry({"file://": LocalStore()})


@pytest.mark.parametrize("interleave, byte_order", list(itertools.product(AXES, (0, 1))))
def test_virtualizarr_parser_opens_captures(described, interleave, byte_order):
    vz = pytest.importorskip("virtualizarr")
    header = write_capture(described.folder, f"v{interleave}{byte_order}", described.cube,
                           interleave, byte_order, 11, **described.fields)
    parser = virtual.EnviParser()
    store = parser(header, local_registry())
    ds = xr.open_zarr(store, consolidated=False, zarr_format=3, mask_and_scale=False)
    assert np.array_equal(stored(ds), cubelift_tools.load(header, dtype="native"))
    vds = vz.open_virtual_dataset(header, registry=local_registry(), parser=parser)
    assert set(vds.coords) >= {"wavelength", "band_name", "x", "y", "spatial_ref"}
    assert vds.cube.attrs["_FillValue"] == 65000
    refs = vds.vz.to_kerchunk(format="dict")
    masked = open_refs(refs)
    expected = cubelift_tools.load(header, nodata="nan", dtype="float64")
    assert np.array_equal(stored(masked), expected, equal_nan=True)
    assert np.array_equal(masked.wavelength.values, [400, 500, 600])


def test_virtualizarr_writes_icechunk(described):
    vz = pytest.importorskip("virtualizarr")
    icechunk = pytest.importorskip("icechunk")
    folder = described.folder.as_uri() + "/"
    config = icechunk.RepositoryConfig.default()
    config.set_virtual_chunk_container(icechunk.VirtualChunkContainer(
        folder, icechunk.local_filesystem_store(str(described.folder))))
    repository = icechunk.Repository.create(
        icechunk.local_filesystem_storage(str(described.folder / "repo")), config,
        authorize_virtual_chunk_access=icechunk.containers_credentials({folder: None}))
    session = repository.writable_session("main")
    vds = vz.open_virtual_dataset(described.header, registry=local_registry(),
                                  parser=virtual.EnviParser())
    vds.vz.to_icechunk(session.store)
    session.commit("references")
    ds = icechunk_dataset(described.folder / "repo", described.folder)
    assert np.array_equal(stored(ds), cubelift_tools.load(described.header, dtype="native"))
    assert list(ds.band_name.values) == ["blue", "green", "red"]


def test_many_captures_concatenate_along_a_new_dimension(described):
    vz = pytest.importorskip("virtualizarr")
    folder = described.folder / "many"
    folder.mkdir()
    headers = [write_capture(folder, f"scene{i}", samples_of(12, seed=i), "bil", 0, 0,
                             **described.fields) for i in range(3)]
    vds = vz.open_virtual_mfdataset(sorted(headers), registry=local_registry(),
                                    parser=virtual.EnviParser(), combine="nested",
                                    concat_dim="capture", coords="minimal", compat="override")
    ds = open_refs(vds.vz.to_kerchunk(format="dict"), mask_and_scale=False)
    assert ds.cube.dims == ("capture", "y", "band", "x")
    for i, header in enumerate(sorted(headers)):
        assert np.array_equal(ds.cube[i].transpose("band", "y", "x").values,
                              cubelift_tools.load(header, dtype="native"))


def icechunk_dataset(path, folder, group=None):
    """The Dataset in the Icechunk repository at `path`, reading data files in `folder`."""
    icechunk = pytest.importorskip("icechunk")
    repository = icechunk.Repository.open(
        icechunk.local_filesystem_storage(str(path)),
        authorize_virtual_chunk_access=icechunk.containers_credentials(
            {folder.as_uri() + "/": None}))
    session = repository.readonly_session("main")
    return xr.open_zarr(session.store, group=group, consolidated=False, zarr_format=3,
                        mask_and_scale=False)


def test_icechunk_refuses_a_data_file_changed_since(described):
    icechunk = pytest.importorskip("icechunk")
    repository = described.folder / "repo"
    virtual.write_refs([described.header], icechunk=repository)
    ds = icechunk_dataset(repository, described.folder)
    assert np.array_equal(stored(ds), cubelift_tools.load(described.header, dtype="native"))
    raw = described.folder / "described.raw"
    later = raw.stat().st_mtime + 3600
    os.utime(raw, (later, later))
    with pytest.raises(icechunk.IcechunkError, match="checksum of the object"):
        icechunk_dataset(repository, described.folder).cube.load()


# The refs command

def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "refs", *args],
                          capture_output=True, text=True)


def test_refs_command_writes_json_that_opens(described, tmp_path):
    target = tmp_path / "refs.json"
    done = run_cli(described.header, "-o", str(target))
    assert done.returncode == 0, done.stderr
    ds = open_refs(str(target), mask_and_scale=False)
    assert np.array_equal(stored(ds), cubelift_tools.load(described.header, dtype="native"))
    assert json.loads(target.read_text())["version"] == 1


def test_refs_command_stacks_a_collection(described, tmp_path):
    folder = tmp_path / "scenes"
    folder.mkdir()
    headers = [write_capture(folder, f"scene{i}", samples_of(12, seed=i), "bsq", 1, 3,
                             **described.fields) for i in range(3)]
    target = tmp_path / "refs.json"
    done = run_cli(*headers, "-o", str(target))
    assert done.returncode == 0, done.stderr
    ds = open_refs(str(target), mask_and_scale=False)
    assert ds.cube.dims == ("capture", "band", "y", "x")
    assert list(ds.capture.values) == ["scene0", "scene1", "scene2"]
    for i, header in enumerate(headers):
        assert np.array_equal(ds.cube[i].values, cubelift_tools.load(header, dtype="native"))
        assert ds.raw_path[i] == header.replace(".hdr", ".raw")
    assert ds.raw_modified.dims == ("capture",)
    pytest.importorskip("icechunk")
    repository = tmp_path / "repo"
    assert run_cli(*headers, "--icechunk", str(repository)).returncode == 0
    ds = icechunk_dataset(repository, folder)
    assert np.array_equal(ds.cube[2].values, cubelift_tools.load(headers[2], dtype="native"))


def test_refs_command_refuses_captures_that_differ(described, tmp_path):
    other = write_capture(tmp_path, "other", samples_of(2), "bsq", 1, 3, 2)
    done = run_cli(described.header, other, "-o", str(tmp_path / "refs.json"))
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "cannot be one array" in done.stderr


def test_refs_command_refuses_gzip_in_one_line(tmp_path):
    import gzip

    header = write_capture(tmp_path, "c", samples_of(12), **{"file compression": "1"})
    raw = tmp_path / "c.raw"
    raw.write_bytes(gzip.compress(raw.read_bytes()))
    done = run_cli(header, "-o", str(tmp_path / "refs.json"))
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "gzip-compressed" in done.stderr
    assert not (tmp_path / "refs.json").exists()


# Object storage

@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    fsspec = pytest.importorskip("fsspec")
    pytest.importorskip("s3fs")
    pytest.importorskip("moto")
    folder = tmp_path_factory.mktemp("bucket")
    cube = samples_of(12)
    header = write_capture(folder, "scene", cube, "bsq", 1, 9, 12, **{
        "wavelength": ["400", "500", "600"], "map info": MAP_INFO})
    with s3_server() as (url, options):
        fs = fsspec.filesystem("s3", **options)
        fs.makedirs("captures", exist_ok=True)  # moto keeps its buckets for the whole process
        for name in ("scene.hdr", "scene.raw"):
            fs.put_file(str(folder / name), f"captures/dir/{name}")
        yield SimpleNamespace(url=url, options=options, fs=fs, local=header,
                              header="s3://captures/dir/scene.hdr")


class Counting:
    """An object store that counts the bytes it returns of each key."""

    def __init__(self, store):
        self.store, self.read = store, {}

    def __getattr__(self, name):
        return getattr(self.store, name)

    def _count(self, key, size):
        self.read[key] = self.read.get(key, 0) + size

    def get(self, key, *args, **kwargs):
        answer = self.store.get(key, *args, **kwargs)
        data = bytes(answer.bytes())
        self._count(key, len(data))
        return SimpleNamespace(bytes=lambda: data)

    async def get_range_async(self, key, *args, **kwargs):
        data = await self.store.get_range_async(key, *args, **kwargs)
        self._count(key, len(data))
        return data


def test_s3_captures_through_the_registry(s3):
    pytest.importorskip("virtualizarr")
    from obspec_utils.registry import ObjectStoreRegistry
    from obstore.store import S3Store

    store = Counting(S3Store("captures", endpoint=s3.url, access_key_id="testing",
                             secret_access_key="testing", region="us-east-1",
                             client_options={"allow_http": True}))
    registry = ObjectStoreRegistry({"s3://captures": store})
    manifest = virtual.EnviParser()(s3.header, registry)
    assert "dir/scene.raw" not in store.read  # the header alone
    ds = xr.open_zarr(manifest, consolidated=False, zarr_format=3, mask_and_scale=False)
    assert np.array_equal(stored(ds), cubelift_tools.load(s3.local, dtype="native"))
    assert ds.cube.attrs["raw_etag"] == s3.fs.info("captures/dir/scene.raw")["ETag"]
    assert np.array_equal(ds.wavelength.values, [400, 500, 600])


def test_s3_kerchunk_refs_from_storage_options(s3):
    references = virtual.open_references(s3.header, storage_options=s3.options)
    ds = open_refs(virtual.kerchunk_refs(references), mask_and_scale=False,
                   storage_options={"remote_protocol": "s3", "remote_options": {
                       **s3.options, "asynchronous": True}})  # as zarr reads, not as cubelift
    assert np.array_equal(stored(ds), cubelift_tools.load(s3.local, dtype="native"))


def test_icechunk_refuses_an_s3_object_changed_since(s3, tmp_path):
    icechunk = pytest.importorskip("icechunk")
    repository = tmp_path / "repo"
    virtual.write_refs([s3.header], icechunk=repository, storage_options=s3.options)
    credentials = icechunk.containers_credentials({"s3://captures/": icechunk.s3_static_credentials(
        access_key_id="testing", secret_access_key="testing")})
    opened = icechunk.Repository.open(icechunk.local_filesystem_storage(str(repository)),
                                      authorize_virtual_chunk_access=credentials)
    ds = xr.open_zarr(opened.readonly_session("main").store, consolidated=False, zarr_format=3,
                      mask_and_scale=False)
    assert np.array_equal(stored(ds), cubelift_tools.load(s3.local, dtype="native"))
    data = s3.fs.cat_file("captures/dir/scene.raw")
    s3.fs.pipe_file("captures/dir/scene.raw", data[:-1] + bytes([data[-1] ^ 1]))
    try:
        with pytest.raises(icechunk.IcechunkError):
            xr.open_zarr(opened.readonly_session("main").store, consolidated=False,
                         zarr_format=3, mask_and_scale=False).cube.load()
    finally:
        s3.fs.pipe_file("captures/dir/scene.raw", data)


def test_cubelift_and_the_kerchunk_engine_read_one_store_by_the_same_options(s3):
    # The kerchunk engine sets "asynchronous" in the remote options it is given: cubelift's
    # reads through the same dict stay synchronous.
    expected = cubelift_tools.load(s3.local, dtype="native")
    for _ in range(2):
        assert np.array_equal(cubelift_tools.load(s3.header, storage_options=s3.options,
                                                  dtype="native"), expected)
        references = virtual.open_references(s3.header, storage_options=s3.options)
        ds = open_refs(virtual.kerchunk_refs(references), mask_and_scale=False,
                       storage_options={"remote_protocol": "s3", "remote_options": s3.options})
        assert np.array_equal(stored(ds), expected)
