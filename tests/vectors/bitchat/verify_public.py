#!/usr/bin/env python3
"""Reads signed Bitchat version-1 broadcast frames and the signer's key as JSON on stdin
({"publicKey": hex, "frames": [hex, ...]}), builds each signature preimage from the format table
itself (header and sender with TTL 0 and flags & 0x05, the payload, padded to a block) and verifies
it. Prints one JSON object per frame: its fields and whether the signature holds."""

import json
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def pad(data):
    length = len(data)
    target = next((block for block in (256, 512, 1024, 2048) if block >= length + 16), length)
    n = target - length
    return data + bytes([n]) * n if 1 <= n <= 255 else data


def read(frame, key):
    version, type_, ttl, time, flags, length = struct.unpack(">BBBQBH", frame[:14])
    sender = frame[14:22]
    payload = frame[22:22 + length]
    signature = frame[22 + length:22 + length + 64]
    image = pad(struct.pack(">BBBQBH", version, type_, 0, time, flags & 0x05, length) + sender + payload)
    try:
        key.verify(signature, image)
        valid = True
    except InvalidSignature:
        valid = False
    return {"version": version, "type": type_, "ttl": ttl, "time": time, "flags": flags, "length": length,
            "sender": sender.hex(), "payload": payload.hex(), "signatureBytes": len(signature),
            "trailing": len(frame) - 22 - length - 64, "valid": valid}


def main():
    request = json.load(sys.stdin)
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(request["publicKey"]))
    json.dump([read(bytes.fromhex(frame), key) for frame in request["frames"]], sys.stdout)


if __name__ == "__main__":
    main()
