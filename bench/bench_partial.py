#!/usr/bin/env python3
"""Times reading parts of a capture (bands, a region, pixels) with cubelift, Spectral Python and rasterio.

    python3 bench/bench_partial.py                  # default size: updates the partial section of bench/RESULTS.md
    python3 bench/bench_partial.py --size small     # seconds-long smoke run, writes no file

It writes the scene of cubelift_tools.synthetic as uint16 band-sequential, band-interleaved-by-line and
band-interleaved-by-pixel ENVI pairs, then reads four parts of each file into float32: three bands, every
tenth band, a region of every band, and the spectra of random pixels. Per part it compares

- cubelift_tools.load with bands=, lines= and samples=, or cubelift_tools.read_pixels;
- cubelift_tools.load of the whole capture, then NumPy slicing (the reference point);
- Spectral Python: slicing of its memory map, and its read_bands, read_subregion or read_pixel, each through
  its memory map and through file reads; its fastest is its row;
- rasterio: read(indexes=, window=), and for pixels a 1 × 1 window per pixel or sample(); its fastest is its row.

Every method opens the file inside its timing. Before anything is timed, every method's values are checked
equal, bit for bit, to cubelift's. Each round runs every method of a file once, in a shuffled order. The bytes
each method reads are taken from /proc/self/io (rchar) in separate, untimed runs.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timezone
from functools import partial
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

import numpy as np
from bench_convert import (
    Method,
    Mismatch,
    Target,
    check_results,
    machine_description,
    milliseconds,
    ratio,
    shown,
    time_rounds,
    versions,
)
from bench_layouts import FILE_AXES, SAMPLE_TYPES, LayoutFile, scene_counts, write_layout
from report_sections import write_section

import cubelift
import cubelift_tools

try:
    import spectral
except ImportError:
    spectral = None
try:
    import rasterio
    from rasterio.windows import Window
except ImportError:
    rasterio = None

BENCH_DIR = Path(__file__).resolve().parent
UINT16 = next(sample_type for sample_type in SAMPLE_TYPES if sample_type.name == "uint16")
SAMPLE_BYTES = 2
MB = 1e6
PIXEL_SEED = 0
EVERY = slice(None)  # an axis not selected

CUBELIFT = "cubelift"
WHOLE = "cubelift whole load + slicing"
SPECTRAL = "Spectral Python"
RASTERIO = "rasterio"
PEERS = (SPECTRAL, RASTERIO)
TOOLS = (CUBELIFT, WHOLE, SPECTRAL, RASTERIO)

PEER_LIMIT, BIP_BANDS_PEER_LIMIT, BSQ_BANDS_WHOLE_LIMIT, BYTES_LIMIT = 1.0, 0.5, 0.02, 1.2


@dataclass(frozen=True)
class Size:
    width: int
    lines: int
    bands: int
    rounds: int
    three_bands: tuple[int, int, int]
    region_lines: slice
    region_samples: slice
    pixels: int
    fixed_cost_calls: int  # calls of the smallest selection, timed one by one


SIZES = {
    "default": Size(width=640, lines=1000, bands=224, rounds=7, three_bands=(30, 100, 180),
                    region_lines=slice(450, 550), region_samples=slice(270, 370), pixels=1000,
                    fixed_cost_calls=301),
    "small": Size(width=64, lines=40, bands=16, rounds=2, three_bands=(2, 7, 12),
                  region_lines=slice(15, 25), region_samples=slice(27, 37), pixels=50, fixed_cost_calls=21),
}


# ---------------------------------------------------------------- the parts read

@dataclass(frozen=True)
class Case:
    name: str
    kind: str  # "bands", "region" or "pixels"
    bands: Union[list[int], slice]  # as load's bands= takes them
    lines: slice
    samples: slice
    points: Optional[tuple[tuple[int, ...], tuple[int, ...]]] = None  # the pixels' lines and samples

    def load_options(self) -> dict:
        """Only the options that select something, as a user would write the call."""
        options = {"bands": self.bands, "lines": self.lines, "samples": self.samples}
        return {key: value for key, value in options.items() if value != EVERY}

    def band_list(self, file: LayoutFile) -> list[int]:
        return np.arange(file.bands)[self.bands].tolist()

    def line_range(self, file: LayoutFile) -> range:
        return range(file.lines)[self.lines]

    def sample_range(self, file: LayoutFile) -> range:
        return range(file.width)[self.samples]

    def pixel_count(self, file: LayoutFile) -> int:
        if self.points:
            return len(self.points[0])
        return len(self.line_range(file)) * len(self.sample_range(file))

    def needed_bytes(self, file: LayoutFile) -> int:
        return self.pixel_count(file) * len(self.band_list(file)) * SAMPLE_BYTES

    def forced_bytes(self, file: LayoutFile) -> int:
        """A band-interleaved-by-pixel file stores every band of a pixel together: a reader gets whole pixels."""
        bands = file.bands if file.interleave == "bip" else len(self.band_list(file))
        return self.pixel_count(file) * bands * SAMPLE_BYTES



# Where cubelift stays behind Spectral's memory map, and why (measured with perf while the
# gathering from the mapping was written; rewrite after a rerun).
GAPS = (
    "Where cubelift is not yet ahead of the fastest peer by the targets: (1) band selections of "
    "the bip file gather the selected samples from the file's mapping on every core, but every "
    "4 KB page holds samples of the chosen bands, so the kernel still sets up the page tables of "
    "the whole 286.7 MB mapping (25-30% of the time) and the gather misses the cache on every "
    "pixel (about 32%), costs a memory map pays too on one core. (2) Regions of the bil and bip "
    "files: Spectral's slices keep the file's order and are not C-contiguous, so they skip the "
    "re-layout that cubelift does. (3) Pixels of the bil file are decoded straight from the "
    "mapping, several runs ahead, on the machine's cores; on a loaded machine the threads cost "
    "more than they save.")


def random_points(size: Size) -> tuple[tuple[int, ...], tuple[int, ...]]:
    rng = np.random.default_rng(PIXEL_SEED)
    lines = rng.integers(0, size.lines, size.pixels)
    samples = rng.integers(0, size.width, size.pixels)
    return tuple(lines.tolist()), tuple(samples.tolist())


def build_cases(size: Size) -> list[Case]:
    return [
        Case(f"{len(size.three_bands)} bands {size.three_bands}", "bands", list(size.three_bands), EVERY, EVERY),
        Case("every tenth band", "bands", slice(None, None, 10), EVERY, EVERY),
        Case(f"region lines {size.region_lines.start}:{size.region_lines.stop}, samples "
             f"{size.region_samples.start}:{size.region_samples.stop}", "region",
             EVERY, size.region_lines, size.region_samples),
        Case(f"{size.pixels} random pixels", "pixels", EVERY, EVERY, EVERY, points=random_points(size)),
    ]


# ---------------------------------------------------------------- cubelift

def cubelift_part(case: Case, file: LayoutFile, workers: Optional[int] = None) -> np.ndarray:
    """workers=None is load's default (the machine's cores), as read_pixels uses."""
    if case.points:
        return cubelift_tools.read_pixels(file.header, np.column_stack(case.points))
    return cubelift_tools.load(file.header, workers=workers, **case.load_options())


def whole_load_sliced(case: Case, file: LayoutFile) -> np.ndarray:
    cube = cubelift_tools.load(file.header)
    if case.points:
        return np.ascontiguousarray(cube[:, case.points[0], case.points[1]].T)
    return cube[case.bands, case.lines, case.samples]


# ---------------------------------------------------------------- Spectral Python

def spectral_memmap_sliced(case: Case, file: LayoutFile) -> np.ndarray:
    """Slicing of the memory map Spectral opens, in the layout that gives cubelift's axes."""
    image = spectral.envi.open(file.header, file.raw)
    if case.points:
        return image.open_memmap(interleave="bip")[case.points].astype(np.float32)
    return image.open_memmap(interleave="bsq")[case.bands, case.lines, case.samples].astype(np.float32)


def spectral_reader(case: Case, file: LayoutFile, use_memmap: bool) -> np.ndarray:
    """Spectral's own reading function for the kind of part; bands and regions come back (line, sample, band)."""
    image = spectral.envi.open(file.header, file.raw)
    if case.kind == "pixels":
        spectra = [image.read_pixel(line, sample, use_memmap=use_memmap) for line, sample in zip(*case.points)]
        return np.stack(spectra).astype(np.float32)
    if case.kind == "region":
        lines, samples = case.line_range(file), case.sample_range(file)
        return image.read_subregion((lines.start, lines.stop), (samples.start, samples.stop),
                                    use_memmap=use_memmap).astype(np.float32)
    return image.read_bands(case.band_list(file), use_memmap=use_memmap).astype(np.float32)


SPECTRAL_READER_NAMES = {"bands": "read_bands", "region": "read_subregion", "pixels": "read_pixel per pixel"}


def spectral_file_reads_feasible(case: Case, file: LayoutFile) -> bool:
    """read_bands on a band-interleaved-by-pixel file without its memory map seeks and reads each sample from
    Python: 1.2 s for 3 bands of the default capture, 50 times its memory-mapped path, and more per band."""
    return not (case.kind == "bands" and file.interleave == "bip")


# ---------------------------------------------------------------- rasterio

@contextmanager
def rasterio_dataset(file: LayoutFile) -> Iterator:
    """The file opened by rasterio with GDAL's default block cache: the blocks belong to the dataset and go with it
    when it closes, so nothing is cached from one call to the next (checked through rchar in every run)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the capture has no georeference
        with rasterio.open(file.raw) as dataset:
            yield dataset


def rasterio_window(case: Case, file: LayoutFile) -> np.ndarray:
    lines, samples = case.line_range(file), case.sample_range(file)
    window = Window(samples.start, lines.start, len(samples), len(lines))
    with rasterio_dataset(file) as dataset:
        bands = [band + 1 for band in case.band_list(file)]
        return dataset.read(indexes=bands, window=window).astype(np.float32)


def rasterio_pixel_windows(case: Case, file: LayoutFile) -> np.ndarray:
    with rasterio_dataset(file) as dataset:
        spectra = [dataset.read(window=Window(sample, line, 1, 1))[:, 0, 0] for line, sample in zip(*case.points)]
        return np.stack(spectra).astype(np.float32)


def rasterio_sample(case: Case, file: LayoutFile) -> np.ndarray:
    """sample() takes map coordinates; without a georeference they are (sample, line), so the pixel's centre."""
    centres = [(sample + 0.5, line + 0.5) for line, sample in zip(*case.points)]
    with rasterio_dataset(file) as dataset:
        return np.stack(list(dataset.sample(centres))).astype(np.float32)


# ---------------------------------------------------------------- methods of a file

@dataclass(frozen=True)
class Entry:
    case: Case
    tool: str
    label: str  # the way the tool reads, as the tables name it
    method: Method


def line_sample_band_to_band_line_sample(cube: np.ndarray) -> np.ndarray:
    return cube.transpose(2, 0, 1)


def as_returned(cube: np.ndarray) -> np.ndarray:
    return cube


def peer_entries(case: Case, file: LayoutFile) -> list[tuple[str, str, Callable, Callable]]:
    """(tool, label, run, reorder to cubelift's axes) of every peer way of reading this part."""
    reorder = as_returned if case.kind == "pixels" else line_sample_band_to_band_line_sample
    reader = SPECTRAL_READER_NAMES[case.kind]
    found = [(SPECTRAL, "memory map sliced", partial(spectral_memmap_sliced, case), as_returned),
             (SPECTRAL, f"{reader}, memory map", partial(spectral_reader, case, use_memmap=True), reorder)]
    if spectral_file_reads_feasible(case, file):
        found.append((SPECTRAL, f"{reader}, file reads", partial(spectral_reader, case, use_memmap=False), reorder))
    if case.kind == "pixels":
        found += [(RASTERIO, "read() of a 1 × 1 window per pixel", partial(rasterio_pixel_windows, case), as_returned),
                  (RASTERIO, "sample()", partial(rasterio_sample, case), as_returned)]
    else:
        found.append((RASTERIO, "read(indexes=, window=)", partial(rasterio_window, case), as_returned))
    return found


def build_entries(cases: list[Case], file: LayoutFile) -> list[Entry]:
    missing = {CUBELIFT: None, WHOLE: None, SPECTRAL: None if spectral else "spectral",
               RASTERIO: None if rasterio else "rasterio"}
    entries = []
    for case in cases:
        anchor = f"{case.name}: {CUBELIFT}"
        label = "read_pixels(header, points)" if case.points else "load(header, <selection>)"
        entries.append(Entry(case, CUBELIFT, label, Method(anchor, partial(cubelift_part, case))))
        entries.append(Entry(case, WHOLE, "load(header)[selection]",
                             Method(f"{case.name}: {WHOLE}", partial(whole_load_sliced, case), matches=anchor)))
        for tool, label, run, reorder in peer_entries(case, file):
            method = Method(f"{case.name}: {tool} {label}", run, matches=anchor, to_band_sequential=reorder,
                            missing=missing[tool])
            entries.append(Entry(case, tool, label, method))
    return entries


# ---------------------------------------------------------------- bytes read

def bytes_read_so_far() -> Optional[int]:
    """The process's rchar: bytes that read() and its kin returned, page cache or not; mapped reads are not in it."""
    try:
        with open("/proc/self/io") as counters:
            return next(int(line.split()[1]) for line in counters if line.startswith("rchar:"))
    except (OSError, StopIteration):
        return None


def bytes_read_by(call: Callable[[], object]) -> Optional[int]:
    before = bytes_read_so_far()
    call()
    after = bytes_read_so_far()
    return None if before is None or after is None else after - before


@dataclass(frozen=True)
class UntimedRuns:
    first: Optional[int]  # bytes read
    second: Optional[int]  # a second run reads as much unless something cached the first
    c_contiguous: bool  # whether the result, in cubelift's axes, is a C-contiguous array

    @property
    def cached_between_runs(self) -> bool:
        return self.first is not None and self.second is not None and self.second < self.first


def run_untimed(method: Method, file: LayoutFile, own_reads: int) -> UntimedRuns:
    layouts = []

    def run_noting_layout() -> None:
        layouts.append(method.to_band_sequential(method.run(file)).flags.c_contiguous)

    first, second = (bytes_read_by(run_noting_layout) for _ in range(2))
    return UntimedRuns(*(None if count is None else count - own_reads for count in (first, second)), layouts[0])


def bytes_cubelift_delivered(case: Case, file: LayoutFile) -> Optional[int]:
    """The engine's own count of the bytes its reads delivered, mapped copies included. It counts on the calling
    thread only, so the part is read on one thread; None when the extension does not count."""
    counter = getattr(cubelift, "_bytes_read", None)
    if counter is None:
        return None
    before = counter()
    cubelift_part(case, file, workers=1)
    return counter() - before


# ---------------------------------------------------------------- one file measured

@dataclass
class Measured:
    file: LayoutFile
    header_bytes: int
    entries: list[Entry]
    times: dict[str, list[float]]
    untimed: dict[str, UntimedRuns]
    delivered: dict[str, Optional[int]]  # per case name: cubelift's own count
    fixed_cost_us: dict[str, float]  # per way of calling: median µs

    def entries_of(self, case: Case, tools: tuple[str, ...]) -> list[Entry]:
        return [e for e in self.entries if e.case == case and e.tool in tools and self.times.get(e.method.name)]

    def best(self, entry: Entry) -> float:
        return min(self.times[entry.method.name])

    def fastest(self, case: Case, tools: tuple[str, ...]) -> Optional[Entry]:
        return min(self.entries_of(case, tools), key=self.best, default=None)

    def best_of(self, case: Case, tools: tuple[str, ...]) -> Optional[float]:
        entry = self.fastest(case, tools)
        return self.best(entry) if entry else None


FIXED_COST_CALLS = {"default workers": None, "workers=1": 1}


def fixed_cost_us(file: LayoutFile, calls: int, workers: Optional[int]) -> float:
    """Median time of load for one band, one line and one sample: what any call costs besides its bytes."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        cubelift_tools.load(file.header, bands=[0], lines=slice(0, 1), samples=slice(0, 1), workers=workers)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def measure(file: LayoutFile, cases: list[Case], size: Size, rounds: int) -> Measured:
    entries = build_entries(cases, file)
    methods = [entry.method for entry in entries]
    print(f"{file.interleave}: checking every method against cubelift bit for bit", flush=True)
    check_results(methods, file)
    print(f"{file.interleave}: timing {rounds} rounds", flush=True)
    times = time_rounds(methods, file, rounds)
    print(f"{file.interleave}: counting the bytes each method reads", flush=True)
    own_reads = bytes_read_by(lambda: None) or 0
    untimed = {m.name: run_untimed(m, file, own_reads) for m in methods if m.available}
    delivered = {case.name: bytes_cubelift_delivered(case, file) for case in cases}
    fixed = {way: fixed_cost_us(file, size.fixed_cost_calls, workers) for way, workers in FIXED_COST_CALLS.items()}
    header_bytes = Path(file.header).stat().st_size
    return Measured(file, header_bytes, entries, times, untimed, delivered, fixed)


# ---------------------------------------------------------------- report

def megabytes(count: Optional[int]) -> str:
    if count is None:
        return "unknown"
    return f"{count / MB:.3f}" if count < MB else f"{count / MB:.1f}"


def bytes_shown(count: Optional[int], needed: int) -> str:
    """Fewer bytes than the part holds cannot have come through read(): the rest came through a memory map."""
    if count is not None and count < needed:
        through_read = f"{count} B" if count < 10_000 else f"{megabytes(count)} MB"
        return f"mapped ({through_read} by read())"
    return megabytes(count)


def case_rows(m: Measured, case: Case) -> list[str]:
    peer = m.best_of(case, PEERS)
    whole = m.best_of(case, (WHOLE,))
    needed, forced = case.needed_bytes(m.file), case.forced_bytes(m.file)
    lines = []
    for tool in TOOLS:
        entry = m.fastest(case, (tool,))
        if entry is None:
            lines.append(f"| {m.file.interleave} | {case.name} | {tool} | not measured | | | | | | | |")
            continue
        times = m.times[entry.method.name]
        untimed = m.untimed[entry.method.name]
        delivered = megabytes(m.delivered[case.name]) if tool == CUBELIFT else ""
        lines.append(f"| {m.file.interleave} | {case.name} | {tool}: {entry.label} "
                     f"| {milliseconds(min(times))} / {milliseconds(statistics.median(times))} "
                     f"| {shown(ratio(min(times), peer), '×')} | {shown(ratio(min(times), whole), '×')} "
                     f"| {'yes' if untimed.c_contiguous else 'no'} | {bytes_shown(untimed.first, needed)} "
                     f"| {delivered} | {megabytes(needed)} | {megabytes(forced)} |")
    return lines


def main_table(measured: list[Measured], cases: list[Case]) -> str:
    lines = ["| file | part | method (fastest way of each tool) | min / median (ms) | × fastest peer "
             "| × whole load | C-contiguous | bytes read, rchar (MB) | cubelift's own count (MB) "
             "| bytes needed (MB) | the layout forces (MB) |",
             "|---|---|---|---:|---:|---:|---|---:|---:|---:|---:|"]
    for m in measured:
        for case in cases:
            lines += case_rows(m, case)
    return "\n".join(lines)


def candidates_cell(m: Measured, case: Case, tool: str) -> str:
    entries = [e for e in m.entries if e.case == case and e.tool == tool]
    if not entries or not entries[0].method.available:
        return f"not installed ({entries[0].method.missing})" if entries else "—"
    return "; ".join(f"{e.label}: {milliseconds(m.best(e))}" for e in sorted(entries, key=m.best))


def candidates_table(measured: list[Measured], cases: list[Case]) -> str:
    lines = [f"| file | part | {SPECTRAL}, every way timed, min (ms) | {RASTERIO}, every way timed, min (ms) |",
             "|---|---|---|---|"]
    for m in measured:
        lines += [f"| {m.file.interleave} | {case.name} | {candidates_cell(m, case, SPECTRAL)} "
                  f"| {candidates_cell(m, case, RASTERIO)} |" for case in cases]
    return "\n".join(lines)


def cubelift_bytes(m: Measured, case: Case) -> tuple[Optional[int], str]:
    """The bytes cubelift read, and how they were counted: rchar when it saw them all, else the engine's count."""
    entry = m.fastest(case, (CUBELIFT,))
    read = m.untimed[entry.method.name].first if entry else None
    if read is not None and read >= case.needed_bytes(m.file):
        return read, "rchar"
    return m.delivered[case.name], "cubelift's own count: mapped, not in rchar"


def bytes_target(m: Measured, case: Case, where: str) -> Target:
    forced = case.forced_bytes(m.file) > case.needed_bytes(m.file)
    allowed = "whole pixels, which the layout forces," if forced else "needed"
    count, counted_by = cubelift_bytes(m, case)
    value = None if count is None else (count - m.header_bytes) / case.forced_bytes(m.file)
    return Target("must", f"{where}: {CUBELIFT} bytes read ≤ {BYTES_LIMIT} × {allowed} + header ({counted_by})",
                  value, BYTES_LIMIT)


def targets(measured: list[Measured], cases: list[Case]) -> list[Target]:
    found = []
    for m in measured:
        for case in cases:
            cubelift_best = m.best_of(case, (CUBELIFT,))
            where = f"{m.file.interleave}, {case.name}"
            found.append(Target("must", f"{where}: {CUBELIFT} ≤ {PEER_LIMIT} × fastest peer",
                                ratio(cubelift_best, m.best_of(case, PEERS)), PEER_LIMIT))
            found.append(bytes_target(m, case, where))
    three_bands = cases[0]
    by_layout = {m.file.interleave: m for m in measured}
    bip, bsq = by_layout["bip"], by_layout["bsq"]
    found.append(Target("must", f"bip, {three_bands.name}: {CUBELIFT} ≤ {BIP_BANDS_PEER_LIMIT} × fastest peer",
                        ratio(bip.best_of(three_bands, (CUBELIFT,)), bip.best_of(three_bands, PEERS)),
                        BIP_BANDS_PEER_LIMIT))
    found.append(Target("must", f"bsq, {three_bands.name}: {CUBELIFT} ≤ {BSQ_BANDS_WHOLE_LIMIT} × whole load",
                        ratio(bsq.best_of(three_bands, (CUBELIFT,)), bsq.best_of(three_bands, (WHOLE,))),
                        BSQ_BANDS_WHOLE_LIMIT))
    return found


def target_lines(found: list[Target]) -> list[str]:
    lines = [f"- {t.text}: {shown(t.value, '×', digits=3)} — **{t.verdict}**" for t in found]
    passed = sum(t.verdict == "PASS" for t in found)
    failed = sum(t.verdict == "FAIL" for t in found)
    return [f"{passed} PASS, {failed} FAIL, {len(found) - passed - failed} not measured:", ""] + lines


def cache_check(measured: list[Measured]) -> str:
    cached = [f"{m.file.interleave} {name}" for m in measured for name, runs in m.untimed.items()
              if runs.cached_between_runs]
    if cached:
        return "**a second run read fewer bytes than the first, so something cached them:** " + "; ".join(cached)
    return "every method's second run read as many bytes as its first: nothing was cached from one call to the next"


def report(measured: list[Measured], cases: list[Case], size_name: str, rounds: int,
           loads: tuple[float, float]) -> str:
    first = measured[0].file
    size = SIZES[size_name]
    fixed = "; ".join(f"{m.file.interleave} " + ", ".join(f"{us:.0f} µs with {way}" for way, us in
                                                        m.fixed_cost_us.items()) for m in measured)
    lines = [
        "## Parts of a capture: bands, a region, pixels",
        "",
        f"- Machine: {machine_description()}; load average over one minute: {loads[0]:.2f} before the run, "
        f"{loads[1]:.2f} after it",
        f"- Software: {versions()}",
        f"- Date: {datetime.now(timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}",
        f"- Size `{size_name}`: {first.width} samples × {first.lines} lines × {first.bands} bands, the scene of "
        "cubelift_tools.synthetic as uint16 counts, written as three ENVI pairs (bsq, bil, bip; little-endian, "
        f"header offset 0) of {first.size_mb:.1f} MB each, in the page cache (just written, and read once by the "
        "check before the timing)",
        f"- Parts: {'; '.join(case.name for case in cases)} (every band of the region and of each pixel; the "
        f"pixels drawn with NumPy's default_rng({PIXEL_SEED})). Every method returns float32 and opens the file "
        "inside its timing",
        f"- {CUBELIFT}: `cubelift_tools.load(header, bands=..., lines=..., samples=...)` or "
        "`cubelift_tools.read_pixels(header, points)`, with load's default threads; "
        f"{WHOLE}: `load(header)[bands, lines, samples]` (pixels: `[:, lines, samples].T`). "
        f"{SPECTRAL}: `spectral.envi.open(header, raw)`, then its memory map sliced "
        "(`open_memmap(interleave='bsq')[bands, lines, samples]`, pixels `open_memmap(interleave='bip')[lines, "
        "samples]`) or its `read_bands`, `read_subregion` or `read_pixel` (one call per pixel), each with "
        "`use_memmap=True` and `False`, then `.astype(np.float32)`; bands and regions come back "
        "(line, sample, band) and are not reordered in the timing. `read_bands` without the memory map is not "
        "timed on the bip file: it seeks and reads each sample from Python (1.2 s for 3 bands, 50 × its "
        f"memory-mapped path). {RASTERIO}: `rasterio.open(raw)`, `read(indexes=[b + 1, ...], "
        "window=Window(...)).astype(np.float32)`; pixels by `read(window=Window(sample, line, 1, 1))` per pixel "
        "or by `sample()` at the pixels' centres. Each peer's row is its fastest way, named in the row; every "
        "way's time is in the second table",
        "- GDAL's block cache keeps its default size: its blocks belong to the open dataset and are dropped when "
        "it closes, and every call opens its own. Checked in this run through rchar: "
        f"{cache_check(measured)}. `GDAL_CACHEMAX=0` would also drop the blocks that one call reads more than "
        "once: GDAL's raw driver reads a whole band-interleaved line for each band, so the bip region took 2 s "
        "instead of 44 ms and the bip pixels 23 s instead of 2 s when tried while writing this benchmark",
        f"- {rounds} rounds per file, interleaved: each round runs every method of the file once, in a shuffled "
        "order. Times are wall-clock, min / median; ratios are of min times in the same run, to the fastest way "
        f"of either peer and to {WHOLE}",
        "- Checked before timing: every method's float32 values equal cubelift's (`np.array_equal`), "
        "Spectral's reordered to (band, line, sample)",
        "- C-contiguous: whether the result, in (band, line, sample) axes, is one C-contiguous array, as cubelift's "
        "always is. `astype` keeps the order of the memory it reads, so a slice of Spectral's memory map of a bil "
        "or bip file comes back in the file's order, a (band, line, sample) view of (line, band, sample) or "
        "(line, sample, band) memory, without the re-layout that cubelift does; `np.ascontiguousarray` of it "
        "would add that (not timed). Its `read_bands` and `read_subregion` return (line, sample, band) arrays",
        "- Bytes read: the rise of `rchar` in `/proc/self/io` over one untimed call (run twice, see above), less "
        "the counter's own reading. rchar counts what `read()` and `pread()` return, not what a memory map "
        "touches: a method that returns more samples than it read through `read()` took them from a mapping, "
        "and its row says `mapped`, with the bytes it did read (the header); how much of the mapping it touched "
        "is not known. Spectral maps the file when it opens it; cubelift copies many short ranges from a "
        "mapping and reads long ones with `pread()`. cubelift's own count is the engine's tally of the bytes its "
        "reads delivered, copies from the mapping included (`cubelift._bytes_read()`, which counts on the calling "
        "thread, so taken in another run on one thread); the bytes targets use rchar where it saw every byte and "
        "this count where cubelift mapped",
        "- What each layout forces: bsq stores each band's lines together and bil each line's bands one after "
        "the other, so a reader of either can read only the selected samples (runs of a line's selected "
        "samples). bip stores every band of a pixel together: a band selection must read whole pixels, "
        f"{first.size_mb:.1f} MB, the whole file, for any band selection of all lines; a region or a pixel "
        "needs every band anyway",
        f"- Fixed cost, `load` of 1 band, 1 line, 1 sample (median of {size.fixed_cost_calls} calls): {fixed}",
        "",
        main_table(measured, cases),
        "",
        candidates_table(measured, cases),
        "",
        "Targets (ratios of min times; bytes beyond one header over the bytes needed):",
        "",
    ]
    if size_name != "default":
        lines += ["(The targets are set for the default size; here the verdicts only show that the report works.)",
                  ""]
    lines += target_lines(targets(measured, cases))
    lines += ["", GAPS, "", "Rerun: `python3 bench/bench_partial.py` (`--data DIR` keeps the three files, "
              "`--rounds N`).", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------- command line

def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", choices=sorted(SIZES), default="default",
                        help="default: 640 × 1000 × 224; small: 64 × 40 × 16, a seconds-long smoke run")
    parser.add_argument("--rounds", type=int, help="timed rounds per file (default 7; 2 at the small size)")
    parser.add_argument("--data", type=Path, help="folder that keeps the files (default: a temporary one)")
    parser.add_argument("--results", type=Path,
                        help="path of the Markdown report (default bench/RESULTS.md at the default size; "
                             "none at the small size)")
    return parser.parse_args()


def run_benchmark(args: argparse.Namespace, folder: Path) -> str:
    size = SIZES[args.size]
    rounds = args.rounds or size.rounds
    load_before = os.getloadavg()[0]
    print(f"writing the {args.size} scene to {folder}", flush=True)
    counts = scene_counts(folder, size)
    files = [write_layout(folder, counts, interleave, UINT16) for interleave in FILE_AXES]
    cases = build_cases(size)
    measured = [measure(file, cases, size, rounds) for file in files]
    return report(measured, cases, args.size, rounds, (load_before, os.getloadavg()[0]))


def main() -> int:
    args = parse_arguments()
    try:
        if args.data:
            args.data.mkdir(parents=True, exist_ok=True)
            text = run_benchmark(args, args.data)
        else:
            with tempfile.TemporaryDirectory(prefix="cubelift-bench-partial-") as folder:
                text = run_benchmark(args, Path(folder))
    except Mismatch as mismatch:
        print(f"BIT-FOR-BIT CHECK FAILED: {mismatch}", file=sys.stderr)
        return 1
    print("\n" + text)
    results = args.results or (BENCH_DIR / "RESULTS.md" if args.size == "default" else None)
    if results:
        write_section(results, "partial", text)
        print(f"wrote the partial section of {results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
