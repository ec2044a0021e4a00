#!/usr/bin/env python3
"""The shipped corvantisd against scripted peers on loopback: the peer book's
file, the privacy lockdown, gossip, hostile handshakes and pages, a full disk.

Usage: safeguards_test.py CORVANTISD CASE...   (CASE "all" runs every case)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_harness import Failure, Listener, Node, check, introduce, until  # noqa: E402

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
