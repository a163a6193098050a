#!/usr/bin/env python3
"""Public tunnel envelopes, packed by hand with struct from the format table; writes envelope.json.

An envelope is a version-1 Bitchat frame of type 160 (ver, type, TTL, u64 time in ms, flags, u16
length, 8-byte sender, payload, no padding) whose payload is the magic 87 68 76 01 followed by the
opaque bytes (one mesh frame). "built" is the frame the builder must write for its inputs;
"decodes" are frames that decode, with their opaque bytes; "refused" are frames that must not.

Run: python3 tests/vectors/bitchat/envelope.py > tests/vectors/bitchat/envelope.json
"""

import json
import struct
import zlib

MAGIC = bytes([87, 68, 76, 1])
SENDER = bytes(range(1, 9))
RECIPIENT = bytes.fromhex("a1a2a3a4a5a6a7a8")
TIME = 0x0000018BCFE56800


def frame(payload, ttl=7, flags=0, type_=160, recipient=None, signature=None, time=TIME):
    if recipient is not None:
        flags |= 0x01
    if signature is not None:
        flags |= 0x02
    out = struct.pack(">BBBQBH", 1, type_, ttl, time, flags, len(payload)) + SENDER
    if recipient is not None:
        out += recipient
    out += payload
    if signature is not None:
        out += signature
    return out


def compressed(payload, ttl=7):
    body = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = body.compress(payload) + body.flush()
    section = struct.pack(">H", len(payload)) + data
    return struct.pack(">BBBQBH", 1, 160, ttl, TIME, 0x04, len(section)) + SENDER + section


opaque = bytes([0x57, 0x4C]) + bytes(range(40))
largest = bytes((i * 7) & 0xFF for i in range(512 - 26))
over = bytes((i * 7) & 0xFF for i in range(512 - 26 + 1))

out = {
    "sender": SENDER.hex(),
    "time": TIME,
    "built": {"ttl": 3, "maxPacket": 185, "opaque": opaque.hex(), "frame": frame(MAGIC + opaque, ttl=3).hex()},
    "decodes": [
        {"name": "small", "frame": frame(MAGIC + opaque).hex(), "opaque": opaque.hex(), "ttl": 7},
        {"name": "512 bytes", "frame": frame(MAGIC + largest).hex(), "opaque": largest.hex(), "ttl": 7},
        {"name": "ttl 0", "frame": frame(MAGIC + b"\x01", ttl=0).hex(), "opaque": "01", "ttl": 0},
    ],
    "refused": {
        "513 bytes": frame(MAGIC + over).hex(),
        "recipient": frame(MAGIC + opaque, recipient=RECIPIENT).hex(),
        "signature": frame(MAGIC + opaque, signature=bytes(range(64))).hex(),
        "compressed": compressed(MAGIC + opaque).hex(),
        "flag 0x10": frame(MAGIC + opaque, flags=0x10).hex(),
        "ttl 8": frame(MAGIC + opaque, ttl=8).hex(),
        "only the magic": frame(MAGIC).hex(),
        "another magic": frame(bytes([87, 68, 76, 2]) + opaque).hex(),
        "another type": frame(MAGIC + opaque, type_=161).hex(),
    },
}
print(json.dumps(out, indent=2))
