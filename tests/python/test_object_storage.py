"""Captures in object storage: loads, selections, pixels, the engine (on a cluster whose workers
share no disk), the command line and ENVI/Zarr targets, against moto's S3 server and an HTTP
server with range requests on 127.0.0.1; bit for bit against the same files on disk, with the
bytes transferred counted, and the faults of a remote store as one-line errors."""
import json
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request
from types import SimpleNamespace

import numpy as np
import pytest
from stores import http_server, s3_server

import cubelift
import cubelift_tools
from cubelift_tools import byte_ranges, obstore_ranges, storage
from cubelift_tools.envi import CaptureError, CaptureNotFound, open_capture
from cubelift_tools.storage import Storage, storage_of
from cubelift_tools.synthetic import write_synthetic_capture

fsspec = pytest.importorskip("fsspec")
pytest.importorskip("s3fs")
pytest.importorskip("moto")

WIDTH, LINES, BANDS = 24, 30, 12


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def write_bsq_copy(scene, folder):
    """The capture as band-sequential, beside it: scene_bsq.bsq with its header."""
    cube = np.fromfile(scene.cube, np.uint16).reshape(LINES, BANDS, WIDTH).transpose(1, 0, 2)
    cube.tofile(folder / "scene_bsq.bsq")
    header = (folder / "synthetic.hdr").read_text().replace("interleave = bil", "interleave = bsq")
    (folder / "scene_bsq.hdr").write_text(header)


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scene")
    scene = write_synthetic_capture(folder, width=WIDTH, lines=LINES, bands=BANDS)
    write_bsq_copy(scene, folder)
    return SimpleNamespace(folder=folder, scene=scene,
                           bil=scene.header, bsq=str(folder / "scene_bsq.hdr"))


@pytest.fixture(scope="module")
def s3(local):
    with s3_server() as (url, options):
        fs = fsspec.filesystem("s3", **options)
        fs.makedirs("captures", exist_ok=True)  # moto keeps its buckets for the whole process
        for name in os.listdir(local.folder):
            fs.put_file(str(local.folder / name), f"captures/scene/{name}")
        yield SimpleNamespace(url=url, options=options, fs=fs, root="s3://captures/scene")


@pytest.fixture
def transferred(monkeypatch):
    """The bytes that remote reads fetch, counted."""
    counted = []
    fetch = Storage.fetch

    def counting(self, path, ranges, size=None):
        counted.extend(stop - start for start, stop in ranges)
        return fetch(self, path, ranges, size)

    monkeypatch.setattr(Storage, "fetch", counting)
    return counted


@pytest.fixture(params=["obstore", "fsspec"])
def client(request, monkeypatch):
    """Remote ranges fetched by obstore (where it reaches the store) or by fsspec alone."""
    if request.param == "obstore":
        pytest.importorskip("obstore")
    else:
        monkeypatch.setattr(obstore_ranges, "store_and_key", lambda *args: None)
    return request.param


MODES = {
    "plain": {},
    "calibrated": {"dark": "{root}/DARKREF_synthetic.hdr", "white": "{root}/WHITEREF_synthetic.raw"},
    "normalised derivative": {"normalize": True, "derivative": True},
    "bands, lines, samples": {"bands": [9, 2, 5], "lines": slice(3, 28, 4),
                              "samples": slice(20, 1, -3)},
    "wavelengths": {"wavelengths": [450, 700], "dark": "{root}/DARKREF_synthetic.hdr",
                    "white": "{root}/WHITEREF_synthetic.hdr"},
}


@pytest.mark.parametrize("layout", ["bil", "bsq"])
@pytest.mark.parametrize("mode", MODES)
def test_loads_from_s3_equal_loads_from_disk(local, s3, layout, mode, client):
    remote = {key: value.format(root=s3.root) if isinstance(value, str) else value
              for key, value in MODES[mode].items()}
    here = {key: value.format(root=str(local.folder)) if isinstance(value, str) else value
            for key, value in MODES[mode].items()}
    name = "synthetic.hdr" if layout == "bil" else "scene_bsq.hdr"
    got = cubelift_tools.load(f"{s3.root}/{name}", storage_options=s3.options, workers=2, **remote)
    assert same_bits(got, cubelift_tools.load(getattr(local, layout), **here))


def test_pixels_and_pairing_by_the_same_names_as_on_disk(local, s3):
    points = [(0, 23), (29, 0), (7, 11), (7, 12)]
    for given in ("synthetic.raw", "synthetic", "scene_bsq.bsq"):
        got = cubelift_tools.read_pixels(f"{s3.root}/{given}", points,
                                         storage_options=s3.options, derivative=True)
        disk = local.bsq if given.startswith("scene_bsq") else local.bil
        assert same_bits(got, cubelift_tools.read_pixels(disk, points, derivative=True))
    s3.fs.put_file(str(local.folder / "synthetic.raw"), "captures/cased/X.RAW")
    s3.fs.put_file(str(local.folder / "synthetic.hdr"), "captures/cased/X.Hdr")
    capture = open_capture("s3://captures/cased/X.RAW", storage_options=s3.options)
    assert capture.header_path == "s3://captures/cased/X.Hdr"


@pytest.mark.parametrize("layout", ["bil", "bsq"])
def test_reads_fetch_only_the_bytes_they_need(local, s3, layout, transferred, monkeypatch):
    name = "synthetic.hdr" if layout == "bil" else "scene_bsq.hdr"
    whole = WIDTH * LINES * BANDS * 2
    cubelift_tools.load(f"{s3.root}/{name}", storage_options=s3.options)
    assert sum(transferred) == whole
    transferred.clear()
    three = {"storage_options": s3.options, "bands": [1, 6, 10]}
    cubelift_tools.load(f"{s3.root}/{name}", **three)
    assert len(transferred) == 1  # ranges this close are fetched as one
    transferred.clear()
    monkeypatch.setattr(byte_ranges, "MERGED_GAP", 0)  # as if the bands lay far apart
    cubelift_tools.load(f"{s3.root}/{name}", **three)
    assert sum(transferred) == 3 * WIDTH * LINES * 2  # what the three bands hold, no more
    # One range per band, or per line its three bands' rows.
    assert len(transferred) == (3 if layout == "bsq" else 3 * LINES)
    if layout == "bsq":  # windows tall enough for long ranges: here every line in one window,
        transferred.clear()  # so the bands lie end to end, one range even unmerged
        cubelift_tools.load(f"{s3.root}/{name}", storage_options=s3.options, workers=2)
        assert len(transferred) == 1


def test_the_engine_on_a_cluster_whose_workers_share_no_disk(tmp_path, s3):
    xr = pytest.importorskip("xarray")
    distributed = pytest.importorskip("distributed")
    # Only in the store: written here, uploaded, removed.
    scene = write_synthetic_capture(tmp_path / "tall", width=WIDTH, lines=60, bands=BANDS)
    for name in os.listdir(tmp_path / "tall"):
        s3.fs.put_file(str(tmp_path / "tall" / name), f"captures/tall/{name}")
    expected = cubelift_tools.load(scene.header, derivative=True)
    shutil.rmtree(tmp_path / "tall")

    def slow_down():  # on the workers: each chunk takes a while, so the kill lands mid-way
        import time

        import cubelift

        real = cubelift.convert_window

        def slow(*args, **kwargs):
            time.sleep(0.1)
            return real(*args, **kwargs)

        cubelift.convert_window = slow

    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        client.run(slow_down)
        victim = next(iter(client.run(os.getpid).values()))
        ds = xr.open_dataset("s3://captures/tall/synthetic.hdr", engine="cubelift",
                             derivative=True, storage_options=s3.options, chunks={"y": 2})
        future = client.compute(ds.cube.data)
        distributed.wait(client.submit(lambda: None))  # the computation has started
        os.kill(victim, signal.SIGKILL)
        assert same_bits(future.result(), expected)


def test_the_command_line_reads_from_the_store(local, s3, tmp_path):
    options = [f"--storage-option=endpoint_url={s3.url}", "--storage-option=key=testing",
               "--storage-option=secret=testing"]
    run = [sys.executable, "-m", "cubelift_tools.cli"]
    converted = subprocess.run(run + ["convert", f"{s3.root}/scene_bsq.bsq", "-o",
                                      str(tmp_path / "x.npy"), "--bands", "2:5", *options],
                               capture_output=True, text=True)
    assert converted.returncode == 0, converted.stderr
    assert same_bits(np.load(tmp_path / "x.npy"), cubelift_tools.load(local.bsq, bands=slice(2, 5)))
    shown = subprocess.run(run + ["info", f"{s3.root}/synthetic.hdr", *options],
                           capture_output=True, text=True)
    assert shown.returncode == 0 and "size:          17280 bytes, matches the header" in shown.stdout


def test_envi_and_zarr_targets_in_the_store(local, s3):
    xr = pytest.importorskip("xarray")
    from cubelift_tools.zarr_export import write_zarr

    cube = cubelift_tools.load(local.bil)
    targets = cubelift_tools.save_envi("s3://captures/out/x.hdr", cube, interleave="bip",
                                       storage_options=s3.options)
    assert same_bits(cubelift_tools.load(targets.header, storage_options=s3.options), cube)
    with pytest.raises(FileExistsError, match="x.hdr exists"):
        cubelift_tools.save_envi("s3://captures/out/x.hdr", cube, storage_options=s3.options)
    write_zarr(f"{s3.root}/synthetic.hdr", "s3://captures/out/x.zarr", storage_options=s3.options)
    stored = xr.open_zarr("s3://captures/out/x.zarr", storage_options=s3.options)
    assert same_bits(stored.cube.values, cube)


def test_missing_and_short_objects_are_one_line_errors(local, s3, client):
    s3.fs.put_file(str(local.folder / "synthetic.hdr"), "captures/alone/x.hdr")
    with pytest.raises(CaptureNotFound, match="No raw file found for header s3://captures/alone/x.hdr"):
        cubelift_tools.load("s3://captures/alone/x.hdr", storage_options=s3.options)
    s3.fs.put_file(str(local.folder / "synthetic.hdr"), "captures/short/x.hdr")
    s3.fs.pipe("captures/short/x.raw", b"\0" * 1000)
    with pytest.raises(CaptureError, match=r"s3://captures/short/x.raw holds 1000 bytes") as raised:
        cubelift_tools.load("s3://captures/short/x.hdr", storage_options=s3.options)
    assert "\n" not in str(raised.value)
    storage = storage_of("s3://captures/short/x.raw", s3.options)
    faults = {(0, 2000): r"s3://captures/short/x.raw holds fewer bytes than asked for: 1000 from byte 0",
              (5000, 6000): r"s3://captures/short/x.raw: bytes 5000 to 6000 could not be read in 4 "
                            r"attempts: .*(range|Range)"}
    for asked, message in faults.items():
        with pytest.raises(CaptureError, match=message) as raised:
            storage.fetch("s3://captures/short/x.raw", [asked])
        assert "\n" not in str(raised.value) and "<" not in str(raised.value)


def test_keys_with_any_characters_fetch_their_own_object(s3, client):
    names = ["x y.raw", "x%20y.raw", "x+y.raw", "é/ü.raw", "a#b?.raw", "p%2Fq.raw", "a//b.raw"]
    for number, name in enumerate(names):
        s3.fs.pipe(f"captures/names/{name}", bytes([number]) * 8)
    for number, name in enumerate(names):
        url = f"s3://captures/names/{name}"
        assert bytes(storage_of(url, s3.options).fetch(url, [(0, 4)], size=8)[0]) == bytes([number]) * 4


@pytest.fixture
def writer(s3):
    """Another client of the store, as another program would be: its writes leave the
    listings that cubelift's client holds as they were."""
    return fsspec.filesystem("s3", skip_instance_cache=True, **s3.options)


def upload(fs, folder, prefix, names=("synthetic.hdr", "synthetic.raw")):
    for name in names:
        fs.put_file(str(folder / name), f"{prefix}/{name}")


def test_each_open_sees_the_store_as_it_is_now(local, s3, writer, tmp_path, client):
    upload(writer, local.folder, "captures/fresh")
    storage = {"storage_options": s3.options}
    cubelift_tools.load("s3://captures/fresh/synthetic", **storage)  # by name: the folder is listed
    writer.put_file(str(local.folder / "synthetic.hdr"), "captures/fresh/late.hdr")
    writer.put_file(str(local.folder / "synthetic.raw"), "captures/fresh/late.raw")
    assert same_bits(cubelift_tools.load("s3://captures/fresh/late", **storage),
                     cubelift_tools.load(local.bil))
    # Both files replaced after a load: the next load reads the new ones.
    raw = (local.folder / "synthetic.raw").read_bytes()
    (tmp_path / "synthetic.raw").write_bytes(raw[::-1])
    header = (local.folder / "synthetic.hdr").read_text() + "description = {replaced}\n"
    (tmp_path / "synthetic.hdr").write_text(header)
    upload(writer, tmp_path, "captures/fresh")
    assert same_bits(cubelift_tools.load("s3://captures/fresh/synthetic.hdr", **storage),
                     cubelift_tools.load(tmp_path / "synthetic.hdr"))


WHOLE = WIDTH * LINES * BANDS * 2


@pytest.mark.parametrize("replaced, message", [
    (lambda raw: raw + bytes(2 * WIDTH * BANDS),
     rf"changed size since it was opened \({WHOLE} bytes then, {WHOLE + 2 * WIDTH * BANDS} now\)"),
    (lambda raw: raw[::-1], r'changed since it was opened \(ETag "\w+" then, "\w+" now\)'),
], ids=["longer", "same size"])
def test_an_object_replaced_after_open_is_refused(local, s3, writer, client, replaced, message):
    xr = pytest.importorskip("xarray")
    prefix = f"captures/replaced-{client}-{len(message)}"
    upload(writer, local.folder, prefix)
    ds = xr.open_dataset(f"s3://{prefix}/synthetic.hdr", engine="cubelift", chunks={"y": 4},
                         storage_options=s3.options)
    writer.pipe(f"{prefix}/synthetic.raw", replaced((local.folder / "synthetic.raw").read_bytes()))
    with pytest.raises(CaptureError, match=rf"^s3://{prefix}/synthetic.raw {message}: reopen"):
        ds["cube"].load()


def test_wrong_credentials_are_a_one_line_error(local, s3):
    # From here on the server checks credentials, and knows none.
    reset = f"{s3.url}/moto-api/reset-auth"
    def reset_auth(count):
        urllib.request.urlopen(urllib.request.Request(
            reset, data=count, method="POST", headers={"Content-Type": "text/plain"}))

    reset_auth(b"0")
    try:
        wrong = {**s3.options, "key": "AKIAWRONG", "skip_instance_cache": True}
        with pytest.raises(CaptureError) as raised:
            cubelift_tools.load(f"{s3.root}/synthetic.hdr", storage_options=wrong)
        assert "\n" not in str(raised.value) and "synthetic" in str(raised.value)
        with pytest.raises(CaptureError, match=r"synthetic.raw: bytes 0 to 10 could not be read") as raised:
            storage_of(f"{s3.root}/synthetic.raw", wrong).fetch(f"{s3.root}/synthetic.raw", [(0, 10)])
        assert "\n" not in str(raised.value)
    finally:
        reset_auth(b"inf")


@pytest.fixture
def no_aws_settings(monkeypatch, tmp_path):
    """No credentials anywhere S3's client looks for them, and no wait for an instance's."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-credentials"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")


BAD_OPTIONS = {
    "misspelt": ({"endpoint": "{url}", "key": "testing", "secret": "testing"},
                 r"Storage option 'endpoint' is not one that s3fs takes \(did you mean 'endpoint_url'\?\)"),
    "not true or false": ({"endpoint_url": "{url}", "anon": "maybe"},
                          r"Storage option anon='maybe': s3fs takes true or false there"),
    "no credentials": ({"endpoint_url": "{url}"},
                       r"s3://captures/scene/synthetic.hdr needs credentials \(Unable to locate "
                       r"credentials\): give the storage options key and secret"),
    "half the credentials": ({"endpoint_url": "{url}", "key": "testing"},
                             r"needs credentials \(.*missing: aws_secret_access_key\)"),
}


@pytest.mark.parametrize("interface", ["python", "command line"])
@pytest.mark.parametrize("case", BAD_OPTIONS)
def test_bad_storage_options_are_one_line_errors(s3, no_aws_settings, case, interface, capsys):
    from cubelift_tools import cli

    given, message = BAD_OPTIONS[case]
    options = {key: value.format(url=s3.url) for key, value in given.items()}
    url = f"{s3.root}/synthetic.hdr"
    if interface == "python":
        with pytest.raises(CaptureError, match=message) as raised:
            cubelift_tools.load(url, storage_options=options)
        said = str(raised.value)
    else:
        assert cli.main(["info", url, *(f"--storage-option={key}={value}"
                                        for key, value in options.items())]) == 1
        said = capsys.readouterr().err
        assert said.startswith("cubelift info: error: ") and said.count("\n") == 1
    assert re.search(message, said) and "\n" not in said.strip()


def test_an_unknown_scheme_names_what_to_install():
    with pytest.raises(CaptureError, match="No installed filesystem reads nosuch:// URLs"):
        cubelift_tools.load("nosuch://bucket/x.hdr")


@pytest.fixture(scope="module")
def web(local):
    with http_server(local.folder) as server:
        yield server


def test_http_loads_and_a_failing_range_is_tried_again(local, web, client):
    url = f"{web.url}/synthetic.hdr"
    assert same_bits(cubelift_tools.load(url, bands=[0, 4]), cubelift_tools.load(local.bil, bands=[0, 4]))
    web.failures["synthetic.raw"] = 2  # two 500 answers, then the range is served
    assert same_bits(cubelift_tools.load(url), cubelift_tools.load(local.bil))
    web.failures["synthetic.raw"] = 100
    with pytest.raises(CaptureError, match=rf"{web.url}/synthetic.raw: bytes 0 to \d+ could not be "
                                           r"read in 4 attempts") as raised:
        cubelift_tools.load(url)
    web.failures.clear()
    assert "\n" not in str(raised.value) and "<" not in str(raised.value)
    web.ranges_ignored = True
    try:
        with pytest.raises(CaptureError, match=rf"{web.url}/synthetic.raw: .*(not answer|not supported)"):
            cubelift_tools.load(url, bands=[0, 4])
    finally:
        web.ranges_ignored = False


def test_a_server_that_cuts_ranges_short_is_tried_again_then_named(local, web, client,
                                                                   monkeypatch):
    monkeypatch.setattr(storage, "FIRST_PAUSE", 0)
    url = f"{web.url}/synthetic.raw"
    web.longest_answer = 1000
    try:
        with pytest.raises(CaptureError, match=rf"^{url}: bytes 0 to 1500 could not be read in 4 "
                                               r"attempts: the server answered bytes 0 to 1000 "
                                               r"of 0 to 1500 only$"):
            storage_of(url).fetch(url, [(0, 1000), (0, 1500)], size=WHOLE)
        with pytest.raises(CaptureError, match=rf"^{url}: bytes \d+ to \d+ could not be read in 4 "
                                               "attempts: the server answered bytes"):
            cubelift_tools.load(f"{web.url}/synthetic.hdr")
        # A range that ends past the object is the object's end, not a server's cut.
        with pytest.raises(CaptureError, match=rf"^{url} holds fewer bytes than asked for: 1000 "
                                               rf"from byte {WHOLE - 1000}, not 1500$"):
            storage_of(url).fetch(url, [(WHOLE - 1000, WHOLE + 500)])
    finally:
        web.longest_answer = None


def first_bytes(url):
    return bytes(storage_of(url).fetch(url, [(0, 16)])[0])


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork here")
def test_a_process_forked_after_obstore_fetched_reads_too(local, web):
    url = f"{web.url}/synthetic.raw"
    expected = (local.folder / "synthetic.raw").read_bytes()[:16]
    assert first_bytes(url) == expected  # obstore's runtime runs in this process from here on
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.apply_async(first_bytes, (url,)).get(timeout=60) == expected


ENDPOINT = {"key": "k", "secret": "s", "endpoint_url": "http://127.0.0.1:9000"}


@pytest.mark.parametrize("url, options, fetched_by", [
    ("s3://bucket/a/x.raw", ENDPOINT, "obstore"),
    ("s3://bucket/a b/x%20y#1?.raw", ENDPOINT, "obstore"),  # an S3 key is taken as it is
    ("s3://bucket/a//x.raw", ENDPOINT, "fsspec"),  # an empty part, which obstore refuses
    ("s3://bucket/a/x.raw", {"key": "k", "secret": "s", "token": "t",
                             "client_kwargs": {"endpoint_url": "https://store.example",
                                               "region_name": "eu-west-3"}}, "obstore"),
    ("s3://bucket/a/x.raw", {"anon": True, "client_kwargs": {"region_name": "us-west-2"}}, "obstore"),
    ("s3://bucket/a/x.raw", {**ENDPOINT, "skip_instance_cache": True}, "obstore"),
    ("https://example.org/data/a+b.raw", {}, "obstore"),
    ("https://example.org/data/a%20b.raw", {}, "fsspec"),  # escapes: fsspec asks as given
    ("s3://bucket/a/x.raw", {"anon": True}, "fsspec"),  # which region: s3fs asks the bucket
    ("s3://bucket/a/x.raw", {"profile": "lab"}, "fsspec"),  # credentials from a profile
    ("s3://bucket/a/x.raw", {**ENDPOINT, "requester_pays": True}, "fsspec"),  # no obstore option
    ("https://example.org/data/x.raw?X-Amz-Signature=1", {}, "fsspec"),  # a signed URL
    ("https://example.org/data/x.raw", {"headers": {"Authorization": "x"}}, "fsspec"),
    ("gs://bucket/a/x.raw", {"token": "anon"}, "fsspec"),
])
def test_obstore_fetches_only_where_the_options_reach_the_same_object(url, options, fetched_by,
                                                                      monkeypatch):
    pytest.importorskip("obstore")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION"):
        monkeypatch.delenv(name, raising=False)
    target = obstore_ranges.store_and_key(url.partition(":")[0], json.dumps(options), url)
    assert (target is not None) == (fetched_by == "obstore")
    if target is not None:
        assert target[1] == url.split("/", 3)[3]


def test_the_header_reader_takes_the_header_s_bytes(local):
    text = (local.folder / "synthetic.hdr").read_bytes()
    assert cubelift.read_header(text, source="s3://x/y.hdr") == cubelift.read_header(local.bil)
    with pytest.raises(cubelift.error, match="s3://x/y.hdr"):
        cubelift.read_header(b"not a header", source="s3://x/y.hdr")
