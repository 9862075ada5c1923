"""The companion modules and the examples pass mypy --strict against the installed package.

The sources are checked from copies in a temporary folder, so that `cubelift` resolves
to the stubs installed with the extension, as it does for users, and not to src/cubelift.pyi.
"""
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CONFIG = ROOT / "pyproject.toml"


def run_mypy(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", *arguments], cwd=cwd, capture_output=True, text=True)


def test_companion_modules_and_examples_pass_mypy_strict(tmp_path):
    for folder in (ROOT / "src" / "cubelift_tools", ROOT / "examples"):
        shutil.copytree(folder, tmp_path / folder.name, ignore=shutil.ignore_patterns("__pycache__"))
    run = run_mypy("mypy", "--strict", "--config-file", str(CONFIG), "--cache-dir", str(tmp_path / ".cache"),
                   "cubelift_tools", "examples", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_installed_stubs_match_the_extension(tmp_path):
    run = run_mypy("mypy.stubtest", "cubelift", "--mypy-config-file", str(CONFIG), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
