"""What the cubelift documentation adds to Sphinx.

- Signatures for the extension's functions, read from its type stubs: the functions are
  builtins, whose own signatures are missing or untyped.
- The extension's docstrings as they are: the two that start with a signature and a ``--``
  line are shown verbatim, in a literal block, instead of being read as reStructuredText.
- Indented code samples in the companion package's docstrings shown as code.
- ``command-output``: runs a command at build time and shows it with its output, so that
  ``cubelift --help`` and the examples' printouts cannot drift from the code.
"""
from __future__ import annotations

import ast
import os
import shlex
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

ROOT = Path(__file__).resolve().parents[2]
EXTENSION = "cubelift"
COMMAND_TIMEOUT = 120  # seconds


# ---------------------------------------------------------------- stub signatures

def _stub_path() -> Path:
    """The stubs installed beside the extension, else those in the source tree."""
    import cubelift

    installed = Path(cubelift.__file__).with_name("cubelift.pyi")
    return installed if installed.is_file() else ROOT / "src" / "cubelift.pyi"


class _Aliases(ast.NodeTransformer):
    """Replaces the stubs' private aliases (``_Calibration``) by what they stand for."""

    def __init__(self, aliases: Dict[str, ast.expr]) -> None:
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.AST:
        return self.aliases.get(node.id, node)


def read_stub_signatures(path: Path) -> Dict[str, Tuple[str, Optional[str]]]:
    """(arguments, return annotation) of every function in the stub file, by name."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    aliases = {node.targets[0].id: node.value for node in tree.body
               if isinstance(node, ast.Assign) and len(node.targets) == 1
               and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_")}
    expand = _Aliases(aliases)
    signatures: Dict[str, Tuple[str, Optional[str]]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            node = expand.visit(node)
            returns = ast.unparse(node.returns) if node.returns is not None else None
            signatures[node.name] = (f"({ast.unparse(node.args)})", returns)
    return signatures


_STUBS: Dict[str, Tuple[str, Optional[str]]] = {}  # read on first use


def _signature_from_stubs(app: Sphinx, what: str, name: str, obj: Any, options: Any,
                          signature: Optional[str], return_annotation: Optional[str]
                          ) -> Optional[Tuple[str, Optional[str]]]:
    module, _, function = name.rpartition(".")
    if module != EXTENSION or what != "function":
        return None
    if not _STUBS:
        _STUBS.update(read_stub_signatures(_stub_path()))
    if function not in _STUBS:
        raise LookupError(f"{name} is not in the stubs {_stub_path()}")
    return _STUBS[function]


# ---------------------------------------------------------------- docstrings

def _verbatim(lines: List[str]) -> None:
    text = list(lines)
    lines[:] = [".. code-block:: text", ""] + [f"    {line}" if line else "" for line in text] + [""]


def _code_samples(lines: List[str]) -> None:
    """Marks blocks indented by four or more spaces after a plain paragraph (not a list, not a
    literal block's ``::``) as code: a command line when it starts with one, else Python."""
    result: List[str] = []
    previous = ""  # the last line that held text
    in_sample = False
    for index, line in enumerate(lines):
        indent = len(line) - len(line.lstrip())
        starts_sample = (line.strip() and indent >= 4 and not in_sample
                         and index > 0 and not lines[index - 1].strip()
                         and previous.strip() and not previous.startswith((" ", "-", "*"))
                         and not previous.rstrip().endswith("::"))
        if starts_sample:
            command = line.lstrip().startswith(("python3 ", "python ", "cubelift ", "$ "))
            result += [f".. code-block:: {'sh' if command else 'python'}", ""]
            in_sample = True
        elif line.strip() and indent == 0:
            in_sample = False
        if line.strip() and not in_sample:
            previous = line
        result.append(line)
    lines[:] = result


def _process_docstring(app: Sphinx, what: str, name: str, obj: Any, options: Any,
                       lines: List[str]) -> None:
    if name.startswith(EXTENSION + ".") and what in ("function", "exception"):
        if any(line.strip() == "--" for line in lines):
            _verbatim(lines)
    elif name.split(".")[0] == "cubelift_tools":
        _code_samples(lines)


# ---------------------------------------------------------------- command-output

def _argv(shown: str) -> List[str]:
    """The command as run: ``cubelift`` is the package's command line in this Python, and
    ``python3`` this Python."""
    argv = shlex.split(shown)
    if argv[0] == "cubelift":
        return [sys.executable, "-m", "cubelift_tools.cli", *argv[1:]]
    if argv[0] in ("python", "python3"):
        return [sys.executable, *argv[1:]]
    return argv


class CommandOutput(SphinxDirective):
    """Runs a command from the repository's root and shows it, prompt first, with its output.

    .. command-output:: cubelift --help

    A command that fails fails the build.
    """

    required_arguments = 1
    final_argument_whitespace = True
    has_content = False

    def run(self) -> List[nodes.Node]:
        shown = self.arguments[0]
        argv = _argv(shown)
        for word in argv[1:]:
            if word.endswith(".py") and (ROOT / word).is_file():
                self.env.note_dependency(str(ROOT / word))
        environment = dict(os.environ, COLUMNS="88", NO_COLOR="1", PYTHON_COLORS="0",
                           PYTHONIOENCODING="utf-8")
        try:
            run = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True,
                                 timeout=COMMAND_TIMEOUT, env=environment)
        except (OSError, subprocess.TimeoutExpired) as error:
            raise self.error(f"{shown}: {error}") from error
        if run.returncode != 0:
            raise self.error(f"{shown} exited with status {run.returncode}:\n{run.stderr}")
        text = f"$ {shown}\n{run.stdout.rstrip()}"
        block = nodes.literal_block(text, text)
        block["language"] = "console"
        self.set_source_info(block)
        return [block]


def setup(app: Sphinx) -> Dict[str, Any]:
    app.connect("autodoc-process-signature", _signature_from_stubs)
    app.connect("autodoc-process-docstring", _process_docstring)
    app.add_directive("command-output", CommandOutput)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
