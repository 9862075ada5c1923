import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
DATA = Path(__file__).resolve().parents[1] / "data" / "gdal"


def run_quickstart(*args):
    return subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py"), *map(str, args)],
                          capture_output=True, text=True)


def test_quickstart_loads_a_synthetic_capture_calibrated_out_of_the_box():
    out = run_quickstart().stdout
    assert "320 samples x 240 lines x 48 bands, interleave bil, data type 12" in out
    assert "calibrated against the references beside it" in out
    assert "shape (bands, lines, samples): (48, 240, 320)" in out
    assert "dtype: float32" in out


def test_quickstart_reads_a_real_capture_by_its_header():
    # GDAL's big-endian uint16 file: the header's byte order and the .dat data file are taken.
    out = run_quickstart(DATA / "envi" / "uint16_envi_bigendian.hdr")
    assert out.returncode == 0, out.stderr
    assert "20 samples x 20 lines x 1 bands, interleave bsq, data type 12" in out.stdout
    assert "no references beside it: the stored values" in out.stdout
    assert "value range (finite values): 74 to 255" in out.stdout


def test_quickstart_names_a_missing_capture_on_one_line():
    run = run_quickstart("missing.hdr")
    assert run.returncode == 1 and run.stderr.strip() == "error: No such file: missing.hdr"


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
