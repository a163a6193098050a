#!/usr/bin/env python3
"""The far side of a private conversation, on noise.py's handshake and keys (we are its responder):
its transport ciphertexts (k1) of a peer state (0x21), a text (0x01), a read (0x02) and a delivered
(0x03) receipt and a file (0x20), and the ciphertexts (k2) it expects from us for a text, a read
receipt and our peer state at nonces 0-2. The payloads are written from the wire tables: fields of
one type byte, one length byte and UTF-8; peer state version 0x01, capabilities least significant
byte first, a 32-byte key; file entries with 2-byte lengths (name, 4-byte size, MIME type) and a
4-byte one for the content. Prints private.json."""
import contextlib, hashlib, io, json, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
with contextlib.redirect_stdout(io.StringIO()):
    import noise

def field(t, text):
    b = text.encode()
    return bytes([t, len(b)]) + b

def message(mid, content): return b"\x01" + field(0, mid) + field(1, content)
def receipt(kind, mid): return bytes([kind]) + mid.encode()
def peer_state(caps, key):
    value = caps.to_bytes(max(1, (caps.bit_length() + 7) // 8), "little")
    return b"\x21\x01" + bytes([1, len(value)]) + value + bytes([2, 32]) + key
def entry(t, value, width=2): return bytes([t]) + len(value).to_bytes(width, "big") + value
def file_packet(name, mime, content):
    return (b"\x20" + entry(1, name.encode()) + entry(2, len(content).to_bytes(4, "big"))
            + entry(3, mime.encode()) + entry(4, content, 4))

k1 = bytes.fromhex(noise.out["k1"]); k2 = bytes.fromhex(noise.out["k2"])
far_key = bytes(range(200, 232)); our_key = bytes(range(160, 192))
incoming = [
    ("peer_state", peer_state(0x300, far_key)),
    ("message", message("m-1", "hello \u00e9")),
    ("read", receipt(2, "m-1")),
    ("delivered", receipt(3, "m-0")),
    ("file", file_packet("notes.txt", "text/plain", b"private bytes")),
]
received = []
for n, (kind, plaintext) in enumerate(incoming):
    c = noise.framed(k1, n, plaintext)
    item = {"kind": kind, "ciphertext": c.hex()}
    if kind == "file":
        item["local_id"] = "local-" + hashlib.sha256(c).hexdigest()
    received.append(item)

out = {
    "resp_static": noise.out["resp_static"], "resp_ephemeral": noise.out["resp_ephemeral"],
    "init_peer_id": noise.out["init_peer_id"],
    "messages": noise.out["messages"],
    "far_key": far_key.hex(), "our_key": our_key.hex(),
    "received": received,
    "expected": {
        "message": {"content": "hi there", "id": "r-1",
                    "ciphertext": noise.framed(k2, 0, message("r-1", "hi there")).hex()},
        "read": {"id": "m-1", "ciphertext": noise.framed(k2, 1, receipt(2, "m-1")).hex()},
        "peer_state": {"capabilities": 0x300, "ciphertext": noise.framed(k2, 2, peer_state(0x300, our_key)).hex()},
    },
}
print(json.dumps(out, indent=2))
