#!/usr/bin/env python3
"""Holds a loopback port the operating system hands out, listening, until killed (at most 120 s); prints it."""
import socket
import sys
import time

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    sys.stdout.close()
    time.sleep(120)
