"""Every command and code block of README.md and docs/*.md runs, in order per page, in a folder
that holds what the pages tell the reader to have: the synthetic demo (`demo/`, as
`python3 -m cubelift_tools.synthetic demo` writes it), the repository's examples and its small
real ENVI files (`tests/data/gdal/...`).

- ```sh blocks run in bash (exit status 0), ```python blocks in one namespace per page;
- a ```text block right after one of them is its expected output: each of its lines must
  appear, in order, among the lines printed;
- `<!-- not run: WHY -->` on the line before a block leaves it out, saying why;
- `<!-- needs: MODULE ... -->` (and, for Python, the optional modules a block imports) skips
  the rest of the page when a module is missing, as later blocks build on earlier ones.
"""
from __future__ import annotations

import contextlib
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Tuple

import pytest

from cubelift_tools.synthetic import write_synthetic_capture

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUNNABLE = {"sh": "sh", "bash": "sh", "python": "python"}
SHOWN_ONLY = {"text", "ini"}  # output and header listings, checked through the block before them
OPTIONAL = ("xarray", "dask", "distributed", "zarr", "rioxarray", "rasterio", "spectral",
            "pyproj", "virtualizarr", "kerchunk", "icechunk", "obstore", "fsspec", "s3fs", "moto",
            "PIL", "tqdm")
FENCE = re.compile(r"^(?P<fence>`{3,})(?P<lang>\S*)[^\n]*\n(?P<body>.*?)^(?P=fence)[ \t]*\n",
                   re.MULTILINE | re.DOTALL)
MARKER = re.compile(r"<!--\s*(not run|needs):\s*(.*?)\s*-->\s*\Z")
SETUP_COMMAND = ("python3 -m venv .venv && . .venv/bin/activate && pip install . && "
                 "python3 examples/quickstart.py")

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the pages' commands are POSIX shell")


@dataclass
class Block:
    line: int
    lang: str
    body: str
    not_run: Optional[str] = None
    needs: Tuple[str, ...] = ()
    expected: Optional[str] = None


def page_blocks(page: Path) -> List[Block]:
    """The page's fenced blocks, each with its marker and the output block that follows it."""
    text = page.read_text(encoding="utf-8")
    blocks: List[Block] = []
    previous_end = 0
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        lang, body = match["lang"], match["body"]
        between = text[previous_end:match.start()]
        previous_end = match.end()
        if lang in SHOWN_ONLY:
            if blocks and blocks[-1].expected is None and not between.strip() and lang == "text":
                blocks[-1].expected = body
            continue
        if lang.startswith("{"):  # MyST directives: included files, generated output
            continue
        assert lang in RUNNABLE, f"{page.name}:{line}: a ```{lang} block that no test runs"
        block = Block(line, RUNNABLE[lang], body)
        marker = MARKER.search(between.rstrip())
        if marker and marker[1] == "not run":
            block.not_run = marker[2]
        elif marker:
            block.needs = tuple(marker[2].replace(",", " ").split())
        blocks.append(block)
    return blocks


def imported_optional_modules(code: str) -> Tuple[str, ...]:
    return tuple(module for module in OPTIONAL
                 if re.search(rf"^\s*(import|from) {module}\b", code, re.MULTILINE))


def missing_module(block: Block) -> Optional[str]:
    needed = block.needs + (imported_optional_modules(block.body) if block.lang == "python" else ())
    return next((name for name in needed if importlib.util.find_spec(name) is None), None)


def shell_environment(folder: Path) -> dict:
    """PATH with `python3` meaning this interpreter and `cubelift` its installed command."""
    shims = folder / ".bin"
    shims.mkdir(exist_ok=True)
    # A script, not a link: a link to a virtual environment's interpreter, called from
    # elsewhere, would not find the environment's pyvenv.cfg and run without its packages.
    shim = shims / "python3"
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    shim.chmod(0o755)
    scripts = [str(shims), sysconfig.get_path("scripts"), os.path.dirname(sys.executable)]
    return {**os.environ, "PATH": os.pathsep.join([*scripts, os.environ.get("PATH", "")])}


def prepare_folder(folder: Path) -> None:
    write_synthetic_capture(folder / "demo")
    shutil.copytree(ROOT / "examples", folder / "examples")
    shutil.copytree(ROOT / "tests" / "data", folder / "tests" / "data")


def run_shell(block: Block, folder: Path, env: dict) -> str:
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", block.body], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"exit status {run.returncode}:\n{block.body}\n{run.stderr}"
    return run.stdout


def run_python(block: Block, namespace: dict) -> str:
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed), warnings.catch_warnings():
        # As a reader's Python shows them: every warning, except other packages' notices of
        # their own deprecations (rioxarray's use of affine's `*`, say).
        for category in (DeprecationWarning, PendingDeprecationWarning):
            warnings.filterwarnings("ignore", category=category, module=r"(?!cubelift)")
        exec(compile(block.body, f"<block at line {block.line}>", "exec"), namespace)
    return printed.getvalue()


def check_output(block: Block, printed: str) -> None:
    lines = iter(line.rstrip() for line in printed.splitlines())
    for wanted in block.expected.splitlines() if block.expected else ():
        wanted = wanted.rstrip()
        if wanted and not any(line == wanted for line in lines):
            pytest.fail(f"line {block.line}: {wanted!r} not printed in that order; printed:\n{printed}")


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_block_of_the_page_runs(page, tmp_path, monkeypatch):
    prepare_folder(tmp_path)
    env = shell_environment(tmp_path)
    monkeypatch.chdir(tmp_path)
    namespace: dict = {"__name__": "__docs__"}
    for block in page_blocks(page):
        if block.not_run:
            continue
        module = missing_module(block)
        if module is not None:
            pytest.skip(f"{page.name}:{block.line} and after need {module}")
        printed = run_shell(block, tmp_path, env) if block.lang == "sh" else run_python(block, namespace)
        check_output(block, printed)


def test_skipped_blocks_say_why():
    # A marker without its reason would hide an example from the tests unexplained.
    for page in PAGES:
        for block in page_blocks(page):
            assert block.not_run is None or len(block.not_run) > 10, f"{page.name}:{block.line}"


def test_the_readme_set_up_command_is_the_one_tested():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert f"-->\n```sh\n{SETUP_COMMAND}\n```" in readme


@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="builds from the repository's tracked files")
def test_the_set_up_command_works_in_a_fresh_virtual_environment(tmp_path):
    # What a new user runs on a fresh clone: a virtual environment, the package built and
    # installed from source, the quick start. Needs the network (pip fetches the build tools).
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True
                           ).stdout.decode().split("\0")
    clone = tmp_path / "clone"
    for name in filter(None, files):
        if (ROOT / name).is_file():
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, clone / name)
    env = shell_environment(tmp_path)
    env.pop("VIRTUAL_ENV", None)
    run = subprocess.run(["bash", "-eu", "-c", SETUP_COMMAND], cwd=clone, env=env,
                         capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert "calibrated against the references beside it" in run.stdout


@pytest.mark.parametrize("page, broken", [
    ('<a href="index.html#top">up</a><img src="pic.png">', []),
    ('<a href="gone.html">x</a>', ["gone.html (no such file)"]),
    ('<a href="index.html#nowhere">x</a>', ["index.html#nowhere (no such anchor)"]),
    ('<img src="_images/missing.png">', ["_images/missing.png (no such file)"]),
], ids=["whole", "missing page", "missing anchor", "missing image"])
def test_the_site_check_finds_broken_links_and_images(tmp_path, page, broken):
    (tmp_path / "index.html").write_text('<h1 id="top">cubelift</h1>')
    (tmp_path / "pic.png").write_bytes(b"")
    (tmp_path / "page.html").write_text(page)
    run = subprocess.run([sys.executable, str(ROOT / "docs" / "check_links.py"), str(tmp_path)],
                         capture_output=True, text=True)
    assert run.returncode == (1 if broken else 0)
    assert run.stderr.splitlines() == [f"broken link: page.html: {line}" for line in broken]
