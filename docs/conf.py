"""Sphinx configuration of the cubelift documentation (built by docs/build.sh)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

# The API pages document the installed extension and package, so both must import. Importing the
# extension here also keeps autodoc from putting its type stubs in its place: the docstrings are
# the extension's own, the signatures are read from the stubs (docs/_ext/cubelift_docs.py).
try:
    import cubelift  # noqa: F401
    import cubelift_tools  # noqa: F401
except ImportError as error:
    raise RuntimeError(f"{error}: install cubelift first (python3 -m pip install \".[xarray,cli]\")") from error

project = "cubelift"
author = "the cubelift developers"
copyright = "the cubelift developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "cubelift_docs",  # docs/_ext: signatures from the stubs, command output at build time
]

source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "requirements.txt", "build.sh", "preview.png"]

# Markdown: fenced directives, anchors for headings down to ### (for links within a page).
myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 3

# The API pages document the installed extension and package: nothing is mocked.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_docstring_signature = False  # the extension's signatures come from its stubs
autodoc_default_options = {"show-inheritance": True}
autodoc_inherit_docstrings = False  # xarray's base class texts do not describe cubelift's engine
default_role = "code"  # `name` in the package's docstrings is a name in code

# Offline: a theme shipped on PyPI, no intersphinx, nothing fetched at build time.
html_theme = "furo"
html_title = "cubelift"
html_static_path = []
html_show_sourcelink = False
html_last_updated_fmt = None
