#!/usr/bin/env python3
"""Runs the README's "First hour on devnet" as written, against a fresh home directory.

The section's indented lines are a transcript: "$ command" runs a command
(one shell, in order, so variables and functions carry over); the lines
below it are what it must print, in that order, with "…" standing for any
text. A command marked "# keeps running until Ctrl-C" runs in the
background and its lines are awaited; a block with "^C" stops the newest
background command still running, after the lines above "^C" have appeared,
and then expects the lines below it. Every step is bounded in time, and
every process is stopped at the end.

The run happens in a new network namespace (only its loopback is up), so the
default ports are free and nothing leaves the machine.

    first_hour_test.py README.md BIN_DIR        run it
    first_hour_test.py --check OUTPUT EXPECTED   (internal) match one output
"""
import os
import re
import shlex
import shutil
import signal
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

SECTION = "## First hour on devnet"
KEEPS_RUNNING = "# keeps running until Ctrl-C"
WAIT_SECONDS = 120


def pattern(line):
    return re.compile("".join(".*" if part == "…" else re.escape(part) for part in re.split("(…)", line)))


def missing_line(output, expected):
    """The first expected line not found, in order, in the output; None when all are."""
    lines = output.splitlines()
    at = 0
    for want in expected:
        p = pattern(want)
        while at < len(lines) and not p.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None


def parse(readme):
    text = readme.split(SECTION, 1)
    if len(text) != 2:
        sys.exit(f"no section {SECTION!r}")
    body = text[1].split("\n## ", 1)[0]
    steps = []  # ("run", command, background, expected) | ("stop", before, after)
    block = []
    for line in body.splitlines() + [""]:
        if line.startswith("    ") and line.strip():
            block.append(line[4:])
            continue
        if block:
            steps.extend(parse_block(block))
        block = []
    return steps


def parse_block(block):
    out = []
    if "^C" in block:
        i = block.index("^C")
        if any(b.startswith("$ ") for b in block):
            sys.exit("a ^C block holds no command")
        return [("stop", block[:i], block[i + 1:])]
    for line in block:
        if line.startswith("$ "):
            command = line[2:]
            background = command.endswith(KEEPS_RUNNING)
            if background:
                command = command[: -len(KEEPS_RUNNING)].rstrip()
            out.append(["run", command, background, []])
        elif out:
            out[-1][3].append(line)
    return [tuple(s) for s in out]


def script(steps, work):
    """The bash program that plays the steps."""
    me = shlex.quote(os.path.abspath(__file__))
    sh = [
        "set -u",
        # Job control: a background command keeps the default Ctrl-C, as it
        # has in a terminal of its own.
        "set -m",
        "BG=()",
        "BGOUT=()",
        "finish() { for p in \"${BG[@]}\"; do kill -INT \"$p\" 2>/dev/null; done",
        "  for p in \"${BG[@]}\"; do for _ in $(seq 300); do kill -0 \"$p\" 2>/dev/null || break; sleep 0.1; done;"
        " kill -KILL \"$p\" 2>/dev/null; wait \"$p\" 2>/dev/null; done; }",
        "trap finish EXIT",
        "failed() { echo \"FAILED at step $1: $2\"; echo \"--- its output:\"; tail -40 \"$3\"; exit 1; }",
        f"check() {{ python3 {me} --check \"$1\" \"$2\"; }}",
        # Waits until the output holds the lines, or the process has ended.
        f"await_lines() {{ for _ in $(seq {WAIT_SECONDS * 10}); do check \"$1\" \"$2\" >/dev/null && return 0;"
        " kill -0 \"$3\" 2>/dev/null || break; sleep 0.1; done; check \"$1\" \"$2\"; }",
        "ip link set lo up || exit 1",
        f"cd {shlex.quote(work)}/scratch",
    ]
    for n, step in enumerate(steps, 1):
        exp = os.path.join(work, f"expected.{n}")
        out = os.path.join(work, f"output.{n}")
        if step[0] == "run":
            _, command, background, expected = step
            with open(exp, "w") as f:
                f.write("".join(line + "\n" for line in expected))
            what = shlex.quote(f"{n} ({command[:60]})")
            sh.append(f"echo {shlex.quote(f'[{n}] $ ' + command)}")
            if background:
                sh.append(f"{command} >{out} 2>&1 &")
                sh.append(f"BG+=($!); BGOUT+=({out})")
                sh.append(f"await_lines {out} {exp} $! || failed {what} 'a promised line never came' {out}")
            else:
                sh.append(f"{{ {command}\n}} >{out} 2>&1 </dev/null || failed {what} \"exit status $?\" {out}")
                sh.append(f"check {out} {exp} || failed {what} 'a promised line is missing' {out}")
        else:
            _, before, after = step
            with open(exp, "w") as f:
                f.write("".join(line + "\n" for line in before))
            with open(exp + ".after", "w") as f:
                f.write("".join(line + "\n" for line in before + after))
            sh.append(f"echo '[{n}] ^C'")
            sh.append("[ ${#BG[@]} -gt 0 ] || { echo \"FAILED at step %d: nothing to stop\"; exit 1; }" % n)
            sh.append("P=${BG[-1]}; OUT=${BGOUT[-1]}; unset 'BG[-1]' 'BGOUT[-1]'")
            sh.append(f"await_lines $OUT {exp} $P || failed {n} 'a promised line never came' $OUT")
            sh.append("kill -INT $P")
            sh.append("for _ in $(seq 300); do kill -0 $P 2>/dev/null || break; sleep 0.1; done")
            sh.append("kill -0 $P 2>/dev/null && { kill -KILL $P; failed %d 'Ctrl-C did not stop it' $OUT; }" % n)
            sh.append("wait $P; ST=$?")
            # The node ends with 0; a program without a handler of its own ends
            # by the signal, as the shell reports it.
            sh.append(f"[ $ST = 0 ] || [ $ST = 130 ] || failed {n} \"stopped with status $ST\" $OUT")
            sh.append(f"check $OUT {exp}.after || failed {n} 'a promised line is missing after ^C' $OUT")
    sh.append("echo 'every step printed what the README promises'")
    return "\n".join(sh) + "\n"


def main():
    if sys.argv[1] == "--check":
        with open(sys.argv[2], errors="replace") as f:
            output = f.read()
        with open(sys.argv[3]) as f:
            expected = f.read().splitlines()
        miss = missing_line(output, expected)
        if miss is not None:
            print(f"missing: {miss}")
            sys.exit(1)
        return
    readme, bindir = sys.argv[1], os.path.abspath(sys.argv[2])
    if shutil.which("unshare") is None or subprocess.run(
            UNSHARE + ["true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("no network namespace available; skipped")
        sys.exit(77)
    with open(readme) as f:
        steps = parse(f.read())
    work = tempfile.mkdtemp(prefix="corvantis-first-hour.")
    try:
        os.makedirs(os.path.join(work, "home"))
        os.makedirs(os.path.join(work, "scratch"))
        with open(os.path.join(work, "play.sh"), "w") as f:
            f.write(script(steps, work))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CORVANTIS_", "CV_")) and k not in ("NO_COLOR",)}
        env["HOME"] = os.path.join(work, "home")
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["NO_COLOR"] = "1"
        r = subprocess.run(UNSHARE + ["bash", os.path.join(work, "play.sh")], env=env, timeout=900,
                           preexec_fn=die_with_parent)
        sys.exit(r.returncode)
    finally:
        # FIRST_HOUR_KEEP=1 keeps every step's output for a look.
        if os.environ.get("FIRST_HOUR_KEEP") == "1":
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
