#!/usr/bin/env bash
# corvantisd's maintenance subcommands on temporary devnet directories:
# snapshot export and import (round trips, tampered snapshots, the old
# chain kept on failure), storage migration, the checkpoint commands, the
# stalled-fork reset, and the lock that keeps them away from a running node.
set -u
BIN=$1
WORK=$(mktemp -d)
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# A digest of every file of a directory but the lock, to show it unchanged.
tree_digest() {
    (cd "$1" && find . -type f ! -name .corvantis-lock -print0 | sort -z | xargs -0 sha256sum)
}
field() {  # file, label: the value of a report line
    sed -n "s/^$2\.*\ //p" "$1" | head -1
}
meta_number() {  # datadir, key
    sed -n "s/^  \"$2\": \([0-9]*\),\?$/\1/p" "$1/chain-meta.json"
}

# Two chains of their own: A (3 blocks) and O (2 blocks, another miner).
A="$WORK/a"; O="$WORK/o"
"$BIN" mine --datadir "$A" --blocks 3 >/dev/null || fail "mine A"
printf '%064d' 7 >"$WORK/other.seed"
"$BIN" mine --datadir "$O" --blocks 2 --miner-seed "$WORK/other.seed" >/dev/null || fail "mine O"
"$BIN" status --datadir "$A" >"$WORK/a.status"
A_TIP=$(field "$WORK/a.status" tip); GENESIS=$(field "$WORK/a.status" genesis)
"$BIN" status --datadir "$O" >"$WORK/o.status"
O_TIP=$(field "$WORK/o.status" tip)
[ "$A_TIP" != "$O_TIP" ] || fail "the two fixture chains share a tip"

# --- export-snapshot -------------------------------------------------------------
S="$WORK/snap"
"$BIN" export-snapshot --datadir "$A" --out "$S" >"$WORK/out"; expect_status 0 $? "export"
for line in "wrote.......... $S" "blocks......... 3" "tip............ $A_TIP" "genesis........ $GENESIS" \
            "network........ Devnet" "verify......... importer re-checks PoW and supply"; do
    expect_line "$WORK/out" "$line" "export"
done
printf '{\n  "v": 1,\n  "network": "devnet",\n  "genesis": "%s",\n  "tip": "%s",\n  "blocks": 3,\n  "format": "binary"\n}' \
    "$GENESIS" "$A_TIP" >"$WORK/manifest"
cmp -s "$WORK/manifest" "$S/snapshot.json" || { fail "snapshot.json differs:"; cat "$S/snapshot.json"; }
cmp -s "$A/blocks.bin" "$S/blocks.bin" || fail "export: blocks.bin is not a copy"
# Exporting again into the same directory replaces both files.
printf 'old' >"$S/blocks.bin"; printf 'old' >"$S/snapshot.json"
"$BIN" export-snapshot --datadir "$A" --out "$S" >/dev/null; expect_status 0 $? "export again"
cmp -s "$A/blocks.bin" "$S/blocks.bin" && cmp -s "$WORK/manifest" "$S/snapshot.json" || fail "export again: files not replaced"

# Bytes past the committed length are not part of the chain and not copied.
T="$WORK/tail"; cp -r "$A" "$T"; printf 'uncommitted bytes' >>"$T/blocks.bin"
"$BIN" export-snapshot --datadir "$T" --out "$WORK/tail-snap" >/dev/null; expect_status 0 $? "export with a tail"
[ "$(stat -c %s "$WORK/tail-snap/blocks.bin")" = "$(meta_number "$A" validated_bytes)" ] || fail "export copied uncommitted bytes"
cmp -s "$A/blocks.bin" "$WORK/tail-snap/blocks.bin" || fail "export with a tail: not the committed prefix"

# Refusals create nothing at --out.
P="$WORK/pruned"; cp -r "$A" "$P"; sed -i 's/"pruned": false/"pruned": true/' "$P/chain-meta.json"
H="$WORK/height"; cp -r "$A" "$H"; sed -i 's/"first_height": 0/"first_height": 5/' "$H/chain-meta.json"
N="$WORK/nometa"; cp -r "$A" "$N"; rm "$N/chain-meta.json"
E="$WORK/empty"; mkdir -p "$E"
I="$WORK/interrupted"; cp -r "$A" "$I"; printf 'checkpoint import in progress\n' >"$I/.checkpoint-import-in-progress"
PRUNED="this datadir is pruned — it cannot export a full snapshot. Resync from an archive node (a seed) first"
while IFS='|' read -r what dir message; do
    rm -rf "$WORK/refused"
    "$BIN" export-snapshot --datadir "$dir" --out "$WORK/refused" >/dev/null 2>"$WORK/e"; expect_status 1 $? "export: $what"
    expect_line "$WORK/e" "Error: $message" "export: $what"
    [ -e "$WORK/refused" ] && fail "export: $what: --out was created"
done <<CASES
pruned record|$P|$PRUNED
record above genesis|$H|$PRUNED
no block file|$E|no blocks.bin in $E
no commit record|$N|no chain-meta.json — run the node once
interrupted import|$I|interrupted checkpoint import in $I; do not start from partial chain files; restore a clean datadir
CASES
"$BIN" export-snapshot --datadir "$A" --out "$A" >/dev/null 2>"$WORK/e"; expect_status 1 $? "export onto itself"
expect_line "$WORK/e" "Error: refusing to export the data directory $A onto itself" "export onto itself"
ln -s "$A" "$WORK/a-link"
"$BIN" export-snapshot --datadir "$A" --out "$WORK/a-link" >/dev/null 2>&1; expect_status 1 $? "export onto itself via a link"
"$BIN" status --datadir "$A" >"$WORK/out"; expect_line "$WORK/out" "tip............ $A_TIP" "A after exports onto itself"

# Links planted in --out redirect no write: both files arrive through
# temporaries of the export's own making, and the links' targets are intact.
L="$WORK/planted"; mkdir -p "$L"; printf 'victim' >"$WORK/victim-blocks"; printf 'victim' >"$WORK/victim-manifest"
ln -s "$WORK/victim-blocks" "$L/blocks.bin.tmp"; ln -s "$WORK/victim-manifest" "$L/snapshot.json"
ln -s "$WORK/victim-manifest" "$L/snapshot.json.tmp"
"$BIN" export-snapshot --datadir "$A" --out "$L" >/dev/null; expect_status 0 $? "export over planted links"
[ "$(cat "$WORK/victim-blocks")$(cat "$WORK/victim-manifest")" = victimvictim ] || fail "export wrote through a planted link"
[ -f "$L/snapshot.json" ] && [ ! -L "$L/snapshot.json" ] || fail "export left snapshot.json a link"
cmp -s "$WORK/manifest" "$L/snapshot.json" && cmp -s "$A/blocks.bin" "$L/blocks.bin" || fail "export over links: wrong files"
[ -e "$L/blocks.bin.tmp" ] || [ -e "$L/snapshot.json.tmp" ] && fail "export over links left a temporary"
# An --out that is itself a link is refused before anything is written.
mkdir -p "$WORK/link-target"; ln -s "$WORK/link-target" "$WORK/out-link"
"$BIN" export-snapshot --datadir "$A" --out "$WORK/out-link" >/dev/null 2>"$WORK/e"; expect_status 1 $? "export into a link"
expect_line "$WORK/e" "Error: refusing to export into $WORK/out-link: it is a symbolic link" "export into a link"
[ -z "$(ls -A "$WORK/link-target")" ] || fail "export into a link wrote through it"

# --- import-snapshot -------------------------------------------------------------
F="$WORK/fresh"
"$BIN" import-snapshot --datadir "$F" --from "$S" >"$WORK/out" 2>&1; expect_status 0 $? "import"
[ "$(head -2 "$WORK/out")" = "importing...... $S
verify......... full PoW + supply (not trusted)" ] || { fail "import: first lines"; cat "$WORK/out"; }
grep -q "re-verifying proof of work for the whole chain" "$WORK/out" || fail "import did not re-verify the blocks"
for line in "blocks......... 3" "tip............ $A_TIP" "supply_proof... OK — Σ UTXO − Σ excess == circulating·G"; do
    expect_line "$WORK/out" "$line" "import"
done
# The imported chain is this installation's own now: loaded on trust.
"$BIN" status --datadir "$F" >"$WORK/out" 2>&1
grep -q "re-verifying" "$WORK/out" && fail "imported chain is re-verified on the next load"
expect_line "$WORK/out" "tip............ $A_TIP" "status after import"
ls -A "$F" | grep -q '^\.snapshot-import-' && fail "import left its staging directory"

# A staging directory that a crash left behind is cleared by the next import.
mkdir -p "$F/.snapshot-import-1-0"; : >"$F/.snapshot-import-1-0/blocks.bin"
"$BIN" import-snapshot --datadir "$F" --from "$S" >/dev/null 2>&1; expect_status 0 $? "import over a crashed import"
[ -e "$F/.snapshot-import-1-0" ] && fail "a crashed import's staging directory was left"

# Importing over another chain replaces it.
R="$WORK/replaced"; cp -r "$O" "$R"
"$BIN" import-snapshot --datadir "$R" --from "$S" >"$WORK/out" 2>&1; expect_status 0 $? "import over a chain"
"$BIN" status --datadir "$R" >"$WORK/out" 2>&1; expect_line "$WORK/out" "tip............ $A_TIP" "import over a chain"

# Tampered snapshots: refused, and the chain that was there stays whole.
tamper() {  # name: a copy of the snapshot in $WORK/t-name
    rm -rf "$WORK/t-$1"; cp -r "$S" "$WORK/t-$1"; TS="$WORK/t-$1"
}
tamper network; sed -i 's/"devnet"/"mainnet"/' "$TS/snapshot.json"
tamper tip; sed -i "s/$A_TIP/$O_TIP/" "$TS/snapshot.json"
tamper genesis; sed -i "s/\"genesis\": \"$GENESIS\"/\"genesis\": \"$(printf '%064d' 0)\"/" "$TS/snapshot.json"
tamper flipped; printf '\xff' | dd of="$TS/blocks.bin" bs=1 seek=600 conv=notrunc status=none
tamper truncated; truncate -s -100 "$TS/blocks.bin"
tamper missing; rm "$TS/blocks.bin"
tamper json-lines-named-bin; rm "$TS/blocks.bin"; printf '{"not": "a block"}\n' >"$TS/blocks.jsonl"
BEFORE=$(tree_digest "$O")
while IFS='|' read -r name message; do
    "$BIN" import-snapshot --datadir "$O" --from "$WORK/t-$name" >"$WORK/out" 2>"$WORK/e"; expect_status 1 $? "tampered $name"
    if [ -n "$message" ]; then expect_line "$WORK/e" "Error: $message" "tampered $name"; fi
    grep -q "^Error: " "$WORK/e" || { fail "tampered $name: no Error: line"; cat "$WORK/e"; }
    [ "$(tree_digest "$O")" = "$BEFORE" ] || fail "tampered $name: the old chain was changed"
    ls -A "$O" | grep -q '^\.snapshot-import-' && fail "tampered $name: staging directory left behind"
    grep -q 'snapshot-import-' "$WORK/e" && { fail "tampered $name: the refusal names the staging copy"; cat "$WORK/e"; }
done <<CASES
network|snapshot is Mainnet but Devnet was requested
tip|imported tip $A_TIP != snapshot tip $O_TIP
genesis|imported genesis $GENESIS != snapshot genesis $(printf '%064d' 0)
flipped|$WORK/t-flipped/blocks.bin: stored block 0 failed revalidation: transaction root mismatch
truncated|
missing|no blocks.bin or blocks.jsonl at $WORK/t-missing
json-lines-named-bin|
CASES
"$BIN" status --datadir "$O" >"$WORK/out" 2>&1; expect_line "$WORK/out" "tip............ $O_TIP" "O after tampered imports"
grep -q "re-verifying" "$WORK/out" && fail "a refused import made the old chain untrusted"

"$BIN" import-snapshot --datadir "$A" --from "$A" >/dev/null 2>"$WORK/e"; expect_status 1 $? "import from itself"
expect_line "$WORK/e" "Error: refusing to import the data directory $A into itself" "import from itself"
"$BIN" import-snapshot --datadir "$A" --from "$A/blocks.bin" >/dev/null 2>&1; expect_status 1 $? "import of its own block file"
"$BIN" import-snapshot --datadir "$I" --from "$S" >/dev/null 2>"$WORK/e"; expect_status 1 $? "import into an interrupted import"
grep -qF "Error: interrupted checkpoint import in $I" "$WORK/e" || fail "import into an interrupted import: message"

# Descriptions that count as absent, or that skip a comparison: the import
# then rests on re-validation alone and succeeds.
variant() {  # name, manifest text
    rm -rf "$WORK/v-$1"; mkdir -p "$WORK/v-$1"; cp "$S/blocks.bin" "$WORK/v-$1/"; printf '%s' "$2" >"$WORK/v-$1/snapshot.json"
}
variant no-format "{\"v\":1,\"network\":\"devnet\",\"genesis\":\"$GENESIS\",\"tip\":\"$A_TIP\",\"blocks\":3}"
variant positional "[1,\"devnet\",\"$GENESIS\",\"$A_TIP\",3]"
variant no-tip "{\"v\":1,\"network\":\"mainnet\",\"genesis\":\"x\",\"blocks\":3}"
variant not-json "{\"v\":1,"
variant duplicate-key "{\"v\":1,\"network\":\"mainnet\",\"network\":\"devnet\",\"genesis\":\"\",\"tip\":\"x\",\"blocks\":3}"
variant empty-texts "{\"v\":1,\"network\":\"devnet\",\"genesis\":\"\",\"tip\":\"\",\"blocks\":0}"
for name in no-format positional no-tip not-json duplicate-key empty-texts; do
    rm -rf "$WORK/vd"
    "$BIN" import-snapshot --datadir "$WORK/vd" --from "$WORK/v-$name" >"$WORK/out" 2>"$WORK/e"; expect_status 0 $? "description $name"
    expect_line "$WORK/out" "tip............ $A_TIP" "description $name"
done
# A positional description is read: its network is compared.
variant positional-mainnet "[1,\"mainnet\",\"$GENESIS\",\"$A_TIP\",3,\"binary\"]"
"$BIN" import-snapshot --datadir "$WORK/vd2" --from "$WORK/v-positional-mainnet" >/dev/null 2>"$WORK/e"
expect_line "$WORK/e" "Error: snapshot is Mainnet but Devnet was requested" "positional description"

# --from a file: ".bin" exactly means binary; no description is read.
cp "$S/blocks.bin" "$WORK/chain.bin"; cp "$S/blocks.bin" "$WORK/chain.BIN"; cp "$S/blocks.bin" "$WORK/chain"
printf '{"v":1,"network":"mainnet","genesis":"","tip":"","blocks":0}' >"$WORK/snapshot.json"
while IFS='|' read -r file want; do
    rm -rf "$WORK/fd"
    "$BIN" import-snapshot --datadir "$WORK/fd" --from "$WORK/$file" >/dev/null 2>&1; expect_status "$want" $? "--from $file"
done <<'CASES'
chain.bin|0
chain.BIN|1
chain|1
CASES
# Beside blocks.bin a blocks.jsonl is ignored.
B2="$WORK/both"; cp -r "$S" "$B2"; printf 'not a block\n' >"$B2/blocks.jsonl"
"$BIN" import-snapshot --datadir "$WORK/bd" --from "$B2" >"$WORK/out" 2>&1; expect_status 0 $? "snapshot with both files"

# Across formats: into a directory that uses JSON lines the blocks are converted.
J="$WORK/json"; mkdir -p "$J"; : >"$J/blocks.jsonl"
"$BIN" import-snapshot --datadir "$J" --from "$S" >"$WORK/out" 2>&1; expect_status 0 $? "binary snapshot into JSON lines"
[ -s "$J/blocks.jsonl" ] && [ ! -e "$J/blocks.bin" ] || fail "binary snapshot into JSON lines: not converted"
"$BIN" path --datadir "$J" >"$WORK/out"; expect_line "$WORK/out" "$J/blocks.jsonl" "path of the JSON-lines directory"
SJ="$WORK/snap-json"
"$BIN" export-snapshot --datadir "$J" --out "$SJ" >/dev/null; expect_status 0 $? "export of JSON lines"
grep -q '"format": "json"' "$SJ/snapshot.json" && [ -s "$SJ/blocks.jsonl" ] || fail "export of JSON lines"
"$BIN" import-snapshot --datadir "$WORK/from-json" --from "$SJ" >"$WORK/out" 2>&1; expect_status 0 $? "JSON-lines snapshot"
[ -s "$WORK/from-json/blocks.bin" ] && [ ! -e "$WORK/from-json/blocks.jsonl" ] || fail "JSON-lines snapshot: not converted"
expect_line "$WORK/out" "tip............ $A_TIP" "JSON-lines snapshot"

# --- migrate-storage ---------------------------------------------------------------
MG="$WORK/migrate"; cp -r "$J" "$MG"
cp "$MG/chain-meta.json" "$WORK/meta-before"
JSONL_SIZE=$(stat -c %s "$MG/blocks.jsonl")
# A complete line past the committed length: not committed, not converted.
tail -1 "$MG/blocks.jsonl" >>"$MG/blocks.jsonl"
"$BIN" migrate-storage --datadir "$MG" >"$WORK/out" 2>&1; expect_status 0 $? "migrate"
BIN_SIZE=$(stat -c %s "$MG/blocks.bin")
TOTAL=$(stat -c %s "$MG/blocks.jsonl.pre-binary")
EXPECTED=$(awk -v b="$TOTAL" -v a="$BIN_SIZE" 'BEGIN { s = b > a ? b - a : 0; printf "before......... %.1f MB\nafter.......... %.1f MB\nsaved.......... %.1f MB (%.1f %%)\n", b / 1048576, a / 1048576, s / 1048576, 100 * s / b }')
[ "$(sed -n 3,5p "$WORK/out")" = "$EXPECTED" ] || { fail "migrate: figures"; cat "$WORK/out"; echo "$EXPECTED"; }
[ "$(head -2 "$WORK/out")" = "datadir........ $MG
note........... stop \`corvantisd run\` first" ] || fail "migrate: first lines"
expect_line "$WORK/out" "verified....... every block hash matched before the swap" "migrate"
expect_line "$WORK/out" "kept........... blocks.jsonl.pre-binary — delete when happy" "migrate"
[ ! -e "$MG/blocks.jsonl" ] && [ ! -e "$MG/blocks.bin.tmp" ] || fail "migrate: files left in place"
# The record differs only in the committed length, which is the new file's.
[ "$(meta_number "$MG" validated_bytes)" = "$BIN_SIZE" ] || fail "migrate: validated_bytes is not the binary file's size"
diff <(grep -v validated_bytes "$WORK/meta-before") <(grep -v validated_bytes "$MG/chain-meta.json") >/dev/null ||
    fail "migrate: the record changed beyond validated_bytes"
[ "$(meta_number "$J" validated_bytes)" = "$JSONL_SIZE" ] || fail "fixture: the JSON file had a tail already"
"$BIN" status --datadir "$MG" >"$WORK/out" 2>&1; expect_status 0 $? "status after migrate"
grep -q "re-verifying" "$WORK/out" && fail "migrated chain is re-verified"
expect_line "$WORK/out" "blocks......... 3" "status after migrate"
expect_line "$WORK/out" "tip............ $A_TIP" "status after migrate"
EJ="$WORK/empty-json"; mkdir -p "$EJ"; : >"$EJ/blocks.jsonl"
while IFS='|' read -r what dir message; do
    "$BIN" migrate-storage --datadir "$dir" >/dev/null 2>"$WORK/e"; expect_status 1 $? "migrate: $what"
    expect_line "$WORK/e" "Error: $message" "migrate: $what"
done <<CASES
migrated already|$MG|this datadir is already binary
binary|$A|this datadir is already binary
no block file|$E|this datadir is already binary
empty file|$EJ|the chain file is empty — nothing to convert
CASES
[ ! -e "$EJ/blocks.bin.tmp" ] && [ -e "$EJ/blocks.jsonl" ] || fail "migrate of an empty file changed the directory"

"$BIN" migrate-storage --help >"$WORK/out"; expect_status 0 $? "migrate-storage --help"
expect_line "$WORK/out" "The old file is kept as blocks.jsonl.pre-binary. Delete blocks.bin to go back." "migrate-storage --help"
"$BIN" migrate-storage -h >"$WORK/out"
grep -q "pre-binary" "$WORK/out" && fail "migrate-storage -h shows the long text"
"$BIN" --help >"$WORK/out"
grep -q "pre-binary" "$WORK/out" && fail "the listing shows the long text"
"$BIN" import-checkpoint-snapshot --help >"$WORK/out"
grep -qF 'disabled when `CORVANTIS_NO_ASSUME_VALID` is set.' "$WORK/out" || fail "import-checkpoint-snapshot --help"

# --- checkpoint snapshots ---------------------------------------------------------
# The output is checked before the chain is read: a directory whose chain
# does not load still gets the overwrite refusal.
BAD="$WORK/bad"; mkdir -p "$BAD"; printf 'not a block\n' >"$BAD/blocks.jsonl"
: >"$WORK/taken"; mkdir -p "$WORK/taken-dir"
for out in "$WORK/taken" "$WORK/taken-dir"; do
    "$BIN" export-checkpoint-snapshot --datadir "$BAD" --out "$out" >"$WORK/out" 2>"$WORK/e"; expect_status 1 $? "checkpoint export onto $out"
    expect_line "$WORK/out" "exporting...... $out" "checkpoint export onto $out"
    expect_line "$WORK/e" "Error: refusing to overwrite $out" "checkpoint export onto $out"
done
while IFS='|' read -r net message; do
    rm -rf "$WORK/cp-$net"
    "$BIN" export-checkpoint-snapshot --network "$net" --datadir "$WORK/cp-$net" --out "$WORK/cp-$net.bin" >"$WORK/out" 2>"$WORK/e"
    expect_status 1 $? "checkpoint export on $net"
    expect_line "$WORK/e" "Error: $message" "checkpoint export on $net"
    [ -e "$WORK/cp-$net.bin" ] || [ -e "$WORK/cp-$net.bin.tmp" ] && fail "checkpoint export on $net wrote a file"
done <<'CASES'
devnet|checkpoint state snapshots are mainnet-only
mainnet|archive reaches only 0 blocks; checkpoint export needs 540001
CASES
: >"$WORK/cp.bin"
"$BIN" import-checkpoint-snapshot --network mainnet --datadir "$WORK/cpi" --from "$WORK/cp.bin" >"$WORK/out" 2>"$WORK/e"
expect_status 1 $? "checkpoint import"
[ "$(cat "$WORK/out")" = "importing...... $WORK/cp.bin
verify......... compiled checkpoint + authenticated state" ] || { fail "checkpoint import: lines"; cat "$WORK/out"; }
expect_line "$WORK/e" "Error: checkpoint snapshot is empty" "checkpoint import"
[ -z "$(ls -A "$WORK/cpi" | grep -v '^\.corvantis-lock$')" ] || fail "a refused checkpoint import wrote into the directory"
# The checks of the directory and the file come before the compiled
# checkpoint (which this build lacks) is consulted.
printf 'not a snapshot' >"$WORK/cp-junk.bin"
while IFS='|' read -r what dir file message; do
    "$BIN" import-checkpoint-snapshot --network mainnet --datadir "$dir" --from "$file" >/dev/null 2>"$WORK/e"
    expect_status 1 $? "checkpoint import: $what"
    expect_line "$WORK/e" "Error: $message" "checkpoint import: $what"
done <<CASES
existing chain|$A|$WORK/cp-junk.bin|checkpoint state import requires fresh chain state; refusing to replace existing chain files.
not a snapshot|$WORK/cpi|$WORK/cp-junk.bin|invalid checkpoint snapshot: expected ident at line 1 column 2
CASES

# --- recover-stalled-fork ----------------------------------------------------------
# Checks before the lock: nothing is created, not even the directory.
NEW="$WORK/never"
ln -s "$A" "$WORK/linked-dir"
: >"$WORK/plain-file"
LL="$WORK/linked-lock"; cp -r "$A" "$LL"; rm "$LL/.corvantis-lock"; ln -s "$WORK/nowhere" "$LL/.corvantis-lock"
while IFS='|' read -r what args message; do
    # shellcheck disable=SC2086
    "$BIN" $args >/dev/null 2>"$WORK/e"; expect_status 1 $? "reset: $what"
    expect_line "$WORK/e" "Error: $message" "reset: $what"
done <<CASES
network from the default|--datadir $NEW recover-stalled-fork --force|recover-stalled-fork requires an explicit --network (for example --network mainnet)
no datadir|--network devnet recover-stalled-fork --force|recover-stalled-fork requires an explicit --datadir (the directory of the stalled node)
no force|--network=devnet --datadir $NEW recover-stalled-fork|recover-stalled-fork resets the chain in $NEW to a fresh genesis (the wallet is kept). Stop the node, then re-run with --force.
missing directory|--network devnet --datadir $NEW recover-stalled-fork --force|--datadir $NEW does not exist
linked directory|--network devnet --datadir $WORK/linked-dir recover-stalled-fork --force|--datadir $WORK/linked-dir is a symlink; refusing to follow it
file as directory|--network devnet --datadir $WORK/plain-file recover-stalled-fork --force|--datadir $WORK/plain-file is not a directory
linked lock file|--network devnet --datadir $LL recover-stalled-fork --force|$LL/.corvantis-lock is a symlink; refusing (lock acquisition would follow it)
CASES
[ -e "$NEW" ] && fail "reset refusals created the data directory"
[ -e "$WORK/nowhere" ] && fail "reset followed the linked lock file"
"$BIN" --network devnet --datadir "$NEW" recover-stalled-fork --force >/dev/null 2>"$WORK/e"
grep -qxF "Caused by:" "$WORK/e" && grep -qxF "    No such file or directory (os error 2)" "$WORK/e" || { fail "reset: missing directory cause"; cat "$WORK/e"; }

# Directories that are not a chain this network can reset.
W="$WORK/wallet-only"; mkdir -p "$W"; cp "$A/miner.seed" "$W/"
MX="$WORK/mixed"; cp -r "$A" "$MX"; : >"$MX/blocks.jsonl"
TN="$WORK/testnet"; "$BIN" init --network testnet --datadir "$TN" >/dev/null
FG="$WORK/foreign"; cp -r "$A" "$FG"; sed -i "s/\"genesis_hash\": \"$GENESIS\"/\"genesis_hash\": \"$(printf '%064d' 1)\"/" "$FG/chain-meta.json"
NM="$WORK/no-meta"; cp -r "$A" "$NM"; rm "$NM/chain-meta.json"
while IFS='|' read -r what dir message; do
    BEFORE=$(tree_digest "$dir")
    "$BIN" --network devnet --datadir "$dir" recover-stalled-fork --force >/dev/null 2>"$WORK/e"; expect_status 1 $? "reset: $what"
    expect_line "$WORK/e" "Error: $message" "reset: $what"
    [ "$(tree_digest "$dir")" = "$BEFORE" ] || fail "reset: $what: the directory changed"
    ls -A "$dir" | grep -qE '^(recovery-backup-|\.recovery-staging-)' && fail "reset: $what: directories left behind"
done <<CASES
no chain|$W|no CORVANTISCOIN chain found in $W. recover-stalled-fork needs an existing datadir with a chain; check --datadir.
mixed layout|$MX|$MX holds both blocks.bin and blocks.jsonl — an ambiguous mixed-format layout. Refusing to guess which is the real chain; resolve it by hand first.
another network|$TN|datadir holds a testnet chain but --network devnet was given. Pass the matching --network; refusing to reset a chain for the wrong network.
foreign genesis|$FG|the datadir's recorded genesis $(printf '%064d' 1) does not match the devnet genesis $GENESIS. This is not a genuine devnet chain; refusing.
no commit record|$NM|$NM holds chain files but no readable chain-meta.json, so its network and state cannot be confirmed. Refusing to guess.
CASES

# A reset: the chain moves to a backup, a fresh genesis takes its place,
# everything else stays.
RS="$WORK/reset"; cp -r "$A" "$RS"; printf 'wallet' >"$RS/wallet.db"
SEED_DIGEST=$(sha256sum <"$RS/miner.seed"); BLOCKS_DIGEST=$(sha256sum <"$RS/blocks.bin")
"$BIN" --network devnet --datadir "$RS" recover-stalled-fork --force >"$WORK/out" 2>&1; expect_status 0 $? "reset"
BACKUP=$(field "$WORK/out" backup)
cat >"$WORK/want" <<WANT
datadir........ $RS
network........ devnet
format......... Binary
previous_tip... $A_TIP (height 3)
backup......... $BACKUP
backed_up...... blocks.bin, chain-meta.json
genesis........ $GENESIS
wallet......... untouched
status......... reset to a fresh genesis
next........... resync WITHOUT mining first — start the node,
                let it reach the network tip, then start mining:
                  corvantisd --datadir $RS --network devnet run --connect <peer>
WANT
diff "$WORK/want" "$WORK/out" >/dev/null || { fail "reset: report"; diff "$WORK/want" "$WORK/out"; }
case "$BACKUP" in "$RS"/recovery-backup-*) ;; *) fail "reset: backup $BACKUP is not inside the data directory";; esac
[ "$(sha256sum <"$BACKUP/blocks.bin")" = "$BLOCKS_DIGEST" ] || fail "reset: the backup is not the old block file"
[ "$(sha256sum <"$RS/miner.seed")" = "$SEED_DIGEST" ] && [ "$(cat "$RS/wallet.db")" = wallet ] || fail "reset: wallet files changed"
[ ! -e "$RS/.recovery-journal.json" ] || fail "reset: journal left behind"
ls -A "$RS" | grep -q '^\.recovery-staging-' && fail "reset: staging directory left behind"
"$BIN" status --datadir "$RS" >"$WORK/out"; expect_line "$WORK/out" "blocks......... 0" "status after reset"
# Twice in a row: the second backs up the first one's genesis elsewhere.
"$BIN" --network devnet --datadir "$RS" recover-stalled-fork --force >"$WORK/out" 2>&1; expect_status 0 $? "second reset"
[ "$(field "$WORK/out" backup)" != "$BACKUP" ] || fail "second reset reused the backup directory"
# A JSON-lines directory stays JSON lines.
RJ="$WORK/reset-json"; cp -r "$J" "$RJ"
"$BIN" --network devnet --datadir "$RJ" recover-stalled-fork --force >"$WORK/out" 2>&1; expect_status 0 $? "reset of JSON lines"
expect_line "$WORK/out" "format......... Json" "reset of JSON lines"
[ -e "$RJ/blocks.jsonl" ] && [ ! -e "$RJ/blocks.bin" ] || fail "reset of JSON lines changed the format"

# An interrupted reset (journal left behind) is refused everywhere, naming the backup.
IR="$WORK/interrupted-reset"; cp -r "$A" "$IR"
printf '{\n  "backup": "%s",\n  "network": "devnet",\n  "started_unix": 1\n}' "$IR/recovery-backup-1-0" >"$IR/.recovery-journal.json"
for cmd in status "import-snapshot --from $S" "export-snapshot --out $WORK/ir-out" migrate-storage "--network devnet recover-stalled-fork --force"; do
    # shellcheck disable=SC2086
    "$BIN" --datadir "$IR" $cmd >/dev/null 2>"$WORK/e"; expect_status 1 $? "interrupted reset: $cmd"
    grep -qF "The original chain is backed up at $IR/recovery-backup-1-0." "$WORK/e" || { fail "interrupted reset: $cmd: no backup named"; cat "$WORK/e"; }
done

# --- the lock keeps every maintenance command away from a running node ---------
D="$A"
start_node_with --proxy off
for cmd in "export-snapshot --out $WORK/locked-out" "import-snapshot --from $S" migrate-storage \
           "export-checkpoint-snapshot --out $WORK/locked.bin" "import-checkpoint-snapshot --from $WORK/cp.bin" \
           "--network devnet recover-stalled-fork --force"; do
    BEFORE=$(tree_digest "$A")
    # shellcheck disable=SC2086
    "$BIN" --datadir "$A" $cmd >/dev/null 2>"$WORK/e"; expect_status 1 $? "beside run: $cmd"
    grep -qF "another CORVANTISCOIN process is already using $A." "$WORK/e" && grep -qxF "Its process id is $NODE." "$WORK/e" || { fail "beside run: $cmd: no lock message"; cat "$WORK/e"; }
    grep -q "^Error: " "$WORK/e" && fail "beside run: $cmd: lock message with the Error: prefix"
done
[ -e "$WORK/locked-out" ] && fail "export beside run created its output"
kill -TERM "$NODE"; wait_exit "$NODE"; expect_status 0 "$WAITED" "run beside the maintenance commands"

finish maintenance
