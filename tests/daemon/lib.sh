# Helpers of the daemon's shell tests. The sourcing script sets BIN and
# WORK (its temporary directory) and calls `finish` last.
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PIDS=()
FAILS=0
export NO_COLOR=1
unset CORVANTIS_PROXY CORVANTIS_PEERS_URL CORVANTIS_LOG CORVANTIS_NO_ASSUME_VALID

cleanup() {
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
expect_status() {  # want, got, what
    [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1"
}
expect_line() {  # file, exact line, what
    grep -qxF -- "$2" "$1" || { fail "$3: no line '$2' in:"; cat "$1"; }
}

# Waits (at most 30 s) until `file` holds the exact `line`.
wait_line() {
    for _ in $(seq 300); do
        grep -qxF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# Waits (at most 30 s) for process `pid` to end; its status in WAITED.
wait_exit() {
    for _ in $(seq 300); do
        if ! kill -0 "$1" 2>/dev/null; then wait "$1" 2>/dev/null; WAITED=$?; return 0; fi
        sleep 0.1
    done
    WAITED=timeout
    return 1
}

# Starts `run` on $D with the options given and an RPC port from the
# operating system; sets NODE and RPC.
start_node_with() {
    RPC=$("$HERE/free_port.py")
    # Emptied here, not by the redirection below: that one runs in the new
    # process, and until then the last run's "node online" would still match.
    : >"$WORK/run.out"
    "$BIN" run --datadir "$D" --listen 127.0.0.1:0 --rpc-listen "127.0.0.1:$RPC" "$@" \
        >"$WORK/run.out" 2>"$WORK/run.err" &
    NODE=$!
    PIDS+=("$NODE")
    wait_line "$WORK/run.out" "node online — Ctrl+C to stop" || { fail "run never came online"; cat "$WORK/run.out" "$WORK/run.err"; }
}

finish() {
    if [ "$FAILS" -ne 0 ]; then echo "$FAILS failure(s)"; exit 1; fi
    echo "all $1 checks passed"
}
