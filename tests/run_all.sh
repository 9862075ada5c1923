#!/usr/bin/env bash
# Runs every test: the C++ suite (plain, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and cross-built for Windows under Wine), the fuzz
# targets for a short time, then the installed package under pytest.
# Installs what it needs on a fresh machine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
JOBS=$(nproc 2>/dev/null || echo 2)

if [ ! -f /usr/include/gtest/gtest.h ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev >/dev/null
fi
"$PYTHON" -m pip install -q scikit-build-core cmake ninja "numpy>=2" pytest

run_cpp_suite() {  # $1: build folder, rest: extra CMake options
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCUBELIFT_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS"
}

echo "== Format and lint"
bash tests/run_lint.sh

echo "== C++ tests"
run_cpp_suite build/cpp -DCMAKE_BUILD_TYPE=Release
echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_cpp_suite build/cpp-sanitize -DCMAKE_BUILD_TYPE=Debug -DCUBELIFT_SANITIZE=ON
echo "== C++ tests cross-built for Windows, run under Wine"
bash tests/run_windows.sh

echo "== Fuzz targets, a short bounded run each"
bash tests/fuzz/run_fuzzers.sh

echo "== Python package and tests"
# moto's S3-compatible server, which the object storage tests start on 127.0.0.1.
"$PYTHON" -m pip install -q ".[test,xarray,cli,geo,cloud,virtual]" rioxarray "moto[server]" -r bench/requirements.txt
"$PYTHON" -m pytest -q tests/python
echo "== Support matrix: the sdist built and checked, its wheel tested on CPython 3.9 to 3.13"
bash tests/run_matrix.sh
echo "== Documentation"
PYTHON="$PYTHON" bash docs/build.sh

echo "== Benchmark smoke run (checks results bit for bit; asserts nothing about time)"
"$PYTHON" bench/bench_convert.py --size small >/dev/null
"$PYTHON" bench/bench_windows.py --size small >/dev/null
"$PYTHON" bench/bench_layouts.py --size small >/dev/null
"$PYTHON" bench/bench_partial.py --size small >/dev/null
"$PYTHON" bench/bench_write.py --size small >/dev/null
"$PYTHON" bench/bench_remote.py --size small >/dev/null
"$PYTHON" bench/bench_virtual.py --size small >/dev/null
