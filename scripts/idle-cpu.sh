#!/usr/bin/env bash
# Measures the CPU time the desktop program uses while its window sits idle.
#   scripts/idle-cpu.sh BINARY [SECONDS] [BOUND]
# Starts BINARY on the current display, lets it settle for 2 s, then reads its
# process CPU time (user + system, from /proc) before and after SECONDS of
# idling (default 10). Prints the figure; with BOUND (seconds of CPU), fails
# when the figure exceeds it. Run it under scripts/gallery.sh --run.
set -euo pipefail
bin=$1
span=${2:-10}
bound=${3:-}
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY; run under scripts/gallery.sh --run" >&2; exit 2; }
datadir=$(mktemp -d)
"$bin" --datadir "$datadir" >/dev/null 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$datadir"
}
trap cleanup EXIT
sleep 2
kill -0 "$pid" 2>/dev/null || { echo "the program exited early" >&2; exit 1; }
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$span"
after=$(ticks)
cpu=$(awk -v a="$after" -v b="$before" -v hz="$hz" 'BEGIN { printf "%.3f", (a - b) / hz }')
echo "idle CPU over ${span} s: ${cpu} s"
if [ -n "$bound" ]; then
  awk -v c="$cpu" -v b="$bound" 'BEGIN { exit !(c <= b) }' || { echo "above the bound of ${bound} s" >&2; exit 1; }
fi
