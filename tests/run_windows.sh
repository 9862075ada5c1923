#!/usr/bin/env bash
# Cross-builds the C++ units and their GoogleTest suite for 64-bit Windows with
# mingw-w64, then runs the tests under Wine through ctest; then the Python extension for
# Windows and its tests (tests/run_windows_python.sh). Installs what it needs on a fresh
# machine. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
BUILD=build/windows
JOBS=$(nproc 2>/dev/null || echo 2)

# The compilers with POSIX threads (GoogleTest needs std::thread and std::mutex), 64-bit
# Wine, and GoogleTest's source. No recommended packages: 32-bit Wine, fonts and the
# desktop parts are of no use to console tests.
missing=()
for package in g++-mingw-w64-x86-64-posix wine wine64 googletest; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi
command -v cmake >/dev/null && command -v ninja >/dev/null || "$PYTHON" -m pip install -q cmake ninja
"$PYTHON" -c "import numpy" 2>/dev/null || "$PYTHON" -m pip install -q "numpy>=2"

# Wine's Windows installation lives in the build folder. Quiet, and no offer to install
# Mono or Gecko, which console programs do not use.
export WINEPREFIX="$PWD/$BUILD/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$BUILD"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
# One wineserver for the whole run spares each test process Wine's start-up. Wine's
# own services start with the first program and keep its output open, so they start
# here: started by a test, they would hold ctest's pipe open until its time-out.
wineserver --kill 2>/dev/null || true  # one left by an interrupted run
wineserver --persistent
trap 'wineserver --kill' EXIT
wine cmd /c exit >/dev/null 2>&1

cmake -S . -B "$BUILD" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DCUBELIFT_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
# A test that fails under Wine runs once more: Wine at times fails to start a process
# under load (no output, a failure within 10 ms). The native suites run every test once.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 120 --repeat until-pass:2

# The Python extension built for Windows, and its tests, in the same Wine session.
bash tests/run_windows_python.sh
