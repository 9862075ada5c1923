#!/usr/bin/env python3
"""Times cubelift_tools.load on every interleave and sample type against NumPy and Spectral Python.

    python3 bench/bench_layouts.py                  # default size: updates the layouts section of bench/RESULTS.md
    python3 bench/bench_layouts.py --size small     # seconds-long smoke run, writes no file

For each interleave (bsq, bil, bip) and sample type (uint8, int16, uint16, float32, float64) it
writes the scene of cubelift_tools.synthetic as an ENVI pair, then compares three loads of it
into float32:

(a) cubelift_tools.load(header), without options, (band, line, sample);
(b) the plain NumPy load: np.fromfile with the file's type and offset, cast to float32 into a
    C-contiguous (band, line, sample) array by one np.ascontiguousarray of the transposed view;
(c) Spectral Python's envi.open(header, raw).load(), in its own (line, sample, band) layout.

(a) must equal (b) bit for bit before anything is timed; Spectral's values, reordered, are
compared too, and the table says whether they agree. Each round runs the three once, in a
shuffled order; the peak memory of (a) is measured in a fresh process. Only one file of the
fifteen is on disk at a time, unless --data keeps them all.
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
from dataclasses import asdict, dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import peak_memory
from bench_convert import (
    Method,
    Mismatch,
    Row,
    Target,
    check_equal,
    machine_description,
    milliseconds,
    ratio,
    shown,
    time_rounds,
)
from report_sections import write_section

import cubelift_tools
from cubelift_tools.envi import write_header
from cubelift_tools.synthetic import DARK_LEVEL, WHITE_LEVEL, write_synthetic_capture

try:
    import spectral
except ImportError:
    spectral = None

BENCH_DIR = Path(__file__).resolve().parent
LOAD = "cubelift_tools.load"
PLAIN = "plain NumPy load"
SPECTRAL_LOAD = "Spectral Python load()"
MB = 1e6
RESULT_AXES = ("band", "line", "sample")
# The axes of each interleave's file, slowest first.
FILE_AXES = {"bsq": ("band", "line", "sample"), "bil": ("line", "band", "sample"),
             "bip": ("line", "sample", "band")}
SCENE_AXES = FILE_AXES["bil"]  # the synthetic scene is written band-interleaved-by-line
BLOCK_LINES = 64  # lines converted at a time while writing a file
LOAD_LIMIT, SPECTRAL_LIMIT, MEMORY_LIMIT = 1.3, 0.5, 1.1


@dataclass(frozen=True)
class Size:
    width: int
    lines: int
    bands: int
    rounds: int


SIZES = {
    "default": Size(width=640, lines=1000, bands=224, rounds=5),
    "small": Size(width=64, lines=40, bands=16, rounds=2),
}


# ---------------------------------------------------------------- sample types

def shifted_to_8_bits(counts: np.ndarray) -> np.ndarray:
    """A 12-bit sensor read out at 8 bits."""
    return (counts >> 4).astype(np.uint8)


def dark_subtracted(counts: np.ndarray) -> np.ndarray:
    """Signed counts above the dark level; the noise takes the darkest samples below zero."""
    return np.subtract(counts, int(DARK_LEVEL), dtype=np.int32).astype(np.int16)


def reflectance(dtype: type) -> Callable[[np.ndarray], np.ndarray]:
    """Reflectance between the references' levels, with a fractional part in every sample."""
    return lambda counts: ((counts - DARK_LEVEL) / (WHITE_LEVEL - DARK_LEVEL)).astype(dtype)


@dataclass(frozen=True)
class SampleType:
    name: str
    envi_code: int
    from_counts: Callable[[np.ndarray], np.ndarray]  # the scene's uint16 counts as samples of this type


SAMPLE_TYPES = (
    SampleType("uint8", 1, shifted_to_8_bits),
    SampleType("int16", 2, dark_subtracted),
    SampleType("uint16", 12, np.asarray),
    SampleType("float32", 4, reflectance(np.float32)),
    SampleType("float64", 5, reflectance(np.float64)),
)


# ---------------------------------------------------------------- the files

@dataclass(frozen=True)
class LayoutFile:
    header: str
    raw: str
    interleave: str
    type_name: str
    envi_code: int
    dtype: str  # NumPy's name of the samples, in this machine's byte order
    width: int
    lines: int
    bands: int
    header_offset: int = 0

    @property
    def file_shape(self) -> tuple[int, ...]:
        extent = {"band": self.bands, "line": self.lines, "sample": self.width}
        return tuple(extent[axis] for axis in FILE_AXES[self.interleave])

    @property
    def to_result_axes(self) -> tuple[int, ...]:
        return tuple(FILE_AXES[self.interleave].index(axis) for axis in RESULT_AXES)

    @property
    def size_mb(self) -> float:
        return self.width * self.lines * self.bands * np.dtype(self.dtype).itemsize / MB


def write_envi_header(file: LayoutFile) -> None:
    write_header(file.header, file.width, file.lines, file.bands, int(sys.byteorder == "big"),
                 file.header_offset,
                 description=f"cubelift layout benchmark, {file.interleave} {file.type_name}",
                 data_type=file.envi_code, interleave=file.interleave)


def scene_counts(folder: Path, size: Size) -> np.ndarray:
    """The synthetic scene's uint16 counts, (line, band, sample), mapped from the file written."""
    written = write_synthetic_capture(folder, size.width, size.lines, size.bands, name="scene",
                                      reference_lines=1)
    return np.memmap(written.cube, np.uint16, "r", shape=(size.lines, size.bands, size.width))


def write_layout(folder: Path, counts: np.ndarray, interleave: str, sample_type: SampleType) -> LayoutFile:
    """The scene as a raw file of this interleave and type with its header, a block of lines at a time."""
    lines, bands, width = counts.shape
    stem = folder / f"{interleave}_{sample_type.name}"
    dtype = sample_type.from_counts(counts[:1]).dtype
    file = LayoutFile(f"{stem}.hdr", f"{stem}.raw", interleave, sample_type.name, sample_type.envi_code,
                      dtype.name, width, lines, bands)
    out = np.memmap(file.raw, dtype, "w+", offset=file.header_offset, shape=file.file_shape)
    axes = FILE_AXES[interleave]
    to_file_axes = tuple(SCENE_AXES.index(axis) for axis in axes)
    for start in range(0, lines, BLOCK_LINES):
        block = slice(start, min(start + BLOCK_LINES, lines))
        where = tuple(block if axis == "line" else slice(None) for axis in axes)
        out[where] = sample_type.from_counts(counts[block]).transpose(to_file_axes)
    out.flush()
    del out
    write_envi_header(file)
    return file


def remove_files(file: LayoutFile) -> None:
    for path in (file.header, file.raw):
        Path(path).unlink(missing_ok=True)


# ---------------------------------------------------------------- the loads

def cubelift_load(file: LayoutFile) -> np.ndarray:
    return cubelift_tools.load(file.header)


def plain_load(file: LayoutFile) -> np.ndarray:
    samples = np.fromfile(file.raw, file.dtype, offset=file.header_offset).reshape(file.file_shape)
    return np.ascontiguousarray(samples.transpose(file.to_result_axes), dtype=np.float32)


def spectral_load(file: LayoutFile) -> np.ndarray:
    """Spectral Python's cube, in its (line, sample, band) layout."""
    return spectral.envi.open(file.header, file.raw).load()


def build_methods() -> list[Method]:
    return [Method(LOAD, cubelift_load, matches=PLAIN), Method(PLAIN, plain_load),
            Method(SPECTRAL_LOAD, spectral_load, missing=None if spectral else "spectral")]


# ---------------------------------------------------------------- checks, times, memory

def spectral_agreement(file: LayoutFile, expected: np.ndarray) -> str:
    """How Spectral's values compare with the plain load's; a difference is reported, not fatal."""
    if spectral is None:
        return "not installed"
    cube = np.asarray(spectral_load(file)).transpose(2, 0, 1)
    note = "" if cube.dtype == np.float32 else f"returns {cube.dtype}; "
    try:
        check_equal(expected, cube.astype(np.float32, copy=False), SPECTRAL_LOAD)
    except Mismatch as mismatch:
        return f"{note}differ: {mismatch}"
    return f"{note}equal"


def check(file: LayoutFile) -> str:
    """Raises Mismatch unless load equals the plain load bit for bit; returns Spectral's agreement."""
    expected = plain_load(file)
    check_equal(expected, cubelift_load(file), f"{LOAD} against {PLAIN}, {file.interleave} {file.type_name}")
    return spectral_agreement(file, expected)


def measure_peak_in_subprocess(file: LayoutFile) -> peak_memory.Peak:
    command = [sys.executable, __file__, "--peak-memory-of", json.dumps(asdict(file))]
    child = subprocess.run(command, capture_output=True, text=True)
    if child.returncode != 0:
        raise RuntimeError(f"peak memory of {LOAD} on {file.raw} failed:\n{child.stderr}")
    return peak_memory.Peak(**json.loads(child.stdout.splitlines()[-1]))


def report_peak_memory(file: LayoutFile) -> None:
    """Child side: everything is imported already, so the rise is the call's own."""
    print(json.dumps(asdict(peak_memory.measure(lambda: cubelift_load(file)))))


@dataclass
class Measured:
    file: LayoutFile
    rows: dict[str, Row]
    peak: peak_memory.Peak
    spectral_values: str

    def time_ratio(self, against: str) -> Optional[float]:
        return ratio(self.rows[LOAD].best, self.rows[against].best)

    def targets(self) -> list[Target]:
        return [Target("must", f"{LOAD} ≤ {LOAD_LIMIT} × {PLAIN}", self.time_ratio(PLAIN), LOAD_LIMIT),
                Target("must", f"{LOAD} ≤ {SPECTRAL_LIMIT} × {SPECTRAL_LOAD}", self.time_ratio(SPECTRAL_LOAD),
                       SPECTRAL_LIMIT),
                Target("must", f"peak memory of {LOAD} ≤ {MEMORY_LIMIT} × result bytes", self.peak.multiple,
                       MEMORY_LIMIT)]


def measure(file: LayoutFile, rounds: int) -> Measured:
    spectral_values = check(file)
    print(f"  {LOAD} == {PLAIN}, bit for bit; Spectral Python: {spectral_values}", flush=True)
    methods = build_methods()
    times = time_rounds(methods, file, rounds)
    rows = {m.name: Row(m, times.get(m.name, [])) for m in methods}
    return Measured(file, rows, measure_peak_in_subprocess(file), spectral_values)


# ---------------------------------------------------------------- report

def min_and_median(row: Row) -> str:
    if not row.method.available:
        return f"not installed ({row.method.missing})"
    return f"{milliseconds(row.best)} / {milliseconds(row.median)}"


def judged(target: Target) -> str:
    return f"{shown(target.value, '×')} {target.verdict}"


def table(measured: list[Measured]) -> str:
    lines = [f"| interleave | data type | file (MB) | {LOAD} min / median (ms) | {PLAIN} min / median (ms) "
             f"| {SPECTRAL_LOAD} min / median (ms) | load ÷ plain (≤ {LOAD_LIMIT}) "
             f"| load ÷ Spectral (≤ {SPECTRAL_LIMIT}) | load peak memory (× result, ≤ {MEMORY_LIMIT}) "
             "| Spectral's values |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for m in measured:
        f = m.file
        cells = [f.interleave, f.type_name, f"{f.size_mb:.2f}",
                 *(min_and_median(m.rows[name]) for name in (LOAD, PLAIN, SPECTRAL_LOAD)),
                 *(judged(t) for t in m.targets()), m.spectral_values]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def target_summary(measured: list[Measured]) -> list[str]:
    """Per target: how many layouts pass, the worst one, and every failure with its distance."""
    lines = []
    for index, first in enumerate(measured[0].targets()):
        judged_all = [(m.file, m.targets()[index]) for m in measured]
        scored = [(f, t) for f, t in judged_all if t.value is not None]
        passed = sum(t.verdict == "PASS" for _, t in scored)
        line = f"- {first.level}: {first.text}: {passed} of {len(judged_all)} PASS"
        if scored:
            worst_file, worst = max(scored, key=lambda item: item[1].value)
            line += f"; worst {worst_file.interleave} {worst_file.type_name} at {shown(worst.value, '×')}"
        lines.append(line)
        lines += [f"  - **FAIL** {f.interleave} {f.type_name}: {shown(t.value, '×')}, "
                  f"{(t.value / t.limit - 1) * 100:.0f} % over the limit"
                  for f, t in scored if t.verdict == "FAIL"]
    return lines


def versions() -> str:
    found = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    if spectral:
        found.append(f"Spectral Python {spectral.__version__}")
    return ", ".join(found)


def report(measured: list[Measured], size_name: str, rounds: int, loads: tuple[float, float]) -> str:
    first = measured[0].file
    result_mb = first.bands * first.lines * first.width * 4 / MB
    reset = all(m.peak.reset for m in measured)
    lines = [
        f"## Every interleave and sample type: `{LOAD}`",
        "",
        f"- Machine: {machine_description()}; load average over one minute: {loads[0]:.2f} before the run, "
        f"{loads[1]:.2f} after it",
        f"- Software: {versions()}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: {first.width} samples × {first.lines} lines × {first.bands} bands, the scene of "
        "cubelift_tools.synthetic (12-bit counts with noise) as uint8 (counts ÷ 16), int16 (counts − dark level, "
        "some below zero), uint16 (counts), float32 and float64 (reflectance between the references' levels); "
        f"little-endian, header offset 0; each result is {result_mb:.1f} MB of float32",
        f"- {LOAD}: `load(header)` without options, so with its default threads; NumPy and Spectral use one. "
        f"{PLAIN}: `np.fromfile` with the file's type and offset, then "
        "one `np.ascontiguousarray(samples.transpose(...), dtype=np.float32)` to (band, line, sample). "
        f"{SPECTRAL_LOAD}: `spectral.envi.open(header, raw).load()`, which returns float32 (line, sample, band), "
        "not reordered in the timing",
        f"- {rounds} rounds per file, interleaved: each round runs the three loads once in a shuffled order, "
        "with the file just written and so in the page cache. Times are wall-clock, min / median; ratios are of "
        "min times in the same run",
        f"- Checked before timing: {LOAD} equals {PLAIN} bit for bit (`np.array_equal`, NaN equal to NaN) on "
        "every file; the last column compares Spectral's values, reordered to (band, line, sample)",
        "- Peak memory: rise of the resident size over the process after its imports, in a fresh process for "
        f"each file ({'peak reset through /proc/self/clear_refs' if reset else 'peak counted from the process start'}"
        "), as a multiple of the result's bytes",
        "",
        table(measured),
        "",
        "Targets (ratios of min times):",
        "",
    ]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)",
                  ""]
    lines += target_summary(measured)
    lines += ["", "Rerun: `python3 bench/bench_layouts.py` (`--data DIR` keeps the fifteen files, `--rounds N`).", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224; small: 64 × 40 × 16, a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds per file (default 5; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder that keeps the files (default: a temporary one, "
                                                  "each file removed once measured)")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    parser.add_argument("--peak-memory-of", help=argparse.SUPPRESS)
    return parser.parse_args()


def run_benchmark(args: argparse.Namespace, folder: Path, keep_files: bool) -> str:
    size = SIZES[args.size]
    rounds = args.rounds or size.rounds
    load_before = os.getloadavg()[0]
    print(f"writing the {args.size} scene to {folder}", flush=True)
    counts = scene_counts(folder, size)
    measured = []
    for interleave in FILE_AXES:
        for sample_type in SAMPLE_TYPES:
            print(f"{interleave} {sample_type.name}: writing", flush=True)
            file = write_layout(folder, counts, interleave, sample_type)
            measured.append(measure(file, rounds))
            if not keep_files:
                remove_files(file)
    return report(measured, args.size, rounds, (load_before, os.getloadavg()[0]))


def main() -> int:
    args = parse_arguments()
    if args.peak_memory_of:
        report_peak_memory(LayoutFile(**json.loads(args.peak_memory_of)))
        return 0
    try:
        if args.data:
            args.data.mkdir(parents=True, exist_ok=True)
            text = run_benchmark(args, args.data, keep_files=True)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-layouts-") as folder:
                text = run_benchmark(args, Path(folder), keep_files=False)
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "layouts", text)
        print(f"wrote the layouts section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
