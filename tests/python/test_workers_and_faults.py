"""Conversions on several threads, reference means read once, Zarr compressors, and batches
that survive faults: a failing window, a killed process, a killed cluster worker, Ctrl-C."""
import os
import signal
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
import xarray as xr
import zarr
from distributed import Client, LocalCluster

import cubelift
import cubelift_tools
from cubelift_tools import cli, loader
from cubelift_tools.compression import COMPRESSORS
from cubelift_tools.parallel import Abandoned, Cancel, run_all
from cubelift_tools.synthetic import write_synthetic_capture
from cubelift_tools.zarr_export import write_zarr

WIDTH, LINES, BANDS = 12, 16, 5

MODES = [
    pytest.param(calibrated, normalize, derivative,
                 id=f"calibrated={calibrated}-normalize={normalize}-derivative={derivative}")
    for calibrated, normalize, derivative in [(False, False, False), (True, False, False),
                                              (True, True, True), (False, True, True)]
]

# Runs the command line with cubelift.convert_window patched in this process: from the window
# starting at line START on, ACTION is "kill" (the process kills itself) or a pause in seconds.
PATCHED_CLI = """
import os, signal, sys, time
import cubelift
from cubelift_tools import cli

action, first = sys.argv[1], int(sys.argv[2])
real = cubelift.convert_window

def patched(*args, **kwargs):
    if args[3] >= first:
        if action == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(float(action))
    return real(*args, **kwargs)

cubelift.convert_window = patched
sys.exit(cli.main(sys.argv[3:]))
"""


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """A synthetic capture (uint16 bil, with its header) and dark and white references."""
    return write_synthetic_capture(tmp_path_factory.mktemp("scene"), width=WIDTH, lines=LINES,
                                   bands=BANDS)


def expected_cube(capture, calibrated=False, normalize=False, derivative=False):
    references = (capture.dark, capture.white) if calibrated else (None, None)
    return cubelift.convert(capture.cube, capture.width, capture.bands, *references,
                            normalize=normalize, log_derive=derivative)


def options(capture, calibrated=False, normalize=False, derivative=False):
    references = {"dark": capture.dark, "white": capture.white} if calibrated else {}
    return {**references, "normalize": normalize, "derivative": derivative}


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True) \
        and a.tobytes() == b.tobytes()


def read_zarr(store):
    return xr.open_zarr(str(store))["cube"].values


@pytest.fixture
def small_windows(monkeypatch):
    """Windows of two lines in load, so that a small capture has several."""
    monkeypatch.setattr(loader, "WINDOW_BYTES", 2 * BANDS * WIDTH * 4)


@pytest.fixture
def window_calls(monkeypatch):
    """The keywords of every convert_window call, and of every reference_means call."""
    calls = {"windows": [], "means": 0}
    real_window, real_means = cubelift.convert_window, cubelift.reference_means

    def window(*args, **kwargs):
        calls["windows"].append(kwargs)
        return real_window(*args, **kwargs)

    def means(*args, **kwargs):
        calls["means"] += 1
        return real_means(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", window)
    monkeypatch.setattr(cubelift, "reference_means", means)
    return calls


# ---------------------------------------------------------------- load(workers=)

@pytest.mark.parametrize("workers", [1, 2, 3])
@pytest.mark.parametrize("calibrated, normalize, derivative", MODES)
def test_load_on_any_number_of_workers_is_convert_bit_for_bit(scene, small_windows, workers,
                                                              calibrated, normalize, derivative):
    mode = dict(calibrated=calibrated, normalize=normalize, derivative=derivative)
    result = cubelift_tools.load(scene.header, workers=workers, **options(scene, **mode))
    assert result.flags.c_contiguous and same_bits(result, expected_cube(scene, **mode))


@pytest.mark.parametrize("calibrated", [False, True])
def test_extrema_on_any_number_of_threads_are_the_same(scene, calibrated):
    calibration = cubelift.reference_means(scene.dark, scene.white, WIDTH, BANDS) if calibrated else None
    found = {cubelift.capture_extrema(scene.cube, WIDTH, BANDS, calibration=calibration, workers=workers)
             for workers in (1, 2, 3, LINES + 1, 10**9)}
    assert len(found) == 1
    with pytest.raises(ValueError, match="workers must be at least 1, got 0"):
        cubelift.capture_extrema(scene.cube, WIDTH, BANDS, workers=0)


@pytest.mark.parametrize("workers", [0, -1, 1.5, True, "2"])
def test_workers_below_one_are_refused_before_any_work(tmp_path, window_calls, workers):
    with pytest.raises(ValueError, match="workers must be a whole number of at least 1"):
        cubelift_tools.load(tmp_path / "missing.hdr", workers=workers)
    assert window_calls["windows"] == []


def test_a_parallel_load_fills_the_one_result_in_place(tmp_path, monkeypatch):
    capture = write_synthetic_capture(tmp_path, width=64, lines=512, bands=32)
    window = 64 * 32 * 4 * 32  # 32 lines of the result
    monkeypatch.setattr(loader, "WINDOW_BYTES", window)
    tracemalloc.start()
    try:
        result = cubelift_tools.load(capture.header, workers=2)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The threads cost some tens of kilobytes; a window beside the result would cost one more
    # window, a joined copy the result again.
    assert result.nbytes <= peak < result.nbytes + window // 2
    assert same_bits(result, expected_cube(capture))


def test_a_failed_window_fails_the_load_and_leaves_no_thread_running(scene, small_windows,
                                                                     monkeypatch):
    real = cubelift.convert_window
    started = []

    def failing(*args, **kwargs):
        started.append(args[3])
        if args[3] == 4:
            raise cubelift.error("disk on fire")
        time.sleep(0.02)
        return real(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", failing)
    threads = threading.active_count()
    with pytest.raises(cubelift_tools.envi.ConversionError, match="disk on fire"):
        cubelift_tools.load(scene.header, workers=2)
    assert threading.active_count() == threads
    count = len(started)
    time.sleep(0.1)
    assert len(started) == count < LINES // 2  # windows after the failure were dropped


def test_reference_means_are_taken_once_for_every_window(scene, small_windows, window_calls):
    cubelift_tools.load(scene.header, workers=2, **options(scene, calibrated=True))
    write_zarr(scene.header, scene.header.replace(".hdr", ".zarr"), chunk_lines=4, workers=2,
               **options(scene, calibrated=True, normalize=True))
    xr.open_dataset(scene.header, engine="cubelift", chunks={"y": 4}, dark=scene.dark,
                    white=scene.white)["cube"].compute()
    assert window_calls["means"] == 3
    assert len(window_calls["windows"]) == 8 + 4 + 1 + 4  # the engine tries one empty window
    assert all(call["calibration"] is not None and call.get("dark_ref_path") is None
               for call in window_calls["windows"])


# ---------------------------------------------------------------- run_all

def test_a_failure_stops_nested_work_and_is_the_error_raised():
    outer = Cancel()
    inner_ran = []

    def nested(index):
        def window():
            time.sleep(0.01)
            inner_ran.append(index)
        run_all([window] * 20, 1, cancel=Cancel(outer))

    def fails():
        time.sleep(0.03)
        raise OSError("gone")

    with pytest.raises(OSError, match="gone"):
        run_all([lambda: nested(0), fails, lambda: nested(1)], 2, cancel=outer)
    assert outer.is_set() and len(inner_ran) < 20
    with pytest.raises(Abandoned):
        Cancel(outer).check()


# ---------------------------------------------------------------- Zarr

def stored_compressors(store):
    """The compressors of the cube's array: a tuple in Zarr 3, one or None in Zarr 2."""
    array = zarr.open_array(str(store), path="cube", mode="r")
    if hasattr(array, "compressors"):
        return tuple(array.compressors)
    return () if array.compressor is None else (array.compressor,)


@pytest.mark.parametrize("compressor", COMPRESSORS)
def test_every_compressor_stores_the_same_bits(scene, tmp_path, compressor):
    store = tmp_path / "scene.zarr"
    write_zarr(scene.header, store, chunk_lines=4, compressor=compressor, workers=2,
               **options(scene, calibrated=True, derivative=True))
    assert same_bits(read_zarr(store), expected_cube(scene, calibrated=True, derivative=True))
    codecs = stored_compressors(store)
    if compressor == "none":
        assert codecs == ()
    elif compressor != "zarr-default":
        assert codecs[0].cname == compressor.split("-")[1]


def test_an_unknown_compressor_is_refused(scene, tmp_path):
    with pytest.raises(ValueError, match="compressor must be one of none, zarr-default"):
        write_zarr(scene.header, tmp_path / "scene.zarr", compressor="gzip")
    assert list(tmp_path.iterdir()) == []


def test_a_failed_export_leaves_the_store_it_replaces_as_it_was(scene, tmp_path, request):
    store = tmp_path / "scene.zarr"
    write_zarr(scene.header, store, chunk_lines=4)
    request.getfixturevalue("windows_fail_from_line_8")
    with pytest.raises(cubelift.error, match="disk on fire"):
        write_zarr(scene.header, store, chunk_lines=4, derivative=True, workers=2)
    assert [path.name for path in tmp_path.iterdir()] == ["scene.zarr"]
    assert same_bits(read_zarr(store), expected_cube(scene))


def test_an_export_survives_a_killed_cluster_worker(scene, tmp_path):
    lines = 48
    capture = write_synthetic_capture(tmp_path / "tall", width=WIDTH, lines=lines, bands=BANDS)
    store = tmp_path / "tall.zarr"

    def slow_down():  # on the workers: each chunk takes a while, so the kill lands mid-export
        import time

        import cubelift

        real = cubelift.convert_window

        def slow(*args, **kwargs):
            time.sleep(0.05)
            return real(*args, **kwargs)

        cubelift.convert_window = slow

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        client.run(slow_down)
        victim = next(iter(client.run(os.getpid).values()))
        done = []

        def kill_once(written):
            if not done:
                os.kill(victim, signal.SIGKILL)
            done.append(written)

        write_zarr(capture.header, store, chunk_lines=1, progress=kill_once,
                   **options(capture, calibrated=True, derivative=True))
    assert done[0] < lines and done[-1] == lines
    assert same_bits(read_zarr(store), expected_cube(capture, calibrated=True, derivative=True))


# ---------------------------------------------------------------- the command line

# Runs the command line with os.replace patched: right after the first result takes its name
# (a rename to a name in the folder "results" that does not start with a dot), the process
# receives Ctrl-C.
INTERRUPTED_AFTER_A_RENAME = """
import os, signal, sys
from cubelift_tools import cli

real, sent = os.replace, []

def replace(source, target):
    real(source, target)
    folder, name = os.path.split(target)
    if not sent and os.path.basename(folder) == "results" and not name.startswith("."):
        sent.append(target)
        os.kill(os.getpid(), signal.SIGINT)

os.replace = replace
sys.exit(cli.main(sys.argv[1:]))
"""


def run_patched_cli(action, first, *arguments, **popen):
    command = [sys.executable, "-c", PATCHED_CLI, action, str(first), *map(str, arguments)]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **popen)


@pytest.mark.parametrize("jobs", ["1", "2", "3"])
def test_a_batch_on_several_jobs_is_bit_identical_and_reported_in_order(tmp_path, jobs):
    captures = [write_synthetic_capture(tmp_path / name, width=WIDTH, lines=LINES, bands=BANDS,
                                        name=name, seed=seed)
                for seed, name in enumerate(["first", "second", "third"])]
    out = tmp_path / "results"
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", "convert",
                          *(c.header for c in captures), "-o", str(out), "-j", jobs,
                          "--chunk-lines", "3", "--derivative"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert [line.split(" -> ")[0] for line in run.stdout.splitlines()] == \
        [c.header for c in captures]
    for capture in captures:
        name = Path(capture.header).stem
        assert same_bits(np.load(out / f"{name}.npy"), expected_cube(capture, derivative=True))


@pytest.mark.parametrize("jobs", ["0", "-2", "x"])
def test_jobs_below_one_are_a_usage_error(scene, tmp_path, jobs):
    with pytest.raises(SystemExit) as exit:
        cli.main(["convert", scene.header, "-o", str(tmp_path / "x.npy"), "-j", jobs])
    assert exit.value.code == 2


def test_the_command_line_takes_references_once_and_a_compressor(scene, tmp_path, window_calls):
    npy, store = tmp_path / "scene.npy", tmp_path / "scene.zarr"
    calibrate = ["--dark", scene.dark, "--white", scene.white, "--chunk-lines", "4"]
    assert cli.main(["convert", scene.header, "-o", str(npy), "-j", "2", *calibrate]) == 0
    assert cli.main(["convert", scene.header, "-o", str(store), "--zarr-compressor", "blosc-zstd",
                     *calibrate]) == 0
    assert window_calls["means"] == 2
    assert all(call["calibration"] is not None for call in window_calls["windows"])
    expected = expected_cube(scene, calibrated=True)
    assert same_bits(np.load(npy), expected) and same_bits(read_zarr(store), expected)
    assert stored_compressors(store)[0].cname == "zstd"


def read_result(target):
    """A result of the command line, by its suffix."""
    if target.suffix == ".npy":
        return np.load(target)
    return read_zarr(target) if target.suffix == ".zarr" else cubelift_tools.load(target)


# What a killed run leaves, and the files of a complete result, by the result's suffix.
LEFT_BEHIND = {".npy": [".scene.npy.part"], ".zarr": [".scene.zarr.part"],
               ".hdr": [".scene.img.part"]}
RESULT_FILES = {".npy": ["scene.npy"], ".zarr": ["scene.zarr"], ".hdr": ["scene.hdr", "scene.img"]}


@pytest.mark.parametrize("suffix", [".npy", ".zarr", ".hdr"])
def test_a_killed_conversion_run_again_completes_and_leaves_nothing_behind(scene, tmp_path,
                                                                          suffix):
    target = tmp_path / f"scene{suffix}"
    arguments = ["convert", scene.header, "-o", target, "--chunk-lines", "2", "-j", "2",
                 "--dark", scene.dark, "--white", scene.white, "--derivative"]
    killed = run_patched_cli("kill", 8, *arguments)
    killed.communicate(timeout=60)
    assert killed.returncode == -signal.SIGKILL
    assert sorted(path.name for path in tmp_path.iterdir()) == LEFT_BEHIND[suffix]
    again = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", *map(str, arguments)],
                           capture_output=True, text=True)
    assert again.returncode == 0, again.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == RESULT_FILES[suffix]
    assert same_bits(read_result(target), expected_cube(scene, calibrated=True, derivative=True))


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("suffix, output_format", [(".npy", "npy"), (".zarr", "zarr"),
                                                   (".hdr", "envi")])
def test_an_interrupted_batch_keeps_complete_results_only_and_exits_130(tmp_path, suffix,
                                                                        output_format, jobs):
    names = ["first", "second", "third", "fourth"]
    captures = [write_synthetic_capture(tmp_path / name, width=WIDTH, lines=LINES, bands=BANDS,
                                        name=name, seed=seed) for seed, name in enumerate(names)]
    out = tmp_path / "results"
    batch = run_patched_cli("0.05", 0, "convert", *(c.header for c in captures), "-o", out,
                            "--format", output_format, "--chunk-lines", "2", "-j", jobs)
    deadline = time.monotonic() + 60
    while not (out / f"first{suffix}").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    batch.send_signal(signal.SIGINT)
    stdout, stderr = batch.communicate(timeout=60)
    assert batch.returncode == 130, stderr
    assert stderr.splitlines() == ["cubelift convert: interrupted"]
    assert not [path for path in out.iterdir() if path.name.startswith(".")]  # nothing partial
    complete = sorted(path.name for path in out.glob(f"*{suffix}"))
    assert f"first{suffix}" in complete and len(complete) < len(names)
    assert len(stdout.splitlines()) == len(complete)
    for capture, name in zip(captures, names):
        if f"{name}{suffix}" in complete:
            assert same_bits(read_result(out / f"{name}{suffix}"), expected_cube(capture))


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("suffix, output_format", [(".npy", "npy"), (".zarr", "zarr"),
                                                   (".hdr", "envi")])
def test_ctrl_c_as_a_result_takes_its_name_still_reports_it(tmp_path, suffix, output_format, jobs):
    names = ["first", "second", "third"]
    captures = [write_synthetic_capture(tmp_path / name, width=WIDTH, lines=LINES, bands=BANDS,
                                        name=name, seed=seed) for seed, name in enumerate(names)]
    out = tmp_path / "results"
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_AFTER_A_RENAME, "convert",
                          *(c.header for c in captures), "-o", str(out), "--format", output_format,
                          "--chunk-lines", "4", "-j", jobs], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 130, run.stderr
    assert run.stderr.splitlines() == ["cubelift convert: interrupted"]
    assert sorted(path.name for path in out.iterdir() if path.name.startswith(".")) == []
    complete = sorted(path.name for path in out.glob(f"*{suffix}"))
    reported = sorted(Path(line.split(" -> ")[1].split(" ")[0]).name
                      for line in run.stdout.splitlines())
    assert complete and reported == complete and len(complete) < len(names)
    for capture, name in zip(captures, names):
        if f"{name}{suffix}" in complete:
            assert same_bits(read_result(out / f"{name}{suffix}"), expected_cube(capture))
