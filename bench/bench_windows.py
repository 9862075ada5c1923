#!/usr/bin/env python3
"""Measures line windows, the xarray engine and the Zarr export against one whole convert.

    python3 bench/bench_windows.py                  # default size: updates the windows section of bench/RESULTS.md
    python3 bench/bench_windows.py --size small     # seconds-long smoke run, writes no file

On the capture of bench_convert.py (written the same way, with its references):

(a) the sum of the times of all windows of 64 lines (convert_window, with the reference means
    taken once by reference_means and given as calibration=, plus one capture_extrema where the
    mode normalises) against one whole convert, per mode, min over rounds; each round runs both
    in a shuffled order;
(b) the peak resident memory of converting the capture to Zarr through the engine
    (write_zarr, chunks of 64 lines, Dask's threaded scheduler in one process), as the rise over
    the process's level after its imports, measured in a fresh process, against the bytes of the
    whole result;
(c) the conversion of (b) on two threads against one thread, min over rounds; loading the
    whole cube into memory through the engine (Dask's threaded scheduler) is shown beside it;
(d) cubelift_tools.load with 1 and 2 workers against one whole convert, per mode, and its peak
    memory with 2 workers in a fresh process;
(e) write_zarr on 2 threads with each compressor: write time against one whole convert, and
    the bytes stored.

Every result is first checked bit for bit against convert. The mode of (b) and (c) is
convert's default: the band-ratio derivative, without references.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable

import bench_convert
import dask
import numpy as np
import peak_memory
import xarray as xr
import zarr
from bench_convert import Capture, Target, ratio, shown
from report_sections import write_section

import cubelift
import cubelift_tools
from cubelift_tools.compression import COMPRESSORS, DEFAULT_COMPRESSOR
from cubelift_tools.zarr_export import write_zarr

PEAK_RESET = "peak reset through /proc/self/clear_refs"
PEAK_FROM_START = "peak counted from the process start"
BENCH_DIR = Path(__file__).resolve().parent
MB = 1e6
WINDOW_LINES = {"default": 64, "small": 8}
MODES = ("default", "calibrated", "calibrated+normalised")


# ---------------------------------------------------------------- the conversions

def references(capture: Capture, mode: str) -> tuple:
    return (None, None) if mode == "default" else (capture.dark, capture.white)


def whole_convert(capture: Capture, mode: str) -> np.ndarray:
    return cubelift.convert(capture.raw, capture.width, capture.bands, *references(capture, mode),
                            mode == "calibrated+normalised", True)


def all_windows(capture: Capture, mode: str, lines: int) -> list:
    """Every window of `lines` lines, as a user converting the capture piece by piece would:
    the reference means taken once."""
    dark, white = references(capture, mode)
    calibration = (None if dark is None
                   else cubelift.reference_means(dark, white, capture.width, capture.bands))
    normalize = mode == "calibrated+normalised"
    extrema = (cubelift.capture_extrema(capture.raw, capture.width, capture.bands,
                                        calibration=calibration) if normalize else None)
    return [cubelift.convert_window(capture.raw, capture.width, capture.bands, start,
                                    min(start + lines, capture.lines), normalize=normalize,
                                    extrema=extrema, calibration=calibration)
            for start in range(0, capture.lines, lines)]


def parallel_load(capture: Capture, mode: str, workers: int) -> np.ndarray:
    dark, white = references(capture, mode)
    return cubelift_tools.load(capture.header, dark=dark, white=white, derivative=True,
                               normalize=mode == "calibrated+normalised", workers=workers)


def engine_load(capture: Capture, chunk_lines: int, threads: int) -> np.ndarray:
    dataset = xr.open_dataset(capture.header, engine="cubelift", chunks={"y": chunk_lines},
                              derivative=True)
    return dataset["cube"].data.compute(scheduler="threads", num_workers=threads)


def engine_to_zarr(capture: Capture, chunk_lines: int, threads: int, store: Path,
                   compressor: str = DEFAULT_COMPRESSOR, derivative: bool = True) -> None:
    write_zarr(capture.header, str(store), derivative=derivative, chunk_lines=chunk_lines,
               compressor=compressor, workers=threads)


def stored_bytes(store: Path) -> int:
    return sum(path.stat().st_size for path in store.rglob("*") if path.is_file())


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


# ---------------------------------------------------------------- checks

def check(capture: Capture, window_lines: int, store: Path) -> None:
    """Every measured path gives convert's bits."""
    for mode in MODES:
        whole = whole_convert(capture, mode)
        joined = np.concatenate(all_windows(capture, mode, window_lines), axis=1)
        bench_convert.check_equal(whole, joined, f"windows of {window_lines} lines, {mode}")
        for workers in (1, 2):
            bench_convert.check_equal(whole, parallel_load(capture, mode, workers),
                                      f"load with {workers} workers, {mode}")
    whole = whole_convert(capture, "default")
    bench_convert.check_equal(whole, engine_load(capture, window_lines, 2), "engine load")
    for compressor in COMPRESSORS:
        engine_to_zarr(capture, window_lines, 2, store, compressor)
        bench_convert.check_equal(whole, xr.open_zarr(str(store))["cube"].values,
                                  f"Zarr store, {compressor}")
    print("  windows, load, engine and Zarr stores == convert, bit for bit", flush=True)


# ---------------------------------------------------------------- (a) and (c): times

def time_interleaved(runs: dict[Any, Callable[[], object]], rounds: int, seed: int = 0,
                     before: Callable[[], object] = lambda: None) -> dict[Any, float]:
    """Min time of each run over the rounds; each round runs all in a fresh shuffled order.
    `before` runs, untimed, before each run."""
    order_rng = random.Random(seed)
    times: dict[Any, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        names = list(runs)
        order_rng.shuffle(names)
        for name in names:
            before()
            times[name].append(timed(runs[name]))
    return {name: min(found) for name, found in times.items()}


def measure_windows(capture: Capture, window_lines: int, rounds: int) -> dict[str, tuple[float, float]]:
    runs = {}
    for mode in MODES:
        runs[f"whole {mode}"] = lambda mode=mode: whole_convert(capture, mode)
        runs[f"windows {mode}"] = lambda mode=mode: all_windows(capture, mode, window_lines)
    best = time_interleaved(runs, rounds)
    print("  (a) windows timed", flush=True)
    return {mode: (best[f"whole {mode}"], best[f"windows {mode}"]) for mode in MODES}


def measure_loads(capture: Capture, rounds: int) -> dict[str, tuple[float, float, float]]:
    """Per mode: (whole convert, load on 1 worker, load on 2 workers)."""
    runs = {}
    for mode in MODES:
        runs[f"whole {mode}"] = lambda mode=mode: whole_convert(capture, mode)
        for workers in (1, 2):
            runs[f"load {workers} {mode}"] = lambda mode=mode, w=workers: parallel_load(capture, mode, w)
    best = time_interleaved(runs, rounds)
    print("  (d) loads timed", flush=True)
    return {mode: (best[f"whole {mode}"], best[f"load 1 {mode}"], best[f"load 2 {mode}"]) for mode in MODES}


def measure_compressors(capture: Capture, chunk_lines: int, rounds: int,
                        folder: Path) -> dict[tuple[str, bool], tuple[float, int]]:
    """Per compressor and derivative (off, as write_zarr defaults, and on): (write time on 2
    threads, bytes stored); the whole convert of the same derivative is ("whole", derivative)."""
    cases = [(name, derivative) for name in COMPRESSORS for derivative in (False, True)]
    stores = {case: folder / f"{case[0]}-{case[1]}.zarr" for case in cases}
    runs: dict[tuple[str, bool], Callable[[], object]] = {
        ("whole", derivative): lambda d=derivative: cubelift.convert(
            capture.raw, capture.width, capture.bands, log_derive=d) for derivative in (False, True)}
    for case, store in stores.items():
        runs[case] = lambda case=case, store=store: engine_to_zarr(capture, chunk_lines, 2, store, *case)
    # Every run starts with no written data waiting for the disk, which would slow its writes.
    best = time_interleaved(runs, rounds, before=os.sync)
    sizes = {case: stored_bytes(store) for case, store in stores.items()}
    for store in stores.values():
        shutil.rmtree(store, ignore_errors=True)
    print("  (e) compressors timed", flush=True)
    return {case: (best[case], sizes.get(case, 0)) for case in runs}


def measure_threads(capture: Capture, chunk_lines: int, rounds: int, store: Path) -> dict[str, tuple[float, float]]:
    runs = {}
    for threads in (1, 2):
        runs[f"load {threads}"] = lambda t=threads: engine_load(capture, chunk_lines, t)
        runs[f"zarr {threads}"] = lambda t=threads: engine_to_zarr(capture, chunk_lines, t, store)
    best = time_interleaved(runs, rounds)
    print("  (c) threads timed", flush=True)
    return {what: (best[f"{what} 1"], best[f"{what} 2"]) for what in ("zarr", "load")}


# ---------------------------------------------------------------- (b): memory, in a fresh process

def measure_peak_in_subprocess(what: str, capture: Capture, chunk_lines: int, store: Path) -> peak_memory.Peak:
    command = [sys.executable, __file__, "--peak-memory-of", what, "--capture", json.dumps(asdict(capture)),
               "--chunk-lines", str(chunk_lines), "--store", str(store)]
    child = subprocess.run(command, capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"peak memory of {what} failed:\n{child.stderr}")
    return peak_memory.Peak(**json.loads(child.stdout.splitlines()[-1]))


class _Sized:
    """What peak_memory.measure needs of a call that returns nothing: the result's size."""

    def __init__(self, nbytes: int):
        self.nbytes = nbytes


def report_peak_memory(what: str, capture: Capture, chunk_lines: int, store: Path) -> None:
    """Child side: everything is imported already, so the rise is the call's own."""
    result_bytes = (capture.bands - 1) * capture.lines * capture.width * 4
    if what == "zarr":
        def call():
            engine_to_zarr(capture, chunk_lines, os.cpu_count() or 1, store)
            return _Sized(result_bytes)
    elif what == "load":
        def call():
            return parallel_load(capture, "calibrated", 2)
    else:
        def call():
            return whole_convert(capture, "default")
    print(json.dumps(asdict(peak_memory.measure(call))))


# ---------------------------------------------------------------- report

def versions() -> str:
    return (f"Python {platform.python_version()}, NumPy {np.__version__}, xarray {xr.__version__}, "
            f"Dask {dask.__version__}, Zarr {zarr.__version__}")


def seconds(value: float) -> str:
    return f"{value * 1000:.1f}"


def report(capture: Capture, size_name: str, rounds: int, window_lines: int, load: float,
           windows: dict, peaks: dict, threads: dict) -> str:
    result_mb = (capture.bands - 1) * capture.lines * capture.width * 4 / MB
    window_count = -(-capture.lines // window_lines)
    size = bench_convert.SIZES[size_name]
    zarr_peak, convert_peak = peaks["zarr"], peaks["convert"]
    lines = [
        "## Line windows, the xarray engine and Zarr export",
        "",
        f"- Machine: {bench_convert.machine_description()}; load average over the minute before the run: {load:.2f}",
        f"- Software: {versions()}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: the capture of bench_convert.py, {capture.width} samples × {capture.lines} lines × "
        f"{capture.bands} bands; the result ({capture.bands - 1} bands after the derivative) is {result_mb:.1f} MB "
        f"of float32; windows and chunks of {window_lines} lines ({window_count} of them)",
        f"- Times: min over {rounds} rounds ({2 * rounds} for (c)), each round running all the compared calls "
        "in a shuffled order; "
        "every result checked bit for bit against convert first",
        "",
        f"(a) All {window_count} windows (`convert_window`) against one whole `convert`, derivative on; "
        "the normalised row includes its one `capture_extrema` pass:",
        "",
        "| mode | whole convert (ms) | sum of windows (ms) | windows ÷ whole |",
        "|---|---:|---:|---:|",
    ]
    for mode, (whole, pieces) in windows.items():
        lines.append(f"| {mode} | {seconds(whole)} | {seconds(pieces)} | {shown(ratio(pieces, whole), '×')} |")
    lines += [
        "",
        f"The reference means ({size.reference_lines} lines each) are taken once by `reference_means` "
        f"and given to every window as `calibration=`; the sum includes that call.",
        "",
        f"(b) Peak resident memory, rise over the process's level after its imports, in a fresh process "
        f"({PEAK_RESET if zarr_peak.reset else PEAK_FROM_START}):",
        "",
        "| call | peak rise (MB) | × result bytes |",
        "|---|---:|---:|",
        f"| `write_zarr`, chunks of {window_lines} lines, threaded scheduler ({os.cpu_count()} threads) "
        f"| {zarr_peak.increase_bytes / MB:.1f} | {shown(zarr_peak.multiple, '×')} |",
        f"| one whole `convert`, for comparison | {convert_peak.increase_bytes / MB:.1f} "
        f"| {shown(convert_peak.multiple, '×')} |",
        "",
        f"(c) The whole conversion through the engine, chunks of {window_lines} lines, Dask's threaded scheduler:",
        "",
        "| conversion | 1 thread (ms) | 2 threads (ms) | 2 ÷ 1 |",
        "|---|---:|---:|---:|",
    ]
    names = {"zarr": "to Zarr (`write_zarr`)", "load": "into memory (`.compute()` of `cube`)"}
    for what, (one, two) in threads.items():
        lines.append(f"| {names[what]} | {seconds(one)} | {seconds(two)} | {shown(ratio(two, one), '×')} |")
    lines += ["", "Into memory, Dask joins the chunks into one array on one thread at the end; "
              "to Zarr, each chunk is compressed and written by the thread that converted it."]
    found = [Target("must", f"sum of windows ≤ 1.3 × whole convert ({MODES[0]})",
                    ratio(windows[MODES[0]][1], windows[MODES[0]][0]), 1.3),
             Target("must", "write_zarr peak rise ≤ 0.5 × result bytes", zarr_peak.multiple, 0.5)]
    one, two = threads["zarr"]  # the conversion of (b) carries the targets of (c)
    found += [Target(level, f"engine {names['zarr']}, 2 threads ≤ {limit} × 1 thread", ratio(two, one), limit)
              for level, limit in (("must", 0.8), ("stretch", 0.6))]
    lines += ["", "Targets:", ""]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)", ""]
    lines += [f"- {t.level}: {t.text}: {shown(t.value, '×')} — **{t.verdict}**" for t in found]
    one, two = threads["load"]
    lines.append(f"- no target: engine {names['load']}, 2 threads ÷ 1 thread: {shown(ratio(two, one), '×')}")
    lines += ["", "Rerun: `python3 bench/bench_windows.py` (`--size small` for a smoke run).", ""]
    return "\n".join(lines)


def report_scale(capture: Capture, size_name: str, rounds: int, window_lines: int, load_before: float,
                 load_after: float, windows: dict, load_peak: peak_memory.Peak, loads: dict,
                 compressors: dict) -> str:
    lines = [
        "## Speed at scale: reference means once, loads on several threads, Zarr compressors",
        "",
        f"Same run, same capture. Load average over one minute: {load_before:.2f} before the run, "
        f"{load_after:.2f} after it, on {os.cpu_count()} cores: other work competes with the second thread, "
        "so the 2-worker figures are the ones it slows most.",
        "",
        f"(d) `cubelift_tools.load(header, derivative=True, workers=N)` against one whole `convert` in the same "
        f"mode, min over {2 * rounds} rounds; the normalised mode includes its one `capture_extrema` pass, "
        "which runs on one thread before the windows:",
        "",
        "| mode | whole convert (ms) | load, 1 worker (ms) | load, 2 workers (ms) | 2 ÷ 1 worker "
        "| 2 workers ÷ convert |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for mode, (whole, one, two) in loads.items():
        lines.append(f"| {mode} | {seconds(whole)} | {seconds(one)} | {seconds(two)} | "
                     f"{shown(ratio(two, one), '×')} | {shown(ratio(two, whole), '×')} |")
    lines += [
        "",
        f"Peak memory of `load(..., workers=2)`, calibrated, in a fresh process: "
        f"{load_peak.increase_bytes / MB:.1f} MB, {shown(load_peak.multiple, '×')} the result's bytes.",
        "",
        f"(e) `write_zarr(..., workers=2)`, chunks of {window_lines} lines, per compressor, derivative off "
        f"(`write_zarr`'s default: floats of the stored integers) and on, min over {rounds} rounds (shuffled "
        "with one whole `convert` in each), against one whole `convert` with the same derivative:",
        "",
        "| compressor | derivative | write (ms) | × one convert | stored (MB) | × result bytes |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for name in COMPRESSORS:
        for derivative in (False, True):
            took, stored = compressors[(name, derivative)]
            whole = compressors[("whole", derivative)][0]
            result = (capture.bands - derivative) * capture.lines * capture.width * 4
            default = " (default)" if name == DEFAULT_COMPRESSOR else ""
            lines.append(f"| `{name}`{default} | {'on' if derivative else 'off'} | {seconds(took)} | "
                         f"{shown(ratio(took, whole), '×')} | {stored / MB:.1f} | {shown(stored / result, '×')} |")
    lines += ["", "`zarr-default` is what the installed Zarr chooses for format 2 stores "
              f"(Zarr {zarr.__version__}: Blosc, LZ4 level 5, byte shuffle, so the same as `blosc-lz4`).", ""]
    found = [Target("must", "all windows, calibrated, reference means once ≤ 1.1 × whole convert",
                    ratio(windows["calibrated"][1], windows["calibrated"][0]), 1.1)]
    for mode, (whole_time, one, two) in loads.items():
        found += [Target("must", f"load, 2 workers ≤ 0.65 × 1 worker ({mode})", ratio(two, one), 0.65),
                  Target("must", f"load, 2 workers ≤ 0.7 × whole convert ({mode})", ratio(two, whole_time), 0.7)]
    found += [Target("must", "load, 2 workers, peak memory ≤ 1.05 × result bytes", load_peak.multiple, 1.05),
              *(Target("must", f"write_zarr, 2 threads, `{DEFAULT_COMPRESSOR}`, derivative "
                       f"{'on' if derivative else 'off'} ≤ 2.5 × whole convert",
                       ratio(compressors[(DEFAULT_COMPRESSOR, derivative)][0],
                             compressors[("whole", derivative)][0]), 2.5)
                for derivative in (False, True))]
    lines += ["Targets:", ""]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)", ""]
    lines += [f"- {t.level}: {t.text}: {shown(t.value, '×')} — **{t.verdict}**" for t in found]
    lines += [
        "",
        "What bounds these figures:",
        "",
        "- A load writes a fresh result: the kernel clears each of its pages before the first write, "
        "and with the file's copy from the page cache that makes a load bound by memory bandwidth as "
        "much as by the cores, so a second thread gains less than half. The normalised load's "
        "`capture_extrema` pass runs on the load's threads too.",
        "- To Zarr, each chunk goes to a file of its own: the result's bytes again (0.4 to 0.8 × of them "
        "compressed), which a whole `convert` does not write. The time is the file system's as much as "
        "the conversion's: each timed export starts after `sync`, but a disk that cannot keep up still "
        "slows the writes of a long run. Compression costs more than it saves here: Blosc LZ4 compresses "
        "at about 1 GB/s per thread.",
        "- With a load average above the 2 cores, the second thread mostly waits for a core: the 2-worker "
        "ratios then say more about the machine's other work than about the code.",
    ]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(WINDOW_LINES), default="default",
                        help="default: 640 × 1000 × 224; small: a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds (default 5; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder for the capture and the store (default: a temporary one)")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    parser.add_argument("--peak-memory-of", choices=("zarr", "convert", "load"), help=argparse.SUPPRESS)
    parser.add_argument("--capture", help=argparse.SUPPRESS)
    parser.add_argument("--chunk-lines", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--store", type=Path, help=argparse.SUPPRESS)
    return parser.parse_args()


def run_benchmark(args: argparse.Namespace, folder: Path) -> str:
    size = bench_convert.SIZES[args.size]
    rounds = args.rounds or size.rounds
    window_lines = WINDOW_LINES[args.size]
    load = os.getloadavg()[0]  # other work on the machine slows the two-thread figures most
    print(f"writing a {args.size} capture to {folder}", flush=True)
    capture = bench_convert.write_capture(folder, size)
    store = folder / "capture.zarr"
    print("checking results bit for bit", flush=True)
    check(capture, window_lines, store)
    windows = measure_windows(capture, window_lines, rounds)
    print("  (b) measuring peak memory in fresh processes", flush=True)
    peaks = {what: measure_peak_in_subprocess(what, capture, window_lines, store)
             for what in ("zarr", "convert", "load")}
    threads = measure_threads(capture, window_lines, 2 * rounds, store)  # the noisiest figure
    shutil.rmtree(store, ignore_errors=True)
    loads = measure_loads(capture, 2 * rounds)
    compressors = measure_compressors(capture, window_lines, rounds, folder)
    text = report(capture, args.size, rounds, window_lines, load, windows, peaks, threads)
    return text + "\n" + report_scale(capture, args.size, rounds, window_lines, load,
                                       os.getloadavg()[0], windows, peaks["load"], loads, compressors)


def main() -> int:
    args = parse_arguments()
    if args.peak_memory_of:
        report_peak_memory(args.peak_memory_of, Capture(**json.loads(args.capture)), args.chunk_lines, args.store)
        return 0
    try:
        if args.data:
            text = run_benchmark(args, args.data)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-windows-") as folder:
                text = run_benchmark(args, Path(folder))
    except bench_convert.Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "windows", text)
        print(f"wrote the windows section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
