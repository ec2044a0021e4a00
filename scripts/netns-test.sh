#!/usr/bin/env bash
# The network test: 25 devnet nodes, each in its own network namespace,
# joined by delayed and lossy links, cut in halves and healed; prints a
# table of what was measured. Needs root. Not part of the default test run.
#   scripts/netns-test.sh [--nodes N] [--cut-seconds S] ...   (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(corvantisd)
if grep -q 'corvantis-wallet' apps/CMakeLists.txt; then targets+=(corvantis-wallet); fi
cmake --build build -j "${CV_BUILD_JOBS:-5}" --target "${targets[@]}" >/dev/null
exec python3 tests/netns/netns_test.py --bin build/apps "$@"
