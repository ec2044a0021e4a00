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
import os
import subprocess
import tempfile
import time

from loopback_nodes import TIMEOUT, Node, block_count, copy_chain, env_for, tip_of, wait_until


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
    count = block_count(args.chain)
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
