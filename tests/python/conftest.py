import sys
from pathlib import Path

import numpy as np
import pytest

import cubelift

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

# Tests that cannot run on Windows (tests/run_windows_python.sh runs the rest under Wine), by
# the start of their node ids, with the reason.
ADDRESS_SPACE_LIMITS = "address-space limits (resource, /proc) are POSIX's"
LONG_BITS = "readHDRfile's numbers are C longs, 32 bits on Windows (README)"
NOT_ON_WINDOWS = {
    "test_bad_inputs.py::test_a_single_non_regular_reference": "it reads a FIFO and /dev/zero",
    "test_bad_inputs.py::test_readHDRfile_reads_geometry_through_odd_bytes[hdr_beyond_64_bits": LONG_BITS,
    "test_reliability.py::test_memory_pressure": ADDRESS_SPACE_LIMITS,
    "test_reliability.py::test_memory_error_leaves": ADDRESS_SPACE_LIMITS,
    "test_reliability.py::test_no_leaks": "it counts memory in /proc",
    "test_cli.py::test_progress_is_shown": "it shows progress on a pseudo-terminal (pty)",
    "test_readhdr.py::test_values_as_converted_integers[beyond 32 bits]": LONG_BITS,
    "test_readhdr.py::test_values_as_converted_integers[clamped to 64 bits]": LONG_BITS,
    "test_envi_writer.py::test_a_full_disk": "it replaces os.pwrite, which Windows lacks",
    "test_envi_writer.py::test_convert_writes_envi_with_the_source_s_metadata":
        "its map needs pyproj (the geo extra), which is not installed under Wine",
    "test_typing.py": "mypy runs in the Linux test run",
}


def pytest_collection_modifyitems(config, items):
    if sys.platform != "win32":
        return
    for item in items:
        test = item.nodeid.split("/")[-1]
        reason = next((why for start, why in NOT_ON_WINDOWS.items() if test.startswith(start)), None)
        if reason:
            item.add_marker(pytest.mark.skip(reason=f"not on Windows: {reason}"))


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
