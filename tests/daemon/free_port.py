#!/usr/bin/env python3
"""A loopback port the operating system has just handed out (bound to port 0, then released)."""
import socket

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
