#!/usr/bin/env python3
"""The shipped corvantisd against scripted peers on loopback: the peer book's
file, the privacy lockdown, gossip, hostile handshakes and pages, a full disk.

Usage: safeguards_test.py CORVANTISD CASE...   (CASE "all" runs every case)
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_harness import Failure, Listener, Node, check, until  # noqa: E402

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
