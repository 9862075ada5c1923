#!/usr/bin/env bash
# The support matrix: builds the sdist once and checks it, then for every CPython 3.9 to 3.13
# that pyenv provides builds a wheel from that sdist in a fresh virtual environment, installs
# it with the test and cli extras and runs the Python tests on the oldest NumPy that
# pyproject.toml allows (where NumPy has a wheel of it for that Python) and on the newest.
# A Python that pyenv lacks is reported and skipped. Exits non-zero when any test or check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
PARALLEL=${MATRIX_JOBS:-2}  # Pythons tested at once
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
OUT=$PWD/build/matrix

PYTHONS="3.9 3.10 3.11 3.12 3.13"
# NumPy 1.23.2 is the first release with wheels for 3.11; no 1.23 release has any for 3.12 on.
FLOOR_PYTHONS="3.9 3.10 3.11"
# The xarray extra needs xarray 2024.10 (to_zarr's zarr_format), which needs Python 3.10.
XARRAY_PYTHONS="3.10 3.11 3.12 3.13"
WITH_XARRAY="test, cli and xarray extras"
# mypy checks every module, so it needs every extra: it runs in the main test run only.
IGNORED_TESTS="--ignore=tests/python/test_typing.py"

NUMPY_FLOOR=$(sed -n 's/^dependencies = \[.*"numpy>=\([0-9.]*\)".*/\1/p' pyproject.toml)
[ -n "$NUMPY_FLOOR" ] || { echo "pyproject.toml's dependencies name no numpy>= floor"; exit 1; }

quietly() {  # $1 log name, rest: a command whose output goes to that log, shown if it fails
  local log=$OUT/logs/$1.log; shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log"; return 1; }
}

listed() {  # $1 word, $2 list: is the word in the list
  [[ " $2 " == *" $1 "* ]]
}

pyenv_root() {
  if command -v pyenv >/dev/null; then pyenv root; else echo "${PYENV_ROOT:-$HOME/.pyenv}"; fi
}

find_python() {  # $1 minor version such as 3.9: the newest pyenv patch release of it, or nothing
  local newest
  newest=$(find "$(pyenv_root)/versions" -mindepth 1 -maxdepth 1 -name "$1.*" 2>/dev/null \
           | grep -E "/$1\.[0-9]+$" | sort -V | tail -n 1)
  if [ -n "$newest" ] && [ -x "$newest/bin/python" ]; then echo "$newest/bin/python"; fi
}

check_sdist() {  # $1 sdist: fails on build-folder content or on a file the build or tests need
  local listing stray needed
  listing=$(tar -tzf "$1" | cut -d/ -f2-)
  stray=$(grep -E '^(build|dist|bench/data)/|(^|/)(\.venv[^/]*|__pycache__|\.pytest_cache|\.mypy_cache|\.benchmarks|[^/]*\.egg-info)/|\.(so|pyd|o|pyc)$' \
          <<<"$listing" || true)
  if [ -n "$stray" ]; then echo "The sdist holds build-folder content:"; echo "$stray"; return 1; fi
  for needed in pyproject.toml CMakeLists.txt LICENSE README.md src/pythonwrapper.cpp \
      src/cubelift.pyi src/cubelift_tools/__init__.py tests/python/conftest.py \
      bench/numpy_reference.py examples/quickstart.py docs/preview.png; do
    grep -qx "$needed" <<<"$listing" || { echo "The sdist lacks $needed"; return 1; }
  done
  echo "sdist: $(wc -l <<<"$listing") entries, no build-folder content"
}

needing_xarray() {  # test files that import xarray, Dask or Zarr at the top: the xarray extra's
  grep -lE '^(import|from) (xarray|dask|distributed|zarr)\b' tests/python/test_*.py || true
}

run_tests() {  # $1 minor version, $2 venv python, $3 extras installed; records pytest's last line
  local numpy status=0 file
  numpy=$("$2" -c "import numpy; print(numpy.__version__)")
  local ignored=$IGNORED_TESTS
  if [ "$3" != "$WITH_XARRAY" ]; then
    for file in $(cd "$OUT/src" && needing_xarray); do ignored+=" --ignore=$file"; done
  fi
  (cd "$OUT/src" && "$2" -m pytest -q -p no:cacheprovider --basetemp="$OUT/tmp/$1" $ignored tests/python) \
    >"$OUT/logs/$1-numpy-$numpy.log" 2>&1 || status=$?
  echo "Python $("$2" -c 'import platform; print(platform.python_version())'), NumPy $numpy, $3:" \
       "$(tail -n 1 "$OUT/logs/$1-numpy-$numpy.log")" >>"$OUT/logs/$1.summary"
  return $status
}

run_python() {  # $1 minor version, $2 interpreter: wheel from the sdist, tests on both NumPys
  local venv=$OUT/venv/$1 wheel status=0 begin=$SECONDS
  rm -rf "$venv" "$OUT/wheels/$1" "$OUT/tmp/$1"
  "$2" -m venv "$venv"
  "$venv/bin/python" -m pip wheel -q --no-deps -w "$OUT/wheels/$1" "$SDIST"
  wheel=$(echo "$OUT/wheels/$1"/cubelift-*.whl)
  echo "Python $1: wheel built from the sdist in $((SECONDS - begin))s" >>"$OUT/logs/$1.summary"
  if listed "$1" "$FLOOR_PYTHONS"; then
    "$venv/bin/python" -m pip install -q --only-binary numpy "$wheel[test,cli]" "numpy==$NUMPY_FLOOR"
    run_tests "$1" "$venv/bin/python" "test and cli extras" || status=1
  fi
  local extras="test,cli" label="test and cli extras"
  if listed "$1" "$XARRAY_PYTHONS"; then extras+=",xarray"; label=$WITH_XARRAY; fi
  "$venv/bin/python" -m pip install -q -U --only-binary numpy "$wheel[$extras]" numpy
  run_tests "$1" "$venv/bin/python" "$label" || status=1
  echo "Python $1: done in $((SECONDS - begin))s" >>"$OUT/logs/$1.summary"
  return $status
}

rm -rf "$OUT" && mkdir -p "$OUT/logs" "$OUT/tmp"
echo "-- sdist, built once"
"$PYTHON" -m venv "$OUT/tools"
quietly tools "$OUT/tools/bin/python" -m pip install -q build twine
quietly sdist "$OUT/tools/bin/python" -m build --sdist --outdir "$OUT/dist" .
SDIST=$(echo "$OUT/dist"/cubelift-*.tar.gz)
check_sdist "$SDIST"
mkdir "$OUT/src" && tar -xzf "$SDIST" -C "$OUT/src" --strip-components 1  # the tests run from it

echo "-- wheels and tests per Python ($PARALLEL at a time; logs in $OUT/logs)"
running=() failed=() missing=()
reap_oldest() {
  local minor=${running[0]%%:*} pid=${running[0]#*:}
  running=("${running[@]:1}")
  if wait "$pid"; then echo "   $minor done"; else echo "   $minor FAILED"; failed+=("$minor"); fi
}
for minor in $PYTHONS; do
  python=$(find_python "$minor")
  if [ -z "$python" ]; then missing+=("$minor"); echo "   $minor MISSING: pyenv has no CPython $minor, skipped"; continue; fi
  if [ "${#running[@]}" -ge "$PARALLEL" ]; then reap_oldest; fi
  run_python "$minor" "$python" >"$OUT/logs/$minor.log" 2>&1 &
  running+=("$minor:$!")
done
while [ "${#running[@]}" -gt 0 ]; do reap_oldest; done

echo "-- results"
for minor in $PYTHONS; do cat "$OUT/logs/$minor.summary" 2>/dev/null || true; done
for minor in "${missing[@]}"; do echo "MISSING: CPython $minor (not under $(pyenv_root)/versions), not tested"; done
for minor in "${failed[@]}"; do
  echo "FAILED: CPython $minor, see $OUT/logs/$minor*.log"
  grep -h -E "^(FAILED|ERROR) " "$OUT/logs/$minor"-numpy-*.log 2>/dev/null || tail -n 20 "$OUT/logs/$minor.log"
done
echo "-- twine check of the sdist and every wheel"
"$OUT/tools/bin/twine" check --strict "$SDIST" "$OUT"/wheels/*/*.whl
echo "matrix took ${SECONDS}s"
[ "${#failed[@]}" -eq 0 ]
