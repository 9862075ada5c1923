#!/usr/bin/env bash
# Checks the project's own sources: C++ against .clang-format, Python with ruff
# (settings in pyproject.toml). Installs clang-format and ruff when they are missing.
# Exits non-zero when a file is not in line.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

if ! command -v clang-format >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-format >/dev/null
fi
"$PYTHON" -m ruff --version >/dev/null 2>&1 || "$PYTHON" -m pip install -q ruff

# Tracked sources only: nothing generated or built is checked.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
"$PYTHON" -m ruff check --quiet .
echo "C++ and Python sources are in line"
