import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_converts_a_synthetic_capture_out_of_the_box():
    out = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")],
                         capture_output=True, text=True, check=True).stdout
    assert "shape (bands, lines, samples): (47, 240, 320)" in out
    assert "dtype: float32" in out


def test_real_envi_files_loads_and_calibrates_a_camera_folder():
    out = subprocess.run([sys.executable, str(EXAMPLES / "real_envi_files.py")],
                         capture_output=True, text=True, check=True).stdout
    assert "32 samples x 50 lines x 16 bands, interleave bil, data type 12" in out
    assert "as stored: (16, 50, 32) float32" in out and "calibrated: (16, 50, 32) float32" in out


# Extras that some examples need: without them installed, those examples are skipped.
OPTIONAL_MODULES = ("xarray", "dask", "distributed", "zarr", "PIL", "tqdm", "fsspec", "moto")
# What an optional module needs besides: moto's S3 server is read through s3fs.
ALSO_NEEDED = {"moto": ("s3fs",)}


@pytest.mark.parametrize("script", sorted(EXAMPLES.glob("*.py")), ids=lambda path: path.name)
def test_every_example_runs_out_of_the_box(script):
    # The documentation shows these scripts and their output; each checks its own results.
    text = script.read_text()
    for module in OPTIONAL_MODULES:
        if re.search(rf"^\s*(import|from) {module}\b", text, re.MULTILINE):
            for needed in (module, *ALSO_NEEDED.get(module, ())):
                pytest.importorskip(needed)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True)
    assert run.returncode == 0, f"{script.name}: {run.stderr}"
