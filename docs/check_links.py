"""Checks the built site and the README: every link to a local page, file or anchor, and every
image, must resolve. Prints each broken one and exits 1 if there is any.

    python3 docs/check_links.py [SITE]     # SITE defaults to build/docs
"""
from __future__ import annotations

import re
import sys
from html.parser import HTMLParser
from pathlib import Path
from typing import Dict, List, Set, Tuple
from urllib.parse import unquote, urlsplit

ROOT = Path(__file__).resolve().parents[1]
MARKDOWN_LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


class Page(HTMLParser):
    """The ids a page defines and the local links and images it holds."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: Set[str] = set()
        self.links: List[str] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, str | None]]) -> None:
        for name, value in attrs:
            if name == "id" and value:
                self.ids.add(value)
            elif name in ("href", "src") and value and is_local(value):
                self.links.append(value)


def is_local(url: str) -> bool:
    return not urlsplit(url).scheme and not url.startswith("//")


def read_pages(site: Path) -> Dict[Path, Page]:
    pages = {}
    for html in site.rglob("*.html"):
        page = Page()
        page.feed(html.read_text(encoding="utf-8"))
        pages[html.resolve()] = page
    return pages


def broken_site_links(site: Path) -> List[str]:
    pages = read_pages(site)
    broken = []
    for html, page in pages.items():
        for link in page.links:
            parts = urlsplit(link)
            target = (html.parent / unquote(parts.path)).resolve() if parts.path else html
            if not target.exists():
                broken.append(f"{html.relative_to(site.resolve())}: {link} (no such file)")
            elif parts.fragment and target in pages and parts.fragment not in pages[target].ids:
                broken.append(f"{html.relative_to(site.resolve())}: {link} (no such anchor)")
    return broken


def broken_readme_links() -> List[str]:
    readme = ROOT / "README.md"
    broken = []
    for link in MARKDOWN_LINK.findall(readme.read_text(encoding="utf-8")):
        path = urlsplit(link).path
        if is_local(link) and path and not (ROOT / unquote(path)).exists():
            broken.append(f"README.md: {link} (no such file)")
    return broken


def main() -> int:
    site = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "docs"
    if not (site / "index.html").exists():
        print(f"{site}: no built site (run bash docs/build.sh)", file=sys.stderr)
        return 1
    broken = broken_site_links(site) + broken_readme_links()
    for line in broken:
        print(f"broken link: {line}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
