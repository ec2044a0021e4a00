#!/usr/bin/env python3
"""One line-delimited JSON request to a node's RPC port on loopback; prints the reply line."""
import json
import socket
import sys

port, method = int(sys.argv[1]), sys.argv[2]
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.sendall((json.dumps({"method": method, "params": {}, "id": 1}) + "\n").encode())
    reply = b""
    while not reply.endswith(b"\n") and len(reply) < 1 << 20:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
print(reply.decode().strip())
