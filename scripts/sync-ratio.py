#!/usr/bin/env python3
"""Two corvantisd processes on loopback: the rate at which an empty node
syncs a chain from a peer, set against the rate at which one node
re-verifies the same chain from its block file, in alternating runs.

    scripts/sync-ratio.py CHAIN_DIR [--bin build/apps] [--runs 3]

CHAIN_DIR is a devnet data directory holding the chain (blocks.bin,
chain-meta.json and its install-id), for instance the node benchmarks'
cached chain under /tmp. Every node runs in a temporary directory of its
own, on ports the system hands out, and is stopped before the script ends.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOKEN = "sync-ratio-token-of-at-least-32-characters"
TIMEOUT = 1800  # seconds for any one phase


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(home):
    env = dict(os.environ)
    env.update({"NO_COLOR": "1", "CORVANTIS_LOG": "warn", "CORVANTIS_PEERS_URL": "off",
                "CV_RPC_TOKEN": TOKEN, "HOME": home})
    return env


def rpc(port, method):
    line = json.dumps({"method": method, "params": {}, "id": 1, "auth": TOKEN}) + "\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(line.encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data).get("result")


def copy_chain(src, dst, trusted):
    os.makedirs(dst)
    names = ["blocks.bin", "chain-meta.json"] + (["install-id"] if trusted else [])
    for name in names:
        shutil.copyfile(os.path.join(src, name), os.path.join(dst, name))


def tip_of(port):
    try:
        status = rpc(port, "status")
    except (OSError, ValueError):
        return None
    return status.get("tip_height") if isinstance(status, dict) else None


class Node:
    def __init__(self, binary, datadir, home, connect=None):
        self.p2p, self.rpc = free_port(), free_port()
        args = [binary, "--datadir", datadir, "--network", "devnet", "run", "--listen", f"127.0.0.1:{self.p2p}",
                "--rpc-listen", f"127.0.0.1:{self.rpc}", "--proxy", "off"]
        if connect:
            args += ["--connect", connect]
        self.log = open(datadir + ".log", "w")
        self.proc = subprocess.Popen(args, env=env_for(home), stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()


def wait_until(test, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def reverify(binary, chain, work):
    d = os.path.join(work, "reverify")
    copy_chain(chain, d, trusted=False)
    start = time.monotonic()
    subprocess.run([binary, "--datadir", d, "--network", "devnet", "tip"], env=env_for(work), check=True,
                   stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    return time.monotonic() - start


def sync(binary, chain, work, want):
    src_dir, sink_dir = os.path.join(work, "source"), os.path.join(work, "sink")
    copy_chain(chain, src_dir, trusted=True)
    os.makedirs(sink_dir)
    source = Node(binary, src_dir, work)
    sink = None
    try:
        wait_until(lambda: tip_of(source.rpc) == want, "the source to come online")
        start = time.monotonic()
        sink = Node(binary, sink_dir, work, connect=f"127.0.0.1:{source.p2p}")
        wait_until(lambda: (tip_of(sink.rpc) or 0) >= want, "the sink to sync")
        return time.monotonic() - start
    finally:
        if sink:
            sink.stop()
        source.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("chain")
    parser.add_argument("--bin", default="build/apps")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.bin, "corvantisd"))
    with open(os.path.join(args.chain, "chain-meta.json")) as f:
        meta = json.load(f)
    count = meta.get("block_count")
    if not isinstance(count, int) or count < 2:
        sys.exit("chain-meta.json names no block count")
    blocks = count - 1  # the tip's height, and the blocks past genesis
    print(f"chain of {count} blocks; load {os.getloadavg()}")
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="cv-sync-ratio-") as work:
            if run % 2 == 0:
                r = reverify(binary, args.chain, work)
                s = sync(binary, args.chain, work, blocks)
            else:
                s = sync(binary, args.chain, work, blocks)
                r = reverify(binary, args.chain, work)
        print(f"run {run + 1}: re-verification {blocks / r:.1f} blocks/s, sync {blocks / s:.1f} blocks/s, "
              f"ratio {r / s:.2f}; load {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
