#!/usr/bin/env python3
"""Peak memory of `cubelift convert` to .npy, as a multiple of the result's bytes.

    python3 bench/bench_cli_memory.py                 # default capture: 640 x 1000 lines x 224 bands
    python3 bench/bench_cli_memory.py --size small    # seconds-long smoke run

Writes the synthetic capture (with dark and white references) into a temporary folder,
then, for each mode, runs the command line's convert in a fresh process: the process
imports everything first, notes its resident size, resets its peak (/proc/self/clear_refs)
and converts. The increase is the peak during the conversion minus the level after
imports. Each result is checked bit for bit against cubelift.convert with the same flags.
Prints a Markdown table; exits 1 when a result differs, or when the default capture misses
the target of 0.5 x.
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np
from report_sections import write_section

import cubelift
from cubelift_tools.synthetic import SyntheticCapture, write_synthetic_capture

TARGET = 0.5  # peak increase over the result's bytes
MB = 1e6
SIZES = {"default": (640, 1000, 224), "small": (64, 200, 32)}  # width, lines, bands
MODES: Dict[str, Tuple[str, ...]] = {
    "plain": (),
    "calibrated": ("--dark", "{dark}", "--white", "{white}"),
    "calibrated, normalised, derivative": ("--dark", "{dark}", "--white", "{white}",
                                           "--normalize", "--derivative"),
}
CHILD = "--child"


@dataclass(frozen=True)
class Measurement:
    mode: str
    result_bytes: int
    increase_bytes: int
    seconds: float
    reset: bool  # False when the peak counts from the process start (an overstatement)

    @property
    def multiple(self) -> float:
        return self.increase_bytes / self.result_bytes


def status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key == field:
                return int(value.split()[0]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def child(arguments: List[str]) -> None:
    """Runs `cubelift convert ARGUMENTS` in this process and prints its memory as JSON."""
    from cubelift_tools import cli  # everything it imports is loaded before the baseline

    cli.Progress()  # imports tqdm, when installed

    baseline = status_bytes("VmRSS")
    reset = reset_peak()
    start = time.perf_counter()
    status = cli.main(["convert", *arguments])
    seconds = time.perf_counter() - start
    peak = status_bytes("VmHWM")
    print(json.dumps({"status": status, "increase": max(peak - baseline, 0), "seconds": seconds,
                      "reset": reset}))


def measure(capture: SyntheticCapture, mode: str, output: Path, chunk_lines: int) -> Measurement:
    flags = [flag.format(dark=capture.dark, white=capture.white) for flag in MODES[mode]]
    arguments = [capture.header, "-o", str(output), "--chunk-lines", str(chunk_lines), *flags]
    run = subprocess.run([sys.executable, __file__, CHILD, *arguments], capture_output=True,
                         text=True, check=True)
    report = json.loads(run.stdout.splitlines()[-1])
    if report["status"] != 0:
        raise RuntimeError(f"cubelift convert failed in mode {mode}: {run.stderr.strip()}")
    result = np.load(output, mmap_mode="r")
    calibrated = "--dark" in flags
    expected = cubelift.convert(capture.cube, capture.width, capture.bands,
                                capture.dark if calibrated else None,
                                capture.white if calibrated else None,
                                normalize="--normalize" in flags,
                                log_derive="--derivative" in flags)
    if not np.array_equal(result, expected, equal_nan=True):
        raise RuntimeError(f"cubelift convert's .npy differs from cubelift.convert in mode {mode}")
    nbytes = int(result.nbytes)
    del result, expected
    output.unlink()
    return Measurement(mode, nbytes, int(report["increase"]), float(report["seconds"]),
                       bool(report["reset"]))


def markdown(capture: SyntheticCapture, chunk_lines: int, rows: List[Measurement]) -> str:
    lines = [
        f"Peak memory of `cubelift convert` to `.npy` ({capture.width} samples x {capture.lines} "
        f"lines x {capture.bands} bands, windows of {chunk_lines} lines): the rise of the "
        "process's resident size over its level after imports, as a multiple of the result's "
        f"bytes (target <= {TARGET} x).",
        "",
        "| mode | result | peak RSS increase | multiple of result | time |",
        "|---|---:|---:|---:|---:|",
    ]
    for row in rows:
        mark = "" if row.reset else " (peak since process start)"
        lines.append(f"| {row.mode} | {row.result_bytes / MB:.1f} MB | "
                     f"{row.increase_bytes / MB:.1f} MB{mark} | {row.multiple:.3f} x | "
                     f"{row.seconds:.2f} s |")
    return "\n".join(lines)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == CHILD:
        child(sys.argv[2:])
        return 0
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default")
    parser.add_argument("--chunk-lines", type=int, default=64)
    parser.add_argument("--results", type=Path,
                        help="Markdown report to update (default bench/RESULTS.md at the default size)")
    args = parser.parse_args()
    width, lines, bands = SIZES[args.size]
    with tempfile.TemporaryDirectory() as folder:
        capture = write_synthetic_capture(Path(folder), width, lines, bands)
        rows = [measure(capture, mode, Path(folder) / "result.npy", args.chunk_lines)
                for mode in MODES]
        text = markdown(capture, args.chunk_lines, rows)
    print(text)
    results = args.results or (Path(__file__).parent / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "cli-memory", text)
    # The small size only shows that everything runs: its fixed costs outweigh its result.
    return 0 if args.size == "small" or all(row.multiple <= TARGET for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
