#!/usr/bin/env bash
# Runs clang-tidy 16 (checks in .clang-tidy) over the programs, the libraries and
# the tests, using the compile commands of the clang 16 build in build-clang/.
# Fails on any finding.
#   scripts/tidy.sh            every .cpp file of src/, apps/ and tests/
#   scripts/tidy.sh FILE...    only these files
# JOBS=n sets how many files are checked at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-tidy-16 >/dev/null || { echo "error: clang-tidy-16 is missing; scripts/install-deps.sh installs it" >&2; exit 2; }

# Configuring is enough: no source is generated, so nothing needs building first.
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

if [ $# -gt 0 ]; then
  files=$(printf '%s\n' "$@")
else
  files=$(git ls-files -- 'src/*.cpp' 'apps/*.cpp' 'tests/*.cpp')
fi
log=$(mktemp)
errors=$(mktemp)
compdb=$(mktemp -d)
trap 'rm -rf "$log" "$errors" "$compdb"' EXIT
# One entry per file: a fixture built into many test programs is checked once.
cmake -DIN=build-clang/compile_commands.json -DOUT="$compdb" -P scripts/tidy-compdb.cmake
status=0
printf '%s\n' "$files" | xargs -r -d '\n' -n 1 -P "${JOBS:-$(nproc)}" \
  clang-tidy-16 -p "$compdb" --quiet >"$log" 2>"$errors" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$log"
  grep -v -e 'warnings\? generated\.$' -e '^Suppressed ' -e '^Use -header-filter' "$errors" >&2 || true
  echo "clang-tidy found problems (see above); mend them or silence a wrong one with // NOLINTNEXTLINE(check) and the reason" >&2
  exit 1
fi
