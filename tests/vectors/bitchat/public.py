#!/usr/bin/env python3
"""Bitchat public frames of one scripted peer, packed by hand from the format tables; writes public.json.

The peer's Noise static key and Ed25519 signing key come from fixed seeds; its sender id is the first
8 bytes of SHA-256 of the Noise public key. Its announcement is the TLV list 0x01 nickname, 0x02 Noise
key, 0x03 signing key. Frames are broadcast (no recipient) and signed over the preimage of wire.py:
header and sender with TTL 0 and flags & 0x05, then the payload, padded to a block.

Run: python3 tests/vectors/bitchat/public.py > tests/vectors/bitchat/public.json
"""

import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire import file_packet, pad  # noqa: E402

NOISE_SEED = bytes(range(0x40, 0x60))
SIGNING_SEED = bytes(range(0x60, 0x80))
NOISE = X25519PrivateKey.from_private_bytes(NOISE_SEED)
SIGNING = Ed25519PrivateKey.from_private_bytes(SIGNING_SEED)
NOISE_PUBLIC = NOISE.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
SIGNING_PUBLIC = SIGNING.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
SENDER = hashlib.sha256(NOISE_PUBLIC).digest()[:8]
TIME = 0x0000018BCFE56800
NICKNAME = "  Pat\u200b  Peer "


def header(version, type_, ttl, flags, length):
    width = ">H" if version == 1 else ">I"
    return struct.pack(">BBBQB", version, type_, ttl, TIME, flags) + struct.pack(width, length)


def signed(version, type_, ttl, payload):
    image = pad(header(version, type_, 0, 0x00, len(payload)) + SENDER + payload)
    signature = SIGNING.sign(image)
    body = header(version, type_, ttl, 0x02, len(payload)) + SENDER + payload + signature
    return {"frame": body.hex(), "preimage": image.hex(), "signature": signature.hex(), "payload": payload.hex()}


def announcement(nickname):
    name = nickname.encode()
    return (bytes([0x01, len(name)]) + name + bytes([0x02, 32]) + NOISE_PUBLIC
            + bytes([0x03, 32]) + SIGNING_PUBLIC)


def main():
    message = "hello from the scripted peer".encode()
    photo = file_packet("pat.jpg", "image/jpeg", bytes(range(7, 7 + 120)))
    out = {
        "source": "packed by tests/vectors/bitchat/public.py from the format tables",
        "noisePublicKey": NOISE_PUBLIC.hex(),
        "signingPublicKey": SIGNING_PUBLIC.hex(),
        "sender": SENDER.hex(),
        "time": TIME,
        "nickname": NICKNAME,
        "cleanNickname": "Pat Peer",
        "text": message.decode(),
        "announce": signed(1, 1, 7, announcement(NICKNAME)),
        "message": signed(1, 2, 7, message),
        "messageTtl3": signed(1, 2, 3, message),
        "leave": signed(1, 3, 7, b""),
        "file": signed(2, 34, 7, photo),
    }
    json.dump(out, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
