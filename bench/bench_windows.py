#!/usr/bin/env python3
"""Measures line windows, the xarray engine and the Zarr export against one whole convert.

    python3 bench/bench_windows.py                  # default size: updates the windows section of bench/RESULTS.md
    python3 bench/bench_windows.py --size small     # seconds-long smoke run, writes no file

On the capture of bench_convert.py (written the same way, with its references):

(a) the sum of the times of all windows of 64 lines (convert_window, plus one capture_extrema
    where the mode normalises) against one whole convert, per mode, min over rounds; each round
    runs both in a shuffled order;
(b) the peak resident memory of converting the capture to Zarr through the engine
    (write_zarr, chunks of 64 lines, Dask's threaded scheduler in one process), as the rise over
    the process's level after its imports, measured in a fresh process, against the bytes of the
    whole result;
(c) the conversion of (b) with Dask's threaded scheduler on two threads against one thread,
    min over rounds; loading the whole cube into memory through the engine is shown beside it.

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
from typing import Callable

import dask
import numpy as np
import xarray as xr
import zarr

import bench_convert
import cubelift
import peak_memory
from bench_convert import Capture, Target, ratio, shown
from report_sections import write_section
from cubelift_tools.zarr_export import write_zarr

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
    """Every window of `lines` lines, as a user converting the capture piece by piece would."""
    dark, white = references(capture, mode)
    normalize = mode == "calibrated+normalised"
    extrema = (cubelift.capture_extrema(capture.raw, capture.width, capture.bands, dark, white)
               if normalize else None)
    return [cubelift.convert_window(capture.raw, capture.width, capture.bands, start,
                                    min(start + lines, capture.lines), dark, white, normalize, True,
                                    extrema)
            for start in range(0, capture.lines, lines)]


def engine_load(capture: Capture, chunk_lines: int, threads: int) -> np.ndarray:
    dataset = xr.open_dataset(capture.header, engine="cubelift", chunks={"line": chunk_lines},
                              derivative=True)
    return dataset["cube"].data.compute(scheduler="threads", num_workers=threads)


def engine_to_zarr(capture: Capture, chunk_lines: int, threads: int, store: Path) -> None:
    with dask.config.set(scheduler="threads", num_workers=threads):
        write_zarr(capture.header, str(store), derivative=True, chunk_lines=chunk_lines)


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
    whole = whole_convert(capture, "default")
    bench_convert.check_equal(whole, engine_load(capture, window_lines, 2), "engine load")
    engine_to_zarr(capture, window_lines, 2, store)
    bench_convert.check_equal(whole, xr.open_zarr(str(store))["cube"].values, "Zarr store")
    print("  windows, engine and Zarr store == convert, bit for bit", flush=True)


# ---------------------------------------------------------------- (a) and (c): times

def time_interleaved(runs: dict[str, Callable[[], object]], rounds: int, seed: int = 0) -> dict[str, float]:
    """Min time of each run over the rounds; each round runs all in a fresh shuffled order."""
    order_rng = random.Random(seed)
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        names = list(runs)
        order_rng.shuffle(names)
        for name in names:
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
        f"Each calibrated window computes the reference means again from the two reference files "
        f"({size.reference_lines} lines each, against the window's {window_lines}).",
        "",
        f"(b) Peak resident memory, rise over the process's level after its imports, in a fresh process "
        f"({'peak reset through /proc/self/clear_refs' if zarr_peak.reset else 'peak counted from the process start'}):",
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
    parser.add_argument("--peak-memory-of", choices=("zarr", "convert"), help=argparse.SUPPRESS)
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
    peaks = {what: measure_peak_in_subprocess(what, capture, window_lines, store) for what in ("zarr", "convert")}
    threads = measure_threads(capture, window_lines, 2 * rounds, store)  # the noisiest figure
    shutil.rmtree(store, ignore_errors=True)
    return report(capture, args.size, rounds, window_lines, load, windows, peaks, threads)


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
        results.parent.mkdir(parents=True, exist_ok=True)
        write_section(results, "windows", text)
        print(f"wrote the windows section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
