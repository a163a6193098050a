#!/usr/bin/env python3
"""The scripted Bitchat peer's own reading of what it was written: JSON lines on stdin, one request
a line, one answer a line. {"reassemble": [hex, ...]} takes version-1 type-32 fragments
(header | sender | payload: fragment id (8), index (2), total (2), inner type (1), data) and answers
{"ids": [hex, ...], "frame": hex} with the data joined in index order, or {"error": text}.
{"relay": hex} answers {"frame": hex}, the copy a Bitchat peer passes on: the TTL one lower, or
{"error": ...} at TTL 1 or less. {"stamp": hex, "ttl": n, "time": ms} answers {"frame": hex} with
that TTL and, when "time" is given, that timestamp, a signed frame signed again with the vectors'
peer key (tests/vectors/bitchat/public.py). The layout comes from the format tables, never from the
system under test."""

import json
import os
import struct
import sys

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
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            answer = answer_to(request)
        except (ValueError, KeyError, struct.error) as error:
            answer = {"error": str(error)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
