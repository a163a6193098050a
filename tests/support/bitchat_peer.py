#!/usr/bin/env python3
"""The scripted Bitchat peer's own reading of what it was written: JSON lines on stdin, one request
a line, one answer a line. {"reassemble": [hex, ...]} takes version-1 type-32 fragments
(header | sender | payload: fragment id (8), index (2), total (2), inner type (1), data) and answers
{"ids": [hex, ...], "frame": hex} with the data joined in index order, or {"error": text}.
{"relay": hex} answers {"frame": hex}, the copy a Bitchat peer passes on: the TTL one lower, or
{"error": ...} at TTL 1 or less. {"stamp": hex, "ttl": n, "time": ms} answers {"frame": hex} with
that TTL and, when "time" is given, that timestamp, a signed frame signed again with the vectors'
peer key (tests/vectors/bitchat/public.py). The layout comes from the format tables, never from the
system under test.

The peer's Noise side ("Noise_XX_25519_ChaChaPoly_SHA256", empty prologue and handshake payloads,
the symmetric state of tests/vectors/bitchat/noise.py) keeps its state for the life of the process:
  {"noise": {"initiator": bool, "static": hex, "ephemeral": hex, "remote": hex, "time": ms,
             "writeLength": n}}       -> {"id": hex, "publicStatic": hex}: this peer's id and key
  {"start": true}                     -> {"writes": [hex, ...]}: message 1 in a type-16 frame
  {"take": [hex, ...]}                -> {"events": [...], "writes": [...]}: every value written to
      the peer, fragments joined; each type-16 frame for this peer is read as the next handshake
      message (and answered when it is this side's turn), each type-17 one decrypted and decoded
  {"send": {"kind": ...}}             -> {"writes": [...]}: a type-17 frame of a 0x01 message
      ("id", "content"), a 0x02 "read" or 0x03 "delivered" receipt ("id"), a 0x21 "peerState"
      ("capabilities", "key") or "raw" plaintext ("plaintext"); with "forge" its tag has one bit flipped
  "time": ms beside "start", "take" or "send" stamps that frame and the later ones with it
"writes" are the values to notify, in order: the frame whole, or its fragments where it is longer
than the write length."""

import contextlib
import io
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors", "bitchat"))
with contextlib.redirect_stdout(io.StringIO()):
    import noise  # noqa: E402  (its symmetric state and primitives)
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors", "bitchat"))


def fragment(data):
    version, type_, _ttl, _time, flags, length = struct.unpack(">BBBQBH", data[:14])
    if version != 1 or type_ != 32:
        raise ValueError("not a version-1 fragment")
    start = 22 + (8 if flags & 0x01 else 0)
    payload = data[start:start + length]
    stream, index, total, inner = struct.unpack(">8sHHB", payload[:13])
    return stream, index, total, inner, payload[13:]


def reassemble(pieces):
    parts = [fragment(bytes.fromhex(piece)) for piece in pieces]
    ids = sorted({part[0].hex() for part in parts})
    total = parts[0][2]
    by_index = {part[1]: part[4] for part in parts}
    if len(ids) != 1 or sorted(by_index) != list(range(total)):
        raise ValueError("incomplete or mixed fragments")
    return {"ids": ids, "inner": parts[0][3], "frame": b"".join(by_index[n] for n in range(total)).hex()}


BROADCAST = b"\xff" * 8


def pad(data):
    """Block padding of types 16 and 17: up to the first of 256, 512, 1024, 2048 that leaves 16 bytes
    free, n bytes of value n, only when n is 1 to 255."""
    target = next((size for size in (256, 512, 1024, 2048) if size >= len(data) + 16), len(data))
    n = target - len(data)
    return data + bytes([n]) * n if 1 <= n <= 255 else data


def build_frame(type_, sender, recipient, payload, time, ttl=7):
    flags = 0x01 if recipient is not None else 0
    data = struct.pack(">BBBQBH", 1, type_, ttl, time, flags, len(payload)) + sender
    data += (recipient or b"") + payload
    return pad(data) if type_ in (16, 17) else data


def parse_frame(data):
    version, type_, ttl, time, flags, length = struct.unpack(">BBBQBH", data[:14])
    if version != 1:
        raise ValueError("not a version-1 frame")
    sender = data[14:22]
    offset = 22
    recipient = None
    if flags & 0x01:
        recipient = data[22:30]
        offset = 30
    payload = data[offset:offset + length]
    if len(payload) != length:
        raise ValueError("short frame")
    if flags & 0x04:
        (size,) = struct.unpack(">H", payload[:2])
        payload = zlib.decompress(payload[2:], -15)
        if len(payload) != size:
            raise ValueError("bad compressed size")
    return {"type": type_, "ttl": ttl, "time": time, "flags": flags, "sender": sender, "recipient": recipient,
            "payload": payload}


def split(frame, sender, recipient, write_length, time, ttl=7, stream=None):
    """The values that carry one frame over a link of `write_length`: itself, or type-32 fragments of
    min(L, 512) - 43 (recipient) or - 35 data bytes each, at most 469."""
    if len(frame) <= min(write_length, 512):
        return [frame]
    size = min(min(write_length, 512) - (43 if recipient is not None else 35), 469)
    stream = stream or os.urandom(8)
    count = (len(frame) + size - 1) // size
    out = []
    for index in range(count):
        piece = frame[index * size:(index + 1) * size]
        payload = stream + struct.pack(">HHB", index, count, frame[1]) + piece
        out.append(build_frame(32, sender, recipient, payload, time, ttl))
    return out


def field(type_, text):
    data = text.encode()
    return bytes([type_, len(data)]) + data


def encode_plaintext(request):
    kind = request["kind"]
    if kind == "message":
        return b"\x01" + field(0, request["id"]) + field(1, request["content"])
    if kind in ("read", "delivered"):
        return bytes([2 if kind == "read" else 3]) + request["id"].encode()
    if kind == "peerState":
        caps = request["capabilities"]
        value = caps.to_bytes(max(1, (caps.bit_length() + 7) // 8), "little")
        key = bytes.fromhex(request["key"])
        return b"\x21\x01" + bytes([1, len(value)]) + value + bytes([2, len(key)]) + key
    if kind == "raw":
        return bytes.fromhex(request["plaintext"])
    raise ValueError("unknown payload kind " + kind)


def fields(data):
    out = {}
    offset = 0
    while offset < len(data):
        if offset + 2 > len(data) or offset + 2 + data[offset + 1] > len(data):
            raise ValueError("truncated field")
        out.setdefault(data[offset], data[offset + 2:offset + 2 + data[offset + 1]])
        offset += 2 + data[offset + 1]
    return out


def decode_plaintext(plain):
    """One received private payload as an event, from the type byte table."""
    event = {"plaintext": plain.hex()}
    if not plain:
        event["kind"] = "empty"
    elif plain[0] == 0x01:
        parts = fields(plain[1:])
        event.update(kind="message", id=parts[0].decode(), content=parts[1].decode())
    elif plain[0] in (0x02, 0x03):
        event.update(kind="read" if plain[0] == 2 else "delivered", id=plain[1:].decode())
    elif plain[0] == 0x21:
        if plain[1] != 0x01:
            raise ValueError("unknown peer state version")
        parts = fields(plain[2:])
        event.update(kind="peerState", capabilities=int.from_bytes(parts[1], "little"), key=parts[2].hex())
    elif plain[0] == 0x20:
        event["kind"] = "file"
    else:
        event["kind"] = "other"
    return event


class NoiseSide:
    """One XX handshake and its transport ciphers, on noise.py's symmetric state."""

    def __init__(self, initiator, static, ephemeral, remote, time, write_length):
        self.initiator = initiator
        self.static, self.ephemeral = static, ephemeral
        self.id = noise.hashlib.sha256(noise.pub(static)).digest()[:8]
        self.remote_id = remote
        self.time = time
        self.write_length = write_length
        self.sym = noise.Sym()
        self.step = 0
        self.re = self.rs = None
        self.send_key = self.receive_key = None
        self.send_nonce = 0
        self.assemblies = {}

    def _decrypt_and_hash(self, c):
        s = self.sym
        if s.k is None:
            p = c
        else:
            p = ChaCha20Poly1305(s.k).decrypt(noise.nonce(s.n), c, s.h)
            s.n += 1
        s.mix_hash(c)
        return p

    def my_turn(self):
        return self.step < 3 and (self.step % 2 == 0) == self.initiator

    def write_message(self):
        s = self.sym
        if not self.my_turn():
            raise ValueError("not this side's turn to write")
        out = b""
        if self.step < 2:
            out += noise.pub(self.ephemeral)
            s.mix_hash(out)
        if self.step == 1:
            s.mix_key(noise.dh(self.ephemeral, self.re))
        if self.step in (1, 2):
            out += s.enc(noise.pub(self.static))
            s.mix_key(noise.dh(self.static, self.re))
        out += s.enc(b"")
        self._advance()
        return out

    def read_message(self, data):
        s = self.sym
        if self.step >= 3 or self.my_turn():
            raise ValueError("not this side's turn to read")
        if len(data) < (32, 96, 64)[self.step]:
            raise ValueError("short handshake message")
        offset = 0
        if self.step < 2:
            self.re = data[:32]
            s.mix_hash(self.re)
            offset = 32
        if self.step == 1:
            s.mix_key(noise.dh(self.ephemeral, self.re))
        if self.step in (1, 2):
            self.rs = self._decrypt_and_hash(data[offset:offset + 48])
            s.mix_key(noise.dh(self.ephemeral, self.rs))
            offset += 48
        payload = self._decrypt_and_hash(data[offset:])
        self._advance()
        return payload

    def _advance(self):
        self.step += 1
        if self.step == 3:
            k1, k2 = noise.hkdf2(self.sym.ck, b"")
            self.send_key, self.receive_key = (k1, k2) if self.initiator else (k2, k1)

    def frame(self, type_, payload):
        data = build_frame(type_, self.id, self.remote_id, payload, self.time)
        return [piece.hex() for piece in split(data, self.id, self.remote_id, self.write_length, self.time)]

    def handshake_writes(self):
        return self.frame(16, self.write_message())

    def encrypt(self, plaintext):
        n = self.send_nonce
        self.send_nonce += 1
        return n.to_bytes(4, "big") + ChaCha20Poly1305(self.send_key).encrypt(noise.nonce(n), plaintext, b"")

    def decrypt(self, ciphertext):
        n = int.from_bytes(ciphertext[:4], "big")
        return ChaCha20Poly1305(self.receive_key).decrypt(noise.nonce(n), ciphertext[4:], b"")

    def whole_frames(self, values):
        for value in values:
            frame = parse_frame(value)
            if frame["type"] != 32:
                yield value, frame
                continue
            stream, index, total, _inner = struct.unpack(">8sHHB", frame["payload"][:13])
            parts = self.assemblies.setdefault((frame["sender"], stream), {})
            parts[index] = frame["payload"][13:]
            if len(parts) == total:
                del self.assemblies[(frame["sender"], stream)]
                joined = b"".join(parts[n] for n in range(total))
                yield joined, parse_frame(joined)

    def take(self, values):
        events, writes = [], []
        for whole, frame in self.whole_frames(bytes.fromhex(value) for value in values):
            if frame["type"] not in (16, 17) or frame["recipient"] != self.id:
                continue
            base = {"type": frame["type"], "frameBytes": len(whole), "sender": frame["sender"].hex(),
                    "ttl": frame["ttl"]}
            if frame["type"] == 16:
                step = self.step
                try:
                    self.read_message(frame["payload"])
                except Exception as error:  # noqa: BLE001  (a message out of turn or failing)
                    events.append(dict(base, kind="handshakeRefused", error=str(error) or type(error).__name__,
                                       bytes=len(frame["payload"])))
                    continue
                events.append(dict(base, kind="handshake", message=step + 1, bytes=len(frame["payload"])))
                if self.my_turn():
                    writes.extend(self.handshake_writes())
                continue
            if self.receive_key is None:
                events.append(dict(base, kind="noSession", bytes=len(frame["payload"])))
                continue
            try:
                plain = self.decrypt(frame["payload"])
            except Exception:  # noqa: BLE001  (authentication failure)
                events.append(dict(base, kind="undecryptable"))
                continue
            events.append(dict(base, **decode_plaintext(plain)))
        return {"events": events, "writes": writes, "complete": self.step == 3}
# --- relaying and stamping ---------------------------------------------------------------------


def relay(data):
    if data[2] <= 1:
        raise ValueError("TTL too low to relay")
    return {"frame": (data[:2] + bytes([data[2] - 1]) + data[3:]).hex()}


def stamp(data, ttl, time):
    version, type_, _ttl, old_time, flags, length = struct.unpack(">BBBQBH", data[:14])
    if version != 1:
        raise ValueError("not a version-1 frame")
    time = old_time if time is None else time
    header = struct.pack(">BBBQBH", version, type_, ttl, time, flags, length)
    if not flags & 0x02 or time == old_time:
        return {"frame": (header + data[14:]).hex()}
    from public import SIGNING  # noqa: E402  (the vectors' peer key)
    from wire import pad  # noqa: E402
    ids = 22 + (8 if flags & 0x01 else 0)
    body = data[14:ids + length]
    image = pad(struct.pack(">BBBQBH", version, type_, 0, time, flags & 0x05, length) + body)
    return {"frame": (header + body + SIGNING.sign(image) + data[ids + length + 64:]).hex()}


def answer_to(request):
    if "relay" in request:
        return relay(bytes.fromhex(request["relay"]))
    if "stamp" in request:
        return stamp(bytes.fromhex(request["stamp"]), request["ttl"], request.get("time"))
    return reassemble(request["reassemble"])


def main():
    side = None
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            if side is not None and "time" in request and any(key in request for key in ("start", "take", "send")):
                side.time = int(request["time"])
            if "reassemble" in request:
                answer = reassemble(request["reassemble"])
            elif "noise" in request:
                r = request["noise"]
                side = NoiseSide(r["initiator"], bytes.fromhex(r["static"]), bytes.fromhex(r["ephemeral"]),
                                 bytes.fromhex(r["remote"]), r["time"], r["writeLength"])
                answer = {"id": side.id.hex(), "publicStatic": noise.pub(side.static).hex()}
            elif "start" in request:
                answer = {"writes": side.handshake_writes()}
            elif "take" in request:
                answer = side.take(request["take"])
            elif "send" in request:
                ciphertext = side.encrypt(encode_plaintext(request["send"]))
                if request["send"].get("forge"):
                    ciphertext = ciphertext[:-1] + bytes([ciphertext[-1] ^ 0x01])
                answer = {"writes": side.frame(17, ciphertext)}
            else:
                answer = answer_to(request)
        except (ValueError, KeyError, struct.error, AttributeError, TypeError) as error:
            answer = {"error": str(error)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
