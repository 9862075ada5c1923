"""The installed package's version is the one that pyproject.toml and the release files name."""
import re
from pathlib import Path

import pytest

import cubelift
import cubelift_tools

ROOT = Path(__file__).resolve().parents[2]

# Each file with the pattern of its version; the first match counts (the newest release).
RELEASE_FILES = [
    ("pyproject.toml", r'^version = "([^"]+)"$'),
    ("CITATION.cff", r'^version: "([^"]+)"$'),
    ("CHANGELOG.md", r"^## \[([^\]]+)\]"),
]


@pytest.mark.parametrize("name, pattern", RELEASE_FILES)
def test_release_files_name_the_installed_version(name, pattern):
    found = re.search(pattern, (ROOT / name).read_text(encoding="utf-8"), re.MULTILINE)
    assert found is not None, f"{name} names no version"
    assert found.group(1) == cubelift_tools.__version__


def test_the_extension_names_the_package_version():
    assert cubelift.__version__ == cubelift_tools.__version__
