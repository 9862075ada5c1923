#!/usr/bin/env python3
"""Times writing ENVI files: cubelift_tools.save_envi against Spectral Python and rasterio, and
`cubelift convert -o x.hdr` against the same command's .npy output.

    python3 bench/bench_write.py                  # default size: updates the writing section of bench/RESULTS.md
    python3 bench/bench_write.py --size small     # seconds-long smoke run, writes no file

It writes the synthetic capture of cubelift_tools.synthetic (uint16, band-interleaved-by-line, with dark and
white references) and loads it once, calibrated, into memory: the benchmark cube, float32 (band, line, sample).

(a) The cube is written as bsq, bil and bip, float32 in this machine's byte order, by
    - cubelift_tools.save_envi(header, cube, interleave=...);
    - Spectral Python's envi.save_image(header, cube.transpose(1, 2, 0), interleave=..., dtype=float32,
      force=True), which takes (line, sample, band) arrays: the transposed view, as a user would pass it;
    - rasterio's ENVI driver: rasterio.open(data, "w", driver="ENVI", ..., interleave=...) (GDAL's creation
      option INTERLEAVE=BSQ, BIL or BIP) and dataset.write(cube).
    Each tool writes in a process of its own, which holds the cube: what one tool leaves in a process must not
    speed up or slow down another.
(b) `cubelift convert CAPTURE --dark D --white W -o x.hdr --interleave ...` and the same command with
    `-o x.npy`, each a whole command in a subprocess; and the peak memory of each, measured in a fresh process
    as bench_cli_memory.py measures it.

Every write is timed with its opening and closing of files, into the page cache (no fsync, as the peers do);
the files written are removed after each write, outside its timing. Before anything is timed, every file
written must read back with cubelift_tools.load (np.load for .npy) equal to the cube bit for bit, and the three
tools' data files of an interleave must be identical byte for byte. Each round runs every method once, in a
shuffled order.
"""
from __future__ import annotations

import argparse
import filecmp
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import warnings
import weakref
from concurrent.futures import ProcessPoolExecutor
from contextlib import ExitStack
from dataclasses import dataclass
from datetime import datetime, timezone
from functools import partial
from pathlib import Path
from typing import Callable, Optional

import bench_cli_memory
import numpy as np
from bench_convert import (
    SIZES,
    Capture,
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
    versions,
    write_capture,
)
from report_sections import write_section

import cubelift_tools

try:
    import spectral
except ImportError:
    spectral = None
try:
    import rasterio
    from rasterio.errors import NotGeoreferencedWarning
except ImportError:
    rasterio = None

BENCH_DIR = Path(__file__).resolve().parent
INTERLEAVES = ("bsq", "bil", "bip")
MB = 1e6
CUBELIFT = "cubelift_tools.save_envi"
SPECTRAL = "Spectral Python envi.save_image"
RASTERIO = "rasterio ENVI driver"
NPY = "npy"
PEER_LIMIT, COMMAND_LIMIT, MEMORY_LIMIT = 0.5, 1.2, 0.2

# Where the time and memory go (cProfile and scratch runs while writing this benchmark, cubelift 0.3.0).
TIME_GOES = (
    "Where the time goes: save_envi writes blocks of about 16 MB on the machine's cores side by side; a bsq "
    "block is written straight from the cube, so its time is the kernel's copy into the page cache. For bil "
    "and bip each block is re-laid out with NumPy a 1 MB piece at a time into a buffer each thread reuses, "
    "then written, so the copy stays in the cache and the pieces of several blocks go out at once; bip's "
    "transposition is the larger share. Spectral's save_image copies the whole cube into one new bytes object "
    "in the file's order (`tobytes`), whose page faults cost more than the copy, then writes it. "
    "`convert -o x.hdr` converts each window straight into a buffer laid out as the file is (bsq, bil), or in "
    "(band, line, sample) order for bip, re-laid out a piece at a time as it is written: no window-sized copy, "
    "so the peak memory is that of .npy output. The commands' times include starting Python and the imports, "
    "alike for both outputs; the in-process column (one run each) leaves them out.")


# ---------------------------------------------------------------- files written

def remove_files(stem: Path) -> None:
    for path in stem.parent.glob(f"{stem.name}.*"):
        path.unlink()


class WrittenFiles:
    """The files STEM.* that one write made. They are removed when this object goes: time_once drops each
    result outside its timing, so every write starts from the same folder and the page cache stays small."""

    def __init__(self, stem: Path, main: Path):
        self.stem = stem
        self.main = main  # the header, or the .npy file
        weakref.finalize(self, remove_files, stem)

    @property
    def data(self) -> Path:
        return self.stem.with_name(f"{self.stem.name}.img")

    def read(self) -> np.ndarray:
        if self.main.suffix == ".npy":
            return np.load(self.main)
        return cubelift_tools.load(self.main)


# ---------------------------------------------------------------- (a) the cube written by each tool

def cubelift_save(cube: np.ndarray, stem: Path, interleave: str) -> Path:
    header = stem.with_name(f"{stem.name}.hdr")
    cubelift_tools.save_envi(header, cube, interleave=interleave)
    return header


def spectral_save(cube: np.ndarray, stem: Path, interleave: str) -> Path:
    header = stem.with_name(f"{stem.name}.hdr")
    spectral.envi.save_image(str(header), cube.transpose(1, 2, 0), interleave=interleave, dtype=np.float32,
                             force=True)
    return header


def rasterio_save(cube: np.ndarray, stem: Path, interleave: str) -> Path:
    """GDAL names the header after the data file: STEM.img with STEM.hdr."""
    bands, lines, width = cube.shape
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotGeoreferencedWarning)
        with rasterio.open(stem.with_name(f"{stem.name}.img"), "w", driver="ENVI", width=width, height=lines,
                           count=bands, dtype="float32", interleave=interleave.upper()) as dataset:
            dataset.write(cube)
    return stem.with_name(f"{stem.name}.hdr")


@dataclass(frozen=True)
class Writer:
    tool: str
    stem: str  # of the files it writes
    save: Callable[[np.ndarray, Path, str], Path]  # (cube, stem, interleave) -> the header
    missing: Optional[str] = None


WRITERS = (
    Writer(CUBELIFT, "cubelift", cubelift_save),
    Writer(SPECTRAL, "spectral", spectral_save, None if spectral else "spectral"),
    Writer(RASTERIO, "rasterio", rasterio_save, None if rasterio else "rasterio"),
)


def method_name(tool: str, interleave: str) -> str:
    return f"{tool}, {interleave}"


def load_cube(capture: Capture) -> np.ndarray:
    return cubelift_tools.load(capture.header, dark=capture.dark, white=capture.white)


# Each tool writes in a process of its own, which loads the cube once: a rasterio write leaves hundreds of MB
# of freed memory in the C heap of its process, and a later tobytes of the cube reuses them without page faults
# (60 ms instead of 470 ms while writing this benchmark), which made Spectral look faster than it is alone.
_cube_of_this_process: Optional[np.ndarray] = None


def keep_cube(capture: Capture) -> None:
    """Starts a tool's process."""
    global _cube_of_this_process
    _cube_of_this_process = load_cube(capture)


def save_in_this_process(tool: str, stem: Path, interleave: str) -> Path:
    writer = next(w for w in WRITERS if w.tool == tool)
    return writer.save(_cube_of_this_process, stem, interleave)


def start_tool_processes(capture: Capture, stack: ExitStack) -> dict[str, ProcessPoolExecutor]:
    """A fresh interpreter (spawned, not forked) per installed tool, closed with the stack."""
    spawn = multiprocessing.get_context("spawn")
    return {writer.tool: stack.enter_context(ProcessPoolExecutor(1, spawn, keep_cube, (capture,)))
            for writer in WRITERS if writer.missing is None}


def write_cube(process: ProcessPoolExecutor, writer: Writer, interleave: str, folder: Path,
               _capture: Capture) -> WrittenFiles:
    """The write, timed here from the request to the answer: the cube is in the tool's process already."""
    stem = folder / f"{writer.stem}_{interleave}"
    return WrittenFiles(stem, process.submit(save_in_this_process, writer.tool, stem, interleave).result())


def save_methods(processes: dict[str, ProcessPoolExecutor], folder: Path) -> list[Method]:
    return [Method(method_name(writer.tool, interleave),
                   partial(write_cube, processes.get(writer.tool), writer, interleave, folder),
                   missing=writer.missing)
            for interleave in INTERLEAVES for writer in WRITERS]


# ---------------------------------------------------------------- (b) whole commands

def cubelift_command() -> list[str]:
    """The console script beside this Python; the module where it is missing."""
    script = Path(sys.executable).with_name("cubelift")
    return [str(script)] if script.exists() else [sys.executable, "-m", "cubelift_tools.cli"]


@dataclass(frozen=True)
class Command:
    output: str  # NPY or an interleave
    source: tuple[str, ...]  # the capture and its references, as options of convert
    stem: Path

    @property
    def target(self) -> Path:
        suffix = ".npy" if self.output == NPY else ".hdr"
        return self.stem.with_name(f"{self.stem.name}{suffix}")

    @property
    def output_options(self) -> tuple[str, ...]:
        return () if self.output == NPY else ("--interleave", self.output)

    @property
    def arguments(self) -> tuple[str, ...]:
        """After `cubelift convert`."""
        return (*self.source, "-o", str(self.target), *self.output_options)

    @property
    def shown_options(self) -> str:
        return " ".join(("-o", f"x{self.target.suffix}", *self.output_options))

    @property
    def name(self) -> str:
        return f"convert {self.shown_options}"

    @property
    def as_typed(self) -> str:
        return f"`cubelift convert capture.hdr --dark dark.raw --white white.raw {self.shown_options}`"


def build_commands(capture: Capture, folder: Path) -> list[Command]:
    """The calibrated conversion, whose result is the benchmark cube, to .npy and to each interleave."""
    source = (capture.header, "--dark", capture.dark, "--white", capture.white)
    return [Command(output, source, folder / f"convert_{output}") for output in (NPY, *INTERLEAVES)]


def run_command(command: Command, _capture: Capture) -> WrittenFiles:
    """time_rounds hands every method the capture; the command carries its own arguments."""
    run = subprocess.run([*cubelift_command(), "convert", *command.arguments], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"cubelift {command.name} failed:\n{run.stderr}")
    return WrittenFiles(command.stem, command.target)


def command_methods(commands: list[Command]) -> list[Method]:
    return [Method(c.name, partial(run_command, c)) for c in commands]


@dataclass(frozen=True)
class CommandPeak:
    increase_bytes: int  # peak resident size during the conversion minus the size after imports
    seconds: float  # the conversion inside that process, without the interpreter's start and imports
    reset: bool  # False when the peak counts from the process start


def measure_command_peak(command: Command) -> CommandPeak:
    """bench_cli_memory.py's child runs the command's convert in a fresh process and reports its memory."""
    child = subprocess.run([sys.executable, bench_cli_memory.__file__, bench_cli_memory.CHILD, *command.arguments],
                           capture_output=True, text=True)
    remove_files(command.stem)
    if child.returncode != 0:
        raise RuntimeError(f"peak memory of cubelift {command.name} failed:\n{child.stderr}")
    report = json.loads(child.stdout.splitlines()[-1])
    if report["status"] != 0:
        raise RuntimeError(f"cubelift {command.name} failed in the memory run:\n{child.stderr}")
    return CommandPeak(int(report["increase"]), float(report["seconds"]), bool(report["reset"]))


# ---------------------------------------------------------------- checks

def check_read_back(methods: list[Method], argument: object, cube: np.ndarray) -> dict[str, WrittenFiles]:
    """Runs each method once, untimed: what it wrote must read back equal to the cube, bit for bit. Returns the
    files, which stay until the caller drops them."""
    written = {}
    for method in (m for m in methods if m.available):
        files = method.run(argument)
        check_equal(cube, files.read(), f"{method.name}, read back")
        print(f"  {method.name}: reads back equal to the cube", flush=True)
        written[method.name] = files
    return written


def check_same_data_files(written: dict[str, WrittenFiles]) -> None:
    """Float32 in one byte order with no header offset leaves one way to write each interleave's data."""
    for interleave in INTERLEAVES:
        ours = written[method_name(CUBELIFT, interleave)].data
        for tool in (SPECTRAL, RASTERIO):
            theirs = written.get(method_name(tool, interleave))
            if theirs is not None and not filecmp.cmp(ours, theirs.data, shallow=False):
                raise Mismatch(f"{tool}'s {interleave} data file differs from {CUBELIFT}'s")
        print(f"  {interleave}: the data files written are identical", flush=True)


def check_saves(methods: list[Method], capture: Capture, cube: np.ndarray) -> None:
    check_same_data_files(check_read_back(methods, capture, cube))


# ---------------------------------------------------------------- measuring

@dataclass
class Measured:
    saves: dict[str, Row]
    commands: list[Command]
    command_rows: dict[str, Row]
    peaks: dict[str, CommandPeak]  # per command output
    result_bytes: int
    loads: tuple[float, float]  # load average over one minute, before and after

    def best_save(self, tool: str, interleave: str) -> Optional[float]:
        return self.saves[method_name(tool, interleave)].best

    def faster_peer(self, interleave: str) -> Optional[float]:
        times = [t for t in (self.best_save(tool, interleave) for tool in (SPECTRAL, RASTERIO)) if t is not None]
        return min(times, default=None)

    def command_row(self, output: str) -> Row:
        command = next(c for c in self.commands if c.output == output)
        return self.command_rows[command.name]

    def time_to_npy(self, output: str) -> Optional[float]:
        return ratio(self.command_row(output).best, self.command_row(NPY).best)

    def memory_multiple(self, output: str) -> float:
        return self.peaks[output].increase_bytes / self.result_bytes


def rows_of(methods: list[Method], times: dict[str, list[float]]) -> dict[str, Row]:
    return {m.name: Row(m, times.get(m.name, [])) for m in methods}


def run_benchmark(args: argparse.Namespace, folder: Path) -> Measured:
    size = SIZES[args.size]
    rounds = args.rounds or size.rounds
    load_before = os.getloadavg()[0]
    print(f"writing the {args.size} capture to {folder}", flush=True)
    capture = write_capture(folder, size)
    cube = load_cube(capture)
    written = folder / "written"
    written.mkdir(exist_ok=True)

    with ExitStack() as stack:
        saves = save_methods(start_tool_processes(capture, stack), written)
        print("checking every tool's files against the cube", flush=True)
        check_saves(saves, capture, cube)
        print(f"timing the writes, {rounds} rounds", flush=True)
        save_times = time_rounds(saves, capture, rounds)

    commands = build_commands(capture, written)
    runs = command_methods(commands)
    print("checking every command's result against the cube", flush=True)
    check_read_back(runs, capture, cube)
    print(f"timing the commands, {rounds} rounds", flush=True)
    command_times = time_rounds(runs, capture, rounds)
    print("measuring the commands' peak memory", flush=True)
    peaks = {c.output: measure_command_peak(c) for c in commands}
    return Measured(rows_of(saves, save_times), commands, rows_of(runs, command_times), peaks, cube.nbytes,
                    (load_before, os.getloadavg()[0]))


# ---------------------------------------------------------------- report

def min_and_median(row: Row) -> str:
    if not row.method.available:
        return f"not installed ({row.method.missing})"
    return f"{milliseconds(row.best)} / {milliseconds(row.median)}"


def throughput(row: Row, nbytes: int) -> str:
    return shown(None if not row.best else nbytes / MB / row.best, digits=0)


def saves_table(m: Measured) -> str:
    lines = ["| interleave | tool | min / median (ms) | MB/s (min) | × faster peer |",
             "|---|---|---:|---:|---:|"]
    for interleave in INTERLEAVES:
        peer = m.faster_peer(interleave)
        for writer in WRITERS:
            row = m.saves[method_name(writer.tool, interleave)]
            lines.append(f"| {interleave} | {writer.tool} | {min_and_median(row)} | {throughput(row, m.result_bytes)} "
                         f"| {shown(ratio(row.best, peer), '×')} |")
    return "\n".join(lines)


def commands_table(m: Measured) -> str:
    lines = ["| command | min / median (ms) | ÷ .npy (min) | in-process conversion (ms) | ÷ .npy | "
             "peak memory rise (MB) | × result bytes | ÷ .npy |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    npy_peak = m.peaks[NPY]
    for command in m.commands:
        peak = m.peaks[command.output]
        mark = "" if peak.reset else " (peak since process start)"
        lines.append(f"| {command.as_typed} | {min_and_median(m.command_row(command.output))} "
                     f"| {shown(m.time_to_npy(command.output), '×')} | {milliseconds(peak.seconds)} "
                     f"| {shown(ratio(peak.seconds, npy_peak.seconds), '×')} "
                     f"| {peak.increase_bytes / MB:.1f}{mark} | {shown(m.memory_multiple(command.output), '×', 3)} "
                     f"| {shown(ratio(peak.increase_bytes, npy_peak.increase_bytes), '×')} |")
    return "\n".join(lines)


def targets(m: Measured) -> list[Target]:
    found = [Target("must", f"{interleave}: {CUBELIFT} ≤ {PEER_LIMIT} × the faster peer",
                    ratio(m.best_save(CUBELIFT, interleave), m.faster_peer(interleave)), PEER_LIMIT)
             for interleave in INTERLEAVES]
    found += [Target("must", f"{interleave}: convert -o x.hdr ≤ {COMMAND_LIMIT} × convert -o x.npy",
                     m.time_to_npy(interleave), COMMAND_LIMIT) for interleave in INTERLEAVES]
    found += [Target("must", f"{output}: peak memory of convert -o x.{'npy' if output == NPY else 'hdr'} "
                     f"≤ {MEMORY_LIMIT} × result bytes", m.memory_multiple(output), MEMORY_LIMIT)
              for output in (NPY, *INTERLEAVES)]
    return found


def target_lines(found: list[Target]) -> list[str]:
    passed = sum(t.verdict == "PASS" for t in found)
    return ([f"{passed} of {len(found)} PASS:", ""]
            + [f"- {t.text}: {shown(t.value, '×', digits=3)} — **{t.verdict}**" for t in found])


def report(m: Measured, size_name: str, rounds: int) -> str:
    size = SIZES[size_name]
    reset = all(peak.reset for peak in m.peaks.values())
    lines = [
        "## Writing ENVI: save_envi and convert -o x.hdr",
        "",
        f"- Machine: {machine_description()}; load average over one minute: {m.loads[0]:.2f} before the run, "
        f"{m.loads[1]:.2f} after it",
        f"- Software: {versions()}, cubelift {cubelift_tools.__version__}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: the synthetic capture of bench_convert.py, {size.width} samples × {size.lines} "
        f"lines × {size.bands} bands of uint16, band-interleaved-by-line, with dark and white references of "
        f"{size.reference_lines} lines; the benchmark cube is its calibrated reflectance, `cubelift_tools.load("
        f"header, dark=..., white=...)`, loaded once: {m.result_bytes / MB:.1f} MB of float32 "
        "(band, line, sample), C-contiguous",
        f"- (a) The cube written as float32 in this machine's byte order: `{CUBELIFT}(header, cube, "
        f"interleave=...)`; `spectral.envi.save_image(header, cube.transpose(1, 2, 0), interleave=..., "
        "dtype=np.float32, force=True)`, the (line, sample, band) view Spectral takes; `rasterio.open(data, 'w', "
        f"driver='ENVI', width=..., height=..., count={size.bands}, dtype='float32', interleave='BSQ'|'BIL'|'BIP')` "
        "(GDAL's ENVI creation option INTERLEAVE) and `dataset.write(cube)`. Each tool writes in a process of its "
        "own, started once (spawned) and given the cube once: a rasterio write leaves freed memory in its process's "
        "C heap that made a later `tobytes` of Spectral's skip its page faults. The main process times each write "
        "from its request to the answer, about a millisecond more than the write",
        "- (b) Whole commands in a subprocess, the interpreter's start and imports included; the .npy row is "
        "the same command with `-o x.npy`. The in-process conversion and the peak memory come from one more "
        "run of each in a fresh process, as bench_cli_memory.py measures them: `cli.main` after the imports, "
        "its time, and the rise of the resident size over its level after the imports "
        f"({'peak reset through /proc/self/clear_refs' if reset else 'peak counted from the process start'}),"
        " as a multiple of the result's bytes",
        "- Every write opens and closes its files inside its timing and writes into the page cache: no fsync, "
        "as the peers do not sync either. The files are removed after each write, outside its timing, so no "
        "write waits on the write-back of another",
        f"- {rounds} rounds for (a) and for (b), interleaved: each round runs every method of the part once, in "
        "a shuffled order. Times are wall-clock, min / median; ratios are of min times in the same run",
        "- Checked before timing: every file written reads back with `cubelift_tools.load` (`np.load` for .npy) "
        "equal to the cube bit for bit (`np.array_equal`, NaN equal to NaN), and for each interleave the three "
        "tools' data files are identical byte for byte",
        "",
        "(a) The cube written by each tool:",
        "",
        saves_table(m),
        "",
        "(b) `cubelift convert` to ENVI and to .npy:",
        "",
        commands_table(m),
        "",
        "Targets (ratios of min times; memory: the rise over the result's bytes, the bound of .npy output):",
        "",
    ]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)",
                  ""]
    lines += target_lines(targets(m))
    lines += ["", TIME_GOES, "",
              "Rerun: `python3 bench/bench_write.py` (`--data DIR` keeps the capture, `--rounds N`).", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224; small: a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds of each part (default 5; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder that keeps the capture (default: a temporary one); "
                                                  "the files written are removed after each write")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    return parser.parse_args()


def main() -> int:
    args = parse_arguments()
    rounds = args.rounds or SIZES[args.size].rounds
    try:
        if args.data:
            args.data.mkdir(parents=True, exist_ok=True)
            measured = run_benchmark(args, args.data)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-write-") as folder:
                measured = run_benchmark(args, Path(folder))
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    text = report(measured, args.size, rounds)
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "writing", text)
        print(f"wrote the writing section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
