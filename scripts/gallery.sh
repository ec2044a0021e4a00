#!/usr/bin/env bash
# Runs the widget gallery under a virtual X display with a window manager and
# writes one PNG screenshot per page.
#   scripts/gallery.sh [DIR]            screenshots into DIR (default build/gallery)
#   scripts/gallery.sh --run CMD ARG…   any command under the same display
# Uses build/apps/corvantis-core; build it first.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${CORVANTIS_CORE_BIN:-build/apps/corvantis-core}
tmp=$(mktemp -d)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
sleep 0.3
# Mesa's software renderer, whatever the machine has.
export LIBGL_ALWAYS_SOFTWARE=1

if [ "${1:-}" = "--run" ]; then
  shift
  "$@"
  exit $?
fi
out=${1:-build/gallery}
"$bin" --gallery "$out"
