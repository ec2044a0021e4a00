#!/usr/bin/env python3
"""A devnet of many corvantisd nodes, each in its own network namespace.

Every namespace has one tap interface behind its own small vde_switch; a
wirefilter joins that switch to one shared switch (the bridge of the whole
network) with a per-link delay of 50 to 200 ms and a packet loss, so a
packet between two nodes crosses two delayed, lossy links. nftables rules
inside the namespaces cut the network in two halves and are removed to
heal it. Two miners, one in each half, mine with the node's own mining
loop; the daemon has no switch for it from outside, so a miner is paused by
restarting it without --mine (same data directory, same peers) and resumed by
restarting it with --mine. The miners are paused before the heal: the time to
one tip then measures how fast the network settles a partition's fork, not a
race with blocks mined meanwhile (--keep-mining measures that race instead).

Each node runs in a session of its own, as a service of its own machine
would: the kernel's scheduler shares the processors between sessions first
(its automatic groups), and every switch and filter, which run as daemons,
is a session already.

The nodes' addresses lie in 198.18.0.0/15, the block set aside for network
benchmarks. The node gossips, probes and dials only addresses it deems
reachable from the whole Internet, and a private block (10/8) would leave every
node with just the peers it is told to connect to: no address gossip, no
dial-back probe, no new outbound peers. The namespaces join nothing but their
own switches, so no packet leaves them whatever the block.

The run prints a table: the time until every node holds one tip after the
heal, the time until a transaction reached 95 % of the nodes, the longest
hold of the state lock on any node, and the memory of the nodes; and, per
phase of the run, the machine's load and the busiest second of the switch
that joins the namespaces, which say whether the figures measure the nodes or
the machine they share.

Everything it starts is found again by its work directory, which is unique
to the run and named in every process's command line: on normal exit, on an
error and on SIGINT, SIGTERM or SIGHUP every such process is killed and
every namespace of the run deleted.

Needs root, vde2, nftables and iproute2.
"""
import argparse
import ctypes
import json
import math
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
P2P_PORT = 17893
RPC_PORT = 17883
SUBNET = "198.18"
TX_REACH_SHARE = 0.95


class Stop(Exception):
    """A signal asked the run to end."""


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class Net:
    """The namespaces, switches and filters of one run, and their clean-up."""

    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="corvantis-netns-")
        os.chmod(self.work, 0o755)
        self.tag = f"cv{os.getpid() % 100000}"
        self.names = [f"{self.tag}n{i}" for i in range(args.nodes)]
        self.made = []  # namespaces created so far
        self.procs = []  # Popen objects of the nodes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        rng = random.Random(args.seed)
        self.delays = [rng.randint(args.delay_min, args.delay_max) for _ in range(args.nodes)]

    def ip(self, i):
        return f"{SUBNET}.{i // 200}.{10 + i % 200}"

    def run(self, *cmd, ns=None, check=True):
        full = (["ip", "netns", "exec", ns] if ns else []) + [str(c) for c in cmd]
        return subprocess.run(full, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def build(self):
        log(f"work directory {self.work}")
        w = self.work
        self.run("vde_switch", "-s", f"{w}/hub", "-n", str(self.args.nodes + 8), "-d", "-p", f"{w}/hub.pid")
        for i, ns in enumerate(self.names):
            self.run("ip", "netns", "add", ns)
            self.made.append(ns)
            self.run("vde_switch", "-t", "tap0", "-s", f"{w}/sw{i}", "-d", "-p", f"{w}/sw{i}.pid", ns=ns)
            for _ in range(50):
                if self.run("ip", "link", "show", "tap0", ns=ns, check=False).returncode == 0:
                    break
                time.sleep(0.1)
            self.run("ip", "addr", "add", f"{self.ip(i)}/16", "dev", "tap0", ns=ns)
            self.run("ip", "link", "set", "tap0", "up", ns=ns)
            self.run("ip", "link", "set", "lo", "up", ns=ns)
            for _ in range(50):
                if os.path.exists(f"{w}/sw{i}/ctl"):
                    break
                time.sleep(0.1)
            self.run("wirefilter", "-v", f"{w}/sw{i}:{w}/hub", "-d", self.delays[i], "-l", self.args.loss,
                     "--daemon", "--pidfile", f"{w}/wf{i}.pid")
        log(f"{len(self.names)} namespaces on one switch; link delays {min(self.delays)}-{max(self.delays)} ms, "
            f"loss {self.args.loss} % per link")

    def partition(self, halves):
        for half, other in ((halves[0], halves[1]), (halves[1], halves[0])):
            addrs = ", ".join(self.ip(j) for j in other)
            rules = (f"table inet cvcut {{\n"
                     f"  chain in {{ type filter hook input priority 0; ip saddr {{ {addrs} }} drop; }}\n"
                     f"  chain out {{ type filter hook output priority 0; ip daddr {{ {addrs} }} drop; }}\n"
                     f"}}\n")
            path = f"{self.work}/cut.nft"
            with open(path, "w") as f:
                f.write(rules)
            for i in half:
                self.run("nft", "-f", path, ns=self.names[i])

    def heal(self):
        for ns in self.names:
            self.run("nft", "delete", "table", "inet", "cvcut", ns=ns, check=False)

    def connect(self, i, port, timeout):
        """A TCP connection from inside namespace i to its loopback port."""
        fd = os.open(f"/run/netns/{self.names[i]}", os.O_RDONLY)
        try:
            if self.libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                if self.libc.setns(self.root_ns, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(fd)
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            raise
        return s

    def hub_cpu_seconds(self):
        """The processor time the shared switch has used so far, or None."""
        try:
            with open(f"{self.work}/hub.pid") as f:
                pid = int(f.read().split()[0])
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            return None

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        # Every process of the run names the work directory: the daemons'
        # data directories, the switches' sockets, the filters' plugs.
        for _ in range(3):
            found = []
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == os.getpid():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if self.work.encode() in f.read():
                            found.append(int(pid))
                except OSError:
                    continue
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            if not found:
                break
            time.sleep(0.2)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, check=False)
        self.made = []
        os.close(self.root_ns)
        shutil.rmtree(self.work, ignore_errors=True)


class Node:
    def __init__(self, net, i):
        self.net, self.i = net, i
        self.dir = f"{net.work}/node{i}"
        self.log_path = f"{net.work}/node{i}.log"
        self.proc = None
        self.peak_rss_kib = 0
        self.state = {}  # last status result
        self.lock = threading.Lock()
        self.restarting = False
        self.exited = None  # the exit status of a node that ended unasked

    def start(self, bin_dir, peers, mine, env_extra, append=False):
        self.start_args = (bin_dir, peers, env_extra)
        self.mining = mine
        cmd = ["ip", "netns", "exec", self.net.names[self.i], f"{bin_dir}/corvantisd", "--network", "devnet",
               "--datadir", self.dir, "run", "--listen", f"{self.net.ip(self.i)}:{P2P_PORT}",
               "--rpc-listen", f"127.0.0.1:{RPC_PORT}", "--proxy", "off"]
        for p in peers:
            cmd += ["--connect", f"{self.net.ip(p)}:{P2P_PORT}"]
        if mine:
            cmd += ["--mine"]
        env = dict(os.environ, NO_COLOR="1", CORVANTIS_LOG=self.net.args.log_level, **env_extra)
        if self.net.args.malloc_arenas > 0:
            env["MALLOC_ARENA_MAX"] = str(self.net.args.malloc_arenas)
        if self.net.args.check_threads > 0:
            env["CORVANTIS_CHECK_THREADS"] = str(self.net.args.check_threads)
        for k in ("CORVANTIS_PROXY", "CV_RPC_TOKEN", "CORVANTIS_PEERS_URL"):
            env.pop(k, None)
        out = open(self.log_path, "a" if append else "w")
        # A session of its own: sharing this script's, the nodes together
        # would get the processor share of a single filter.
        self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        out.close()
        self.net.procs.append(self.proc)

    def restart(self, mine):
        """Stops the node (it saves its chain on the way out) and starts it again
        on the same data directory and peers, mining or not; its log goes on."""
        self.restarting = True
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        with self.lock:
            self.state = {}
        bin_dir, peers, env_extra = self.start_args
        self.start(bin_dir, peers, mine, env_extra, append=True)
        self.restarting = False

    def rpc(self, method, params=None, timeout=10.0):
        s = self.net.connect(self.i, RPC_PORT, timeout)
        try:
            s.sendall((json.dumps({"method": method, "params": params or {}, "id": 1}) + "\n").encode())
            buf = b""
            deadline = time.monotonic() + timeout
            while not buf.endswith(b"\n") and len(buf) < (1 << 24) and time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        finally:
            s.close()
        reply = json.loads(buf.decode())
        if reply.get("error"):
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def sample_rss(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
        except OSError:
            pass

    def tip(self):
        with self.lock:
            return self.state.get("tip"), self.state.get("tip_height"), self.state.get("mempool", 0)


class Watcher:
    """Polls every node's status and memory until told to stop.

    Once `watch_tx` names the height the chain had when a transaction was
    sent, each node's first sight of it is recorded: the transaction in its
    mempool (nothing else is pending on this network), or a block above that
    height with more than the coinbase kernel, for a node that first meets it
    mined."""

    def __init__(self, nodes, period):
        self.nodes, self.period = nodes, period
        self.stop = threading.Event()
        self.tx_height = None
        self.tx_seen = {}
        self.tip_since = {}  # node -> (tip, when the node first reported it)
        self.threads = [threading.Thread(target=self.loop, args=(n,), daemon=True) for n in nodes]

    def watch_tx(self, height):
        self.tx_seen = {}
        self.tx_height = height

    def note_tx(self, n, st):
        if self.tx_height is None or n.i in self.tx_seen:
            return
        if (st.get("mempool") or 0) > 0:
            self.tx_seen[n.i] = time.monotonic()
            return
        tip = st.get("tip_height")
        if tip is not None and tip > self.tx_height:
            got = n.rpc("get_headers", {"from": self.tx_height + 1, "limit": 64}, timeout=5)
            if any(h.get("kernels", 0) > 1 for h in got.get("headers", [])):
                self.tx_seen[n.i] = time.monotonic()

    def loop(self, n):
        while not self.stop.is_set():
            code = n.proc.poll() if n.proc and not n.restarting else None
            if code is not None and n.exited is None:
                n.exited = code
                log(f"node {n.i} ended by itself, exit status {code}")
            try:
                st = n.rpc("status", timeout=5)
                with n.lock:
                    n.state = st
                if self.tip_since.get(n.i, (None,))[0] != st.get("tip"):
                    self.tip_since[n.i] = (st.get("tip"), time.monotonic())
                self.note_tx(n, st)
            except (OSError, ValueError, RuntimeError):
                pass
            n.sample_rss()
            self.stop.wait(self.period)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)


class Miners:
    """The two mining nodes, paused and resumed by a restart.

    The blocks each found are read from its status before every restart,
    since the node's count starts again at zero. With `keep` set the miners
    are never paused: the run then measures convergence while blocks keep
    coming."""

    def __init__(self, nodes, keep):
        self.nodes, self.keep = nodes, keep
        self.found_before = [0] * len(nodes)
        self.on = True

    def mined(self):
        return [self.found_before[k] + (n.state.get("blocks_found") or 0 if n.mining else 0)
                for k, n in enumerate(self.nodes)]

    def switch(self, on):
        if self.keep or on == self.on:
            return
        for k, n in enumerate(self.nodes):
            if n.mining:
                self.found_before[k] += n.state.get("blocks_found") or 0
            n.restart(on)
        self.on = on
        # Back once each answers status and holds a session again.
        wait_until("the restarted miners", lambda: all(
            n.tip()[0] and (n.state.get("peers") or 0) > 0 for n in self.nodes), 60, 0.2)

    def outmine(self, k, work):
        """Lets paused miner `k` alone mine until its chain outweighs `work`, then
        pauses it again: the block a live network would have found next.

        Returns the seconds that took, or None if it found nothing in time."""
        n = self.nodes[k]
        n.restart(True)
        t = wait_until("a block past the tie", lambda: tip_work(n) > work, 120, 0.1)
        self.found_before[k] += n.state.get("blocks_found") or 0
        n.restart(False)
        wait_until("the paused miner", lambda: n.tip()[0] and (n.state.get("peers") or 0) > 0, 60, 0.2)
        return t


class Meter:
    """The machine's load and the shared switch's busiest second, per phase of the run.

    Every packet between two nodes crosses the one switch joining the
    namespaces, a single-threaded process: once it needs a whole processor the
    links are slower and lossier than their filters say, and the run measures
    the switch. A load far above the processor count means the nodes' threads
    wait for a processor, and a lock hold then counts that wait too."""

    def __init__(self, net):
        self.net = net
        self.phase = "start"
        self.phases = []  # in order of first use
        self.hub_peak = {}  # phase -> largest share of one processor in a second
        self.load_peak = {}  # phase -> largest 1-minute load average seen
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def enter(self, phase):
        self.phase = phase

    def loop(self):
        last = (time.monotonic(), self.net.hub_cpu_seconds())
        while not self.stop.wait(1.0):
            now = (time.monotonic(), self.net.hub_cpu_seconds())
            phase = self.phase
            if phase not in self.phases:
                self.phases.append(phase)
            if last[1] is not None and now[1] is not None and now[0] > last[0]:
                share = (now[1] - last[1]) / (now[0] - last[0])
                self.hub_peak[phase] = max(self.hub_peak.get(phase, 0.0), share)
            self.load_peak[phase] = max(self.load_peak.get(phase, 0.0), os.getloadavg()[0])
            last = now

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)

    def rows(self):
        phases = [p for p in self.phases if p in self.load_peak]
        names = " / ".join(phases)
        return [f"| machine load, highest 1-minute average ({names}; {os.cpu_count()} processors) | " +
                " / ".join(f"{self.load_peak[p]:.0f}" for p in phases) + " |",
                f"| shared switch, busiest second in processor share ({names}) | " +
                " / ".join(f"{100 * self.hub_peak[p]:.0f} %" if p in self.hub_peak else "?" for p in phases) + " |"]


def wait_until(what, pred, timeout, step=0.1):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if pred():
            return time.monotonic() - start
        time.sleep(step)
    log(f"gave up waiting for {what} after {timeout:.0f} s")
    return None


def one_tip(nodes):
    tips = {n.tip()[0] for n in nodes}
    return len(tips) == 1 and None not in tips


def tip_work(node):
    """The total work of the node's chain, 0 while it has not answered."""
    with node.lock:
        w = node.state.get("total_work")
    try:
        return int(w)
    except (TypeError, ValueError):
        return 0


def heights(nodes):
    return sorted({n.tip()[1] for n in nodes if n.tip()[1] is not None})


def run_wallet(net, i, bin_dir, wallet_dir, *args):
    return net.run(f"{bin_dir}/corvantis-wallet", "--network", "devnet", "--datadir", wallet_dir, "--rpc",
                   f"127.0.0.1:{RPC_PORT}", *args, ns=net.names[i], check=False)


def send_transaction(net, nodes, bin_dir, miner, at):
    """Pays from the first miner's key to the last node's miner key, submitted at node `at`.

    The wallet program reads the miner seed file as its own seed: the miner's
    coinbase outputs are the wallet's coins."""
    wallet = f"{net.work}/wallet"
    os.makedirs(wallet, mode=0o700, exist_ok=True)
    shutil.copyfile(f"{nodes[miner].dir}/miner.seed", f"{wallet}/wallet.seed")
    os.chmod(f"{wallet}/wallet.seed", 0o600)
    payee = f"{net.work}/payee"
    os.makedirs(payee, mode=0o700, exist_ok=True)
    r = run_wallet(net, at, bin_dir, payee, "address")
    if r.returncode != 0:
        return None, f"payee address: {r.stderr.strip()}"
    to = r.stdout.strip().splitlines()[-1].strip()
    r = run_wallet(net, at, bin_dir, wallet, "sync")
    if r.returncode != 0:
        return None, f"wallet sync: {r.stderr.strip()}"
    r = run_wallet(net, at, bin_dir, wallet, "send", "--to", to, "--amount", "1")
    if r.returncode != 0:
        return None, f"send: {r.stderr.strip()}"
    return time.monotonic(), None


def stop_nodes(nodes):
    for n in nodes:
        if n.proc and n.proc.poll() is None:
            n.proc.send_signal(signal.SIGTERM)
    for n in nodes:
        if n.proc:
            try:
                n.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                n.proc.kill()


def lock_holds_us(nodes):
    """Each node's longest hold: its largest over every run of it (a restarted
    miner logs a line at each stop)."""
    holds = []
    for n in nodes:
        try:
            with open(n.log_path, errors="replace") as f:
                for line in f:
                    if "longest state-lock hold" in line and "us=" in line:
                        at = line.split("at=", 1)[1].split()[0] if "at=" in line else "?"
                        holds.append((int(line.rsplit("us=", 1)[1].split()[0]), n.i, at))
        except (OSError, ValueError):
            continue
    best = {}
    for h in holds:
        if h[1] not in best or h > best[h[1]]:
            best[h[1]] = h
    return list(best.values())


def keep_logs(net, dest):
    os.makedirs(dest, exist_ok=True)
    for i in range(net.args.nodes):
        src = f"{net.work}/node{i}.log"
        if os.path.exists(src):
            shutil.copyfile(src, f"{dest}/node{i}.log")
    log(f"node logs kept in {dest}")


def fmt_s(v):
    return "not reached" if v is None else f"{v:.1f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default="build/apps", help="directory holding corvantisd and corvantis-wallet")
    ap.add_argument("--nodes", type=int, default=25)
    ap.add_argument("--peers", type=int, default=3, help="peers each node is told to connect to")
    ap.add_argument("--delay-min", type=int, default=50, help="per-link delay, ms")
    ap.add_argument("--delay-max", type=int, default=200)
    ap.add_argument("--loss", type=int, default=2, help="per-link loss, percent")
    ap.add_argument("--warmup-height", type=int, default=15, help="blocks mined before the transaction")
    ap.add_argument("--start-spread", type=float, default=30.0,
                    help="seconds over which the nodes are started, one after another")
    ap.add_argument("--keep-mining", action="store_true",
                    help="never pause the miners: the heal then races the blocks mined meanwhile")
    ap.add_argument("--cut-seconds", type=float, default=60.0, help="how long the halves stay apart")
    ap.add_argument("--converge-timeout", type=float, default=300.0)
    ap.add_argument("--miner-threads", type=int, default=1,
                    help="mining threads of each miner (CV_MINING_THREADS); 0 leaves the node's default, "
                         "one per processor but one, which takes the machine from the other nodes")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--malloc-arenas", type=int, default=0,
                    help="the nodes' MALLOC_ARENA_MAX; 0 leaves the C library's default. A node starts a "
                         "thread per writer, fetch and dial, and each arena keeps what its threads freed: "
                         "at 100 nodes that is most of the memory the nodes hold")
    ap.add_argument("--check-threads", type=int, default=0,
                    help="the nodes' CORVANTIS_CHECK_THREADS; 0 leaves the node's default, one per processor "
                         "but one. Every node of the run then takes the whole machine for each page it checks, "
                         "as if it had the machine to itself")
    ap.add_argument("--log-level", default="info", help="the nodes' CORVANTIS_LOG")
    ap.add_argument("--keep-logs", metavar="DIR", help="copy every node's log into DIR before cleaning up")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the network test needs root (network namespaces, taps, nftables)")
    for tool in ("vde_switch", "wirefilter", "nft", "ip"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: scripts/install-deps.sh installs it")
    bin_dir = os.path.abspath(args.bin)
    if not os.access(f"{bin_dir}/corvantisd", os.X_OK):
        sys.exit(f"no corvantisd in {bin_dir}")

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    net = Net(args)
    results = {}
    notes = []
    try:
        net.build()
        n = args.nodes
        rng = random.Random(args.seed)
        halves = (list(range(0, (n + 1) // 2)), list(range((n + 1) // 2, n)))
        miner_ids = (halves[0][0], halves[1][0])
        nodes = [Node(net, i) for i in range(n)]
        meter = Meter(net).__enter__()
        # Spread over --start-spread seconds: nodes that all start in one second
        # open every session at once, and every session a node accepted is
        # hung up by the introduction rule 30 s later, so the whole network
        # would drop its sessions in the same second, every 30 s. No real
        # network starts that way.
        for node in nodes:
            others = [j for j in range(n) if j != node.i]
            mine = node.i in miner_ids
            extra = {"CV_MINING_THREADS": str(args.miner_threads)} if mine and args.miner_threads > 0 else {}
            node.start(bin_dir, rng.sample(others, min(args.peers, len(others))), mine, extra)
            time.sleep(args.start_spread / n)
        log(f"{n} nodes started; miners {miner_ids[0]} and {miner_ids[1]}, halves of {len(halves[0])} and "
            f"{len(halves[1])}")
        with Watcher(nodes, 0.25) as watcher:
            up = wait_until("every RPC", lambda: all(nd.tip()[0] for nd in nodes), 60)
            if up is None:
                raise RuntimeError("not every node answered status within 60 s")
            miners = Miners([nodes[m] for m in miner_ids], args.keep_mining)
            paused = not args.keep_mining
            try:
                log(f"mining to height {args.warmup_height}")
                wait_until("warm-up height", lambda: max(heights(nodes) or [0]) >= args.warmup_height, 600, 0.5)
                meter.enter("warm-up")
                miners.switch(False)
                t = wait_until("one tip after warm-up", lambda: one_tip(nodes), args.converge_timeout, 0.25)
                results["warmup_tip"] = t
                log(f"warm-up: one tip {fmt_s(t)}{' after the miners paused' if paused else ''}; "
                    f"heights {heights(nodes)}")

                # A transaction submitted at a node far from the miners, with mining paused so it
                # stays in the mempools while it spreads.
                # A node away from the paying miner that shares its tip, the far half
                # first; the wallet must see the miner's coins there. The miner itself
                # when no other node holds its tip.
                tip0 = nodes[miner_ids[0]].tip()[0]
                order = list(reversed(halves[1])) + list(reversed(halves[0]))
                on_tip = [i for i in order if i not in miner_ids and nodes[i].tip()[0] == tip0]
                at = on_tip[0] if on_tip else miner_ids[0]
                if os.access(f"{bin_dir}/corvantis-wallet", os.X_OK):
                    meter.enter("transaction")
                    watcher.watch_tx(max(heights(nodes) or [0]))
                    sent, err = send_transaction(net, nodes, bin_dir, miner_ids[0], at)
                    if err:
                        notes.append(f"transaction not sent: {err}")
                        log(notes[-1])
                    else:
                        need = math.ceil(TX_REACH_SHARE * n)
                        t = wait_until(f"the transaction at {need} nodes", lambda: len(watcher.tx_seen) >= need,
                                       180, 0.1)
                        seen = sorted(watcher.tx_seen.values())
                        results["tx_reach"] = None if t is None else seen[need - 1] - sent
                        results["tx_nodes"] = len(seen)
                        log(f"transaction sent at node {at}, seen by {len(seen)} nodes; 95 % after "
                            f"{fmt_s(results['tx_reach'])}")
                        if seen:
                            results["tx_median"] = statistics.median(seen) - sent
                            late = sorted(watcher.tx_seen.items(), key=lambda kv: -kv[1])[:3]
                            log("transaction: median node " + fmt_s(results["tx_median"]) + "; last " +
                                ", ".join(f"node {i} {t - sent:.1f} s" for i, t in late))
                else:
                    notes.append("no corvantis-wallet built: the transaction was not sent")
                    log(notes[-1])

                meter.enter("cut")
                net.partition(halves)
                log(f"network cut in halves for {args.cut_seconds:.0f} s")
                before = max(heights(nodes) or [0])
                cut_at = time.monotonic()
                miners.switch(True)
                time.sleep(max(0.0, args.cut_seconds - (time.monotonic() - cut_at)))
                # Paused before the heal, so that the time to one tip starts
                # with the miners back and settled in their halves.
                miners.switch(False)
                tips_a = {nodes[i].tip()[0] for i in halves[0]}
                tips_b = {nodes[i].tip()[0] for i in halves[1]}
                log(f"cut: heights {heights(nodes)} (from {before}); tips in half A {len(tips_a)}, "
                    f"in half B {len(tips_b)}, shared {len(tips_a & tips_b)}")
                results["forked"] = not (tips_a & tips_b)
                # Two halves that end the cut at equal work stay on their own
                # tips with the miners paused: nothing makes either branch the
                # heavier. A live network breaks such a tie with its next block,
                # so the first miner finds one more before the heal; the time to
                # one tip then measures the nodes, not a tie no node can settle.
                work_a = max(tip_work(nodes[i]) for i in halves[0])
                work_b = max(tip_work(nodes[i]) for i in halves[1])
                if paused and results["forked"] and work_a == work_b:
                    t = miners.outmine(0, work_a)
                    results["tie"] = t
                    notes.append(f"the halves ended the cut at equal work ({work_a}); miner {miner_ids[0]} "
                                 f"mined past it before the heal, in {fmt_s(t)}")
                    log(notes[-1])
                net.heal()
                meter.enter("heal")
                log("healed" + ("; miners paused" if paused else "; the miners keep mining"))
                healed_at = time.monotonic()
                t = wait_until("one tip after the heal", lambda: one_tip(nodes), args.converge_timeout, 0.1)
                results["heal_tip"] = t
                log(f"after the heal: {fmt_s(t)}; heights {heights(nodes)}")
                # The nodes that took longest to reach the tip they ended on.
                late = sorted(((since - healed_at, i) for i, (_, since) in watcher.tip_since.items()), reverse=True)
                if late:
                    results["heal_median"] = statistics.median(max(0.0, d) for d, _ in late)
                    log("after the heal: median node " + fmt_s(results["heal_median"]) + "; last " +
                        ", ".join(f"node {i} {d:.1f} s" for d, i in late[:3]))
            finally:
                results["mined"] = miners.mined()
            rss = sorted(nd.peak_rss_kib for nd in nodes)
        meter.__exit__()
        stop_nodes(nodes)
        holds = lock_holds_us(nodes)
        print()
        print(f"| measure ({n} nodes, {args.delay_min}-{args.delay_max} ms links, {args.loss} % loss) | value |")
        print("|---|---|")
        print(f"| one tip after the heal ({args.cut_seconds:.0f} s cut, "
              f"{'miners paused at the heal' if paused else 'miners still mining'}) | "
              f"{fmt_s(results.get('heal_tip'))} |")
        if "heal_median" in results:
            print(f"| median node on its final tip after the heal | {fmt_s(results['heal_median'])} |")
        if "tx_reach" in results:
            print(f"| transaction at 95 % of nodes (reached {results['tx_nodes']}/{n}) | "
                  f"{fmt_s(results['tx_reach'])} |")
            if "tx_median" in results:
                print(f"| transaction at the median node | {fmt_s(results['tx_median'])} |")
        else:
            print("| transaction at 95 % of nodes | not measured |")
        if holds:
            worst = max(holds)
            print(f"| longest state-lock hold, any node (node {worst[1]}, at {worst[2]}) | {worst[0] / 1000:.1f} ms |")
            print(f"| longest state-lock hold, median of nodes | {statistics.median(h for h, _, _ in holds) / 1000:.1f} ms |")
            sites = {}
            for h, _, at in holds:
                sites[at] = sites.get(at, 0) + 1
            print("| longest state-lock hold, sites (nodes) | " +
                  ", ".join(f"{at} ({k})" for at, k in sorted(sites.items(), key=lambda x: -x[1])) + " |")
        else:
            print("| longest state-lock hold | not reported by the nodes |")
        print(f"| peak RSS per node, median / max | {statistics.median(rss) / 1024:.1f} / {rss[-1] / 1024:.1f} MiB |")
        for row in meter.rows():
            print(row)
        print(f"| blocks mined by the two miners | {results['mined'][0]} + {results['mined'][1]} |")
        print(f"| halves on different tips at the end of the cut | {'yes' if results.get('forked') else 'no'} |")
        print(f"| one tip after the warm-up{' (miners paused)' if paused else ''} | "
              f"{fmt_s(results.get('warmup_tip'))} |")
        if args.malloc_arenas > 0:
            notes.append(f"the nodes ran with MALLOC_ARENA_MAX={args.malloc_arenas}")
        if args.check_threads > 0:
            notes.append(f"the nodes ran with CORVANTIS_CHECK_THREADS={args.check_threads}")
        for nd in nodes:
            if nd.exited is not None:
                notes.append(f"node {nd.i} ended by itself during the run, exit status {nd.exited}")
        for note in notes:
            print(f"\nnote: {note}")
        ok = results.get("heal_tip") is not None
        return 0 if ok else 1
    except Stop as s:
        log(f"stopped by {s}; cleaning up")
        return 130
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if args.keep_logs:
            keep_logs(net, args.keep_logs)
        net.cleanup()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)


if __name__ == "__main__":
    sys.exit(main())
