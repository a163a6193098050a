#!/usr/bin/env python3
"""Bitchat wire vectors, packed by hand with struct from the format tables; writes wire.json.

Frames: version 1 is ver, type, TTL, u64 time (ms), flags, u16 length, sender (8), [recipient (8)],
payload, [signature (64)], padding; version 2 has a u32 length and, with flag 0x08, a route
(count byte and 8-byte hops) after the ids. Signatures are Ed25519 (RFC 8032 §7.1 TEST 1 key) over
the preimage: the header and ids with TTL 0 and flags & 0x05 (| 0x08 with a route), the route,
the payload section, padded to a block. Compressed payloads are raw DEFLATE (zlib, wbits -15).

Run: python3 tests/vectors/bitchat/wire.py > tests/vectors/bitchat/wire.json
"""

import hashlib
import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUBLIC = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
KEY = Ed25519PrivateKey.from_private_bytes(SEED)
SENDER = bytes(range(1, 9))
RECIPIENT = bytes.fromhex("a1a2a3a4a5a6a7a8")
TIME = 0x0000018BCFE56800
HOPS = [bytes.fromhex("1111111111111111"), bytes.fromhex("2222222222222222")]


def pad(data):
    length = len(data)
    target = next((block for block in (256, 512, 1024, 2048) if block >= length + 16), length)
    n = target - length
    return data + bytes([n]) * n if 1 <= n <= 255 else data


def header(version, type_, ttl, flags, length, time=TIME):
    width = ">H" if version == 1 else ">I"
    return struct.pack(">BBBQB", version, type_, ttl, time, flags) + struct.pack(width, length)


def frame(version, type_, ttl, flags, payload, recipient=None, route=None, time=TIME):
    if recipient is not None:
        flags |= 0x01
    if route is not None:
        flags |= 0x08
    out = header(version, type_, ttl, flags, len(payload), time) + SENDER
    if recipient is not None:
        out += recipient
    if route is not None:
        out += bytes([len(route)]) + b"".join(route)
    return out + payload


def preimage(version, type_, flags, payload, recipient=None, route=None, time=TIME):
    kept = flags & 0x05
    if recipient is not None:
        kept |= 0x01
    if route:
        kept |= 0x08
    out = header(version, type_, 0, kept, len(payload), time) + SENDER
    if recipient is not None:
        out += recipient
    if route:
        out += bytes([len(route)]) + b"".join(route)
    return pad(out + payload)


def signed(version, type_, ttl, flags, payload, recipient=None, route=None):
    image = preimage(version, type_, flags, payload, recipient, route)
    signature = KEY.sign(image)
    body = frame(version, type_, ttl, flags | 0x02, payload, recipient, route)
    return body + signature, image, signature


def deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def compressed(version, type_, declared, data):
    prefix = struct.pack(">H" if version == 1 else ">I", declared)
    return frame(version, type_, 7, 0x04, prefix + data)


def fragment_payload(stream, index, total, inner, data):
    return stream + struct.pack(">HHB", index, total, inner) + data


def file_packet(name, mime, content):
    out = b""
    if name is not None:
        encoded = name.encode()
        out += struct.pack(">BH", 0x01, len(encoded)) + encoded
    out += struct.pack(">BHI", 0x02, 4, len(content))
    encoded = mime.encode()
    out += struct.pack(">BH", 0x03, len(encoded)) + encoded
    out += struct.pack(">BI", 0x04, len(content)) + content
    return out


def media_id(name, sender16, recipient16):
    digest = hashlib.sha256(b"bitchat-private-media-message-v1")
    for part in (sender16.encode(), recipient16.encode(), name.encode()):
        digest.update(struct.pack(">I", len(part)) + part)
    return "media-" + digest.hexdigest()[:32]


def main():
    out = {"source": "packed by tests/vectors/bitchat/wire.py from the format tables",
           "publicKey": PUBLIC.hex(), "sender": SENDER.hex(), "recipient": RECIPIENT.hex(), "time": TIME}

    hi, hi_image, hi_signature = signed(1, 2, 7, 0x00, b"hi")
    out["hi"] = {"frame": hi.hex(), "preimage": hi_image.hex(), "signature": hi_signature.hex()}

    routed_payload = b"routed through two hops"
    routed, routed_image, _ = signed(2, 2, 5, 0x00, routed_payload, RECIPIENT, HOPS)
    out["routedV2"] = {"frame": routed.hex(), "preimage": routed_image.hex(), "payload": routed_payload.hex()}
    # The same flags in version 1 carry no route.
    v1_route = frame(1, 2, 3, 0x08, b"no route here")
    out["v1RouteFlag"] = {"frame": v1_route.hex(), "payload": b"no route here".hex()}

    text = (b"the quick brown fox jumps over the lazy dog; " * 12)[:500]
    data = deflate(text)
    out["compressed"] = {
        "payload": text.hex(),
        "v1": compressed(1, 2, len(text), data).hex(),
        "v2": compressed(2, 34, len(text), data).hex(),
        "declaredPlusOne": compressed(1, 2, len(text) + 1, data).hex(),
        "declaredMinusOne": compressed(1, 2, len(text) - 1, data).hex(),
        "zlibWrapped": compressed(1, 2, len(text), zlib.compress(text)).hex(),
        # A back reference of distance 1 before any output (fixed Huffman block).
        "distanceTooFar": compressed(1, 2, 3, bytes.fromhex("030200")).hex(),
    }

    private_payload = bytes(range(40))
    out["privateFile"] = {"payload": private_payload.hex(),
                          "frame": pad(frame(2, 17, 7, 0x00, private_payload, RECIPIENT)).hex()}

    content = bytes(i % 251 for i in range(1000))
    packet = file_packet("a.jpg", "image/jpeg", content)
    out["filePacket"] = {"name": "a.jpg", "mime": "image/jpeg", "content": content.hex(), "packet": packet.hex(),
                         "frame": frame(2, 34, 7, 0x00, packet).hex()}

    noise = bytes(range(0x40, 0x60))
    tag = bytes.fromhex("0102030405060708")
    announcement = (struct.pack(">BB", 0x01, 3) + b"ann" + struct.pack(">BB", 0x02, 32) + noise +
                    struct.pack(">BB", 0x03, 32) + PUBLIC + struct.pack(">BB", 0xA1, 8) + tag)
    out["announcement"] = {"nickname": "ann", "noiseKey": noise.hex(), "signingKey": PUBLIC.hex(), "tag": tag.hex(),
                           "payload": announcement.hex(), "peerId": hashlib.sha256(noise).digest()[:8].hex()}

    # A 600-byte RSR frame cut at a write length of 185: 150 data bytes a fragment.
    stream = bytes.fromhex("f0e1d2c3b4a59687")
    original = frame(1, 2, 6, 0x10, bytes((i * 7) % 256 for i in range(578)))
    assert len(original) == 600
    parts = [frame(1, 32, 6, 0x10, fragment_payload(stream, i, 4, 2, original[i * 150:(i + 1) * 150]))
             for i in range(4)]
    assert all(len(part) == 185 for part in parts)
    out["fragments185"] = {"stream": stream.hex(), "original": original.hex(), "fragments": [p.hex() for p in parts]}

    # Another client's fragments: 470 to 512 data bytes each.
    wide_original = frame(1, 2, 7, 0x00, bytes((i * 13 + 5) % 256 for i in range(1972 - 22)))
    sizes = [512, 490, 470, 500]
    offsets = [sum(sizes[:i]) for i in range(len(sizes))]
    wide = [frame(1, 32, 7, 0x00, fragment_payload(stream, i, 4, 2, wide_original[o:o + s]))
            for i, (o, s) in enumerate(zip(offsets, sizes))]
    out["wideFragments"] = {"original": wide_original.hex(), "fragments": [p.hex() for p in wide]}

    # A routed version-2 frame cut into version-2 fragments that carry its route.
    routed_original = frame(2, 2, 7, 0x00, bytes((i * 3) % 256 for i in range(700)), RECIPIENT, HOPS)
    routed_parts = [frame(2, 32, 7, 0x00, fragment_payload(stream, i, 2, 2, routed_original[i * 400:(i + 1) * 400]),
                          RECIPIENT, HOPS) for i in range(2)]
    out["routedFragments"] = {"original": routed_original.hex(), "fragments": [p.hex() for p in routed_parts]}

    sender_key = bytes(range(0x80, 0xA0))
    recipient_key = bytes(range(0xA0, 0xC0))
    sender16 = hashlib.sha256(sender_key).digest()[:8].hex()
    recipient16 = hashlib.sha256(recipient_key).digest()[:8].hex()
    names = ["img_x_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.JPG", "voice_0123456789abcdef.m4a"]
    out["mediaIds"] = {"senderKey": sender_key.hex(), "recipientKey": recipient_key.hex(), "senderId": sender16,
                       "recipientId": recipient16, "ids": {name: media_id(name, sender16, recipient16) for name in names}}

    json.dump(out, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
