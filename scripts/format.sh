#!/usr/bin/env bash
# Formats every tracked C++ file in place with clang-format 16 and .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.h' '*.hpp' | xargs -0 -r -n 16 -P "$(nproc)" clang-format-16 -i
