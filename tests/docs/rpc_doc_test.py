#!/usr/bin/env python3
"""docs/RPC.md's examples against a live devnet node.

Each "Request:" in the document is sent to a fresh devnet node whose chain
holds three blocks mined offline, and the answer is compared with the
"Answer (exact):" (byte for byte) or "Answer (shape):" (the same members in
the same order, values of the same kinds) that follows it. Every method the
node's RPC dispatches must have its own section. The node runs in a new
network namespace on its default ports, so nothing leaves the machine, and
it is stopped at the end.

    rpc_doc_test.py RPC.md BIN_DIR SOURCE_DIR
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

# A network namespace with only loopback, and a process namespace whose
# processes all end with it: the kernel stops every one of them when this
# test ends, however it ends.
UNSHARE = ["unshare", "-rn", "--pid", "--fork", "--kill-child"]


def die_with_parent():
    """Run in the child before exec: it gets SIGKILL when this process dies."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
import time

RPC_PORT = 17883
LIGHT_PORT = 17888


def examples(doc):
    """(request, mode, answer) for each example, in order."""
    lines = doc.splitlines()
    out = []

    def block_after(i):
        for j in range(i + 1, len(lines)):
            if lines[j].startswith("    ") and lines[j].strip():
                return j, lines[j][4:]
            if lines[j].strip():
                break
        sys.exit(f"no example line after line {i + 1}")

    i = 0
    while i < len(lines):
        if lines[i] == "Request:":
            j, request = block_after(i)
            k = j + 1
            while k < len(lines) and not lines[k].strip():
                k += 1
            m = re.fullmatch(r"Answer \((exact|shape)\):", lines[k] if k < len(lines) else "")
            if not m:
                sys.exit(f"no answer after the request on line {j + 1}")
            k, answer = block_after(k)
            out.append((request, m.group(1), answer))
            i = k
        i += 1
    return out


def same_shape(want, got, at="answer"):
    """Why `got` is not shaped as `want`, or None."""
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return f"{at}: an object expected"
        if list(want) != list(got):
            return f"{at}: members {list(got)}, expected {list(want)}"
        for key in want:
            why = same_shape(want[key], got[key], f"{at}.{key}")
            if why:
                return why
        return None
    if isinstance(want, list):
        if not isinstance(got, list):
            return f"{at}: an array expected"
        if bool(want) != bool(got):
            return f"{at}: {'an empty' if not want else 'a non-empty'} array expected"
        return same_shape(want[0], got[0], f"{at}[0]") if want else None
    kinds = (bool, int, float, str, type(None))
    for kind in kinds:
        if isinstance(want, kind):
            return None if isinstance(got, kind) and not (kind is int and isinstance(got, bool)) else \
                f"{at}: {json.dumps(got)} is not of the kind of {json.dumps(want)}"
    return f"{at}: unknown kind"


def rpc_line(request):
    with socket.create_connection(("127.0.0.1", RPC_PORT), timeout=30) as s:
        s.sendall((request + "\n").encode())
        return s.makefile(encoding="utf-8").readline().rstrip("\n")


def light(request):
    verb, rest = request.split(" ", 1)
    path, _, body = rest.partition(" ")
    c = http.client.HTTPConnection("127.0.0.1", LIGHT_PORT, timeout=30)
    c.request(verb, path, body=body.encode() if body else None,
              headers={"Content-Type": "application/json"} if body else {})
    return c.getresponse().read().decode()


def wait_online(log, proc):
    for _ in range(600):
        with open(log, errors="replace") as f:
            if "node online" in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def inside(doc_path, bindir, srcdir):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(doc_path) as f:
        doc = f.read()
    failures = []
    # Every method the node serves has its section.
    with open(os.path.join(srcdir, "src/node/rpc/dispatch.cpp")) as f:
        methods = set(re.findall(r'm == "(\w+)"', f.read()))
    methods.add("scan_subscribe")
    for m in sorted(methods):
        if f"### `{m}`" not in doc:
            failures.append(f"the RPC method {m} has no section")

    work = tempfile.mkdtemp(prefix="corvantis-rpc-doc.")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANTIS_", "CV_"))}
    env.update({"NO_COLOR": "1", "CORVANTIS_LOG": "warn", "HOME": work})
    d = os.path.join(work, "node")
    node = None
    try:
        subprocess.run([os.path.join(bindir, "corvantisd"), "--datadir", d, "mine", "--blocks", "3"], env=env,
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        log = os.path.join(work, "node.log")
        with open(log, "w") as out:
            node = subprocess.Popen([os.path.join(bindir, "corvantisd"), "--datadir", d, "run", "--listen",
                                     "127.0.0.1:0", "--proxy", "off", "--mobile-listen",
                                     f"127.0.0.1:{LIGHT_PORT}"], env=env, stdout=out, stderr=subprocess.STDOUT)
        if not wait_online(log, node):
            with open(log) as f:
                sys.exit("the node never came online:\n" + f.read())
        found = examples(doc)
        if len(found) < len(methods):
            failures.append(f"only {len(found)} examples for {len(methods)} methods")
        for request, mode, answer in found:
            got = light(request) if request.startswith(("GET ", "POST ")) else rpc_line(request)
            if mode == "exact":
                if got != answer:
                    failures.append(f"{request}\n  answered {got}\n  documented {answer}")
                continue
            why = same_shape(json.loads(answer), json.loads(got))
            if why:
                failures.append(f"{request}\n  {why}\n  answered {got[:400]}")
    finally:
        if node is not None and node.poll() is None:
            node.send_signal(signal.SIGINT)
            try:
                node.wait(timeout=30)
            except subprocess.TimeoutExpired:
                node.kill()
                node.wait()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("MISMATCH:", f)
    if failures:
        sys.exit(1)
    print(f"{len(found)} documented exchanges match the node")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        inside(*sys.argv[2:])
        return
    doc, bindir, srcdir = (os.path.abspath(a) for a in sys.argv[1:4])
    if shutil.which("unshare") is None or subprocess.run(
            UNSHARE + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("no network namespace available; skipped")
        sys.exit(77)
    r = subprocess.run(UNSHARE + [sys.executable, os.path.abspath(__file__), "--inside", doc, bindir, srcdir],
                       timeout=300, preexec_fn=die_with_parent)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
