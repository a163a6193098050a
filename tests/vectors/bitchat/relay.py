#!/usr/bin/env python3
"""Signed Bitchat frames and board records for the relay checks, packed by hand; writes relay.json.

Frames are version 1, signed with Ed25519 over the preimage of wire.py (header and ids with TTL 0
and flags & 0x05, the payload, padded to a block), the signature after the payload. The peer's
sender id is the first 8 bytes of SHA-256 of its Noise public key.

Board records (type-35 payloads) are TLV items of a tag byte, a u16 big-endian length and the
value: 1 kind (1 post, 2 deletion), 2 record id (16), 3 location cell, 4 text, 5 author key (32),
6 nickname, 7 creation ms (u64), 8 expiry ms (u64), 9 one byte, 10 signature (64), 11 deletion
value (8). A post signs 16 "bitchat-board-v1" id, cell, text (u16-length-prefixed), key,
nickname (prefixed), creation, expiry, tag 9; a deletion signs 20 "bitchat-board-del-v1" id,
tag 11. Each broken record is still signed over what its fields give, so only the named fault
can refuse it.

Run: python3 tests/vectors/bitchat/relay.py > tests/vectors/bitchat/relay.json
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
from wire import header, pad  # noqa: E402


def raw(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


NOISE = X25519PrivateKey.from_private_bytes(bytes(range(0x20, 0x40)))
SIGNING = Ed25519PrivateKey.from_private_bytes(bytes(range(0x90, 0xB0)))
OTHER_SIGNING = Ed25519PrivateKey.from_private_bytes(bytes(range(0xB0, 0xD0)))
AUTHOR = Ed25519PrivateKey.from_private_bytes(bytes(range(0xD0, 0xF0)))
NOISE_PUBLIC = raw(NOISE)
SIGNING_PUBLIC = raw(SIGNING)
SENDER = hashlib.sha256(NOISE_PUBLIC).digest()[:8]
STRANGER = bytes.fromhex("5151515151515151")
RECIPIENT = bytes.fromhex("a1a2a3a4a5a6a7a8")
TIME = 0x0000018BCFE56800
DAY = 86_400_000


def signed(type_, payload, key=SIGNING, sender=SENDER, recipient=None, ttl=7):
    flags = 0x01 if recipient is not None else 0x00
    ids = sender + (recipient if recipient is not None else b"")
    image = pad(header(1, type_, 0, flags, len(payload), TIME) + ids + payload)
    signature = key.sign(image)
    return (header(1, type_, ttl, flags | 0x02, len(payload), TIME) + ids + payload + signature).hex()


def unsigned(type_, payload, sender=SENDER, ttl=7):
    return (header(1, type_, ttl, 0x00, len(payload), TIME) + sender + payload).hex()


def announcement(signing_public):
    name = b"pat"
    return (bytes([0x01, len(name)]) + name + bytes([0x02, 32]) + NOISE_PUBLIC
            + bytes([0x03, 32]) + signing_public)


def tlv(tag, value):
    return bytes([tag]) + struct.pack(">H", len(value)) + value


def prefixed(value):
    return struct.pack(">H", len(value)) + value


RECORD_ID = bytes(range(0x30, 0x40))
AUTHOR_PUBLIC = raw(AUTHOR)


def post(cell=b"u4pruyd", text="board note \u00e9".encode(), nickname=b"pat", created=TIME,
         lifetime=7 * DAY, with_tag9=True, stray=b""):
    expires = struct.pack(">Q", created + lifetime)
    created = struct.pack(">Q", created)
    tag9 = b"\x05" if with_tag9 else b""
    message = (bytes([16]) + b"bitchat-board-v1" + RECORD_ID + prefixed(cell) + prefixed(text) + AUTHOR_PUBLIC
               + prefixed(nickname) + created + expires + tag9)
    items = (tlv(1, b"\x01") + tlv(2, RECORD_ID) + tlv(3, cell) + tlv(4, text) + tlv(5, AUTHOR_PUBLIC)
             + tlv(6, nickname) + tlv(7, created) + tlv(8, expires))
    if with_tag9:
        items += tlv(9, tag9)
    # An unknown tag is skipped.
    items += tlv(12, b"skip")
    return items + tlv(10, AUTHOR.sign(message)) + stray


def deletion(with_tag11=True):
    value = struct.pack(">q", -2)
    message = bytes([20]) + b"bitchat-board-del-v1" + RECORD_ID + (value if with_tag11 else b"")
    items = tlv(1, b"\x02") + tlv(2, RECORD_ID) + tlv(5, AUTHOR_PUBLIC)
    if with_tag11:
        items += tlv(11, value)
    return items + tlv(10, AUTHOR.sign(message))


def main():
    valid_post = post()
    tampered = bytearray(valid_post)
    tampered[tampered.index(b"board note")] ^= 0x01
    boards = {
        "post": (valid_post, True),
        "postSevenDays": (post(lifetime=7 * DAY), True),
        "postSevenDaysAndOneMs": (post(lifetime=7 * DAY + 1), False),
        "postZeroLifetime": (post(lifetime=0), False),
        "postCellWithA": (post(cell=b"u4pa"), False),
        "postEmptyCell": (post(cell=b""), True),
        "postWithoutTag9": (post(with_tag9=False), False),
        "postEmptyText": (post(text=b""), False),
        "postBadUtf8Text": (post(text=b"\xc3\x28"), False),
        "postTwoStrayBytes": (post(stray=b"\x07\x00"), True),
        "postTampered": (bytes(tampered), False),
        "deletion": (deletion(), True),
        "deletionWithoutTag11": (deletion(with_tag11=False), False),
    }
    out = {
        "source": "packed by tests/vectors/bitchat/relay.py from the format tables",
        "time": TIME,
        "sender": SENDER.hex(),
        "stranger": STRANGER.hex(),
        "recipient": RECIPIENT.hex(),
        "noisePublicKey": NOISE_PUBLIC.hex(),
        "signingPublicKey": SIGNING_PUBLIC.hex(),
        "otherSigningPublicKey": raw(OTHER_SIGNING).hex(),
        "frames": {
            "message": signed(2, b"relay me"),
            "ephemeral": signed(41, b"now"),
            "ephemeralDirected": signed(41, b"now", recipient=RECIPIENT),
            "announce": signed(1, announcement(SIGNING_PUBLIC)),
            # Announces the peer's keys under another sender id, signed by the peer.
            "announceWrongSender": signed(1, announcement(SIGNING_PUBLIC), sender=STRANGER),
            # Announces another signing key, and is signed by it.
            "announceOtherKey": signed(1, announcement(raw(OTHER_SIGNING)), key=OTHER_SIGNING),
            "messageByOtherKey": signed(2, b"relay me", key=OTHER_SIGNING),
            "messageUnsigned": unsigned(2, b"relay me"),
            "board": unsigned(35, valid_post),
            "boardTampered": unsigned(35, bytes(tampered)),
        },
        "boards": {name: {"record": record.hex(), "valid": valid} for name, (record, valid) in boards.items()},
    }
    json.dump(out, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
