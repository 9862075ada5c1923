#!/usr/bin/env python3
"""Times cubelift.convert against the tools a user would pick instead.

    python3 bench/bench_convert.py                                # writes bench/RESULTS.md, bench/results.png
    python3 bench/bench_convert.py --size small --out /tmp/bench  # seconds-long smoke run

It writes the synthetic capture of cubelift_tools.synthetic with dark and white
references and ENVI headers, runs every method once untimed to check its result
bit for bit (each cubelift mode against the NumPy reference of that mode, the
other readers against the plain load), then times all methods interleaved:
each round runs every method once, in a shuffled order, so that background load
falls on all of them alike. Peak memory is measured for each method in a fresh
subprocess. Spectral Python, rasterio and matplotlib are optional: rows of a
missing package read "not installed", and without matplotlib no chart is drawn.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import asdict, dataclass, field
from datetime import datetime, timezone
from functools import partial
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import numpy_reference
import peak_memory
from report_sections import write_section

import cubelift
from cubelift_tools.synthetic import write_synthetic_capture

try:
    import spectral
except ImportError:
    spectral = None
try:
    import rasterio
except ImportError:
    rasterio = None

BENCH_DIR = Path(__file__).resolve().parent
PLAIN = "plain load (NumPy)"
SPECTRAL_LOAD = "Spectral Python load()"
MODES = ("default", "calibrated", "calibrated+normalised")
MB = 1e6


@dataclass(frozen=True)
class Size:
    width: int
    bands: int
    lines: int
    reference_lines: int
    rounds: int


SIZES = {
    "default": Size(width=640, bands=224, lines=1000, reference_lines=100, rounds=5),
    "small": Size(width=64, bands=32, lines=50, reference_lines=10, rounds=2),
}


@dataclass(frozen=True)
class Capture:
    raw: str
    header: str
    dark: str
    white: str
    width: int
    bands: int
    lines: int


# ---------------------------------------------------------------- synthetic capture

def write_capture(folder: Path, size: Size) -> Capture:
    """The package's synthetic capture as capture.raw and capture.hdr (GDAL finds the header by
    that name), with DARKREF_capture.raw and WHITEREF_capture.raw; its samples stay far above
    zero, so the derivative of the plain mode is finite."""
    written = write_synthetic_capture(folder, size.width, size.lines, size.bands, name="capture",
                                      reference_lines=size.reference_lines)
    return Capture(written.cube, written.header, written.dark, written.white,
                   written.width, written.bands, written.lines)


# ---------------------------------------------------------------- the methods

def plain_load(capture: Capture) -> np.ndarray:
    samples = np.fromfile(capture.raw, np.uint16).reshape(capture.lines, capture.bands, capture.width)
    return np.ascontiguousarray(samples.transpose(1, 0, 2), dtype=np.float32)


def mode_arguments(capture: Capture, mode: str) -> dict:
    """Keyword arguments of convert for a mode; the derivative stays at its default (on)."""
    if mode == "default":
        return {}
    return {"dark_ref_path": capture.dark, "white_ref_path": capture.white,
            "normalize": mode == "calibrated+normalised"}


def run_convert(convert: Callable, capture: Capture, mode: str) -> np.ndarray:
    return convert(capture.raw, capture.width, capture.bands, **mode_arguments(capture, mode))


def spectral_load(capture: Capture) -> np.ndarray:
    """Spectral Python's float32 cube, in its (lines, samples, bands) layout."""
    return spectral.envi.open(capture.header, capture.raw).load()


def spectral_calibrated(capture: Capture) -> np.ndarray:
    """Spectral Python's load, then the calibrated mode's steps in NumPy on its layout."""
    cube = np.asarray(spectral_load(capture))
    dark = numpy_reference.reference_means(capture.dark, capture.width, capture.bands).T
    white = numpy_reference.reference_means(capture.white, capture.width, capture.bands).T
    with np.errstate(divide="ignore", invalid="ignore"):
        cube = (cube - dark) / (white - dark)
        return cube[..., 1:] / cube[..., :-1] - numpy_reference.ONE


def rasterio_read(capture: Capture) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the capture has no georeference
        with rasterio.open(capture.raw) as dataset:
            return dataset.read().astype(np.float32)


def same_layout(cube: np.ndarray) -> np.ndarray:
    return cube


def spectral_to_band_sequential(cube: np.ndarray) -> np.ndarray:
    return cube.transpose(2, 0, 1)


@dataclass(frozen=True)
class Method:
    name: str
    run: Callable[[Capture], np.ndarray]
    mode: Optional[str] = None  # set on cubelift rows
    matches: Optional[str] = None  # the method whose result this one must equal bit for bit
    to_band_sequential: Callable[[np.ndarray], np.ndarray] = same_layout
    missing: Optional[str] = None  # the package that is not installed

    @property
    def available(self) -> bool:
        return self.missing is None


def cubelift_name(mode: str) -> str:
    return f"cubelift {mode}"


def reference_name(mode: str) -> str:
    return f"NumPy reference {mode}"


def build_methods() -> list[Method]:
    methods = [Method(PLAIN, plain_load)]
    for mode in MODES:
        methods.append(Method(cubelift_name(mode), partial(run_convert, cubelift.convert, mode=mode), mode=mode))
        methods.append(Method(reference_name(mode), partial(run_convert, numpy_reference.convert, mode=mode),
                              matches=cubelift_name(mode)))
    no_spectral = None if spectral else "spectral"
    methods += [
        Method(SPECTRAL_LOAD, spectral_load, matches=PLAIN,
               to_band_sequential=spectral_to_band_sequential, missing=no_spectral),
        Method("Spectral Python load() + calibration + derivative", spectral_calibrated,
               matches=cubelift_name("calibrated"), to_band_sequential=spectral_to_band_sequential,
               missing=no_spectral),
        Method("rasterio read() + astype(float32)", rasterio_read, matches=PLAIN,
               missing=None if rasterio else "rasterio"),
    ]
    return methods


# ---------------------------------------------------------------- checking, timing, memory

class Mismatch(Exception):
    pass


def describe_difference(expected: np.ndarray, got: np.ndarray) -> str:
    if (got.shape, got.dtype) != (expected.shape, expected.dtype):
        return f"{expected.shape} {expected.dtype} against {got.shape} {got.dtype}"
    differ = ~((expected == got) | (np.isnan(expected) & np.isnan(got)))
    first = tuple(int(i) for i in np.argwhere(differ)[0])
    return (f"{differ.sum()} of {differ.size} values differ, first at {first}: "
            f"{expected[first]!r} against {got[first]!r}")


def check_equal(expected: np.ndarray, got: np.ndarray, what: str) -> None:
    same = (got.dtype == expected.dtype and got.shape == expected.shape
            and np.array_equal(expected, got, equal_nan=True))
    if not same:
        raise Mismatch(f"{what}: {describe_difference(expected, got)}")


def check_results(methods: list[Method], capture: Capture) -> None:
    """Runs each method once, untimed, against the result it must equal; also warms the caches."""
    available = [m for m in methods if m.available]
    for anchor in (m for m in available if m.matches is None):
        expected = anchor.run(capture)
        for method in (m for m in available if m.matches == anchor.name):
            got = method.to_band_sequential(method.run(capture))
            check_equal(expected, got, f"{method.name} against {anchor.name}")
            print(f"  {method.name} == {anchor.name}", flush=True)


def time_once(method: Method, capture: Capture) -> float:
    start = time.perf_counter()
    result = method.run(capture)
    elapsed = time.perf_counter() - start
    del result  # freed outside the timed span, alike for every method
    return elapsed


def time_rounds(methods: list[Method], capture: Capture, rounds: int, seed: int = 0) -> dict[str, list[float]]:
    """Each round runs every method once, in a fresh shuffled order."""
    order_rng = random.Random(seed)
    available = [m for m in methods if m.available]
    times: dict[str, list[float]] = {m.name: [] for m in available}
    for round_number in range(1, rounds + 1):
        order = available[:]
        order_rng.shuffle(order)
        for method in order:
            times[method.name].append(time_once(method, capture))
        print(f"  round {round_number}/{rounds} done", flush=True)
    return times


def measure_peak_in_subprocess(method: Method, capture: Capture) -> peak_memory.Peak:
    command = [sys.executable, __file__, "--peak-memory-of", method.name, "--capture", json.dumps(asdict(capture))]
    child = subprocess.run(command, capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"peak memory of {method.name} failed:\n{child.stderr}")
    return peak_memory.Peak(**json.loads(child.stdout.splitlines()[-1]))


def report_peak_memory(name: str, capture: Capture) -> None:
    """Child side: everything is imported already, so the rise is the call's own."""
    method = next(m for m in build_methods() if m.name == name)
    peak = peak_memory.measure(partial(method.run, capture))
    print(json.dumps(asdict(peak)))


# ---------------------------------------------------------------- summary

@dataclass
class Row:
    method: Method
    times: list[float] = field(default_factory=list)
    peak: Optional[peak_memory.Peak] = None

    @property
    def best(self) -> Optional[float]:
        return min(self.times) if self.times else None

    @property
    def median(self) -> Optional[float]:
        return statistics.median(self.times) if self.times else None


def ratio(numerator: Optional[float], denominator: Optional[float]) -> Optional[float]:
    if numerator is None or not denominator:
        return None
    return numerator / denominator


def shown(value: Optional[float], unit: str = "", digits: int = 2) -> str:
    return "—" if value is None else f"{value:.{digits}f}{unit}"


def milliseconds(seconds: Optional[float]) -> str:
    return shown(None if seconds is None else seconds * 1000, digits=1 if seconds and seconds >= 0.1 else 3)


def table(rows: dict[str, Row]) -> str:
    plain, spectral_row = rows[PLAIN].best, rows[SPECTRAL_LOAD].best
    lines = ["| method | min (ms) | median (ms) | × plain load | × NumPy reference | × Spectral load() "
             "| peak memory (× result) |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for row in rows.values():
        method = row.method
        if not method.available:
            lines.append(f"| {method.name} | not installed ({method.missing}) | | | | | |")
            continue
        to_reference = ratio(row.best, rows[reference_name(method.mode)].best) if method.mode else None
        to_spectral = ratio(row.best, spectral_row) if method.mode == "default" else None
        multiple = row.peak.multiple if row.peak else None
        lines.append(f"| {method.name} | {milliseconds(row.best)} | {milliseconds(row.median)} "
                     f"| {shown(ratio(row.best, plain), '×')} | {shown(to_reference, '×')} "
                     f"| {shown(to_spectral, '×')} | {shown(multiple, '×')} |")
    return "\n".join(lines)


@dataclass(frozen=True)
class Target:
    level: str  # "must" or "stretch"
    text: str
    value: Optional[float]
    limit: float

    @property
    def verdict(self) -> str:
        if self.value is None:
            return "NOT MEASURED"
        return "PASS" if self.value <= self.limit else "FAIL"


def targets(rows: dict[str, Row]) -> list[Target]:
    def time_ratio(name: str, against: str) -> Optional[float]:
        return ratio(rows[name].best, rows[against].best)

    def memory(mode: str) -> Optional[float]:
        peak = rows[cubelift_name(mode)].peak
        return peak.multiple if peak else None

    default = cubelift_name("default")
    found = [Target("must", "cubelift default ≤ 1.6 × plain load", time_ratio(default, PLAIN), 1.6)]
    found += [Target("must", f"cubelift {mode} ≤ 0.6 × NumPy reference {mode}",
                     time_ratio(cubelift_name(mode), reference_name(mode)), 0.6) for mode in MODES]
    found.append(Target("must", "cubelift default ≤ 0.5 × Spectral Python load()",
                        time_ratio(default, SPECTRAL_LOAD), 0.5))
    found += [Target("must", f"peak memory of cubelift {mode} ≤ 2.1 × result bytes", memory(mode), 2.1)
              for mode in MODES]
    found += [Target("stretch", f"cubelift {mode} ≤ {limit} × plain load",
                     time_ratio(cubelift_name(mode), PLAIN), limit)
              for mode, limit in zip(MODES, (1.1, 1.5, 2.0))]
    found += [Target("stretch", f"peak memory of cubelift {mode} ≤ 1.2 × result bytes", memory(mode), 1.2)
              for mode in MODES]
    return found


def targets_section(found: list[Target], size_name: str) -> str:
    lines = ["## Targets (ratios of min times in this run)", ""]
    if size_name != "default":
        lines += ["The targets are set for the default size; at this size the verdicts only show that the "
                  "report works.", ""]
    lines += [f"- {t.level}: {t.text}: {shown(t.value, '×')} — **{t.verdict}**" for t in found]
    return "\n".join(lines)


def machine_description() -> str:
    def first_value(path: str, key: str) -> str:
        try:
            with open(path) as lines:
                return next((line.split(":", 1)[1].strip() for line in lines if line.startswith(key)), "unknown")
        except OSError:
            return "unknown"

    memory = first_value("/proc/meminfo", "MemTotal")
    ram = f"{int(memory.split()[0]) / 2**20:.1f} GiB RAM" if memory != "unknown" else "RAM unknown"
    return (f"{len(os.sched_getaffinity(0))} cores (nproc), {first_value('/proc/cpuinfo', 'model name')}, "
            f"{ram}, {platform.system()} {platform.release()}")


def versions() -> str:
    found = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    if spectral:
        found.append(f"Spectral Python {spectral.__version__}")
    if rasterio:
        found.append(f"rasterio {rasterio.__version__} (GDAL {rasterio.__gdal_version__})")
    return ", ".join(found)


def report(rows: dict[str, Row], capture: Capture, size_name: str, rounds: int) -> str:
    bands_out = capture.bands - 1
    result_mb = bands_out * capture.lines * capture.width * 4 / MB
    raw_mb = capture.bands * capture.lines * capture.width * 2 / MB
    reset = all(row.peak.reset for row in rows.values() if row.peak)
    peak_note = ("the peak reset through /proc/self/clear_refs before the call" if reset
                 else "the peak counted from the process start (the reset was refused)")
    size = SIZES[size_name]
    return "\n".join([
        "# cubelift convert benchmark",
        "",
        f"- Machine: {machine_description()}",
        f"- Software: {versions()}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: capture of {capture.width} samples × {capture.lines} lines × {capture.bands} bands, "
        f"uint16 band-interleaved-by-line ({raw_mb:.1f} MB); dark and white references of {size.reference_lines} "
        f"lines; a converted cube ({bands_out} bands after the derivative) is {result_mb:.1f} MB of float32",
        f"- {rounds} rounds, interleaved: each round runs every method once in a shuffled order. "
        "Times are wall-clock milliseconds, min and median over the rounds; ratios are of min times",
        "- Checked bit for bit in the same run: every cubelift mode against the NumPy reference of the mode, "
        "Spectral Python's load() + calibration + derivative against cubelift calibrated, "
        "Spectral Python's load() and rasterio against the plain load",
        f"- Peak memory: rise of the resident size over the process after its imports, in a fresh process for each "
        f"method ({peak_note}), as a multiple of the bytes of the array the method returns. "
        "Spectral Python's results are in its own (lines, samples, bands) layout",
        "",
        table(rows),
        "",
        targets_section(targets(rows), size_name),
        "",
        "Rerun: `python3 bench/bench_convert.py` (add `--data DIR` to keep the capture, `--rounds N`).",
        "",
    ])


def draw_chart(rows: dict[str, Row], path: Path, title: str) -> bool:
    """Draws the two bar charts; returns False when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib not installed: no chart drawn")
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    measured = [row for row in rows.values() if row.times]
    names = [row.method.name for row in measured]
    figure, (time_axis, memory_axis) = plt.subplots(1, 2, figsize=(14, 0.45 * len(names) + 1.8), sharey=True)
    positions = np.arange(len(names))
    colours = ["tab:green" if row.method.mode else "tab:blue" for row in measured]
    time_axis.barh(positions, [row.best * 1000 for row in measured], color=colours)
    time_axis.axvline(rows[PLAIN].best * 1000, color="grey", linestyle=":", label="plain load")
    time_axis.set(yticks=positions, yticklabels=names, xlabel="time, min over rounds (ms)")
    time_axis.invert_yaxis()
    time_axis.legend(loc="best")
    memory_axis.barh(positions, [row.peak.multiple if row.peak else 0 for row in measured], color=colours)
    for limit, label in ((2.1, "must ≤ 2.1×"), (1.2, "stretch ≤ 1.2×")):
        memory_axis.axvline(limit, color="grey", linestyle="--" if limit > 2 else ":", label=label)
    memory_axis.set(xlabel="peak memory (× result bytes)")
    memory_axis.legend(loc="best")
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224; small: a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds (default 5; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder for the synthetic capture (default: a temporary one)")
    parser.add_argument("--out", type=Path,
                        help="folder for RESULTS.md and results.png (default: bench/ at the default size; "
                             "at the small size no files unless --out, --results or --chart is given)")
    parser.add_argument("--results", type=Path, help="path of the Markdown report")
    parser.add_argument("--chart", type=Path, help="path of the chart (PNG)")
    parser.add_argument("--peak-memory-of", help=argparse.SUPPRESS)
    parser.add_argument("--capture", help=argparse.SUPPRESS)
    return parser.parse_args()


def output_paths(args: argparse.Namespace) -> tuple[Optional[Path], Optional[Path]]:
    out = args.out or (BENCH_DIR if args.size == "default" else None)
    results = args.results or (out / "RESULTS.md" if out else None)
    chart = args.chart or (out / "results.png" if out else None)
    return results, chart


def run_benchmark(args: argparse.Namespace, folder: Path) -> None:
    size = SIZES[args.size]
    rounds = args.rounds or size.rounds
    print(f"writing a {args.size} capture to {folder}", flush=True)
    capture = write_capture(folder, size)
    methods = build_methods()
    print("checking results bit for bit", flush=True)
    check_results(methods, capture)
    print(f"timing {rounds} rounds", flush=True)
    times = time_rounds(methods, capture, rounds)
    rows = {m.name: Row(m, times.get(m.name, [])) for m in methods}
    print("measuring peak memory, one fresh process per method", flush=True)
    for row in rows.values():
        if row.method.available:
            row.peak = measure_peak_in_subprocess(row.method, capture)
    text = report(rows, capture, args.size, rounds)
    print("\n" + text)
    results, chart = output_paths(args)
    if results:
        write_section(results, "convert", text)
        print(f"wrote {results}")
    if chart:
        chart.parent.mkdir(parents=True, exist_ok=True)
        title = f"cubelift convert, {capture.width} × {capture.lines} × {capture.bands}, {rounds} rounds"
        if draw_chart(rows, chart, title):
            print(f"wrote {chart}")


def main() -> int:
    args = parse_arguments()
    if args.peak_memory_of:
        report_peak_memory(args.peak_memory_of, Capture(**json.loads(args.capture)))
        return 0
    try:
        if args.data:
            run_benchmark(args, args.data)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-") as folder:
                run_benchmark(args, Path(folder))
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
