#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh            release build in build/, all tests
#   scripts/test.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/ (clang 16)
#   scripts/test.sh --fuzz     libFuzzer targets in build-asan/ (clang 16), each run briefly from its seeds
#   scripts/test.sh --lint     formatting of every C++ file (clang-format 16), then clang-tidy 16
# JOBS=N limits the build and the test run to N parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
mode=${1:-}
# The sanitizer build, which also holds the fuzz targets: they link the same
# instrumented libraries (libFuzzer's coverage is in the libraries only), so
# --fuzz and --asan share one build. Line tables are all the sanitizers'
# reports need; full debug information only made the compiles and the links
# slower.
configure_sanitized() {
  local flags="-O2 -gline-tables-only -DNDEBUG"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DCORVANTIS_SANITIZE=ON -DCORVANTIS_FUZZ=ON -DCORVANTIS_BENCH=OFF >/dev/null
}
case "$mode" in
  "")
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j "$jobs"
    ctest --test-dir build --output-on-failure -j "$jobs"
    ;;
  --asan)
    configure_sanitized
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
    ;;
  --fuzz)
    configure_sanitized
    # Only the fuzz targets and the libraries they link; --asan builds the rest.
    cmake --build build-asan -j "$jobs" --target fuzz/all
    # Each target starts from its seeds in fuzz/corpus/<target>/ (read only:
    # what a run finds goes to build-asan/corpus/) and runs FUZZ_SECONDS.
    seconds=${FUZZ_SECONDS:-6}
    shopt -s nullglob
    targets=()
    for f in build-asan/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f"); name=${name#fuzz_}
      [ -d "fuzz/corpus/$name" ] || { echo "fuzz target $name has no seed corpus in fuzz/corpus/$name" >&2; exit 1; }
      mkdir -p "build-asan/corpus/$name"
      targets+=("$f")
    done
    # The targets run side by side (at most eight at once, each bounded in
    # memory); the first failure prints its log's tail and fails the run.
    fuzz_one() {
      local f=$1 name
      name=$(basename "$f"); name=${name#fuzz_}
      echo "fuzzing $name for $FUZZ_RUN_SECONDS s"
      "$f" -max_total_time="$FUZZ_RUN_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
        "build-asan/corpus/$name" "fuzz/corpus/$name" >/dev/null 2>"$f.log" || { tail -40 "$f.log"; return 255; }
    }
    export -f fuzz_one
    export FUZZ_RUN_SECONDS=$seconds
    parallel=$(( jobs < 8 ? jobs : 8 ))
    printf '%s\n' "${targets[@]}" | xargs -r -d '\n' -n 1 -P "$parallel" bash -c 'fuzz_one "$1"' _
    ;;
  --lint)
    scripts/format-check.sh
    scripts/tidy.sh
    ;;
  *) echo "usage: scripts/test.sh [--asan|--fuzz|--lint]" >&2; exit 2 ;;
esac
