#!/usr/bin/env bash
# corvantisd on a temporary devnet directory: the command line, the
# information commands, the lock, and `run` stopped by SIGINT and SIGTERM.
# Every process started here is stopped on exit, and the directory removed.
set -u
BIN=$1
WORK=$(mktemp -d)
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# --- the command line --------------------------------------------------------
"$BIN" >"$WORK/o" 2>"$WORK/e"; expect_status 2 $? "no arguments"
grep -q "Subcommands:" "$WORK/e" || fail "no arguments: help not on standard error"
[ -s "$WORK/o" ] && fail "no arguments: something on standard output"

"$BIN" --version >"$WORK/o" 2>&1; expect_status 0 $? "--version"
expect_line "$WORK/o" "corvantisd 2.0.1" "--version"

"$BIN" --help >"$WORK/o" 2>&1; expect_status 0 $? "--help"
for about in "Mine N blocks once (offline convenience)" \
             "Run full node daemon: P2P + RPC + optional continuous mining" \
             "Export authenticated state at the newest compiled mainnet checkpoint"; do
    grep -qF -- "$about" "$WORK/o" || fail "--help lacks '$about'"
done
"$BIN" run --help >"$WORK/o" 2>&1; expect_status 0 $? "run --help"
grep -qF "Connect to peers (repeatable), host:port" "$WORK/o" || fail "run --help lacks --connect text"

# Usage errors are status 2 and create nothing.
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086
    "$BIN" $args --datadir "$WORK/usage" >/dev/null 2>&1; expect_status 2 $? "$what"
done <<'CASES'
upper-case network|--network MAINNET status
unknown subcommand|frobnicate
negative block count|mine --blocks -1
block count above 32 bits|mine --blocks 4294967296
export without --out|export-snapshot
import without --from|import-snapshot
CASES
[ -e "$WORK/usage" ] && fail "a usage error created the data directory"

# --- banner, init, status, tip, path --------------------------------------------
"$BIN" banner --datadir "$WORK/none" >"$WORK/o"; expect_status 0 $? "banner"
expect_line "$WORK/o" "CORVANTISCOIN (CORVA)" "banner"
[ -e "$WORK/none" ] && fail "banner created its data directory"

D="$WORK/dev"
"$BIN" init --datadir "$D" >"$WORK/init1"; expect_status 0 $? "init"
expect_line "$WORK/init1" "datadir........ $D" "init"
expect_line "$WORK/init1" "blocks......... 0" "init"
expect_line "$WORK/init1" "p2p_port....... 17893" "init"
expect_line "$WORK/init1" "rpc_port....... 17883" "init"
expect_line "$WORK/init1" "status......... ready — use \`corvantisd run\` to start" "init"
grep -qE '^pid [0-9]+$' "$D/.corvantis-lock" || fail "lock file does not hold the last holder's pid"
"$BIN" init --datadir "$D" >"$WORK/init2"; expect_status 0 $? "second init"
[ "$(grep genesis_hash "$WORK/init1")" = "$(grep genesis_hash "$WORK/init2")" ] || fail "init twice: genesis differs"
"$BIN" init --network testnet --datadir "$WORK/test" >"$WORK/o"; expect_status 0 $? "testnet init"
expect_line "$WORK/o" "p2p_port....... 17892" "testnet init"
expect_line "$WORK/o" "rpc_port....... 17882" "testnet init"

# Global options written before the subcommand mean the same.
"$BIN" --datadir "$D" status >"$WORK/status"; expect_status 0 $? "status"
GENESIS=$(sed -n 's/^genesis_hash\.\.\. //p' "$WORK/init1")
for line in "blocks......... 0" "tip_height..... none" "tip............ $GENESIS" "genesis........ $GENESIS" \
            "minted......... 0.00000000 CORVA" "circulating.... 0.00000000 CORVA" \
            "supply_proof... OK — Σ UTXO − Σ excess == circulating·G" "max_supply..... 90000000 CORVA" \
            "peers.......... 0" "p2p_magic...... 43564432"; do
    expect_line "$WORK/status" "$line" "status"
done
grep -q "^pruned" "$WORK/status" && fail "status of a full chain has a pruned line"
touch "$D/checkpoint-wallet-v3.bin"
"$BIN" status --datadir "$D" >"$WORK/o"
expect_line "$WORK/o" "kernels........ unknown (pre-checkpoint history not counted)" "checkpoint status"
expect_line "$WORK/o" "transactions... unknown (pre-checkpoint history not counted)" "checkpoint status"
rm "$D/checkpoint-wallet-v3.bin"

"$BIN" tip --datadir "$D" >"$WORK/o"; expect_status 0 $? "tip"
[ "$(cat "$WORK/o")" = "null" ] || fail "tip of a new chain is not null"

P="$WORK/paths"; mkdir -p "$P"
"$BIN" path --datadir "$P" >"$WORK/o"; expect_line "$WORK/o" "$P/blocks.bin" "path with no block file"
touch "$P/blocks.jsonl"
"$BIN" path --datadir "$P" >"$WORK/o"; expect_line "$WORK/o" "$P/blocks.jsonl" "path with blocks.jsonl"
touch "$P/blocks.bin"
"$BIN" path --datadir "$P" >"$WORK/o"; expect_line "$WORK/o" "$P/blocks.bin" "path with both files"

# A linked lock file is refused, with no "Error: " prefix.
L="$WORK/linked"; mkdir -p "$L"; ln -s "$WORK/missing" "$L/.corvantis-lock"
"$BIN" status --datadir "$L" >/dev/null 2>"$WORK/e"; expect_status 1 $? "symlinked lock"
expect_line "$WORK/e" "could not open the data directory lock: $L/.corvantis-lock is a symlink, hard link or non-regular lock; refusing to write it" "symlinked lock"

# Errors of a subcommand: "Error: " and the message, status 1.
printf 'not a block\n' >"$P/blocks.jsonl"; rm "$P/blocks.bin"
"$BIN" status --datadir "$P" >/dev/null 2>"$WORK/e"; expect_status 1 $? "unreadable chain"
grep -q "^Error: " "$WORK/e" || { fail "unreadable chain: no Error: line"; cat "$WORK/e"; }

# --- mine and the miner key file ------------------------------------------------
M="$WORK/mine"
"$BIN" mine --datadir "$M" >"$WORK/o"; expect_status 0 $? "mine"
expect_line "$WORK/o" "wrote new miner seed $M/miner.seed (mode 0600)" "mine"
grep -qE '^mined height=0 hash=[0-9a-f]{64} reward=6\.00000000 CORVA$' "$WORK/o" || { fail "mine: no mined line"; cat "$WORK/o"; }
expect_line "$WORK/o" "chain blocks=1 minted=6.00000000 CORVA" "mine"
[ "$(stat -c %a "$M/miner.seed")" = 600 ] || fail "miner.seed is not mode 0600"
grep -qE '^[0-9a-f]{64}$' "$M/miner.seed" && [ "$(stat -c %s "$M/miner.seed")" = 64 ] || fail "miner.seed is not 64 hex digits"
ADDR=$(sed -n 's/^miner\.\.\.\.\.\.\.\.\.\. //p' "$WORK/o")
"$BIN" mine --datadir "$M" --blocks 2 >"$WORK/o"; expect_status 0 $? "mine again"
grep -q "wrote new miner seed" "$WORK/o" && fail "mine again: a new seed was written"
expect_line "$WORK/o" "miner.......... $ADDR" "mine again"
expect_line "$WORK/o" "chain blocks=3 minted=18.00000000 CORVA" "mine again"
"$BIN" mine --datadir "$M" --blocks 0 >"$WORK/o"; expect_status 0 $? "mine 0"
expect_line "$WORK/o" "chain blocks=3 minted=18.00000000 CORVA" "mine 0"
"$BIN" status --datadir "$M" >"$WORK/o"
expect_line "$WORK/o" "blocks......... 3" "status after mine"
expect_line "$WORK/o" "tip_height..... 2" "status after mine"
expect_line "$WORK/o" "minted......... 18.00000000 CORVA" "status after mine"
"$BIN" tip --datadir "$M" >"$WORK/o"
head -1 "$WORK/o" | grep -qx "{" && grep -q '"header"' "$WORK/o" || fail "tip after mine is not a pretty block"

# Key files that give the same address, and those that are refused.
SEED=$(cat "$M/miner.seed")
K="$WORK/keys"; mkdir -p "$K"
printf '%s\n' "$SEED" >"$K/newline"
printf '  %s  ' "$SEED" >"$K/spaces"
printf '%s' "$SEED" | tr a-f A-F >"$K/upper"
for f in newline spaces upper; do
    "$BIN" mine --datadir "$M" --blocks 0 --miner-seed "$K/$f" >"$WORK/o"; expect_status 0 $? "seed $f"
    expect_line "$WORK/o" "miner.......... $ADDR" "seed $f"
done
printf '%s' "${SEED:0:63}" >"$K/odd"
printf '%sg%s' "${SEED:0:4}" "${SEED:5}" >"$K/badchar"
: >"$K/empty"
printf '%s' "${SEED:0:62}" >"$K/short"
printf '%s00' "$SEED" >"$K/long"
printf '\xe9%s' "${SEED:1}" >"$K/latin1"
while IFS='|' read -r f message; do
    "$BIN" mine --datadir "$M" --blocks 0 --miner-seed "$K/$f" >/dev/null 2>"$WORK/e"; expect_status 1 $? "seed $f"
    expect_line "$WORK/e" "Error: $message" "seed $f"
done <<'CASES'
odd|Odd number of digits
badchar|Invalid character 'g' at position 4
empty|miner seed must be 32 bytes hex
short|miner seed must be 32 bytes hex
long|miner seed must be 32 bytes hex
latin1|stream did not contain valid UTF-8
CASES
# A relative seed path with a folder lies in the data directory; a link is never written through.
"$BIN" mine --datadir "$M" --blocks 0 --miner-seed keys/m.seed >/dev/null; expect_status 0 $? "relative seed"
[ -f "$M/keys/m.seed" ] || fail "relative seed: not created inside the data directory"
ln -s "$WORK/planted" "$M/linked.seed"
"$BIN" mine --datadir "$M" --blocks 0 --miner-seed linked.seed >/dev/null 2>&1; expect_status 1 $? "linked seed"
[ -e "$WORK/planted" ] && fail "linked seed: written through the link"

# --- run ------------------------------------------------------------------------
# The node dials nobody through a proxy in these tests.
start_node() { start_node_with --proxy off "$@"; }

for sig in INT TERM; do
    start_node
    for line in "proxy.......... off" "CORVANTISCOIN node starting" "network........ devnet" "datadir........ $D" \
                "p2p............ 127.0.0.1:0" "rpc............ 127.0.0.1:$RPC" "mine........... false" \
                "prune.......... no — full archive" "genesis........ $GENESIS"; do
        expect_line "$WORK/run.out" "$line" "run ($sig)"
    done
    # The RPC answers on loopback.
    reply=""
    for _ in $(seq 50); do
        reply=$("$HERE/rpc_call.py" "$RPC" banner 2>/dev/null) && [ -n "$reply" ] && break
        sleep 0.1
    done
    case "$reply" in *tagline*) ;; *) fail "run ($sig): RPC banner answered '$reply'";; esac
    # The directory is locked while the node runs; banner still works.
    "$BIN" status --datadir "$D" >/dev/null 2>"$WORK/e"; expect_status 1 $? "status beside run"
    grep -qF "another CORVANTISCOIN process is already using $D." "$WORK/e" && grep -qxF "Its process id is $NODE." "$WORK/e" ||
        { fail "status beside run: no lock message naming the node's pid"; cat "$WORK/e"; }
    grep -q "^Error: " "$WORK/e" && fail "lock message has the Error: prefix"
    "$BIN" banner >/dev/null; expect_status 0 $? "banner beside run"

    kill -"$sig" "$NODE"
    wait_exit "$NODE"; expect_status 0 "$WAITED" "run stopped by SIG$sig"
    grep -q "received stop signal; closing node" "$WORK/run.out" || fail "SIG$sig: no stop message"
    [ "$(grep -c "node shutdown completed" "$WORK/run.out")" = 1 ] || fail "SIG$sig: not one completion message"
done

# Two signals in quick succession: one shutdown.
start_node
kill -INT "$NODE"; kill -INT "$NODE"
wait_exit "$NODE"; expect_status 0 "$WAITED" "two SIGINTs"
[ "$(grep -c "node shutdown completed" "$WORK/run.out")" = 1 ] || fail "two SIGINTs: not one completion message"

# A filter above info hides the stop messages but not the report lines.
CORVANTIS_LOG=warn start_node
kill -TERM "$NODE"
wait_exit "$NODE"; expect_status 0 "$WAITED" "run with CORVANTIS_LOG=warn"
grep -q "node shutdown completed" "$WORK/run.out" && fail "CORVANTIS_LOG=warn: info events written"

# A filter directive that names no level is skipped, not read as "off".
CORVANTIS_LOG=loud start_node
kill -TERM "$NODE"
wait_exit "$NODE"; expect_status 0 "$WAITED" "run with CORVANTIS_LOG=loud"
grep -q "node shutdown completed" "$WORK/run.out" || fail "CORVANTIS_LOG=loud: info events hidden"

# After the runs the directory still opens and holds the same chain, and
# the information commands change no file, not even the lock's pid line or
# its time.
dir_state() { find "$D" -type f -printf '%p %s %T@\n' | sort; cat "$D/.corvantis-lock"; }
LOCK_BEFORE=$(dir_state)
"$BIN" status --datadir "$D" >"$WORK/o"; expect_status 0 $? "status after runs"
"$BIN" tip --datadir "$D" >/dev/null; expect_status 0 $? "tip after runs"
"$BIN" path --datadir "$D" >/dev/null; expect_status 0 $? "path after runs"
LOCK_AFTER=$(dir_state)
[ "$LOCK_AFTER" = "$LOCK_BEFORE" ] ||
    { fail "status, tip and path changed a file:"; diff <(echo "$LOCK_BEFORE") <(echo "$LOCK_AFTER"); }
expect_line "$WORK/o" "genesis........ $GENESIS" "status after runs"

# A mined chain survives a run and a restart; --mine prints the miner first.
D="$M"
start_node --mine
[ "$(head -1 "$WORK/run.out")" = "miner.......... $ADDR" ] || fail "run --mine: miner line not first"
kill -INT "$NODE"; wait_exit "$NODE"; expect_status 0 "$WAITED" "run --mine"
"$BIN" status --datadir "$D" >"$WORK/o"
grep -qE '^blocks\.\.\.\.\.\.\.\.\. ([3-9]|[1-9][0-9]+)$' "$WORK/o" || { fail "run --mine lost the mined chain"; cat "$WORK/o"; }

# A chain that fails to load ends `run` with status 1 and the load's message,
# and leaves the directory exactly as it was: here the mined block file cut
# back to its first record, which a save would otherwise have made permanent.
C="$WORK/cut"; cp -r "$M" "$C"
python3 - "$C/blocks.bin" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
open(path, "wb").write(data[:4 + int.from_bytes(data[:4], "little")])
PY
COUNT=$(sed -n 's/^  "block_count": \([0-9]*\),\?$/\1/p' "$C/chain-meta.json")
# The lock file names whichever process last held the directory; every
# command rewrites it, so only the chain's own files are compared.
tree_digest() {
    (cd "$1" && find . ! -name .corvantis-lock -printf '%p %s %m\n' | sort &&
        find . -type f ! -name .corvantis-lock -print0 | sort -z | xargs -0 sha256sum)
}
tree_digest "$C" >"$WORK/before"
"$BIN" run --datadir "$C" --listen 127.0.0.1:0 --rpc-listen 127.0.0.1:0 --proxy off >"$WORK/o" 2>"$WORK/e" &
BAD=$!; PIDS+=("$BAD")
wait_exit "$BAD"; expect_status 1 "$WAITED" "run on a cut block file"
expect_line "$WORK/e" "Error: chain load failed: $C/blocks.bin holds 1 complete blocks, but chain-meta.json expects $COUNT in it; blocks are written before their record, so they were lost after it was written: restore the file or move the datadir aside to start a new chain" "run on a cut block file"
tree_digest "$C" >"$WORK/after"
cmp -s "$WORK/before" "$WORK/after" || { fail "run on a cut block file changed the directory"; diff "$WORK/before" "$WORK/after"; }

# A node killed outright, while mining, leaves a directory that starts again.
start_node --mine
sleep 1
kill -KILL "$NODE"; wait_exit "$NODE"
start_node
kill -TERM "$NODE"
wait_exit "$NODE"; expect_status 0 "$WAITED" "run after SIGKILL of run --mine"
"$BIN" status --datadir "$D" >/dev/null; expect_status 0 $? "status after SIGKILL"
D="$WORK/dev"

# A node killed outright leaves a directory that starts again.
start_node
kill -KILL "$NODE"; wait_exit "$NODE"
start_node
kill -TERM "$NODE"
wait_exit "$NODE"; expect_status 0 "$WAITED" "run after SIGKILL"
expect_line "$WORK/run.out" "genesis........ $GENESIS" "run after SIGKILL"

# --upnp behind the Tor default proxy: the request line between the genesis
# and online lines; the node keeps its address private and maps nothing,
# so no packet leaves loopback.
start_node_with --upnp
[ "$(grep -A1 '^genesis' "$WORK/run.out" | tail -1)" = "upnp........... asking the router to forward the P2P port" ] ||
    { fail "run --upnp: no upnp line after the genesis line"; cat "$WORK/run.out"; }
kill -TERM "$NODE"; wait_exit "$NODE"; expect_status 0 "$WAITED" "run --upnp"
start_node
grep -q '^upnp' "$WORK/run.out" && fail "run without --upnp printed the upnp line"
kill -TERM "$NODE"; wait_exit "$NODE"

# A proxy setting that does not parse fails the start.
"$BIN" run --datadir "$D" --listen 127.0.0.1:0 --rpc-listen 127.0.0.1:0 --proxy "not a proxy" >"$WORK/o" 2>"$WORK/e" &
BAD=$!; PIDS+=("$BAD")
wait_exit "$BAD"; expect_status 1 "$WAITED" "unparsable --proxy"
expect_line "$WORK/e" "Error: proxy must be host:port (Tor default is 127.0.0.1:9050)" "unparsable --proxy"

# A refused start (light API on a pruned node) prints the lines, then fails.
"$BIN" run --datadir "$D" --listen 127.0.0.1:0 --rpc-listen 127.0.0.1:0 --proxy off --prune \
    --mobile-listen 127.0.0.1:0 >"$WORK/o" 2>"$WORK/e" &
BAD=$!; PIDS+=("$BAD")
wait_exit "$BAD"; expect_status 1 "$WAITED" "--mobile-listen with --prune"
grep -q "^mobile......... 127.0.0.1:0$" "$WORK/o" || fail "--mobile-listen with --prune: no mobile line"
grep -q "^Error: " "$WORK/e" || fail "--mobile-listen with --prune: no Error: line"

# A configured listener whose port is taken ends the run at its start,
# naming the option and the address, before the node is online.
"$HERE/hold_port.py" >"$WORK/held" &
HOLDER=$!; PIDS+=("$HOLDER")
for _ in $(seq 100); do [ -s "$WORK/held" ] && break; sleep 0.1; done
HELD=$(cat "$WORK/held")
while IFS='|' read -r option others; do
    # shellcheck disable=SC2086
    "$BIN" run --datadir "$D" --proxy off $others "$option" "127.0.0.1:$HELD" >"$WORK/o" 2>"$WORK/e" &
    BAD=$!; PIDS+=("$BAD")
    wait_exit "$BAD"; expect_status 1 "$WAITED" "$option on a taken port"
    expect_line "$WORK/e" "Error: $option 127.0.0.1:$HELD is in use" "$option on a taken port"
    grep -q "^node online" "$WORK/o" && fail "$option on a taken port: the node came online"
done <<'CASES'
--rpc-listen|--listen 127.0.0.1:0
--listen|--rpc-listen 127.0.0.1:0
--mobile-listen|--listen 127.0.0.1:0 --rpc-listen 127.0.0.1:0
CASES
kill "$HOLDER"

# Through a proxy that does not answer: one warning at start that says how
# to dial directly, and a dial error that names the proxy, not the peer.
PEER_P2P=$("$HERE/free_port.py")
"$BIN" run --datadir "$WORK/peer" --listen "127.0.0.1:$PEER_P2P" --rpc-listen 127.0.0.1:0 --proxy off \
    >"$WORK/peer.out" 2>&1 &
PEER=$!; PIDS+=("$PEER")
wait_line "$WORK/peer.out" "node online — Ctrl+C to stop" || fail "the peer never came online"
DEAD=$("$HERE/free_port.py")
start_node_with --proxy "127.0.0.1:$DEAD" --connect "127.0.0.1:$PEER_P2P"
[ "$(grep -c "SOCKS5 proxy 127.0.0.1:$DEAD does not answer: Connection refused (os error 111)\. .*--proxy off to dial directly" "$WORK/run.out")" = 1 ] ||
    { fail "dead proxy: not one start warning"; cat "$WORK/run.out"; }
dial_error=""
for _ in $(seq 100); do
    dial_error=$("$HERE/rpc_call.py" "$RPC" status 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"]["last_dial_error"] or "")' 2>/dev/null)
    [ -n "$dial_error" ] && break
    sleep 0.1
done
[ "$dial_error" = "127.0.0.1:$PEER_P2P: SOCKS5 proxy 127.0.0.1:$DEAD: Connection refused (os error 111)" ] ||
    fail "dead proxy: the dial error reads '$dial_error'"
kill -TERM "$NODE"; wait_exit "$NODE"; expect_status 0 "$WAITED" "run through a dead proxy"
# With --proxy off there is nothing to warn about.
start_node
grep -q "does not answer" "$WORK/run.out" && fail "--proxy off: a proxy warning"
kill -TERM "$NODE"; wait_exit "$NODE"
kill -TERM "$PEER"; wait_exit "$PEER"

# An operating-system error about the lock names the path it was about.
: >"$WORK/plain"
"$BIN" status --datadir "$WORK/plain/n8" >/dev/null 2>"$WORK/e"; expect_status 1 $? "data directory under a file"
expect_line "$WORK/e" "could not open the data directory lock: $WORK/plain/n8: Not a directory (os error 20)" \
    "data directory under a file"
"$BIN" mine --datadir "$D" --blocks 0 --miner-seed "$WORK/plain/m.seed" >/dev/null 2>"$WORK/e"
expect_status 1 $? "miner seed under a file"
expect_line "$WORK/e" "Error: $WORK/plain: Not a directory (os error 20)" "miner seed under a file"

finish daemon
