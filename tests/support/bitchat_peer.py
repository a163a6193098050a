#!/usr/bin/env python3
"""The scripted Bitchat peer's own reading of what it was written: JSON lines on stdin, one request
a line, one answer a line. {"reassemble": [hex, ...]} takes version-1 type-32 fragments
(header | sender | payload: fragment id (8), index (2), total (2), inner type (1), data) and answers
{"ids": [hex, ...], "frame": hex} with the data joined in index order, or {"error": text}. The
layout comes from the format tables, never from the system under test."""

import json
import struct
import sys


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


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            answer = reassemble(request["reassemble"])
        except (ValueError, KeyError, struct.error) as error:
            answer = {"error": str(error)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
