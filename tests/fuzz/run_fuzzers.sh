#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake targets over the units, with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs each for a bounded time on a copy
# of its seed corpus.
# Exits non-zero when a target fails to build or finds a crash, leak or hang.
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_TARGETS  targets to run (default "header envi_header npy capture")
# Installs clang and its runtime from the distribution when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
TARGETS=${FUZZ_TARGETS:-"header envi_header npy capture"}
OUT=build/fuzz
CXX=${FUZZ_CXX:-clang++}

can_build_fuzzers() {
  command -v "$CXX" >/dev/null &&
    printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' |
      "$CXX" -x c++ -fsanitize=fuzzer,address,undefined - -o "$OUT/probe" 2>/dev/null
}

mkdir -p "$OUT/artifacts"
if ! can_build_fuzzers; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-dev >/dev/null
  can_build_fuzzers || { echo "$CXX cannot build libFuzzer targets" >&2; exit 1; }
fi

generator=(); command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B "$OUT" "${generator[@]}" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCUBELIFT_BUILD_FUZZERS=ON >/dev/null
# shellcheck disable=SC2046  # one target name per word
cmake --build "$OUT" --target $(printf 'fuzz_%s ' $TARGETS)

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
failed=""
for target in $TARGETS; do
  corpus="$OUT/corpus/$target"
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "tests/fuzz/corpus/$target"/* "$corpus"/
  log="$OUT/fuzz_$target.log"
  dict=(); [ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
  if "$OUT/tests/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$OUT/artifacts/$target-" "${dict[@]}" "$corpus" \
       >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || true)," \
      "$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n1)"
  else
    echo "fuzz_$target FAILED (log: $log); its last lines:" >&2
    tail -n 40 "$log" >&2
    failed="$failed $target"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed; crashing inputs in $OUT/artifacts" >&2
  exit 1
fi
