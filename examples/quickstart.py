"""Load an ENVI capture as its header describes it and describe the result.

    python3 examples/quickstart.py            # a synthetic capture with its references, made on the fly
    python3 examples/quickstart.py CAPTURE    # your own capture: its header or its data file

Any interleave, data type, byte order and header offset is read. When dark and white
references lie beside the capture (DARKREF_NAME and WHITEREF_NAME, or darkReference and
whiteReference), the capture is calibrated against them; otherwise the stored values are shown.
"""
from __future__ import annotations

import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import cubelift_tools
from cubelift_tools.envi import CaptureError, open_capture, references_beside
from cubelift_tools.synthetic import write_synthetic_capture


def describe(cube: npt.NDArray[np.float32], seconds: float) -> None:
    finite = cube[np.isfinite(cube)]
    low, high = (finite.min(), finite.max()) if finite.size else (np.nan, np.nan)
    print(f"shape (bands, lines, samples): {cube.shape}")
    print(f"dtype: {cube.dtype}")
    print(f"value range (finite values): {low:.6g} to {high:.6g}")
    print(f"time: {seconds * 1000:.1f} ms")


def load_and_describe(path: str) -> None:
    capture = open_capture(path)
    print(f"{capture.raw_path}: {capture.width} samples x {capture.height} lines x "
          f"{capture.bands} bands, interleave {capture.interleave}, data type {capture.data_type}")
    # references="auto" insists on references; without any beside the capture, show it as stored.
    calibrate = bool(references_beside(capture))
    print("calibrated against the references beside it" if calibrate
          else "no references beside it: the stored values")
    start = time.perf_counter()
    cube = cubelift_tools.load(path, references="auto" if calibrate else None)
    describe(cube, time.perf_counter() - start)


def main() -> None:
    if len(sys.argv) > 2 or sys.argv[1:2] in (["-h"], ["--help"]):
        sys.exit(__doc__)
    try:
        if len(sys.argv) == 2:
            load_and_describe(sys.argv[1])
            return
        with tempfile.TemporaryDirectory() as folder:
            synthetic = write_synthetic_capture(Path(folder))
            print("No capture given: loading a synthetic one written with its dark and white references.")
            load_and_describe(synthetic.header)
    except CaptureError as error:  # its message says what is wrong, on one line
        sys.exit(f"error: {error}")


if __name__ == "__main__":
    main()
