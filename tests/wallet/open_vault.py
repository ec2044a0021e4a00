#!/usr/bin/env python3
"""Opens a Corvantis vault envelope without any of the wallet's own code.

Usage: open_vault.py ENVELOPE PASSWORD NETWORK OUT

Reads the header field by field, derives the key with Argon2id (64 MiB,
3 passes, 4 lanes, version 0x13), opens the XChaCha20-Poly1305 box with the
55 header bytes as associated data and writes the plaintext to OUT. Exits
with status 1 and a message on standard error when anything does not match.
"""
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

NETWORKS = {"mainnet": 0, "testnet": 1, "devnet": 2}


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    path, password, network, out = sys.argv[1:]
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 71:
        fail("short envelope: %d bytes" % len(data))
    if data[0:8] != b"CVVAULT\x00":
        fail("bad magic")
    fmt, kdf, net = data[8], data[9], data[10]
    (protocol,) = struct.unpack("<I", data[11:15])
    if (fmt, kdf, protocol) != (1, 1, 8):
        fail("format %d, kdf %d, protocol %d" % (fmt, kdf, protocol))
    if net != NETWORKS[network]:
        fail("network byte %d" % net)
    salt, nonce = data[15:31], data[31:55]
    key = hash_secret_raw(password.encode("utf-8"), salt, time_cost=3, memory_cost=65536,
                          parallelism=4, hash_len=32, type=Type.ID, version=19)
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(data[55:], data[0:55], nonce, key)
    with open(out, "wb") as f:
        f.write(plain)


if __name__ == "__main__":
    main()
