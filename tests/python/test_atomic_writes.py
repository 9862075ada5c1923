"""Results replaced whole: an ENVI pair (here and in object storage) is the old pair or the new
pair after a failure or Ctrl-C at any step of its replacement, never a mix; the writers return
both paths."""
import contextlib
import os
import signal

import numpy as np
import pytest

import cubelift_tools
from cubelift_tools.storage import storage_of

OLD = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
NEW = -np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)


def pair_bytes(folder, name="x"):
    return (folder / f"{name}.hdr").read_bytes(), (folder / f"{name}.img").read_bytes()


@pytest.fixture
def old_and_new(tmp_path):
    """An ENVI pair written from OLD, and the bytes of the pair written from NEW."""
    (tmp_path / "new").mkdir()
    cubelift_tools.save_envi(tmp_path / "new" / "x.hdr", NEW)
    cubelift_tools.save_envi(tmp_path / "x.hdr", OLD)
    return pair_bytes(tmp_path), pair_bytes(tmp_path / "new")


def failing_on_call(number, real, action="fail"):
    """`real`, whose call `number` fails before doing anything, or sends Ctrl-C once done."""
    calls = []

    def call(*args, **kwargs):
        calls.append(args)
        if len(calls) == number and action == "fail":
            raise OSError(f"injected fault in call {number}")
        result = real(*args, **kwargs)
        if len(calls) == number and action == "interrupt":
            signal.raise_signal(signal.SIGINT)  # os.kill would end the process on Windows
        return result
    return call


def names_in(folder):
    return sorted(path.name for path in folder.iterdir() if path.is_file())


@pytest.mark.parametrize("number", [1, 2, 3, 4])
def test_a_failed_rename_leaves_the_old_pair_or_the_new_pair(tmp_path, old_and_new, monkeypatch,
                                                            number):
    old, new = old_and_new
    monkeypatch.setattr(os, "replace", failing_on_call(number, os.replace))
    with contextlib.suppress(OSError):
        cubelift_tools.save_envi(tmp_path / "x.hdr", NEW, overwrite=True)
    assert pair_bytes(tmp_path) in (old, new)
    assert names_in(tmp_path) == ["x.hdr", "x.img"]  # no temporary left


@pytest.mark.parametrize("number", [1, 2, 3, 4])
def test_ctrl_c_among_the_renames_still_gives_the_new_pair(tmp_path, old_and_new, monkeypatch,
                                                          number):
    _, new = old_and_new
    monkeypatch.setattr(os, "replace", failing_on_call(number, os.replace, "interrupt"))
    with pytest.raises(KeyboardInterrupt):
        cubelift_tools.save_envi(tmp_path / "x.hdr", NEW, overwrite=True)
    assert pair_bytes(tmp_path) == new
    assert names_in(tmp_path) == ["x.hdr", "x.img"]


@pytest.fixture(scope="module")
def s3():
    pytest.importorskip("s3fs")
    pytest.importorskip("moto")
    from stores import s3_server

    with s3_server() as (_, options):
        filesystem = storage_of("s3://pairs/x.hdr", options).filesystem
        filesystem.mkdir("pairs")
        yield options, filesystem


def objects_in(filesystem, folder):
    filesystem.invalidate_cache()
    return {path.rsplit("/", 1)[1]: filesystem.cat_file(path) for path in filesystem.ls(folder)}


@pytest.mark.parametrize("method", ["put_file", "copy"])
@pytest.mark.parametrize("number", [1, 2])
def test_a_failed_upload_leaves_the_old_pair_or_the_new_pair(s3, tmp_path, old_and_new,
                                                             monkeypatch, method, number):
    options, filesystem = s3
    old, new = old_and_new
    folder = f"pairs/{method}-{number}"
    cubelift_tools.save_envi(f"s3://{folder}/x.hdr", OLD, storage_options=options)
    monkeypatch.setattr(filesystem, method, failing_on_call(number, getattr(filesystem, method)))
    with pytest.raises(OSError, match="injected fault"):
        cubelift_tools.save_envi(f"s3://{folder}/x.hdr", NEW, storage_options=options,
                                 overwrite=True)
    monkeypatch.undo()
    stored = objects_in(filesystem, folder)
    assert sorted(stored) == ["x.hdr", "x.img"]  # nothing set aside is left
    assert (stored["x.hdr"], stored["x.img"]) in (old, new)
    cubelift_tools.save_envi(f"s3://{folder}/x.hdr", NEW, storage_options=options, overwrite=True)
    stored = objects_in(filesystem, folder)
    assert sorted(stored) == ["x.hdr", "x.img"] and (stored["x.hdr"], stored["x.img"]) == new


def test_the_writers_return_the_header_and_the_data_file(tmp_path):
    xr = pytest.importorskip("xarray")
    written = cubelift_tools.save_envi(tmp_path / "x.bsq", OLD)
    header, data = written
    assert (header, data) == (written.header, written.data) == (str(tmp_path / "x.hdr"),
                                                                str(tmp_path / "x.bsq"))
    array = xr.DataArray(OLD, dims=("band", "y", "x"))
    header, data = cubelift_tools.write_envi(tmp_path / "y.hdr", array)
    assert (header, data) == (str(tmp_path / "y.hdr"), str(tmp_path / "y.img"))
