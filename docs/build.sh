#!/usr/bin/env bash
# Builds the documentation site into build/docs (open build/docs/index.html), offline, with
# every Sphinx warning treated as an error, then checks that every local link and image of the
# site and the README resolves; exits non-zero when the build or the check fails.
#
# Installs docs/requirements.txt through pip. cubelift must already be installed with its
# xarray and cli extras (python3 -m pip install ".[xarray,cli]"): the API pages are read from
# the installed extension and package, and the pages run examples/*.py and `cubelift --help`.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

"$PYTHON" -m pip install -q -r docs/requirements.txt
if ! "$PYTHON" -c "import cubelift, cubelift_tools, xarray, dask, zarr, PIL" 2>/dev/null; then
  echo "docs/build.sh: cubelift is not installed with its extras; first run:" \
       "$PYTHON -m pip install \".[xarray,cli]\"" >&2
  exit 1
fi

# From scratch each time, so that every example and command on the pages runs again.
rm -rf build/docs build/docs-doctrees
start=$(date +%s)
"$PYTHON" -m sphinx -W --keep-going -q -b html -d build/docs-doctrees docs build/docs
# Every page renders whole: no link to a missing page, file or anchor, no missing image.
"$PYTHON" docs/check_links.py build/docs
echo "documentation built in $(( $(date +%s) - start )) s: build/docs/index.html"
