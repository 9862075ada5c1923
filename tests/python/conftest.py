import sys
from pathlib import Path

import numpy as np
import pytest

import cubelift

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))


def write_raw(path: Path, samples: np.ndarray) -> str:
    """Writes samples as a raw capture in host byte order; returns the path as str."""
    np.asarray(samples, dtype=np.uint16).tofile(path)
    return str(path)


@pytest.fixture
def windows_fail_from_line_8(monkeypatch):
    """cubelift.convert_window raises cubelift.error("disk on fire") for windows from line 8 on."""
    real = cubelift.convert_window

    def failing(*args, **kwargs):
        if args[3] >= 8:
            raise cubelift.error("disk on fire")
        return real(*args, **kwargs)

    monkeypatch.setattr(cubelift, "convert_window", failing)


@pytest.fixture
def capture(tmp_path):
    """A small random capture (width 5, 4 bands, 6 lines) with dark and white references."""
    rng = np.random.default_rng(7)
    width, bands, lines = 5, 4, 6
    cube = rng.integers(0, 4000, size=(lines, bands, width), dtype=np.uint16)
    cube[0, 1, 2] = 0  # zeros make infinities and NaNs in the derivative
    dark = rng.integers(0, 300, size=(3, bands, width), dtype=np.uint16)
    white = rng.integers(3000, 4000, size=(8, bands, width), dtype=np.uint16)
    return {
        "cube": write_raw(tmp_path / "cube.raw", cube),
        "dark": write_raw(tmp_path / "dark.raw", dark),
        "white": write_raw(tmp_path / "white.raw", white),
        "width": width,
        "bands": bands,
        "lines": lines,
        "samples": cube,
    }
