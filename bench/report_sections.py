"""bench/RESULTS.md holds one section per benchmark script; each script rewrites only its own."""
from __future__ import annotations

from pathlib import Path


def write_section(path: Path, name: str, text: str) -> None:
    """Puts `text` between the markers of section `name` in `path`, replacing what was there,
    or appends the section when the file does not hold it yet."""
    begin, end = f"<!-- begin {name} -->", f"<!-- end {name} -->"
    section = f"{begin}\n{text.rstrip()}\n{end}\n"
    path.parent.mkdir(parents=True, exist_ok=True)
    old = path.read_text() if path.exists() else ""
    if begin in old and end in old:
        before, rest = old.split(begin, 1)
        after = rest.split(end, 1)[1].lstrip("\n")
        new = before + section + ("\n" + after if after else "")  # a blank line between sections
    else:
        new = old + ("\n" if old and not old.endswith("\n\n") else "") + section
    path.write_text(new)
