import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def test_quickstart_converts_a_synthetic_capture_out_of_the_box():
    out = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")],
                         capture_output=True, text=True, check=True).stdout
    assert "shape (bands, lines, samples): (47, 240, 320)" in out
    assert "dtype: float32" in out
