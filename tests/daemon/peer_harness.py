"""Real corvantisd processes and scripted peers on loopback, for the tests
that try the shipped node the way a hostile or careless peer would.

Every node is started with PR_SET_PDEATHSIG, so a test that dies takes its
nodes with it; every wait is bounded in time.
"""
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import time

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def until(pred, timeout, step=0.1):
    """pred() polled until it is true or `timeout` seconds passed; its last value."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


class Node:
    """One `corvantisd run` on a devnet data directory, ports from the OS."""

    def __init__(self, binary, datadir, args=(), env=None, mine=False, listen_port=None, listen_host="127.0.0.1"):
        self.binary = binary
        self.datadir = datadir
        self.p2p_port = listen_port or free_port()
        self.rpc_port = free_port()
        self.log_path = os.path.join(os.path.dirname(datadir), os.path.basename(datadir) + ".log")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
        full_env["NO_COLOR"] = "1"
        full_env.setdefault("CV_MINING_THREADS", "1")
        full_env.update(env or {})
        cmd = [binary, "--network", "devnet", "run", "--datadir", datadir,
               "--listen", f"{listen_host}:{self.p2p_port}", "--rpc-listen", f"127.0.0.1:{self.rpc_port}",
               "--proxy", "off"]
        if mine:
            cmd.append("--mine")
        cmd += list(args)
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(cmd, stdout=self.log_file, stderr=subprocess.STDOUT, env=full_env,
                                     preexec_fn=_die_with_parent)
        check(self.wait_log("node online", 30), f"node never came online:\n{self.log()}")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern, timeout):
        rx = re.compile(pattern)
        return until(lambda: rx.search(self.log()), timeout)

    def rpc(self, method, params=None):
        with socket.create_connection(("127.0.0.1", self.rpc_port), timeout=20) as s:
            s.sendall((json.dumps({"method": method, "params": params or {}, "id": 1}) + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n") and len(reply) < 1 << 24:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        answer = json.loads(reply)
        check(answer.get("error") is None, f"rpc {method}: {answer.get('error')}")
        return answer["result"]

    def status(self):
        return self.rpc("status")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()


class Peer:
    """A scripted peer: newline-JSON over one TCP connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    @classmethod
    def dial(cls, port, timeout=10, host="127.0.0.1", source=None):
        return cls(socket.create_connection((host, port), timeout=timeout,
                                            source_address=(source, 0) if source else None))

    def send(self, msg):
        self.sock.sendall((json.dumps(msg, separators=(",", ":")) + "\n").encode())

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv(self, timeout=10):
        """The next message, or None when the peer hung up or nothing came in time."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except (socket.timeout, ConnectionError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def recv_type(self, kind, timeout=10):
        """The next message of `kind`, others skipped; None on a hang-up or time-out."""
        end = time.monotonic() + timeout
        while True:
            m = self.recv(max(0.0, end - time.monotonic()))
            if m is None or m.get("type") == kind:
                return m

    def closed(self, timeout=10):
        """True once the node hung up (messages before that are read and dropped)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                return False
            except ConnectionError:
                return True
            if not chunk:
                return True
        return False

    def close(self):
        self.sock.close()


def hello(status, height=None, tip=None, listen_port=0, kind="hello"):
    """A hello (or hello_ok) for the node whose RPC status is given."""
    m = {"type": kind, "wire": 6, "network": "devnet", "genesis": status["genesis"],
         "height": status["blocks"] if height is None else height, "tip": tip or status["tip"]}
    if kind == "hello":
        m["agent"] = "script/1"
    m.update({"listen_port": listen_port, "pruned": False, "first_height": 0, "compact": False})
    return m


def introduce(port, status, source=None, **kw):
    """A peer that dialled the node and finished the handshake; the hello_ok answer too."""
    p = Peer.dial(port, source=source)
    p.send(hello(status, **kw))
    ok = p.recv_type("hello_ok")
    check(ok is not None, "no hello_ok")
    return p, ok


class Listener:
    """A port that records who dialled it and, given a node's status, answers hellos."""

    def __init__(self, answer_status=None, port=0, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.answer_status = answer_status
        self.accepted = []  # the first bytes each connection sent

    def accept(self, timeout):
        """The next connection, or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            c.settimeout(10)
            return c
        return None

    def poll(self, timeout):
        """Accepts connections for up to `timeout` seconds."""
        end = time.monotonic() + timeout
        while (c := self.accept(end - time.monotonic())) is not None:
            c.settimeout(3)
            try:
                data = c.recv(4096)
                if self.answer_status and data.startswith(b'{"type":"hello"'):
                    c.sendall((json.dumps(hello(self.answer_status, kind="hello_ok")) + "\n").encode())
                    time.sleep(0.5)
            except (socket.timeout, ConnectionError):
                data = b""
            self.accepted.append(data)
            c.close()
        return self.accepted

    def dialled_by(self, status, timeout=20, after=""):
        """The connection of a node that dialled here, its hello answered
        with hello_ok followed by `after` (lines) in the same write."""
        c = self.accept(timeout)
        check(c is not None, "the node never dialled")
        c.recv(65536)
        c.sendall((json.dumps(hello(status, kind="hello_ok")) + "\n" + after).encode())
        return c

    def close(self):
        self.sock.close()
