"""Describe, convert and preview a capture with the `cubelift` command line.

    python3 examples/command_line.py

Writes a small synthetic capture, with dark and white references, into a temporary folder and
runs `cubelift info`, `cubelift convert` and `cubelift preview` on it from that folder, printing
each command with what it wrote. The commands run as `python3 -m cubelift_tools.cli`, which is
`cubelift` whether or not it is on the PATH. The picture needs the `cli` extra (Pillow).
"""
from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import cubelift_tools
from cubelift_tools.synthetic import write_synthetic_capture


def cubelift(folder: Path, *arguments: str) -> int:
    """Runs `cubelift ARGUMENTS` in `folder`, prints it and its output; returns its exit status."""
    print(f"$ cubelift {' '.join(arguments)}")
    run = subprocess.run([sys.executable, "-m", "cubelift_tools.cli", *arguments], cwd=folder,
                         capture_output=True, text=True)
    for text in (run.stdout, run.stderr):
        if text.strip():
            print(text.rstrip())
    print(f"(exit status {run.returncode})\n")
    return run.returncode


def main() -> None:
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        write_synthetic_capture(folder, width=96, lines=80, bands=24)  # synthetic.raw, .hdr ...

        assert cubelift(folder, "info", "synthetic.hdr") == 0
        assert cubelift(folder, "convert", "synthetic.hdr", "-o", "reflectance.npy",
                        "--references", "auto") == 0  # DARKREF_synthetic, WHITEREF_synthetic
        assert cubelift(folder, "convert", "synthetic.raw", "-o", "results", "--derivative") == 0
        assert cubelift(folder, "preview", "synthetic.hdr", "-o", "preview.png",
                        "--dark", "DARKREF_synthetic.hdr", "--white", "WHITEREF_synthetic.hdr") == 0

        # The .npy file holds what cubelift_tools.load gives with the same options, bit for bit.
        written = np.load(folder / "reflectance.npy")
        loaded = cubelift_tools.load(folder / "synthetic.hdr", references="auto")
        assert np.array_equal(written, loaded, equal_nan=True)
        derived = np.load(folder / "results" / "synthetic.npy")
        print(f"reflectance.npy: {written.shape} {written.dtype}, equal to cubelift_tools.load")
        print(f"results/synthetic.npy: {derived.shape}, the derivative: one band fewer")
        print(f"preview.png: {os.path.getsize(folder / 'preview.png')} bytes\n")

        # A raw file shorter than its header says is refused, with status 1.
        raw = folder / "synthetic.raw"
        os.truncate(raw, raw.stat().st_size - 100)
        assert cubelift(folder, "info", "synthetic.hdr") == 1


if __name__ == "__main__":
    main()
