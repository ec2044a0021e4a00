#!/usr/bin/env bash
# Lists the C++ files that clang-format 16 would change, and fails if there are any.
#   scripts/format-check.sh        every tracked C++ file (what CI checks)
#   scripts/format-check.sh REV    only the C++ files changed against git revision REV
#                                  (committed or not), e.g. scripts/format-check.sh main
# scripts/format.sh formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-16 >/dev/null || { echo "error: clang-format-16 is missing; scripts/install-deps.sh installs it" >&2; exit 2; }
patterns=('*.cpp' '*.h' '*.hpp')
if [ $# -eq 0 ]; then
  files=$(git ls-files -- "${patterns[@]}")
elif [ $# -eq 1 ]; then
  git rev-parse --verify --quiet "$1^{commit}" >/dev/null || { echo "error: $1 is not a git revision" >&2; exit 2; }
  files=$(git diff --name-only --diff-filter=d "$1" -- "${patterns[@]}")
else
  echo "usage: scripts/format-check.sh [REV]" >&2
  exit 2
fi
[ -n "$files" ] || exit 0

# One file per line on stdout for every file whose formatting differs.
unformatted=$(printf '%s\n' "$files" | xargs -r -d '\n' -n 16 -P "$(nproc)" sh -c '
  for f; do clang-format-16 --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh | sort)
if [ -n "$unformatted" ]; then
  echo "not formatted (run scripts/format.sh):" >&2
  printf '%s\n' "$unformatted" | sed 's/^/  /' >&2
  exit 1
fi
