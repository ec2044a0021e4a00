#!/usr/bin/env python3
"""`corvantis-wallet sync` of a whole chain from a corvantisd on loopback:
the wallet program's peak memory, and the rate at which it scans the
chain's outputs set against BM_ScanForeignOutputs in the same run.

    scripts/wallet-sync-scale.py CHAIN_DIR [--bin build] [--runs 3]

CHAIN_DIR is a devnet data directory holding the chain (blocks.bin,
chain-meta.json and its install-id), for instance a node benchmark's cached
chain under /tmp, whose blocks hold one coinbase output each. The wallet
is a fresh one, so every output is another wallet's and is turned away at
the view tag. The node runs in a temporary
directory on ports the system hands out, and is stopped before the script
ends; the peak memory is the kernel's high-water mark of the wallet's
resident set.

The two rates are measured differently: the sync's is the chain's outputs
over the wallet program's wall time from start to exit, on as many threads
as it uses; BM_ScanForeignOutputs runs on one thread and reports outputs per
second of its CPU time. On a loaded machine the wall time suffers more, so
the machine's load is printed beside each run.
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

from loopback_nodes import TIMEOUT, Node, block_count, copy_chain, env_for, tip_of, wait_until


def scan_reference(bench):
    """BM_ScanForeignOutputs in outputs per second."""
    out = subprocess.run([bench, "--benchmark_filter=^BM_ScanForeignOutputs$", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout
    runs = json.loads(out)["benchmarks"]
    return runs[0]["items_per_second"]


def wallet_sync(wallet, datadir, rpc_port, home):
    """(seconds, peak resident kB, the program's output) of one sync."""
    args = [wallet, "--network", "devnet", "--datadir", datadir, "--rpc", f"127.0.0.1:{rpc_port}", "sync"]
    with tempfile.TemporaryFile("w+") as log:
        start = time.monotonic()
        proc = subprocess.Popen(args, env=env_for(home), stdout=log, stderr=subprocess.STDOUT)
        # Reaped here rather than by Popen, for the child's own resource use.
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        log.seek(0)
        out = log.read()
    if proc.returncode != 0:
        raise RuntimeError("corvantis-wallet sync failed: " + out)
    return seconds, usage.ru_maxrss, out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("chain")
    parser.add_argument("--bin", default="build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    node = os.path.abspath(os.path.join(args.bin, "apps", "corvantisd"))
    wallet = os.path.abspath(os.path.join(args.bin, "apps", "corvantis-wallet"))
    bench = os.path.abspath(os.path.join(args.bin, "bench", "wallet", "bench_wallet_scan"))
    count = block_count(args.chain)
    print(f"chain of {count} blocks; load {os.getloadavg()}")
    with tempfile.TemporaryDirectory(prefix="cv-wallet-sync-") as work:
        src = os.path.join(work, "node")
        copy_chain(args.chain, src, trusted=True)
        source = Node(node, src, work)
        try:
            wait_until(lambda: tip_of(source.rpc) == count - 1, "the node to come online")
            for run in range(args.runs):
                reference = scan_reference(bench)
                d = os.path.join(work, f"wallet-{run}")
                os.makedirs(d, mode=0o700)
                seconds, peak_kb, out = wallet_sync(wallet, d, source.rpc, work)
                print(out.strip())
                rate = count / seconds
                print(f"run {run + 1}: sync {seconds:.2f} s wall, {rate:.0f} outputs/s, peak {peak_kb / 1024:.1f} MB; "
                      f"BM_ScanForeignOutputs {reference:.0f} outputs/s of one thread's CPU time, "
                      f"ratio {rate / reference:.2f}; "
                      f"load {os.getloadavg()}", flush=True)
        finally:
            source.stop()


if __name__ == "__main__":
    main()
