"""Devnet corvantisd processes on loopback for the scripts that time them:
ports the system hands out, one temporary data directory each, the RPC
token in the environment, and a stop that waits for the process to end.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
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


def block_count(chain):
    """The number of blocks, genesis included, of the chain saved in `chain`."""
    with open(os.path.join(chain, "chain-meta.json")) as f:
        count = json.load(f).get("block_count")
    if not isinstance(count, int) or count < 2:
        sys.exit("chain-meta.json names no block count")
    return count
