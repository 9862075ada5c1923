"""How fast cubelift converts, and with how much memory, next to a plain NumPy load.

    python3 examples/speed_and_memory.py [--width W] [--lines L] [--bands B] [--rounds N]

Writes a synthetic uint16 band-interleaved-by-line capture (320 x 240 x 48 by default) with
dark and white references into a temporary folder and times, min and median over the rounds:
a plain NumPy load (np.fromfile, then one reordering copy to float32), cubelift.convert without
and with calibration, and cubelift_tools.load. The results of the plain load, of convert without
derivative and of load are checked to be equal first. Peak memory is what tracemalloc sees
allocated through Python and NumPy during one call, as a multiple of the result's bytes (the
extension's working buffers of a few lines are not counted). bench/bench_convert.py measures
the same on a 640 x 1000 x 224 capture, with the process's resident memory; bench/RESULTS.md
has its numbers.
"""
from __future__ import annotations

import argparse
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Callable, Dict, List

import numpy as np
import numpy.typing as npt

import cubelift
import cubelift_tools
from cubelift_tools.synthetic import write_synthetic_capture

Cube = npt.NDArray[np.float32]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--lines", type=int, default=240)
    parser.add_argument("--bands", type=int, default=48)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as name:
        s = write_synthetic_capture(Path(name), args.width, args.lines, args.bands)

        def plain_load() -> Cube:
            samples = np.fromfile(s.cube, dtype=np.uint16).reshape(s.lines, s.bands, s.width)
            return np.ascontiguousarray(samples.transpose(1, 0, 2), dtype=np.float32)

        methods: Dict[str, Callable[[], Cube]] = {
            "plain NumPy load": plain_load,
            "cubelift.convert, no derivative": lambda: cubelift.convert(
                s.cube, s.width, s.bands, log_derive=False),
            "cubelift.convert, calibrated": lambda: cubelift.convert(
                s.cube, s.width, s.bands, s.dark, s.white, log_derive=False),
            "cubelift_tools.load": lambda: cubelift_tools.load(s.header),
        }
        reference = plain_load()
        for method in ("cubelift.convert, no derivative", "cubelift_tools.load"):
            assert np.array_equal(methods[method](), reference), method

        peaks: Dict[str, float] = {}
        for method, run in methods.items():
            tracemalloc.start()
            result = run()
            peaks[method] = tracemalloc.get_traced_memory()[1] / result.nbytes
            tracemalloc.stop()
            del result

        times: Dict[str, List[float]] = {method: [] for method in methods}
        for _ in range(args.rounds):
            for method, run in methods.items():
                start = time.perf_counter()
                run()
                times[method].append((time.perf_counter() - start) * 1000)

    print(f"{s.width} samples x {s.lines} lines x {s.bands} bands, uint16 bil: "
          f"{reference.nbytes / 1e6:.1f} MB of float32; {args.rounds} rounds")
    print(f"{'method':34} {'min (ms)':>9} {'median (ms)':>12} {'peak (x result)':>16}")
    for method, measured in times.items():
        print(f"{method:34} {min(measured):9.1f} {statistics.median(measured):12.1f} "
              f"{peaks[method]:15.2f}x")


if __name__ == "__main__":
    main()
