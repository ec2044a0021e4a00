#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs one.
#   scripts/run.sh                         corvantis-vevozev genesis (the mainnet genesis hash)
#   scripts/run.sh corvantis-vevozev ARGS  any built program with its arguments
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target corvantis-vevozev >/dev/null
if [ $# -eq 0 ]; then
  set -- corvantis-vevozev genesis
fi
program=$1
shift
exec "build/apps/$program" "$@"
