#!/usr/bin/env python3
"""The shipped corvantisd against scripted peers on loopback: the peer book's
file, the privacy lockdown, gossip, hostile handshakes and pages, a full disk.

Usage: safeguards_test.py CORVANTISD CASE...   (CASE "all" runs every case)
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_harness import Failure, Listener, Node, Peer, check, free_port, hello, introduce, until  # noqa: E402

SKIPPED = 77

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


@case
def peer_book_file(binary, work):
    """peers.json is written at the persistence pass and at the stop, and read at the next start."""
    target = Listener()
    d = os.path.join(work, "book")
    node = Node(binary, d, ["--connect", f"127.0.0.1:{target.port}"])
    try:
        path = os.path.join(d, "peers.json")
        check(until(lambda: os.path.exists(path), 45), "no peers.json after the persistence pass")
        with open(path) as f:
            check(f"127.0.0.1:{target.port}" in f.read(), "the dialled peer is not in peers.json")
        os.remove(path)
    finally:
        node.stop()
    check(os.path.exists(path), "no peers.json written at the stop")
    target.poll(0.5)  # the first run's dials
    seen = len(target.accepted)
    node = Node(binary, d)  # no --connect: only the file names the peer
    try:
        check(until(lambda: len(target.poll(0.5)) > seen, 20), "the restarted node never dialled the saved peer")
    finally:
        node.stop()
        target.close()


@case
def privacy_lockdown(binary, work):
    """The lockdown skips the direct HTTPS directory fetch and says so; without it the fetch is tried."""
    for lockdown in (False, True):
        directory = Listener()
        env = {"CORVANTIS_PEERS_URL": f"https://127.0.0.1:{directory.port}/peers"}
        if lockdown:
            env["CORVANTIS_PRIVACY_LOCKDOWN"] = "1"
        node = Node(binary, os.path.join(work, f"lock{int(lockdown)}"), env=env)
        try:
            # Without the lockdown the fetch comes within seconds; with it, never.
            fetched = bool(until(lambda: directory.poll(0.5), 5 if lockdown else 20))
            line = "privacy lockdown: direct HTTPS peer directory disabled" in node.log()
        finally:
            node.stop()
            directory.close()
        check(fetched != lockdown, f"lockdown={lockdown}: directory fetched={fetched}")
        check(line == lockdown, f"lockdown={lockdown}: lockdown line logged={line}")


class Skip(Exception):
    pass


def in_own_netns(binary, name, body, work):
    """Runs `body` in a network namespace made for it, holding only loopback:
    a regression that dials beyond the addresses set up there reaches nothing."""
    if os.environ.get("CV_SAFEGUARDS_NETNS") == name:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        body(binary, work)
        return
    if os.geteuid() != 0 or shutil.which("ip") is None:
        raise Skip("needs root and iproute2 for a network namespace")
    ns = f"cvsafe{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        env = dict(os.environ, CV_SAFEGUARDS_NETNS=name)
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), binary, name],
                           env=env, timeout=280, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise Failure("in the namespace:\n" + r.stdout)
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


def add_addresses(*addrs):
    for a in addrs:
        subprocess.run(["ip", "addr", "add", a, "dev", "lo"], check=True)


@case
def gossip_and_claims(binary, work):
    """Gossiped private, link-local, unspecified and (off loopback) loopback
    addresses are never dialled, a public one is; an inbound peer's claimed
    address is confirmed only once the dial-back probe answers."""
    def body(binary, work):
        # Inside the namespace every address below sits on loopback, so a
        # dial to any of them lands on the listeners here.
        add_addresses("10.9.9.9/32", "192.168.9.9/32", "172.16.9.9/32", "169.254.9.9/32", "100.64.9.9/32",
                      "6.6.6.6/32", "5.5.5.5/32", "fd00::9/128")
        trap = Listener(host="0.0.0.0")
        trap6 = Listener(host="::", port=trap.port)
        public = Listener(host="6.6.6.6")
        node = Node(binary, os.path.join(work, "gossip"), listen_host="0.0.0.0")
        try:
            st = node.status()
            p, _ = introduce(node.p2p_port, st)
            bad = [f"{ip}:{trap.port}" for ip in ("10.9.9.9", "192.168.9.9", "172.16.9.9", "169.254.9.9",
                                                   "100.64.9.9", "0.0.0.0", "127.0.0.1")]
            bad += [f"[{ip}]:{trap.port}" for ip in ("fd00::9", "::", "::1", "::ffff:10.9.9.9")]
            p.send({"type": "peers", "addrs": bad + [f"6.6.6.6:{public.port}"]})
            check(until(lambda: public.poll(0.5), 20), "the public gossiped address was never dialled")
            trap.poll(5)
            trap6.poll(1)
            check(not trap.accepted and not trap6.accepted,
                  f"gossiped addresses dialled: {len(trap.accepted) + len(trap6.accepted)} connection(s)")
            p.close()

            # Claims from 5.5.5.5: one port answers the probe, one is closed.
            answering = Listener(answer_status=st, host="5.5.5.5")
            closed_port = Listener(host="5.5.5.5")
            dead = closed_port.port
            closed_port.close()
            for port in (dead, answering.port):
                q, _ = introduce(node.p2p_port, st, source="5.5.5.5", listen_port=port)
                q.close()
            check(until(lambda: answering.poll(0.5), 20), "no dial-back probe came")
            check(node.wait_log(f"learned peer address 5.5.5.5:{answering.port}", 10), "answered claim not learned")
        finally:
            node.stop()
        with open(os.path.join(work, "gossip", "peers.json")) as f:
            saved = f.read()
        check(f"5.5.5.5:{answering.port}" in saved, f"the probed claim is not confirmed: {saved}")
        check(f"5.5.5.5:{dead}" not in saved, f"an unanswered claim was confirmed: {saved}")
        check(f"learned peer address 5.5.5.5:{dead}" not in node.log(), "an unanswered claim was learned")

    in_own_netns(binary, "gossip_and_claims", body, work)


def blocks_of(node, first, count):
    """Blocks first.. of `node`'s chain in the plain form, read as a peer would."""
    p, _ = introduce(node.p2p_port, node.status())
    try:
        p.send({"type": "get_blocks", "from_height": first, "limit": count})
        m = p.recv_type("blocks", 20)
        check(m is not None and len(m["blocks"]) == count, f"no blocks {first}+{count} from the source node")
        return m["blocks"]
    finally:
        p.close()


def mining_runs(node, since):
    """Mining is on, holds for nothing, no fork stall, and blocks came after `since`."""
    st = node.status()
    return st["mining"] and st["mining_idle"] == "" and not st["stalled_on_fork"] and st["blocks"] > since


def source_node(binary, work, blocks):
    """A miner on its own chain, left running until it holds `blocks` blocks."""
    src = Node(binary, os.path.join(work, "source"), mine=True)
    check(until(lambda: src.status()["blocks"] >= blocks, 60), "the source node mined too little")
    return src


@case
def stall_attack(binary, work):
    """A claimed huge height with a forged fork page, with a real fork page
    from an inbound peer, or alone, leaves mining running soon after."""
    src = source_node(binary, work, 40)
    node = Node(binary, os.path.join(work, "miner"), mine=True)
    try:
        check(until(lambda: node.status()["blocks"] >= 3, 30), "the miner never mined")
        for variant in ("forged fork page", "real fork page", "bare hello"):
            st = node.status()
            p, _ = introduce(node.p2p_port, st, height=st["blocks"] + 100_000)
            check(until(lambda: node.status()["mining_idle"] != "", 10), f"{variant}: the claim never held mining")
            if variant != "bare hello":
                h = node.status()["blocks"]
                check(until(lambda: src.status()["blocks"] > h, 60), "the source fell behind")
                block = blocks_of(src, h, 1)[0]
                if variant == "forged fork page":
                    block["header"]["nonce"] ^= 1
                p.send({"type": "blocks", "blocks": [block]})
            since = node.status()["blocks"]
            check(until(lambda: mining_runs(node, since), 50, 0.5),
                  f"{variant}: mining still held: {node.status()['mining_idle']!r}, "
                  f"stalled={node.status()['stalled_on_fork']}")
            p.close()
    finally:
        node.stop()
        src.stop()


@case
def junk_pages_and_blocks(binary, work):
    """Eight pages whose first block fails its proof of work end the session
    and bar the address; eight blocks that link to nothing end the session."""
    src = source_node(binary, work, 2)
    first = blocks_of(src, 0, 1)[0]
    src.stop()
    forged = json_copy(first)
    forged["header"]["nonce"] ^= 1
    orphan = json_copy(first)
    orphan["header"]["prev_hash"][0] ^= 1

    node = Node(binary, os.path.join(work, "target"))
    try:
        st = node.status()
        # Single blocks first: the address is not barred yet.
        p, _ = introduce(node.p2p_port, st, height=1000)
        for i in range(7):
            p.send({"type": "block", "block": orphan})
        p.send({"type": "ping", "nonce": 7})
        check(p.recv_type("pong", 10) is not None, "seven orphan blocks already ended the session")
        p.send({"type": "block", "block": orphan})
        check(p.closed(10), "the eighth orphan block did not end the session")

        p, _ = introduce(node.p2p_port, st, height=1000)
        for i in range(7):
            p.send({"type": "blocks", "blocks": [forged]})
        p.send({"type": "ping", "nonce": 8})
        check(p.recv_type("pong", 10) is not None, "seven junk pages already ended the session")
        p.send({"type": "blocks", "blocks": [forged]})
        check(p.closed(10), "the eighth junk page did not end the session")
        q = Peer.dial(node.p2p_port)
        q.send(hello(st))
        check(q.recv_type("hello_ok", 5) is None, "the barred address was let in again")
        check(node.status()["blocks"] == 0, "a forged block was applied")
    finally:
        node.stop()


def json_copy(v):
    return json.loads(json.dumps(v))


@case
def peer_text(binary, work):
    """A peer's forged text reaches neither the log nor the status raw, and
    a peer of another chain is dropped with its log line."""
    target = Listener()
    node = Node(binary, os.path.join(work, "texts"), ["--connect", f"127.0.0.1:{target.port}"],
                env={"CORVANTIS_LOG": "debug"})
    try:
        st = node.status()
        # The node dials the target: it answers the hello, then sends a line
        # whose tag carries a line feed, an escape sequence and 600 bytes more.
        with target.dialled_by(st) as c:
            time.sleep(1)  # past the handshake: the session loop reads the rest
            c.sendall(('{"type":"\\u001b[2J\\nINJECTED line ' + "A" * 600 + '"}\n').encode())
            err = until(lambda: node.status()["last_dial_error"], 20)
        check(err and "INJECTED" in err, f"the forged line left no dial error: {err!r}")
        check(all(ord(ch) >= 0x20 for ch in err), f"control characters in last_dial_error: {err!r}")
        check(len(err.encode()) <= len(f"127.0.0.1:{target.port}: ") + 256, f"dial error uncapped: {len(err)} bytes")

        other = dict(st, genesis="00" * 32)
        p = Peer.dial(node.p2p_port)
        p.send(hello(other))
        p.closed(5)
        check(node.wait_log(r"dropped 127\.0\.0\.1:\d+: incompatible genesis", 10), "no incompatible-genesis line")
    finally:
        node.stop()
        target.close()
    log = node.log()
    check(not any(line.startswith("INJECTED") for line in log.splitlines()), "a forged line reached the log")
    check("\x1b[2J" not in log, "an escape sequence reached the log")


def trickle(sockets, payload, seconds):
    """Sends `payload` one byte a second on every socket, for `seconds`."""
    for i in range(seconds):
        for sk in sockets:
            try:
                sk.send(payload[i % len(payload):i % len(payload) + 1])
            except OSError:
                pass
        time.sleep(1)


def open_many(port, count):
    out = []
    for _ in range(count):
        out.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    return out


def handshake_ok(node, st):
    try:
        p = Peer.dial(node.p2p_port, timeout=5)
        p.send(hello(st))
        ok = p.recv_type("hello_ok", 5) is not None
        p.close()
        return ok
    except OSError:
        return False


@case
def slow_senders(binary, work):
    """170 connections that send a hello a byte a second hold the inbound
    slots for the handshake deadline only; an honest handshake then succeeds."""
    node = Node(binary, os.path.join(work, "slow"))
    sockets = []
    try:
        st = node.status()
        sockets = open_many(node.p2p_port, 170)
        line = (json.dumps(hello(st)) + "\n").encode()
        feeder = threading.Thread(target=trickle, args=(sockets, line, 30), daemon=True)
        feeder.start()
        time.sleep(2)
        check(not handshake_ok(node, st), "the slow senders did not take the slots (the test shows nothing)")
        time.sleep(10)
        check(until(lambda: handshake_ok(node, st), 8, 1), "an honest handshake was still shut out")
    finally:
        for sk in sockets:
            sk.close()
        node.stop()


def http_status(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"GET /status HTTP/1.1\r\nHost: node\r\n\r\n")
            reply = b""
            while len(reply) < 1 << 20:
                chunk = c.recv(65536)
                if not chunk:
                    break
                reply += chunk
        return reply.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


@case
def half_sent_http(binary, work):
    """30 half-sent light-API requests hold its workers for the head deadline
    only: GET /status is answered again once it has passed."""
    mport = free_port()
    node = Node(binary, os.path.join(work, "http"), ["--mobile-listen", f"127.0.0.1:{mport}"])
    sockets = []
    try:
        check(until(lambda: http_status(mport), 10), "the light API never answered")
        sockets = open_many(mport, 30)
        for sk in sockets:
            sk.sendall(b"GET /status HTTP/1.1\r\nHost: node\r\n")
        time.sleep(1)
        check(not http_status(mport), "the half-sent requests took nothing (the test shows nothing)")
        time.sleep(11)
        answered = [http_status(mport) for _ in range(4)]
        check(all(answered), f"GET /status still shut out: {answered}")
    finally:
        for sk in sockets:
            sk.close()
        node.stop()


@case
def full_disk(binary, work):
    """On a full data directory mining holds with the save's error shown,
    resumes once a save succeeds, and no empty temporary is left behind."""
    if os.geteuid() != 0:
        raise Skip("needs root to mount a small tmpfs")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", mnt], check=True)
    node = None
    try:
        pad = os.path.join(mnt, "pad")
        with open(pad, "wb") as f:
            f.write(b"\0" * 48 * 1024)
        node = Node(binary, mnt, mine=True)
        held = until(lambda: node.status()["mining_idle"].startswith("chain save failing: "), 120, 0.5)
        check(held, f"mining never held on the full disk: {node.status()['mining_idle']!r}")
        st = node.status()
        check(st["last_save_error"], "the status shows no save error")
        time.sleep(3)
        later = node.status()
        check(later["blocks"] <= st["blocks"] + 1, f"mining went on: {st['blocks']} -> {later['blocks']} blocks")

        os.remove(pad)  # room again: the next persistence pass saves
        since = later["blocks"]
        check(until(lambda: node.status()["blocks"] > since + 1, 60, 0.5), "mining never resumed after a save")
    finally:
        if node:
            node.stop()
        leftovers = [f for f in os.listdir(mnt) if f.endswith(".tmp")]
        subprocess.run(["umount", "-l", mnt], check=False)
    check(not leftovers, f"temporaries left behind: {leftovers}")


@case
def peers_after_hello_ok(binary, work):
    """The peers message an accepting side writes right behind its hello_ok
    reaches the dialler's session: the address in it is dialled."""
    first = Listener()
    second = Listener()
    node = Node(binary, os.path.join(work, "rest"), ["--connect", f"127.0.0.1:{first.port}"])
    try:
        st = node.status()
        peers = json.dumps({"type": "peers", "addrs": [f"127.0.0.1:{second.port}"]}) + "\n"
        with first.dialled_by(st, after=peers):
            check(until(lambda: second.poll(0.5), 20), "the address from the peers message was never dialled")
    finally:
        node.stop()
        first.close()
        second.close()


@case
def same_height_pair(binary, work):
    """Two nodes at one height: the introduction rule hangs up every half
    minute, and the dialler keeps coming back instead of giving its peer up."""
    a = Node(binary, os.path.join(work, "a"))
    b = Node(binary, os.path.join(work, "b"))
    try:
        # b hears of a by gossip only, so a is no pinned target of b.
        p, _ = introduce(b.p2p_port, b.status())
        p.send({"type": "peers", "addrs": [f"127.0.0.1:{a.p2p_port}"]})
        check(until(lambda: b.status()["live_peers"] >= 2, 20), "b never dialled a")
        p.close()
        # Six introductions: past the five failures after which a dialler
        # gives a peer up.
        introduced = lambda: a.log().count("introduced 127.0.0.1:")
        check(until(lambda: introduced() >= 6, 240, 1), f"a introduced b only {introduced()} time(s)")
        check(b.status()["known_peers"] == 1, "b gave a up")
        check(until(lambda: b.status()["live_peers"] >= 1, 20), "b did not come back to a")
    finally:
        a.stop()
        b.stop()


def wallet(binary, node, wallet_dir, *args):
    """corvantis-wallet, from beside corvantisd, on `node`'s RPC; its last line of output."""
    r = subprocess.run([os.path.join(os.path.dirname(binary), "corvantis-wallet"), "--network", "devnet",
                        "--datadir", wallet_dir, "--rpc", f"127.0.0.1:{node.rpc_port}", *args],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"wallet {args[0]}: {r.stderr.strip()}")
    return (r.stdout.strip().splitlines() or [""])[-1].strip()


def tx_from(peer, body, timeout):
    """True once `peer` receives the transaction `body` within `timeout` s (others skipped)."""
    end = time.monotonic() + timeout
    while (m := peer.recv_type("tx", max(0.0, end - time.monotonic()))) is not None:
        if m["tx"] == body:
            return True
    return False


@case
def lost_stem(binary, work):
    """A transaction of the node's own stemmed to a peer that hangs up as it
    arrives, the line unread (closed, or reset), goes on to another peer
    within seconds, not at its embargo (12 s at the shortest); a stem peer
    that stays keeps it to itself."""
    if not os.access(os.path.join(os.path.dirname(binary), "corvantis-wallet"), os.X_OK):
        raise Skip("no corvantis-wallet beside corvantisd")
    d = os.path.join(work, "node")
    node = Node(binary, d, mine=True)
    try:
        check(until(lambda: node.status()["blocks"] >= 16, 60), "the node mined too little")
    finally:
        node.stop()
    # The restart below waits for its own "node online" line.
    os.replace(node.log_path, os.path.join(work, "mining.log"))
    payer, payee = os.path.join(work, "payer"), os.path.join(work, "payee")
    for w in (payer, payee):
        os.makedirs(w, mode=0o700)
    shutil.copyfile(os.path.join(d, "miner.seed"), os.path.join(payer, "wallet.seed"))
    os.chmod(os.path.join(payer, "wallet.seed"), 0o600)
    stem_port = Listener()
    # Its only outbound peer is the scripted stem peer, so every stem of its
    # own goes there first; the other peer dials in.
    node = Node(binary, d, ["--connect", f"127.0.0.1:{stem_port.port}"], env={"CORVANTIS_LOG": "debug"})
    try:
        to = wallet(binary, node, payee, "address")
        for ending in ("close", "reset", "stays"):
            st = node.status()
            stem = Peer(stem_port.dialled_by(st))
            other, _ = introduce(node.p2p_port, st)
            try:
                check(until(lambda: node.status()["live_peers"] == 2, 10), f"{ending}: not two sessions")
                wallet(binary, node, payer, "sync")
                wallet(binary, node, payer, "send", "--to", to, "--amount", "1")
                m = stem.recv_type("tx", 10)
                check(m is not None, f"{ending}: the stem peer got no transaction")
                if ending == "reset":
                    stem.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if ending != "stays":
                    stem.close()
                got = tx_from(other, m["tx"], 6)
                check(got == (ending != "stays"),
                      f"{ending}: the other peer {'got' if got else 'did not get'} the transaction within 6 s")
            finally:
                stem.close()
                other.close()
            check(until(lambda: node.status()["live_peers"] == 0, 20), f"{ending}: sessions left")
        check("stemmed again to in:" in node.log(), "no line for the stem sent again")
    finally:
        node.stop()
        stem_port.close()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    names = list(CASES) if sys.argv[2:] == ["all"] else sys.argv[2:]
    failed = 0
    for name in names:
        work = tempfile.mkdtemp(prefix=f"cv-safeguards-{name}-")
        started = time.monotonic()
        try:
            CASES[name](binary, work)
            print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Skip as e:
            print(f"skip {name}: {e}", flush=True)
            return SKIPPED
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}", flush=True)
            for log in sorted(f for f in os.listdir(work) if f.endswith(".log")):
                with open(os.path.join(work, log), errors="replace") as f:
                    print(f"--- {log} (last lines)\n" + "".join(f.readlines()[-40:]), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
