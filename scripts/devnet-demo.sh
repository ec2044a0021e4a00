#!/usr/bin/env bash
# A local devnet from nothing: builds the programs, then in temporary
# directories runs a mining node, two wallets, a payment, a receipt checked
# by corvantis-receipt-evidence, a till that sees its invoice paid, and a
# restart of the node with its chain intact. Each step is printed; a failed
# step ends the run with its name and a non-zero status. Nothing is left
# running and the temporary directories are removed.
#   scripts/devnet-demo.sh            install, build, run
#   scripts/devnet-demo.sh --no-build run with the programs already in build/apps
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN="$ROOT/build/apps"

if [ "${1:-}" != "--no-build" ]; then
    scripts/install-deps.sh || { echo "FAILED: installing the packages"; exit 1; }
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || { echo "FAILED: configuring"; exit 1; }
    echo "building corvantisd, corvantis-wallet, corvantis-till, corvantis-receipt-evidence ..."
    cmake --build build -j "${CV_BUILD_JOBS:-$(nproc)}" \
        --target corvantisd corvantis-wallet corvantis-till corvantis-receipt-evidence >/dev/null ||
        { echo "FAILED: building the programs"; exit 1; }
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-demo.XXXXXX")
chmod 700 "$WORK"
NODE_PID=""
STEP=0
STEP_NAME="start"
export NO_COLOR=1
unset CV_RPC_TOKEN CORVANTIS_PROXY CORVANTIS_PEERS_URL CORVANTIS_LOG

cleanup() {
    if [ -n "$NODE_PID" ] && kill -0 "$NODE_PID" 2>/dev/null; then
        kill -TERM "$NODE_PID" 2>/dev/null
        for _ in $(seq 200); do kill -0 "$NODE_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$NODE_PID" 2>/dev/null
        wait "$NODE_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "FAILED at step $STEP ($STEP_NAME): interrupted"; exit 130' INT TERM HUP

step() { STEP=$((STEP + 1)); STEP_NAME=$1; echo "[$STEP] $1"; }
fail() {
    echo "FAILED at step $STEP ($STEP_NAME): $1"
    if [ -s "$WORK/out" ]; then sed 's/^/    | /' "$WORK/out" | tail -20; fi
    if [ -f "$WORK/node.log" ]; then echo "    last node log lines:"; tail -8 "$WORK/node.log" | sed 's/^/    | /'; fi
    exit 1
}
note() { echo "    $1"; }

for p in corvantisd corvantis-wallet corvantis-till corvantis-receipt-evidence; do
    [ -x "$BIN/$p" ] || { echo "FAILED: $BIN/$p was not built"; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P2P_PORT=$(free_port)
RPC_PORT=$(free_port)
RPC="127.0.0.1:$RPC_PORT"
NODE="$WORK/node"
ALICE="$WORK/alice"
BOB="$WORK/bob"
TILL="$WORK/till"

# One RPC request on loopback; prints the result as JSON, or fails with the node's error.
rpc() {
    python3 - "$RPC_PORT" "$1" "${2:-{\}}" <<'PY'
import json, socket, sys
port, method, params = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
    s.sendall((json.dumps({"method": method, "params": params, "id": 1}) + "\n").encode())
    buf = b""
    while not buf.endswith(b"\n") and len(buf) < 1 << 24:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
reply = json.loads(buf)
if reply.get("error"):
    sys.exit("node: " + str(reply["error"]))
print(json.dumps(reply["result"]))
PY
}
json_get() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[int(k)] if isinstance(v,list) else v[k]
print(v if not isinstance(v,(dict,list)) else json.dumps(v))' "$@"; }
height() {  # the tip height; -1 before the first block
    local h
    h=$(rpc status | json_get tip_height) || return 1
    if [ "$h" = "None" ]; then echo -1; else echo "$h"; fi
}
wallet() { local dir=$1; shift; "$BIN/corvantis-wallet" --network devnet --datadir "$dir" --rpc "$RPC" "$@"; }
till() { "$BIN/corvantis-till" --datadir "$TILL" --view-key-file "$WORK/bob.viewkey" --rpc "$RPC" "$@"; }

start_node() {  # extra run options...
    "$BIN/corvantisd" --network devnet --datadir "$NODE" run --listen "127.0.0.1:$P2P_PORT" \
        --rpc-listen "$RPC" "$@" >>"$WORK/node.log" 2>&1 &
    NODE_PID=$!
    for _ in $(seq 300); do
        rpc status >/dev/null 2>&1 && return 0
        kill -0 "$NODE_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
stop_node() {
    kill -INT "$NODE_PID" 2>/dev/null || return 1
    for _ in $(seq 300); do
        if ! kill -0 "$NODE_PID" 2>/dev/null; then wait "$NODE_PID"; local st=$?; NODE_PID=""; return $st; fi
        sleep 0.1
    done
    return 1
}

# Mines until the tip reaches `target`, with a progress line. A node whose
# mining loop runs finds the blocks itself; otherwise they are asked for
# one at a time over the RPC.
MINED_BY=""
# On a terminal the progress line is rewritten in place; in a log each height gets a line.
if [ -t 1 ]; then CR='\r' LF=''; else CR='' LF='\n'; fi
mine_to() {  # target
    local target=$1 h start waited=0
    h=$(height); start=$h
    while [ "$h" -lt "$target" ]; do
        if [ -z "$MINED_BY" ] && [ "$waited" -ge 50 ]; then MINED_BY="rpc"; fi
        if [ "$MINED_BY" = "rpc" ]; then
            rpc mine_one >/dev/null || return 1
        else
            sleep 0.1; waited=$((waited + 1))
            if [ "$waited" -gt 6000 ]; then return 1; fi
        fi
        local before=$h
        h=$(height) || return 1
        if [ -z "$MINED_BY" ] && [ "$h" -gt "$start" ]; then MINED_BY="loop"; fi
        [ "$h" != "$before" ] && printf "$CR    mining: height %s of %s$LF" "$h" "$target"
    done
    printf "$CR    mining: height %s of %s — done (%s)\n" "$h" "$target" \
        "$([ "$MINED_BY" = rpc ] && echo "blocks asked for with mine_one" || echo "the node's own mining loop")"
}

echo "devnet demo in $WORK (P2P 127.0.0.1:$P2P_PORT, RPC $RPC)"

step "two wallets: alice (miner, payer) and bob (merchant)"
wallet "$ALICE" init >"$WORK/out" 2>&1 || fail "alice's wallet was not created"
ALICE_ADDR=$(wallet "$ALICE" address 2>"$WORK/out") || fail "no address for alice"
wallet "$BOB" init >"$WORK/out" 2>&1 || fail "bob's wallet was not created"
BOB_ADDR=$(wallet "$BOB" address 2>"$WORK/out") || fail "no address for bob"
note "alice ${ALICE_ADDR:0:24}…"
note "bob   ${BOB_ADDR:0:24}…"

step "start a devnet node that mines to alice's key"
"$BIN/corvantisd" --network devnet --datadir "$NODE" init >"$WORK/out" 2>&1 || fail "corvantisd init failed"
start_node --mine --miner-seed "$ALICE/wallet.seed" || fail "the node did not answer on $RPC"
grep -q "miner.*$ALICE_ADDR" "$WORK/node.log" || fail "the node does not mine to alice's address"
note "node pid $NODE_PID, genesis $(rpc status | json_get genesis)"

step "mine past the coinbase maturity (12 blocks)"
mine_to 12 || fail "mining stalled"

step "alice syncs her wallet"
wallet "$ALICE" sync >"$WORK/out" 2>&1 || fail "alice's sync failed"
grep '^balance' "$WORK/out" | sed 's/^/    /'
grep -q '^balance........ 0.00000000 CORVA$' "$WORK/out" && fail "alice has no coins after 12 blocks"

step "the merchant's till: a till directory, bob's view key, an invoice"
mkdir -m 700 "$TILL" && printf 'devnet\n' >"$TILL/.corvantis-checkout-devnet" || fail "no till directory"
(umask 077 && wallet "$BOB" export-view-key >"$WORK/bob.viewkey" 2>/dev/null) || fail "bob's view key"
till address >"$WORK/out" 2>&1 || fail "the till refused its directory or key"
[ "$(cat "$WORK/out")" = "$BOB_ADDR" ] || fail "the till's address is not bob's"
till invoice --reference order-1 --darks 250000000 --description "demo order" >"$WORK/request" 2>"$WORK/out" ||
    fail "the invoice was not written"
note "payment request: $(cut -c1-40 "$WORK/request")…$(grep -o '?.*' "$WORK/request")"
till till --json >"$WORK/out" 2>&1 || fail "the till could not read the chain"
grep -q '"settlement":"not_paid"' "$WORK/out" || fail "a new invoice does not read as not paid"

step "alice pays bob 2.5 CORVA quoting the invoice"
wallet "$ALICE" send --to "$BOB_ADDR" --amount 250000000 --darks --memo order-1 >"$WORK/out" 2>&1 ||
    fail "the payment was refused"
TXID=$(sed -n 's/^txid\.\.\.\.\.\.\.\.\.\.\. //p' "$WORK/out")
[ -n "$TXID" ] || fail "no txid printed"
note "txid $TXID"

step "mine until the payment is confirmed"
H0=$(height)
mine_to $((H0 + 1)) || fail "mining stalled"
for _ in $(seq 10); do
    [ "$(rpc status | json_get mempool)" = "0" ] && break
    mine_to $(($(height) + 1)) || fail "mining stalled"
done
[ "$(rpc status | json_get mempool)" = "0" ] || fail "the payment is still in the mempool after 10 more blocks"
wallet "$BOB" sync >"$WORK/out" 2>&1 || fail "bob's sync failed"
grep -q '^balance........ 2.50000000 CORVA$' "$WORK/out" || fail "bob did not receive 2.5 CORVA"
note "bob's balance 2.50000000 CORVA"

step "the till sees the invoice paid"
till till --json --confirmations 1 >"$WORK/out" 2>&1 || fail "the till failed"
grep -q '"received_darks":250000000' "$WORK/out" && grep -q '"settlement":"confirmed"' "$WORK/out" ||
    fail "the till does not report the invoice paid and confirmed"
till till --confirmations 1 | sed 's/^/    /'

step "bob makes a receipt for the payment and it is verified offline"
wallet "$BOB" outputs >"$WORK/outputs" 2>"$WORK/out" || fail "bob's outputs"
PREFIX=$(grep -m1 '^unspent' "$WORK/outputs" | grep -oE '(^| )[0-9a-f]{16}( |$)' | head -1 | tr -d ' ')
[ -n "$PREFIX" ] || { cp "$WORK/outputs" "$WORK/out"; fail "bob has no unspent output"; }
# `outputs` shows the first 16 hex digits of each commitment; the whole
# commitment is in the wallet's database (32 bytes as an array of numbers).
COMMIT=$(python3 - "$BOB/wallet.seed.outputs.json" "$PREFIX" <<'PY'
import json, sys
for o in json.load(open(sys.argv[1])).get("outputs", []):
    c = o.get("commit")
    text = bytes(c).hex() if isinstance(c, list) else str(c)
    if text.startswith(sys.argv[2]):
        print(text)
        break
PY
)
[ -n "$COMMIT" ] || fail "bob's output $PREFIX is not in his wallet database"
wallet "$BOB" prove-output --commit "$COMMIT" >"$WORK/receipt.json" 2>"$WORK/out" || fail "no receipt made"
RH=$(json_get height <"$WORK/receipt.json") || fail "the receipt has no height"
rpc get_blocks "{\"from\":$RH,\"limit\":1}" | json_get 0 >"$WORK/block.json" || fail "block $RH not served"
ANCHOR=$(rpc get_headers "{\"from\":$RH,\"limit\":1}" | json_get headers 0 hash) || fail "no hash for block $RH"
wallet "$BOB" verify-receipt --file "$WORK/receipt.json" >"$WORK/out" 2>&1 || fail "the wallet rejects its own receipt"
"$BIN/corvantis-receipt-evidence" --receipt "$WORK/receipt.json" --block "$WORK/block.json" --anchor "$ANCHOR" \
    >"$WORK/out" 2>&1 || fail "corvantis-receipt-evidence rejected the receipt"
note "receipt for block $RH (${ANCHOR:0:16}…) verified:"
sed 's/^/      /' "$WORK/out" | head -6

step "stop the node and start it again"
stop_node || fail "the node did not stop cleanly"
"$BIN/corvantisd" --network devnet --datadir "$NODE" status >"$WORK/out" 2>&1 || fail "status of the stopped node"
BEFORE_TIP=$(sed -n 's/^tip\.\.\.\.\.\.\.\.\.\.\.\. //p' "$WORK/out")
BEFORE_BLOCKS=$(sed -n 's/^blocks\.\.\.\.\.\.\.\.\. //p' "$WORK/out")
[ -n "$BEFORE_TIP" ] && [ -n "$BEFORE_BLOCKS" ] || fail "no tip in the stopped node's status"
start_node || fail "the node did not start again"
AFTER_TIP=$(rpc status | json_get tip) || fail "no status after the restart"
[ "$AFTER_TIP" = "$BEFORE_TIP" ] || fail "the chain changed across the restart ($BEFORE_TIP → $AFTER_TIP)"
[ "$(rpc status | json_get blocks)" = "$BEFORE_BLOCKS" ] || fail "the block count changed across the restart"
rpc verify_supply | grep -q '"ok": true' || fail "the supply audit fails after the restart"
note "$BEFORE_BLOCKS blocks kept, tip $AFTER_TIP"
stop_node || fail "the node did not stop cleanly"

echo
echo "devnet demo passed:"
echo "    blocks .............. $BEFORE_BLOCKS mined by the node to alice's key"
echo "    payment ............. 2.50000000 CORVA alice → bob, txid ${TXID:0:16}…"
echo "    invoice order-1 ..... paid and confirmed (till, view key only)"
echo "    receipt ............. verified by corvantis-receipt-evidence against block $RH"
echo "    restart ............. chain intact at $BEFORE_TIP"
